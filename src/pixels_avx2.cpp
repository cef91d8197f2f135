// The resampler's passes on AVX2, taken only when the CPU has it (the rest of
// the library is built for the x86-64 baseline). Lanes do exactly the scalar
// arithmetic of their channel, as on SSE2; no fused multiply-add is used.
#include <immintrin.h>

#include <cstring>

#include "cpu.hpp"
#include "pixels_resample.hpp"

namespace tamsel::internal::resample {
namespace {

// One tap's terms for two pixels held as eight int32 (four channels each).
TAMSEL_TARGET_AVX2 inline __m256 vertical_terms(__m256i channels, __m256d weight) noexcept {
  // The low four int32 are one pixel and the high four the next. Each product is formed in double
  // and rounded to float once per tap, as in the SSE2 pass; multiplying in float would round
  // differently and could change the output bytes.
  const __m256d first = _mm256_cvtepi32_pd(_mm256_castsi256_si128(channels));
  const __m256d second = _mm256_cvtepi32_pd(_mm256_extracti128_si256(channels, 1));
  const __m128 first_terms = _mm256_cvtpd_ps(_mm256_mul_pd(first, weight));
  const __m128 second_terms = _mm256_cvtpd_ps(_mm256_mul_pd(second, weight));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(first_terms), second_terms, 1);
}

// Does the same arithmetic for a single pixel, for the columns left over when a span's length is
// not a multiple of four.
TAMSEL_TARGET_AVX2 inline __m128 vertical_terms_one(const unsigned char *px,
                                                    __m256d weight) noexcept {
  std::int32_t bits;
  // Copies exactly one pixel, so the last column of a row is read without touching bytes past it,
  // and px needs no alignment.
  std::memcpy(&bits, px, 4);
  const __m256d channels = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits)));
  return _mm256_cvtpd_ps(_mm256_mul_pd(channels, weight));
}

} // namespace

// Fills mid strictly in order: row by row, and within a row span after span with no gap. The
// horizontal pass finds row y at y * mid_w * 4 floats, so mid_w must equal the sum of the span
// counts: spans of 5 and 3 columns give 8 elements, or 32 floats, per row.
TAMSEL_TARGET_AVX2 void vertical_pass_avx2(const Plan &plan) noexcept {
  float *out = plan.mid;
  for (int i = 0; i < plan.height; ++i) {
    const RowTaps &taps = plan.rows[i];
    const int count = taps.count;
    // Only the first count entries are set and read, so count must not exceed kMaxTaps.
    const unsigned char *src_rows[kMaxTaps];
    __m256d weights[kMaxTaps];
    for (int k = 0; k < count; ++k) {
      src_rows[k] = plan.source.row[taps.row[k]];
      weights[k] = _mm256_set1_pd(taps.weight[k]);
    }
    const __m256 weight_sum = _mm256_set1_ps(taps.weight_sum);
    for (int r = 0; r < plan.span_count; ++r) {
      const std::int64_t first = plan.source.span_offset[r] * 4;
      const int columns = plan.spans[r].count;
      int x = 0;
      // A load takes 16 bytes, so this loop runs only while four whole pixels of the span remain.
      // A span of 10 columns goes through it at x = 0 and 4, and columns 8 and 9 are done singly
      // below.
      for (; x + 4 <= columns; x += 4) {
        __m256 sum01 = _mm256_setzero_ps();
        __m256 sum23 = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k) {
          const __m128i px = _mm_loadu_si128(
              reinterpret_cast<const __m128i *>(src_rows[k] + first + std::int64_t{x} * 4));
          sum01 = _mm256_add_ps(sum01, vertical_terms(_mm256_cvtepu8_epi32(px), weights[k]));
          // The widening to int32 takes only the low eight bytes, so pixels 2 and 3 are first
          // moved down from the upper half.
          sum23 = _mm256_add_ps(
              sum23, vertical_terms(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(px, px)), weights[k]));
        }
        // The weights are not normalised beforehand: one division by their sum, after all taps are
        // added, brings the result back to the pixel range.
        _mm256_storeu_ps(out, _mm256_div_ps(sum01, weight_sum));
        _mm256_storeu_ps(out + 8, _mm256_div_ps(sum23, weight_sum));
        out += 16;
      }
      for (; x < columns; ++x) {
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
          sum = _mm_add_ps(
              sum, vertical_terms_one(src_rows[k] + first + std::int64_t{x} * 4, weights[k]));
        }
        _mm_storeu_ps(out, _mm_div_ps(sum, _mm256_castps256_ps128(weight_sum)));
        out += 4;
      }
    }
  }
}

