// The decode stage and the resampler's read set. A region delivered for a
// plan must hold exactly the crop's pixels at every wanted row and span, and
// resampling it must give the bytes of resampling the copied crop; a packed
// region with everything outside the read set poisoned must give them too,
// so a missed row or a wrong span offset cannot pass unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "decode/decode.hpp"
#include "heap.hpp"
#include "operations.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::bytes_of;
using tamsel::test::TempDir;

struct RegionCase {
  const char *label;
  int picture_w, picture_h;
  CropRect crop;
  int width, height; // thumbnail
};

// Shrinks hard and gently, enlargements, equal sizes, 1-pixel sides, odd
// sizes, crops at every edge and inside.
const RegionCase kRegionCases[] = {
    {"square_shrink", 40, 30, {5, 0, 30, 30}, 7, 7},
    {"hard_shrink_inner", 300, 200, {37, 21, 211, 150}, 9, 5},
    {"enlarge", 5, 3, {0, 0, 5, 3}, 17, 11},
    {"enlarge_inner", 9, 8, {2, 3, 4, 5}, 13, 21},
    {"equal_size", 11, 7, {1, 1, 9, 5}, 9, 5},
    {"one_column_picture", 1, 9, {0, 2, 1, 5}, 1, 4},
    {"one_row_picture", 9, 1, {3, 0, 6, 1}, 3, 1},
    {"to_one_pixel", 23, 17, {4, 0, 17, 17}, 1, 1},
    {"wide_to_tall", 64, 9, {0, 0, 64, 9}, 5, 40},
    {"right_bottom_corner", 50, 40, {31, 27, 19, 13}, 6, 4},
    {"columns_in_several_runs", 400, 30, {0, 0, 400, 30}, 3, 30},
};

void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.label; }

Bytes noisy_pixels(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  return tamsel::test::random_pixels(rng, w, h);
}

// stb on its own.
Image stb_decode(const Bytes &file) {
  const tamsel::test::Picture picture = tamsel::test::decode_bytes(file.data(), file.size());
  return picture.w == 0 ? Image{} : tamsel::test::image_of(picture.w, picture.h, picture.rgba);
}

// The thumbnail as the operations made it before the decode stage: the crop
// copied out of the whole picture, then resampled.
Bytes thumbnail_of_copied_crop(const Image &whole, const RegionCase &c) {
  const Image crop = sub_image(whole, c.crop.left, c.crop.top, c.crop.width, c.crop.height);
  const Image thumbnail = resize_image(crop, c.width, c.height);
  EXPECT_NE(thumbnail.pixels(), nullptr);
  return !thumbnail.valid() ? Bytes{} : bytes_of(thumbnail);
}

