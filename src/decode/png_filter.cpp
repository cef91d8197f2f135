/*
 * Reverses a row's filter in place, either byte by byte or through the vector kernels that
 * unfilter_row picks. Rows must be taken from top to bottom, since prior has to be reversed
 * already, and each row from left to right, since later bytes build on reversed earlier ones.
 */
#include "decode/png_filter.hpp"

#include <cstdlib>

namespace tamsel::internal::png {

namespace {

// The predictor that is nearest to left + above - upper_left, ties going to
// left, then above.
inline int paeth(int left, int above, int upper_left) noexcept {
  // The estimate less left is above - upper_left, so no estimate is stored. Left 10, above 20 and
  // upper_left 15 give distances 5, 5 and 0, and upper_left wins.
  const int to_left = std::abs(above - upper_left);
  const int to_above = std::abs(left - upper_left);
  const int to_upper_left = std::abs(left + above - 2 * upper_left);
  if (to_left <= to_above && to_left <= to_upper_left) {
    return left;
  }
  return to_above <= to_upper_left ? above : upper_left;
}

} // namespace

void unfilter_row_scalar(std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes, int bpp,
                         int filter) noexcept {
  const auto step = static_cast<std::size_t>(bpp);
  switch (filter) {
  case 1:
    for (std::size_t k = step; k < bytes; ++k) {
      row[k] = static_cast<std::uint8_t>(row[k] + row[k - step]);
    }
    break;
  case 2:
    for (std::size_t k = 0; k < bytes; ++k) {
      row[k] = static_cast<std::uint8_t>(row[k] + prior[k]);
    }
    break;
  case 3:
    for (std::size_t k = 0; k < bytes && k < step; ++k) {
      row[k] = static_cast<std::uint8_t>(row[k] + (prior[k] >> 1));
    }
    for (std::size_t k = step; k < bytes; ++k) {
      // The sum is an int and keeps its ninth bit: 200 and 100 average to 150.
      row[k] = static_cast<std::uint8_t>(row[k] + ((prior[k] + row[k - step]) >> 1));
    }
    break;
  case 4:
    for (std::size_t k = 0; k < bytes && k < step; ++k) {
      // With left and upper_left zero the predictor is always above.
      row[k] = static_cast<std::uint8_t>(row[k] + prior[k]);
    }
    for (std::size_t k = step; k < bytes; ++k) {
      row[k] = static_cast<std::uint8_t>(row[k] + paeth(row[k - step], prior[k], prior[k - step]));
    }
    break;
  default:
    break;
  }
}

void unfilter_row(cpu::Isa isa, std::uint8_t *row, const std::uint8_t *prior, std::size_t bytes,
                  int bpp, int filter) noexcept {
  // The pixel size is tested here because paeth_sse41 treats anything but 4 as 3.
  if (filter == 4 && (bpp == 3 || bpp == 4) && cpu::has(isa, cpu::Isa::sse41)) {
    paeth_sse41(row, prior, bytes, bpp);
    return;
  }
  unfilter_row_sse2(row, prior, bytes, bpp, filter);
}

} // namespace tamsel::internal::png
