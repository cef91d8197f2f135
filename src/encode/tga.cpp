/*
 * Passes the picture's four-channel pixels to stb's TGA writer and returns 1 only if stb succeeded
 * and the sink refused nothing.
 */
#include "encode/encoders.hpp"
#include "stb_image_write.h"

namespace tamsel::internal {

int encode_tga(const Image &img, ByteSink sink, void *context) {
  StbSink state{sink, context, false};
  return stbi_write_tga_to_func(write_to_stb_sink, &state, img.width(), img.height(), 4,
                                img.pixels()) != 0 &&
                 !state.failed
             ? 1
             : 0;
}

} // namespace tamsel::internal
