// Decoding and encoding: the only code that reads or writes image files.
#pragma once

#include <cstddef>

#include "image.hpp"

namespace tamsel::internal {

// Largest accepted side of a decoded picture.
inline constexpr int kMaxSourceSide = 32768;

// Decodes path into out as 8-bit RGBA. Returns 1, or 0 with a message and out
// left as an empty 0 x 0 picture.
int load_image(const char *path, Image &out);

enum class OutputFormat { png, jpeg, bmp };

// The format named by the text after the last '.' of the whole path.
OutputFormat output_format(const char *path) noexcept;

// Flattens pixels onto white: three bytes (red, green, blue) per pixel into rgb.
void flatten_onto_white(const unsigned char *rgba, unsigned char *rgb,
                        std::int64_t pixels) noexcept;

// Writes img to path in the format its extension names, replacing any file
// there only once the new one is complete. Returns 1, or 0 with a message.
int save_image(const char *path, const Image &img);

// save_image with the format given rather than taken from the extension.
int save_image_as(const char *path, const Image &img, OutputFormat format);

// Receives the encoded bytes in order; returns false to stop the encoding.
using ByteSink = bool (*)(void *context, const void *data, std::size_t size);

// Encodes img exactly as save_image would write it and hands the bytes to
// sink. Returns 1; -1 with "out of memory" when the flattening buffer cannot
// be allocated; 0, writing no message, when the encoder or the sink fails.
int encode_image(const Image &img, OutputFormat format, ByteSink sink, void *context);

} // namespace tamsel::internal
