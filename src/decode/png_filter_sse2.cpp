// The sub, average and Paeth filters of 3- and 4-byte pixels (8-bit RGB and
// RGBA, the common photographs) one pixel per step in 16-bit lanes. Each
// pixel depends on the one before it, so the gain is in doing a pixel's
// bytes at once and choosing the Paeth predictor without branches. SSE2 is
// part of x86-64, so no run-time check is needed.
#include "decode/png_filter.hpp"

#include <emmintrin.h>

#include <cstring>

namespace tamsel::internal::png {

namespace {

template <int Bpp> inline __m128i load_pixel(const std::uint8_t *p) noexcept {
  int word = 0;
  std::memcpy(&word, p, Bpp);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
}

template <int Bpp> inline void store_pixel(std::uint8_t *p, __m128i v) noexcept {
  const int word = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
  std::memcpy(p, &word, Bpp);
}

inline __m128i abs16(__m128i v) noexcept {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The sum of two 16-bit lanes holding bytes, wrapped to a byte.
inline __m128i add_bytes(__m128i x, __m128i y) noexcept {
  return _mm_and_si128(_mm_add_epi16(x, y), _mm_set1_epi16(0xff));
}

template <int Bpp> void sub(std::uint8_t *row, std::size_t pixels) noexcept {
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < pixels; ++i, row += Bpp) {
    left = add_bytes(load_pixel<Bpp>(row), left);
    store_pixel<Bpp>(row, left);
  }
}

template <int Bpp>
void average(std::uint8_t *row, const std::uint8_t *prior, std::size_t pixels) noexcept {
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < pixels; ++i, row += Bpp, prior += Bpp) {
    const __m128i mean = _mm_srli_epi16(_mm_add_epi16(left, load_pixel<Bpp>(prior)), 1);
    left = add_bytes(load_pixel<Bpp>(row), mean);
    store_pixel<Bpp>(row, left);
  }
}

template <int Bpp>
void paeth(std::uint8_t *row, const std::uint8_t *prior, std::size_t pixels) noexcept {
  __m128i left = _mm_setzero_si128();
  __m128i upper_left = _mm_setzero_si128();
  for (std::size_t i = 0; i < pixels; ++i, row += Bpp, prior += Bpp) {
    const __m128i above = load_pixel<Bpp>(prior);
    // Distances of left + above - upper_left to left, above and upper_left.
    const __m128i towards_above = _mm_sub_epi16(above, upper_left);
    const __m128i towards_left = _mm_sub_epi16(left, upper_left);
    const __m128i to_left = abs16(towards_above);
    const __m128i to_above = abs16(towards_left);
    const __m128i to_upper_left = abs16(_mm_add_epi16(towards_above, towards_left));
    const __m128i nearest = _mm_min_epi16(_mm_min_epi16(to_left, to_above), to_upper_left);
    // Ties go to left, then above.
    const __m128i is_left = _mm_cmpeq_epi16(nearest, to_left);
    const __m128i is_above = _mm_andnot_si128(is_left, _mm_cmpeq_epi16(nearest, to_above));
    const __m128i is_upper_left =
        _mm_andnot_si128(_mm_or_si128(is_left, is_above), _mm_set1_epi16(-1));
    const __m128i predictor =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(is_left, left), _mm_and_si128(is_above, above)),
                     _mm_and_si128(is_upper_left, upper_left));
    left = add_bytes(load_pixel<Bpp>(row), predictor);
    store_pixel<Bpp>(row, left);
    upper_left = above;
  }
}

template <int Bpp>
void unfilter_pixels(std::uint8_t *row, const std::uint8_t *prior, std::size_t pixels,
                     int filter) noexcept {
  switch (filter) {
  case 1:
    sub<Bpp>(row, pixels);
    break;
  case 3:
    average<Bpp>(row, prior, pixels);
    break;
  default:
    paeth<Bpp>(row, prior, pixels);
    break;
  }
}

} // namespace

void unfilter_row(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                  int filter) noexcept {
  if ((bpp == 3 || bpp == 4) && (filter == 1 || filter == 3 || filter == 4)) {
    const std::size_t pixels = bytes / static_cast<std::size_t>(bpp);
    if (bpp == 4) {
      unfilter_pixels<4>(row, prior, pixels, filter);
    } else {
      unfilter_pixels<3>(row, prior, pixels, filter);
    }
    return;
  }
  unfilter_row_scalar(row, prior, bytes, bpp, filter);
}

} // namespace tamsel::internal::png
