// The JPEG kernels against the reference decoder's own static functions
// (jpeg_reference.c), byte for byte, on random and edge inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/jpeg_kernels.hpp"
#include "jpeg_reference.h"

namespace {

namespace jpeg = tamsel::internal::jpeg;
using Block = std::array<std::int16_t, 64>;
using Row = std::vector<std::uint8_t>;

// --- Inverse DCT -------------------------------------------------------------

// Transforms a block with both implementations into 8 rows of a wider buffer
// and compares everything, so a write outside the 8x8 samples shows too.
void expect_idct_matches(const Block &block, const std::string &what) {
  constexpr int stride = 13;
  std::array<std::uint8_t, stride * 8 + 3> ours{};
  std::array<std::uint8_t, stride * 8 + 3> theirs{};
  ours.fill(0xa5);
  theirs.fill(0xa5);
  jpeg::idct_block(ours.data(), stride, block.data());
  tsl_ref_idct_simd(theirs.data(), stride, block.data());
  ASSERT_EQ(ours, theirs) << what;
}

struct BlockFamily {
  const char *name;
  int count;
  std::function<Block(std::mt19937 &, int)> make;
};

std::int16_t random_in(std::mt19937 &rng, int low, int high) {
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(low, high)(rng));
}

const BlockFamily block_families[] = {
    {"all zero", 1, [](std::mt19937 &, int) { return Block{}; }},
    {"DC only, every 64th value", 1024,
     [](std::mt19937 &, int i) {
       Block b{};
       b[0] = static_cast<std::int16_t>(-32768 + 64 * i);
       return b;
     }},
    {"one coefficient at an extreme", 64 * 4,
     [](std::mt19937 &, int i) {
       static constexpr std::int16_t extremes[] = {32767, -32768, 1, -1};
       Block b{};
       b[i / 4] = extremes[i % 4];
       return b;
     }},
    {"all at one extreme", 4,
     [](std::mt19937 &, int i) {
       static constexpr std::int16_t values[] = {32767, -32768, 2047, -2048};
       Block b;
       b.fill(values[i]);
       return b;
     }},
    {"alternating extremes", 2,
     [](std::mt19937 &, int i) {
       Block b;
       for (int k = 0; k < 64; ++k)
         b[k] = ((k + i) % 2) != 0 ? std::int16_t{32767} : std::int16_t{-32768};
       return b;
     }},
    {"photo-like: DC and a few small AC", 20000,
     [](std::mt19937 &rng, int) {
       Block b{};
       b[0] = random_in(rng, -1024 * 8, 1023 * 8);
       const int ac = std::uniform_int_distribution<int>(0, 12)(rng);
       for (int k = 0; k < ac; ++k)
         b[std::uniform_int_distribution<int>(1, 63)(rng)] = random_in(rng, -600, 600);
       return b;
     }},
    {"dense, 12-bit range", 20000,
     [](std::mt19937 &rng, int) {
       Block b;
       for (auto &c : b)
         c = random_in(rng, -2048, 2047);
       return b;
     }},
    {"dense, full 16-bit range", 20000,
     [](std::mt19937 &rng, int) {
       Block b;
       for (auto &c : b)
         c = random_in(rng, -32768, 32767);
       return b;
     }},
    {"zero columns but row 0 (the scalar shortcut's case)", 2000,
     [](std::mt19937 &rng, int) {
       Block b{};
       for (int k = 0; k < 8; ++k)
         b[k] = random_in(rng, -4000, 4000);
       return b;
     }},
};

TEST(JpegIdct, EqualsTheReferenceOnEveryFamily) {
  std::mt19937 rng(15);
  for (const BlockFamily &family : block_families)
    for (int i = 0; i < family.count; ++i)
      expect_idct_matches(family.make(rng, i), std::string(family.name) + " #" + std::to_string(i));
}

// The transform must be exact whatever the alignment of its input and output,
// since a decoder's coefficient and sample buffers need not be aligned.
TEST(JpegIdct, AnyAlignment) {
  std::mt19937 rng(16);
  alignas(16) std::int16_t storage[64 + 8];
  for (int offset = 0; offset < 8; ++offset) {
    Block b;
    for (auto &c : b)
      c = random_in(rng, -3000, 3000);
    std::memcpy(storage + offset, b.data(), sizeof b);
    std::array<std::uint8_t, 8 * 8 + 16> ours{};
    std::array<std::uint8_t, 8 * 8 + 16> theirs{};
    jpeg::idct_block(ours.data() + offset, 8, storage + offset);
    tsl_ref_idct_simd(theirs.data() + offset, 8, b.data());
    EXPECT_EQ(ours, theirs) << "offset " << offset;
  }
}

} // namespace
