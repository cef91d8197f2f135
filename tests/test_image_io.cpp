// Decoding and encoding: limits, decoder messages, formats by extension,
// flattening onto white, and destinations that are replaced only when the new
// file is complete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "error.hpp"
#include "heap.hpp"
#include "image_io.hpp"
#include "reference_pipeline.hpp"
#include "stb_image.h"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::TempDir;

// --- small hand-made files -------------------------------------------------

std::uint32_t crc32(const Bytes &data, size_t from) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = from; i < data.size(); ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

void put32(Bytes &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(v >> shift));
  }
}

void png_chunk(Bytes &png, const char *type, const Bytes &data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, crc32(png, start));
}

// A PNG of 16-bit samples with the raw scanlines stored uncompressed.
Bytes png16(int w, int h, int colour_type, int channels,
            const std::vector<std::uint16_t> &samples) {
  Bytes raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    for (int i = 0; i < w * channels; ++i) {
      const std::uint16_t s = samples[static_cast<size_t>(y * w * channels + i)];
      raw.push_back(static_cast<unsigned char>(s >> 8));
      raw.push_back(static_cast<unsigned char>(s));
    }
  }
  Bytes zlib = {0x78,
                0x01,
                0x01,
                static_cast<unsigned char>(raw.size()),
                static_cast<unsigned char>(raw.size() >> 8),
                static_cast<unsigned char>(~raw.size()),
                static_cast<unsigned char>(~raw.size() >> 8)};
  zlib.insert(zlib.end(), raw.begin(), raw.end());
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(zlib, (b << 16) | a);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, static_cast<std::uint32_t>(w));
  put32(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {16, static_cast<unsigned char>(colour_type), 0, 0, 0});
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", zlib);
  png_chunk(png, "IEND", {});
  return png;
}

// A 1x1 grey PNG with a critical chunk of the given type right after IHDR,
// which no decoder may skip.
Bytes png_with_critical_chunk(const char *type) {
  Bytes png = png16(1, 1, 0, 1, {0});
  const size_t after_header = 8 + 12 + 13;
  Bytes rest(png.begin() + static_cast<std::ptrdiff_t>(after_header), png.end());
  png.resize(after_header);
  png_chunk(png, type, {1, 2, 3});
  png.insert(png.end(), rest.begin(), rest.end());
  return png;
}

// A binary PNM (P5 grey or P6 colour) with maxval 65535: samples big-endian.
Bytes pnm16(const char *magic, int w, int h, const std::vector<std::uint16_t> &samples) {
  const std::string header =
      std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
  Bytes out(header.begin(), header.end());
  for (std::uint16_t s : samples) {
    out.push_back(static_cast<unsigned char>(s >> 8));
    out.push_back(static_cast<unsigned char>(s));
  }
  return out;
}

// A 1x1 GIF with two frames: red first, blue second.
Bytes two_frame_gif() {
  Bytes gif = {'G',  'I', 'F', '8', '9', 'a', 1, 0, 1,  0,
               0x80, 0,   0,   255, 0,   0,   0, 0, 255}; // palette: red, blue
  const Bytes netscape = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                          'E',  '2',  '.',  '0', 3,   1,   0,   0,   0};
  gif.insert(gif.end(), netscape.begin(), netscape.end());
  for (unsigned char code : {0x44, 0x4C}) {                   // LZW: clear, index 0 (then 1), end
    const Bytes frame = {0x21, 0xF9, 4,    0,    10, 0, 0, 0, // graphic control
                         0x2C, 0,    0,    0,    0,  1, 0, 1, 0, 0, // image descriptor
                         2,    2,    code, 0x01, 0};
    gif.insert(gif.end(), frame.begin(), frame.end());
  }
  gif.push_back(0x3B);
  return gif;
}

// --- decoding --------------------------------------------------------------

class Decode : public ::testing::Test {
protected:
  TempDir dir;
  long blocks_before = 0;
  void SetUp() override {
    test_hooks::reset();
    blocks_before = test_hooks::live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before) << "a block leaked";
  }
};

TEST_F(Decode, SidesUpTo32768AreAcceptedAndLargerOnesRefusedWithBothSizes) {
  struct Case {
    int w, h;
    const char *message; // null: accepted
  } cases[] = {
      {32768, 1, nullptr},
      {1, 32768, nullptr},
      {32769, 1, "image too large: 32769x1"},
      {1, 32769, "image too large: 1x32769"},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file("limit.png");
    tamsel::test::write_png(path, c.w, c.h, Bytes(static_cast<size_t>(c.w) * c.h, 7), 1);
    set_err("previous");
    Image img{3, 3, nullptr};
    const int ok = load_image(path.c_str(), img);
    if (c.message == nullptr) {
      EXPECT_EQ(ok, 1) << c.w << "x" << c.h;
      EXPECT_EQ(img.width(), c.w);
      EXPECT_EQ(img.height(), c.h);
      EXPECT_STREQ(err_text(), "previous") << "success leaves the slot alone";
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_STREQ(err_text(), c.message);
      EXPECT_EQ(img.width(), 0);
      EXPECT_EQ(img.height(), 0);
      EXPECT_FALSE(img.valid());
    }
  }
}

