#include "encode/encoders.hpp"
#include "stb_image_write.h"

namespace tamsel::internal {

namespace {

struct TgaSink {
  ByteSink sink;
  void *context;
  bool failed;
};

void write_to_sink(void *context, void *data, int size) {
  auto &state = *static_cast<TgaSink *>(context);
  if (!state.failed && size > 0) {
    state.failed = !state.sink(state.context, data, static_cast<std::size_t>(size));
  }
}

} // namespace

int encode_tga(const Image &img, ByteSink sink, void *context) {
  TgaSink state{sink, context, false};
  return stbi_write_tga_to_func(write_to_sink, &state, img.width(), img.height(), 4,
                                img.pixels()) != 0 &&
                 !state.failed
             ? 1
             : 0;
}

} // namespace tamsel::internal
