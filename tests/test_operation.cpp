// The one operation: every orientation, region rule, size and decoder gives
// the bytes of the whole-picture path (decode whole, turn upright, cut,
// resample), and every kind of source and destination reaches it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.hpp"
#include "error.hpp"
#include "jpeg_encoder.hpp"
#include "operation.hpp"
#include "pixels_antialias.hpp"
#include "reference_pipeline.hpp"
#include "salient.hpp"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace tamsel::internal {
namespace {

using test::Bytes;
using test::TempDir;

// Pixels with no symmetry and strong edges, so that a row or column taken
// from the wrong place, or mirrored, changes the thumbnail.
Bytes scrambled_pixels(int w, int h) {
  Bytes pixels(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t state = 0x9E3779B9U ^ static_cast<std::uint32_t>(w * 131 + h);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    state = state * 1664525U + 1013904223U;
    pixels[i] = static_cast<unsigned char>(state >> 24);
  }
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    pixels[i] = i % 7 == 0 ? 128 : 255;
  }
  return pixels;
}

struct Encoded {
  std::string format;  // what made it, and which decoder must take it
  const char *decoder; // "png", "jpeg", "bmp", "tga", "pnm", "gif", "psd", "hdr", or nullptr
                       // for stb
  Bytes bytes;
};

// An RGBA PSD of run-length planes: each row in literal packets.
Bytes psd_rle(int w, int h, const Bytes &rgba) {
  const auto put = [](Bytes &out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
  };
  Bytes f = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 4};
  put(f, static_cast<std::uint32_t>(h), 4);
  put(f, static_cast<std::uint32_t>(w), 4);
  put(f, 8, 2);
  put(f, 3, 2);
  f.insert(f.end(), 12, 0); // no sections
  put(f, 1, 2);
  f.insert(f.end(), std::size_t{4} * 2 * static_cast<std::size_t>(h), 0);
  for (int channel = 0; channel < 4; ++channel) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (x % 128 == 0) {
          f.push_back(static_cast<unsigned char>(std::min(128, w - x) - 1));
        }
        f.push_back(rgba[(std::size_t{static_cast<unsigned>(y)} * w + x) * 4 + channel]);
      }
    }
  }
  return f;
}

void put_le16(Bytes &out, int v) {
  out.push_back(static_cast<unsigned char>(v & 0xff));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

// A binary PPM of the pixels' colours.
Bytes ppm_of(int w, int h, const Bytes &rgba) {
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(header.begin(), header.end());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out.insert(out.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
               rgba.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  }
  return out;
}

// A run-length TGA of 32-bit pixels, bottom row first: in each row a run of
// three copies of every tenth pixel, raw packets of up to seven between.
Bytes rle_tga_of(int w, int h, const Bytes &rgba) {
  Bytes out = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_le16(out, w);
  put_le16(out, h);
  out.push_back(32);
  out.push_back(8);
  const auto put_pixel = [&](int x, int y) {
    const unsigned char *p = rgba.data() + (std::size_t{static_cast<unsigned>(y)} * w + x) * 4;
    out.insert(out.end(), {p[2], p[1], p[0], p[3]});
  };
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w;) {
      if (x % 10 == 0 && x + 3 <= w) {
        out.push_back(0x80 | 2);
        put_pixel(x, y);
        x += 3;
        continue;
      }
      const int n = std::min({7, w - x, 10 - x % 10});
      out.push_back(static_cast<unsigned char>(n - 1));
      for (int i = 0; i < n; ++i) {
        put_pixel(x + i, y);
      }
      x += n;
    }
  }
  return out;
}

