// The library's PNG decoder against stb, byte for byte: on
// generated files of every colour type, depth, transparency, filter and
// chunk layout, on the suite's PNG files, on a region of a picture, and on
// damaged files, which it must decline or decode exactly as stb
// does (never accepting one stb refuses).
#include "decode/png.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stb_image.h"
#include "stb_image_write.h"

namespace {

namespace png = tamsel::internal::png;
using tamsel::internal::ColumnSpan;
using tamsel::internal::ReadSet;
using tamsel::internal::RegionPixels;
using Bytes = std::vector<unsigned char>;

// A deterministic source of bytes for pixels and choices.
class Random {
public:
  explicit Random(std::uint32_t seed) : state_(seed * 2654435761U + 1) {}
  std::uint32_t next() {
    state_ = state_ * 1664525U + 1013904223U;
    return state_ >> 8;
  }
  unsigned char byte() { return static_cast<unsigned char>(next()); }

private:
  std::uint32_t state_;
};

// ---- A small PNG encoder with every filter and chunk layout under the
// test's control.

void put32(Bytes &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(v >> shift));
  }
}

void put_chunk(Bytes &out, const char *type, const Bytes &body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) {
    return a;
  }
  return pb <= pc ? b : c;
}

struct Layout {
  int level;      // zlib level; 0 stores
  int strategy;   // Z_DEFAULT_STRATEGY, Z_FIXED, ...
  int idat_split; // bytes per data chunk; 0 for one chunk
  bool empty_first_idat;
};

struct Picture {
  int color;
  int depth;
  int w;
  int h;
  Bytes raw; // unfiltered rows, packed as the file holds them
  Bytes palette;
  Bytes trns;
  bool interlaced = false;
};

int channels_of(int color) { return color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0); }

std::size_t row_bytes(const Picture &p) {
  const int channels = channels_of(p.color);
  return (static_cast<std::size_t>(p.w) * channels * p.depth + 7) / 8;
}

int filter_bpp(const Picture &p) {
  const int channels = channels_of(p.color);
  return p.depth < 8 ? 1 : channels * p.depth / 8;
}

// Filters row y with `filter`, given the unfiltered rows.
Bytes filter_row(const Picture &p, int y, int filter) {
  const std::size_t n = row_bytes(p);
  const int bpp = filter_bpp(p);
  const unsigned char *cur = p.raw.data() + y * n;
  const unsigned char *up = y > 0 ? cur - n : nullptr;
  Bytes out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const int a = k >= static_cast<std::size_t>(bpp) ? cur[k - bpp] : 0;
    const int b = up != nullptr ? up[k] : 0;
    const int c = up != nullptr && k >= static_cast<std::size_t>(bpp) ? up[k - bpp] : 0;
    int predictor = 0;
    switch (filter) {
    case 1:
      predictor = a;
      break;
    case 2:
      predictor = b;
      break;
    case 3:
      predictor = (a + b) / 2;
      break;
    case 4:
      predictor = paeth(a, b, c);
      break;
    default:
      break;
    }
    out[k] = static_cast<unsigned char>(cur[k] - predictor);
  }
  return out;
}

Bytes compress(const Bytes &data, const Layout &layout) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, layout.level, Z_DEFLATED, 15, 8, layout.strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The pixels (x0 + i * dx, y0 + j * dy) of p, as a picture of their own.
Picture sub_picture(const Picture &p, int x0, int y0, int dx, int dy) {
  Picture sub = p;
  sub.w = (p.w - x0 + dx - 1) / dx;
  sub.h = (p.h - y0 + dy - 1) / dy;
  const int pixel_bits = channels_of(p.color) * p.depth;
  const std::size_t n = row_bytes(p);
  const std::size_t sub_n = row_bytes(sub);
  sub.raw.assign(sub_n * std::max(sub.h, 0), 0);
  for (int j = 0; j < sub.h; ++j) {
    for (int i = 0; i < sub.w; ++i) {
      for (int b = 0; b < pixel_bits; ++b) {
        const std::size_t from = static_cast<std::size_t>(x0 + i * dx) * pixel_bits + b;
        const std::size_t to = static_cast<std::size_t>(i) * pixel_bits + b;
        const int bit = p.raw[(y0 + j * dy) * n + from / 8] >> (7 - from % 8) & 1;
        sub.raw[j * sub_n + to / 8] |= static_cast<unsigned char>(bit << (7 - to % 8));
      }
    }
  }
  return sub;
}

