// The AVX2 forms of the JPEG kernels (jpeg_kernels_avx2.cpp), called by the
// kernels of jpeg_kernels.hpp when the instruction set they were given allows
// it: the bulk loops, each of which does
// the longest prefix its step allows of what the named SSE2 loop does and
// returns that prefix's length in samples (pixels for ycbcr, columns for the
// interiors).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal::jpeg::avx2 {

std::ptrdiff_t ycbcr(std::uint8_t *out, const std::uint8_t *y, const std::uint8_t *cb,
                     const std::uint8_t *cr, std::ptrdiff_t count) noexcept;
std::ptrdiff_t v2(std::uint8_t *out, const std::uint8_t *in_near, const std::uint8_t *in_far,
                  std::ptrdiff_t w) noexcept;
std::ptrdiff_t h2_interior(std::uint8_t *out, const std::uint8_t *in,
                           std::ptrdiff_t columns) noexcept;
std::ptrdiff_t hv2_interior(std::uint8_t *out, const std::uint8_t *in_near,
                            const std::uint8_t *in_far, std::ptrdiff_t columns) noexcept;

} // namespace tamsel::internal::jpeg::avx2
