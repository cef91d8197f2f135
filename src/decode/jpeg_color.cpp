// Colour conversion of full-resolution component rows to RGBA. YCbCr uses
// stb's reduced-precision fixed point: 12-bit constants, the chroma
// products floored to 1/16 of a level before the sum, so that its SSE2 and
// scalar forms agree; both are here, SIMD for blocks (8 pixels on SSE2, 16 on
// AVX2 in jpeg_kernels_avx2.cpp) and scalar for the rest.
#include <emmintrin.h>

#include <cstddef>

#include "decode/jpeg_kernels.hpp"
#include "decode/jpeg_kernels_avx2.hpp"

namespace tamsel::internal::jpeg {
namespace {

// The conversion constants in 4096ths, rounded as stb rounds them.
constexpr int fixed12(float x) noexcept { return static_cast<int>(x * 4096.0f + 0.5f); }
constexpr int kCrToR = fixed12(1.40200f);
constexpr int kCrToG = -fixed12(0.71414f);
constexpr int kCbToG = -fixed12(0.34414f);
constexpr int kCbToB = fixed12(1.77200f);

inline std::uint8_t clamp_byte(int x) noexcept {
  return static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}

// The scalar form, in 2^20ths: the Cb term of green alone is floored to
// 2^16ths before the sum.
inline void ycbcr_pixel(std::uint8_t *out, int y, int cb, int cr) noexcept {
  const int y_fixed = (y << 20) + (1 << 19);
  cr -= 128;
  cb -= 128;
  const int r = y_fixed + cr * (kCrToR * 256);
  const int g = y_fixed + cr * (kCrToG * 256) +
                static_cast<int>(static_cast<unsigned>(cb * (kCbToG * 256)) & 0xffff0000u);
  const int b = y_fixed + cb * (kCbToB * 256);
  out[0] = clamp_byte(r >> 20);
  out[1] = clamp_byte(g >> 20);
  out[2] = clamp_byte(b >> 20);
  out[3] = 255;
}

inline __m128i load8_16(const std::uint8_t *p) noexcept {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_setzero_si128());
}

// Eight RGBA pixels from red, green and blue in 16-bit lanes, each saturated
// to 0..255; alpha 255.
inline void store_rgba8(std::uint8_t *out, __m128i r, __m128i g, __m128i b) noexcept {
  const __m128i rb = _mm_packus_epi16(r, b);
  const __m128i ga = _mm_packus_epi16(g, _mm_set1_epi16(255));
  const __m128i rg = _mm_unpacklo_epi8(rb, ga);
  const __m128i ba = _mm_unpackhi_epi8(rb, ga);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(rg, ba));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(rg, ba));
}

// Eight pixels in 16-bit lanes: Y as 16 y + 8, each chroma product as the high
// half of (c - 128) * 256 * constant, the sums shifted down by 4 (not yet
// saturated).
struct Rgb16 {
  __m128i r, g, b;
};
inline Rgb16 ycbcr8(const std::uint8_t *y, const std::uint8_t *cb,
                    const std::uint8_t *cr) noexcept {
  const __m128i sign_flip = _mm_set1_epi8(-0x80);
  const __m128i zero = _mm_setzero_si128();
  const __m128i y_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(y));
  const __m128i cb_signed =
      _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb)), sign_flip);
  const __m128i cr_signed =
      _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr)), sign_flip);
  const __m128i y16 = _mm_srli_epi16(_mm_unpacklo_epi8(_mm_set1_epi8(-128), y_bytes), 4);
  const __m128i cb16 = _mm_unpacklo_epi8(zero, cb_signed);
  const __m128i cr16 = _mm_unpacklo_epi8(zero, cr_signed);
  const __m128i r = _mm_add_epi16(_mm_mulhi_epi16(cr16, _mm_set1_epi16(kCrToR)), y16);
  const __m128i g = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(cb16, _mm_set1_epi16(kCbToG)), y16),
                                  _mm_mulhi_epi16(cr16, _mm_set1_epi16(kCrToG)));
  const __m128i b = _mm_add_epi16(y16, _mm_mulhi_epi16(cb16, _mm_set1_epi16(kCbToB)));
  return {_mm_srai_epi16(r, 4), _mm_srai_epi16(g, 4), _mm_srai_epi16(b, 4)};
}