class Region : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Region, DeliveredRegionHoldsTheCropAndResamplesToTheCopiedCropsBytes) {
  const RegionCase &c = GetParam();
  TempDir dir;
  const Bytes pixels = noisy_pixels(c.picture_w, c.picture_h, 7);
  // Whichever decoder takes each file, the region must hold stb's pixels;
  // the fast paths must take the files of their formats.
  const struct {
    const char *name;
    const char *fast_path;
  } formats[] = {{"source.png", "png"},
                 {"source.bmp", "bmp"},
                 {"source.jpg", "jpeg"},
                 {"source.tga", "tga"},
                 {"source.ppm", "pnm"}};
  for (const auto &format : formats) {
    const char *name = format.name;
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    if (std::string(name).ends_with(".png")) {
      tamsel::test::write_png(path, c.picture_w, c.picture_h, pixels);
    } else if (std::string(name).ends_with(".bmp")) {
      tamsel::test::write_bmp(path, c.picture_w, c.picture_h, pixels, 3);
    } else if (std::string(name).ends_with(".tga")) {
      // Uncompressed 32-bit, top-down: blue, green, red, alpha.
      Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      for (const int v : {c.picture_w, c.picture_h}) {
        tga.push_back(static_cast<unsigned char>(v));
        tga.push_back(static_cast<unsigned char>(v >> 8));
      }
      tga.insert(tga.end(), {32, 0x28});
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        tga.insert(tga.end(), {pixels[i + 2], pixels[i + 1], pixels[i], pixels[i + 3]});
      }
      tamsel::test::write_file(path, tga);
    } else if (std::string(name).ends_with(".ppm")) {
      const std::string header =
          "P6\n" + std::to_string(c.picture_w) + " " + std::to_string(c.picture_h) + "\n255\n";
      Bytes ppm(header.begin(), header.end());
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        ppm.insert(ppm.end(), {pixels[i], pixels[i + 1], pixels[i + 2]});
      }
      tamsel::test::write_file(path, ppm);
    } else {
      tamsel::test::write_jpeg(path, c.picture_w, c.picture_h, pixels);
    }
    const Bytes file = tamsel::test::read_file(path);
    const EncodedSource source{file.data(), file.size(), name};
    const Image whole = stb_decode(file);
    ASSERT_NE(whole.pixels(), nullptr);

    int w = 0;
    int h = 0;
    ASSERT_EQ(probe_header(source, w, h), HeaderSize::known);
    ASSERT_EQ(w, c.picture_w);
    ASSERT_EQ(h, c.picture_h);
    ResizePlan plan;
    ASSERT_EQ(plan.make(c.crop, w, h, c.width, c.height), 1);
    const ReadSet &set = plan.read_set();
    EXPECT_EQ(set.top, c.crop.top);
    EXPECT_EQ(set.rows, c.crop.height);
    DecodedRegion region;
    ASSERT_EQ(decode_region(source, set, c.crop.width, RegionPixels{plan.row(), plan.span_offset()},
                            region),
              RegionDelivery::delivered)
        << tamsel_last_error();
    EXPECT_STREQ(region.fast_path, format.fast_path) << region.decline_reason;

    std::int64_t previous_end = c.crop.left;
    std::int64_t packed = 0;
    for (int s = 0; s < set.span_count; ++s) {
      EXPECT_GE(set.spans[s].first, previous_end) << "spans ascend and are disjoint";
      EXPECT_GE(set.spans[s].count, 1);
      previous_end = std::int64_t{set.spans[s].first} + set.spans[s].count;
      packed += set.spans[s].count;
    }
    EXPECT_LE(previous_end, c.crop.left + c.crop.width) << "spans lie inside the crop";
    EXPECT_EQ(packed, set.packed_width);
    for (int r = 0; r < set.rows; ++r) {
      if (!set.wants(r)) {
        EXPECT_EQ(plan.row()[r], nullptr) << "row " << r;
        continue;
      }
      ASSERT_NE(plan.row()[r], nullptr) << "row " << r;
      for (int s = 0; s < set.span_count; ++s) {
        const unsigned char *delivered = plan.row()[r] + plan.span_offset()[s] * 4;
        const unsigned char *expected =
            whole.pixels() + ((std::int64_t{set.top} + r) * w + set.spans[s].first) * 4;
        ASSERT_EQ(
            std::memcmp(delivered, expected, static_cast<std::size_t>(set.spans[s].count) * 4), 0)
            << "row " << r << ", span " << s;
      }
    }

    const Bytes expected = thumbnail_of_copied_crop(whole, c);
    const Image thumbnail = plan.run();
    ASSERT_NE(thumbnail.pixels(), nullptr);
    EXPECT_EQ(bytes_of(thumbnail), expected);
  }
}

