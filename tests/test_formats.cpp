// The formats other libraries decode: every variant the formats' own tools
// write decodes to exactly what the format's reference decoder gives (dwebp
// and heif-convert write PNG, tiff2rgba an RGBA TIFF with colour multiplied
// by alpha), whole and as a read set; cut and damaged files fail with a
// message and write nothing to the standard streams; pictures declared far
// larger than their files are refused from the header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "decode/decode.hpp"
#include "stb_image.h"
#include "support.hpp"
#include "tamsel.h"

namespace {

using tamsel::internal::ColumnSpan;
using tamsel::internal::decode_picture;
using tamsel::internal::decode_region;
using tamsel::internal::DecodedRegion;
using tamsel::internal::EncodedSource;
using tamsel::internal::HeaderSize;
using tamsel::internal::Image;
using tamsel::internal::probe_header;
using tamsel::internal::ReadSet;
using tamsel::internal::RegionDelivery;
using tamsel::internal::RegionPixels;
using Bytes = std::vector<unsigned char>;

struct Variant {
  std::string name;
  std::string file;
  std::string reference;
};

std::vector<Variant> variants() {
  std::vector<Variant> list;
  std::ifstream manifest(std::string(TAMSEL_FORMAT_FIXTURES) + "/MANIFEST");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    Variant v;
    fields >> v.name >> v.file >> v.reference;
    v.file = std::string(TAMSEL_FORMAT_FIXTURES) + "/" + v.file;
    v.reference = std::string(TAMSEL_FORMAT_FIXTURES) + "/" + v.reference;
    list.push_back(v);
  }
  return list;
}

struct Rgba {
  int w = 0;
  int h = 0;
  Bytes pixels;
};

// tiff2rgba's output: uncompressed RGBA strips, colour multiplied by alpha,
// divided out as the library does.
Rgba read_tiff2rgba(const std::string &path) {
  Rgba out;
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    return out;
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  out.w = static_cast<int>(w);
  out.h = static_cast<int>(h);
  out.pixels.resize(std::size_t{w} * h * 4);
  std::size_t at = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(tiff, s, out.pixels.data() + at,
                                              static_cast<tmsize_t>(out.pixels.size() - at));
    if (got < 0) {
      break;
    }
    at += static_cast<std::size_t>(got);
  }
  TIFFClose(tiff);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    const unsigned alpha = out.pixels[i + 3];
    for (int c = 0; c < 3 && alpha != 255; ++c) {
      out.pixels[i + c] = alpha == 0 ? 0
                                     : static_cast<unsigned char>(std::min(
                                           255U, (out.pixels[i + c] * 255U + alpha / 2) / alpha));
    }
  }
  return out;
}

// A PNG as stb reads it (a 16-bit one keeps each sample's high byte).
Rgba read_png(const std::string &path) {
  Rgba out;
  int channels = 0;
  unsigned char *pixels = stbi_load(path.c_str(), &out.w, &out.h, &channels, 4);
  if (pixels != nullptr) {
    out.pixels.assign(pixels, pixels + std::size_t(out.w) * out.h * 4);
    stbi_image_free(pixels);
  }
  return out;
}

Rgba reference_of(const Variant &v) {
  return v.reference.ends_with(".tif") ? read_tiff2rgba(v.reference) : read_png(v.reference);
}