// `filter_of(y)` picks each row's filter (y counts the rows of every pass of
// an interlaced picture in turn).
template <typename FilterOf>
Bytes encode(const Picture &p, const Layout &layout, FilterOf filter_of) {
  Bytes scanlines;
  static constexpr int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr int kWhole[1][4] = {{0, 0, 1, 1}};
  int y = 0;
  for (const auto &pass :
       p.interlaced ? std::span<const int[4]>(kAdam7) : std::span<const int[4]>(kWhole)) {
    const Picture sub = sub_picture(p, pass[0], pass[1], pass[2], pass[3]);
    if (sub.w <= 0 || sub.h <= 0) {
      continue;
    }
    for (int j = 0; j < sub.h; ++j) {
      const int filter = filter_of(y++);
      scanlines.push_back(static_cast<unsigned char>(filter));
      const Bytes row = filter_row(sub, j, filter);
      scanlines.insert(scanlines.end(), row.begin(), row.end());
    }
  }
  const Bytes stream = compress(scanlines, layout);
  Bytes file = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes ihdr;
  put32(ihdr, static_cast<std::uint32_t>(p.w));
  put32(ihdr, static_cast<std::uint32_t>(p.h));
  ihdr.push_back(static_cast<unsigned char>(p.depth));
  ihdr.push_back(static_cast<unsigned char>(p.color));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(p.interlaced ? 1 : 0);
  put_chunk(file, "IHDR", ihdr);
  put_chunk(file, "tEXt", Bytes{'a', 0, 'b'});
  if (!p.palette.empty()) {
    put_chunk(file, "PLTE", p.palette);
  }
  if (!p.trns.empty()) {
    put_chunk(file, "tRNS", p.trns);
  }
  if (layout.empty_first_idat) {
    put_chunk(file, "IDAT", Bytes{});
  }
  const std::size_t piece = layout.idat_split > 0 ? layout.idat_split : stream.size();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t end = std::min(stream.size(), at + piece);
    put_chunk(file, "IDAT",
              Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  put_chunk(file, "IEND", Bytes{});
  return file;
}

// A w x h picture of random samples; with a colour key, about a quarter of
// the pixels take the key's value, so that the key is exercised.
Picture make_picture(int color, int depth, bool key, int w, int h, std::uint32_t seed) {
  Random random(seed);
  Picture p{color, depth, w, h, {}, {}, {}};
  const int channels = color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0);
  const int sample_bytes = depth == 16 ? 2 : 1;
  const bool colour_key = key && color != 3;
  if (colour_key) {
    for (int c = 0; c < channels; ++c) {
      const unsigned value = random.next() & ((1U << depth) - 1);
      p.trns.push_back(static_cast<unsigned char>(value >> 8));
      p.trns.push_back(static_cast<unsigned char>(value));
    }
  }
  if (color == 3) {
    // Fewer entries than indices, so that indices beyond the palette occur.
    const int entries = std::max(1, (1 << depth) * 3 / 4);
    for (int i = 0; i < entries * 3; ++i) {
      p.palette.push_back(random.byte());
    }
    if (key) {
      for (int i = 0; i < entries / 2 + 1; ++i) {
        p.trns.push_back(random.byte());
      }
    }
  }
  const std::size_t n = row_bytes(p);
  p.raw.assign(n * h, 0);
  for (int y = 0; y < h; ++y) {
    unsigned char *row = p.raw.data() + y * n;
    if (depth < 8) {
      for (std::size_t k = 0; k < n; ++k) {
        row[k] = random.byte();
      }
      if (colour_key && random.next() % 2 == 0) {
        // A run of the key's sample value across the row's first byte.
        const unsigned v =
            (static_cast<unsigned>(p.trns[0]) << 8 | p.trns[1]) & ((1U << depth) - 1);
        unsigned char b = 0;
        for (int i = 0; i < 8 / depth; ++i) {
          b = static_cast<unsigned char>((b << depth) | v);
        }
        row[0] = b;
      }
      continue;
    }
    for (int x = 0; x < w; ++x) {
      unsigned char *px = row + static_cast<std::size_t>(x) * channels * sample_bytes;
      const bool keyed = colour_key && random.next() % 4 == 0;
      for (int c = 0; c < channels; ++c) {
        for (int b = 0; b < sample_bytes; ++b) {
          unsigned char v = random.byte();
          if (keyed) {
            // trns holds each sample big-endian; 8-bit files compare the low byte.
            v = sample_bytes == 2 ? p.trns[c * 2 + b] : p.trns[c * 2 + 1];
          }
          px[c * sample_bytes + b] = v;
        }
      }
    }
  }
  return p;
}

