// Two inverse DCTs at once on AVX2, taken where the set given allows it. The
// decoder does not call it; the kernel tests and benchmarks keep it beside the
// decoder's own transform. Every AVX2
// instruction used here works on its two 128-bit halves separately, so with one block in each half
// each block goes through exactly the SSE2 transform's instructions (jpeg_idct_sse2.cpp),
// wrap-around and saturation included.
#include <immintrin.h>

#include <cstddef>

#include "jpeg_idct_pair.hpp"

#include "cpu.hpp"
#include "decode/jpeg_kernels.hpp"

namespace tamsel::internal::jpeg {
namespace {

constexpr int fixed(float x) noexcept { return static_cast<int>(x * 4096 + 0.5); }

// Sixteen 32-bit values widened from one register of 16-bit lanes. low holds lanes 0 to 3 of each
// half and high lanes 4 to 7, the order in which the later pack puts them back together.
struct Wide {
  __m256i low;
  __m256i high;
};

TAMSEL_TARGET_AVX2 inline Wide add(Wide a, Wide b) noexcept {
  return {_mm256_add_epi32(a.low, b.low), _mm256_add_epi32(a.high, b.high)};
}
TAMSEL_TARGET_AVX2 inline Wide sub(Wide a, Wide b) noexcept {
  return {_mm256_sub_epi32(a.low, b.low), _mm256_sub_epi32(a.high, b.high)};
}

// Unpacking above zeros gives x * 65536, and the arithmetic shift by 4 leaves x * 4096 with its
// sign: 3 becomes 12288, on the scale of fixed().
TAMSEL_TARGET_AVX2 inline Wide scaled(__m256i x) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  return {_mm256_srai_epi32(_mm256_unpacklo_epi16(zero, x), 4),
          _mm256_srai_epi32(_mm256_unpackhi_epi16(zero, x), 4)};
}

// Lays two 16-bit factors side by side for dot(). The mask stops a negative even factor's sign
// bits from overwriting the odd one.
TAMSEL_TARGET_AVX2 inline __m256i pair_constant(int even, int odd) noexcept {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(odd) << 16) |
                                            (static_cast<std::uint32_t>(even) & 0xffffu)));
}
// Each 32-bit result is x times the even factor plus y times the odd one. Interleaving x and y
// first puts the two operands next to each other, as the multiply-add needs.
TAMSEL_TARGET_AVX2 inline Wide dot(__m256i x, __m256i y, __m256i c) noexcept {
  return {_mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), c),
          _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), c)};
}

// Factor pairs for dot(). The digits in odd_73 and odd_51 are the rows they multiply; odd_sum
// applies to the sums of rows 1 + 7 and 3 + 5.
struct Constants {
  __m256i even_0, even_1;
  __m256i odd_sum_0, odd_sum_1;
  __m256i odd_73_0, odd_73_1;
  __m256i odd_51_0, odd_51_1;
};

// Folds the factor shared by a rotation into each constant, so a multiply-add does the work of
// separate products. even_0 becomes (2217, -5350), giving 2217 * r[2] - 5350 * r[6].
TAMSEL_TARGET_AVX2 Constants make_constants() noexcept {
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

// Adding the bias to a alone rounds both a + b and a - b. The pack then saturates the shifted
// results to signed 16 bits.
template <int shift>
TAMSEL_TARGET_AVX2 inline void butterfly(__m256i &sum_out, __m256i &difference_out, Wide a, Wide b,
                                         __m256i bias) noexcept {
  const Wide biased{_mm256_add_epi32(a.low, bias), _mm256_add_epi32(a.high, bias)};
  const Wide sum = add(biased, b);
  const Wide difference = sub(biased, b);
  sum_out =
      _mm256_packs_epi32(_mm256_srai_epi32(sum.low, shift), _mm256_srai_epi32(sum.high, shift));
  difference_out = _mm256_packs_epi32(_mm256_srai_epi32(difference.low, shift),
                                      _mm256_srai_epi32(difference.high, shift));
}

// A one-dimensional transform down the columns, eight per block, with r[i] holding row i of both
// blocks. The even rows give x0 to x3 and the odd rows x4 to x7.
template <int shift>
TAMSEL_TARGET_AVX2 inline void transform_pass(__m256i r[8], const Constants &k,
                                              __m256i bias) noexcept {
  const Wide t2 = dot(r[2], r[6], k.even_0);
  const Wide t3 = dot(r[2], r[6], k.even_1);
  const Wide t0 = scaled(_mm256_add_epi16(r[0], r[4]));
  const Wide t1 = scaled(_mm256_sub_epi16(r[0], r[4]));
  const Wide x0 = add(t0, t3);
  const Wide x3 = sub(t0, t3);
  const Wide x1 = add(t1, t2);
  const Wide x2 = sub(t1, t2);
  const Wide y0 = dot(r[7], r[3], k.odd_73_0);
  const Wide y2 = dot(r[7], r[3], k.odd_73_1);
  const Wide y1 = dot(r[5], r[1], k.odd_51_0);
  const Wide y3 = dot(r[5], r[1], k.odd_51_1);
  const __m256i sum17 = _mm256_add_epi16(r[1], r[7]);
  const __m256i sum35 = _mm256_add_epi16(r[3], r[5]);
  const Wide y4 = dot(sum17, sum35, k.odd_sum_0);
  const Wide y5 = dot(sum17, sum35, k.odd_sum_1);
  const Wide x4 = add(y0, y4);
  const Wide x5 = add(y1, y5);
  const Wide x6 = add(y2, y5);
  const Wide x7 = add(y3, y4);
  // All inputs have been read by now, so the results may overwrite them. Rows i and 7 - i are the
  // sum and difference of the same pair.
  butterfly<shift>(r[0], r[7], x0, x7, bias);
  butterfly<shift>(r[1], r[6], x1, x6, bias);
  butterfly<shift>(r[2], r[5], x2, x5, bias);
  butterfly<shift>(r[3], r[4], x3, x4, bias);
}

// Works in place within each half. low is kept aside because the second unpack still needs the old
// a.
TAMSEL_TARGET_AVX2 inline void interleave16(__m256i &a, __m256i &b) noexcept {
  const __m256i low = _mm256_unpacklo_epi16(a, b);
  b = _mm256_unpackhi_epi16(a, b);
  a = low;
}
TAMSEL_TARGET_AVX2 inline void interleave8(__m256i &a, __m256i &b) noexcept {
  const __m256i low = _mm256_unpacklo_epi8(a, b);
  b = _mm256_unpackhi_epi8(a, b);
  a = low;
}

} // namespace

