// The crop and the resampler. The resampler is checked against the reference
// implementation byte for byte on every instruction-set path, and against the
// properties that follow from its definition: equal sizes copy, the kernel's
// reach of three source samples, unclamped overshoot between the passes.
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
#include "reference_resize.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

using tamsel::internal::Image;
using tamsel::internal::resize_image;
using tamsel::internal::sub_image;
using tamsel::internal::cpu::Isa;
using tamsel::test::Bytes;
namespace test_hooks = tamsel::internal::test_hooks;

using tamsel::test::bytes_of;
using tamsel::test::random_pixels;
constexpr auto make_image = tamsel::test::image_of;

Bytes resized(const Bytes &pixels, int w, int h, int width, int height) {
  const Image src = make_image(w, h, pixels);
  const Image out = resize_image(src, width, height);
  EXPECT_TRUE(out.valid());
  EXPECT_EQ(out.width(), width);
  EXPECT_EQ(out.height(), height);
  return !out.valid() ? Bytes{} : bytes_of(out);
}

bool cpu_runs(Isa isa) {
  return tamsel::internal::cpu::has(tamsel::internal::cpu::best_isa(), isa);
}

// The sets the resampler has passes for.
const Isa kPassSets[] = {Isa::sse2, Isa::avx2};

// Runs every resampler test once per instruction set of its passes.
class ResizeOnPath : public ::testing::TestWithParam<Isa> {
protected:
  void SetUp() override {
    if (!cpu_runs(GetParam())) {
      GTEST_SKIP() << "this CPU lacks " << tamsel::test::isa_name(GetParam());
    }
    test_hooks::limit_isa(GetParam());
  }
  void TearDown() override { test_hooks::allow_every_isa(); }
  std::mt19937 rng{7};
};

INSTANTIATE_TEST_SUITE_P(Paths, ResizeOnPath, ::testing::ValuesIn(kPassSets), [](const auto &info) {
  return info.param == Isa::avx2 ? "avx2" : "sse2";
});

// The largest size makes both blocks big enough to ask for huge pages.
TEST_P(ResizeOnPath, EqualSizesGiveTheSourceByteForByte) {
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {37, 23}, {64, 65}, {1100, 1000}};
  for (const auto &size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const Bytes pixels = random_pixels(rng, size.w, size.h);
    EXPECT_EQ(resized(pixels, size.w, size.h, size.w, size.h), pixels);
  }
}

TEST_P(ResizeOnPath, OnePixelFillsAnySize) {
  const Bytes pixel = {12, 200, 77, 0};
  const struct { int w, h; } sizes[] = {{1, 1}, {5, 3}, {64, 1}, {1, 64}, {300, 200}};
  for (const auto &size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const Bytes out = resized(pixel, 1, 1, size.w, size.h);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], pixel[i % 4]) << "byte " << i;
    }
  }
}

TEST_P(ResizeOnPath, OneColourStaysThatColour) {
  const Bytes colours[] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {1, 128, 254, 77}};
  const struct {
    int w, h, width, height;
  } cases[] = {{40, 30, 7, 5}, {7, 5, 40, 30}, {33, 2, 100, 1}, {3, 90, 3, 13}};
  for (const auto &colour : colours) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                   std::to_string(c.width) + "x" + std::to_string(c.height));
      const Bytes out = resized(
          tamsel::test::uniform_pixels(c.w, c.h, colour[0], colour[1], colour[2], colour[3]), c.w,
          c.h, c.width, c.height);
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], colour[i % 4]) << "byte " << i;
      }
    }
  }
}

// 0 and 255 doubled in length: the negative lobes overshoot to about -26.3
// and 281.3, which the final bytes clamp.
TEST_P(ResizeOnPath, TwoSamplesToFourOnEitherAxis) {
  const Bytes pixels = {0, 0, 0, 0, 255, 255, 255, 255};
  const Bytes expected = {0, 0, 0, 0, 54, 54, 54, 54, 201, 201, 201, 201, 255, 255, 255, 255};
  EXPECT_EQ(resized(pixels, 2, 1, 4, 1), expected);
  EXPECT_EQ(resized(pixels, 1, 2, 1, 4), expected);
}

