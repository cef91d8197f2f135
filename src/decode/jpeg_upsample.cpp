// Chroma upsampling. The filters are stb's: a 3:1 triangle across
// (h2), down (v2) or both (hv2, the vertical mix first, then the horizontal
// one on the 10-bit sums, one rounding at the end), and plain repetition for
// every other factor. All arithmetic fits 16 bits, so the SSE2 loops (and
// the AVX2 ones of jpeg_kernels_avx2.cpp) give the scalar bytes exactly. Only the row's two end
// columns are special; the rest (the interior) is one formula, which the whole-row and the range
// forms share.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "decode/jpeg_kernels.hpp"
#include "decode/jpeg_kernels_avx2.hpp"

namespace tamsel::internal::jpeg {
namespace {

using std::ptrdiff_t;

inline std::uint8_t mix_3_1(unsigned a3, unsigned b) noexcept {
  return static_cast<std::uint8_t>((3 * a3 + b + 2) >> 2);
}

// The vertical 3:1 sum of column i, 0..1020.
inline unsigned column_sum(const std::uint8_t *in_near, const std::uint8_t *in_far,
                           ptrdiff_t i) noexcept {
  return 3u * in_near[i] + in_far[i];
}

inline std::uint8_t from_sum(unsigned sum) noexcept {
  return static_cast<std::uint8_t>((sum + 2) >> 2);
}
inline std::uint8_t mix_sums(unsigned sum3, unsigned sum) noexcept {
  return static_cast<std::uint8_t>((3 * sum3 + sum + 8) >> 4);
}

inline __m128i load16(const std::uint8_t *p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline __m128i times3(__m128i x) noexcept { return _mm_add_epi16(_mm_add_epi16(x, x), x); }

// Output samples of the horizontal triangle filter for 8 columns, from 16-bit
// lanes: even = (3 c + prev + bias) >> shift, odd = (3 c + next + bias) >>
// shift, stored interleaved as 16 bytes.
template <int shift>
inline void store_triangle8(std::uint8_t *out, __m128i current, __m128i previous, __m128i next,
                            __m128i bias) noexcept {
  const __m128i base = _mm_add_epi16(times3(current), bias);
  const __m128i even = _mm_srli_epi16(_mm_add_epi16(base, previous), shift);
  const __m128i odd = _mm_srli_epi16(_mm_add_epi16(base, next), shift);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
}

// The h2 interior: for `columns` columns from in (each with both neighbours,
// in[-1] .. in[columns]), out[2 c] and out[2 c + 1].
void h2_interior(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in,
                 ptrdiff_t columns) noexcept {
  const __m128i two = _mm_set1_epi16(2);
  const __m128i zero = _mm_setzero_si128();
  ptrdiff_t c =
      cpu::has(isa, cpu::Isa::avx2) && columns >= 16 ? avx2::h2_interior(out, in, columns) : 0;
  for (; c + 16 <= columns; c += 16) {
    const __m128i current = load16(in + c);
    const __m128i previous = load16(in + c - 1);
    const __m128i next = load16(in + c + 1);
    store_triangle8<2>(out + 2 * c, _mm_unpacklo_epi8(current, zero),
                       _mm_unpacklo_epi8(previous, zero), _mm_unpacklo_epi8(next, zero), two);
    store_triangle8<2>(out + 2 * c + 16, _mm_unpackhi_epi8(current, zero),
                       _mm_unpackhi_epi8(previous, zero), _mm_unpackhi_epi8(next, zero), two);
  }
  for (; c < columns; ++c) {
    out[2 * c] = mix_3_1(in[c], in[c - 1]);
    out[2 * c + 1] = mix_3_1(in[c], in[c + 1]);
  }
}

// The hv2 interior, as h2_interior on the columns' vertical sums.
void hv2_interior(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                  const std::uint8_t *in_far, ptrdiff_t columns) noexcept {
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i zero = _mm_setzero_si128();
  const auto sums = [&](ptrdiff_t at, bool high) {
    const __m128i n = load16(in_near + at);
    const __m128i f = load16(in_far + at);
    return high ? _mm_add_epi16(times3(_mm_unpackhi_epi8(n, zero)), _mm_unpackhi_epi8(f, zero))
                : _mm_add_epi16(times3(_mm_unpacklo_epi8(n, zero)), _mm_unpacklo_epi8(f, zero));
  };
  ptrdiff_t c = cpu::has(isa, cpu::Isa::avx2) && columns >= 16
                    ? avx2::hv2_interior(out, in_near, in_far, columns)
                    : 0;
  for (; c + 16 <= columns; c += 16) {
    store_triangle8<4>(out + 2 * c, sums(c, false), sums(c - 1, false), sums(c + 1, false), eight);
    store_triangle8<4>(out + 2 * c + 16, sums(c, true), sums(c - 1, true), sums(c + 1, true),
                       eight);
  }
  for (; c < columns; ++c) {
    const unsigned current = column_sum(in_near, in_far, c);
    out[2 * c] = mix_sums(current, column_sum(in_near, in_far, c - 1));
    out[2 * c + 1] = mix_sums(current, column_sum(in_near, in_far, c + 1));
  }
}

// Output sample x of an h2 row of w >= 2 samples, any x. The second-to-last
// sample mixes the last two inputs the other way round (3 * in[w - 2] +
// in[w - 1]), as stb computes it.
inline std::uint8_t h2_sample(const std::uint8_t *in, ptrdiff_t w, ptrdiff_t x) noexcept {
  const ptrdiff_t i = x >> 1;
  if ((x & 1) == 0) {
    if (i == 0) {
      return in[0];
    }
    if (i == w - 1) {
      return mix_3_1(in[w - 2], in[w - 1]);
    }
    return mix_3_1(in[i], in[i - 1]);
  }
  if (i == w - 1) {
    return in[w - 1];
  }
  return mix_3_1(in[i], in[i + 1]);
}

// Output sample x of an hv2 row of w >= 2 samples, any x: the first and the
// last use their column's sum alone.
inline std::uint8_t hv2_sample(const std::uint8_t *in_near, const std::uint8_t *in_far, ptrdiff_t w,
                               ptrdiff_t x) noexcept {
  const ptrdiff_t i = x >> 1;
  const unsigned current = column_sum(in_near, in_far, i);
  if ((x & 1) == 0) {
    return i == 0 ? from_sum(current) : mix_sums(current, column_sum(in_near, in_far, i - 1));
  }
  return i == w - 1 ? from_sum(current) : mix_sums(current, column_sum(in_near, in_far, i + 1));
}

// Samples first .. end - 1 of an h2 or hv2 row of w >= 2 samples into out:
// the end columns' samples and a stray odd start or end one by formula, the
// interior's whole columns by the SIMD loop.
template <typename Sample, typename Interior>
void triangle_range(std::uint8_t *out, ptrdiff_t w, ptrdiff_t first, ptrdiff_t end, Sample sample,
                    Interior interior) noexcept {
  ptrdiff_t lo = first > 2 ? first : 2;
  const ptrdiff_t hi = end < 2 * w - 2 ? end : 2 * w - 2;
  if (lo >= hi) {
    for (ptrdiff_t x = first; x < end; ++x) {
      out[x - first] = sample(x);
    }
    return;
  }
  for (ptrdiff_t x = first; x < lo; ++x) {
    out[x - first] = sample(x);
  }
  if ((lo & 1) != 0) {
    out[lo - first] = sample(lo);
    ++lo;
  }
  const ptrdiff_t columns = (hi - lo) / 2;
  interior(out + (lo - first), lo / 2, columns);
  for (ptrdiff_t x = lo + 2 * columns; x < end; ++x) {
    out[x - first] = sample(x);
  }
}

} // namespace

const std::uint8_t *upsample_h1v1(cpu::Isa /*isa*/, std::uint8_t * /*out*/,
                                  const std::uint8_t *in_near, const std::uint8_t * /*in_far*/,
                                  int /*w*/, int /*hs*/) noexcept {
  return in_near;
}

namespace {

const std::uint8_t *v2_row(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                           const std::uint8_t *in_far, ptrdiff_t w) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  const auto mix16 = [&](__m128i near16, __m128i far16) {
    return _mm_srli_epi16(_mm_add_epi16(times3(near16), _mm_add_epi16(far16, two)), 2);
  };
  ptrdiff_t i = cpu::has(isa, cpu::Isa::avx2) && w >= 32 ? avx2::v2(out, in_near, in_far, w) : 0;
  for (; i + 16 <= w; i += 16) {
    const __m128i near8 = load16(in_near + i);
    const __m128i far8 = load16(in_far + i);
    const __m128i low = mix16(_mm_unpacklo_epi8(near8, zero), _mm_unpacklo_epi8(far8, zero));
    const __m128i high = mix16(_mm_unpackhi_epi8(near8, zero), _mm_unpackhi_epi8(far8, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(low, high));
  }
  for (; i < w; ++i) {
    out[i] = mix_3_1(in_near[i], in_far[i]);
  }
  return out;
}

const std::uint8_t *h2_row(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in,
                           ptrdiff_t w) noexcept {
  if (w == 1) {
    out[0] = out[1] = in[0];
    return out;
  }
  const ptrdiff_t last = w - 1;
  out[0] = in[0];
  out[1] = mix_3_1(in[0], in[1]);
  h2_interior(isa, out + 2, in + 1, last - 1);
  out[2 * last] = mix_3_1(in[last - 1], in[last]);
  out[2 * last + 1] = in[last];
  return out;
}

const std::uint8_t *hv2_row(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                            const std::uint8_t *in_far, ptrdiff_t w) noexcept {
  if (w == 1) {
    out[0] = out[1] = from_sum(column_sum(in_near, in_far, 0));
    return out;
  }
  const ptrdiff_t last = w - 1;
  const unsigned first_sum = column_sum(in_near, in_far, 0);
  const unsigned last_sum = column_sum(in_near, in_far, last);
  out[0] = from_sum(first_sum);
  out[1] = mix_sums(first_sum, column_sum(in_near, in_far, 1));
  hv2_interior(isa, out + 2, in_near + 1, in_far + 1, last - 1);
  out[2 * last] = mix_sums(last_sum, column_sum(in_near, in_far, last - 1));
  out[2 * last + 1] = from_sum(last_sum);
  return out;
}

} // namespace

const std::uint8_t *upsample_v2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t *in_far, int w, int /*hs*/) noexcept {
  return v2_row(isa, out, in_near, in_far, w);
}

const std::uint8_t *upsample_h2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t * /*in_far*/, int w, int /*hs*/) noexcept {
  return h2_row(isa, out, in_near, w);
}