TEST_F(Decode, FailuresCarryThePathAndTheDecodersShortReason) {
  const std::string missing = dir.file("missing.png");
  const std::string prose = dir.file("notes.png");
  tamsel::test::write_text(prose, "This is plain prose, not a picture at all.\n");
  // The decoder gives no reason for a deflate block of the reserved type 3,
  // nor for a GIF without a picture: neither may show a reason left by an
  // earlier call, by the header probe, or by another format's test.
  const std::string reserved_block = dir.file("reserved.png");
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png_chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  png_chunk(png, "IDAT", {0x78, 0x01, 0x07, 0, 0, 0, 0, 0}); // final block, type 3
  png_chunk(png, "IEND", {});
  tamsel::test::write_file(reserved_block, png);
  // The JPEG loader gives none for a file cut inside a table's length;
  // the PNG test, tried first, must not lend it "bad png sig".
  const std::string cut_jpeg = dir.file("cut.jpg");
  tamsel::test::write_file(cut_jpeg, {0xFF, 0xD8, 0xFF, 0xDB});
  const std::string no_picture = dir.file("empty.gif");
  tamsel::test::write_file(no_picture, {'G',  'I', 'F', '8', '9', 'a', 1,   0,   1,   0,
                                        0x80, 0,   0,   0,   0,   0,   255, 255, 255, 0x3B});
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {{missing, "can't fopen"},          {prose, "unknown image type"},
               {reserved_block, "unknown error"}, {cut_jpeg, "unknown error"},
               {no_picture, "unknown error"},     {missing, "can't fopen"},
               {no_picture, "unknown error"}};
  for (const Case &c : cases) {
    Image img;
    EXPECT_EQ(load_image(c.path.c_str(), img), 0);
    EXPECT_EQ(std::string(err_text()), "cannot decode '" + c.path + "': " + c.reason);
    EXPECT_FALSE(img.valid());
    EXPECT_EQ(img.width(), 0);
  }
}

TEST_F(Decode, UnknownCriticalChunkIsNamedInTheMessage) {
  for (const char *type : {"ABCD", "Zz9Q"}) {
    const std::string path = dir.file(std::string(type) + ".png");
    tamsel::test::write_file(path, png_with_critical_chunk(type));
    Image img;
    EXPECT_EQ(load_image(path.c_str(), img), 0) << type;
    EXPECT_EQ(std::string(err_text()),
              "cannot decode '" + path + "': " + type + " PNG chunk not known");
    EXPECT_FALSE(img.valid());
  }
}

// The decoder's failure reason is per thread, the chunk named in it too:
// another thread's failure must not rewrite it.
TEST(DecoderFailureReason, UnknownChunkMessageIsNotSharedBetweenThreads) {
  const Bytes mine = png_with_critical_chunk("ABCD");
  const Bytes theirs = png_with_critical_chunk("WXYZ");
  int w = 0;
  int h = 0;
  int channels = 0;
  ASSERT_EQ(stbi_load_from_memory(mine.data(), static_cast<int>(mine.size()), &w, &h, &channels, 4),
            nullptr);
  ASSERT_STREQ(stbi_failure_reason(), "ABCD PNG chunk not known");
  std::string other;
  std::thread([&] {
    int tw = 0;
    int th = 0;
    int tc = 0;
    if (stbi_load_from_memory(theirs.data(), static_cast<int>(theirs.size()), &tw, &th, &tc, 4) ==
        nullptr) {
      other = stbi_failure_reason();
    }
  }).join();
  EXPECT_EQ(other, "WXYZ PNG chunk not known");
  EXPECT_STREQ(stbi_failure_reason(), "ABCD PNG chunk not known");
}

TEST_F(Decode, FormatComesFromTheContentNotTheName) {
  const std::string path = dir.file("really-a-png.jpg");
  const Bytes pixels = tamsel::test::distinct_pixels(3, 2);
  tamsel::test::write_png(path, 3, 2, pixels);
  Image img;
  ASSERT_EQ(load_image(path.c_str(), img), 1);
  EXPECT_EQ(Bytes(img.pixels(), img.pixels() + img.byte_count()), pixels);
}

