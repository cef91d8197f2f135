// Undoing the PNG row filters, in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu.hpp"

namespace tamsel::internal::png {

// Reverses filter type `filter` (0 to 4) on row[0 .. bytes - 1], whose pixels
// are `bpp` bytes apart (1 for depths under 8), given the previous row's
// reversed bytes `prior` (all zero above the first row), with the kernels of
// `isa`: SSE2 for the sub, average and Paeth filters of 3- and 4-byte pixels,
// SSE4.1's blends for their Paeth filter. Every set gives the same bytes.
void unfilter_row(cpu::Isa isa, std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes,
                  int bpp, int filter) noexcept;

// The same without vector code: the literal algorithm, which the vector
// forms fall back on for the filters and pixel sizes they do not cover.
void unfilter_row_scalar(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                         int filter) noexcept;

// The per-set forms unfilter_row chooses from (png_filter_sse2.cpp,
// png_filter_sse41.cpp); paeth_sse41 takes bpp 3 or 4 only.
void unfilter_row_sse2(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                       int filter) noexcept;
void paeth_sse41(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp) noexcept;

} // namespace tamsel::internal::png
