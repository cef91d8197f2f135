// The salient-window search and the mapping of its window onto the decoded
// picture, on pictures built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "error.hpp"
#include "heap.hpp"
#include "salient.hpp"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace tamsel::internal {
namespace {

using test::Bytes;

constexpr auto make_image = test::image_of;

Image uniform_image(int w, int h, unsigned char grey) {
  return make_image(w, h, test::uniform_pixels(w, h, grey, grey, grey));
}

void set_pixel(Bytes &pixels, int w, int x, int y, unsigned char r, unsigned char g,
               unsigned char b) {
  unsigned char *px = &pixels[(static_cast<size_t>(y) * w + x) * 4];
  px[0] = r;
  px[1] = g;
  px[2] = b;
}

const unsigned char *pixel_at(const Image &img, int x, int y) {
  return img.pixels() + (static_cast<std::int64_t>(y) * img.width() + x) * 4;
}

SalientWindow search(const Image &img, int width, int height) {
  SalientWindow window{-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(find_salient_window(img, width, height, window), 1);
  return window;
}

void expect_window(const SalientWindow &got, const SalientWindow &want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.w, want.w);
  EXPECT_EQ(got.h, want.h);
  EXPECT_EQ(got.analysis_w, want.analysis_w);
  EXPECT_EQ(got.analysis_h, want.analysis_h);
}

// 100 x 100 black with a white square in columns 70..79 and rows 10..19.
Image white_square_picture() {
  Bytes pixels = test::uniform_pixels(100, 100, 0, 0, 0);
  for (int y = 10; y < 20; ++y) {
    for (int x = 70; x < 80; ++x) {
      set_pixel(pixels, 100, x, y, 255, 255, 255);
    }
  }
  return make_image(100, 100, pixels);
}

TEST(AnalysisSize, LongerSideBecomes160ShorterRoundsHalfUpNeverBelowOne) {
  struct Case {
    int w, h, aw, ah;
  };
  const Case cases[] = {
      {4000, 3000, 160, 120}, {3000, 4000, 120, 160}, {1920, 1080, 160, 90},
      {300, 200, 160, 107},   {161, 100, 160, 99},    {300, 7, 160, 4},
      {1, 1000, 1, 160},      {164, 100, 160, 98},    {21, 177, 19, 160},
      {32768, 1, 160, 1},     {160, 160, 160, 160},   {160, 100, 160, 100},
      {1, 1, 1, 1},           {320, 1, 160, 1},       {32768, 32768, 160, 160},
  };
  for (const Case &c : cases) {
    const AnalysisSize size = analysis_size(c.w, c.h);
    EXPECT_EQ(size.w, c.aw) << c.w << "x" << c.h;
    EXPECT_EQ(size.h, c.ah) << c.w << "x" << c.h;
  }
}

TEST(AnalysisPicture, PictureWithin160IsCopiedIntoItsOwnBuffer) {
  for (const auto &[w, h] : {std::pair{160, 100}, std::pair{100, 160}, std::pair{1, 1}}) {
    const Bytes pixels = test::distinct_pixels(w, h);
    const Image decoded = make_image(w, h, pixels);
    const Image analysis = make_analysis_picture(decoded);
    ASSERT_TRUE(analysis.valid());
    EXPECT_NE(analysis.pixels(), decoded.pixels());
    ASSERT_EQ(analysis.width(), w);
    ASSERT_EQ(analysis.height(), h);
    EXPECT_EQ(std::memcmp(analysis.pixels(), pixels.data(), pixels.size()), 0);
  }
}

TEST(AnalysisPicture, OneColumnTooManyGivesTwoPixelLastBoxes) {
  // Red counts columns, green rows; blue marks the bottom-right pixel only.
  Bytes pixels(161 * 100 * 4);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 161; ++x) {
      set_pixel(pixels, 161, x, y, static_cast<unsigned char>(x), static_cast<unsigned char>(y), 0);
      pixels[(static_cast<size_t>(y) * 161 + x) * 4 + 3] = 255;
    }
  }
  set_pixel(pixels, 161, 160, 99, 160, 99, 255);
  const Image decoded = make_image(161, 100, pixels);
  const Image analysis = make_analysis_picture(decoded);
  ASSERT_TRUE(analysis.valid());
  ASSERT_EQ(analysis.width(), 160);
  ASSERT_EQ(analysis.height(), 99);
  for (int y = 0; y < 99; ++y) {
    for (int x = 0; x < 160; ++x) {
      const unsigned char *px = pixel_at(analysis, x, y);
      // Columns 159 and 160 average to 159.5 and rows 98 and 99 to 98.5: halves go up.
      ASSERT_EQ(px[0], x < 159 ? x : 160) << x << "," << y;
      ASSERT_EQ(px[1], y < 98 ? y : 99) << x << "," << y;
      ASSERT_EQ(px[2], x == 159 && y == 98 ? 64 : 0) << x << "," << y; // (255 + 2) / 4
      ASSERT_EQ(px[3], 255);
    }
  }
}

