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

// The Paeth predictor in a form with a short dependency on the left pixel:
// with lo and hi the smaller and larger of left and above and
// t = 3 * upper_left - left - above, it is hi when t <= lo, else lo when
// hi <= t, else upper_left. (The tests check it against the format's
// definition for every neighbourhood.)
template <int Bpp>
void paeth(std::uint8_t *row, const std::uint8_t *prior, std::size_t pixels) noexcept {
  __m128i left = _mm_setzero_si128();
  __m128i upper_left = _mm_setzero_si128();
  for (std::size_t i = 0; i < pixels; ++i, row += Bpp, prior += Bpp) {
    const __m128i above = load_pixel<Bpp>(prior);
    const __m128i three_upper_left =
        _mm_add_epi16(upper_left, _mm_add_epi16(upper_left, upper_left));
    const __m128i t = _mm_sub_epi16(three_upper_left, _mm_add_epi16(left, above));
    const __m128i lo = _mm_min_epi16(left, above);
    const __m128i hi = _mm_max_epi16(left, above);
    const __m128i hi_above_t = _mm_cmpgt_epi16(hi, t);
    const __m128i lo_or_upper_left =
        _mm_or_si128(_mm_and_si128(hi_above_t, upper_left), _mm_andnot_si128(hi_above_t, lo));
    const __m128i t_above_lo = _mm_cmpgt_epi16(t, lo);
    const __m128i predictor =
        _mm_or_si128(_mm_and_si128(t_above_lo, lo_or_upper_left), _mm_andnot_si128(t_above_lo, hi));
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

void unfilter_row_sse2(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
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
