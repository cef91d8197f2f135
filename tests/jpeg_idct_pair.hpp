// Two inverse DCTs at once, kept beside the decoder's own transform for the
// kernel tests and benchmarks; the shipped library does not hold it.
#pragma once

#include <cstdint>

#include "cpu.hpp"

namespace tamsel::internal::jpeg {

// Two blocks (outputs anywhere, same stride): idct_block's bytes for each.
// With AVX2 both go through one pass of 256-bit registers, one block in each
// half, which takes little more than one block's time.
void idct_block_pair(cpu::Isa isa, std::uint8_t *out_a, std::uint8_t *out_b, int out_stride,
                     const std::int16_t a[64], const std::int16_t b[64]) noexcept;

namespace avx2 {
// idct_block_pair's AVX2 form.
void idct_block_pair(std::uint8_t *out_a, std::uint8_t *out_b, int out_stride,
                     const std::int16_t a[64], const std::int16_t b[64]) noexcept;
} // namespace avx2

} // namespace tamsel::internal::jpeg
