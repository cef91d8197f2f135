// The widened-kernel resampler and the fit rule's size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "heap.hpp"
#include "operation.hpp"
#include "pixels.hpp"
#include "pixels_antialias.hpp"
#include "support.hpp"

namespace tamsel::internal {
namespace {

using test::Bytes;

// The pixels are copied into a block from heap_alloc and the raw pointer goes to Image, with no
// release here. Nothing compares w and h with the size of pixels, so the caller must pass w * h *
// 4 bytes.
Image image_of(int w, int h, const Bytes &pixels) {
  auto *block = static_cast<unsigned char *>(heap_alloc(pixels.size()));
  std::memcpy(block, pixels.data(), pixels.size());
  return Image{w, h, block};
}

// The filter written out per output pixel in double precision, straight
// from its definition: weight lanczos3((j - centre) / s) over the source
// samples j of the crop, normalised.
double reference_sample(const Bytes &pixels, int picture_w, const CropRect &crop, int width,
                        int height, int x, int y, int channel) {
  // The filter is separable, so the weights of output position d are worked out for one axis at a
  // time and multiplied together in the pixel loop below.
  const auto axis_weights = [](int src, int dst, int d) {
    std::vector<double> weights(static_cast<std::size_t>(src));
    const double scale = static_cast<double>(src) / dst;
    // A reduction stretches the kernel by the scale, so 40 to 7 widens it about 5.71 times. An
    // enlargement such as 3 to 12 has scale 0.25 and keeps the kernel at its natural width.
    const double widen = scale > 1.0 ? scale : 1.0;
    // Pixel centres lie at half positions, hence the two halves. For 3 to 12, d = 0 gives 0.5 *
    // 0.25 - 0.5 = -0.375, and at scale 1 the centre is d itself.
    const double centre = (d + 0.5) * scale - 0.5;
    double sum = 0.0;
    for (int j = 0; j < src; ++j) {
      weights[static_cast<std::size_t>(j)] = lanczos3((j - centre) / widen);
      sum += weights[static_cast<std::size_t>(j)];
    }
    // Near an edge part of the kernel falls outside the crop, so the sum varies with d. Dividing
    // by it makes the weights add up to 1, which keeps a flat colour unchanged.
    for (double &w : weights) {
      w /= sum;
    }
    return weights;
  };
  const std::vector<double> wx = axis_weights(crop.width, width, x);
  const std::vector<double> wy = axis_weights(crop.height, height, y);
  double total = 0.0;
  for (int j = 0; j < crop.height; ++j) {
    for (int i = 0; i < crop.width; ++i) {
      // Rows step by the width of the whole picture, not of the crop. With the crop {5, 3, 30, 20}
      // in a picture 40 wide, the first sample starts at byte (3 * 40 + 5) * 4 = 500.
      const std::size_t at =
          (static_cast<std::size_t>(crop.top + j) * static_cast<std::size_t>(picture_w) +
           static_cast<std::size_t>(crop.left + i)) *
              4 +
          static_cast<std::size_t>(channel);
      total += wy[static_cast<std::size_t>(j)] * wx[static_cast<std::size_t>(i)] * pixels[at];
    }
  }
  return total;
}

TEST(Antialias, MatchesTheFilterWrittenOut) {
  // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  struct Case {
    int picture_w, picture_h;
    CropRect crop;
    int width, height;
  };
  const Case cases[] = {
      {40, 30, {0, 0, 40, 30}, 7, 5},   // strong reduction
      {40, 30, {5, 3, 30, 20}, 11, 13}, // a crop, one axis enlarged
      {9, 9, {0, 0, 9, 9}, 9, 9},       // scale 1
      {3, 2, {0, 0, 3, 2}, 12, 8},      // enlargement only
      {64, 1, {0, 0, 64, 1}, 5, 1},     // one row
  };
  for (const Case &c : cases) {
    Bytes pixels(static_cast<std::size_t>(c.picture_w) * c.picture_h * 4);
    for (auto &v : pixels) {
      v = static_cast<unsigned char>(rng());
    }
    const Image picture = image_of(c.picture_w, c.picture_h, pixels);
    const Image made = resize_antialiased(picture, c.crop, c.width, c.height);
    ASSERT_TRUE(made.valid());
    ASSERT_EQ(made.width(), c.width);
    ASSERT_EQ(made.height(), c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int channel = 0; channel < 4; ++channel) {
          const double want =
              reference_sample(pixels, c.picture_w, c.crop, c.width, c.height, x, y, channel);
          // Lanczos weights can be negative, so the exact sum may leave 0..255 near sharp changes,
          // while the result is stored in bytes.
          const double clamped = want < 0.0 ? 0.0 : (want > 255.0 ? 255.0 : want);
          const int got = made.pixels()[(static_cast<std::size_t>(y) * c.width + x) * 4 + channel];
          // Single precision sums: within one step of the exact value.
          ASSERT_LE(std::fabs(got - clamped), 1.0)
              << c.picture_w << "x" << c.picture_h << " -> " << c.width << "x" << c.height << " at "
              << x << "," << y;
        }
      }
    }
  }
}