// stb's rounded x * y / 255; every intermediate fits 16 bits.
inline __m128i scale_by(__m128i x16, __m128i y16) noexcept {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x16, y16), _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}
inline std::uint8_t scale_by(unsigned x, unsigned y) noexcept {
  const unsigned t = x * y + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// 255 - v for v saturated to a byte, as stb inverts its bytes.
inline __m128i inverted_byte(__m128i v) noexcept {
  const __m128i byte = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
  return _mm_sub_epi16(_mm_set1_epi16(255), byte);
}

void ycbcr_span(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *y, const std::uint8_t *cb,
                const std::uint8_t *cr, int count) noexcept {
  std::ptrdiff_t i =
      cpu::has(isa, cpu::Isa::avx2) && count >= 16 ? avx2::ycbcr(out, y, cb, cr, count) : 0;
  for (; i + 8 <= count; i += 8) {
    const Rgb16 px = ycbcr8(y + i, cb + i, cr + i);
    store_rgba8(out + i * 4, px.r, px.g, px.b);
  }
  for (; i < count; ++i) {
    ycbcr_pixel(out + i * 4, y[i], cb[i], cr[i]);
  }
}

void ycck_span(std::uint8_t *out, const std::uint8_t *y, const std::uint8_t *cb,
               const std::uint8_t *cr, const std::uint8_t *k, int count) noexcept {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const Rgb16 px = ycbcr8(y + i, cb + i, cr + i);
    const __m128i k16 = load8_16(k + i);
    store_rgba8(out + std::ptrdiff_t{i} * 4, scale_by(inverted_byte(px.r), k16),
                scale_by(inverted_byte(px.g), k16), scale_by(inverted_byte(px.b), k16));
  }
  for (; i < count; ++i) {
    std::uint8_t *px = out + std::ptrdiff_t{i} * 4;
    ycbcr_pixel(px, y[i], cb[i], cr[i]);
    for (int c = 0; c < 3; ++c) {
      px[c] = scale_by(255u - px[c], k[i]);
    }
  }
}

void cmyk_span(std::uint8_t *out, const std::uint8_t *c, const std::uint8_t *m,
               const std::uint8_t *y, const std::uint8_t *k, int count) noexcept {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i k16 = load8_16(k + i);
    store_rgba8(out + std::ptrdiff_t{i} * 4, scale_by(load8_16(c + i), k16),
                scale_by(load8_16(m + i), k16), scale_by(load8_16(y + i), k16));
  }
  for (; i < count; ++i) {
    std::uint8_t *px = out + std::ptrdiff_t{i} * 4;
    px[0] = scale_by(c[i], k[i]);
    px[1] = scale_by(m[i], k[i]);
    px[2] = scale_by(y[i], k[i]);
    px[3] = 255;
  }
}

} // namespace

OutputKind output_kind(int component_count, int app14_color_transform, bool jfif,
                       bool component_ids_rgb) noexcept {
  switch (component_count) {
  case 1:
    return OutputKind::grey;
  case 3:
    return component_ids_rgb || (app14_color_transform == 0 && !jfif) ? OutputKind::rgb
                                                                      : OutputKind::ycbcr;
  case 4:
    return app14_color_transform == 0   ? OutputKind::cmyk
           : app14_color_transform == 2 ? OutputKind::ycck
                                        : OutputKind::ycbcr;
  default:
    return OutputKind::invalid;
  }
}

void convert_row(cpu::Isa isa, std::uint8_t *rgba, const std::uint8_t *const *component_rows,
                 int first, int count, OutputKind kind) noexcept {
  const std::uint8_t *c0 = component_rows[0] + first;
  switch (kind) {
  case OutputKind::grey:
    for (int i = 0; i < count; ++i) {
      std::uint8_t *px = rgba + std::ptrdiff_t{i} * 4;
      px[0] = px[1] = px[2] = c0[i];
      px[3] = 255;
    }
    return;
  case OutputKind::rgb: {
    const std::uint8_t *c1 = component_rows[1] + first;
    const std::uint8_t *c2 = component_rows[2] + first;
    for (int i = 0; i < count; ++i) {
      std::uint8_t *px = rgba + std::ptrdiff_t{i} * 4;
      px[0] = c0[i];
      px[1] = c1[i];
      px[2] = c2[i];
      px[3] = 255;
    }
    return;
  }
  case OutputKind::ycbcr:
    ycbcr_span(isa, rgba, c0, component_rows[1] + first, component_rows[2] + first, count);
    return;
  case OutputKind::cmyk:
    cmyk_span(rgba, c0, component_rows[1] + first, component_rows[2] + first,
              component_rows[3] + first, count);
    return;
  case OutputKind::ycck:
    ycck_span(rgba, c0, component_rows[1] + first, component_rows[2] + first,
              component_rows[3] + first, count);
    return;
  case OutputKind::invalid:
    return;
  }
}

} // namespace tamsel::internal::jpeg
