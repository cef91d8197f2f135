// Chroma upsampling. The filters are the reference's: a 3:1 triangle across
// (h2), down (v2) or both (hv2, the vertical mix first, then the horizontal
// one on the 10-bit sums, one rounding at the end), and plain repetition for
// every other factor. All arithmetic fits 16 bits, so the SSE2 loops give the
// scalar bytes exactly; only the row's ends are special.
#include <emmintrin.h>

#include <cstddef>

#include "decode/jpeg_kernels.hpp"

namespace tamsel::internal::jpeg {
namespace {

inline std::uint8_t mix_3_1(unsigned a3, unsigned b) noexcept {
  return static_cast<std::uint8_t>((3 * a3 + b + 2) >> 2);
}

// The vertical 3:1 sum of column i, 0..1020.
inline unsigned column_sum(const std::uint8_t *in_near, const std::uint8_t *in_far,
                           std::ptrdiff_t i) noexcept {
  return 3u * in_near[i] + in_far[i];
}

inline __m128i load8_16(const std::uint8_t *p) noexcept {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_setzero_si128());
}

// Output samples of the horizontal triangle filter, for every column but the
// row's ends, from 16-bit lanes: even = (3 c + prev + bias) >> shift, odd =
// (3 c + next + bias) >> shift, stored interleaved as 16 bytes.
template <int shift>
inline void store_triangle8(std::uint8_t *out, __m128i current, __m128i previous, __m128i next,
                            __m128i bias) noexcept {
  const __m128i current3 = _mm_add_epi16(_mm_add_epi16(current, current), current);
  const __m128i base = _mm_add_epi16(current3, bias);
  const __m128i even = _mm_srli_epi16(_mm_add_epi16(base, previous), shift);
  const __m128i odd = _mm_srli_epi16(_mm_add_epi16(base, next), shift);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
}

// The h2 output sample x of a row of w >= 2 samples. The second-to-last
// sample mixes the last two inputs the other way round (3 * in[w - 2] +
// in[w - 1]), as the reference computes it.
inline std::uint8_t h2_sample(const std::uint8_t *in, int w, int x) noexcept {
  const int i = x >> 1;
  if ((x & 1) == 0) {
    if (i == 0)
      return in[0];
    if (i == w - 1)
      return mix_3_1(in[w - 2], in[w - 1]);
    return mix_3_1(in[i], in[i - 1]);
  }
  if (i == w - 1)
    return in[w - 1];
  return mix_3_1(in[i], in[i + 1]);
}

// The hv2 output sample x of a row of w >= 2 samples: the first and last
// use their column's sum alone.
inline std::uint8_t hv2_sample(const std::uint8_t *in_near, const std::uint8_t *in_far, int w,
                               int x) noexcept {
  const int i = x >> 1;
  const unsigned current = column_sum(in_near, in_far, i);
  if ((x & 1) == 0) {
    if (i == 0)
      return static_cast<std::uint8_t>((current + 2) >> 2);
    return static_cast<std::uint8_t>((3 * current + column_sum(in_near, in_far, i - 1) + 8) >> 4);
  }
  if (i == w - 1)
    return static_cast<std::uint8_t>((current + 2) >> 2);
  return static_cast<std::uint8_t>((3 * current + column_sum(in_near, in_far, i + 1) + 8) >> 4);
}

} // namespace

const std::uint8_t *upsample_h1v1(std::uint8_t *, const std::uint8_t *in_near, const std::uint8_t *,
                                  int, int) noexcept {
  return in_near;
}

const std::uint8_t *upsample_v2(std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t *in_far, int w, int) noexcept {
  const __m128i two = _mm_set1_epi16(2);
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m128i near16 = load8_16(in_near + i);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(near16, near16), near16),
                                      _mm_add_epi16(load8_16(in_far + i), two));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i),
                     _mm_packus_epi16(_mm_srli_epi16(sum, 2), sum));
  }
  for (; i < w; ++i)
    out[i] = mix_3_1(in_near[i], in_far[i]);
  return out;
}