const std::uint8_t *upsample_hv2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                 const std::uint8_t *in_far, int w, int /*hs*/) noexcept {
  return hv2_row(isa, out, in_near, in_far, w);
}

const std::uint8_t *upsample_generic(cpu::Isa /*isa*/, std::uint8_t *out,
                                     const std::uint8_t *in_near, const std::uint8_t * /*in_far*/,
                                     int w, int hs) noexcept {
  std::uint8_t *o = out;
  for (ptrdiff_t i = 0; i < w; ++i) {
    for (int j = 0; j < hs; ++j) {
      *o++ = in_near[i];
    }
  }
  return out;
}

Upsampler choose_upsampler(int hs, int vs) noexcept {
  if (hs == 1 && vs == 1) {
    return upsample_h1v1;
  }
  if (hs == 1 && vs == 2) {
    return upsample_v2;
  }
  if (hs == 2 && vs == 1) {
    return upsample_h2;
  }
  if (hs == 2 && vs == 2) {
    return upsample_hv2;
  }
  return upsample_generic;
}

const std::uint8_t *upsample_range(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                   const std::uint8_t *in_far, int w, int hs, int vs, int first,
                                   int count) noexcept {
  const Upsampler kind = choose_upsampler(hs, vs);
  const ptrdiff_t end = ptrdiff_t{first} + count;
  if (kind == upsample_h1v1) {
    return in_near + first;
  }
  if (kind == upsample_v2) {
    return v2_row(isa, out, in_near + first, in_far + first, count);
  }
  if (kind == upsample_generic) {
    for (ptrdiff_t x = first; x < end; ++x) {
      out[x - first] = in_near[x / hs];
    }
    return out;
  }
  if (w == 1) { // h2 or hv2 of a single sample: one value
    const std::uint8_t only =
        kind == upsample_h2 ? in_near[0] : from_sum(column_sum(in_near, in_far, 0));
    std::memset(out, only, static_cast<std::size_t>(count));
    return out;
  }
  if (kind == upsample_h2) {
    triangle_range(
        out, w, first, end, [&](ptrdiff_t x) { return h2_sample(in_near, w, x); },
        [&](std::uint8_t *o, ptrdiff_t column, ptrdiff_t columns) {
          h2_interior(isa, o, in_near + column, columns);
        });
  } else {
    triangle_range(
        out, w, first, end, [&](ptrdiff_t x) { return hv2_sample(in_near, in_far, w, x); },
        [&](std::uint8_t *o, ptrdiff_t column, ptrdiff_t columns) {
          hv2_interior(isa, o, in_near + column, in_far + column, columns);
        });
  }
  return out;
}

} // namespace tamsel::internal::jpeg
