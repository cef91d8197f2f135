// The bulk of the colour conversion and upsampling loops on AVX2, 16 or 32
// samples a step, called only where AVX2 was chosen. Each lane does the SSE2
// loop's 16-bit arithmetic (jpeg_color.cpp, jpeg_upsample.cpp); the bytes are
// widened across the whole register in order, and the results put back in
// order before they are stored. Each function does the longest prefix its
// step allows and returns its length; the SSE2 code does the rest.
#include <immintrin.h>

#include "cpu.hpp"
#include "decode/jpeg_kernels_avx2.hpp"

namespace tamsel::internal::jpeg::avx2 {
namespace {

constexpr int fixed12(float x) noexcept { return static_cast<int>(x * 4096.0f + 0.5f); }

TAMSEL_TARGET_AVX2 inline __m256i widen16(const std::uint8_t *p) noexcept {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
TAMSEL_TARGET_AVX2 inline __m256i times3(__m256i x) noexcept {
  return _mm256_add_epi16(_mm256_add_epi16(x, x), x);
}

// 32 bytes from two registers of 16 results each, in order.
TAMSEL_TARGET_AVX2 inline void store_bytes32(std::uint8_t *out, __m256i first,
                                             __m256i second) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                      _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xd8));
}

// The triangle filter's 32 outputs of 16 columns, even and odd interleaved.
template <int shift>
TAMSEL_TARGET_AVX2 inline void store_triangle16(std::uint8_t *out, __m256i current,
                                                __m256i previous, __m256i next,
                                                __m256i bias) noexcept {
  const __m256i base = _mm256_add_epi16(times3(current), bias);
  const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(base, previous), shift);
  const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(base, next), shift);
  // Within each half: unpacking gives pairs 0-3 and 4-7 of that half, which
  // the per-half pack puts back side by side.
  _mm256_storeu_si256(
      reinterpret_cast<__m256i *>(out),
      _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd)));
}

} // namespace

TAMSEL_TARGET_AVX2 std::ptrdiff_t ycbcr(std::uint8_t *out, const std::uint8_t *y,
                                        const std::uint8_t *cb, const std::uint8_t *cr,
                                        std::ptrdiff_t count) noexcept {
  const __m256i y_bias = _mm256_set1_epi16(8);
  const __m256i chroma_bias = _mm256_set1_epi16(128);
  const __m256i cr_to_r = _mm256_set1_epi16(static_cast<short>(fixed12(1.40200f)));
  const __m256i cr_to_g = _mm256_set1_epi16(static_cast<short>(-fixed12(0.71414f)));
  const __m256i cb_to_g = _mm256_set1_epi16(static_cast<short>(-fixed12(0.34414f)));
  const __m256i cb_to_b = _mm256_set1_epi16(static_cast<short>(fixed12(1.77200f)));
  const __m256i alpha = _mm256_set1_epi16(255);
  std::ptrdiff_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // 16 y + 8, and (c - 128) * 256: the SSE2 loop's values.
    const __m256i y16 = _mm256_add_epi16(_mm256_slli_epi16(widen16(y + i), 4), y_bias);
    const __m256i cb16 = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cb + i), chroma_bias), 8);
    const __m256i cr16 = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cr + i), chroma_bias), 8);
    const __m256i r = _mm256_add_epi16(_mm256_mulhi_epi16(cr16, cr_to_r), y16);
    const __m256i g = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(cb16, cb_to_g), y16),
                                       _mm256_mulhi_epi16(cr16, cr_to_g));
    const __m256i b = _mm256_add_epi16(y16, _mm256_mulhi_epi16(cb16, cb_to_b));
    const __m256i rb = _mm256_packus_epi16(_mm256_srai_epi16(r, 4),
                                           _mm256_srai_epi16(b, 4)); // r0-7 b0-7 | r8-15 b8-15
    const __m256i ga = _mm256_packus_epi16(_mm256_srai_epi16(g, 4), alpha);
    const __m256i rg = _mm256_unpacklo_epi8(rb, ga);
    const __m256i ba = _mm256_unpackhi_epi8(rb, ga);
    const __m256i low = _mm256_unpacklo_epi16(rg, ba);  // pixels 0-3 | 8-11
    const __m256i high = _mm256_unpackhi_epi16(rg, ba); // pixels 4-7 | 12-15
    std::uint8_t *o = out + i * 4;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32),
                        _mm256_permute2x128_si256(low, high, 0x31));
  }
  return i;
}

TAMSEL_TARGET_AVX2 std::ptrdiff_t v2(std::uint8_t *out, const std::uint8_t *in_near,
                                     const std::uint8_t *in_far, std::ptrdiff_t w) noexcept {
  const __m256i two = _mm256_set1_epi16(2);
  const auto mix = [&](std::ptrdiff_t at) TAMSEL_TARGET_AVX2 {
    return _mm256_srli_epi16(_mm256_add_epi16(times3(widen16(in_near + at)),
                                              _mm256_add_epi16(widen16(in_far + at), two)),
                             2);
  };
  std::ptrdiff_t i = 0;
  for (; i + 32 <= w; i += 32) {
    store_bytes32(out + i, mix(i), mix(i + 16));
  }
  return i;
}

TAMSEL_TARGET_AVX2 std::ptrdiff_t h2_interior(std::uint8_t *out, const std::uint8_t *in,
                                              std::ptrdiff_t columns) noexcept {
  const __m256i two = _mm256_set1_epi16(2);
  std::ptrdiff_t c = 0;
  for (; c + 16 <= columns; c += 16) {
    store_triangle16<2>(out + 2 * c, widen16(in + c), widen16(in + c - 1), widen16(in + c + 1),
                        two);
  }
  return c;
}

TAMSEL_TARGET_AVX2 std::ptrdiff_t hv2_interior(std::uint8_t *out, const std::uint8_t *in_near,
                                               const std::uint8_t *in_far,
                                               std::ptrdiff_t columns) noexcept {
  const __m256i eight = _mm256_set1_epi16(8);
  const auto sums = [&](std::ptrdiff_t at) TAMSEL_TARGET_AVX2 {
    return _mm256_add_epi16(times3(widen16(in_near + at)), widen16(in_far + at));
  };
  std::ptrdiff_t c = 0;
  for (; c + 16 <= columns; c += 16) {
    store_triangle16<4>(out + 2 * c, sums(c), sums(c - 1), sums(c + 1), eight);
  }
  return c;
}

} // namespace tamsel::internal::jpeg::avx2