const std::uint8_t *upsample_h2(std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t *, int w, int) noexcept {
  const std::uint8_t *in = in_near;
  if (w == 1) {
    out[0] = out[1] = in[0];
    return out;
  }
  out[0] = in[0];
  out[1] = mix_3_1(in[0], in[1]);
  // Columns 1 .. w - 2 read their two neighbours; eight at a time while
  // column i + 8 exists.
  const __m128i two = _mm_set1_epi16(2);
  int i = 1;
  for (; i + 8 < w; i += 8)
    store_triangle8<2>(out + std::ptrdiff_t{i} * 2, load8_16(in + i), load8_16(in + i - 1),
                       load8_16(in + i + 1), two);
  for (; i < w - 1; ++i) {
    out[i * 2] = mix_3_1(in[i], in[i - 1]);
    out[i * 2 + 1] = mix_3_1(in[i], in[i + 1]);
  }
  out[(w - 1) * 2] = mix_3_1(in[w - 2], in[w - 1]);
  out[(w - 1) * 2 + 1] = in[w - 1];
  return out;
}

const std::uint8_t *upsample_hv2(std::uint8_t *out, const std::uint8_t *in_near,
                                 const std::uint8_t *in_far, int w, int) noexcept {
  if (w == 1) {
    out[0] = out[1] = static_cast<std::uint8_t>((column_sum(in_near, in_far, 0) + 2) >> 2);
    return out;
  }
  const unsigned first_sum = column_sum(in_near, in_far, 0);
  out[0] = static_cast<std::uint8_t>((first_sum + 2) >> 2);
  out[1] = static_cast<std::uint8_t>((3 * first_sum + column_sum(in_near, in_far, 1) + 8) >> 4);
  // Columns 1 .. w - 2 read both neighbours' sums; eight at a time while
  // column i + 8 exists.
  const __m128i bias = _mm_set1_epi16(8);
  int i = 1;
  for (; i + 8 < w; i += 8) {
    const auto sums = [&](int at) {
      const __m128i near16 = load8_16(in_near + at);
      return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(near16, near16), near16),
                           load8_16(in_far + at));
    };
    store_triangle8<4>(out + std::ptrdiff_t{i} * 2, sums(i), sums(i - 1), sums(i + 1), bias);
  }
  for (; i < w - 1; ++i) {
    const unsigned current = column_sum(in_near, in_far, i);
    out[i * 2] =
        static_cast<std::uint8_t>((3 * current + column_sum(in_near, in_far, i - 1) + 8) >> 4);
    out[i * 2 + 1] =
        static_cast<std::uint8_t>((3 * current + column_sum(in_near, in_far, i + 1) + 8) >> 4);
  }
  const unsigned last = column_sum(in_near, in_far, w - 1);
  out[(w - 1) * 2] =
      static_cast<std::uint8_t>((3 * last + column_sum(in_near, in_far, w - 2) + 8) >> 4);
  out[(w - 1) * 2 + 1] = static_cast<std::uint8_t>((last + 2) >> 2);
  return out;
}

const std::uint8_t *upsample_generic(std::uint8_t *out, const std::uint8_t *in_near,
                                     const std::uint8_t *, int w, int hs) noexcept {
  std::uint8_t *o = out;
  for (int i = 0; i < w; ++i)
    for (int j = 0; j < hs; ++j)
      *o++ = in_near[i];
  return out;
}

Upsampler choose_upsampler(int hs, int vs) noexcept {
  if (hs == 1 && vs == 1)
    return upsample_h1v1;
  if (hs == 1 && vs == 2)
    return upsample_v2;
  if (hs == 2 && vs == 1)
    return upsample_h2;
  if (hs == 2 && vs == 2)
    return upsample_hv2;
  return upsample_generic;
}

void upsample_range(std::uint8_t *out, const std::uint8_t *in_near, const std::uint8_t *in_far,
                    int w, int hs, int vs, int first, int count) noexcept {
  const Upsampler kind = choose_upsampler(hs, vs);
  if (kind == upsample_h1v1) {
    for (int j = 0; j < count; ++j)
      out[j] = in_near[first + j];
  } else if (kind == upsample_v2) {
    upsample_v2(out, in_near + first, in_far + first, count, hs);
  } else if (kind == upsample_h2) {
    if (w == 1) {
      for (int j = 0; j < count; ++j)
        out[j] = in_near[0];
      return;
    }
    for (int j = 0; j < count; ++j)
      out[j] = h2_sample(in_near, w, first + j);
  } else if (kind == upsample_hv2) {
    if (w == 1) {
      const auto only = static_cast<std::uint8_t>((column_sum(in_near, in_far, 0) + 2) >> 2);
      for (int j = 0; j < count; ++j)
        out[j] = only;
      return;
    }
    for (int j = 0; j < count; ++j)
      out[j] = hv2_sample(in_near, in_far, w, first + j);
  } else {
    for (int j = 0; j < count; ++j)
      out[j] = in_near[(first + j) / hs];
  }
}

} // namespace tamsel::internal::jpeg