// A GIF whose one frame indexes a 256-entry table by each pixel's red byte,
// in 9-bit codes (a clear code every 200 keeps them at 9 bits), interlaced
// when asked.
Bytes gif_of(int w, int h, const Bytes &rgba, bool interlaced) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, w);
  put_le16(out, h);
  out.insert(out.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) {
    out.insert(out.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                           static_cast<unsigned char>(i * 7)});
  }
  out.push_back(0x2C);
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, w);
  put_le16(out, h);
  out.push_back(interlaced ? 0x40 : 0);
  out.push_back(8);
  // The frame's rows in the order it stores them.
  std::vector<int> order;
  if (interlaced) {
    for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int y = start; y < h; y += step) {
        order.push_back(y);
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      order.push_back(y);
    }
  }
  Bytes packed;
  std::uint32_t bits = 0;
  int count = 0;
  const auto emit = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << count;
    for (count += 9; count >= 8; count -= 8) {
      packed.push_back(static_cast<unsigned char>(bits));
      bits >>= 8;
    }
  };
  int since_clear = 0;
  for (const int y : order) {
    for (int x = 0; x < w; ++x) {
      if (since_clear % 200 == 0) {
        emit(256);
        since_clear = 0;
      }
      emit(rgba[(std::size_t{static_cast<unsigned>(y)} * w + x) * 4]);
      ++since_clear;
    }
  }
  emit(257);
  if (count > 0) {
    packed.push_back(static_cast<unsigned char>(bits));
  }
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, packed.size() - at);
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
               packed.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.insert(out.end(), {0, 0x3B});
  return out;
}

Encoded encode(const std::string &format, int w, int h, const TempDir &dir) {
  if (format == "jpeg") {
    test::jpeg::Recipe recipe;
    recipe.width = w;
    recipe.height = h;
    recipe.sampling = {"2x2", {2, 1, 1, 1}, {2, 1, 1, 1}};
    recipe.pattern = test::jpeg::Pattern::Noise;
    recipe.quality = 90;
    return {format, "jpeg", test::jpeg::encode(recipe)};
  }
  const std::string path = dir.file("source." + format);
  if (format == "png") {
    test::write_png(path, w, h, scrambled_pixels(w, h));
    return {format, "png", test::read_file(path)};
  }
  if (format == "hdr") {
    test::write_hdr(path, w, h, scrambled_pixels(w, h));
    return {format, "hdr", test::read_file(path)};
  }
  if (format == "stb") { // a file only stb decodes
    test::write_stb_only(path, w, h, scrambled_pixels(w, h));
    return {format, nullptr, test::read_file(path)};
  }
  if (format == "psd") {
    return {format, "psd", psd_rle(w, h, scrambled_pixels(w, h))};
  }
  if (format == "tga") {
    return {format, "tga", rle_tga_of(w, h, scrambled_pixels(w, h))};
  }
  if (format == "pnm") {
    return {format, "pnm", ppm_of(w, h, scrambled_pixels(w, h))};
  }
  if (format == "gif" || format == "gif interlaced") {
    return {format, "gif", gif_of(w, h, scrambled_pixels(w, h), format != "gif")};
  }
  test::write_bmp(path, w, h, scrambled_pixels(w, h));
  return {format, "bmp", test::read_file(path)};
}

void count_row(void *rows, int, const unsigned char *) { ++*static_cast<int *>(rows); }

// Whether a fast path streams every row of the file, as the smart rule asks.
bool streams(const Bytes &bytes) {
  const EncodedSource source{bytes.data(), bytes.size(), "probe"};
  int w = 0;
  int h = 0;
  int rows = 0;
  return probe_header(source, w, h) == HeaderSize::known &&
         stream_rows(source, w, h, count_row, &rows) && rows == h;
}

// The decoder that delivers a file's pixels: a fast path's name, or null for
// stb.
const char *decoder_taking(const Bytes &bytes) {
  const EncodedSource source{bytes.data(), bytes.size(), "probe"};
  int w = 0;
  int h = 0;
  if (probe_header(source, w, h) != HeaderSize::known) {
    return "unknown size";
  }
  const ColumnSpan whole{0, w};
  const ReadSet set{.picture_width = w,
                    .picture_height = h,
                    .top = 0,
                    .rows = h,
                    .row_wanted = nullptr,
                    .spans = &whole,
                    .span_count = 1,
                    .packed_width = w};
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h));
  std::int64_t span_offset = 0;
  DecodedRegion region;
  if (decode_region(source, set, w, RegionPixels{rows.data(), &span_offset}, region) ==
      RegionDelivery::failed) {
    return "failed";
  }
  return region.fast_path;
}

struct Rule {
  const char *name;
  bool salient;
  int num, den;
  int width, height; // centred: height 0 means the ratio's
};