// Resizes a line of n samples to m along one axis (the other axis 2 pixels
// long), once as a row and once as a column.
Bytes resize_line(const Bytes &line, int n, int m, bool vertical) {
  // Two lines side by side: pixel (t, k) of the line direction t.
  Bytes pixels(line.size() * 2);
  for (int t = 0; t < n; ++t) {
    for (int k = 0; k < 2; ++k) {
      const std::size_t at = vertical ? (static_cast<std::size_t>(t) * 2 + k) * 4
                                      : (static_cast<std::size_t>(k) * n + t) * 4;
      std::memcpy(&pixels[at], &line[static_cast<std::size_t>(t) * 4], 4);
    }
  }
  return vertical ? resized(pixels, 2, n, 2, m) : resized(pixels, n, 2, m, 2);
}

// Perturbs every sample of the line outside the kept ones; the result must
// not move. Perturbing one kept sample must move it.
void expect_reach(std::mt19937 &rng, int n, int m, const std::vector<bool> &kept, int sensitive) {
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    const Bytes line = random_pixels(rng, n, 1);
    const Bytes before = resize_line(line, n, m, vertical);
    Bytes perturbed = line;
    for (int t = 0; t < n; ++t) {
      if (!kept[static_cast<std::size_t>(t)]) {
        for (int ch = 0; ch < 4; ++ch) {
          perturbed[static_cast<std::size_t>(t) * 4 + ch] = static_cast<unsigned char>(rng());
        }
      }
    }
    EXPECT_EQ(resize_line(perturbed, n, m, vertical), before);
    Bytes touched = line;
    touched[static_cast<std::size_t>(sensitive) * 4] ^= 0x80;
    EXPECT_NE(resize_line(touched, n, m, vertical), before);
  }
}

TEST_P(ResizeOnPath, LengthOneDependsOnTheMiddleSixSamplesOnly) {
  for (const int n : {4000, 1000, 13, 6}) {
    SCOPED_TRACE(n);
    std::vector<bool> kept(static_cast<std::size_t>(n), false);
    for (int t = n / 2 - 3; t <= n / 2 + 2; ++t) {
      if (t >= 0 && t < n) {
        kept[static_cast<std::size_t>(t)] = true;
      }
    }
    expect_reach(rng, n, 1, kept, n / 2);
  }
}

TEST_P(ResizeOnPath, HardShrinkDependsOnSixSamplesPerDestination) {
  // 3000 -> 100: destination d is centred at 30d + 14.5.
  std::vector<bool> kept(3000, false);
  for (int d = 0; d < 100; ++d) {
    for (int t = 30 * d + 12; t <= 30 * d + 17; ++t) {
      kept[static_cast<std::size_t>(t)] = true;
    }
  }
  expect_reach(rng, 3000, 100, kept, 30 * 50 + 14);
}

// Column 0 holds 0 over 255, column 1 is black. Doubling the height makes
// column 0's last intermediate row about 281.3; halving the width then
// averages it with black. Clamped between the passes it would give 127.
TEST_P(ResizeOnPath, VerticalOvershootReachesTheHorizontalPass) {
  const Bytes pixels = {0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0};
  const Bytes out = resized(pixels, 2, 2, 1, 4);
  ASSERT_EQ(out.size(), 16U);
  EXPECT_NEAR(out[12], 281.31 / 2, 1.0);
  EXPECT_EQ(out, tamsel::test::reference_resize(pixels.data(), 2, 2, 1, 4));
}

TEST_P(ResizeOnPath, TransparentPixelsWeighLikeOpaqueOnes) {
  const Bytes pixels = {200, 100, 50, 0, 0, 0, 0, 255};
  const Bytes out = resized(pixels, 2, 1, 1, 1);
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 50);
  EXPECT_EQ(out[2], 25);
  EXPECT_NEAR(out[3], 127.5, 0.5);
}