TEST_F(Decode, GreyAndGreyAlphaExpandToRgba) {
  const std::string grey = dir.file("grey.png");
  const std::string grey_alpha = dir.file("grey-alpha.png");
  tamsel::test::write_png(grey, 2, 1, {10, 200}, 1);
  tamsel::test::write_png(grey_alpha, 2, 1, {10, 0, 200, 77}, 2);
  Image img;
  ASSERT_EQ(load_image(grey.c_str(), img), 1);
  EXPECT_EQ(Bytes(img.pixels(), img.pixels() + 8), (Bytes{10, 10, 10, 255, 200, 200, 200, 255}));
  ASSERT_EQ(load_image(grey_alpha.c_str(), img), 1);
  EXPECT_EQ(Bytes(img.pixels(), img.pixels() + 8), (Bytes{10, 10, 10, 0, 200, 200, 200, 77}));
}

TEST_F(Decode, SixteenBitSamplesKeepTheirHighByte) {
  // High and low bytes differ in every sample, so a swapped read shows.
  const std::vector<std::uint16_t> rgb = {0x1234, 0xAB01, 0x00FF, 0xFE10, 0x8000, 0x7F7F};
  const std::vector<std::uint16_t> grey = {0x1234, 0xFE10};
  const Bytes expect_rgb = {0x12, 0xAB, 0x00, 255, 0xFE, 0x80, 0x7F, 255};
  const Bytes expect_grey = {0x12, 0x12, 0x12, 255, 0xFE, 0xFE, 0xFE, 255};
  struct Case {
    const char *name;
    Bytes file;
    Bytes expected;
  } cases[] = {
      {"rgb16.png", png16(2, 1, 2, 3, rgb), expect_rgb},
      {"grey16.png", png16(2, 1, 0, 1, grey), expect_grey},
      {"rgb16.ppm", pnm16("P6", 2, 1, rgb), expect_rgb},
      {"grey16.pgm", pnm16("P5", 2, 1, grey), expect_grey},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file(c.name);
    tamsel::test::write_file(path, c.file);
    Image img;
    ASSERT_EQ(load_image(path.c_str(), img), 1) << c.name << ": " << err_text();
    EXPECT_EQ(Bytes(img.pixels(), img.pixels() + 8), c.expected) << c.name;
  }
}

TEST_F(Decode, AnimatedGifGivesItsFirstFrame) {
  const std::string path = dir.file("anim.gif");
  tamsel::test::write_file(path, two_frame_gif());
  Image img;
  ASSERT_EQ(load_image(path.c_str(), img), 1) << err_text();
  EXPECT_EQ(Bytes(img.pixels(), img.pixels() + 4), (Bytes{255, 0, 0, 255}));
}

// A bottom-up BMP with a 40-byte header at 16 (5-5-5), 24 or 32 bits per
// pixel, whose pixel data start after a colour table of table_entries and a
// further gap of gap_bytes: both are allowed at these depths.
Bytes direct_colour_bmp(int bpp, int w, int h, const Bytes &rgba, int table_entries,
                        int gap_bytes) {
  const int row_bytes = (w * bpp / 8 + 3) / 4 * 4;
  const std::uint32_t offset = 14 + 40 + 4 * table_entries + gap_bytes;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(row_bytes * h);
  Bytes out = {'B', 'M'};
  auto le = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
  };
  le(offset + data_bytes, 4);
  le(0, 4);
  le(offset, 4);
  le(40, 4);
  le(static_cast<std::uint32_t>(w), 4);
  le(static_cast<std::uint32_t>(h), 4);
  le(1, 2);
  le(static_cast<std::uint32_t>(bpp), 2);
  le(0, 4); // no compression: the default masks
  le(data_bytes, 4);
  le(2835, 4);
  le(2835, 4);
  le(static_cast<std::uint32_t>(table_entries), 4);
  le(0, 4);
  for (int i = 0; i < table_entries; ++i) {
    le(0x00FFFFFFU - static_cast<std::uint32_t>(i) * 0x010203U, 4); // anything but pixels
  }
  out.insert(out.end(), static_cast<std::size_t>(gap_bytes), 0xEE);
  for (int y = h - 1; y >= 0; --y) {
    const std::size_t row_start = out.size();
    for (int x = 0; x < w; ++x) {
      const unsigned char *p = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
      if (bpp == 16) {
        le(static_cast<std::uint32_t>((p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)), 2);
      } else {
        out.insert(out.end(), {p[2], p[1], p[0]});
        if (bpp == 32) {
          out.push_back(0);
        }
      }
    }
    out.resize(row_start + static_cast<std::size_t>(row_bytes), 0);
  }
  return out;
}

