// The smart thumbnail through the exported function, on small generated files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error.hpp"
#include "heap.hpp"
#include "image_io.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
#include "salient.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace tamsel::internal {
namespace {

using test::Bytes;
using test::Picture;
using test::TempDir;

Bytes grey_pixels(int w, int h, unsigned char grey) {
  return Bytes(static_cast<size_t>(w) * h, grey);
}

// 100 x 100 black with a white square in columns 70..79 and rows 10..19.
Bytes white_square_pixels() {
  Bytes pixels = test::uniform_pixels(100, 100, 0, 0, 0);
  for (int y = 10; y < 20; ++y) {
    for (int x = 70; x < 80; ++x) {
      std::memset(&pixels[(static_cast<size_t>(y) * 100 + x) * 4], 255, 3);
    }
  }
  return pixels;
}

// The w x h rectangle at (left, top) of a picture of width picture_w.
Bytes region(const Bytes &pixels, int picture_w, int left, int top, int w, int h) {
  Bytes out;
  for (int y = top; y < top + h; ++y) {
    const auto *row = &pixels[(static_cast<size_t>(y) * picture_w + left) * 4];
    out.insert(out.end(), row, row + static_cast<size_t>(w) * 4);
  }
  return out;
}

TEST(Smart, ArgumentsAreCheckedInOrderBeforeAnyFileIsTouched) {
  TempDir dir;
  const std::string source = dir.file("in.png");
  test::write_png(source, 2, 2, test::distinct_pixels(2, 2));
  const std::string destination = dir.file("out.png");
  struct Case {
    const char *input;
    const char *output;
    int width, height;
    const char *message;
  };
  const Case cases[] = {
      {nullptr, destination.c_str(), 0, 0, "smart: NULL input/output"},
      {source.c_str(), nullptr, 8, 8, "smart: NULL input/output"},
      {source.c_str(), destination.c_str(), 0, 0, "smart: size 0 out of range 1..4096"},
      {source.c_str(), destination.c_str(), 4097, 8, "smart: size 4097 out of range 1..4096"},
      {source.c_str(), destination.c_str(), 4096, -3, "smart: size -3 out of range 1..4096"},
      {source.c_str(), destination.c_str(), -2147483647 - 1, 8,
       "smart: size -2147483648 out of range 1..4096"},
      {source.c_str(), destination.c_str(), 1, 4097, "smart: size 4097 out of range 1..4096"},
      // Both out of range: the width is named, whichever side of the range.
      {source.c_str(), destination.c_str(), 4097, 0, "smart: size 4097 out of range 1..4096"},
      {source.c_str(), destination.c_str(), -1, 4097, "smart: size -1 out of range 1..4096"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tamsel_smart(c.input, c.output, c.width, c.height), 0);
    EXPECT_STREQ(tamsel_last_error(), c.message);
    EXPECT_FALSE(test::exists(destination));
  }
}

TEST(Smart, SizesOneAnd4096AreAcceptedOnBothSides) {
  TempDir dir;
  const std::string source = dir.file("in.png");
  test::write_png(source, 3, 2, test::distinct_pixels(3, 2));
  for (const auto &[width, height] : {std::pair{1, 1}, std::pair{1, 4096}, std::pair{4096, 1}}) {
    const std::string destination = dir.file("out.png");
    ASSERT_EQ(tamsel_smart(source.c_str(), destination.c_str(), width, height), 1)
        << tamsel_last_error();
    const Picture thumbnail = test::decode(destination);
    EXPECT_EQ(thumbnail.w, width);
    EXPECT_EQ(thumbnail.h, height);
  }
}

TEST(Smart, OneColourPicturesGiveThumbnailsOfTheRequestedSize) {
  TempDir dir;
  struct Case {
    int w, h, width, height;
  };
  const Case cases[] = {{4000, 3000, 64, 64}, {4000, 3000, 200, 50}, {300, 200, 64, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.width << "x" << c.height);
    const std::string source = dir.file("grey.png");
    test::write_png(source, c.w, c.h, grey_pixels(c.w, c.h, 77), 1);
    const std::string destination = dir.file("out.png");
    ASSERT_EQ(tamsel_smart(source.c_str(), destination.c_str(), c.width, c.height), 1)
        << tamsel_last_error();
    const Picture thumbnail = test::decode(destination);
    ASSERT_EQ(thumbnail.w, c.width);
    ASSERT_EQ(thumbnail.h, c.height);
    EXPECT_EQ(thumbnail.rgba, test::uniform_pixels(c.width, c.height, 77, 77, 77));
  }
}

TEST(Smart, UnreducedPicturesAreCutExactlyAlongTheWindow) {
  TempDir dir;
  struct Case {
    int w, h;
    Bytes pixels;
    int width, height;
    int left, top; // where the chosen window lies in the picture
  };
  const Case cases[] = {
      {100, 100, white_square_pixels(), 20, 20, 60, 9},
      {160, 100, test::uniform_pixels(160, 100, 5, 6, 7), 40, 30, 60, 35},
  };
  for (const Case &c : cases) {
    const std::string source = dir.file("in.png");
    test::write_png(source, c.w, c.h, c.pixels);
    const std::string destination = dir.file("out.png");
    ASSERT_EQ(tamsel_smart(source.c_str(), destination.c_str(), c.width, c.height), 1)
        << tamsel_last_error();
    const Picture thumbnail = test::decode(destination);
    ASSERT_EQ(thumbnail.w, c.width);
    ASSERT_EQ(thumbnail.h, c.height);
    EXPECT_EQ(thumbnail.rgba, region(c.pixels, c.w, c.left, c.top, c.width, c.height))
        << c.w << "x" << c.h << ": resampled at unchanged scale";
  }
}

TEST(Smart, ThumbnailIsTheChosenRegionOfADetailedPicture) {
  // Distinct pixels: the window depends on the content, the crop on the window.
  TempDir dir;
  struct Case {
    int w, h, width, height;
  };
  const Case cases[] = {{160, 100, 40, 30}, {400, 250, 30, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Bytes pixels = test::distinct_pixels(c.w, c.h);
    const std::string source = dir.file("in.png");
    test::write_png(source, c.w, c.h, pixels);
    const std::string destination = dir.file("out.png");
    ASSERT_EQ(tamsel_smart(source.c_str(), destination.c_str(), c.width, c.height), 1)
        << tamsel_last_error();

    Image decoded;
    ASSERT_EQ(load_image(source.c_str(), decoded), 1);
    SalientWindow window{};
    ASSERT_EQ(find_salient_window(decoded, c.width, c.height, window), 1);
    const CropRect rect = crop_for_window(window, c.w, c.h);
    const Image crop = sub_image(decoded, rect.left, rect.top, rect.width, rect.height);
    const Image expected = resize_image(crop, c.width, c.height);
    ASSERT_TRUE(expected.valid());
    const Picture thumbnail = test::decode(destination);
    ASSERT_EQ(thumbnail.w, c.width);
    ASSERT_EQ(thumbnail.h, c.height);
    EXPECT_EQ(std::memcmp(thumbnail.rgba.data(), expected.pixels(), thumbnail.rgba.size()), 0);
  }
}

TEST(Smart, RequestAtLeastTheAnalysisSizeStretchesTheWholePicture) {
  TempDir dir;
  const Bytes pixels = test::distinct_pixels(200, 150); // analysed at 160 x 120
  const std::string source = dir.file("in.png");
  test::write_png(source, 200, 150, pixels);
  const std::string destination = dir.file("out.png");
  ASSERT_EQ(tamsel_smart(source.c_str(), destination.c_str(), 170, 121), 1) << tamsel_last_error();

  Image decoded = Image{200, 150, static_cast<unsigned char *>(heap_alloc(pixels.size()))};
  std::memcpy(decoded.pixels(), pixels.data(), pixels.size());
  const Image expected = resize_image(decoded, 170, 121);
  const Picture thumbnail = test::decode(destination);
  ASSERT_EQ(thumbnail.w, 170);
  ASSERT_EQ(thumbnail.h, 121);
  EXPECT_EQ(std::memcmp(thumbnail.rgba.data(), expected.pixels(), thumbnail.rgba.size()), 0);
}

TEST(Smart, UndecodableSourceKeepsTheDecoderMessageAndLeavesTheDestination) {
  TempDir dir;
  const std::string source = dir.file("not-a-picture.png");
  test::write_text(source, "plain text");
  const std::string destination = dir.file("out.png");
  test::write_text(destination, "keep me");
  EXPECT_EQ(tamsel_smart(source.c_str(), destination.c_str(), 8, 8), 0);
  const std::string message = tamsel_last_error();
  EXPECT_EQ(message.rfind("cannot decode '" + source + "': ", 0), 0u) << message;
  EXPECT_EQ(test::read_file(destination), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  const std::string missing = dir.file("missing.png");
  const std::string fresh = dir.file("fresh.png");
  EXPECT_EQ(tamsel_smart(missing.c_str(), fresh.c_str(), 8, 8), 0);
  EXPECT_NE(std::string(tamsel_last_error()).find(missing), std::string::npos);
  EXPECT_FALSE(test::exists(fresh));
}

TEST(Smart, SuccessEmptiesAnEarlierMessage) {
  TempDir dir;
  const std::string source = dir.file("in.png");
  test::write_png(source, 4, 4, test::distinct_pixels(4, 4));
  set_err("left over");
  ASSERT_EQ(tamsel_smart(source.c_str(), dir.file("out.png").c_str(), 2, 3), 1);
  EXPECT_STREQ(tamsel_last_error(), "");
}

// Every allocation of the call fails in turn: the call returns 0 with its
// stage's message and leaves nothing behind, or, where a fast decoder
// declined for want of memory and stb decoded instead, writes the very same
// thumbnail.
TEST(Smart, EachAllocationFailureLeavesItsMessageAndNothingBehind) {
  TempDir dir;
  for (const char *name : {"square.png", "square.bmp"}) {
    SCOPED_TRACE(name);
    const std::string source = dir.file(name);
    if (std::string(name).ends_with(".png")) {
      test::write_png(source, 100, 100, white_square_pixels());
    } else {
      test::write_bmp(source, 100, 100, white_square_pixels());
    }
    const std::string expected_file = dir.file("expected.png");
    test_hooks::reset();
    ASSERT_EQ(tamsel_smart(source.c_str(), expected_file.c_str(), 20, 20), 1);
    const long total = test_hooks::allocations();
    const test::Bytes expected = test::read_file(expected_file);
    std::vector<std::string> messages;
    for (long nth = 1; nth <= total; ++nth) {
      SCOPED_TRACE(testing::Message() << "allocation " << nth);
      const std::string destination = dir.file("out.png");
      const long blocks = test_hooks::live_blocks();
      const long images = test_hooks::live_images();
      test_hooks::reset();
      test_hooks::fail_allocation(nth);
      const int made = tamsel_smart(source.c_str(), destination.c_str(), 20, 20);
      test_hooks::reset();
      EXPECT_EQ(test_hooks::live_blocks(), blocks);
      EXPECT_EQ(test_hooks::live_images(), images);
      if (made == 1) {
        EXPECT_STREQ(tamsel_last_error(), "");
        EXPECT_EQ(test::read_file(destination), expected);
        std::remove(destination.c_str());
        continue;
      }
      EXPECT_STRNE(tamsel_last_error(), "");
      messages.emplace_back(tamsel_last_error());
      EXPECT_FALSE(test::exists(destination));
    }
    // The search's blocks and the plan's each have their message.
    for (const char *message :
         {"out of memory", "out of memory for 20x20 resize", "out of memory for resize"}) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << message;
    }
  }
}

// A picture a fast decoder takes is summed for the search as its rows are
// decoded and read again for the window: no block as large as the decoded
// picture is ever asked for, and only the thumbnail is a picture of its own.
// That holds for a bottom-up BMP too, whose rows come bottom first. One stb
// decodes is held whole beside the thumbnail.
TEST(Smart, TheWholePictureIsHeldOnlyWhereStbDecodesIt) {
  TempDir dir;
  constexpr int kW = 1200;
  constexpr int kH = 900;
  const std::size_t decoded_bytes = std::size_t{kW} * kH * 4;
  const std::string png = dir.file("in.png");
  test::write_png(png, kW, kH, test::distinct_pixels(kW, kH), 3);
  const std::string bmp = dir.file("in.bmp");
  test::write_bmp(bmp, kW, kH, test::distinct_pixels(kW, kH), 3);
  // A compression field of -1, which stb reads as none and the library's
  // BMP decoder leaves to it.
  const std::string stb_only = dir.file("stb_only.bmp");
  Bytes bytes = test::read_file(bmp);
  std::fill(bytes.begin() + 30, bytes.begin() + 34, 0xFF);
  test::write_file(stb_only, bytes);
  ASSERT_LT(test::read_file(png).size(), decoded_bytes / 2);
  // The source's bytes are held: three of the picture's four for the BMP.
  ASSERT_LT(test::read_file(bmp).size(), decoded_bytes - 1);
  const long images = test_hooks::live_images();

  for (const std::string *path : {&png, &bmp}) {
    test_hooks::reset();
    test_hooks::limit_allocation(path == &png ? decoded_bytes / 2 : decoded_bytes - 1);
    EXPECT_EQ(tamsel_smart(path->c_str(), (*path + ".out.png").c_str(), 48, 32), 1)
        << *path << ": " << tamsel_last_error();
    EXPECT_EQ(test_hooks::peak_images(), images + 1) << *path;
    test_hooks::reset();
    EXPECT_EQ(test_hooks::live_images(), images) << *path;
  }
  // Both give the same thumbnail of the same pixels.
  EXPECT_EQ(test::read_file(bmp + ".out.png"), test::read_file(png + ".out.png"));

  ASSERT_EQ(tamsel_smart(stb_only.c_str(), dir.file("out.png").c_str(), 48, 32), 1)
      << tamsel_last_error();
  EXPECT_EQ(test_hooks::peak_images(), images + 2);
  EXPECT_EQ(test_hooks::live_images(), images);
  EXPECT_EQ(test::read_file(dir.file("out.png")), test::read_file(png + ".out.png"));
}

// A PIC's rows are summed as they are decoded, as a PNG's are: the smart
// thumbnail needs no block of the whole picture, and it is the PNG's.
TEST(Smart, APicIsSummedFromItsRowsWithoutTheWholePicture) {
  TempDir dir;
  constexpr int kW = 1200;
  constexpr int kH = 900;
  const std::size_t decoded_bytes = std::size_t{kW} * kH * 4;
  const test::Bytes pixels = test::distinct_pixels(kW, kH);
  const std::string png = dir.file("in.png");
  test::write_png(png, kW, kH, pixels);
  // One uncompressed RGB packet (the alpha no packet carries is opaque):
  // three bytes a pixel, so the file's own block is smaller than the
  // picture's.
  test::Bytes file = {0x53, 0x80, 0xF6, 0x34};
  file.resize(88, 0);
  file.insert(file.end(), {'P', 'I', 'C', 'T', kW >> 8, kW & 0xff, kH >> 8, kH & 0xff});
  file.resize(104, 0);
  file.insert(file.end(), {0, 8, 0, 0xE0});
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    file.insert(file.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i),
                pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  }
  const std::string pic = dir.file("in.pic");
  test::write_file(pic, file);
  const long images = test_hooks::live_images();

  test_hooks::reset();
  test_hooks::limit_allocation(decoded_bytes - 1);
  EXPECT_EQ(tamsel_smart(pic.c_str(), dir.file("from_pic.png").c_str(), 48, 32), 1)
      << tamsel_last_error();
  EXPECT_EQ(test_hooks::peak_images(), images + 1);
  test_hooks::reset();
  ASSERT_EQ(tamsel_smart(png.c_str(), dir.file("from_png.png").c_str(), 48, 32), 1);
  EXPECT_EQ(test::read_file(dir.file("from_pic.png")), test::read_file(dir.file("from_png.png")));
}

// A PSD's rows are summed as they are decoded too, its run-length planes
// walked side by side: no block of the whole picture, and the PNG's
// thumbnail.
TEST(Smart, APsdIsSummedFromItsRowsWithoutTheWholePicture) {
  TempDir dir;
  constexpr int kW = 1200;
  constexpr int kH = 900;
  const std::size_t decoded_bytes = std::size_t{kW} * kH * 4;
  const test::Bytes pixels = test::distinct_pixels(kW, kH);
  const std::string png = dir.file("in.png");
  test::write_png(png, kW, kH, pixels);
  // Three run-length planes (the alpha they lack is opaque), each row in
  // literal packets of up to 128 bytes.
  test::Bytes file = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
  file.insert(file.end(), {0, 0, kH >> 8, kH & 0xff, 0, 0, kW >> 8, kW & 0xff, 0, 8, 0, 3});
  file.resize(file.size() + 12, 0);
  file.insert(file.end(), {0, 1});
  file.resize(file.size() + std::size_t{3} * kH * 2, 0);
  for (int channel = 0; channel < 3; ++channel) {
    for (std::size_t i = 0; i < std::size_t{kW} * kH; ++i) {
      if (i % kW % 128 == 0) {
        file.push_back(static_cast<unsigned char>(std::min<std::size_t>(128, kW - i % kW) - 1));
      }
      file.push_back(pixels[i * 4 + static_cast<std::size_t>(channel)]);
    }
  }
  const std::string psd = dir.file("in.psd");
  test::write_file(psd, file);
  const long images = test_hooks::live_images();

  test_hooks::reset();
  test_hooks::limit_allocation(decoded_bytes - 1);
  EXPECT_EQ(tamsel_smart(psd.c_str(), dir.file("from_psd.png").c_str(), 48, 32), 1)
      << tamsel_last_error();
  EXPECT_EQ(test_hooks::peak_images(), images + 1);
  test_hooks::reset();
  ASSERT_EQ(tamsel_smart(png.c_str(), dir.file("from_png.png").c_str(), 48, 32), 1);
  EXPECT_EQ(test::read_file(dir.file("from_psd.png")), test::read_file(dir.file("from_png.png")));
}

} // namespace
} // namespace tamsel::internal
