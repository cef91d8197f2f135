// The resampler's passes on SSE2, which every x86-64 CPU has. Each lane does
// exactly the scalar arithmetic of its channel: byte to double, product with
// the double weight rounded to float, float sums, one float division.
#include <emmintrin.h>

#include <cstring>

#include "pixels_resample.hpp"

namespace tamsel::internal::resample {
namespace {

// One tap's terms for the four channels of a pixel held as four int32.
inline __m128 vertical_terms(__m128i channels, __m128d weight) noexcept {
  // The conversion to double takes only the low two int32, so the upper two are moved down for a
  // second one. Each rounded half lands in the low two floats of its result, and movelh joins them
  // in channel order.
  const __m128d low = _mm_cvtepi32_pd(channels);
  const __m128d high = _mm_cvtepi32_pd(_mm_unpackhi_epi64(channels, channels));
  return _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(low, weight)),
                       _mm_cvtpd_ps(_mm_mul_pd(high, weight)));
}

// Zero-extends the four channel bytes to int32 by interleaving with zeros twice, so a byte of 200
// stays 200 and is not taken as negative. Just four bytes are read, which keeps the last pixel of
// a row in bounds.
inline __m128i load_pixel(const unsigned char *px) noexcept {
  std::int32_t bits;
  std::memcpy(&bits, px, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero);
}

} // namespace

// Works down the destination rows and, for each, along the spans, so out moves through mid without
// gaps and each intermediate row is mid_w elements long. Source columns outside the spans are
// never read, which is why element indices in ColumnTaps count packed columns, not picture
// columns.
void vertical_pass_sse2(const Plan &plan) noexcept {
  const __m128i zero = _mm_setzero_si128();
  float *out = plan.mid;
  for (int i = 0; i < plan.height; ++i) {
    const RowTaps &taps = plan.rows[i];
    const int count = taps.count;
    const unsigned char *src_rows[kMaxTaps];
    __m128d weights[kMaxTaps];
    for (int k = 0; k < count; ++k) {
      // The tap names a source row by its number in the region, so the pointer for each row that a
      // tap uses must be filled in before the pass runs.
      src_rows[k] = plan.source.row[taps.row[k]];
      weights[k] = _mm_set1_pd(taps.weight[k]);
    }
    const __m128 weight_sum = _mm_set1_ps(taps.weight_sum);
    for (int r = 0; r < plan.span_count; ++r) {
      const std::int64_t first = plan.source.span_offset[r] * 4;
      const int columns = plan.spans[r].count;
      int x = 0;
      for (; x + 4 <= columns; x += 4) {
        __m128 sum0 = _mm_setzero_ps();
        __m128 sum1 = _mm_setzero_ps();
        __m128 sum2 = _mm_setzero_ps();
        __m128 sum3 = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
          const __m128i px = _mm_loadu_si128(
              reinterpret_cast<const __m128i *>(src_rows[k] + first + std::int64_t{x} * 4));
          const __m128i low = _mm_unpacklo_epi8(px, zero);
          const __m128i high = _mm_unpackhi_epi8(px, zero);
          // Each of the four sums belongs to one pixel and gathers its taps in ascending order.
          // Float addition depends on order, so summing in another order could give bytes that
          // differ from the AVX2 pass.
          sum0 = _mm_add_ps(sum0, vertical_terms(_mm_unpacklo_epi16(low, zero), weights[k]));
          sum1 = _mm_add_ps(sum1, vertical_terms(_mm_unpackhi_epi16(low, zero), weights[k]));
          sum2 = _mm_add_ps(sum2, vertical_terms(_mm_unpacklo_epi16(high, zero), weights[k]));
          sum3 = _mm_add_ps(sum3, vertical_terms(_mm_unpackhi_epi16(high, zero), weights[k]));
        }
        _mm_storeu_ps(out, _mm_div_ps(sum0, weight_sum));
        _mm_storeu_ps(out + 4, _mm_div_ps(sum1, weight_sum));
        _mm_storeu_ps(out + 8, _mm_div_ps(sum2, weight_sum));
        _mm_storeu_ps(out + 12, _mm_div_ps(sum3, weight_sum));
        out += 16;
      }
      // Takes the one to three columns that remain after the blocks of four, or the whole of a
      // span shorter than four.
      for (; x < columns; ++x) {
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
          sum =
              _mm_add_ps(sum, vertical_terms(load_pixel(src_rows[k] + first + std::int64_t{x} * 4),
                                             weights[k]));
        }
        _mm_storeu_ps(out, _mm_div_ps(sum, weight_sum));
        out += 4;
      }
    }
  }
}

namespace {

// Bytes of one pixel: below 0 gives 0, above 255 gives 255, otherwise v + 0.5
// truncated. Clamping first gives the same bytes, as 0 and 255 map to
// themselves.
inline __m128i to_bytes(__m128 v) noexcept {
  const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0F));
  const __m128i whole = _mm_cvttps_epi32(_mm_add_ps(clamped, _mm_set1_ps(0.5F)));
  // Both packs saturate, but the values already lie in 0 to 255 and pass unchanged. The pixel is
  // repeated across the register, and the caller uses its low four bytes.
  const __m128i words = _mm_packs_epi32(whole, whole);
  return _mm_packus_epi16(words, words);
}

} // namespace

// Reads the finished intermediate rows, so the vertical pass must have run on the same plan first.
// Clamping and rounding to bytes happen only here: the intermediate floats may lie below 0 or
// above 255, because the kernel has negative lobes, and cutting them earlier would change the
// result.
void horizontal_pass_sse2(const Plan &plan) noexcept {
  unsigned char *out = plan.out;
  for (int y = 0; y < plan.height; ++y) {
    const float *row = plan.mid + std::int64_t{y} * plan.mid_w * 4;
    for (int x = 0; x < plan.width; ++x) {
      const ColumnTaps &taps = plan.columns[x];
      __m128 sum = _mm_setzero_ps();
      for (int k = 0; k < taps.count; ++k) {
        // An element is four floats, one for each channel, so the index is scaled by 4. All four
        // floats are loaded at once and share the tap's weight.
        const __m128 element = _mm_loadu_ps(row + std::int64_t{taps.element[k]} * 4);
        sum = _mm_add_ps(sum, _mm_mul_ps(element, _mm_set1_ps(taps.weight[k])));
      }
      const std::int32_t bytes =
          _mm_cvtsi128_si32(to_bytes(_mm_div_ps(sum, _mm_set1_ps(taps.weight_sum))));
      std::memcpy(out, &bytes, 4);
      out += 4;
    }
  }
}

} // namespace tamsel::internal::resample