TEST(AnalysisPicture, TallColumnHasBoxesOfSixOrSevenRows) {
  // One white row in a black 1 x 1000 picture shows how many rows its box holds.
  struct Case {
    int white_row;
    int analysis_row;
    int value;
  };
  const Case cases[] = {
      {0, 0, 43},     // rows 0..5: (255 + 3) / 6
      {5, 0, 43},     //
      {6, 1, 43},     // rows 6..11
      {24, 3, 36},    // rows 18..24: (255 + 3) / 7
      {999, 159, 36}, // rows 993..999
  };
  for (const Case &c : cases) {
    Bytes pixels = test::uniform_pixels(1, 1000, 0, 0, 0);
    set_pixel(pixels, 1, 0, c.white_row, 255, 255, 255);
    const Image decoded = make_image(1, 1000, pixels);
    const Image analysis = make_analysis_picture(decoded);
    ASSERT_TRUE(analysis.valid());
    ASSERT_EQ(analysis.width(), 1);
    ASSERT_EQ(analysis.height(), 160);
    for (int y = 0; y < 160; ++y) {
      EXPECT_EQ(pixel_at(analysis, 0, y)[0], y == c.analysis_row ? c.value : 0)
          << "white row " << c.white_row << ", analysis row " << y;
    }
  }
}

TEST(AnalysisPicture, TwoByTwoBoxMeansRoundHalvesUp) {
  // 320 x 2 is analysed at 160 x 1; the first box is columns 0..1 of both rows.
  Bytes pixels = test::uniform_pixels(320, 2, 0, 0, 0, 0);
  set_pixel(pixels, 320, 0, 1, 1, 0, 255); // red 0,0,1,1; green 0,0,0,1; blue 0,0,255,255
  set_pixel(pixels, 320, 1, 1, 1, 1, 255);
  set_pixel(pixels, 320, 2, 0, 0, 0, 1); // second box: blue 1, 0, 0, 0 -> 0
  const Image decoded = make_image(320, 2, pixels);
  const Image analysis = make_analysis_picture(decoded);
  ASSERT_TRUE(analysis.valid());
  ASSERT_EQ(analysis.width(), 160);
  ASSERT_EQ(analysis.height(), 1);
  EXPECT_EQ(pixel_at(analysis, 0, 0)[0], 1);
  EXPECT_EQ(pixel_at(analysis, 0, 0)[1], 0);
  EXPECT_EQ(pixel_at(analysis, 0, 0)[2], 128);
  EXPECT_EQ(pixel_at(analysis, 1, 0)[2], 0);
}

TEST(SalientWindow, WorkedWindows) {
  struct Case {
    int w, h, width, height;
    SalientWindow want;
  };
  // One colour everywhere: every score is 0 and the window nearest the centre wins.
  const Case cases[] = {
      {4000, 3000, 64, 64, {48, 28, 64, 64, 160, 120}},
      {300, 200, 64, 64, {48, 21, 64, 64, 160, 107}},
      {4000, 3000, 200, 50, {0, 35, 160, 50, 160, 120}},
      {4000, 3000, 4096, 4096, {0, 0, 160, 120, 160, 120}},
      {160, 100, 40, 30, {60, 35, 40, 30, 160, 100}},
      {99, 77, 11, 9, {44, 34, 11, 9, 99, 77}}, // odd sizes: centres round down
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " for " << c.width << "x" << c.height);
    const Image decoded = uniform_image(c.w, c.h, 90);
    expect_window(search(decoded, c.width, c.height), c.want);
  }
}

TEST(SalientWindow, WholePictureIsTheOnlyCandidateWhateverTheContent) {
  const Image decoded = make_image(4000, 3000, test::distinct_pixels(4000, 3000));
  expect_window(search(decoded, 4096, 4096), {0, 0, 160, 120, 160, 120});
}