TEST(Resize, AllocationFailuresAreReportedAndLeaveNothing) {
  const struct {
    long failing;
    const char *message;
  } cases[] = {{1, "out of memory for 7x5 resize"}, {2, "out of memory for resize"}};
  const Image src = make_image(3, 4, tamsel::test::distinct_pixels(3, 4));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const long live = test_hooks::live_blocks();
    test_hooks::reset();
    test_hooks::fail_allocation(c.failing);
    const Image out = resize_image(src, 7, 5);
    EXPECT_FALSE(out.valid());
    EXPECT_EQ(out.width(), 7);
    EXPECT_EQ(out.height(), 5);
    EXPECT_STREQ(tamsel_last_error(), c.message);
    EXPECT_EQ(test_hooks::allocations(), c.failing) << "nothing is asked for after the failure";
    EXPECT_EQ(test_hooks::live_blocks(), live);
    test_hooks::reset();
  }
}

TEST(Resize, TakesTheResultAndOneWorkBlockAndLeavesTheSlot) {
  const Image src = make_image(30, 20, tamsel::test::distinct_pixels(30, 20));
  tamsel::internal::set_err("%s", "earlier");
  const long live = test_hooks::live_blocks();
  test_hooks::reset();
  Image out = resize_image(src, 9, 41);
  ASSERT_TRUE(out.valid());
  EXPECT_EQ(test_hooks::allocations(), 2);
  EXPECT_EQ(test_hooks::live_blocks(), live + 1);
  EXPECT_STREQ(tamsel_last_error(), "earlier");
  out.reset();
  EXPECT_EQ(test_hooks::live_blocks(), live);
}

// A test of resize_image against the reference over random cases of every
// kind: shrinking, enlarging and equal lengths, 1-pixel axes, extreme ratios,
// noise, hard edges and alpha. Lengths are drawn per axis; the size of each
// case is capped so that the slow reference keeps the test short.
struct AxisCase {
  int n, m;
};

AxisCase draw_axis(std::mt19937 &rng) {
  auto in = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  switch (in(0, 9)) {
  case 0:
  case 1: {
    const int n = in(1, 700);
    return {n, n};
  }
  case 2:
  case 3: {
    const int n = in(2, 700);
    return {n, in(1, n - 1)};
  }
  case 4:
  case 5: {
    const int n = in(1, 350);
    return {n, in(n + 1, 700)};
  }
  case 6:
    return in(0, 1) ? AxisCase{in(1, 700), 1} : AxisCase{1, in(1, 700)};
  case 7: {
    const AxisCase extreme[] = {{3000, 1}, {1, 4096}, {3000, 7}, {2, 4096}, {4096, 3}, {700, 699}};
    return extreme[in(0, 5)];
  }
  default:
    return {in(1, 12), in(1, 12)};
  }
}

Bytes draw_pixels(std::mt19937 &rng, int w, int h) {
  Bytes pixels = random_pixels(rng, w, h);
  if (rng() % 2 == 0) {
    // Hard edges: rectangles of extreme channel values, alpha 0 or 255 too.
    const int blocks = 1 + static_cast<int>(rng() % 6);
    for (int b = 0; b < blocks; ++b) {
      const int x0 = static_cast<int>(rng() % w);
      const int y0 = static_cast<int>(rng() % h);
      const int x1 = x0 + static_cast<int>(rng() % (w - x0)) + 1;
      const int y1 = y0 + static_cast<int>(rng() % (h - y0)) + 1;
      unsigned char colour[4];
      for (auto &ch : colour) {
        ch = (rng() % 2) ? 255 : 0;
      }
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          std::memcpy(&pixels[(static_cast<std::size_t>(y) * w + x) * 4], colour, 4);
        }
      }
    }
  }
  return pixels;
}

