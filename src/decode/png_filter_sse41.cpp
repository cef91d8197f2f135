// The Paeth filter of 3- and 4-byte pixels with SSE4.1, for CPUs that have
// it (chosen at run time): the same predictor as the SSE2 path, in the form
// with a short chain on the left pixel, but each choice is one blend, and
// the pixel is added in bytes and widened in one step, which shortens that
// chain by about a fifth.
#include "decode/png_filter.hpp"

#include <smmintrin.h>

#include <cstring>

namespace tamsel::internal::png {

namespace {

template <int Bpp> TAMSEL_TARGET_SSE41 inline __m128i load_bytes(const std::uint8_t *p) noexcept {
  int word = 0;
  std::memcpy(&word, p, Bpp);
  return _mm_cvtsi32_si128(word);
}

template <int Bpp>
TAMSEL_TARGET_SSE41 void paeth(std::uint8_t *row, const std::uint8_t *prior,
                               std::size_t pixels) noexcept {
  __m128i left = _mm_setzero_si128();
  __m128i upper_left = _mm_setzero_si128();
  for (std::size_t i = 0; i < pixels; ++i, row += Bpp, prior += Bpp) {
    const __m128i above = _mm_cvtepu8_epi16(load_bytes<Bpp>(prior));
    const __m128i three_upper_left =
        _mm_add_epi16(upper_left, _mm_add_epi16(upper_left, upper_left));
    const __m128i t = _mm_sub_epi16(three_upper_left, _mm_add_epi16(left, above));
    const __m128i lo = _mm_min_epi16(left, above);
    const __m128i hi = _mm_max_epi16(left, above);
    const __m128i lo_or_upper_left = _mm_blendv_epi8(lo, upper_left, _mm_cmpgt_epi16(hi, t));
    const __m128i predictor = _mm_blendv_epi8(hi, lo_or_upper_left, _mm_cmpgt_epi16(t, lo));
    const __m128i pixel =
        _mm_add_epi8(load_bytes<Bpp>(row), _mm_packus_epi16(predictor, predictor));
    const int word = _mm_cvtsi128_si32(pixel);
    std::memcpy(row, &word, Bpp);
    left = _mm_cvtepu8_epi16(pixel);
    upper_left = above;
  }
}

} // namespace

TAMSEL_TARGET_SSE41 void paeth_sse41(std::uint8_t *row, const std::uint8_t *prior,
                                     std::size_t bytes, int bpp) noexcept {
  if (bpp == 4) {
    paeth<4>(row, prior, bytes / 4);
  } else {
    paeth<3>(row, prior, bytes / 3);
  }
}

} // namespace tamsel::internal::png