TEST_P(Region, PackedRegionWithEverythingElsePoisonedGivesTheSameBytes) {
  const RegionCase &c = GetParam();
  const Bytes pixels = noisy_pixels(c.picture_w, c.picture_h, 11);
  const Image whole = tamsel::test::image_of(c.picture_w, c.picture_h, pixels);
  ResizePlan plan;
  ASSERT_EQ(plan.make(c.crop, c.picture_w, c.picture_h, c.width, c.height), 1);
  const ReadSet &set = plan.read_set();

  // The packed layout a fast decoder fills, copied from the whole picture;
  // rows that are not wanted point at a poisoned row instead of null.
  std::vector<unsigned char> block(
      static_cast<std::size_t>(wanted_row_count(set) * set.packed_width * 4));
  describe_packed(block.data(), set, plan.row(), plan.span_offset());
  const std::vector<unsigned char> poison(static_cast<std::size_t>(set.packed_width) * 4, 0xA5);
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      plan.row()[r] = const_cast<unsigned char *>(poison.data());
      continue;
    }
    for (int s = 0; s < set.span_count; ++s) {
      std::memcpy(plan.row()[r] + plan.span_offset()[s] * 4,
                  whole.pixels() +
                      ((std::int64_t{set.top} + r) * c.picture_w + set.spans[s].first) * 4,
                  static_cast<std::size_t>(set.spans[s].count) * 4);
    }
  }
  const Bytes expected = thumbnail_of_copied_crop(whole, c);
  const Image thumbnail = plan.run();
  ASSERT_NE(thumbnail.pixels(), nullptr);
  EXPECT_EQ(bytes_of(thumbnail), expected);
}

INSTANTIATE_TEST_SUITE_P(Crops, Region, ::testing::ValuesIn(kRegionCases),
                         [](const ::testing::TestParamInfo<RegionCase> &info) {
                           return std::string(info.param.label);
                         });

TEST(ReadSet, AHardShrinkReadsAFractionOfTheCrop) {
  // 2880 x 2880 to 128 x 128: each output sample reads about 6 of 22.5
  // source samples, so about a quarter of the rows and the columns.
  ResizePlan plan;
  ASSERT_EQ(plan.make(CropRect{560, 0, 2880, 2880}, 4000, 2880, 128, 128), 1);
  const ReadSet &set = plan.read_set();
  EXPECT_EQ(set.picture_width, 4000);
  EXPECT_EQ(set.picture_height, 2880);
  EXPECT_EQ(set.rows, 2880);
  EXPECT_GT(wanted_row_count(set), 128 * 5);
  EXPECT_LT(wanted_row_count(set), 2880 / 3);
  EXPECT_GT(set.packed_width, 128 * 5);
  EXPECT_LT(set.packed_width, 2880 / 3);
  EXPECT_GE(set.spans[0].first, 560);
  EXPECT_LE(set.spans[set.span_count - 1].first + set.spans[set.span_count - 1].count, 560 + 2880);
}

TEST(ReadSet, AnEnlargementReadsTheWholeCropInOneSpan) {
  ResizePlan plan;
  ASSERT_EQ(plan.make(CropRect{3, 2, 10, 6}, 20, 10, 40, 24), 1);
  const ReadSet &set = plan.read_set();
  EXPECT_EQ(set.top, 2);
  EXPECT_EQ(set.rows, 6);
  EXPECT_EQ(wanted_row_count(set), 6);
  ASSERT_EQ(set.span_count, 1);
  EXPECT_EQ(set.spans[0].first, 3);
  EXPECT_EQ(set.spans[0].count, 10);
  EXPECT_EQ(set.packed_width, 10);
}