const Rule kRules[] = {
    {"square 16", false, 1, 1, 16, 0},
    {"square 1", false, 1, 1, 1, 0},
    {"square 50 (enlarged)", false, 1, 1, 50, 0},
    {"4:3 24", false, 4, 3, 24, 0},
    {"16:9 30", false, 16, 9, 30, 0},
    {"3:2 9", false, 3, 2, 9, 0},
    {"smart 20x12", true, 1, 1, 20, 12},
    {"smart 7x30", true, 1, 1, 7, 30},
    {"smart 90x70 (enlarged)", true, 1, 1, 90, 70},
};

Job job_for(const Bytes &bytes, int orientation, const Rule &rule, const std::string &out) {
  Job job;
  job.source.name = "source";
  job.source.bytes = bytes.data();
  job.source.size = bytes.size();
  job.orientation = orientation;
  job.rule = rule.salient ? RegionRule::salient : RegionRule::centred;
  job.num = rule.num;
  job.den = rule.den;
  job.width = rule.width;
  job.height = rule.salient ? rule.height : ratio_height(rule.width, rule.num, rule.den);
  job.destination.path = out.c_str();
  return job;
}

// The thumbnail the operation writes, decoded from the PNG it wrote.
test::Picture operation_thumbnail(const Bytes &bytes, int orientation, const Rule &rule,
                                  const TempDir &dir, std::string &message) {
  const std::string out = dir.file("thumbnail.png");
  if (run_operation(job_for(bytes, orientation, rule, out)) == 0) {
    message = err_text();
    return {};
  }
  return test::decode(out);
}

TEST(Operation, EveryOrientationRuleAndDecoderGivesTheWholePicturePathsPixels) {
  TempDir dir;
  struct Size {
    int w, h;
  };
  // Wide, tall, square-ish, odd sides, one row, one column.
  const Size sizes[] = {{61, 37}, {37, 61}, {48, 48}, {203, 90}, {9, 1}, {1, 14}};
  for (const char *format :
       {"png", "jpeg", "bmp", "tga", "pnm", "gif", "gif interlaced", "psd", "hdr", "stb"}) {
    for (const Size &size : sizes) {
      const Encoded file = encode(format, size.w, size.h, dir);
      ASSERT_FALSE(file.bytes.empty());
      const char *taken = decoder_taking(file.bytes);
      ASSERT_TRUE(file.decoder == nullptr
                      ? taken == nullptr
                      : taken != nullptr && std::strcmp(taken, file.decoder) == 0)
          << format << " " << size.w << "x" << size.h << " taken by "
          << (taken == nullptr ? "stb" : taken);
      // The smart rule sums the rows a fast path streams.
      ASSERT_EQ(streams(file.bytes), file.decoder != nullptr) << format;
      for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const Rule &rule : kRules) {
          SCOPED_TRACE(std::string(format) + " " + std::to_string(size.w) + "x" +
                       std::to_string(size.h) + " orientation " + std::to_string(orientation) +
                       " " + rule.name);
          Image expected;
          const int height =
              rule.salient ? rule.height : ratio_height(rule.width, rule.num, rule.den);
          ASSERT_EQ(reference_thumbnail(file.bytes.data(), file.bytes.size(), orientation,
                                        rule.salient, rule.num, rule.den, rule.width, height,
                                        expected),
                    1)
              << err_text();
          std::string message;
          const test::Picture got =
              operation_thumbnail(file.bytes, orientation, rule, dir, message);
          ASSERT_EQ(got.w, expected.width()) << message;
          ASSERT_EQ(got.h, expected.height());
          ASSERT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                                  static_cast<std::size_t>(expected.byte_count())) == 0);
        }
      }
    }
  }
}

// Pictures larger than the analysis picture, so that the salient search's
// boxes hold many pixels each and are mapped into the stored frame.
TEST(Operation, SmartOnTurnedPicturesLargerThanTheAnalysisPicture) {
  TempDir dir;
  const Rule rule{"smart 40x25", true, 1, 1, 40, 25};
  for (const char *format : {"png", "jpeg", "bmp", "tga", "pnm", "gif", "gif interlaced"}) {
    const Encoded file = encode(format, 347, 171, dir);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(format) + " orientation " + std::to_string(orientation));
      Image expected;
      ASSERT_EQ(reference_thumbnail(file.bytes.data(), file.bytes.size(), orientation, true, 1, 1,
                                    rule.width, rule.height, expected),
                1);
      std::string message;
      const test::Picture got = operation_thumbnail(file.bytes, orientation, rule, dir, message);
      ASSERT_EQ(got.w, expected.width()) << message;
      ASSERT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                              static_cast<std::size_t>(expected.byte_count())) == 0);
    }
  }
}

