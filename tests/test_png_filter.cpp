// The vector row filters against the scalar ones, which follow the format's
// definitions literally.
#include "decode/png_filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu.hpp"
#include "support.hpp"

namespace {

using tamsel::internal::cpu::Isa;
using tamsel::internal::png::unfilter_row;
using tamsel::internal::png::unfilter_row_scalar;
using tamsel::test::every_isa;
using tamsel::test::isa_name;

// Both filters rewrite the row in place from the filtered bytes and the prior row, so each
// instruction set gets its own copy of the same input and must end with the scalar filter's bytes.
TEST(PngFilter, EveryFilterAndPixelSizeMatchesTheScalarFilter) {
  std::uint32_t state = 12345;
  const auto next_byte = [&] {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes a failing row come back on
    // the next run.
    state = state * 1664525U + 1013904223U;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    return static_cast<std::uint8_t>(state >> 24);
  };
  int rows = 0;
  for (int bpp = 1; bpp <= 8; ++bpp) {
    // A single pixel has no left neighbour; at bpp 1, counts such as 7 and 33 leave a tail past
    // any 16-byte block.
    for (std::size_t pixels : {1, 2, 3, 7, 16, 33}) {
      const std::size_t bytes = pixels * static_cast<std::size_t>(bpp);
      for (int filter = 0; filter <= 4; ++filter) {
        std::vector<std::uint8_t> prior(bytes);
        std::vector<std::uint8_t> row(bytes);
        for (std::size_t k = 0; k < bytes; ++k) {
          prior[k] = next_byte();
          row[k] = next_byte();
        }
        std::vector<std::uint8_t> expected = row;
        unfilter_row_scalar(expected.data(), prior.data(), bytes, bpp, filter);
        for (const Isa isa : every_isa()) {
          std::vector<std::uint8_t> got = row;
          unfilter_row(isa, got.data(), prior.data(), bytes, bpp, filter);
          ASSERT_EQ(got, expected)
              << isa_name(isa) << " bpp " << bpp << " pixels " << pixels << " filter " << filter;
        }
        ++rows;
      }
    }
  }
  // Counts each size and filter combination once, however many instruction sets ran, so a loop
  // that skips cases fails here.
  EXPECT_EQ(rows, 8 * 6 * 5);
}

// Every left, above and upper-left value: the second pixel of a two-pixel
// row whose first pixel unfilters to `left`.
TEST(PngFilter, PaethPicksAsTheScalarFilterForEveryNeighbourhood) {
  for (const Isa isa : every_isa()) {
    for (int bpp : {3, 4}) {
      for (int left = 0; left < 256; ++left) {
        for (int above = 0; above < 256; ++above) {
          std::uint8_t prior[8];
          std::uint8_t row[8];
          std::uint8_t expected[8];
          // Each channel takes its own upper-left value, so stepping by bpp still covers all 256.
          // With bpp 3 the last start, 255, gives 255, 0 and 1 through the mask.
          for (int upper_left = 0; upper_left < 256; upper_left += bpp) {
            // With left 10 and c 200 the first filtered byte is 66, and 66 + 200 wraps back to 10.
            for (int k = 0; k < bpp; ++k) {
              const int c = (upper_left + k) & 255;
              prior[k] = static_cast<std::uint8_t>(c);
              prior[bpp + k] = static_cast<std::uint8_t>(above);
              // The first pixel's predictor is above it: c.
              row[k] = static_cast<std::uint8_t>(left - c);
              // The residuals 0, 51, 102 and 153 differ by channel, so swapped channels show up.
              row[bpp + k] = static_cast<std::uint8_t>(k * 51);
            }
            for (int k = 0; k < 2 * bpp; ++k) {
              expected[k] = row[k];
            }
            unfilter_row_scalar(expected, prior, 2 * static_cast<std::size_t>(bpp), bpp, 4);
            unfilter_row(isa, row, prior, 2 * static_cast<std::size_t>(bpp), bpp, 4);
            for (int k = 0; k < 2 * bpp; ++k) {
              ASSERT_EQ(row[k], expected[k]) << isa_name(isa) << " left " << left << " above "
                                             << above << " upper left " << upper_left + (k % bpp);
            }
          }
        }
      }
    }
  }
}

} // namespace