TEST(DecodeStage, ProbeRefusesWhatTheDecoderWouldAndGivesUpOnWhatItCannotRead) {
  TempDir dir;
  const std::string png = dir.file("a.png");
  tamsel::test::write_png(png, 6, 4, tamsel::test::distinct_pixels(6, 4));
  const Bytes file = tamsel::test::read_file(png);
  int w = 0;
  int h = 0;
  EXPECT_EQ(probe_header(EncodedSource{file.data(), file.size(), "a.png"}, w, h),
            HeaderSize::known);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);

  // 40000 x 1 in the header: refused before any pixel, as load_image does.
  Bytes wide = file;
  wide[16] = 0;
  wide[17] = 0;
  wide[18] = 0x9C;
  wide[19] = 0x40;
  wide[20] = 0;
  wide[21] = 0;
  wide[22] = 0;
  wide[23] = 1;
  EXPECT_EQ(probe_header(EncodedSource{wide.data(), wide.size(), "w.png"}, w, h),
            HeaderSize::refused);
  EXPECT_STREQ(tamsel_last_error(), "image too large: 40000x1");

  const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(probe_header(EncodedSource{junk.data(), junk.size(), "junk"}, w, h),
            HeaderSize::unknown);
  Image out;
  EXPECT_EQ(decode_picture(EncodedSource{junk.data(), junk.size(), "junk"}, out), 0);
  EXPECT_STREQ(tamsel_last_error(), "cannot decode 'junk': unknown image type");
  EXPECT_EQ(out.pixels(), nullptr);
}

// The instruction set a test allows reaches the decoders and the resampler
// through the library's own entry points, and every set gives the same
// thumbnail: an RGB PNG of noise (stb's encoder picks each row's filter, Paeth
// among them) and a 4:2:0 JPEG (the AVX2 upsampling and colour loops).
TEST(DecodeStage, EveryInstructionSetGivesTheSameThumbnail) {
  TempDir dir;
  std::mt19937 rng(3);
  const Bytes pixels = tamsel::test::random_pixels(rng, 203, 97);
  tamsel::test::write_png(dir.file("in.png"), 203, 97, pixels, 3);
  tamsel::test::write_jpeg(dir.file("in.jpg"), 203, 97, pixels);
  for (const char *name : {"in.png", "in.jpg"}) {
    SCOPED_TRACE(name);
    const std::string source = dir.file(name);
    Bytes first;
    for (const cpu::Isa isa : tamsel::test::every_isa()) {
      test_hooks::limit_isa(isa);
      EXPECT_EQ(cpu::best_isa(), isa);
      const std::string out = dir.file(std::string("t-") + tamsel::test::isa_name(isa) + ".png");
      const int made = tamsel_aspect(source.c_str(), out.c_str(), 64, 2);
      test_hooks::allow_every_isa();
      ASSERT_EQ(made, 1) << tamsel_last_error();
      const Bytes thumbnail = tamsel::test::decode(out).rgba;
      if (first.empty()) {
        first = thumbnail;
      }
      EXPECT_EQ(thumbnail, first) << tamsel::test::isa_name(isa);
    }
  }
}

// The side limit on the stb path (PNM has no decoder of the library's own):
// 32768 pixels on a side are read, one more is refused from the header with
// its message, on either side.
TEST(DecodeStage, StbPathTakesSidesUpTo32768AndRefusesOneMore) {
  const struct {
    int w, h;
    bool accepted;
  } cases[] = {{32768, 1, true}, {32769, 1, false}, {1, 32768, true}, {1, 32769, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " P5");
    const std::string header = "P5\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    Bytes file(header.begin(), header.end());
    file.resize(file.size() + static_cast<std::size_t>(c.w) * c.h, 0x5a);
    const EncodedSource source{file.data(), file.size(), "long.pgm"};
    int w = 0;
    int h = 0;
    EXPECT_EQ(probe_header(source, w, h), c.accepted ? HeaderSize::known : HeaderSize::refused);
    Image out;
    ASSERT_EQ(decode_picture(source, out), c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(out.width(), c.w);
      EXPECT_EQ(out.height(), c.h);
      EXPECT_EQ(out.pixels()[0], 0x5a);
    } else {
      EXPECT_EQ(std::string(tamsel_last_error()),
                "image too large: " + std::to_string(c.w) + "x" + std::to_string(c.h));
      EXPECT_FALSE(out.valid());
    }
  }
}