// ---- Decoding both ways.

struct Decoded {
  bool ok = false;
  int w = 0;
  int h = 0;
  Bytes rgba;
};

Decoded reference(const Bytes &file) {
  tamsel::test::Picture picture = tamsel::test::decode_bytes(file.data(), file.size());
  return Decoded{picture.w != 0, picture.w, picture.h, std::move(picture.rgba)};
}

// The picture's size as the file's header gives it (0 x 0 when it has none).
void header_size(const Bytes &file, int &w, int &h) {
  w = 0;
  h = 0;
  if (file.size() >= 24) {
    const auto be = [&](std::size_t at) {
      return static_cast<std::uint32_t>(file[at]) << 24 |
             static_cast<std::uint32_t>(file[at + 1]) << 16 |
             static_cast<std::uint32_t>(file[at + 2]) << 8 | file[at + 3];
    };
    if (be(16) <= 4096 && be(20) <= 4096) {
      w = static_cast<int>(be(16));
      h = static_cast<int>(be(20));
    }
  }
}

struct FastDecoded {
  bool ok = false;
  const char *reason = nullptr;
  Bytes rgba;
};

// The whole picture through the library's decoder.
FastDecoded fast_whole(const Bytes &file, int w, int h) {
  FastDecoded d;
  Bytes pixels(static_cast<std::size_t>(w) * h * 4 + 1, 0xcd);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h) + 1);
  for (int r = 0; r < h; ++r) {
    rows[r] = pixels.data() + static_cast<std::size_t>(r) * w * 4;
  }
  const ColumnSpan span{0, w};
  std::int64_t offset = 0;
  const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
  const RegionPixels out{rows.data(), &offset};
  const auto result = png::decode(file.data(), file.size(), set, out);
  d.ok = result.decoded;
  d.reason = result.decline_reason;
  if (d.ok) {
    pixels.pop_back();
    d.rgba = std::move(pixels);
  }
  return d;
}

// Decodes with both; fails the test when the library's decoder accepted
// what stb refused or gave other bytes. Returns the decline
// reason, or null when the library's decoder took the file.
const char *compare(const Bytes &file, const std::string &what) {
  int w = 0;
  int h = 0;
  header_size(file, w, h);
  const Decoded ref = reference(file);
  const FastDecoded fast = fast_whole(file, w, h);
  if (!fast.ok) {
    return fast.reason != nullptr ? fast.reason : "(no reason)";
  }
  EXPECT_TRUE(ref.ok) << what << ": accepted a file stb refuses (" << stbi_failure_reason() << ")";
  if (ref.ok) {
    EXPECT_EQ(ref.w, w) << what;
    EXPECT_EQ(ref.h, h) << what;
    EXPECT_TRUE(ref.rgba == fast.rgba) << what << ": pixels differ";
  }
  return nullptr;
}

