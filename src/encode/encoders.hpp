// The encoders of the formats written by a library other than stb, and
// stb's TGA writer. Each hands its bytes to a ByteSink (image_io.hpp)
// and returns encode_image's values.
#pragma once

#include "image.hpp"
#include "image_io.hpp"

namespace tamsel::internal {

// WebP at quality (1..100; by default 90, the JPEG quality); a picture with
// transparent pixels keeps them in WebP's lossless alpha plane.
int encode_webp(const Image &img, ByteSink sink, void *context, int quality = kJpegQuality);

// TGA with 8-bit RGBA pixels, run-length coded.
int encode_tga(const Image &img, ByteSink sink, void *context);

} // namespace tamsel::internal