TEST(Formats, EveryVariantDecodesAsItsReferenceDecoderDecodesIt) {
  const std::vector<Variant> list = variants();
  ASSERT_GE(list.size(), 25U) << "the fixtures were not made";
  for (const Variant &v : list) {
    SCOPED_TRACE(v.name);
    const Bytes file = tamsel::test::read_file(v.file);
    const Rgba reference = reference_of(v);
    ASSERT_GT(reference.w, 0);
    const EncodedSource source{file.data(), file.size(), v.name.c_str()};
    int w = 0;
    int h = 0;
    ASSERT_EQ(probe_header(source, w, h), HeaderSize::known) << tamsel_last_error();
    EXPECT_EQ(w, reference.w);
    EXPECT_EQ(h, reference.h);
    Image whole;
    ASSERT_EQ(decode_picture(source, whole), 1) << tamsel_last_error();
    ASSERT_EQ(whole.width(), reference.w);
    ASSERT_EQ(whole.height(), reference.h);
    EXPECT_TRUE(std::equal(reference.pixels.begin(), reference.pixels.end(), whole.pixels()));

    // Read sets: the rows between a margin but every third, in two spans of
    // columns; and the lower right part, away from the first strip, tile and
    // macroblock column.
    const int margin = h >= 8 ? 3 : 1;
    struct Case {
      int top;
      int rows;
      std::vector<ColumnSpan> spans;
      bool every_third_skipped;
    };
    const Case cases[] = {
        {margin, h - 2 * margin, {{1, w / 3}, {w / 2, w - w / 2 - 1}}, true},
        {h / 2 + 1, h - h / 2 - 1, {{w / 2 + 1, w - w / 2 - 1}}, false},
    };
    for (const Case &c : cases) {
      std::vector<std::uint8_t> wanted(static_cast<std::size_t>(c.rows));
      for (int r = 0; r < c.rows; ++r) {
        wanted[r] = !c.every_third_skipped || r % 3 != 1;
      }
      std::int64_t packed = 0;
      for (const ColumnSpan &span : c.spans) {
        packed += span.count;
      }
      const int span_count = static_cast<int>(c.spans.size());
      const ReadSet set{w, h, c.top, c.rows, wanted.data(), c.spans.data(), span_count, packed};
      std::vector<unsigned char *> row(static_cast<std::size_t>(c.rows));
      std::int64_t span_offset[2] = {};
      DecodedRegion region;
      ASSERT_EQ(decode_region(source, set, w, RegionPixels{row.data(), span_offset}, region),
                RegionDelivery::delivered)
          << tamsel_last_error();
      for (int r = 0; r < c.rows; ++r) {
        if (wanted[r] == 0) {
          continue;
        }
        for (int s = 0; s < span_count; ++s) {
          const ColumnSpan &span = c.spans[s];
          const unsigned char *expected =
              reference.pixels.data() + (std::size_t(c.top + r) * w + span.first) * 4;
          ASSERT_TRUE(std::equal(expected, expected + span.count * 4, row[r] + span_offset[s] * 4))
              << "row " << c.top + r << " span " << s;
        }
      }
    }
  }
}

TEST(Formats, CutAndDamagedFilesFailWithAMessageAndNothingOnTheStreams) {
  for (const Variant &v : variants()) {
    SCOPED_TRACE(v.name);
    const Bytes file = tamsel::test::read_file(v.file);
    std::vector<Bytes> damaged;
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{40},
                            file.size() / 3, file.size() / 2, file.size() - 9}) {
      damaged.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    for (std::size_t at = 8; at < file.size(); at += file.size() / 7 + 1) {
      Bytes flipped = file;
      flipped[at] ^= 0x5A;
      flipped[at + 1 < file.size() ? at + 1 : at] ^= 0xFF;
      damaged.push_back(flipped);
    }
    const std::string streams = tamsel::test::captured_streams([&] {
      for (const Bytes &bytes : damaged) {
        Image out;
        const EncodedSource source{bytes.data(), bytes.size(), "x"};
        if (decode_picture(source, out) == 0) {
          const std::string message = tamsel_last_error();
          EXPECT_TRUE(message.starts_with("cannot decode 'x': ") ||
                      message.starts_with("image too large"))
              << message;
          EXPECT_EQ(message.find('\n'), std::string::npos) << message;
          EXPECT_EQ(out.pixels(), nullptr);
        } else {
          EXPECT_GT(out.width(), 0);
        }
      }
    });
    EXPECT_EQ(streams, "");
  }
}

TEST(Formats, InputsThatOnceBrokeADecoderFailOrDecodeCleanly) {
  int count = 0;
  for (const std::string &name : tamsel::test::names_in(TAMSEL_FORMAT_FINDINGS)) {
    if (name == "NOTES") {
      continue;
    }
    SCOPED_TRACE(name);
    ++count;
    const Bytes file = tamsel::test::read_file(std::string(TAMSEL_FORMAT_FINDINGS) + "/" + name);
    const EncodedSource source{file.data(), file.size(), "x"};
    Image out;
    if (decode_picture(source, out) == 0) {
      EXPECT_TRUE(std::string(tamsel_last_error()).starts_with("cannot decode 'x': "))
          << tamsel_last_error();
    }
  }
  EXPECT_GE(count, 1);
}

// A little-endian TIFF of one 8-bit grey channel, width x height in one strip
// of strip_bytes bytes declared, compressed as compression says.
Bytes declared_tiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression,
                    std::uint32_t strip_bytes) {
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  const std::uint32_t entries[9][3] = {
      {256, 4, width},   {257, 4, height}, {258, 3, 8},      {259, 3, compression}, {262, 3, 1},
      {273, 4, data_at}, {277, 3, 1},      {278, 4, height}, {279, 4, strip_bytes}};
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
  };
  put(9, 2);
  for (const auto &e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(1, 4);
    put(e[2], 4);
  }
  put(0, 4);
  out.resize(out.size() + 64, 0x00);
  return out;
}

