// Undoing the PNG row filters, in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal::png {

// Reverses filter type `filter` (0 to 4) on row[0 .. bytes - 1], whose pixels
// are `bpp` bytes apart (1 for depths under 8), given the previous row's
// reversed bytes `prior` (all zero above the first row).
void unfilter_row(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                  int filter) noexcept;

// The paths unfilter_row chooses from, for the tests: SSE2 for the sub,
// average and Paeth filters of 3- and 4-byte pixels; SSE4.1's blends for
// their Paeth filter where the CPU has them (bpp 3 or 4 only).
void unfilter_row_sse2(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                       int filter) noexcept;
void paeth_sse41(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp) noexcept;
[[nodiscard]] bool has_sse41() noexcept;

// The same without vector code, kept as the literal algorithm for tests.
void unfilter_row_scalar(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                         int filter) noexcept;

} // namespace tamsel::internal::png