TEST(DecodeStage, FailedRegionDecodeHoldsNothing) {
  TempDir dir;
  const std::string png = dir.file("a.png");
  tamsel::test::write_png(png, 30, 20, tamsel::test::distinct_pixels(30, 20));
  Bytes file = tamsel::test::read_file(png);
  ASSERT_GT(file.size(), 100U);
  file.erase(file.end() - 20, file.end()); // the image data cut short
  const EncodedSource source{file.data(), file.size(), "cut.png"};
  ResizePlan plan;
  ASSERT_EQ(plan.make(CropRect{5, 0, 20, 20}, 30, 20, 4, 4), 1);
  const long blocks = tamsel::internal::test_hooks::live_blocks();
  DecodedRegion region;
  EXPECT_EQ(decode_region(source, plan.read_set(), 20, RegionPixels{plan.row(), plan.span_offset()},
                          region),
            RegionDelivery::failed);
  EXPECT_EQ(std::string(tamsel_last_error()).rfind("cannot decode 'cut.png': ", 0), 0U)
      << tamsel_last_error();
  EXPECT_EQ(region.picture.pixels(), nullptr);
  EXPECT_EQ(region.packed, nullptr);
  EXPECT_EQ(tamsel::internal::test_hooks::live_blocks(), blocks);
}

} // namespace

namespace {

// Square, aspect and smart of a file a fast path takes (JPEG, PNG) never ask
// for a block of the decoded picture's size: with every such block refused
// they still make the same thumbnail (smart sums its search from the streamed
// rows).
TEST(DecodeStage, ThumbnailsOfAFastPathFileAskForNoFullSizeBlock) {
  // Large enough that the PNG decoder's band of inflated rows (256 KiB) is
  // below the picture's size.
  constexpr int kW = 600;
  constexpr int kH = 400;
  TempDir dir;
  // Smooth, so that the files (held whole) stay below the bound too.
  const Bytes pixels = tamsel::test::distinct_pixels(kW, kH);
  const std::string jpeg_source = dir.file("photo.jpg");
  tamsel::test::write_jpeg(jpeg_source, kW, kH, pixels);
  const std::string png_source = dir.file("picture.png");
  tamsel::test::write_png(png_source, kW, kH, pixels);
  const std::size_t picture_bytes = std::size_t{kW} * kH * 4;

  const struct {
    const char *label;
    int (*run)(const char *, const char *);
    bool fits;
  } calls[] = {
      {"square", [](const char *in, const char *out) { return tamsel_square(in, out, 32); }, true},
      {"aspect 16:9", [](const char *in, const char *out) { return tamsel_aspect(in, out, 64, 2); },
       true},
      {"smart", [](const char *in, const char *out) { return tamsel_smart(in, out, 40, 30); },
       true},
  };
  for (const std::string &source : {jpeg_source, png_source}) {
    for (const auto &call : calls) {
      SCOPED_TRACE(source + ", " + call.label);
      const std::string expected_path = dir.file("expected.png");
      const std::string bounded_path = dir.file("bounded.png");
      ASSERT_EQ(call.run(source.c_str(), expected_path.c_str()), 1) << tamsel_last_error();
      test_hooks::reset();
      test_hooks::limit_allocation(picture_bytes - 1);
      const int ok = call.run(source.c_str(), bounded_path.c_str());
      test_hooks::reset();
      ASSERT_EQ(ok, call.fits ? 1 : 0) << tamsel_last_error();
      if (call.fits) {
        EXPECT_EQ(tamsel::test::read_file(bounded_path), tamsel::test::read_file(expected_path));
      } else {
        EXPECT_NE(std::string(tamsel_last_error()).find("outofmem"), std::string::npos)
            << tamsel_last_error();
      }
    }
  }
}

} // namespace