TEST_F(Decode, DirectColourBmpIsReadFromItsPixelDataOffset) {
  constexpr int w = 5;
  constexpr int h = 3;
  const Bytes source = tamsel::test::distinct_pixels(w, h);
  // What each depth keeps of a colour: 5 bits widened by repeating the top
  // bits at 16 bits per pixel, every bit at 24 and 32 (alpha 255 at 32, since
  // the file's alpha bytes are all zero).
  auto expected_for = [&source](int bpp) {
    Bytes out = source;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (bpp == 16 && i % 4 != 3) {
        const unsigned v = out[i] >> 3;
        out[i] = static_cast<unsigned char>(v << 3 | v >> 2);
      }
    }
    return out;
  };
  struct Case {
    int bpp;
    int table_entries;
    int gap_bytes;
  };
  for (const Case &c : {Case{16, 0, 0}, Case{16, 2, 0}, Case{16, 256, 0}, Case{16, 0, 6},
                        Case{24, 0, 0}, Case{24, 3, 0}, Case{24, 256, 0}, Case{24, 0, 2},
                        Case{32, 0, 0}, Case{32, 1, 0}, Case{32, 16, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << c.bpp << " bits, " << c.table_entries << " table entries, gap " << c.gap_bytes);
    const std::string path = dir.file("direct.bmp");
    tamsel::test::write_file(path,
                             direct_colour_bmp(c.bpp, w, h, source, c.table_entries, c.gap_bytes));
    Image img;
    ASSERT_EQ(load_image(path.c_str(), img), 1) << err_text();
    ASSERT_EQ(img.width(), w);
    ASSERT_EQ(img.height(), h);
    EXPECT_EQ(Bytes(img.pixels(), img.pixels() + img.byte_count()), expected_for(c.bpp));
  }
}

