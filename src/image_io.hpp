// Decoding and encoding: the only code that reads or writes image files.
#pragma once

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

} // namespace tamsel::internal