struct Variant {
  const char *name;
  int color;
  int depth;
  bool key;
};

// Every colour type and depth the format has, with and without a colour key
// or palette transparency where the format allows one.
const Variant kVariants[] = {
    {"grey1", 0, 1, false},         {"grey2", 0, 2, false},         {"grey4", 0, 4, false},
    {"grey8", 0, 8, false},         {"grey16", 0, 16, false},       {"grey1 key", 0, 1, true},
    {"grey2 key", 0, 2, true},      {"grey4 key", 0, 4, true},      {"grey8 key", 0, 8, true},
    {"grey16 key", 0, 16, true},    {"grey-alpha8", 4, 8, false},   {"grey-alpha16", 4, 16, false},
    {"rgb8", 2, 8, false},          {"rgb16", 2, 16, false},        {"rgb8 key", 2, 8, true},
    {"rgb16 key", 2, 16, true},     {"rgba8", 6, 8, false},         {"rgba16", 6, 16, false},
    {"palette1", 3, 1, false},      {"palette2", 3, 2, false},      {"palette4", 3, 4, false},
    {"palette8", 3, 8, false},      {"palette1 alpha", 3, 1, true}, {"palette2 alpha", 3, 2, true},
    {"palette4 alpha", 3, 4, true}, {"palette8 alpha", 3, 8, true},
};

const int kSizes[][2] = {{1, 1}, {2, 1}, {1, 2},  {3, 3},  {5, 4}, {7, 2},
                         {8, 8}, {9, 5}, {13, 7}, {16, 3}, {17, 9}};

const Layout kLayouts[] = {
    {6, Z_DEFAULT_STRATEGY, 0, false}, // one data chunk
    {0, Z_DEFAULT_STRATEGY, 0, false}, // stored blocks
    {9, Z_FIXED, 0, false},            // fixed Huffman codes
    {1, Z_HUFFMAN_ONLY, 7, false},     // data chunks of 7 bytes
    {6, Z_DEFAULT_STRATEGY, 1, true},  // an empty data chunk first, then 1-byte chunks
};
constexpr std::size_t kInterlacedLayouts = 2; // the first ones, once more interlaced

// Filter choices: each of the five on every row, and a mix that changes from
// row to row.
const int kFilterModes[] = {0, 1, 2, 3, 4, -1};

TEST(PngDifferential, EveryVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const Variant &v : kVariants) {
    for (const auto &size : kSizes) {
      for (std::size_t l = 0; l < std::size(kLayouts) + kInterlacedLayouts; ++l) {
        const Layout &layout = kLayouts[l % std::size(kLayouts)];
        const bool interlaced = l >= std::size(kLayouts);
        for (int mode : kFilterModes) {
          Picture p = make_picture(v.color, v.depth, v.key, size[0], size[1], seed++);
          p.interlaced = interlaced;
          const Bytes file =
              encode(p, layout, [&](int y) { return mode >= 0 ? mode : (y * 3 + size[0]) % 5; });
          const std::string what = std::string(v.name) + " " + std::to_string(size[0]) + "x" +
                                   std::to_string(size[1]) + " filter " + std::to_string(mode) +
                                   " layout " + std::to_string(l);
          const char *reason = compare(file, what);
          ++files;
          if (reason != nullptr) {
            ++declined[what + ": " + reason];
          }
        }
      }
    }
  }
  EXPECT_GT(files, 11000);
  // Every one of these the decoder is meant to take.
  for (const auto &[what, count] : declined) {
    ADD_FAILURE() << "declined " << what;
  }
}

// Leaves non-zero bytes where the next calls' stack frames will lie.
[[gnu::noinline]] void dirty_stack() {
  volatile unsigned char noise[1 << 16];
  for (auto &b : noise) {
    b = 0xa5;
  }
}

