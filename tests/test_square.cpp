// The square and fixed-ratio thumbnails through the exported functions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "image_io.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

using tamsel::test::Bytes;
using tamsel::test::TempDir;

// Width and height from a BMP header, without decoding the pixels.
std::pair<int, int> bmp_size(const std::string &path) {
  const Bytes bytes = tamsel::test::read_file(path);
  // The last byte used below is number 25, the top byte of the height. A shorter file gives 0x0,
  // which no expected size equals, so the comparison fails without a read past the end.
  if (bytes.size() < 26) {
    return {0, 0};
  }
  // Each byte is widened to 32 unsigned bits before the shift; as an int, a top byte of 0x80 or
  // more shifted by 24 would not fit.
  auto le32 = [&](size_t at) {
    return static_cast<int>(std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                            std::uint32_t{bytes[at + 2]} << 16 |
                            std::uint32_t{bytes[at + 3]} << 24);
  };
  return {le32(18), le32(22)};
}

// The rectangle of a distinct-pixel picture, as RGBA bytes.
Bytes crop_of(const Bytes &pixels, int w, int left, int top, int crop_w, int crop_h) {
  Bytes out;
  for (int y = top; y < top + crop_h; ++y) {
    // Source rows are w pixels apart and a pixel takes 4 bytes: with w 7, left 2 and y 1 the row
    // starts at byte (7 + 2) * 4 = 36.
    const auto *row = &pixels[(static_cast<size_t>(y) * w + left) * 4];
    out.insert(out.end(), row, row + static_cast<size_t>(crop_w) * 4);
  }
  return out;
}

TEST(RatioThumbnail, CropIsTheLargestCentredRectangleOfTheRatio) {
  // With size equal to the crop width the thumbnail is the crop itself, so
  // the output shows exactly which pixels were taken.
  struct Case {
    // The ratio is an index: 0 is 1:1, 1 is 4:3, 2 is 16:9, 3 is 3:2. One side of the crop is the
    // picture's own and the other is rounded to whole pixels: 3x1 at 3:2 wants 1.5 columns and
    // takes 2, 1x500 at 16:9 wants 0.56 rows and takes 1. The offset is half of what is left over,
    // rounded down: (7 - 3) / 2 = 2, (101 - 100) / 2 = 0, (500 - 1) / 2 = 249.
    int w, h, ratio;
    int left, top, crop_w, crop_h;
  } cases[] = {
      {7, 3, 0, 2, 0, 3, 3},
      {101, 100, 0, 0, 0, 100, 100},
      {3, 1, 3, 0, 0, 2, 1},
      {1, 500, 2, 0, 249, 1, 1},
      {640, 480, 2, 0, 60, 640, 360},
      {1920, 1080, 1, 240, 0, 1440, 1080},
      {1920, 1080, 2, 0, 0, 1920, 1080},
  };
  TempDir dir;
  for (const auto &c : cases) {
    const std::string source = dir.file("source.png");
    // BMP keeps the pixels without loss; JPEG would rule out the exact comparison below.
    const std::string out = dir.file("thumb.bmp");
    const Bytes pixels = tamsel::test::distinct_pixels(c.w, c.h);
    tamsel::test::write_png(source, c.w, c.h, pixels);
    ASSERT_EQ(tamsel_aspect(source.c_str(), out.c_str(), c.crop_w, c.ratio), 1)
        << c.w << "x" << c.h << ": " << tamsel_last_error();
    const auto thumb = tamsel::test::decode(out);
    ASSERT_EQ(thumb.w, c.crop_w);
    ASSERT_EQ(thumb.h, c.crop_h);
    EXPECT_TRUE(thumb.rgba == crop_of(pixels, c.w, c.left, c.top, c.crop_w, c.crop_h))
        << c.w << "x" << c.h << " at ratio " << c.ratio;
  }
}

TEST(RatioThumbnail, DimensionsDependOnSizeAndRatioOnly) {
  // The size is the width, and the height is size * H / W rounded to nearest, halves going up: 6
  // at 4:3 is 4.5 and gives 5, 100 at 3:2 is 66.67 and gives 67, 1 at 16:9 is 0.56 and gives 1.
  struct Row {
    int size;
    int heights[4]; // 1:1, 4:3, 16:9, 3:2
  } rows[] = {
      {1, {1, 1, 1, 1}},
      {2, {2, 2, 1, 1}},
      {6, {6, 5, 3, 4}},
      {8, {8, 6, 5, 5}},
      {100, {100, 75, 56, 67}},
      {128, {128, 96, 72, 85}},
      {4096, {4096, 3072, 2304, 2731}},
  };
  TempDir dir;
  // So small a picture cannot hold the ratios exactly: a 4:3 crop of 2x1 rounds to 1x1. A height
  // worked out from that crop would be 100 for size 100, not the 75 expected.
  const std::string source = dir.file("tiny.png");
  tamsel::test::write_png(source, 2, 1, tamsel::test::distinct_pixels(2, 1));
  const std::string out = dir.file("thumb.bmp");
  for (const auto &row : rows) {
    for (int ratio = 0; ratio < 4; ++ratio) {
      ASSERT_EQ(tamsel_aspect(source.c_str(), out.c_str(), row.size, ratio), 1)
          << tamsel_last_error();
      EXPECT_EQ(bmp_size(out), std::make_pair(row.size, row.heights[ratio]))
          << "size " << row.size << " ratio " << ratio;
    }
  }
}