TEST(Resize, MatchesTheReferenceOnRandomCasesOnEveryPath) {
  std::mt19937 rng(20261222);
  constexpr int kCases = 300;
  // Elements the reference computes, per case at most.
  constexpr std::int64_t kBudget = 12000;
  for (int i = 0; i < kCases; ++i) {
    AxisCase x_axis = draw_axis(rng);
    AxisCase y_axis = draw_axis(rng);
    if (rng() % 2 == 0) {
      std::swap(x_axis, y_axis);
    }
    auto work = [&] {
      return std::int64_t{y_axis.m} * x_axis.n + std::int64_t{y_axis.m} * x_axis.m +
             std::int64_t{x_axis.n} * y_axis.n / 8;
    };
    while (work() > kBudget) {
      // Shorten the shorter axis first, so that the long and extreme ones stay.
      const int x_long = std::max(x_axis.n, x_axis.m);
      const int y_long = std::max(y_axis.n, y_axis.m);
      AxisCase &axis = ((x_long <= y_long && x_long > 1) || y_long == 1) ? x_axis : y_axis;
      axis.n = std::max(1, axis.n / 2);
      axis.m = std::max(1, axis.m / 2);
    }
    const Bytes pixels = draw_pixels(rng, x_axis.n, y_axis.n);
    const Bytes expected =
        tamsel::test::reference_resize(pixels.data(), x_axis.n, y_axis.n, x_axis.m, y_axis.m);
    for (const Isa isa : tamsel::test::every_isa()) {
      test_hooks::limit_isa(isa);
      const Bytes actual = resized(pixels, x_axis.n, y_axis.n, x_axis.m, y_axis.m);
      test_hooks::allow_every_isa();
      ASSERT_EQ(actual, expected) << "case " << i << ": " << x_axis.n << "x" << y_axis.n << " -> "
                                  << x_axis.m << "x" << y_axis.m << " on "
                                  << tamsel::test::isa_name(isa);
    }
  }
}

// The kernel is sinc(t) sinc(t / 3) on |t| < 3, and 1 only where |t| is
// below 1e-9 (where the quotients are 0 / 0 or round to 1 anyway). From just
// above that bound its values are the quotients' own, which first differ from
// 1 at 7e-9 (a bound up to there gives the same function; a larger one would
// flatten the peak).
TEST(Kernel, OneOnlyBelow1e9ThenTheQuotientsThemselves) {
  const double pi = 3.141592653589793;
  auto quotients = [pi](double t) {
    const double p = pi * std::fabs(t);
    const double q = p / 3.0;
    return (std::sin(p) / p) * (std::sin(q) / q);
  };
  for (double t : {0.0, 1e-12, 5e-10, 9.99e-10}) {
    EXPECT_EQ(tamsel::internal::lanczos3(t), 1.0) << t;
    EXPECT_EQ(tamsel::internal::lanczos3(-t), 1.0) << -t;
  }
  int below_one = 0;
  for (double t : {1.0000001e-9, 2e-9, 7e-9, 9e-9, 1e-8, 2e-8, 1e-7, 1e-6, 1e-4, 1e-3, 0.5, 2.5}) {
    EXPECT_EQ(tamsel::internal::lanczos3(t), quotients(t)) << t;
    EXPECT_EQ(tamsel::internal::lanczos3(-t), quotients(t)) << -t;
    below_one += quotients(t) < 1.0 ? 1 : 0;
  }
  EXPECT_GE(below_one, 10) << "the values above the bound must reach below 1";
  for (double t : {3.0, 3.5, -3.0, 100.0}) {
    EXPECT_EQ(tamsel::internal::lanczos3(t), 0.0) << t;
  }
}