// The analysis picture of the picture a job views, by the same rule the
// search applies (its longer side 160, the other rounded).
struct ViewedAnalysis {
  int w, h;
};

ViewedAnalysis viewed_analysis(const Bytes &bytes, int orientation) {
  int w = 0;
  int h = 0;
  const EncodedSource source{bytes.data(), bytes.size(), "probe"};
  if (probe_header(source, w, h) != HeaderSize::known) {
    return {0, 0};
  }
  const bool swap = orientation >= 5;
  const AnalysisSize size = analysis_size(swap ? h : w, swap ? w : h);
  return {size.w, size.h};
}

// Where the smart window covers the whole analysis picture, the search has
// one place to try and is skipped: no analysis picture is begun, and the
// thumbnail is still the one of the whole-picture path that searches. One
// pixel less on either side and the search runs again.
TEST(Operation, SmartWindowCoveringTheAnalysisPictureSkipsTheSearch) {
  TempDir dir;
  struct Size {
    int w, h;
  };
  // Larger than the analysis picture (boxes of many pixels), and within it.
  const Size sizes[] = {{347, 171}, {61, 37}};
  struct Offset {
    int dw, dh;
    bool skipped;
  };
  const Offset offsets[] = {{0, 0, true},   {1, 0, true},   {0, 1, true},   {23, 40, true},
                            {-1, 0, false}, {0, -1, false}, {-1, -1, false}};
  for (const char *format : {"png", "jpeg", "bmp", "hdr"}) {
    for (const Size &size : sizes) {
      const Encoded file = encode(format, size.w, size.h, dir);
      for (int orientation = 1; orientation <= 8; ++orientation) {
        const ViewedAnalysis analysis = viewed_analysis(file.bytes, orientation);
        ASSERT_GT(analysis.w, 0);
        for (const Offset &offset : offsets) {
          const Rule rule{"smart", true, 1, 1, analysis.w + offset.dw, analysis.h + offset.dh};
          SCOPED_TRACE(std::string(format) + " " + std::to_string(size.w) + "x" +
                       std::to_string(size.h) + " orientation " + std::to_string(orientation) +
                       " smart " + std::to_string(rule.width) + "x" + std::to_string(rule.height));
          Image expected;
          ASSERT_EQ(reference_thumbnail(file.bytes.data(), file.bytes.size(), orientation, true, 1,
                                        1, rule.width, rule.height, expected),
                    1)
              << err_text();
          std::string message;
          test_hooks::reset();
          const test::Picture got =
              operation_thumbnail(file.bytes, orientation, rule, dir, message);
          const long analyses = test_hooks::analyses();
          ASSERT_EQ(got.w, expected.width()) << message;
          ASSERT_EQ(got.h, expected.height());
          ASSERT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                                  static_cast<std::size_t>(expected.byte_count())) == 0);
          // Searched: summed from streamed rows, from the whole picture, or
          // both where streaming declined.
          if (offset.skipped) {
            EXPECT_EQ(analyses, 0);
          } else {
            EXPECT_GE(analyses, 1);
          }
        }
      }
    }
  }
}

void ignore_row(void *, int, const unsigned char *) {}

// Whether a fast path streams the file's rows (the first pass of smart).
bool streams_rows(const Bytes &bytes) {
  const EncodedSource source{bytes.data(), bytes.size(), "probe"};
  int w = 0;
  int h = 0;
  return probe_header(source, w, h) == HeaderSize::known &&
         stream_rows(source, w, h, ignore_row, nullptr);
}

