// The integer inverse DCT (the islow form scaled by 4096) in SSE2, as eight
// 16-bit lanes: the columns in one pass, a transpose, the rows in a second.
// Sums of two coefficients are formed in 16 bits and wrap, the column pass
// saturates its results to 16 bits and the row pass to 0..255: stb's
// SSE2 transform does the same, and these are the bytes to reproduce.
#include <emmintrin.h>

#include <cstddef>

#include "decode/jpeg_kernels.hpp"

namespace tamsel::internal::jpeg {
namespace {

// A constant of the transform in 4096ths, rounded as stb rounds it.
constexpr int fixed(float x) noexcept { return static_cast<int>(x * 4096 + 0.5); }

// Eight 32-bit lanes, as two registers.
struct Wide {
  __m128i low;
  __m128i high;
};

inline Wide add(Wide a, Wide b) noexcept {
  return {_mm_add_epi32(a.low, b.low), _mm_add_epi32(a.high, b.high)};
}
inline Wide sub(Wide a, Wide b) noexcept {
  return {_mm_sub_epi32(a.low, b.low), _mm_sub_epi32(a.high, b.high)};
}

// x * 4096 in 32 bits, from 16-bit lanes.
inline Wide scaled(__m128i x) noexcept {
  const __m128i zero = _mm_setzero_si128();
  return {_mm_srai_epi32(_mm_unpacklo_epi16(zero, x), 4),
          _mm_srai_epi32(_mm_unpackhi_epi16(zero, x), 4)};
}

// Pairs of (x, y) lanes multiplied by (c.even, c.odd) and summed: c.even * x +
// c.odd * y in 32 bits per lane.
inline __m128i pair_constant(int even, int odd) noexcept {
  return _mm_setr_epi16(static_cast<short>(even), static_cast<short>(odd), static_cast<short>(even),
                        static_cast<short>(odd), static_cast<short>(even), static_cast<short>(odd),
                        static_cast<short>(even), static_cast<short>(odd));
}
inline Wide dot(__m128i x, __m128i y, __m128i c) noexcept {
  return {_mm_madd_epi16(_mm_unpacklo_epi16(x, y), c), _mm_madd_epi16(_mm_unpackhi_epi16(x, y), c)};
}

struct Constants {
  __m128i even_0, even_1;       // rows 2 and 6
  __m128i odd_sum_0, odd_sum_1; // (1 + 7) and (3 + 5)
  __m128i odd_73_0, odd_73_1;   // rows 7 and 3
  __m128i odd_51_0, odd_51_1;   // rows 5 and 1
};

Constants make_constants() noexcept {
  const int c0 = fixed(0.5411961f);
  const int c1 = fixed(1.175875602f);
  const int c2 = fixed(-1.961570560f);
  const int c3 = fixed(-0.390180644f);
  return {
      pair_constant(c0, c0 + fixed(-1.847759065f)), pair_constant(c0 + fixed(0.765366865f), c0),
      pair_constant(c1 + fixed(-0.899976223f), c1), pair_constant(c1, c1 + fixed(-2.562915447f)),
      pair_constant(c2 + fixed(0.298631336f), c2),  pair_constant(c2, c2 + fixed(3.072711026f)),
      pair_constant(c3 + fixed(2.053119869f), c3),  pair_constant(c3, c3 + fixed(1.501321110f))};
}

// (a + bias + b) >> shift and (a + bias - b) >> shift, saturated to 16 bits.
template <int shift>
inline void butterfly(__m128i &sum_out, __m128i &difference_out, Wide a, Wide b,
                      __m128i bias) noexcept {
  const Wide biased{_mm_add_epi32(a.low, bias), _mm_add_epi32(a.high, bias)};
  const Wide sum = add(biased, b);
  const Wide difference = sub(biased, b);
  sum_out = _mm_packs_epi32(_mm_srai_epi32(sum.low, shift), _mm_srai_epi32(sum.high, shift));
  difference_out = _mm_packs_epi32(_mm_srai_epi32(difference.low, shift),
                                   _mm_srai_epi32(difference.high, shift));
}

// One 1-D transform of eight vectors r[0..7] (lane i of r[k] is sample k of
// line i), in place.
template <int shift>
inline void transform_pass(__m128i r[8], const Constants &k, __m128i bias) noexcept {
  // Even part.
  const Wide t2 = dot(r[2], r[6], k.even_0);
  const Wide t3 = dot(r[2], r[6], k.even_1);
  const Wide t0 = scaled(_mm_add_epi16(r[0], r[4]));
  const Wide t1 = scaled(_mm_sub_epi16(r[0], r[4]));
  const Wide x0 = add(t0, t3);
  const Wide x3 = sub(t0, t3);
  const Wide x1 = add(t1, t2);
  const Wide x2 = sub(t1, t2);
  // Odd part.
  const Wide y0 = dot(r[7], r[3], k.odd_73_0);
  const Wide y2 = dot(r[7], r[3], k.odd_73_1);
  const Wide y1 = dot(r[5], r[1], k.odd_51_0);
  const Wide y3 = dot(r[5], r[1], k.odd_51_1);
  const __m128i sum17 = _mm_add_epi16(r[1], r[7]);
  const __m128i sum35 = _mm_add_epi16(r[3], r[5]);
  const Wide y4 = dot(sum17, sum35, k.odd_sum_0);
  const Wide y5 = dot(sum17, sum35, k.odd_sum_1);
  const Wide x4 = add(y0, y4);
  const Wide x5 = add(y1, y5);
  const Wide x6 = add(y2, y5);
  const Wide x7 = add(y3, y4);
  butterfly<shift>(r[0], r[7], x0, x7, bias);
  butterfly<shift>(r[1], r[6], x1, x6, bias);
  butterfly<shift>(r[2], r[5], x2, x5, bias);
  butterfly<shift>(r[3], r[4], x3, x4, bias);
}

inline void interleave16(__m128i &a, __m128i &b) noexcept {
  const __m128i low = _mm_unpacklo_epi16(a, b);
  b = _mm_unpackhi_epi16(a, b);
  a = low;
}
inline void interleave8(__m128i &a, __m128i &b) noexcept {
  const __m128i low = _mm_unpacklo_epi8(a, b);
  b = _mm_unpackhi_epi8(a, b);
  a = low;
}

} // namespace

void idct_block(std::uint8_t *out, int out_stride, const std::int16_t coefficients[64]) noexcept {
  const Constants k = make_constants();
  __m128i r[8];
  for (std::ptrdiff_t i = 0; i < 8; ++i) {
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + 8 * i));
  }

  // The column pass keeps two extra bits; the row pass removes them with the
  // 3 bits of the two sqrt(8) scalings and adds the level shift of 128.
  transform_pass<10>(r, k, _mm_set1_epi32(512));

  // 16-bit 8x8 transpose.
  interleave16(r[0], r[4]);
  interleave16(r[1], r[5]);
  interleave16(r[2], r[6]);
  interleave16(r[3], r[7]);
  interleave16(r[0], r[2]);
  interleave16(r[1], r[3]);
  interleave16(r[4], r[6]);
  interleave16(r[5], r[7]);
  interleave16(r[0], r[1]);
  interleave16(r[2], r[3]);
  interleave16(r[4], r[5]);
  interleave16(r[6], r[7]);

  transform_pass<17>(r, k, _mm_set1_epi32(65536 + (128 << 17)));

  // To bytes, and the 8-bit transpose back to rows.
  __m128i p0 = _mm_packus_epi16(r[0], r[1]);
  __m128i p1 = _mm_packus_epi16(r[2], r[3]);
  __m128i p2 = _mm_packus_epi16(r[4], r[5]);
  __m128i p3 = _mm_packus_epi16(r[6], r[7]);
  interleave8(p0, p2);
  interleave8(p1, p3);
  interleave8(p0, p1);
  interleave8(p2, p3);
  interleave8(p0, p2);
  interleave8(p1, p3);

  const __m128i rows[4] = {p0, p2, p1, p3};
  const std::ptrdiff_t stride = out_stride;
  for (std::ptrdiff_t i = 0; i < 4; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + (2 * i) * stride), rows[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + (2 * i + 1) * stride),
                     _mm_shuffle_epi32(rows[i], 0x4e));
  }
}

void idct_dc_block(std::uint8_t *out, int out_stride, std::int16_t dc) noexcept {
  // The column pass spreads dc * 4096, rounded and shifted by 10, down column
  // 0; the row pass spreads that value along every row, level-shifted,
  // shifted by 17 and saturated to a byte. The column pass also saturates to
  // 16 bits, but every value it would cut gives 0 or 255 in the end anyway.
  const int column = (dc * 4096 + 512) >> 10;
  int sample = (column * 4096 + 65536 + (128 << 17)) >> 17;
  sample = sample < 0 ? 0 : sample > 255 ? 255 : sample;
  const __m128i fill = _mm_set1_epi8(static_cast<char>(sample));
  const std::ptrdiff_t stride = out_stride;
  for (std::ptrdiff_t i = 0; i < 8; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i * stride), fill);
  }
}

} // namespace tamsel::internal::jpeg