TEST(Formats, PicturesDeclaredFarLargerThanTheirFilesAreRefusedFromTheHeader) {
  struct Case {
    const char *what;
    Bytes file;
    const char *message;
  };
  // A one-colour lossless WebP whose header is rewritten to larger sides:
  // its bitstream codes any size in no bits a pixel.
  const Bytes flat =
      tamsel::test::read_file(std::string(TAMSEL_FORMAT_FIXTURES) + "/webp_flat.webp");
  auto resized_webp = [](Bytes bytes, int w, int h) {
    // The VP8L header: signature byte 0x2F, then 14 bits each of w-1, h-1.
    for (std::size_t at = 12; at + 13 < bytes.size(); ++at) {
      if (std::equal(bytes.begin() + at, bytes.begin() + at + 4, "VP8L") && bytes[at + 8] == 0x2F) {
        const std::uint32_t bits = static_cast<std::uint32_t>(w - 1) |
                                   static_cast<std::uint32_t>(h - 1) << 14 |
                                   (bytes[at + 12] & 0xF0U) << 24;
        for (int i = 0; i < 4; ++i) {
          bytes[at + 9 + i] = static_cast<unsigned char>(bits >> (8 * i));
        }
      }
    }
    return bytes;
  };
  // A HEIC whose image spatial extents (its ispe property, which also gives
  // a grid's size however few tiles it repeats) declare larger sides.
  auto resized_heic = [](Bytes bytes, std::uint32_t w, std::uint32_t h) {
    for (std::size_t at = 0; at + 16 < bytes.size(); ++at) {
      if (std::equal(bytes.begin() + at, bytes.begin() + at + 4, "ispe")) {
        for (int i = 0; i < 4; ++i) {
          bytes[at + 8 + i] = static_cast<unsigned char>(w >> (24 - 8 * i));
          bytes[at + 12 + i] = static_cast<unsigned char>(h >> (24 - 8 * i));
        }
      }
    }
    return bytes;
  };
  const Bytes heic =
      tamsel::test::read_file(std::string(TAMSEL_FORMAT_FIXTURES) + "/heic_8bit.heic");
  // The bound of a file of 4800 bytes (the flat WebP with bytes after its
  // RIFF chunk, which libwebp ignores) lies above the density floor.
  Bytes padded = flat;
  ASSERT_LT(padded.size(), 4800U);
  padded.resize(4800, 0);
  const std::int64_t budget = (std::int64_t(padded.size()) * 4 + 512) * 8 * 1032;
  const int accepted_w = static_cast<int>(budget / 10000);
  std::vector<Case> cases = {
      {"webp at the bound", resized_webp(padded, accepted_w, 10000), nullptr},
      {"webp past the bound", resized_webp(padded, accepted_w + 1, 10000),
       "image too large for its file"},
      {"webp at the density floor", resized_webp(flat, 4096, 4096), nullptr},
      {"webp past the density floor", resized_webp(flat, 4096, 4097),
       "image too large for its file"},
      {"webp of 16383 x 16383", resized_webp(flat, 16383, 16383), "image too large for its file"},
      {"heic of 30000 x 30000", resized_heic(heic, 30000, 30000), "image too large for its file"},
      {"heic past the side limit", resized_heic(heic, 40000, 100), "cannot decode 'x': "},
      {"raw tiff", declared_tiff(5000, 5000, 1, 25000000), "image too large for its file"},
      {"raw tiff that fits", declared_tiff(20, 10, 1, 200), nullptr},
      {"deflated tiff in one huge strip", declared_tiff(30000, 30000, 8, 64),
       "image too large for its file"},
      {"tiff past the side limit", declared_tiff(32769, 4, 8, 64), "image too large: 32769x4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int w = 0;
    int h = 0;
    const EncodedSource source{c.file.data(), c.file.size(), "x"};
    const HeaderSize size = probe_header(source, w, h);
    if (c.message == nullptr) {
      EXPECT_EQ(size, HeaderSize::known) << tamsel_last_error();
    } else {
      EXPECT_EQ(size, HeaderSize::refused);
      EXPECT_TRUE(std::string(tamsel_last_error()).starts_with(c.message)) << tamsel_last_error();
    }
  }
}

} // namespace