// Wherever the search puts the window, its read set lies in the rows and
// columns the first pass kept: it is described in them instead of decoded
// again, for every orientation, with the bytes of the whole-picture path.
// Where the kept block cannot be had the window is decoded again, to the
// same bytes.
TEST(Operation, SmartWindowIsReadFromThePixelsTheFirstPassKept) {
  TempDir dir;
  const Rule rules[] = {
      {"smart 40x79 (rows fixed)", true, 1, 1, 40, 79},
      {"smart 160x30 (columns fixed)", true, 1, 1, 160, 30},
      {"smart 7x200", true, 1, 1, 7, 200},
      {"smart 300x50", true, 1, 1, 300, 50},
      {"smart 40x30 (both free)", true, 1, 1, 40, 30},
      {"smart 1x1", true, 1, 1, 1, 1},
  };
  for (const char *format : {"png", "jpeg", "bmp", "hdr"}) {
    const Encoded file = encode(format, 347, 171, dir); // analysed at 160 x 79
    const bool streamed = streams_rows(file.bytes);
    EXPECT_EQ(streamed,
              std::strcmp(format, "png") == 0 || std::strcmp(format, "jpeg") == 0 || streamed);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      for (const Rule &given : rules) {
        // The same window in the picture as viewed.
        Rule rule = given;
        if (orientation >= 5) {
          std::swap(rule.width, rule.height);
        }
        SCOPED_TRACE(std::string(format) + " orientation " + std::to_string(orientation) + " " +
                     given.name);
        Image expected;
        ASSERT_EQ(reference_thumbnail(file.bytes.data(), file.bytes.size(), orientation, true, 1, 1,
                                      rule.width, rule.height, expected),
                  1);
        std::string message;
        test_hooks::reset();
        const test::Picture got = operation_thumbnail(file.bytes, orientation, rule, dir, message);
        const long held = test_hooks::held_passes();
        ASSERT_EQ(got.w, expected.width()) << message;
        ASSERT_EQ(got.h, expected.height());
        ASSERT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                                static_cast<std::size_t>(expected.byte_count())) == 0);
        EXPECT_EQ(held, streamed ? 1 : 0);
      }
    }
  }
  // Each allocation failing in turn: a job fails with a message, or makes
  // the same thumbnail, the window decoded again where the kept block was
  // refused; nothing is left behind. (To BMP: its encoder allocates once.)
  const Encoded png = encode("png", 347, 171, dir);
  const std::string out = dir.file("thumbnail.bmp");
  for (const Rule &rule : {rules[0], rules[4]}) {
    SCOPED_TRACE(std::string("allocations failing, ") + rule.name);
    const Job job = job_for(png.bytes, 1, rule, out);
    ASSERT_EQ(run_operation(job), 1) << err_text();
    const Bytes expected = test::read_file(out);
    bool decoded_again = false;
    for (long nth = 1;; ++nth) {
      std::remove(out.c_str());
      const long live = test_hooks::live_blocks();
      test_hooks::reset();
      test_hooks::fail_allocation(nth);
      const int made = run_operation(job);
      const long allocations = test_hooks::allocations();
      const long held = test_hooks::held_passes();
      test_hooks::reset();
      EXPECT_EQ(test_hooks::live_blocks(), live) << "allocation " << nth;
      if (allocations < nth) {
        break;
      }
      if (made == 1) {
        EXPECT_EQ(test::read_file(out), expected) << "allocation " << nth;
        decoded_again = decoded_again || held == 0;
      } else {
        EXPECT_STRNE(err_text(), "") << "allocation " << nth;
      }
    }
    EXPECT_TRUE(decoded_again);
  }
}

// The window read from the kept pixels and the window decoded again give
// the same bytes, for both rules that search, every orientation and both
// decoders that stream.
TEST(Operation, KeptPixelsAndASecondDecodeGiveTheSameThumbnail) {
  TempDir dir;
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{40, 30}, {160, 30}, {25, 79}, {3, 2}, {300, 20}, {9, 16}};
  const std::string out = dir.file("thumbnail.bmp");
  for (const char *format : {"png", "jpeg"}) {
    const Encoded file = encode(format, 347, 171, dir);
    for (const RegionRule rule_kind : {RegionRule::salient, RegionRule::detailed}) {
      for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const Size &size : sizes) {
          SCOPED_TRACE(std::string(format) +
                       (rule_kind == RegionRule::salient ? " smart " : " detailed ") +
                       std::to_string(size.width) + "x" + std::to_string(size.height) +
                       " orientation " + std::to_string(orientation));
          Job job =
              job_for(file.bytes, orientation, Rule{"", true, 1, 1, size.width, size.height}, out);
          job.rule = rule_kind;
          Bytes made[2];
          for (const bool refused : {false, true}) {
            test_hooks::reset();
            if (refused) {
              test_hooks::refuse_holding();
            }
            ASSERT_EQ(run_operation(job), 1) << err_text();
            EXPECT_EQ(test_hooks::held_passes(), refused ? 0 : 1);
            EXPECT_EQ(test_hooks::analyses(), 1);
            made[refused ? 1 : 0] = test::read_file(out);
          }
          test_hooks::reset();
          ASSERT_FALSE(made[0].empty());
          EXPECT_EQ(made[0], made[1]);
        }
      }
    }
  }
}