// Values worked out by hand from L3(t) = sinc(t) sinc(t / 3), sinc(x) =
// sin(pi x) / (pi x), at points where the sines are known exactly, and at the
// edges of the support: the lobes' zeros at the integers, tiny but positive
// just inside 3 (both sines are near zero and of one sign: about
// (3 - t)^2 / 9), and exactly 0 from 3 on.
TEST(Kernel, PinnedValuesFromTheSincDefinition) {
  const double pi_squared = 3.141592653589793 * 3.141592653589793;
  const struct {
    double t;
    double value;
    double tolerance;
    const char *why;
  } cases[] = {
      {0.0, 1.0, 0.0, "the peak"},
      {0.25, 12.0 * (std::sqrt(3.0) - 1.0) / pi_squared, 1e-15, "sin(pi/4), sin(pi/12)"},
      {0.5, 6.0 / pi_squared, 1e-15, "(2 / pi) (3 / pi) = 0.6079..."},
      {1.0, 0.0, 1e-15, "the first zero"},
      {1.5, -4.0 / (3.0 * pi_squared), 1e-15, "the negative lobe, -0.1350..."},
      {2.0, 0.0, 1e-15, "the second zero"},
      {2.5, 0.24 / pi_squared, 1e-15, "(0.4 / pi) (0.6 / pi) = 0.0243..."},
      {2.999, 1.11185019025e-7, 1e-17, "just inside the support"},
      {3.0, 0.0, 0.0, "the support's end"},
      {3.001, 0.0, 0.0, "just outside, where the quotients are not 0"},
  };
  for (const auto &c : cases) {
    for (const double t : {c.t, -c.t}) {
      EXPECT_NEAR(tamsel::internal::lanczos3(t), c.value, c.tolerance)
          << "t " << t << ": " << c.why;
    }
  }
  EXPECT_GT(tamsel::internal::lanczos3(2.999), 0.0);
}

TEST(Crop, CopiesTheRectangle) {
  const int w = 7;
  const int h = 5;
  const Bytes pixels = tamsel::test::distinct_pixels(w, h);
  const Image src = make_image(w, h, pixels);
  const struct {
    const char *name;
    int x, y, width, height;
  } cases[] = {{"whole picture", 0, 0, w, h},
               {"last pixel", w - 1, h - 1, 1, 1},
               {"full-width band", 0, 2, w, 2},
               {"inner block", 2, 1, 3, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Image out = sub_image(src, c.x, c.y, c.width, c.height);
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(out.width(), c.width);
    EXPECT_EQ(out.height(), c.height);
    Bytes expected;
    for (int y = c.y; y < c.y + c.height; ++y) {
      const auto row = pixels.begin() + (static_cast<std::ptrdiff_t>(y) * w + c.x) * 4;
      expected.insert(expected.end(), row, row + c.width * 4);
    }
    EXPECT_EQ(bytes_of(out), expected);
  }
  EXPECT_EQ(bytes_of(src), pixels) << "the source is only read";
}

TEST(Crop, AllocationFailureGivesWidthThenHeight) {
  const Image src = make_image(7, 5, tamsel::test::distinct_pixels(7, 5));
  const long live = test_hooks::live_blocks();
  test_hooks::reset();
  test_hooks::fail_allocation(1);
  const Image out = sub_image(src, 1, 1, 4, 3);
  test_hooks::reset();
  EXPECT_FALSE(out.valid());
  EXPECT_EQ(out.width(), 4);
  EXPECT_EQ(out.height(), 3);
  EXPECT_STREQ(tamsel_last_error(), "out of memory for 4x3 crop");
  EXPECT_EQ(test_hooks::live_blocks(), live);
}

TEST(CropAndRelease, GivesSubImagesPixelsAndEmptiesTheSource) {
  // The whole picture is taken over (same buffer, no copy); any smaller
  // rectangle is copied. Either way the source is released.
  struct Case {
    int x, y, width, height;
    bool taken_over;
  } cases[] = {{0, 0, 7, 5, true}, {1, 0, 6, 5, false}, {0, 1, 7, 4, false}, {2, 1, 3, 3, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
    Image source = make_image(7, 5, tamsel::test::distinct_pixels(7, 5));
    const Image expected = sub_image(source, c.x, c.y, c.width, c.height);
    const unsigned char *buffer = source.pixels();
    const long blocks = test_hooks::live_blocks();
    const Image crop = crop_and_release(source, c.x, c.y, c.width, c.height);
    ASSERT_TRUE(crop.valid());
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(crop.pixels() == buffer, c.taken_over);
    EXPECT_EQ(test_hooks::live_blocks(), blocks) << "the source's block out, the crop's in";
    EXPECT_EQ(crop.width(), c.width);
    EXPECT_EQ(crop.height(), c.height);
    EXPECT_EQ(
        std::memcmp(crop.pixels(), expected.pixels(), static_cast<size_t>(expected.byte_count())),
        0);
  }
}

} // namespace