namespace {

// Bytes of pixels: below 0 gives 0, above 255 gives 255, otherwise v + 0.5
// truncated. Clamping first gives the same bytes, as 0 and 255 map to
// themselves.
TAMSEL_TARGET_AVX2 inline __m128i to_bytes(__m128 v) noexcept {
  // A NaN lane would become 0 here, since max returns its second operand when either one is NaN.
  // For ordinary values, 254.6 becomes 255.1 and truncates to 255, and -3 becomes 0.5 and
  // truncates to 0.
  const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0F));
  return _mm_cvttps_epi32(_mm_add_ps(clamped, _mm_set1_ps(0.5F)));
}

TAMSEL_TARGET_AVX2 inline void store_one(unsigned char *out, __m128 v) noexcept {
  const __m128i whole = to_bytes(v);
  const __m128i words = _mm_packs_epi32(whole, whole);
  const std::int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
  std::memcpy(out, &bytes, 4);
}

TAMSEL_TARGET_AVX2 inline void one_pixel(const float *row, const ColumnTaps &taps,
                                         unsigned char *out) noexcept {
  __m128 sum = _mm_setzero_ps();
  for (int k = 0; k < taps.count; ++k) {
    const __m128 element = _mm_loadu_ps(row + std::int64_t{taps.element[k]} * 4);
    sum = _mm_add_ps(sum, _mm_mul_ps(element, _mm_set1_ps(taps.weight[k])));
  }
  store_one(out, _mm_div_ps(sum, _mm_set1_ps(taps.weight_sum)));
}

} // namespace

// Two destination pixels share one register when their windows have as many
// taps (nearly always); each half does that pixel's own sums in tap order.
TAMSEL_TARGET_AVX2 void horizontal_pass_avx2(const Plan &plan) noexcept {
  unsigned char *out = plan.out;
  for (int y = 0; y < plan.height; ++y) {
    const float *row = plan.mid + std::int64_t{y} * plan.mid_w * 4;
    int x = 0;
    for (; x + 2 <= plan.width; x += 2) {
      const ColumnTaps &a = plan.columns[x];
      const ColumnTaps &b = plan.columns[x + 1];
      // The shared loop below runs to a.count for both pixels, so with unequal counts it would
      // drop taps of b or read entries beyond its count. Such a pair is done one pixel at a time
      // and still advances out by two pixels.
      if (a.count != b.count) {
        one_pixel(row, a, out);
        one_pixel(row, b, out + 4);
        out += 8;
        continue;
      }
      __m256 sum = _mm256_setzero_ps();
      for (int k = 0; k < a.count; ++k) {
        const __m256 elements = _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm_loadu_ps(row + std::int64_t{a.element[k]} * 4)),
            _mm_loadu_ps(row + std::int64_t{b.element[k]} * 4), 1);
        const __m256 weights = _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm_set1_ps(a.weight[k])), _mm_set1_ps(b.weight[k]), 1);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(elements, weights));
      }
      const __m256 sums = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(a.weight_sum)),
                                               _mm_set1_ps(b.weight_sum), 1);
      const __m256 v = _mm256_div_ps(sum, sums);
      // Packing puts a's four channels before b's, so the low eight bytes are the two pixels in
      // destination order, and only those eight are stored.
      const __m128i words = _mm_packs_epi32(to_bytes(_mm256_castps256_ps128(v)),
                                            to_bytes(_mm256_extractf128_ps(v, 1)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(words, words));
      out += 8;
    }
    // An odd width leaves one column without a partner: width 5 gives the pairs 0-1 and 2-3, then
    // column 4 here.
    if (x < plan.width) {
      one_pixel(row, plan.columns[x], out);
      out += 4;
    }
  }
}

} // namespace tamsel::internal::resample
