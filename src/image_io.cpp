#include "image_io.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "error.hpp"
#include "heap.hpp"
#include "output_file.hpp"
#include "stb_image.h"
#include "stb_image_write.h"

namespace tamsel::internal {

void release_pixels(unsigned char *rgba) noexcept { stbi_image_free(rgba); }

int load_image(const char *path, Image &out) {
  out = Image{};
  // Refuse an oversized picture from its header, before the decoder
  // allocates and decodes gigabytes for it.
  int declared_w = 0;
  int declared_h = 0;
  int declared_channels = 0;
  if (stbi_info(path, &declared_w, &declared_h, &declared_channels) != 0) {
    // A top-down BMP declares its height as a negative number.
    const std::int64_t declared_rows = declared_h < 0 ? -std::int64_t{declared_h} : declared_h;
    if (declared_w > kMaxSourceSide || declared_rows > kMaxSourceSide) {
      set_err("image too large: %dx%d", declared_w,
              static_cast<int>(std::min<std::int64_t>(declared_rows, INT_MAX)));
      return 0;
    }
  }

  int w = 0;
  int h = 0;
  int channels = 0;
  unsigned char *pixels = stbi_load(path, &w, &h, &channels, 4);
  if (pixels == nullptr) {
    const char *reason = stbi_failure_reason();
    set_err("cannot decode '%s': %s", path, reason != nullptr ? reason : "unknown error");
    return 0;
  }
  // Some loaders (BMP among them) hand back a buffer for a picture that
  // declares no rows or no columns; there is nothing to make a thumbnail of.
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    set_err("cannot decode '%s': %s", path, "0-pixel image");
    return 0;
  }
  if (w > kMaxSourceSide || h > kMaxSourceSide) {
    stbi_image_free(pixels);
    set_err("image too large: %dx%d", w, h);
    return 0;
  }
  out = Image{w, h, pixels};
  return 1;
}

OutputFormat output_format(const char *path) noexcept {
  const char *dot = std::strrchr(path, '.');
  if (dot == nullptr) {
    return OutputFormat::png;
  }
  const char *extension = dot + 1;
  if (strcasecmp(extension, "jpg") == 0 || strcasecmp(extension, "jpeg") == 0) {
    return OutputFormat::jpeg;
  }
  if (strcasecmp(extension, "bmp") == 0) {
    return OutputFormat::bmp;
  }
  return OutputFormat::png;
}

namespace {

// Four pixels at a time in 16-bit lanes. The numerator
// (255 - A) * 255 + C * A + 127 never exceeds 65152, so it fits a lane, and
// for every such n, n / 255 equals (n * 0x8081) >> 23: the high half of the
// product shifted by 7, exactly the quotient of the scalar formula.
void flatten_four(const unsigned char *rgba, unsigned char *rgb) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(127);
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
  const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba));
  auto blend = [&](__m128i two) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(two, 0xFF), 0xFF);
    const __m128i white = _mm_mullo_epi16(_mm_sub_epi16(full, alpha), full);
    const __m128i n = _mm_add_epi16(_mm_add_epi16(white, _mm_mullo_epi16(two, alpha)), half);
    return _mm_srli_epi16(_mm_mulhi_epu16(n, reciprocal), 7);
  };
  alignas(16) unsigned char out[16];
  _mm_store_si128(
      reinterpret_cast<__m128i *>(out),
      _mm_packus_epi16(blend(_mm_unpacklo_epi8(four, zero)), blend(_mm_unpackhi_epi8(four, zero))));
  for (std::ptrdiff_t i = 0; i < 4; ++i) {
    std::memcpy(rgb + i * 3, out + i * 4, 3);
  }
}

} // namespace

void flatten_onto_white(const unsigned char *rgba, unsigned char *rgb,
                        std::int64_t pixels) noexcept {
  std::int64_t i = 0;
  for (; i + 4 <= pixels; i += 4, rgba += 16, rgb += 12) {
    flatten_four(rgba, rgb);
  }
  for (; i < pixels; ++i, rgba += 4, rgb += 3) {
    const unsigned alpha = rgba[3];
    const unsigned white_part = (255 - alpha) * 255 + 127;
    for (int c = 0; c < 3; ++c) {
      rgb[c] = static_cast<unsigned char>((white_part + rgba[c] * alpha) / 255);
    }
  }
}

namespace {

struct SinkState {
  ByteSink sink;
  void *context;
  bool failed;
};

void write_to_sink(void *context, void *data, int size) {
  auto &state = *static_cast<SinkState *>(context);
  if (!state.failed && size > 0) {
    state.failed = !state.sink(state.context, data, static_cast<std::size_t>(size));
  }
}

bool write_to_file(void *context, const void *data, std::size_t size) {
  static_cast<OutputFile *>(context)->write(data, size);
  return true;
}

int encode_failed(const char *path) {
  set_err("cannot encode '%s' (check the extension)", path);
  return 0;
}

} // namespace

int encode_image(const Image &img, OutputFormat format, ByteSink sink, void *context) {
  SinkState state{sink, context, false};
  if (format == OutputFormat::png) {
    return stbi_write_png_to_func(write_to_sink, &state, img.width(), img.height(), 4, img.pixels(),
                                  0) != 0 &&
                   !state.failed
               ? 1
               : 0;
  }
  const std::int64_t pixels = std::int64_t{img.width()} * img.height();
  auto *rgb = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(pixels > 0 ? pixels * 3 : 1)));
  if (rgb == nullptr) {
    set_err("out of memory");
    return -1;
  }
  if (pixels > 0) {
    flatten_onto_white(img.pixels(), rgb, pixels);
  }
  const bool ok =
      (format == OutputFormat::bmp
           ? stbi_write_bmp_to_func(write_to_sink, &state, img.width(), img.height(), 3, rgb) != 0
           : stbi_write_jpg_to_func(write_to_sink, &state, img.width(), img.height(), 3, rgb, 90) !=
                 0) &&
      !state.failed;
  heap_free(rgb);
  return ok ? 1 : 0;
}

int save_image(const char *path, const Image &img) {
  return save_image_as(path, img, output_format(path));
}

int save_image_as(const char *path, const Image &img, OutputFormat format) {
  OutputFile file;
  if (!file.open(path)) {
    return encode_failed(path);
  }
  const int encoded = encode_image(img, format, write_to_file, &file);
  if (encoded < 0) {
    return 0;
  }
  return encoded == 1 && file.commit() ? 1 : encode_failed(path);
}

} // namespace tamsel::internal