// Known from the sizes: the window the search would return when it has one
// place to try, and no answer when a side leaves it room to move (one pixel
// less on either side of the analysis picture), on pictures whose search
// would not centre a window by itself.
TEST(SalientWindow, WholeAnalysisWindowIsTheSearchsOnlyCandidate) {
  struct Case {
    int w, h;   // the picture
    int aw, ah; // its analysis picture
  };
  const Case cases[] = {{347, 171, 160, 79}, {171, 347, 79, 160}, {61, 37, 61, 37}, {1, 9, 1, 9}};
  for (const Case &c : cases) {
    const Image decoded = make_image(c.w, c.h, test::distinct_pixels(c.w, c.h));
    for (const int dw : {-1, 0, 1, 4000}) {
      for (const int dh : {-1, 0, 1, 4000}) {
        const int width = c.aw + dw < 1 ? 1 : c.aw + dw;
        const int height = c.ah + dh < 1 ? 1 : c.ah + dh;
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " for " << width << "x" << height);
        SalientWindow known{-1, -1, -1, -1, -1, -1};
        const bool single = whole_analysis_window(c.w, c.h, width, height, known);
        EXPECT_EQ(single, width >= c.aw && height >= c.ah);
        if (single) {
          expect_window(known, search(decoded, width, height));
          expect_window(known, {0, 0, c.aw, c.ah, c.aw, c.ah});
        }
      }
    }
  }
}

TEST(SalientWindow, WhiteSquareTieGoesToTheWindowNearestTheCentre) {
  const Image decoded = white_square_picture();
  expect_window(search(decoded, 20, 20), {60, 9, 20, 20, 100, 100});
}

TEST(SalientWindow, AlphaPlaysNoPart) {
  // The same colours under two different alpha patterns, unreduced and reduced.
  for (const auto &[w, h] : {std::pair{100, 100}, std::pair{500, 300}}) {
    Bytes opaque = test::uniform_pixels(w, h, 20, 20, 20);
    for (int y = h / 8; y < h / 4; ++y) {
      for (int x = w / 2; x < w / 2 + w / 10; ++x) {
        set_pixel(opaque, w, x, y, 240, 200, 10);
      }
    }
    Bytes patterned = opaque;
    for (size_t i = 0; i < patterned.size(); i += 4) {
      patterned[i + 3] = static_cast<unsigned char>(i * 7919 % 251);
    }
    const Image a = make_image(w, h, opaque);
    const Image b = make_image(w, h, patterned);
    const SalientWindow from_a = search(a, 16, 12);
    expect_window(search(b, 16, 12), from_a);
    EXPECT_NE(from_a.x, (from_a.analysis_w - 16) / 2) << "the bright patch should draw the window";
  }
}

TEST(SalientWindow, SinglePixelWindowPicksHighestEnergyThenCentreThenFirst) {
  // 9 x 9 black, centre pixel (4, 4). A lone white pixel has energy 510, its
  // left and upper neighbours 255.
  struct Case {
    std::vector<std::pair<int, int>> white;
    int x, y;
  };
  const Case cases[] = {
      {{{1, 1}}, 1, 1},
      {{{1, 1}, {6, 5}}, 6, 5}, // same energy, (6, 5) is nearer the centre
      {{{2, 4}, {6, 4}}, 2, 4}, // same energy and distance: the first in row order
      {{{4, 6}, {4, 2}}, 4, 2}, // the upper one is met first
      {{{0, 0}, {8, 8}}, 0, 0}, // (8, 8) has no neighbours to differ from: energy 0
      {{{7, 7}, {8, 8}}, 7, 7}, // touching pixels: (7, 7) differs from both black neighbours
  };
  for (const Case &c : cases) {
    Bytes pixels = test::uniform_pixels(9, 9, 0, 0, 0);
    for (const auto &[x, y] : c.white) {
      set_pixel(pixels, 9, x, y, 255, 255, 255);
    }
    const Image decoded = make_image(9, 9, pixels);
    const SalientWindow window = search(decoded, 1, 1);
    EXPECT_EQ(window.x, c.x) << "first white pixel " << c.white[0].first << ","
                             << c.white[0].second;
    EXPECT_EQ(window.y, c.y) << "first white pixel " << c.white[0].first << ","
                             << c.white[0].second;
  }
}