// The detailed rule's window is the largest of the thumbnail's ratio inside
// the analysis picture; where that is the analysis picture itself the
// search is skipped and the window is centred, as the search would centre a
// window with no room to move: the centred crop of that ratio.
TEST(Operation, DetailedWindowCoveringTheAnalysisPictureIsTheCentredCrop) {
  TempDir dir;
  const Encoded file = encode("jpeg", 347, 171, dir); // analysed at 160 x 79
  struct Case {
    int width, height;
    bool skipped;
  };
  const Case cases[] = {{160, 79, true}, {320, 158, true}, {160, 78, false}, {159, 79, false}};
  for (int orientation : {1, 6}) {
    for (const Case &c : cases) {
      const bool swap = orientation >= 5;
      const int width = swap ? c.height : c.width;
      const int height = swap ? c.width : c.height;
      SCOPED_TRACE("orientation " + std::to_string(orientation) + " " + std::to_string(width) +
                   "x" + std::to_string(height));
      const std::string out = dir.file("detailed.png");
      Job job = job_for(file.bytes, orientation, Rule{"detailed", true, 1, 1, width, height}, out);
      job.rule = RegionRule::detailed;
      test_hooks::reset();
      ASSERT_EQ(run_operation(job), 1) << err_text();
      EXPECT_EQ(test_hooks::analyses(), c.skipped ? 0 : 1);
      if (c.skipped) {
        Image expected;
        ASSERT_EQ(reference_thumbnail(file.bytes.data(), file.bytes.size(), orientation, false,
                                      width, height, width, height, expected),
                  1);
        const test::Picture got = test::decode(out);
        ASSERT_EQ(got.w, expected.width());
        ASSERT_EQ(got.h, expected.height());
        EXPECT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                                static_cast<std::size_t>(expected.byte_count())) == 0);
      }
    }
  }
}