TEST(PngDifferential, IndicesBeyondThePaletteAreTransparentBlack) {
  // Four entries, and indices 0 .. 255 on one row.
  Picture p{3, 8, 256, 1, {}, {}, {}};
  for (int i = 0; i < 256; ++i) {
    p.raw.push_back(static_cast<unsigned char>(i));
  }
  p.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  p.trns = {7, 8};
  const Bytes file = encode(p, {6, Z_DEFAULT_STRATEGY, 0, false}, [](int) { return 0; });
  // Stack contents left by an earlier call must not show through.
  dirty_stack();
  const Decoded ref = reference(file);
  ASSERT_TRUE(ref.ok);
  const unsigned char expected_head[] = {10, 20, 30, 7,   40,  50,  60,  8,
                                         70, 80, 90, 255, 100, 110, 120, 255};
  EXPECT_EQ(0, std::memcmp(ref.rgba.data(), expected_head, sizeof expected_head));
  for (std::size_t i = 16; i < ref.rgba.size(); ++i) {
    ASSERT_EQ(ref.rgba[i], 0) << "byte " << i;
  }
  EXPECT_EQ(compare(file, "palette beyond entries"), nullptr);
}

// Files the decoder must decline (stb decodes or refuses them as
// before), each with the reason it gives.
TEST(PngDifferential, DeclinesWhatItDoesNotReproduce) {
  const Picture rgb = make_picture(2, 8, false, 9, 5, 77);
  const Layout one_chunk{6, Z_DEFAULT_STRATEGY, 0, false};
  const auto by_row = [](int y) { return y % 5; };
  Bytes two_palettes;
  {
    const Picture p = make_picture(3, 8, false, 4, 4, 9);
    two_palettes = encode(p, one_chunk, by_row);
    Bytes chunk;
    put_chunk(chunk, "PLTE", Bytes{1, 2, 3});
    const auto idat = std::search(two_palettes.begin(), two_palettes.end(), "IDAT", "IDAT" + 4) - 4;
    two_palettes.insert(idat, chunk.begin(), chunk.end());
  }
  Bytes cgbi = encode(rgb, one_chunk, by_row);
  {
    Bytes chunk;
    put_chunk(chunk, "CgBI", Bytes{0, 0, 0, 0});
    cgbi.insert(cgbi.begin() + 8, chunk.begin(), chunk.end());
  }
  Bytes trailing_data;
  {
    // The stream holds a row more than the picture has.
    Picture taller = rgb;
    taller.h += 1;
    taller.raw.resize(taller.raw.size() + row_bytes(taller), 9);
    trailing_data = encode(taller, one_chunk, by_row);
    trailing_data[20 + 3] = static_cast<unsigned char>(rgb.h);
  }
  Bytes low_rgb;
  {
    Picture p = make_picture(2, 8, false, 4, 4, 5);
    p.depth = 4; // RGB at 4 bits, which stb reads in its own way
    p.raw.resize(row_bytes(p) * p.h);
    low_rgb = encode(p, one_chunk, by_row);
  }
  const struct {
    const char *name;
    Bytes file;
    const char *reason;
  } cases[] = {
      {"two palettes", two_palettes, "second palette"},
      {"CgBI", cgbi, "CgBI file"},
      {"stream longer than the rows", trailing_data, "more image data than pixels"},
      {"RGB at 4 bits", low_rgb, "unusual depth"},
  };
  for (const auto &c : cases) {
    const char *reason = compare(c.file, c.name);
    ASSERT_NE(reason, nullptr) << c.name;
    EXPECT_STREQ(reason, c.reason) << c.name;
  }
}