TEST(SalientWindow, ScoresWithin1e9OfTheBestAreTiesDecidedByDistance) {
  const double best = 10200.0;
  const double above = best + 1e-9;
  const double below = best - 1e-9;
  struct Case {
    double score;
    int distance;
    bool replaces;
  };
  const Case cases[] = {
      {above, 5, false},                         // exceeds by exactly 1e-9: a tie
      {above, 4, true},                          // ... won by being strictly nearer
      {std::nextafter(above, 1e300), 100, true}, // more than 1e-9 above wins outright
      {best, 5, false},                          // equal distance keeps the first
      {below, 4, true},                          // 1e-9 below is still a tie
      {std::nextafter(below, -1e300), 0, false}, // further below loses
      {best + 5e-10, 6, false},                  // a tie, but farther away
  };
  for (const Case &c : cases) {
    EXPECT_EQ(replaces_best(c.score, c.distance, best, 5), c.replaces)
        << "score - best = " << c.score - best << ", distance " << c.distance;
  }
}

// Edge energy is measured on luminance 0.299 R + 0.587 G + 0.114 B. A red
// column of 255 and a green column of G on black tie where 0.587 G equals
// 0.299 * 255 (G = 129.9), a blue column of 255 and a green one where G =
// 49.5: one step either side of each tie decides which column the window
// takes, which pins the weights' ratios to a few parts in a thousand.
TEST(SalientWindow, EdgesAreWeighedByLuminance) {
  constexpr int w = 60;
  constexpr int h = 20;
  constexpr int other_x = 10; // the red or blue column
  constexpr int green_x = 50;
  struct Case {
    unsigned char red;
    unsigned char blue;
    unsigned char green;
    bool green_wins;
  };
  for (const Case &c : {Case{255, 0, 129, false}, Case{255, 0, 130, true}, Case{0, 255, 49, false},
                        Case{0, 255, 50, true}}) {
    SCOPED_TRACE(testing::Message() << "red " << int{c.red} << ", blue " << int{c.blue}
                                    << " against green " << int{c.green});
    Bytes pixels = test::uniform_pixels(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y) {
      set_pixel(pixels, w, other_x, y, c.red, 0, c.blue);
      set_pixel(pixels, w, green_x, y, 0, c.green, 0);
    }
    const Image picture = make_image(w, h, pixels);
    SalientWindow window{};
    ASSERT_EQ(find_salient_window(picture, 10, h, window), 1);
    const int taken = c.green_wins ? green_x : other_x;
    EXPECT_LE(window.x, taken - 1);
    EXPECT_GE(window.x + window.w - 1, taken); // both of its edges: columns taken - 1 and taken
  }
}

// Pairs of columns on black whose luminances lie about 0.1 apart, so close
// that moving one weight by 0.001 (the first column holds 174 to 255 of that
// channel, the second none) would make the other column win: one pair for
// each weight and each direction it could move in.
TEST(SalientWindow, EachLuminanceWeightIsPinnedToAThousandth) {
  constexpr int w = 60;
  constexpr int h = 20;
  constexpr int first_x = 10;
  constexpr int second_x = 50;
  struct Column {
    unsigned char r, g, b;
  };
  const struct {
    const char *weight;
    Column first;
    Column second;
    bool first_wins;
  } cases[] = {
      {"red 0.001 higher", {255, 0, 0}, {0, 127, 16}, false},    // 76.245 < 76.373
      {"red 0.001 lower", {255, 0, 0}, {0, 112, 91}, true},      // 76.245 > 76.118
      {"green 0.001 higher", {0, 174, 0}, {250, 0, 241}, false}, // 102.138 < 102.224
      {"green 0.001 lower", {0, 175, 0}, {251, 0, 242}, true},   // 102.725 > 102.637
      {"blue 0.001 higher", {0, 0, 255}, {25, 37, 0}, false},    // 29.070 < 29.194
      {"blue 0.001 lower", {0, 0, 255}, {32, 33, 0}, true},      // 29.070 > 28.939
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "the pair that a " << c.weight << " would turn");
    Bytes pixels = test::uniform_pixels(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y) {
      set_pixel(pixels, w, first_x, y, c.first.r, c.first.g, c.first.b);
      set_pixel(pixels, w, second_x, y, c.second.r, c.second.g, c.second.b);
    }
    const Image picture = make_image(w, h, pixels);
    SalientWindow window{};
    ASSERT_EQ(find_salient_window(picture, 10, h, window), 1);
    const int taken = c.first_wins ? first_x : second_x;
    EXPECT_LE(window.x, taken - 1);
    EXPECT_GE(window.x + window.w - 1, taken);
  }
}

