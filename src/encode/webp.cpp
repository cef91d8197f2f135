#include <webp/encode.h>

#include "encode/encoders.hpp"
#include "error.hpp"

namespace tamsel::internal {

namespace {

struct WebpSink {
  ByteSink sink;
  void *context;
};

int write_to_sink(const std::uint8_t *data, std::size_t size, const WebPPicture *picture) {
  const auto &state = *static_cast<const WebpSink *>(picture->custom_ptr);
  return size == 0 || state.sink(state.context, data, size) ? 1 : 0;
}

} // namespace

int encode_webp(const Image &img, ByteSink sink, void *context, int quality) {
  WebPConfig config;
  WebPPicture picture;
  if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) {
    return 0;
  }
  config.quality = static_cast<float>(quality);
  picture.use_argb = 0;
  picture.width = img.width();
  picture.height = img.height();
  if (WebPPictureImportRGBA(&picture, img.pixels(), img.width() * 4) == 0) {
    WebPPictureFree(&picture);
    set_err("out of memory");
    return -1;
  }
  WebpSink state{sink, context};
  picture.writer = write_to_sink;
  picture.custom_ptr = &state;
  const int encoded = WebPEncode(&config, &picture);
  const bool out_of_memory = encoded == 0 && picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY;
  WebPPictureFree(&picture);
  if (out_of_memory) {
    set_err("out of memory");
    return -1;
  }
  return encoded != 0 ? 1 : 0;
}

} // namespace tamsel::internal
