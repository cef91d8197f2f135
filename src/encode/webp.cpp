/*
 * Encodes a picture with libwebp and passes the output to the caller's sink. The pixels are
 * imported into a WebPPicture, which also carries the sink to the write callback. An unusable
 * library or exhausted memory gives -1 with a message; other failures give 0.
 */
#include "encode/encoders.hpp"
#include "error.hpp"
#include "webp_library.hpp"

namespace tamsel::internal {

namespace {

struct WebpSink {
  ByteSink sink;
  void *context;
};

// An empty chunk counts as written without reaching the sink; returning 0 makes libwebp stop
// encoding.
int write_to_sink(const std::uint8_t *data, std::size_t size, const WebPPicture *picture) {
  const auto &state = *static_cast<const WebpSink *>(picture->custom_ptr);
  return size == 0 || state.sink(state.context, data, size) ? 1 : 0;
}

} // namespace

int encode_webp(const Image &img, ByteSink sink, void *context, int quality,
                const char *destination) {
  using webp::libwebp;
  if (!library_ready(webp::libwebp_loading)) {
    const char *why = library_failure(webp::libwebp_loading);
    if (destination != nullptr) {
      set_err("cannot encode '%s': %s", destination, why);
    } else {
      set_err("cannot encode WebP: %s", why);
    }
    return -1;
  }
  WebPConfig config;
  WebPPicture picture;
  // The preset and quality of libwebp's own default configuration; the
  // quality is set below.
  if (libwebp.WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.F,
                                     WEBP_ENCODER_ABI_VERSION) == 0 ||
      libwebp.WebPPictureInitInternal(&picture, WEBP_ENCODER_ABI_VERSION) == 0) {
    return 0;
  }
  config.quality = static_cast<float>(quality);
  picture.use_argb = 0;
  // The import below sizes its planes from these, so they must be set first.
  picture.width = img.width();
  picture.height = img.height();
  if (libwebp.WebPPictureImportRGBA(&picture, img.pixels(), img.width() * 4) == 0) {
    libwebp.WebPPictureFree(&picture);
    set_err("out of memory");
    return -1;
  }
  WebpSink state{sink, context};
  picture.writer = write_to_sink;
  picture.custom_ptr = &state;
  const int encoded = libwebp.WebPEncode(&config, &picture);
  // A sink that refused bytes also leaves encoded at 0, but with another error code, so it ends as
  // 0, not -1.
  const bool out_of_memory = encoded == 0 && picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY;
  libwebp.WebPPictureFree(&picture);
  if (out_of_memory) {
    set_err("out of memory");
    return -1;
  }
  return encoded != 0 ? 1 : 0;
}

} // namespace tamsel::internal