// Files stb refuses, one rule each: the decoder must decline them
// all (stb then gives its message as before).
TEST(PngDifferential, DeclinesEveryFileTheReferenceRefuses) {
  const Picture rgb = make_picture(2, 8, false, 5, 3, 21);
  const Picture palette = make_picture(3, 8, false, 5, 3, 22);
  const Layout one_chunk{6, Z_DEFAULT_STRATEGY, 0, false};
  const auto by_row = [](int y) { return y % 5; };
  const Bytes good = encode(rgb, one_chunk, by_row);
  // Offsets in `good`: IHDR's fields from 16, its end at 33; then tEXt (15
  // bytes), then IDAT with its zlib header at 56.
  const auto changed = [&](std::size_t at, unsigned char value) {
    Bytes file = good;
    file[at] = value;
    return file;
  };
  const auto with_chunk_before_idat = [](Bytes file, const char *type, const Bytes &body) {
    Bytes chunk;
    put_chunk(chunk, type, body);
    const auto idat = std::search(file.begin(), file.end(), "IDAT", "IDAT" + 4) - 4;
    file.insert(idat, chunk.begin(), chunk.end());
    return file;
  };
  const auto with_chunk_before_iend = [](Bytes file, const char *type, const Bytes &body) {
    Bytes chunk;
    put_chunk(chunk, type, body);
    file.insert(file.end() - 12, chunk.begin(), chunk.end());
    return file;
  };
  Bytes no_palette = encode(palette, one_chunk, by_row);
  {
    const auto plte = std::search(no_palette.begin(), no_palette.end(), "PLTE", "PLTE" + 4) - 4;
    no_palette.erase(plte, plte + 12 + static_cast<std::ptrdiff_t>(palette.palette.size()));
  }
  Bytes bad_filter;
  {
    Picture p = rgb;
    bad_filter = encode(p, one_chunk, [](int y) { return y == 2 ? 5 : 0; });
  }
  const struct {
    const char *rule;
    Bytes file;
  } cases[] = {
      {"zero width", changed(19, 0)},
      {"depth 3", changed(24, 3)},
      {"colour type 1", changed(25, 1)},
      {"colour type 7", changed(25, 7)},
      {"compression method 1", changed(26, 1)},
      {"filter method 1", changed(27, 1)},
      {"interlace method 2", changed(28, 2)},
      {"zlib header check", changed(57, good[57] ^ 1)},
      {"preset dictionary", changed(57, static_cast<unsigned char>(good[57] | 32))},
      {"filter type 5", bad_filter},
      {"unknown critical chunk", with_chunk_before_idat(good, "ABCD", Bytes{1})},
      {"transparency after image data", with_chunk_before_iend(good, "tRNS", Bytes(6, 0))},
      {"transparency of the wrong length", with_chunk_before_idat(good, "tRNS", Bytes(4, 0))},
      {"palette of 4 bytes", with_chunk_before_idat(good, "PLTE", Bytes(4, 0))},
      {"palette file without a palette", no_palette},
      {"second header",
       with_chunk_before_idat(good, "IHDR", Bytes(good.begin() + 16, good.begin() + 29))},
      {"no end chunk", Bytes(good.begin(), good.end() - 12)},
  };
  ASSERT_TRUE(reference(good).ok);
  for (const auto &c : cases) {
    EXPECT_FALSE(reference(c.file).ok) << c.rule << ": stb takes it";
    EXPECT_NE(compare(c.file, c.rule), nullptr) << c.rule << ": taken";
  }
}

TEST(PngDifferential, SuiteFilesDecodeOrDeclineAsTheReference) {
  // The PNGs the suite writes through stb's encoder, 1 to 4 channels.
  tamsel::test::TempDir dir;
  int taken = 0;
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto &size : kSizes) {
      const std::string path = dir.file("f.png");
      Bytes pixels = tamsel::test::distinct_pixels(size[0], size[1]);
      Bytes packed;
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        packed.insert(packed.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i),
                      pixels.begin() + static_cast<std::ptrdiff_t>(i) + channels);
      }
      tamsel::test::write_png(path, size[0], size[1], packed, channels);
      const Bytes file = tamsel::test::read_file(path);
      EXPECT_EQ(compare(file, "written png"), nullptr);
      ++taken;
    }
  }
  EXPECT_EQ(taken, 44);
  // The malformed-file corpus: every PNG in it either declined or equal.
  int pngs = 0;
  for (const std::string &name : tamsel::test::names_in(TAMSEL_HOSTILE_CORPUS)) {
    const Bytes file = tamsel::test::read_file(std::string(TAMSEL_HOSTILE_CORPUS) + "/" + name);
    if (file.size() >= 8 && file[0] == 137 && file[1] == 'P') {
      compare(file, name);
      ++pngs;
    }
  }
  EXPECT_GT(pngs, 10);
}