TEST(RatioThumbnail, ArgumentsAreCheckedInOrderBeforeAnyFileIsTouched) {
  // Rows with several wrong arguments show which check comes first. The first row also has size 0
  // and ratio 9 but reports the NULL; the fourth reports its size and not its ratio.
  struct Case {
    bool null_input, null_output;
    int size, ratio;
    const char *square_message; // square ignores ratio
    const char *aspect_message;
  } cases[] = {
      {true, false, 0, 9, "square: NULL input/output", "aspect: NULL input/output"},
      {false, true, 5000, 0, "square: NULL input/output", "aspect: NULL input/output"},
      {true, true, 8, 0, "square: NULL input/output", "aspect: NULL input/output"},
      {false, false, 0, 9, "square: size 0 out of range 1..4096",
       "aspect: size 0 out of range 1..4096"},
      {false, false, -5, 0, "square: size -5 out of range 1..4096",
       "aspect: size -5 out of range 1..4096"},
      {false, false, 4097, 0, "square: size 4097 out of range 1..4096",
       "aspect: size 4097 out of range 1..4096"},
      {false, false, INT_MIN, 0, "square: size -2147483648 out of range 1..4096",
       "aspect: size -2147483648 out of range 1..4096"},
      {false, false, 8, -1, nullptr, "aspect: ratio -1 out of range 0..3"},
      {false, false, 8, 4, nullptr, "aspect: ratio 4 out of range 0..3"},
  };
  TempDir dir;
  // The input does not exist, so opening it before the checks are through would give the decoder's
  // message in place of the expected one.
  const std::string missing = dir.file("missing.png");
  const std::string out = dir.file("out.png");
  for (const auto &c : cases) {
    const char *input = c.null_input ? nullptr : missing.c_str();
    const char *output = c.null_output ? nullptr : out.c_str();
    // The two rows with a bad ratio skip square: size 8 is valid and square takes no ratio, so the
    // call would get as far as the missing file.
    if (c.square_message != nullptr) {
      EXPECT_EQ(tamsel_square(input, output, c.size), 0);
      EXPECT_STREQ(tamsel_last_error(), c.square_message);
    }
    EXPECT_EQ(tamsel_aspect(input, output, c.size, c.ratio), 0);
    EXPECT_STREQ(tamsel_last_error(), c.aspect_message);
  }
  EXPECT_FALSE(tamsel::test::exists(out));

  // The bounds themselves pass the checks and reach the decoder.
  for (int size : {1, 4096}) {
    EXPECT_EQ(tamsel_square(missing.c_str(), out.c_str(), size), 0);
    EXPECT_EQ(std::string(tamsel_last_error()), "cannot decode '" + missing + "': can't fopen");
  }
}

TEST(RatioThumbnail, UndecodableSourceLeavesTheDestinationAlone) {
  TempDir dir;
  const std::string source = dir.file("broken.png");
  tamsel::test::write_text(source, "not an image");
  const std::string existing = dir.file("existing.png");
  tamsel::test::write_text(existing, "earlier thumbnail");
  const std::string fresh = dir.file("fresh.png");

  EXPECT_EQ(tamsel_square(source.c_str(), existing.c_str(), 16), 0);
  EXPECT_EQ(std::string(tamsel_last_error()), "cannot decode '" + source + "': unknown image type");
  EXPECT_EQ(tamsel_aspect(source.c_str(), fresh.c_str(), 16, 2), 0);
  const Bytes kept = tamsel::test::read_file(existing);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier thumbnail");
  EXPECT_FALSE(tamsel::test::exists(fresh));

  const std::string good = dir.file("good.png");
  tamsel::test::write_png(good, 4, 4, tamsel::test::distinct_pixels(4, 4));
  // The destination that failed above now succeeds, and the empty message shows that a success
  // clears the error left by an earlier call.
  EXPECT_EQ(tamsel_aspect(good.c_str(), fresh.c_str(), 16, 2), 1);
  EXPECT_STREQ(tamsel_last_error(), "");
}

