// The JPEG kernels' instruction sets: every kernel runs on the x86-64
// baseline (SSE2), and the longer loops also on AVX2 where the CPU has it.
// Both give the same bytes; the _with forms let the tests run each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/jpeg_kernels.hpp"

namespace tamsel::internal::jpeg {

enum class Isa : std::uint8_t { sse2, avx2 };

// The best instruction set this CPU has.
Isa best_isa() noexcept;

// The kernels of jpeg_kernels.hpp on a given instruction set (avx2 only on a
// CPU that has it).
void convert_row_with(Isa isa, std::uint8_t *rgba, const std::uint8_t *const *component_rows,
                      int first, int count, OutputKind kind) noexcept;
const std::uint8_t *upsample_with(Isa isa, Upsampler kind, std::uint8_t *out,
                                  const std::uint8_t *in_near, const std::uint8_t *in_far, int w,
                                  int hs) noexcept;
const std::uint8_t *upsample_range_with(Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                        const std::uint8_t *in_far, int w, int hs, int vs,
                                        int first, int count) noexcept;

// The AVX2 forms of the bulk loops, each of which does
// the longest prefix its step allows of what the named SSE2 loop does and
// returns that prefix's length in samples (pixels for ycbcr, columns for the
// interiors).
namespace avx2 {
bool available() noexcept;
std::ptrdiff_t ycbcr(std::uint8_t *out, const std::uint8_t *y, const std::uint8_t *cb,
                     const std::uint8_t *cr, std::ptrdiff_t count) noexcept;
std::ptrdiff_t v2(std::uint8_t *out, const std::uint8_t *in_near, const std::uint8_t *in_far,
                  std::ptrdiff_t w) noexcept;
std::ptrdiff_t h2_interior(std::uint8_t *out, const std::uint8_t *in,
                           std::ptrdiff_t columns) noexcept;
std::ptrdiff_t hv2_interior(std::uint8_t *out, const std::uint8_t *in_near,
                            const std::uint8_t *in_far, std::ptrdiff_t columns) noexcept;
} // namespace avx2

} // namespace tamsel::internal::jpeg
