// A declared size that no file of the file's length could encode is refused
// before decoding: bombs of a few bytes fail at once with their size and
// length, while the densest files each encoder makes, and pictures cut short,
// still decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/plausible.hpp"
#include "error.hpp"
#include "image_io.hpp"
#include "reference_pipeline.hpp"
#include "stb_image_write.h"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;

void put16le(Bytes &out, int v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void put16be(Bytes &out, int v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void put32be(Bytes &out, std::uint32_t v) {
  put16be(out, static_cast<int>(v >> 16));
  put16be(out, static_cast<int>(v & 0xFFFF));
}

// Least significant bit first, as deflate and GIF's LZW pack their codes.
struct BitWriter {
  Bytes bytes;
  std::uint32_t pending = 0;
  int count = 0;
  void put(std::uint32_t value, int bits) {
    pending |= value << count;
    count += bits;
    while (count >= 8) {
      bytes.push_back(static_cast<unsigned char>(pending));
      pending >>= 8;
      count -= 8;
    }
  }
  Bytes finish() {
    if (count > 0) {
      bytes.push_back(static_cast<unsigned char>(pending));
    }
    return bytes;
  }
};

// An RLE TGA of one grey run packet per 128 pixels (pixels % 128 == 0), the
// densest TGA; runs = 0 leaves only the header.
Bytes rle_tga(int w, int h, std::int64_t runs) {
  Bytes file = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16le(file, w);
  put16le(file, h);
  file.push_back(8);
  file.push_back(0);
  for (std::int64_t i = 0; i < runs; ++i) {
    file.push_back(0xFF);
    file.push_back(90);
  }
  return file;
}

// A GIF of one colour whose LZW codes each extend the string before by one
// pixel, as a solid picture's encoder does, so that a code of 12 bits yields
// thousands of pixels. pixels = 0 leaves the header and an empty raster.
Bytes solid_gif(int w, int h, std::int64_t pixels) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(file, w);
  put16le(file, h);
  file.insert(file.end(), {0x80, 0, 0, 40, 80, 120, 0, 0, 0}); // 2-colour table
  file.push_back(0x2C);
  put16le(file, 0);
  put16le(file, 0);
  put16le(file, w);
  put16le(file, h);
  file.push_back(0);
  file.push_back(2); // minimum code size: clear 4, end 5
  BitWriter bits;
  int codesize = 3;
  int avail = 6;
  int oldcode = -1;
  bits.put(4, codesize);
  for (std::int64_t left = pixels; left > 0;) {
    if (oldcode >= 0 && avail > 4095) {
      bits.put(4, codesize);
      codesize = 3;
      avail = 6;
      oldcode = -1;
    }
    // After a clear, entry k (from 6 on) is the run of k - 4 pixels.
    int code = 0;
    std::int64_t length = 1;
    if (oldcode >= 0) {
      const std::int64_t longest = avail - 4;
      length = left < longest ? left : longest;
      code = length == longest ? avail : (length == 1 ? 0 : static_cast<int>(length) + 4);
      ++avail;
    }
    bits.put(static_cast<std::uint32_t>(code), codesize);
    left -= length;
    if ((avail & ((1 << codesize) - 1)) == 0 && avail <= 0x0FFF) {
      ++codesize;
    }
    oldcode = code;
  }
  bits.put(5, codesize);
  const Bytes raster = bits.finish();
  for (std::size_t at = 0; at < raster.size(); at += 255) {
    const std::size_t block = std::min<std::size_t>(255, raster.size() - at);
    file.push_back(static_cast<unsigned char>(block));
    file.insert(file.end(), raster.begin() + static_cast<std::ptrdiff_t>(at),
                raster.begin() + static_cast<std::ptrdiff_t>(at + block));
  }
  file.insert(file.end(), {0, 0x3B});
  return file;
}

// A progressive JPEG: SOF2 of the given components, one-bit Huffman codes,
// and for the first component a DC scan of one bit per block when dc_scan.
// Without it only the headers exist, which the decoder fills in.
Bytes progressive_jpeg(int w, int h, int components, bool dc_scan) {
  Bytes file = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  file.insert(file.end(), 64, 1);
  if (components == 4) { // Adobe marker: CMYK, no transform
    file.insert(file.end(), {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  }
  file.insert(file.end(), {0xFF, 0xC2});
  put16be(file, 8 + 3 * components);
  file.push_back(8);
  put16be(file, h);
  put16be(file, w);
  file.push_back(static_cast<unsigned char>(components));
  for (int c = 1; c <= components; ++c) {
    file.insert(file.end(), {static_cast<unsigned char>(c), 0x11, 0});
  }
  if (dc_scan) {
    file.insert(file.end(), {0xFF, 0xC4, 0, 20, 0x00, 1});
    file.insert(file.end(), 16, 0); // 15 more counts and the symbol 0
    file.insert(file.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    const std::int64_t blocks = std::int64_t{(w + 7) / 8} * ((h + 7) / 8);
    file.insert(file.end(), static_cast<std::size_t>((blocks + 7) / 8), 0);
  }
  file.insert(file.end(), {0xFF, 0xD9});
  return file;
}

// A PNG whose IDAT is a fixed-Huffman deflate stream of matches of 258 zero
// bytes (13 bits each). With a declared size it cannot fill, nothing but its
// length tells it from a valid file before inflating.
Bytes png_of_matches(int w, int h, int colour_type, std::int64_t matches) {
  BitWriter deflate;
  deflate.put(1, 1);    // final block
  deflate.put(1, 2);    // fixed Huffman codes
  deflate.put(0x0C, 8); // literal 0 (00110000, sent reversed)
  for (std::int64_t i = 0; i < matches; ++i) {
    deflate.put(0xA3, 8); // length 258 (11000101, reversed)
    deflate.put(0, 5);    // distance 1
  }
  deflate.put(0, 7); // end of block
  Bytes zlib = {0x78, 0x01};
  const Bytes stream = deflate.finish();
  zlib.insert(zlib.end(), stream.begin(), stream.end());
  put32be(zlib, 1); // Adler-32 left wrong: the decoder does not check it

  auto chunk = [](Bytes &png, const char *type, const Bytes &data) {
    put32be(png, static_cast<std::uint32_t>(data.size()));
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32be(png, 0); // CRCs are not checked either
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32be(header, static_cast<std::uint32_t>(w));
  put32be(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {8, static_cast<unsigned char>(colour_type), 0, 0, 0});
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", {});
  return png;
}

// A PIC header of one mixed-run packet (both signatures, the size, the
// packet), cut after total bytes or padded with zeros to them.
Bytes pic_header(int w, int h, std::size_t total) {
  Bytes file = {0x53, 0x80, 0xF6, 0x34};
  file.resize(88, 0);
  file.insert(file.end(), {'P', 'I', 'C', 'T'});
  put16be(file, w);
  put16be(file, h);
  file.resize(104, 0);                      // ratio, fields, pad
  file.insert(file.end(), {0, 8, 2, 0xE0}); // last packet: 8 bits, mixed runs, RGB
  file.resize(total, 0);
  return file;
}

// A GIF whose canvas is larger than its one frame of 1 x 1 pixel, as editors
// write a picture placed on a page: 43 bytes whatever the canvas.
Bytes framed_gif(int canvas_w, int canvas_h) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(file, canvas_w);
  put16le(file, canvas_h);
  file.insert(file.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255}); // 2-colour table
  file.insert(file.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});       // graphic control
  file.push_back(0x2C);
  put16le(file, 0);
  put16le(file, 0);
  put16le(file, 1);
  put16le(file, 1);
  file.insert(file.end(), {0, 2, 2, 0x4C, 0x01, 0}); // LZW: clear, index 1, end
  file.push_back(0x3B);
  return file;
}

std::string outcome_of(const Bytes &file) {
  Image img;
  if (load_image_memory(file.data(), file.size(), "f", img) == 0) {
    return err_text();
  }
  return std::to_string(img.width()) + "x" + std::to_string(img.height());
}

class TooLargeForItsFile : public ::testing::Test {
protected:
  void SetUp() override { test_hooks::reset(); }
  void TearDown() override { test_hooks::reset(); }
};

TEST_F(TooLargeForItsFile, BombsAreRefusedWithTheirSizeAndLengthBeforeAnyLargeBlock) {
  const struct {
    const char *label;
    Bytes file;
    const char *message;
  } bombs[] = {
      {"RLE TGA", rle_tga(23170, 23170, 0),
       "image too large for its file: 23170x23170 in 18 bytes"},
      {"GIF", solid_gif(23170, 23170, 1), "image too large for its file: 23170x23170 in 35 bytes"},
      {"progressive CMYK JPEG", progressive_jpeg(25000, 25000, 4, false),
       "image too large for its file: 25000x25000 in 111 bytes"},
      // 768 MB of pixels (the decoder's own limit is 1 GB) from 81 KB.
      {"deflate bomb PNG", png_of_matches(16000, 16000, 2, 50000),
       "image too large for its file: 16000x16000 in 81316 bytes"},
      // The header probe gives up on PIC pictures above 2^28 pixels, which
      // the loader decodes all the same: their size is read from the header.
      {"PIC of 2 GB", pic_header(23170, 23170, 108),
       "image too large for its file: 23170x23170 in 108 bytes"},
      {"PIC one byte past its size fields", pic_header(23170, 23170, 97),
       "image too large for its file: 23170x23170 in 97 bytes"},
      {"PIC ending at its size fields, which the loader refuses at once",
       pic_header(23170, 23170, 96), "cannot decode 'f': bad file"},
      {"PIC too wide", pic_header(40000, 8000, 108), "image too large: 40000x8000"},
      {"PIC too high", pic_header(8000, 32769, 108), "image too large: 8000x32769"},
      {"GIF canvas just above the floor", framed_gif(4096, 4097),
       "image too large for its file: 4096x4097 in 43 bytes"},
  };
  for (const auto &bomb : bombs) {
    SCOPED_TRACE(bomb.label);
    // Any block the decoder asked for would fail and change the message.
    test_hooks::limit_allocation(std::size_t{1} << 20);
    const long blocks = test_hooks::live_blocks();
    EXPECT_EQ(outcome_of(bomb.file), bomb.message);
    EXPECT_EQ(test_hooks::live_blocks(), blocks);
  }
}

TEST_F(TooLargeForItsFile, TheDensestFilesOfEachFormatAndCutPicturesStillDecode) {
  std::vector<unsigned char> solid(std::size_t{2048} * 2048, 77);
  Bytes stb_png;
  Bytes stb_jpeg;
  auto append = [](void *context, void *data, int size) {
    auto *out = static_cast<Bytes *>(context);
    out->insert(out->end(), static_cast<unsigned char *>(data),
                static_cast<unsigned char *>(data) + size);
  };
  ASSERT_NE(stbi_write_png_to_func(append, &stb_png, 2048, 2048, 1, solid.data(), 0), 0);
  ASSERT_NE(stbi_write_jpg_to_func(append, &stb_jpeg, 2048, 2048, 1, solid.data(), 90), 0);
  // A picture with detail in every pixel, cut to a tenth as a transfer might.
  const Bytes detail = tamsel::test::distinct_pixels(640, 480);
  Bytes photo;
  ASSERT_NE(stbi_write_jpg_to_func(append, &photo, 640, 480, 4, detail.data(), 90), 0);
  photo.resize(photo.size() / 10);

  const struct {
    const char *label;
    Bytes file;
    const char *size;
  } dense[] = {
      {"solid PNG from the encoder", stb_png, "2048x2048"},
      {"solid JPEG from the encoder", stb_jpeg, "2048x2048"},
      {"RLE TGA of 128-pixel runs", rle_tga(2048, 2048, 2048 * 2048 / 128), "2048x2048"},
      {"GIF of ever longer LZW strings", solid_gif(2048, 2048, 2048 * 2048), "2048x2048"},
      {"progressive JPEG of one bit per block", progressive_jpeg(2048, 2048, 1, true), "2048x2048"},
      {"photo cut to a tenth", photo, "640x480"},
      {"GIF of a small frame on a 1920 x 1080 canvas", framed_gif(1920, 1080), "1920x1080"},
      {"GIF of a small frame on a 4000 x 3000 canvas", framed_gif(4000, 3000), "4000x3000"},
  };
  for (const auto &file : dense) {
    SCOPED_TRACE(file.label);
    EXPECT_EQ(outcome_of(file.file), file.size) << file.file.size() << " bytes";
  }
}

// Up to 64 MiB of RGBA a picture is never refused for its density, whatever
// its file's length; beyond that the bound holds.
TEST_F(TooLargeForItsFile, SmallPicturesAreNeverRefusedForTheirDensity) {
  const Bytes gif = framed_gif(1, 1);
  const struct {
    std::int64_t w, h;
    bool refused;
  } cases[] = {{4096, 4096, false},
               {4096, 4097, true},
               {16384, 1024, false},
               {16384, 1025, true},
               {1, 1, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(too_large_for_file(gif.data(), gif.size(), c.w, c.h), c.refused) << c.w << "x" << c.h;
  }
  // The floor is no bound of its own: a file long enough for its size
  // passes above it.
  EXPECT_FALSE(too_large_for_file(gif.data(), 4096, 4096, 4097));
}

} // namespace