TEST(RatioThumbnail, SquareIsAspectWithRatioZero) {
  TempDir dir;
  const std::string source = dir.file("source.png");
  Bytes pixels = tamsel::test::distinct_pixels(37, 23);
  // Index 3 is the first pixel's alpha and a step of 8 bytes skips one pixel, so every second
  // pixel gets the low byte of its index as alpha: 3, 11, 19 and so on up to 251, then 3 again.
  // None is 255, so each changed pixel is partly transparent.
  for (size_t i = 3; i < pixels.size(); i += 8) {
    pixels[i] = static_cast<unsigned char>(i); // some transparency too
  }
  tamsel::test::write_png(source, 37, 23, pixels);
  for (const char *ext : {"png", "jpg", "bmp"}) {
    const std::string a = dir.file(std::string("square.") + ext);
    const std::string b = dir.file(std::string("aspect.") + ext);
    ASSERT_EQ(tamsel_square(source.c_str(), a.c_str(), 50), 1);
    ASSERT_EQ(tamsel_aspect(source.c_str(), b.c_str(), 50, 0), 1);
    // Whole files are compared, not decoded pixels, so headers and encoder settings must agree
    // too.
    EXPECT_EQ(tamsel::test::read_file(a), tamsel::test::read_file(b)) << ext;
  }
}

TEST(RatioThumbnail, AtMostTwoPixelBuffersAreAliveAtOnce) {
  // stb's whole picture and the thumbnail; where a fast decoder (PNG, BMP,
  // HDR) delivers the region, its packed rows are a plain block and the
  // thumbnail the only picture.
  using namespace tamsel::internal;
  TempDir dir;
  const Bytes pixels = tamsel::test::distinct_pixels(64, 48);
  const struct {
    const char *name;
    long pictures;
  } sources[] = {{"source.png", 1}, {"source.bmp", 1}, {"source.hdr", 1}, {"stb-only.bmp", 2}};
  for (const auto &source : sources) {
    SCOPED_TRACE(source.name);
    const std::string path = dir.file(source.name);
    // stb-only.bmp also ends in .bmp, so its prefix has to be tested before the last branch, which
    // would write it as an ordinary BMP.
    if (std::string(source.name).ends_with(".png")) {
      tamsel::test::write_png(path, 64, 48, pixels);
    } else if (std::string(source.name).ends_with(".hdr")) {
      tamsel::test::write_hdr(path, 64, 48, pixels);
    } else if (std::string(source.name).starts_with("stb-only")) {
      tamsel::test::write_stb_only(path, 64, 48, pixels);
    } else {
      tamsel::test::write_bmp(path, 64, 48, pixels);
    }
    // The checks use differences from these values, so whatever was alive before the call does not
    // count. Afterwards both must be back here, which shows that the thumbnail and the scratch
    // blocks are released on success too.
    const long images_before = test_hooks::live_images();
    const long blocks_before = test_hooks::live_blocks();
    test_hooks::reset();
    ASSERT_EQ(tamsel_aspect(path.c_str(), dir.file("t.jpg").c_str(), 32, 1), 1);
    EXPECT_EQ(test_hooks::peak_images() - images_before, source.pictures);
    EXPECT_EQ(test_hooks::live_images(), images_before);
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before);
  }
}

TEST(RatioThumbnail, WholePictureCropFailsAndReleasesLikeAnyOther) {
  // 64x48 at 4:3 is cut to the whole picture. The source's bytes and the
  // header probe's scratch are the first blocks; the resampler's two follow,
  // planned from the header before the decode, and it reads the decoded
  // picture in place: no crop block.
  using namespace tamsel::internal;
  TempDir dir;
  const std::string source = dir.file("source.png");
  tamsel::test::write_png(source, 64, 48, tamsel::test::distinct_pixels(64, 48));
  // Added to nth, this gives the allocation to fail: 3 for the first row and 4 for the second. One
  // block more or less before the resampler shifts the count, and the messages then no longer
  // match.
  const long reading = 2;
  const long blocks_before = test_hooks::live_blocks();
  const long images_before = test_hooks::live_images();
  const struct {
    long nth;
    const char *message;
  } cases[] = {{1, "out of memory for 32x24 resize"}, {2, "out of memory for resize"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nth);
    const std::string out = dir.file("t.png");
    test_hooks::reset();
    test_hooks::fail_allocation(reading + c.nth);
    EXPECT_EQ(tamsel_aspect(source.c_str(), out.c_str(), 32, 1), 0);
    test_hooks::reset();
    EXPECT_STREQ(tamsel_last_error(), c.message);
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before);
    EXPECT_EQ(test_hooks::live_images(), images_before);
    EXPECT_FALSE(tamsel::test::exists(out));
  }
}

} // namespace