TEST(Antialias, AtScaleOneIsACopyAndAFlatPictureStaysFlat) {
  const Bytes distinct = test::distinct_pixels(17, 11);
  const Image picture = image_of(17, 11, distinct);
  const Image same = resize_antialiased(picture, CropRect{0, 0, 17, 11}, 17, 11);
  ASSERT_TRUE(same.valid());
  EXPECT_EQ(Bytes(same.pixels(), same.pixels() + same.byte_count()), distinct);

  const Image flat = image_of(300, 200, test::uniform_pixels(300, 200, 10, 200, 77, 255));
  // Both axes shrink independently here: size 1 weighs the whole picture into one pixel, and 199
  // barely reduces the height of 200.
  for (const int size : {1, 2, 7, 199}) {
    const Image small = resize_antialiased(flat, CropRect{0, 0, 300, 200}, size, size);
    ASSERT_TRUE(small.valid());
    EXPECT_EQ(Bytes(small.pixels(), small.pixels() + small.byte_count()),
              test::uniform_pixels(size, size, 10, 200, 77, 255))
        << size;
  }
}

TEST(FitSize, BoundingSideExactOtherRoundedHalvesUp) {
  struct Case {
    int picture_w, picture_h, box_w, box_h;
    bool enlarge;
    int width, height;
  };
  // A box side of 0 sets no bound. 8x3 at width 4 gives height 1.5, rounded to 2, while 10x3 gives
  // 1.2, rounded to 1. 100x1 in a box of 10 would give 0.1, but a side stays at least 1. Without
  // enlarge, 64x48 in a width of 65 keeps its size.
  const Case cases[] = {
      {160, 100, 80, 80, false, 80, 50},  {160, 100, 80, 0, false, 80, 50},
      {160, 100, 0, 30, false, 48, 30},   {8, 3, 4, 0, false, 4, 2},
      {10, 3, 4, 0, false, 4, 1},         {100, 1, 10, 10, false, 10, 1},
      {64, 48, 64, 48, false, 64, 48},    {64, 48, 65, 0, false, 64, 48},
      {64, 48, 512, 512, true, 512, 384}, {4, 3, 6, 0, true, 6, 5},
      {4096, 1, 0, 1, true, 4096, 1},
  };
  for (const Case &c : cases) {
    int width = 0;
    int height = 0;
    ASSERT_EQ(fit_size(c.picture_w, c.picture_h, c.box_w, c.box_h, c.enlarge, width, height), 1);
    EXPECT_EQ(width, c.width) << c.picture_w << "x" << c.picture_h;
    EXPECT_EQ(height, c.height) << c.picture_w << "x" << c.picture_h;
  }
  int width = 0;
  int height = 0;
  // The height bound leaves the scale at 1, so the width stays 4097 and is refused, one above the
  // 4096 accepted in the table.
  EXPECT_EQ(fit_size(4097, 1, 0, 1, true, width, height), 0);
}

} // namespace
} // namespace tamsel::internal