// Damaged copies of a few files: each byte changed, and every length cut
// off. Either declined, or decoded exactly as stb (which must then
// accept it too).
TEST(PngDifferential, DamagedFilesAreDeclinedOrEqual) {
  const Layout layouts[] = {{6, Z_DEFAULT_STRATEGY, 0, false}, {9, Z_FIXED, 5, false}};
  int taken = 0;
  int files = 0;
  for (const Layout &layout : layouts) {
    for (const int index : {3, 14, 19, 17}) {
      const Variant &v = kVariants[index];
      Picture p = make_picture(v.color, v.depth, v.key, 6, 4, 99);
      // One of the four interlaced, in each layout.
      p.interlaced = index == 19;
      const Bytes good = encode(p, layout, [](int y) { return (y + 1) % 5; });
      for (std::size_t cut = 0; cut < good.size(); ++cut) {
        const Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        taken += compare(file, std::string(v.name) + " cut at " + std::to_string(cut)) == nullptr;
        ++files;
      }
      for (std::size_t at = 8; at < good.size(); ++at) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
          Bytes file = good;
          file[at] ^= flip;
          taken += compare(file, std::string(v.name) + " byte " + std::to_string(at) + " ^ " +
                                     std::to_string(flip)) == nullptr;
          ++files;
        }
      }
    }
  }
  // Changes in check values and skipped chunks leave files the decoder takes.
  EXPECT_GT(taken, files / 20);
}

TEST(PngDifferential, RegionEqualsThoseBytesOfTheWholePicture) {
  for (const bool interlaced : {false, true}) {
    for (const Variant &v : kVariants) {
      Picture p = make_picture(v.color, v.depth, v.key, 17, 9, 5);
      p.interlaced = interlaced;
      const Bytes file =
          encode(p, {6, Z_DEFAULT_STRATEGY, 0, false}, [](int y) { return (y * 2) % 5; });
      const FastDecoded whole = fast_whole(file, 17, 9);
      ASSERT_TRUE(whole.ok) << v.name << ": " << whole.reason;
      // Rows 2 .. 7 of which 2, 3, 5 and 7 are wanted; columns 0, 3 .. 6, 16.
      const ColumnSpan spans[] = {{0, 1}, {3, 4}, {16, 1}};
      std::int64_t offsets[] = {0, 1, 5};
      const std::uint8_t wanted[] = {1, 1, 0, 1, 0, 1};
      const int packed = 6;
      Bytes pixels(6 * packed * 4, 0xcd);
      unsigned char *rows[6] = {};
      for (int r = 0; r < 6; ++r) {
        rows[r] = wanted[r] ? pixels.data() + r * packed * 4 : nullptr;
      }
      const ReadSet set{17, 9, 2, 6, wanted, spans, 3, packed};
      const RegionPixels out{rows, offsets};
      const auto result = png::decode(file.data(), file.size(), set, out);
      ASSERT_TRUE(result.decoded) << v.name << ": " << result.decline_reason;
      for (int r = 0; r < 6; ++r) {
        for (int s = 0; s < 3; ++s) {
          for (int i = 0; i < spans[s].count; ++i) {
            const unsigned char *expected =
                whole.rgba.data() + ((2 + r) * 17 + spans[s].first + i) * 4;
            const unsigned char *got = pixels.data() + (r * packed + offsets[s] + i) * 4;
            if (wanted[r]) {
              ASSERT_EQ(0, std::memcmp(expected, got, 4))
                  << v.name << " row " << r << " span " << s;
            } else {
              ASSERT_EQ(got[0], 0xcd) << v.name << ": a row not wanted was written";
            }
          }
        }
      }
    }
  }
}

} // namespace