TEST(SalientWindow, EachAllocationFailureReportsOutOfMemoryAndReleasesAll) {
  // Unreduced and reduced pictures allocate the same four blocks.
  for (const auto &[w, h] : {std::pair{100, 100}, std::pair{400, 300}}) {
    const Image decoded = make_image(w, h, test::distinct_pixels(w, h));
    for (int nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << ", allocation " << nth);
      const long blocks = test_hooks::live_blocks();
      const long images = test_hooks::live_images();
      set_err("earlier");
      test_hooks::reset();
      test_hooks::fail_allocation(nth);
      SalientWindow window{};
      EXPECT_EQ(find_salient_window(decoded, 20, 20, window), 0);
      EXPECT_EQ(test_hooks::allocations(), nth) << "gives up at the failed allocation";
      test_hooks::reset();
      EXPECT_STREQ(err_text(), "out of memory");
      EXPECT_EQ(test_hooks::live_blocks(), blocks);
      EXPECT_EQ(test_hooks::live_images(), images);
    }
    test_hooks::reset();
    SalientWindow window{};
    EXPECT_EQ(find_salient_window(decoded, 20, 20, window), 1);
    EXPECT_EQ(test_hooks::allocations(), 4);
  }
}

TEST(SalientWindow, SearchBuffersStayWithinTheCapAndDecodedIsUntouched) {
  const Bytes pixels = test::distinct_pixels(1000, 900);
  const Image decoded = make_image(1000, 900, pixels);
  const long images = test_hooks::live_images();
  test_hooks::reset();
  search(decoded, 30, 30);
  EXPECT_EQ(test_hooks::peak_images(), images + 1)
      << "only the analysis picture beside the decoded one";
  EXPECT_EQ(test_hooks::live_images(), images);
  EXPECT_EQ(std::memcmp(decoded.pixels(), pixels.data(), pixels.size()), 0);
}

TEST(CropForWindow, EdgesScaleOutwardAndClampInsideThePicture) {
  struct Case {
    int w, h;
    SalientWindow window;
    CropRect want;
  };
  const Case cases[] = {
      // The worked thumbnails.
      {4000, 3000, {48, 28, 64, 64, 160, 120}, {1200, 700, 1600, 1600}},
      {4000, 3000, {0, 35, 160, 50, 160, 120}, {0, 875, 4000, 1250}},
      {4000, 3000, {0, 0, 160, 120, 160, 120}, {0, 0, 4000, 3000}},
      {300, 200, {48, 21, 64, 64, 160, 107}, {90, 39, 120, 120}},
      {100, 100, {60, 9, 20, 20, 100, 100}, {60, 9, 20, 20}},
      // Unreduced: the window itself.
      {160, 100, {60, 35, 40, 30, 160, 100}, {60, 35, 40, 30}},
      // 120 * (164 / 160) evaluates just below 123.
      {164, 100, {120, 0, 10, 10, 160, 98}, {122, 0, 12, 11}},
      // 50 * (176 / 160) evaluates just above 55: one column more than 50 * 176 / 160.
      {176, 100, {40, 0, 10, 10, 160, 91}, {44, 0, 12, 11}},
      // 19 * (21 / 19) evaluates just above 21, rounds up to 22 and is cut to 21.
      {21, 177, {14, 0, 5, 5, 19, 160}, {15, 0, 6, 6}},
      // A one-pixel-wide picture keeps its single column.
      {1, 1000, {0, 159, 1, 1, 1, 160}, {0, 993, 1, 7}},
  };
  for (const Case &c : cases) {
    const CropRect got = crop_for_window(c.window, c.w, c.h);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.window.x << ","
                                    << c.window.y << " " << c.window.w << "x" << c.window.h);
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

TEST(CropForWindow, ReducedWindowsAlwaysLieInsideThePicture) {
  // Every window position on every analysis size of a few awkward pictures.
  for (const auto &[w, h] : {std::pair{21, 177}, std::pair{164, 100}, std::pair{32768, 3},
                             std::pair{161, 161}, std::pair{4099, 4097}}) {
    const AnalysisSize size = analysis_size(w, h);
    for (int ww = 1; ww <= size.w; ww += 7) {
      for (int x = 0; x + ww <= size.w; ++x) {
        const CropRect r = crop_for_window({x, 0, ww, size.h, size.w, size.h}, w, h);
        ASSERT_GE(r.left, 0);
        ASSERT_GE(r.width, 1);
        ASSERT_LE(r.left + r.width, w) << w << "x" << h << " window x " << x << " w " << ww;
        ASSERT_EQ(r.top, 0);
        ASSERT_EQ(r.height, h);
      }
    }
  }
}

} // namespace
} // namespace tamsel::internal