// With the widened kernel the whole picture is decoded; a window covering
// its analysis picture still needs no search, and the thumbnail is the
// widened kernel over the crop the search's window stands for.
TEST(Operation, AntialiasedSmartWindowCoveringTheAnalysisPictureSkipsTheSearch) {
  TempDir dir;
  const Encoded file = encode("png", 347, 171, dir); // analysed at 160 x 79
  Image picture;
  ASSERT_EQ(decode_picture(EncodedSource{file.bytes.data(), file.bytes.size(), "source"}, picture),
            1);
  struct Case {
    int width, height;
    bool skipped;
  };
  for (const Case &c : {Case{160, 79, true}, Case{200, 100, true}, Case{159, 79, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    SalientWindow window{};
    ASSERT_EQ(find_salient_window(picture, c.width, c.height, window), 1);
    const Image expected = resize_antialiased(
        picture, crop_for_window(window, picture.width(), picture.height()), c.width, c.height);
    ASSERT_TRUE(expected.valid());
    const std::string out = dir.file("antialiased.png");
    Job job = job_for(file.bytes, 1, Rule{"smart", true, 1, 1, c.width, c.height}, out);
    job.antialias = true;
    test_hooks::reset();
    ASSERT_EQ(run_operation(job), 1) << err_text();
    EXPECT_EQ(test_hooks::analyses(), c.skipped ? 0 : 1);
    const test::Picture got = test::decode(out);
    ASSERT_EQ(got.w, c.width);
    ASSERT_EQ(got.h, c.height);
    EXPECT_TRUE(std::memcmp(got.rgba.data(), expected.pixels(),
                            static_cast<std::size_t>(expected.byte_count())) == 0);
  }
}

// A turned picture's read set is decoded by the fast path in the stored
// frame: with every block of the decoded picture's size refused, every
// orientation and rule still makes the same thumbnail.
TEST(Operation, TurnedPicturesOfAFastPathFileAskForNoFullSizeBlock) {
  TempDir dir;
  // Large enough that the PNG decoder's band of inflated rows (256 KiB) is
  // below the picture's size.
  constexpr int kW = 600;
  constexpr int kH = 400;
  const std::size_t picture_bytes = std::size_t{kW} * kH * 4;
  const std::string png = dir.file("smooth.png");
  test::write_png(png, kW, kH, test::distinct_pixels(kW, kH));
  test::jpeg::Recipe recipe;
  recipe.width = kW;
  recipe.height = kH;
  // The row formats stream their rows to the smart rule's sums in the order
  // they store them, and decode the region alone.
  const std::vector<Bytes> files = {test::read_file(png),
                                    test::jpeg::encode(recipe),
                                    encode("bmp", kW, kH, dir).bytes,
                                    encode("tga", kW, kH, dir).bytes,
                                    encode("pnm", kW, kH, dir).bytes,
                                    encode("gif interlaced", kW, kH, dir).bytes};
  for (const Bytes &file : files) {
    if (&file < &files[2]) {
      ASSERT_LT(file.size(), picture_bytes / 2);
    }
    for (int orientation = 1; orientation <= 8; ++orientation) {
      for (const Rule &rule : {kRules[0], kRules[4], kRules[6]}) {
        SCOPED_TRACE(std::string(decoder_taking(file)) + " orientation " +
                     std::to_string(orientation) + " " + rule.name);
        std::string message;
        const test::Picture expected = operation_thumbnail(file, orientation, rule, dir, message);
        ASSERT_GT(expected.w, 0) << message;
        test_hooks::reset();
        test_hooks::limit_allocation(picture_bytes - 1);
        const test::Picture bounded = operation_thumbnail(file, orientation, rule, dir, message);
        test_hooks::reset();
        ASSERT_GT(bounded.w, 0) << message;
        EXPECT_EQ(bounded.rgba, expected.rgba);
      }
    }
  }
}

// The tag in the source's own bytes: a PNG eXIf chunk saying 6 turns the
// picture as orientation 6 given outright does.
TEST(Operation, OrientationFromTheTagIsTheTagsOrientation) {
  TempDir dir;
  const Bytes pixels = scrambled_pixels(30, 20);
  const std::string plain = dir.file("plain.png");
  test::write_png(plain, 30, 20, pixels);
  Bytes tagged = test::read_file(plain);
  // An eXIf chunk after IHDR (8 + 25 bytes): big-endian TIFF with one entry.
  const unsigned char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
                                3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0,    0,    0};
  Bytes chunk = {0, 0, 0, static_cast<unsigned char>(sizeof tiff), 'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), tiff, tiff + sizeof tiff);
  chunk.insert(chunk.end(), {0, 0, 0, 0}); // the CRC, which the reader does not check
  tagged.insert(tagged.begin() + 33, chunk.begin(), chunk.end());
  const Rule rule{"square 8", false, 1, 1, 8, 0};
  std::string message;
  const test::Picture from_tag =
      operation_thumbnail(tagged, kOrientationFromTag, rule, dir, message);
  const test::Picture given = operation_thumbnail(tagged, 6, rule, dir, message);
  const test::Picture as_stored = operation_thumbnail(tagged, 1, rule, dir, message);
  ASSERT_EQ(from_tag.w, 8) << message;
  EXPECT_EQ(from_tag.rgba, given.rgba);
  EXPECT_NE(from_tag.rgba, as_stored.rgba);
}

// Every kind of source and destination gives the same file.
TEST(Operation, EverySourceAndDestinationKindGivesTheSameBytes) {
  TempDir dir;
  const std::string source = dir.file("in.png");
  test::write_png(source, 40, 30, scrambled_pixels(40, 30));
  const Bytes bytes = test::read_file(source);
  Job base;
  base.source.name = source.c_str();
  base.source.path = source.c_str();
  base.width = 12;
  base.height = 12;
  const std::string reference = dir.file("reference.jpg");
  base.destination.path = reference.c_str();
  ASSERT_EQ(run_operation(base), 1) << err_text();
  const Bytes expected = test::read_file(reference);

  const int dir_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ASSERT_GE(source_fd, 0);
  struct Case {
    const char *what;
    void (*adjust)(Job &job, int dir_fd, int source_fd, const Bytes &bytes);
  };
  const Case cases[] = {
      {"source in a directory",
       [](Job &job, int at, int, const Bytes &) {
         job.source.dir_fd = at;
         job.source.path = "in.png";
       }},
      {"source descriptor", [](Job &job, int, int fd, const Bytes &) { job.source.fd = fd; }},
      {"source bytes",
       [](Job &job, int, int, const Bytes &b) {
         job.source.bytes = b.data();
         job.source.size = b.size();
       }},
      {"name in a directory",
       [](Job &job, int at, int, const Bytes &) {
         job.destination.dir_fd = at;
         job.destination.name = "named.jpg";
       }},
      {"format given",
       [](Job &job, int, int, const Bytes &) {
         job.destination.path = nullptr; // replaced below by a .png name
         job.format_given = true;
         job.format = OutputFormat::jpeg;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Job job = base;
    const std::string out = dir.file(std::string(c.what) + ".jpg");
    const std::string png_named = dir.file("given.png");
    job.destination.path = out.c_str();
    c.adjust(job, dir_fd, source_fd, bytes);
    if (job.destination.path == nullptr) {
      job.destination.path = png_named.c_str();
    }
    ASSERT_EQ(run_operation(job), 1) << err_text();
    const std::string written = job.destination.name != nullptr ? dir.file(job.destination.name)
                                                                : std::string(job.destination.path);
    EXPECT_EQ(test::read_file(written), expected);
  }

  // A descriptor: the same bytes, appended at its offset, and it stays open.
  const std::string through = dir.file("through.jpg");
  const int out_fd = ::open(through.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_EQ(::write(out_fd, "x", 1), 1);
  Job job = base;
  job.destination.path = "the test's file";
  job.destination.fd = out_fd;
  job.format_given = true;
  job.format = OutputFormat::jpeg;
  ASSERT_EQ(run_operation(job), 1) << err_text();
  Bytes with_prefix = {'x'};
  with_prefix.insert(with_prefix.end(), expected.begin(), expected.end());
  EXPECT_EQ(test::read_file(through), with_prefix);
  EXPECT_EQ(::write(out_fd, "", 0), 0);
  ::close(out_fd);

  // A descriptor that takes no bytes: the system's reason.
  const int read_only = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  job.destination.fd = read_only;
  EXPECT_EQ(run_operation(job), 0);
  EXPECT_STREQ(err_text(), "cannot write the thumbnail to the test's file: Bad file descriptor");
  ::close(read_only);
  ::close(source_fd);
  ::close(dir_fd);
}

// A turned picture's failed allocations leave the stage's message and no
// block behind, whichever one fails.
TEST(Operation, EveryAllocationOfATurnedThumbnailFailsCleanly) {
  TempDir dir;
  const Encoded file = encode("jpeg", 45, 29, dir);
  for (const Rule &rule : {kRules[0], kRules[6]}) {
    for (int orientation : {3, 6}) {
      SCOPED_TRACE(std::string(rule.name) + " orientation " + std::to_string(orientation));
      const std::string out = dir.file("thumbnail.png");
      const Job job = job_for(file.bytes, orientation, rule, out);
      for (long nth = 1;; ++nth) {
        const long live = test_hooks::live_blocks();
        test_hooks::reset();
        test_hooks::fail_allocation(nth);
        const int made = run_operation(job);
        const long allocations = test_hooks::allocations();
        test_hooks::reset();
        EXPECT_EQ(test_hooks::live_blocks(), live) << "allocation " << nth;
        if (allocations < nth) {
          EXPECT_EQ(made, 1) << err_text();
          break;
        }
        // Either declined and redone by stb, or failed with a message.
        EXPECT_TRUE(made == 1 || err_text()[0] != '\0') << "allocation " << nth;
      }
    }
  }
}

} // namespace
} // namespace tamsel::internal