namespace {

// A top-down BMP declares a negative height, which the header probe takes as
// its count of rows, as the decoder does. Its thumbnail is the one of the
// same pixels in a PNG.
TEST(DecodeStage, ATopDownBmpIsPlannedFromItsHeader) {
  constexpr int kW = 8; // 24 bytes a row: no padding
  constexpr int kH = 6;
  TempDir dir;
  Bytes pixels = noisy_pixels(kW, kH, 5);
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    pixels[i] = 255;
  }
  const std::string png = dir.file("same.png");
  tamsel::test::write_png(png, kW, kH, pixels);
  const std::string bmp = dir.file("top_down.bmp");
  Bytes rgb;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    rgb.insert(rgb.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i),
               pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  }
  tamsel::test::write_bmp(bmp, kW, kH, rgb, 3);
  Bytes file = tamsel::test::read_file(bmp);
  const std::size_t data = file[10] | (file[11] << 8); // offset of the pixel rows
  ASSERT_EQ(file.size(), data + std::size_t{kW} * 3 * kH);
  const std::int32_t negative = -kH;
  std::memcpy(&file[22], &negative, 4);
  Bytes flipped(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(data));
  for (int r = kH - 1; r >= 0; --r) {
    const auto row = file.begin() + static_cast<std::ptrdiff_t>(data + std::size_t{kW} * 3 * r);
    flipped.insert(flipped.end(), row, row + kW * 3);
  }
  tamsel::test::write_file(bmp, flipped);

  int w = 0;
  int h = 0;
  // Its rows counted as positive, as the decoder gives them.
  ASSERT_EQ(probe_header(EncodedSource{flipped.data(), flipped.size(), "t"}, w, h),
            HeaderSize::known);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  for (int ratio = 0; ratio < 4; ++ratio) {
    SCOPED_TRACE(ratio);
    const std::string from_png = dir.file("a.png");
    const std::string from_bmp = dir.file("b.png");
    ASSERT_EQ(tamsel_aspect(png.c_str(), from_png.c_str(), 5, ratio), 1) << tamsel_last_error();
    ASSERT_EQ(tamsel_aspect(bmp.c_str(), from_bmp.c_str(), 5, ratio), 1) << tamsel_last_error();
    EXPECT_EQ(tamsel::test::read_file(from_bmp), tamsel::test::read_file(from_png));
  }
}

} // namespace

namespace {

// A 16-bit PSD through stb: the 8-bit load keeps each sample's high byte as
// it reads it, into the one RGBA block whose size it checks, so no 16-bit
// picture (whose byte count would pass INT_MAX at 2^28 pixels) is formed.
TEST(DecodeStage, ASixteenBitPsdGivesEachSamplesHighByte) {
  constexpr int kW = 3;
  constexpr int kH = 2;
  Bytes file = {'8', 'B', 'P', 'S', 0,  1, 0, 0, 0,  0, 0,  0, 0,
                3,   0,   0,   0,   kH, 0, 0, 0, kW, 0, 16, 0, 3};
  file.insert(file.end(), 14, 0); // three empty sections, no compression
  // Planes of red, green and blue, two bytes a sample, high byte first.
  for (int channel = 0; channel < 3; ++channel) {
    for (int i = 0; i < kW * kH; ++i) {
      file.push_back(static_cast<unsigned char>(40 * channel + i));
      file.push_back(static_cast<unsigned char>(0xFF - i));
    }
  }
  Image picture;
  const EncodedSource source{file.data(), file.size(), "16.psd"};
  ASSERT_EQ(decode_picture(source, picture), 1) << tamsel_last_error();
  ASSERT_EQ(picture.width(), kW);
  ASSERT_EQ(picture.height(), kH);
  for (int i = 0; i < kW * kH; ++i) {
    const unsigned char *p = picture.pixels() + std::size_t{4} * i;
    EXPECT_EQ(p[0], i) << i;
    EXPECT_EQ(p[1], 40 + i) << i;
    EXPECT_EQ(p[2], 80 + i) << i;
    EXPECT_EQ(p[3], 255) << i;
  }
}

} // namespace