namespace avx2 {

// Requires a processor with AVX2. The inputs need no alignment, and each output receives eight
// bytes on each of eight rows.
TAMSEL_TARGET_AVX2 void idct_block_pair(std::uint8_t *out_a, std::uint8_t *out_b, int out_stride,
                                        const std::int16_t a[64],
                                        const std::int16_t b[64]) noexcept {
  const Constants k = make_constants();
  __m256i r[8];
  for (std::ptrdiff_t i = 0; i < 8; ++i) {
    r[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 8 * i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 8 * i)), 1);
  }

  // Shifting by 10 out of 12 fraction bits keeps two for the second pass; 512 is half a unit. A
  // block holding only a first coefficient of 80 gives 320 down column 0.
  transform_pass<10>(r, k, _mm256_set1_epi32(512));

  // Three rounds of interleaving transpose each half, so the next pass, which again works down
  // columns, transforms the rows.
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

  // The shift of 17 removes 12 fraction bits, the two kept earlier and the transform's factor of
  // 8. The bias holds the rounding half and the level shift of 128: 320 from the first pass ends
  // as 138.
  transform_pass<17>(r, k, _mm256_set1_epi32(65536 + (128 << 17)));

  // The pack clamps to 0 to 255. The data is still transposed, and the byte interleaves below turn
  // it back.
  __m256i p0 = _mm256_packus_epi16(r[0], r[1]);
  __m256i p1 = _mm256_packus_epi16(r[2], r[3]);
  __m256i p2 = _mm256_packus_epi16(r[4], r[5]);
  __m256i p3 = _mm256_packus_epi16(r[6], r[7]);
  interleave8(p0, p2);
  interleave8(p1, p3);
  interleave8(p0, p1);
  interleave8(p2, p3);
  interleave8(p0, p2);
  interleave8(p1, p3);

  // Each half now holds its block's rows 2i and 2i + 1 of rows[i].
  const __m256i rows[4] = {p0, p2, p1, p3};
  const std::ptrdiff_t stride = out_stride;
  for (std::ptrdiff_t i = 0; i < 4; ++i) {
    const __m128i rows_a = _mm256_castsi256_si128(rows[i]);
    const __m128i rows_b = _mm256_extracti128_si256(rows[i], 1);
    // Stores eight bytes only, so pixels to the right of the block stay untouched; the upper eight
    // are moved down for the following row.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out_a + (2 * i) * stride), rows_a);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out_a + (2 * i + 1) * stride),
                     _mm_unpackhi_epi64(rows_a, rows_a));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out_b + (2 * i) * stride), rows_b);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out_b + (2 * i + 1) * stride),
                     _mm_unpackhi_epi64(rows_b, rows_b));
  }
}

} // namespace avx2

// The caller's set decides the path, not a probe made here. Without AVX2 the blocks go one after
// the other through idct_block.
void idct_block_pair(cpu::Isa isa, std::uint8_t *out_a, std::uint8_t *out_b, int out_stride,
                     const std::int16_t a[64], const std::int16_t b[64]) noexcept {
  if (cpu::has(isa, cpu::Isa::avx2)) {
    avx2::idct_block_pair(out_a, out_b, out_stride, a, b);
    return;
  }
  idct_block(out_a, out_stride, a);
  idct_block(out_b, out_stride, b);
}

} // namespace tamsel::internal::jpeg
