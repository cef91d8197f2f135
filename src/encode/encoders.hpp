// The encoders of the formats written by a library other than stb, and
// stb's TGA writer. Each hands its bytes to a ByteSink (image_io.hpp)
// and returns encode_image's values.
#pragma once

#include "image.hpp"
#include "image_io.hpp"

namespace tamsel::internal {

// WebP at quality (1..100; by default 90, the JPEG quality); a picture with
// transparent pixels keeps them in WebP's lossless alpha plane. Without a
// usable libwebp: -1 with "cannot encode '<destination>': <why>" ("cannot
// encode WebP: <why>" when destination is null).
int encode_webp(const Image &img, ByteSink sink, void *context, int quality = kJpegQuality,
                const char *destination = nullptr);

// TGA with 8-bit RGBA pixels, run-length coded.
int encode_tga(const Image &img, ByteSink sink, void *context);

// A ByteSink behind stb's write callback: once the sink refuses bytes it is
// handed nothing more, and failed says so.
struct StbSink {
  ByteSink sink;
  void *context;
  bool failed;
};

// stb's write callback; context is an StbSink.
void write_to_stb_sink(void *context, void *data, int size);

} // namespace tamsel::internal
