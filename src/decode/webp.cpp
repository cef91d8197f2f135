// WebP through libwebp: lossy, lossless and alpha decoded with libwebp's
// crop, so that only the read set's rectangle is produced; an animation
// gives its first frame, composed on its canvas by libwebp's demuxer.
// Both libraries are opened on first use (webp_library.hpp).
#include "decode/adapter.hpp"

#include <algorithm>
#include <cstring>

#include "heap.hpp"
#include "webp_library.hpp"

namespace tamsel::internal::webp {

namespace {

// "RIFF", a length, "WEBP".
bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

const char *reason_of(VP8StatusCode status) noexcept {
  switch (status) {
  case VP8_STATUS_OUT_OF_MEMORY:
    return "out of memory";
  case VP8_STATUS_INVALID_PARAM:
    return "invalid parameter";
  case VP8_STATUS_BITSTREAM_ERROR:
    return "bitstream error";
  case VP8_STATUS_UNSUPPORTED_FEATURE:
    return "unsupported feature";
  case VP8_STATUS_SUSPENDED:
  case VP8_STATUS_USER_ABORT:
    return "decoding stopped";
  case VP8_STATUS_NOT_ENOUGH_DATA:
    return "not enough data";
  case VP8_STATUS_OK:
    break;
  }
  return "unknown error";
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// Whether the table of loading can be used; false with "cannot decode
// '<name>': <why>".
bool ready(const EncodedSource &source, LoadedLibrary &loading) {
  return library_ready(loading) || adapter_failed(source, library_failure(loading)) != 0;
}

VP8StatusCode get_features(const EncodedSource &source, WebPBitstreamFeatures &features) {
  return libwebp.WebPGetFeaturesInternal(source.bytes, source.size, &features,
                                         WEBP_DECODER_ABI_VERSION);
}

bool header(const EncodedSource &source, AdapterHeader &out) {
  if (!ready(source, libwebp_loading)) {
    return false;
  }
  WebPBitstreamFeatures features;
  const VP8StatusCode status = get_features(source, features);
  if (status != VP8_STATUS_OK) {
    return adapter_failed(source, reason_of(status)) != 0;
  }
  out.width = features.width;
  out.height = features.height;
  const std::int64_t pixels = std::int64_t{features.width} * features.height;
  // A lossy frame codes every 16 x 16 macroblock with at least a bit (its
  // luma and chroma modes, coded with fixed probabilities below one half).
  // Lossless coding has no floor: a picture of one colour costs no bit a
  // pixel.
  out.fewest_bytes = features.format == 1 && features.has_animation == 0
                         ? ceil_div(ceil_div(features.width, 16) * ceil_div(features.height, 16), 8)
                         : fewest_bytes_unfloored(pixels);
  return true;
}

// The first frame of an animation, on its canvas.
int decode_animation(const EncodedSource &source, const ReadSet &set, const RegionPixels &out) {
  if (!ready(source, libwebpdemux_loading)) {
    return 0;
  }
  WebPAnimDecoderOptions options;
  if (libwebpdemux.WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION) == 0) {
    return adapter_failed(source, "incompatible libwebp");
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{source.bytes, source.size};
  WebPAnimDecoder *decoder =
      libwebpdemux.WebPAnimDecoderNewInternal(&data, &options, WEBP_DEMUX_ABI_VERSION);
  if (decoder == nullptr) {
    return adapter_failed(source, "bitstream error");
  }
  WebPAnimInfo info;
  std::uint8_t *canvas = nullptr;
  int timestamp = 0;
  int result = 1;
  if (libwebpdemux.WebPAnimDecoderGetInfo(decoder, &info) == 0 ||
      libwebpdemux.WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) == 0) {
    result = adapter_failed(source, "bitstream error");
  } else if (static_cast<int>(info.canvas_width) != set.picture_width ||
             static_cast<int>(info.canvas_height) != set.picture_height) {
    result = adapter_failed(source, "picture size differs from its header");
  } else {
    pack_band(DecodedBand{canvas, std::ptrdiff_t{set.picture_width} * 4, 0, 0, set.picture_width,
                          set.picture_height},
              set, out);
  }
  libwebpdemux.WebPAnimDecoderDelete(decoder);
  return result;
}

// The lossy decoder's fancy upsampling reads the chroma of the rows and
// columns next to a pixel, so a crop edge differs from the whole picture's
// pixels; a margin this wide keeps those edges out of the read set.
constexpr int kCropMargin = 4;

int decode(const EncodedSource &source, const ReadSet &set, const RegionPixels &out) {
  if (!ready(source, libwebp_loading)) {
    return 0;
  }
  WebPDecoderConfig config;
  if (libwebp.WebPInitDecoderConfigInternal(&config, WEBP_DECODER_ABI_VERSION) == 0) {
    return adapter_failed(source, "incompatible libwebp");
  }
  VP8StatusCode status = get_features(source, config.input);
  if (status != VP8_STATUS_OK) {
    return adapter_failed(source, reason_of(status));
  }
  if (config.input.has_animation != 0) {
    return decode_animation(source, set, out);
  }
  if (config.input.width != set.picture_width || config.input.height != set.picture_height) {
    return adapter_failed(source, "picture size differs from its header");
  }
  const ReadBox box = read_box(set);
  // libwebp crops from even offsets only.
  const int left = std::max(0, box.left - kCropMargin) & ~1;
  const int top = std::max(0, box.top - kCropMargin) & ~1;
  const int right = std::min(set.picture_width, box.left + box.width + kCropMargin);
  const int bottom = std::min(set.picture_height, box.top + box.height + kCropMargin);
  const int width = right - left;
  const int height = bottom - top;
  const std::int64_t stride = std::int64_t{width} * 4;
  const std::int64_t bytes = stride * height;
  auto *pixels = static_cast<std::uint8_t *>(heap_alloc(static_cast<std::size_t>(bytes)));
  if (pixels == nullptr) {
    return adapter_failed(source, "outofmem");
  }
  config.options.use_cropping = 1;
  config.options.crop_left = left;
  config.options.crop_top = top;
  config.options.crop_width = width;
  config.options.crop_height = height;
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = static_cast<std::size_t>(bytes);
  status = libwebp.WebPDecode(source.bytes, source.size, &config);
  libwebp.WebPFreeDecBuffer(&config.output);
  int result = 1;
  if (status != VP8_STATUS_OK) {
    result = adapter_failed(source, reason_of(status));
  } else {
    pack_band(DecodedBand{pixels, static_cast<std::ptrdiff_t>(stride), left, top, width, height},
              set, out);
  }
  heap_free(pixels);
  return result;
}

} // namespace

const AdapterFormat kFormat{"webp", claims, header, decode};

} // namespace tamsel::internal::webp