// A bottom-up BMP of 1, 4 or 8 bits per pixel with an OS/2 (12-byte) header,
// whose palette entries are three bytes, or a Windows (40-byte) one, whose
// entries are four; pixels holds one palette index a pixel.
Bytes palette_bmp(int header_size, int bpp, int w, int h, const Bytes &rgb_palette,
                  const Bytes &indices) {
  const int entry_size = header_size == 12 ? 3 : 4;
  const int entries = static_cast<int>(rgb_palette.size() / 3);
  const int row_bytes = (w * bpp + 31) / 32 * 4;
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + header_size + entry_size * entries);
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(row_bytes * h);
  Bytes out = {'B', 'M'};
  auto le = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
  };
  le(offset + data_bytes, 4);
  le(0, 4);
  le(offset, 4);
  le(static_cast<std::uint32_t>(header_size), 4);
  const int side_bytes = header_size == 12 ? 2 : 4;
  le(static_cast<std::uint32_t>(w), side_bytes);
  le(static_cast<std::uint32_t>(h), side_bytes);
  le(1, 2);
  le(static_cast<std::uint32_t>(bpp), 2);
  if (header_size == 40) {
    le(0, 4);
    le(data_bytes, 4);
    le(2835, 4);
    le(2835, 4);
    le(static_cast<std::uint32_t>(entries), 4);
    le(0, 4);
  }
  for (int i = 0; i < entries; ++i) {
    out.insert(out.end(), {rgb_palette[static_cast<size_t>(3 * i + 2)],
                           rgb_palette[static_cast<size_t>(3 * i + 1)],
                           rgb_palette[static_cast<size_t>(3 * i)]});
    if (entry_size == 4) {
      out.push_back(0);
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    Bytes row(static_cast<size_t>(row_bytes), 0);
    for (int x = 0; x < w; ++x) {
      const int bit = x * bpp;
      const unsigned index = indices[static_cast<size_t>(y * w + x)];
      row[static_cast<size_t>(bit / 8)] |= static_cast<unsigned char>(index << (8 - bpp - bit % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Fills a stretch of the stack with a pattern, so that a decoder reading stack
// memory it never wrote finds that pattern rather than zeros by chance.
[[gnu::noinline]] void scribble_on_the_stack(unsigned char pattern) {
  volatile unsigned char block[64 * 1024];
  for (auto &b : block) {
    b = pattern;
  }
}

// Every palette entry the file gives is read as the format defines it (three
// bytes an entry after a 12-byte header), and an index beyond them is opaque
// black, whatever the stack held: the same file decodes to the same bytes.
TEST_F(Decode, PaletteBmpGivesItsOwnColoursAndBlackBeyondThem) {
  constexpr int w = 7;
  constexpr int h = 3;
  struct Case {
    const char *name;
    int header_size;
    int bpp;
    int entries; // colours the file declares
  } cases[] = {
      {"OS/2 1-bit", 12, 1, 2},
      {"OS/2 4-bit", 12, 4, 16},
      {"OS/2 8-bit", 12, 8, 256},
      {"OS/2 4-bit, 5 colours", 12, 4, 5},
      {"OS/2 8-bit, 3 colours", 12, 8, 3},
      {"Windows 1-bit, 1 colour", 40, 1, 1},
      {"Windows 4-bit, 2 colours", 40, 4, 2},
      {"Windows 8-bit, 3 colours", 40, 8, 3},
      {"Windows 8-bit", 40, 8, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes palette;
    for (int i = 0; i < c.entries; ++i) {
      palette.insert(palette.end(),
                     {static_cast<unsigned char>(200 - i / 2), static_cast<unsigned char>(17 + i),
                      static_cast<unsigned char>(255 - i)});
    }
    Bytes indices;
    Bytes expected;
    for (int i = 0; i < w * h; ++i) {
      // the highest index the depth can hold first, then a spread of others
      const int index = ((1 << c.bpp) - 1 + i * 37) % (1 << c.bpp);
      indices.push_back(static_cast<unsigned char>(index));
      if (index < c.entries) {
        expected.insert(expected.end(), palette.begin() + 3 * index,
                        palette.begin() + 3 * index + 3);
      } else {
        expected.insert(expected.end(), {0, 0, 0});
      }
      expected.push_back(255);
    }
    const std::string path = dir.file("palette.bmp");
    tamsel::test::write_file(path, palette_bmp(c.header_size, c.bpp, w, h, palette, indices));
    for (unsigned char pattern : {0xA5, 0x3C, 0xFF}) {
      scribble_on_the_stack(pattern);
      Image img;
      ASSERT_EQ(load_image(path.c_str(), img), 1) << err_text();
      ASSERT_EQ(img.width(), w);
      ASSERT_EQ(img.height(), h);
      EXPECT_EQ(Bytes(img.pixels(), img.pixels() + img.byte_count()), expected)
          << "after the stack held " << int{pattern};
    }
  }
}

// --- encoding --------------------------------------------------------------

TEST(OutputFormat, ExtensionAfterTheLastDotOfTheWholePath) {
  struct Case {
    const char *path;
    OutputFormat format;
  } cases[] = {
      {"thumb.JPG", OutputFormat::jpeg},    {"thumb.Jpeg", OutputFormat::jpeg},
      {"thumb.jpg", OutputFormat::jpeg},    {"thumb.BMP", OutputFormat::bmp},
      {"thumb.png", OutputFormat::png},     {"thumb.gif", OutputFormat::png},
      {"thumb.tga", OutputFormat::tga},     {"thumb.WebP", OutputFormat::webp},
      {"thumb.tiff", OutputFormat::png},    {"thumb.heic", OutputFormat::png},
      {"thumb.webpx", OutputFormat::png},   {"thumb.tg", OutputFormat::png},
      {"thumb.jpg.png", OutputFormat::png}, {"thumb.png.jpg", OutputFormat::jpeg},
      {"thumb", OutputFormat::png},         {"thumb.", OutputFormat::png},
      {"out.d/thumb", OutputFormat::png},   {"out.d/thumb.bmp", OutputFormat::bmp},
      {"thumb.jpgx", OutputFormat::png},    {"thumb.bm", OutputFormat::png},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(output_format(c.path), c.format) << c.path;
  }
}

TEST(Flatten, ColoursAreBlendedOntoWhiteWithRounding) {
  struct Case {
    unsigned char value, alpha, expected;
  } cases[] = {
      {0, 255, 0},     {77, 255, 77}, {200, 0, 255}, {0, 0, 255},     {0, 128, 127},
      {255, 128, 255}, {10, 200, 63}, {0, 1, 254},   {255, 255, 255},
  };
  for (const Case &c : cases) {
    const unsigned char rgba[4] = {c.value, c.value, c.value, c.alpha};
    unsigned char rgb[3] = {1, 2, 3};
    flatten_onto_white(rgba, rgb, 1);
    EXPECT_EQ(rgb[0], c.expected) << int(c.value) << " at alpha " << int(c.alpha);
    EXPECT_EQ(rgb[1], c.expected);
    EXPECT_EQ(rgb[2], c.expected);
  }
}

TEST(Flatten, EveryColourAtEveryAlphaMatchesTheFormula) {
  // All 65536 pairs, in runs whose lengths leave every remainder of four, so
  // the pixels taken four at a time and the last ones alone are all checked.
  Bytes rgba;
  Bytes expected;
  for (unsigned alpha = 0; alpha < 256; ++alpha) {
    for (unsigned value = 0; value < 256; ++value) {
      const unsigned char px[4] = {
          static_cast<unsigned char>(value), static_cast<unsigned char>(255 - value),
          static_cast<unsigned char>(value ^ 0x5A), static_cast<unsigned char>(alpha)};
      rgba.insert(rgba.end(), px, px + 4);
      for (int c = 0; c < 3; ++c) {
        expected.push_back(
            static_cast<unsigned char>(((255 - alpha) * 255 + px[c] * alpha + 127) / 255));
      }
    }
  }
  const std::int64_t total = static_cast<std::int64_t>(rgba.size() / 4);
  for (std::int64_t length : {total, total - 1, total - 2, total - 3, std::int64_t{3}}) {
    Bytes rgb(static_cast<size_t>(length) * 3 + 1, 0xEE);
    flatten_onto_white(rgba.data(), rgb.data(), length);
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end() - 1, expected.begin())) << length;
    EXPECT_EQ(rgb.back(), 0xEE) << "nothing written past pixel " << length;
  }
}

TEST(Flatten, EachPixelAloneMatchesTheFormula) {
  // A call for fewer than four pixels takes them one at a time; every pair of
  // colour and alpha goes through that path here.
  for (unsigned alpha = 0; alpha < 256; ++alpha) {
    for (unsigned value = 0; value < 256; ++value) {
      const unsigned char px[4] = {
          static_cast<unsigned char>(value), static_cast<unsigned char>(255 - value),
          static_cast<unsigned char>(value ^ 0x5A), static_cast<unsigned char>(alpha)};
      unsigned char rgb[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      flatten_onto_white(px, rgb, 1);
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(rgb[c], ((255 - alpha) * 255 + px[c] * alpha + 127) / 255)
            << "value " << int{px[c]} << " at alpha " << alpha;
      }
      ASSERT_EQ(rgb[3], 0xEE);
    }
  }
}

class Encode : public ::testing::Test {
protected:
  TempDir dir;
  long blocks_before = 0;
  Bytes pixels = tamsel::test::distinct_pixels(5, 3);
  Image img{5, 3, nullptr};
  void SetUp() override {
    for (size_t i = 3; i < pixels.size(); i += 4) {
      pixels[i] = static_cast<unsigned char>(i * 17); // every alpha differs
    }
    auto *copy = static_cast<unsigned char *>(heap_alloc(pixels.size()));
    std::copy(pixels.begin(), pixels.end(), copy);
    img = Image{5, 3, copy};
    test_hooks::reset();
    blocks_before = test_hooks::live_blocks();
  }
  void TearDown() override {
    test_hooks::reset();
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before) << "a block leaked";
  }
  // Names of everything in the folder, to catch stray temporary files.
  std::vector<std::string> listing() const { return tamsel::test::names_in(dir.path()); }
};

TEST_F(Encode, PngKeepsEveryByteAndJpegBmpAreFlattenedOntoWhite) {
  const std::string png = dir.file("t.png");
  ASSERT_EQ(save_image(png.c_str(), img), 1);
  EXPECT_EQ(tamsel::test::signature(png), "png");
  const auto decoded = tamsel::test::decode(png);
  EXPECT_EQ(decoded.rgba, pixels);

  Bytes flattened(static_cast<size_t>(5 * 3 * 3));
  flatten_onto_white(pixels.data(), flattened.data(), 15);
  const std::string bmp = dir.file("t.Bmp");
  ASSERT_EQ(save_image(bmp.c_str(), img), 1);
  EXPECT_EQ(tamsel::test::signature(bmp), "bmp");
  const auto bmp_pixels = tamsel::test::decode(bmp);
  ASSERT_EQ(bmp_pixels.w, 5);
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(bmp_pixels.rgba[i * 4], flattened[i * 3]);
    EXPECT_EQ(bmp_pixels.rgba[i * 4 + 2], flattened[i * 3 + 2]);
    EXPECT_EQ(bmp_pixels.rgba[i * 4 + 3], 255);
  }

  const std::string jpeg = dir.file("t.JPEG");
  ASSERT_EQ(save_image(jpeg.c_str(), img), 1);
  EXPECT_EQ(tamsel::test::signature(jpeg), "jpeg");
  EXPECT_EQ(tamsel::test::decode(jpeg).w, 5);
  EXPECT_EQ(listing(), (std::vector<std::string>{"t.Bmp", "t.JPEG", "t.png"}));
}

// TGA keeps every RGBA byte (run-length coded); WebP keeps every alpha value
// in its lossless alpha plane and the colour of opaque pixels within lossy
// coding's error, and drops the plane of a picture without transparency.
TEST_F(Encode, TgaKeepsEveryByteAndWebpKeepsItsAlphaExactly) {
  const std::string tga = dir.file("t.TGA");
  ASSERT_EQ(save_image(tga.c_str(), img), 1) << err_text();
  EXPECT_EQ(tamsel::test::signature(tga), "tga");
  EXPECT_EQ(tamsel::test::decode(tga).rgba, pixels);

  // A 16 x 16 picture of smooth colour, alpha rising along the rows.
  Bytes smooth(16 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      unsigned char *p = smooth.data() + (y * 16 + x) * 4;
      p[0] = static_cast<unsigned char>(40 + x * 8);
      p[1] = static_cast<unsigned char>(200 - y * 6);
      p[2] = 90;
      p[3] = static_cast<unsigned char>(y < 8 ? 255 : 255 - (y - 7) * 28);
    }
  }
  for (const bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque" : "with alpha");
    Bytes source = smooth;
    for (std::size_t i = 3; opaque && i < source.size(); i += 4) {
      source[i] = 255;
    }
    auto *copy = static_cast<unsigned char *>(heap_alloc(source.size()));
    std::copy(source.begin(), source.end(), copy);
    const Image picture{16, 16, copy};
    const std::string webp = dir.file(opaque ? "opaque.webp" : "alpha.WEBP");
    ASSERT_EQ(save_image(webp.c_str(), picture), 1) << err_text();
    const Bytes file = tamsel::test::read_file(webp);
    EXPECT_EQ(std::search(file.begin(), file.end(), "ALPH", "ALPH" + 4) != file.end(), !opaque);
    const auto decoded = tamsel::test::decode(webp);
    ASSERT_EQ(decoded.w, 16);
    ASSERT_EQ(decoded.h, 16);
    for (std::size_t i = 0; i < source.size(); i += 4) {
      EXPECT_EQ(decoded.rgba[i + 3], source[i + 3]) << "pixel " << i / 4;
      for (std::size_t c = 0; c < 3 && source[i + 3] == 255; ++c) {
        EXPECT_NEAR(decoded.rgba[i + c], source[i + c], 12) << "pixel " << i / 4;
      }
    }
  }
}

// A BMP's pixels are its picture flattened onto white by the formula, the
// last pixels of a count that is not a multiple of four included.
TEST_F(Encode, BmpOfSevenPixelsIsFlattenedByTheFormula) {
  const Bytes seven = {0,  0, 0,  128, 255, 255, 255, 128, 10, 20,  30,  200, 200, 100,
                       50, 1, 77, 88,  99,  254, 1,   2,   3,  127, 250, 5,   128, 129};
  auto *copy = static_cast<unsigned char *>(heap_alloc(seven.size()));
  std::copy(seven.begin(), seven.end(), copy);
  const Image picture{7, 1, copy};
  const std::string bmp = dir.file("seven.bmp");
  ASSERT_EQ(save_image(bmp.c_str(), picture), 1) << err_text();
  const auto decoded = tamsel::test::decode(bmp);
  ASSERT_EQ(decoded.w, 7);
  for (size_t i = 0; i < 7; ++i) {
    const unsigned alpha = seven[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(decoded.rgba[i * 4 + c],
                ((255 - alpha) * 255 + seven[i * 4 + c] * alpha + 127) / 255)
          << "pixel " << i << ", channel " << c;
    }
  }
}

// JPEG is written at quality 90: its quantisation tables are the standard
// luminance and chrominance tables scaled by 200 - 2 * 90 percent (rounded,
// at least 1), stored in zig-zag order.
TEST_F(Encode, JpegHasTheQuantisationTablesOfQuality90) {
  static constexpr int kLuminance[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static constexpr int kChrominance[64] = {
      17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
      99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static constexpr int kZigZag[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  auto scaled = [](const int *table) {
    Bytes out;
    for (int k = 0; k < 64; ++k) {
      const int q = (table[kZigZag[k]] * (200 - 2 * 90) + 50) / 100;
      out.push_back(static_cast<unsigned char>(q < 1 ? 1 : (q > 255 ? 255 : q)));
    }
    return out;
  };
  const std::string jpeg = dir.file("q.jpg");
  ASSERT_EQ(save_image(jpeg.c_str(), img), 1) << err_text();
  const Bytes file = tamsel::test::read_file(jpeg);
  std::vector<Bytes> tables(2);
  for (std::size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA;) {
    const std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (file[at + 1] == 0xDB) { // DQT: one or more 8-bit tables
      for (std::size_t t = at + 4; t + 65 <= at + 2 + length && t + 65 <= file.size(); t += 65) {
        ASSERT_EQ(file[t] >> 4, 0) << "8-bit table";
        ASSERT_LT(file[t] & 15, 2);
        tables[file[t] & 15] = Bytes(file.begin() + static_cast<std::ptrdiff_t>(t) + 1,
                                     file.begin() + static_cast<std::ptrdiff_t>(t) + 65);
      }
    }
    at += 2 + length;
  }
  EXPECT_EQ(tables[0], scaled(kLuminance));
  EXPECT_EQ(tables[1], scaled(kChrominance));
}

// The bytes a sink receives are the file's, and a format given outright wins
// over the name's.
TEST_F(Encode, SinkAndExplicitFormatGiveTheFilesBytes) {
  struct Case {
    const char *name;
    tamsel::internal::OutputFormat format;
  };
  const Case cases[] = {{"t.png", tamsel::internal::OutputFormat::png},
                        {"t.jpg", tamsel::internal::OutputFormat::jpeg},
                        {"t.bmp", tamsel::internal::OutputFormat::bmp},
                        {"t.tga", tamsel::internal::OutputFormat::tga},
                        {"t.webp", tamsel::internal::OutputFormat::webp}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string named = dir.file(c.name);
    ASSERT_EQ(save_image(named.c_str(), img), 1);
    Bytes received;
    auto collect = [](void *context, const void *data, std::size_t size) {
      const auto *bytes = static_cast<const unsigned char *>(data);
      static_cast<Bytes *>(context)->insert(static_cast<Bytes *>(context)->end(), bytes,
                                            bytes + size);
      return true;
    };
    ASSERT_EQ(tamsel::internal::encode_image(img, c.format, collect, &received), 1);
    EXPECT_EQ(received, tamsel::test::read_file(named));
    const std::string unnamed = dir.file(std::string(c.name) + ".data");
    ASSERT_EQ(tamsel::internal::save_image_as(unnamed.c_str(), img, c.format), 1);
    EXPECT_EQ(tamsel::test::read_file(unnamed), received);
    // A sink that refuses stops the encoding with a failure.
    auto refuse = [](void *, const void *, std::size_t) { return false; };
    EXPECT_EQ(tamsel::internal::encode_image(img, c.format, refuse, nullptr), 0);
  }
}

TEST_F(Encode, MissingDirectoryFailsForEveryFormat) {
  for (const char *name :
       {"no/such/t.png", "no/such/t.jpg", "no/such/t.bmp", "no/such/t.tga", "no/such/t.webp"}) {
    const std::string path = dir.file(name);
    EXPECT_EQ(save_image(path.c_str(), img), 0);
    EXPECT_EQ(std::string(err_text()), "cannot encode '" + path + "' (check the extension)");
  }
}

TEST_F(Encode, ExistingDestinationIsReplacedWithUmaskPermissions) {
  const std::string path = dir.file("t.png");
  tamsel::test::write_text(path, "old contents");
  chmod(path.c_str(), 0600);
  const mode_t old_mask = umask(022);
  const int ok = save_image(path.c_str(), img);
  umask(old_mask);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(tamsel::test::decode(path).rgba, pixels);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644U);
  EXPECT_EQ(listing(), std::vector<std::string>{"t.png"});
}

TEST_F(Encode, FailedWriteKeepsTheEarlierDestinationAndLeavesNoTemporaryFile) {
  for (const char *name : {"t.png", "t.jpg", "t.bmp"}) {
    const std::string path = dir.file(name);
    tamsel::test::write_text(path, "earlier thumbnail");
    test_hooks::fail_write(1);
    EXPECT_EQ(save_image(path.c_str(), img), 0) << name;
    EXPECT_EQ(std::string(err_text()), "cannot encode '" + path + "' (check the extension)");
    const Bytes kept = tamsel::test::read_file(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier thumbnail") << name;
    std::filesystem::remove(path);
    EXPECT_TRUE(listing().empty()) << name;
  }
}

TEST_F(Encode, SymbolicLinkIsReplacedNotWrittenThrough) {
  const std::string target = dir.file("target.txt");
  const std::string link = dir.file("link.png");
  tamsel::test::write_text(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(save_image(link.c_str(), img), 1);
  const Bytes kept = tamsel::test::read_file(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(tamsel::test::decode(link).rgba, pixels);
}

// A writable file in a directory that takes no new file is still written, in
// place, as it always could be. Root may create files anywhere, so the save
// runs in a child that has given up root (or as the unprivileged user itself).
TEST_F(Encode, WritableFileInReadOnlyDirectoryIsWrittenInPlace) {
  const uid_t nobody = 65534;
  const std::string locked = dir.file("locked");
  const std::string path = locked + "/t.png";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  tamsel::test::write_text(path, "earlier thumbnail");
  chmod(path.c_str(), 0666);
  chmod(locked.c_str(), 0555);
  chmod(dir.path().c_str(), 0755);
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_root && (setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(3);
    }
    const bool refused = ::access(locked.c_str(), W_OK) != 0;
    _exit(!refused ? 2 : save_image(path.c_str(), img) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the directory was writable after all";
  ASSERT_NE(WEXITSTATUS(status), 3) << "cannot drop root";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tamsel::test::decode(path).rgba, pixels);
  EXPECT_EQ(tamsel::test::names_in(locked), std::vector<std::string>{"t.png"});
}

// A named pipe in the test's own folder stands for every device: writing
// /dev/null itself would, as root, replace the system's node if the rule
// regressed.
TEST_F(Encode, PipesAreWrittenThroughNotReplaced) {
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that is already there, so the writer's open does not block; the
  // thumbnail is far smaller than the pipe's buffer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int saved = save_image(fifo.c_str(), img);
  Bytes received(65536);
  const ssize_t got = ::read(reader, received.data(), received.size());
  ::close(reader);
  ASSERT_EQ(saved, 1) << err_text();
  ASSERT_GT(got, 8);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(listing(), std::vector<std::string>{"pipe.png"});
}

TEST_F(Encode, ScratchBufferFailureReportsOutOfMemoryAndWritesNothing) {
  for (const char *name : {"t.jpg", "t.bmp"}) {
    const std::string path = dir.file(name);
    test_hooks::fail_allocation(1);
    EXPECT_EQ(save_image(path.c_str(), img), 0);
    EXPECT_STREQ(err_text(), "out of memory");
    EXPECT_FALSE(tamsel::test::exists(path));
  }
}

} // namespace
