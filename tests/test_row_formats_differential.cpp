// The library's BMP, TGA, PNM, GIF, PIC and Radiance HDR decoders against stb
// The library's BMP, TGA, PNM, GIF and PSD decoders against stb
// as the library calls it, byte for byte: on generated files of every variant
// each format has (every one must be taken), on a sparse region of each, and
// on damaged and cut copies, which must be declined or decoded exactly as
// stb decodes them (never accepting one it refuses).
#include "decode/bmp.hpp"
#include "decode/decode.hpp"
#include "decode/gif.hpp"
#include "decode/hdr.hpp"
#include "decode/pic.hpp"
#include "decode/pnm.hpp"
#include "decode/psd.hpp"
#include "decode/stb.hpp"
#include "decode/tga.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tamsel::internal::ColumnSpan;
using tamsel::internal::EncodedSource;
using tamsel::internal::FastDecodeResult;
using tamsel::internal::Image;
using tamsel::internal::ReadSet;
using tamsel::internal::RegionPixels;
using Bytes = std::vector<unsigned char>;
using Decoder = FastDecodeResult (*)(const unsigned char *, std::size_t, const ReadSet &,
                                     const RegionPixels &) noexcept;

class Random {
public:
  explicit Random(std::uint32_t seed) : state_(seed * 2654435761U + 1) {}
  std::uint32_t next() {
    state_ = state_ * 1664525U + 1013904223U;
    return state_ >> 8;
  }
  unsigned char byte() { return static_cast<unsigned char>(next()); }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

private:
  std::uint32_t state_;
};

void put16(Bytes &out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes &out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

struct Reference {
  bool ok = false;
  int w = 0;
  int h = 0;
  Bytes rgba;
  std::string message; // on failure
};

// stb, through the same reader the library gives it.
Reference reference(const Bytes &file) {
  Reference r;
  Image picture;
  const EncodedSource source{file.data(), file.size(), "file"};
  if (tamsel::internal::stb::decode(source, picture) != 0) {
    r.ok = true;
    r.w = picture.width();
    r.h = picture.height();
    r.rgba.assign(picture.pixels(), picture.pixels() + std::size_t{4} * r.w * r.h);
  } else {
    r.message = tamsel_last_error();
  }
  return r;
}

// A refusal a decoder foresaw must be stb's failure, word for word.
void expect_refused_alike(const FastDecodeResult &result, const Bytes &file,
                          const std::string &what) {
  if (result.refusal == nullptr) {
    return;
  }
  const Reference ref = reference(file);
  EXPECT_FALSE(ref.ok) << what << ": refused a file the reference decodes";
  EXPECT_EQ(ref.message, std::string("cannot decode 'file': ") + result.refusal) << what;
}

// The header's size as the library probes it (0 x 0 when unknown).
void probed_size(const Bytes &file, int &w, int &h) {
  w = 0;
  h = 0;
  const EncodedSource source{file.data(), file.size(), "file"};
  if (tamsel::internal::stb::probe(source, w, h) != tamsel::internal::HeaderSize::known) {
    w = 1;
    h = 1;
  }
}

struct Fast {
  FastDecodeResult result{false, nullptr};
  Bytes rgba;
};

Fast fast_whole(Decoder decode, const Bytes &file, int w, int h) {
  Fast f;
  f.rgba.assign(std::size_t{4} * w * h, 0xcd);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r) {
    rows[r] = f.rgba.data() + std::size_t{4} * w * r;
  }
  const ColumnSpan span{0, w};
  std::int64_t offset = 0;
  const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
  f.result = decode(file.data(), file.size(), set, RegionPixels{rows.data(), &offset});
  return f;
}

// The whole picture handed on one row at a time into one row's buffer, as
// the smart operation asks for it: every row once, each final when handed
// on (the decoder writes no other row until the next is handed on).
struct Streamed {
  Bytes row;
  Bytes rgba;
  std::vector<int> times; // how often each row came
  int order_breaks = 0;   // rows that came after a later one
  int last = -1;

  static void row_done(void *self, int r) {
    auto &s = *static_cast<Streamed *>(self);
    ++s.times[static_cast<std::size_t>(r)];
    std::memcpy(s.rgba.data() + s.row.size() * static_cast<std::size_t>(r), s.row.data(),
                s.row.size());
    // Poisoned again, so that a pixel the decoder leaves unwritten shows.
    std::fill(s.row.begin(), s.row.end(), 0xcd);
    s.order_breaks += r < s.last;
    s.last = r;
  }
};

Streamed fast_streamed(Decoder decode, const Bytes &file, int w, int h, FastDecodeResult &result) {
  Streamed s;
  s.row.assign(std::size_t{4} * w, 0xcd);
  s.rgba.assign(std::size_t{4} * w * h, 0xcd);
  s.times.assign(static_cast<std::size_t>(h), 0);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h), s.row.data());
  const ColumnSpan span{0, w};
  std::int64_t offset = 0;
  const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
  result = decode(file.data(), file.size(), set,
                  RegionPixels{rows.data(), &offset, Streamed::row_done, &s});
  return s;
}

// Streamed, the file is taken as it is whole, with the same bytes.
void check_streamed(Decoder decode, const Bytes &file, const Bytes &whole, int w, int h,
                    const std::string &what) {
  FastDecodeResult result{false, nullptr};
  const Streamed s = fast_streamed(decode, file, w, h, result);
  ASSERT_TRUE(result.decoded) << what << ": declined streamed (" << result.decline_reason << ")";
  for (int r = 0; r < h; ++r) {
    ASSERT_EQ(s.times[static_cast<std::size_t>(r)], 1) << what << ": row " << r;
  }
  EXPECT_TRUE(s.rgba == whole) << what << ": streamed pixels differ";
}

// A sparse region (every other row from a third of the way down, three
// spans) must hold exactly those bytes of stb's picture, and rows
// not wanted must stay untouched.
void check_region(Decoder decode, const Bytes &file, const Reference &ref,
                  const std::string &what) {
  const int w = ref.w;
  const int h = ref.h;
  const int top = h / 3;
  const int count = h - top;
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(count));
  std::vector<ColumnSpan> spans;
  std::vector<std::int64_t> offsets;
  std::int64_t packed = 0;
  for (int x = w / 4; x < w; x += 3 + static_cast<int>(spans.size())) {
    const int n = std::min(1 + static_cast<int>(spans.size()), w - x);
    spans.push_back({x, n});
    offsets.push_back(packed);
    packed += n;
    x += n;
  }
  if (spans.empty()) {
    spans.push_back({0, w});
    offsets.push_back(0);
    packed = w;
  }
  Bytes pixels(static_cast<std::size_t>(count * packed * 4), 0xcd);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    wanted[r] = r % 2 == 0 ? 1 : 0;
    rows[r] = wanted[r] ? pixels.data() + r * packed * 4 : nullptr;
  }
  const ReadSet set{
      w, h, top, count, wanted.data(), spans.data(), static_cast<int>(spans.size()), packed};
  const auto result =
      decode(file.data(), file.size(), set, RegionPixels{rows.data(), offsets.data()});
  ASSERT_TRUE(result.decoded) << what << ": region declined (" << result.decline_reason << ")";
  for (int r = 0; r < count; ++r) {
    for (std::size_t s = 0; s < spans.size(); ++s) {
      const unsigned char *got = pixels.data() + (r * packed + offsets[s]) * 4;
      if (!wanted[r]) {
        ASSERT_EQ(got[0], 0xcd) << what << ": a row not wanted was written";
        continue;
      }
      const unsigned char *expected =
          ref.rgba.data() +
          ((std::size_t{static_cast<unsigned>(top + r)} * w) + spans[s].first) * 4;
      ASSERT_EQ(0, std::memcmp(got, expected, std::size_t{4} * spans[s].count))
          << what << ": region row " << top + r << " span " << s << " differs";
    }
  }
}

// Decodes with both; fails when the library's decoder accepted what
// stb refused or gave other bytes. Returns the decline reason, or null
// when the file was taken.
const char *compare(Decoder decode, const Bytes &file, const std::string &what,
                    bool region = false) {
  int w = 0;
  int h = 0;
  probed_size(file, w, h);
  const Fast fast = fast_whole(decode, file, w, h);
  if (!fast.result.decoded) {
    expect_refused_alike(fast.result, file, what);
    return fast.result.decline_reason != nullptr ? fast.result.decline_reason : "(no reason)";
  }
  const Reference ref = reference(file);
  EXPECT_TRUE(ref.ok) << what << ": accepted a file the reference refuses";
  if (ref.ok) {
    EXPECT_EQ(ref.w, w) << what;
    EXPECT_EQ(ref.h, h) << what;
    EXPECT_TRUE(ref.rgba == fast.rgba) << what << ": pixels differ";
    check_streamed(decode, file, fast.rgba, w, h, what);
    if (region && ref.rgba == fast.rgba) {
      check_region(decode, file, ref, what);
    }
  }
  return nullptr;
}

// Every variant of a table must be taken.
void expect_all_taken(const std::map<std::string, int> &declined, int files, int at_least) {
  EXPECT_GE(files, at_least);
  for (const auto &[what, count] : declined) {
    ADD_FAILURE() << "declined " << what;
  }
}

// Cut at every length and bytes changed: declined or equal; returns how many
// were taken.
int damage(Decoder decode, const Bytes &good, const std::string &what, std::size_t from = 0) {
  int taken = 0;
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    const Bytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    taken += compare(decode, file, what + " cut at " + std::to_string(cut)) == nullptr;
  }
  for (std::size_t at = from; at < good.size(); ++at) {
    for (unsigned char flip : {0x01, 0x10, 0x80, 0xff}) {
      Bytes file = good;
      file[at] ^= flip;
      taken +=
          compare(decode, file,
                  what + " byte " + std::to_string(at) + " ^ " + std::to_string(flip)) == nullptr;
    }
  }
  return taken;
}

const int kSizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {3, 2}, {7, 5}, {8, 8}, {9, 4}, {17, 6}, {33, 3}};

// ---- BMP

struct BmpVariant {
  const char *name;
  int header;   // 12, 40, 56, 108, 124
  int bpp;      // 1, 4, 8, 16, 24, 32
  int compress; // 0 or 3
  std::uint32_t masks[4];
  int palette; // entries written (bpp < 16), 0 for all
  int gap;     // bytes between the header (and palette) and the pixels
  bool top_down;
  int alpha; // 32-bit default masks: 0 all clear, 1 random
};

Bytes make_bmp(const BmpVariant &v, int w, int h, std::uint32_t seed, std::size_t cut = 0) {
  Random random(seed);
  const int full = v.bpp < 16 ? 1 << v.bpp : 0;
  const int entries = v.bpp < 16 ? (v.palette > 0 ? v.palette : full) : 0;
  const int entry_size = v.header == 12 ? 3 : 4;
  const bool masks_after = (v.header == 40 || v.header == 56) && v.compress == 3;
  const std::uint32_t data_offset =
      14 + v.header + (masks_after ? 12 : 0) + entries * entry_size + v.gap;
  Bytes f = {'B', 'M'};
  put32(f, 0);
  put32(f, 0);
  put32(f, data_offset);
  put32(f, v.header);
  if (v.header == 12) {
    put16(f, w);
    put16(f, h);
  } else {
    put32(f, static_cast<std::uint32_t>(w));
    put32(f, static_cast<std::uint32_t>(v.top_down ? -h : h));
  }
  put16(f, 1);
  put16(f, v.bpp);
  if (v.header != 12) {
    put32(f, v.compress);
    for (int i = 0; i < 5; ++i) {
      put32(f, 0);
    }
    if (v.header == 56) {
      for (int i = 0; i < 4; ++i) {
        put32(f, random.next());
      }
    }
    if (v.header >= 108) {
      for (std::uint32_t m : v.masks) {
        put32(f, m);
      }
      for (int i = 0; i < (v.header == 124 ? 17 : 13); ++i) {
        put32(f, random.next());
      }
    } else if (masks_after) {
      for (int i = 0; i < 3; ++i) {
        put32(f, v.masks[i]);
      }
    }
  }
  for (int i = 0; i < entries * entry_size; ++i) {
    f.push_back(random.byte());
  }
  for (int i = 0; i < v.gap; ++i) {
    f.push_back(random.byte());
  }
  const std::int64_t row = (std::int64_t{w} * v.bpp + 7) / 8;
  const std::int64_t stride = (row + 3) & ~3;
  for (int y = 0; y < h; ++y) {
    for (std::int64_t i = 0; i < stride; ++i) {
      unsigned char b = random.byte();
      if (v.bpp == 32 && v.compress == 0 && i % 4 == 3 && v.alpha == 0) {
        b = 0;
      }
      f.push_back(b);
    }
  }
  if (cut > 0 && cut < f.size()) {
    f.resize(f.size() - cut);
  }
  return f;
}

const BmpVariant kBmpVariants[] = {
    {"core 1-bit", 12, 1, 0, {}, 0, 0, false, 1},
    {"core 4-bit", 12, 4, 0, {}, 0, 0, false, 1},
    {"core 8-bit", 12, 8, 0, {}, 0, 0, false, 1},
    {"core 8-bit short palette", 12, 8, 0, {}, 5, 0, false, 1},
    {"core 24-bit", 12, 24, 0, {}, 0, 0, false, 1},
    {"core 24-bit gap", 12, 24, 0, {}, 0, 9, false, 1},
    {"1-bit", 40, 1, 0, {}, 0, 0, false, 1},
    {"1-bit one colour", 40, 1, 0, {}, 1, 0, false, 1},
    {"4-bit", 40, 4, 0, {}, 0, 0, true, 1},
    {"4-bit short palette", 40, 4, 0, {}, 3, 2, false, 1},
    {"8-bit", 40, 8, 0, {}, 0, 0, false, 1},
    {"8-bit short palette", 40, 8, 0, {}, 17, 0, true, 1},
    {"8-bit gap", 40, 8, 0, {}, 0, 3, false, 1},
    {"16-bit 555", 40, 16, 0, {}, 0, 0, false, 1},
    {"16-bit 565 fields", 40, 16, 3, {0xF800, 0x07E0, 0x001F, 0}, 0, 0, false, 1},
    {"16-bit odd fields", 40, 16, 3, {0x0007, 0x00F8, 0xAF00, 0}, 0, 0, true, 1},
    {"24-bit", 40, 24, 0, {}, 0, 0, false, 1},
    {"24-bit top-down gap", 40, 24, 0, {}, 0, 30, true, 1},
    {"24-bit largest gap", 40, 24, 0, {}, 0, 1024, false, 1},
    {"32-bit", 40, 32, 0, {}, 0, 0, false, 1},
    {"32-bit clear alpha", 40, 32, 0, {}, 0, 0, true, 0},
    {"32-bit fields", 40, 32, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 0, 0, false, 1},
    {"32-bit 7-bit fields", 40, 32, 3, {0x3F800000, 0x000FE000, 0x0000007F, 0}, 0, 0, false, 1},
    {"56 16-bit fields", 56, 16, 3, {0x7C00, 0x03E0, 0x001F, 0}, 0, 0, false, 1},
    {"56 32-bit", 56, 32, 0, {}, 0, 0, false, 1},
    {"56 8-bit", 56, 8, 0, {}, 0, 0, false, 1},
    {"v4 8-bit", 108, 8, 0, {}, 0, 0, false, 1},
    {"v4 24-bit", 108, 24, 0, {}, 0, 0, true, 1},
    {"v4 16-bit alpha fields", 108, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0, 0, false, 1},
    {"v4 16-bit default with alpha mask", 108, 16, 0, {0, 0, 0, 0x8000}, 0, 0, false, 1},
    {"v4 32-bit", 108, 32, 0, {}, 0, 0, false, 1},
    {"v4 32-bit clear alpha", 108, 32, 0, {}, 0, 0, false, 0},
    {"v4 32-bit rgba fields",
     108,
     32,
     3,
     {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF},
     0,
     0,
     false,
     1},
    {"v4 32-bit easy fields",
     108,
     32,
     3,
     {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
     0,
     0,
     true,
     1},
    {"v5 1-bit", 124, 1, 0, {}, 0, 0, true, 1},
    {"v5 4-bit", 124, 4, 0, {}, 0, 0, false, 1},
    {"v5 32-bit fields",
     124,
     32,
     3,
     {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
     0,
     0,
     false,
     1},
    {"v5 32-bit clear alpha", 124, 32, 0, {}, 0, 4, true, 0},
};

template <class Variant, std::size_t N>
const Variant &named(const Variant (&table)[N], const char *name) {
  for (const Variant &v : table) {
    if (std::strcmp(v.name, name) == 0) {
      return v;
    }
  }
  throw std::invalid_argument(name);
}

TEST(RowFormatsDifferential, EveryBmpVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const BmpVariant &v : kBmpVariants) {
    for (const auto &size : kSizes) {
      for (const std::size_t cut : {std::size_t{0}, std::size_t{5}}) {
        const Bytes file = make_bmp(v, size[0], size[1], seed++, cut);
        const std::string what = std::string("bmp ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + (cut ? " cut" : "");
        if (const char *reason = compare(tamsel::internal::bmp::decode, file, what, true)) {
          ++declined[what + ": " + reason];
        }
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 600);
}

// ---- TGA

struct TgaVariant {
  const char *name;
  int type;         // 1, 2, 3, 9, 10, 11
  int bits;         // bits per pixel (per index when colour-mapped)
  int palette_bits; // 0, or 8, 15, 16, 24, 32
  int palette_length;
  int palette_start; // bytes skipped before the palette
  int id_length;
  bool top_down;
};

// Writes pixels as random runs of both kinds (a run may cross rows) when the
// type is run-length, else plainly.
Bytes make_tga(const TgaVariant &v, int w, int h, std::uint32_t seed,
               std::size_t *data_start = nullptr) {
  Random random(seed);
  Bytes f;
  f.push_back(static_cast<unsigned char>(v.id_length));
  f.push_back(v.palette_bits != 0 ? 1 : 0);
  f.push_back(static_cast<unsigned char>(v.type));
  put16(f, v.palette_start);
  put16(f, v.palette_length);
  f.push_back(static_cast<unsigned char>(v.palette_bits));
  put16(f, 3);
  put16(f, 7);
  put16(f, w);
  put16(f, h);
  f.push_back(static_cast<unsigned char>(v.bits));
  f.push_back(v.top_down ? 0x28 : 0x08);
  for (int i = 0; i < v.id_length + v.palette_start; ++i) {
    f.push_back(random.byte());
  }
  const int entry = (v.palette_bits + 7) / 8;
  for (int i = 0; i < v.palette_length * entry; ++i) {
    f.push_back(random.byte());
  }
  if (data_start != nullptr) {
    *data_start = f.size();
  }
  const int pixel_bytes = (v.bits + 7) / 8;
  const auto put_pixel = [&] {
    for (int b = 0; b < pixel_bytes; ++b) {
      // Indices mostly inside the palette, a few past it.
      unsigned char value = random.byte();
      if (v.palette_bits != 0 && v.palette_length > 0 && b == 0 && random.below(8) != 0) {
        value = static_cast<unsigned char>(random.below(std::min(v.palette_length, 256)));
      } else if (v.palette_bits != 0 && b == 1 && random.below(8) != 0) {
        value = 0;
      }
      f.push_back(value);
    }
  };
  const int total = w * h;
  if (v.type < 8) {
    for (int i = 0; i < total; ++i) {
      put_pixel();
    }
    return f;
  }
  for (int i = 0; i < total;) {
    const int n = std::min(1 + random.below(random.below(4) == 0 ? 128 : 6), total - i);
    const bool run = random.below(2) == 0;
    f.push_back(static_cast<unsigned char>((run ? 0x80 : 0) | (n - 1)));
    for (int k = 0; k < (run ? 1 : n); ++k) {
      put_pixel();
    }
    i += n;
  }
  return f;
}

const TgaVariant kTgaVariants[] = {
    {"grey", 3, 8, 0, 0, 0, 0, false},
    {"grey top-down id", 3, 8, 0, 0, 0, 5, true},
    {"grey alpha", 3, 16, 0, 0, 0, 0, false},
    {"rgb8 as grey", 2, 8, 0, 0, 0, 0, false},
    {"rgb15", 2, 15, 0, 0, 0, 0, false},
    {"rgb16", 2, 16, 0, 0, 0, 0, true},
    {"rgb24", 2, 24, 0, 0, 0, 0, false},
    {"rgb24 top-down", 2, 24, 0, 0, 0, 2, true},
    {"rgb32", 2, 32, 0, 0, 0, 0, false},
    {"grey24", 3, 24, 0, 0, 0, 0, false},
    {"rle grey", 11, 8, 0, 0, 0, 0, false},
    {"rle grey alpha", 11, 16, 0, 0, 0, 0, true},
    {"rle rgb15", 10, 15, 0, 0, 0, 0, false},
    {"rle rgb16", 10, 16, 0, 0, 0, 1, false},
    {"rle rgb24", 10, 24, 0, 0, 0, 0, false},
    {"rle rgb24 top-down", 10, 24, 0, 0, 0, 0, true},
    {"rle rgb32", 10, 32, 0, 0, 0, 0, false},
    {"palette grey", 1, 8, 8, 16, 0, 0, false},
    {"palette rgb15", 1, 8, 15, 9, 0, 0, false},
    {"palette rgb16", 1, 8, 16, 200, 3, 0, true},
    {"palette rgb24", 1, 8, 24, 256, 0, 4, false},
    {"palette rgb32", 1, 8, 32, 7, 0, 0, false},
    {"palette 16-bit index", 1, 16, 24, 300, 0, 0, false},
    {"palette 16-bit index rgb16", 1, 16, 16, 2, 0, 0, true},
    {"rle palette grey", 9, 8, 8, 3, 0, 0, false},
    {"rle palette rgb24", 9, 8, 24, 256, 2, 0, false},
    {"rle palette rgb32 top-down", 9, 8, 32, 100, 0, 3, true},
    {"rle palette 16-bit index", 9, 16, 32, 260, 0, 0, false},
    {"rle palette rgb15", 9, 16, 15, 40, 0, 0, false},
};

TEST(RowFormatsDifferential, EveryTgaVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const TgaVariant &v : kTgaVariants) {
    for (const auto &size : kSizes) {
      for (int copy = 0; copy < 3; ++copy) {
        std::size_t data_start = 0;
        Bytes file = make_tga(v, size[0], size[1], seed++, &data_start);
        if (copy == 1) {
          // Pixels cut short read as zeros.
          file.resize(file.size() - std::min<std::size_t>(file.size() - data_start, 4));
        } else if (copy == 2) {
          file.insert(file.end(), 9, 0x5a); // trailing bytes
        }
        const char *copies[] = {"", " cut", " with trailing bytes"};
        const std::string what = std::string("tga ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + copies[copy];
        if (const char *reason = compare(tamsel::internal::tga::decode, file, what, true)) {
          ++declined[what + ": " + reason];
        }
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 750);
}

// ---- PNM

struct PnmVariant {
  const char *name;
  char kind; // '5' or '6'
  int maximum;
  const char *blank_a; // between the magic and the width
  const char *blank_b; // between the numbers
  char last;           // the one character after the maximum
};

Bytes make_pnm(const PnmVariant &v, int w, int h, std::uint32_t seed) {
  Random random(seed);
  const std::string header = std::string("P") + v.kind + v.blank_a + std::to_string(w) + v.blank_b +
                             std::to_string(h) + v.blank_b + std::to_string(v.maximum) + v.last;
  Bytes f(header.begin(), header.end());
  const int samples = (v.kind == '6' ? 3 : 1) * w * h * (v.maximum > 255 ? 2 : 1);
  for (int i = 0; i < samples; ++i) {
    f.push_back(random.byte());
  }
  return f;
}

const PnmVariant kPnmVariants[] = {
    {"pgm 255", '5', 255, "\n", " ", '\n'},
    {"pgm 1", '5', 1, " ", " ", ' '},
    {"pgm 15 comments", '5', 15, "\n# a comment\n", "\t#x\r\n ", '\n'},
    {"pgm 256", '5', 256, "\n", "\n", '\n'},
    {"pgm 1000", '5', 1000, " ", "  ", '\t'},
    {"pgm 65535", '5', 65535, "\n", " ", '\r'},
    {"pgm 0", '5', 0, "\n", " ", '\n'},
    {"ppm 255", '6', 255, "\n", " ", '\n'},
    {"ppm 100 comment", '6', 100, "#c\n", "\v", '\f'},
    {"ppm 4095", '6', 4095, "\n", " ", '\n'},
    {"ppm 65535", '6', 65535, "\r\n", "\n", '\n'},
    {"ppm ended by a letter", '6', 255, " ", " ", 'x'},
};

TEST(RowFormatsDifferential, EveryPnmVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const PnmVariant &v : kPnmVariants) {
    for (const auto &size : kSizes) {
      for (int copy = 0; copy < 2; ++copy) {
        Bytes file = make_pnm(v, size[0], size[1], seed++);
        if (copy == 1) {
          file.insert(file.end(), 5, 0x33); // trailing bytes
        }
        const std::string what = std::string("pnm ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + (copy ? " trailing" : "");
        if (const char *reason = compare(tamsel::internal::pnm::decode, file, what, true)) {
          ++declined[what + ": " + reason];
        }
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 200);
}

// ---- GIF

// LZW codes of `indices`, packed in sub-blocks: a clear code first; when the
// table is full either a clear code (reset) or none (the table stays).
Bytes lzw(const std::vector<std::uint8_t> &indices, int min_size, bool reset_when_full,
          int block = 255) {
  std::vector<unsigned char> packed;
  std::uint32_t bits = 0;
  int count = 0;
  int size = min_size + 1;
  const int clear = 1 << min_size;
  const auto emit = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << count;
    count += size;
    while (count >= 8) {
      packed.push_back(static_cast<unsigned char>(bits));
      bits >>= 8;
      count -= 8;
    }
  };
  std::map<std::pair<int, int>, int> table;
  int next = clear + 2;
  emit(clear);
  int current = -1;
  for (const std::uint8_t index : indices) {
    if (current < 0) {
      current = index;
      continue;
    }
    const auto found = table.find({current, index});
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    emit(current);
    if (next < 4096) {
      table[{current, index}] = next++;
      // The decoder widens its codes one code later than the encoder adds.
      if (next > (1 << size) && size < 12) {
        ++size;
      }
    } else if (reset_when_full) {
      emit(clear);
      table.clear();
      next = clear + 2;
      size = min_size + 1;
    }
    current = index;
  }
  if (current >= 0) {
    emit(current);
  }
  emit(clear + 1);
  if (count > 0) {
    packed.push_back(static_cast<unsigned char>(bits));
  }
  Bytes out;
  out.push_back(static_cast<unsigned char>(min_size));
  for (std::size_t at = 0; at < packed.size(); at += block) {
    const std::size_t n = std::min<std::size_t>(block, packed.size() - at);
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), packed.begin() + at, packed.begin() + at + n);
  }
  out.push_back(0);
  return out;
}

struct GifVariant {
  const char *name;
  int global_bits; // 0: no global table, else 1..8 (entries 2^bits)
  int local_bits;  // 0: none
  int background;  // screen background index
  int transparent; // -1: no control extension
  bool interlaced;
  int inset;   // frame smaller than the canvas by this on each side
  int colours; // indices drawn from 0 .. colours - 1
  bool reset_when_full;
  bool stop_early; // the data ends before the frame is full
  bool extras;     // comment and application extensions, a second frame
};

Bytes make_gif(const GifVariant &v, int w, int h, std::uint32_t seed) {
  Random random(seed);
  Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
  put16(f, w);
  put16(f, h);
  f.push_back(static_cast<unsigned char>(v.global_bits ? 0x80 | (v.global_bits - 1) : 0));
  f.push_back(static_cast<unsigned char>(v.background));
  f.push_back(0);
  for (int i = 0; i < (v.global_bits ? 3 << v.global_bits : 0); ++i) {
    f.push_back(random.byte());
  }
  if (v.extras) {
    const char comment[] = "made in a test";
    f.insert(f.end(), {0x21, 0xFE, static_cast<unsigned char>(sizeof comment - 1)});
    f.insert(f.end(), comment, comment + sizeof comment - 1);
    f.insert(f.end(), {0x00, 0x21, 0xFF, 0x0B});
    for (const char c : std::string("NETSCAPE2.0")) {
      f.push_back(static_cast<unsigned char>(c));
    }
    f.insert(f.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
  }
  if (v.transparent >= 0) {
    f.insert(f.end(),
             {0x21, 0xF9, 0x04, 0x05, 0x0A, 0x00, static_cast<unsigned char>(v.transparent), 0x00});
  }
  const int x = std::min(v.inset, (w - 1) / 2);
  const int y = std::min(v.inset, (h - 1) / 2);
  const int fw = w - 2 * x;
  const int fh = h - 2 * y;
  f.push_back(0x2C);
  put16(f, x);
  put16(f, y);
  put16(f, fw);
  put16(f, fh);
  f.push_back(static_cast<unsigned char>((v.local_bits ? 0x80 | (v.local_bits - 1) : 0) |
                                         (v.interlaced ? 0x40 : 0)));
  for (int i = 0; i < (v.local_bits ? 3 << v.local_bits : 0); ++i) {
    f.push_back(random.byte());
  }
  int bits = std::max(v.global_bits, v.local_bits);
  while ((1 << bits) < v.colours) {
    ++bits;
  }
  std::vector<std::uint8_t> indices;
  const int pixels = v.stop_early ? fw * fh / 2 : fw * fh;
  for (int i = 0; i < pixels; ++i) {
    // Runs and repeats, so that the table gets long strings.
    const int colour = random.below(4) == 0 ? random.below(v.colours) : (i / 3) % v.colours;
    indices.push_back(static_cast<std::uint8_t>(colour));
  }
  const Bytes raster = lzw(indices, std::max(2, bits), v.reset_when_full, v.extras ? 7 : 255);
  f.insert(f.end(), raster.begin(), raster.end());
  if (v.extras) {
    // A second frame, which stb does not show.
    f.insert(f.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    const Bytes one = lzw({1}, std::max(2, bits), true);
    f.insert(f.end(), one.begin(), one.end());
  }
  f.push_back(0x3B);
  return f;
}

const GifVariant kGifVariants[] = {
    {"global 2", 1, 0, 0, -1, false, 0, 2, true, false, false},
    {"global 16 background", 4, 0, 3, -1, false, 1, 16, true, false, false},
    {"global 256", 8, 0, 0, -1, false, 0, 256, true, false, false},
    {"global 256 table kept full", 8, 0, 0, -1, false, 0, 256, false, false, false},
    {"global 4 transparent", 2, 0, 0, 1, false, 0, 4, true, false, false},
    {"global 4 transparent background", 2, 0, 2, 2, false, 2, 4, true, false, false},
    {"interlaced", 3, 0, 0, -1, true, 0, 8, true, false, false},
    {"interlaced inset background", 3, 0, 5, -1, true, 1, 8, true, false, false},
    {"local 8", 0, 3, 0, -1, false, 0, 8, true, false, false},
    {"local over global background", 5, 2, 7, -1, false, 2, 4, true, false, false},
    {"local transparent", 0, 4, 1, 3, false, 1, 16, true, false, false},
    {"indices past the table", 2, 0, 0, -1, false, 0, 16, true, false, false},
    {"background past the table", 1, 0, 200, -1, false, 1, 2, true, false, false},
    {"background without a global table", 0, 2, 4, -1, false, 1, 4, true, false, false},
    {"stops early", 4, 0, 1, -1, false, 0, 16, true, true, false},
    {"stops early interlaced", 4, 0, 0, -1, true, 0, 16, true, true, false},
    {"extensions and a second frame", 3, 0, 2, 0, false, 1, 8, true, false, true},
};

TEST(RowFormatsDifferential, EveryGifVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const GifVariant &v : kGifVariants) {
    for (const auto &size : kSizes) {
      const Bytes file = make_gif(v, size[0], size[1], seed++);
      const std::string what = std::string("gif ") + v.name + " " + std::to_string(size[0]) + "x" +
                               std::to_string(size[1]);
      if (const char *reason = compare(tamsel::internal::gif::decode, file, what, true)) {
        ++declined[what + ": " + reason];
      }
      ++files;
    }
  }
  // Large frames fill the code table: reset, or kept full at 12 bits.
  for (const char *name :
       {"global 256", "global 256 table kept full", "interlaced inset background"}) {
    const GifVariant &v = named(kGifVariants, name);
    const Bytes file = make_gif(v, 120, 100, seed++);
    const std::string what = std::string("gif ") + v.name + " 120x100";
    if (const char *reason = compare(tamsel::internal::gif::decode, file, what, true)) {
      ++declined[what + ": " + reason];
    }
    ++files;
  }
  expect_all_taken(declined, files, 150);
}

// ---- PSD

void put16be(Bytes &out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void put32be(Bytes &out, std::uint32_t v) {
  put16be(out, v >> 16);
  put16be(out, v & 0xffff);
}

struct PsdVariant {
  const char *name;
  int channels; // 0 .. 16
  int depth;    // 8 or 16
  bool rle;
  int section_bytes;    // in each of the three sections before the pixels
  bool across_rows;     // run-length packets run on past the rows' ends
  bool clear_or_opaque; // the alpha plane holds only 0 and 255
};

Bytes psd_header(int channels, int w, int h, int depth, int mode = 3, int version = 1) {
  Bytes f = {'8', 'B', 'P', 'S'};
  put16be(f, version);
  f.insert(f.end(), 6, 0);
  put16be(f, channels);
  put32be(f, h);
  put32be(f, w);
  put16be(f, depth);
  put16be(f, mode);
  return f;
}

// The planes' samples, random (runs of equal bytes where packets repeat),
// stored raw or in packets: literals, runs and no-ops, breaking at least at
// every plane's end (for stb's view of 16-bit planes, every w x h bytes) and,
// unless across_rows, at every row's end.
Bytes make_psd(const PsdVariant &v, int w, int h, std::uint32_t seed,
               std::size_t *data_start = nullptr) {
  Random random(seed);
  Bytes f = psd_header(v.channels, w, h, v.depth);
  for (int s = 0; s < 3; ++s) {
    put32be(f, v.section_bytes);
    for (int i = 0; i < v.section_bytes; ++i) {
      f.push_back(random.byte());
    }
  }
  put16be(f, v.rle ? 1 : 0);
  const std::size_t plane = std::size_t{static_cast<unsigned>(w)} * h * (v.depth / 8);
  Bytes samples(plane * v.channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = random.byte();
    if (v.clear_or_opaque && i / plane == 3) {
      samples[i] = random.below(2) != 0 ? 255 : 0;
    }
  }
  if (!v.rle) {
    if (data_start != nullptr) {
      *data_start = f.size();
    }
    f.insert(f.end(), samples.begin(), samples.end());
    return f;
  }
  // Row byte counts, which stb never reads.
  for (int i = 0; i < h * v.channels; ++i) {
    put16be(f, random.next());
  }
  if (data_start != nullptr) {
    *data_start = f.size();
  }
  const std::size_t split = std::size_t{static_cast<unsigned>(w)} * (v.across_rows ? h : 1);
  for (std::size_t i = 0; i < samples.size();) {
    const std::size_t room = std::min(samples.size(), (i / split + 1) * split) - i;
    const int kind = random.below(6);
    if (kind == 0) {
      f.push_back(128);
      continue;
    }
    const int n = 1 + random.below(static_cast<int>(std::min<std::size_t>(128, room)));
    if (kind <= 2 && n >= 2) {
      f.push_back(static_cast<unsigned char>(257 - n));
      f.push_back(samples[i]);
      std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i), n, samples[i]);
    } else {
      f.push_back(static_cast<unsigned char>(n - 1));
      f.insert(f.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
               samples.begin() + static_cast<std::ptrdiff_t>(i) + n);
    }
    i += static_cast<std::size_t>(n);
  }
  return f;
}

const PsdVariant kPsdVariants[] = {
    {"no channels", 0, 8, false, 0, false, false},
    {"grey", 1, 8, false, 0, false, false},
    {"grey and alpha", 2, 8, false, 0, false, false},
    {"rgb", 3, 8, false, 0, false, false},
    {"rgba", 4, 8, false, 0, false, false},
    {"rgba clear or opaque", 4, 8, false, 0, false, true},
    {"five channels", 5, 8, false, 0, false, false},
    {"sixteen channels", 16, 8, false, 0, false, false},
    {"rgb sections", 3, 8, false, 9, false, false},
    {"grey 16-bit", 1, 16, false, 0, false, false},
    {"rgb 16-bit", 3, 16, false, 0, false, false},
    {"rgba 16-bit", 4, 16, false, 0, false, false},
    {"rle no channels", 0, 8, true, 0, false, false},
    {"rle grey", 1, 8, true, 0, false, false},
    {"rle grey and alpha", 2, 8, true, 0, false, false},
    {"rle rgb", 3, 8, true, 0, false, false},
    {"rle rgba", 4, 8, true, 0, false, false},
    {"rle rgba clear or opaque", 4, 8, true, 0, false, true},
    {"rle rgba across rows", 4, 8, true, 0, true, false},
    {"rle six channels", 6, 8, true, 0, false, false},
    {"rle sixteen channels across rows", 16, 8, true, 0, true, false},
    {"rle rgb sections", 3, 8, true, 5, false, false},
    {"rle rgb 16-bit", 3, 16, true, 0, false, false},
    {"rle rgba 16-bit across rows", 4, 16, true, 0, true, false},
};

TEST(RowFormatsDifferential, EveryPsdVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const PsdVariant &v : kPsdVariants) {
    for (const auto &size : kSizes) {
      for (int copy = 0; copy < 4; ++copy) {
        std::size_t data_start = 0;
        Bytes file = make_psd(v, size[0], size[1], seed++, &data_start);
        const std::size_t data = file.size() - data_start;
        if (copy == 1) {
          // Samples or packets cut short read as zeros.
          file.resize(file.size() - std::min<std::size_t>(data, 3));
        } else if (copy == 2) {
          file.resize(data_start + data / 3); // planes missing altogether
        } else if (copy == 3) {
          file.insert(file.end(), 9, 0x5a); // trailing bytes
        }
        const char *copies[] = {"", " cut", " cut to a third", " with trailing bytes"};
        const std::string what = std::string("psd ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + copies[copy];
        if (const char *reason = compare(tamsel::internal::psd::decode, file, what, true)) {
          ++declined[what + ": " + reason];
        }
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 850);
}

// Every alpha against every colour byte: the un-matting's float arithmetic
// and its conversion of values out of a byte's range.
TEST(RowFormatsDifferential, PsdUnmattingEqualsTheReferenceForEveryAlphaAndValue) {
  for (const bool rle : {false, true}) {
    Bytes f = psd_header(4, 256, 256, 8);
    put32be(f, 0);
    put32be(f, 0);
    put32be(f, 0);
    put16be(f, rle ? 1 : 0);
    f.insert(f.end(), std::size_t{256} * 4 * 2, 0);
    if (!rle) {
      f.resize(f.size() - std::size_t{256} * 4 * 2);
    }
    for (int channel = 0; channel < 4; ++channel) {
      for (int y = 0; y < 256; ++y) {
        if (rle) {
          f.push_back(127);
        }
        for (int x = 0; x < 256; ++x) {
          if (rle && x == 128) {
            f.push_back(127);
          }
          const int values[] = {x, 255 - x, (x * 7 + y) & 255, y};
          f.push_back(static_cast<unsigned char>(values[channel]));
        }
      }
    }
    EXPECT_EQ(compare(tamsel::internal::psd::decode, f, rle ? "rle" : "raw", true), nullptr);
  }
}

TEST(RowFormatsDifferential, DamagedPsdFilesAreDeclinedOrEqual) {
  const struct {
    const char *name;
    Bytes file;
  } cases[] = {
      {"psd rle rgba", make_psd(named(kPsdVariants, "rle rgba"), 5, 3, 31)},
      {"psd rle across rows", make_psd(named(kPsdVariants, "rle rgba across rows"), 4, 4, 32)},
      {"psd rle 16-bit", make_psd(named(kPsdVariants, "rle rgb 16-bit"), 3, 2, 33)},
      {"psd rgba 16-bit", make_psd(named(kPsdVariants, "rgba 16-bit"), 3, 3, 34)},
      {"psd rgb sections", make_psd(named(kPsdVariants, "rgb sections"), 2, 3, 35)},
  };
  for (const auto &c : cases) {
    const int taken = damage(tamsel::internal::psd::decode, c.file, c.name);
    EXPECT_GT(taken, static_cast<int>(c.file.size())) << c.name;
  }
}

// A PSD section header: three lengths and the compression.
Bytes psd_sections(Bytes f, std::uint32_t length, int compression) {
  put32be(f, length);
  f.insert(f.end(), length < 64 ? length : 0, 0);
  put32be(f, 0);
  put32be(f, 0);
  put16be(f, compression);
  return f;
}

// Files stb refuses, one rule each, declined before a pixel with the
// reason named; a packet past a plane's end names stb's message.
TEST(RowFormatsDifferential, PsdFilesTheReferenceRefusesAreDeclined) {
  const Bytes grey = psd_header(1, 2, 2, 8);
  // Three literal bytes, then a run of two where one pixel is left.
  Bytes overrun = psd_sections(grey, 0, 1);
  overrun.insert(overrun.end(), {0, 0, 0, 0, 2, 1, 2, 3, 255, 9});
  // Three literal bytes, then a literal of two where one pixel is left.
  Bytes literal_overrun = psd_sections(grey, 0, 1);
  literal_overrun.insert(literal_overrun.end(), {0, 0, 0, 0, 2, 1, 2, 3, 1, 9, 9});
  // The second plane overruns: the first is whole.
  Bytes overrun_later = psd_sections(psd_header(2, 2, 1, 8), 0, 1);
  overrun_later.insert(overrun_later.end(), {0, 0, 0, 0, 1, 7, 8, 254, 9});
  const struct {
    const char *name;
    Bytes file;
    const char *reason;
    const char *refusal;
  } cases[] = {
      {"version 2", psd_sections(psd_header(3, 2, 2, 8, 3, 2), 0, 0), "version other than 1",
       nullptr},
      {"compression 2", psd_sections(grey, 0, 2), "unknown compression", nullptr},
      {"compression 2 after a section", psd_sections(grey, 5, 2), "unknown compression", nullptr},
      {"1-bit", psd_sections(psd_header(1, 2, 2, 1), 0, 0),
       "not an 8- or 16-bit RGB picture of up to 16 channels", nullptr},
      {"32-bit", psd_sections(psd_header(1, 2, 2, 32), 0, 0),
       "not an 8- or 16-bit RGB picture of up to 16 channels", nullptr},
      {"grey mode", psd_sections(psd_header(1, 2, 2, 8, 1), 0, 0),
       "not an 8- or 16-bit RGB picture of up to 16 channels", nullptr},
      {"seventeen channels", psd_sections(psd_header(17, 2, 2, 8), 0, 0),
       "not an 8- or 16-bit RGB picture of up to 16 channels", nullptr},
      {"packet past the plane", overrun, "run-length packet past the plane's end", "corrupt"},
      {"literal past the plane", literal_overrun, "run-length packet past the plane's end",
       "corrupt"},
      {"packet past the second plane", overrun_later, "run-length packet past the plane's end",
       "corrupt"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(reference(c.file).ok) << c.name << ": the reference decodes it";
    EXPECT_STREQ(compare(tamsel::internal::psd::decode, c.file, c.name), c.reason) << c.name;
    int w = 0;
    int h = 0;
    probed_size(c.file, w, h);
    const auto result = fast_whole(tamsel::internal::psd::decode, c.file, w, h).result;
    EXPECT_STREQ(result.refusal, c.refusal) << c.name;
  }
  // Packets that end where the plane does are taken.
  Bytes literal_fits = psd_sections(grey, 0, 1);
  literal_fits.insert(literal_fits.end(), {0, 0, 0, 0, 2, 1, 2, 3, 0, 9});
  Bytes run_fits = psd_sections(grey, 0, 1);
  run_fits.insert(run_fits.end(), {0, 0, 0, 0, 1, 1, 2, 255, 9});
  EXPECT_EQ(compare(tamsel::internal::psd::decode, literal_fits, "literal fits"), nullptr);
  EXPECT_EQ(compare(tamsel::internal::psd::decode, run_fits, "run fits"), nullptr);
  // A section of 2 GiB or more: stb skips it to the end of its read buffer,
  // which this decoder does not follow.
  const Bytes huge_section = psd_sections(grey, 0x80000000U, 0);
  EXPECT_STREQ(compare(tamsel::internal::psd::decode, huge_section, "huge section"),
               "section length of 2 GiB or more");
  // One byte less is skipped past the end: zeros, as there.
  const Bytes long_section = psd_sections(grey, 0x7FFFFFFFU, 0);
  EXPECT_EQ(compare(tamsel::internal::psd::decode, long_section, "long section"), nullptr);
}

// The largest square stb holds as RGBA is taken without a whole picture;
// one column more is declined (stb refuses it before allocating), raw or in
// runs. The files end after their headers: every sample reads as 0.
TEST(RowFormatsDifferential, PsdLargestPictureIsTakenAndOneColumnMoreDeclined) {
  const struct {
    int w, h, channels, compression;
    bool decoded;
  } cases[] = {
      {23170, 23170, 4, 0, true},  {23170, 23170, 4, 1, true},  {23170, 23170, 2, 1, true},
      {23171, 23170, 4, 0, false}, {23171, 23170, 3, 1, false},
  };
  for (const auto &c : cases) {
    const Bytes file = psd_sections(psd_header(c.channels, c.w, c.h, 8), 0, c.compression);
    const ColumnSpan spans[] = {{0, 1}, {c.w - 1, 1}};
    std::int64_t offsets[] = {0, 1};
    unsigned char pixels[16];
    std::memset(pixels, 0xcd, sizeof pixels);
    unsigned char *rows[] = {pixels, pixels + 8};
    const ReadSet set{c.w, c.h, c.h - 2, 2, nullptr, spans, 2, 2};
    const auto result =
        tamsel::internal::psd::decode(file.data(), file.size(), set, RegionPixels{rows, offsets});
    EXPECT_EQ(result.decoded, c.decoded) << c.w << "x" << c.h << " " << c.compression;
    EXPECT_EQ(result.refusal, nullptr);
    if (result.decoded) {
      for (int i = 0; i < 4; ++i) {
        const unsigned char expected[4] = {0, 0, 0,
                                           static_cast<unsigned char>(c.channels >= 4 ? 0 : 255)};
        EXPECT_EQ(0, std::memcmp(pixels + 4 * i, expected, 4)) << i;
      }
    }
  }
}

// Through the decode stage: a PSD is taken by its own decoder, and a packet
// past a plane's end gives stb's own message without a whole picture.
// stb sets the RGBA picture aside before it reads a packet: where the heap
// cannot give it that block, its message for a packet past a plane's end is
// "outofmem", else "corrupt". The decoder asks for the same block, on each
// side of its size, and fills none.
TEST(RowFormatsDifferential, APsdPacketPastThePlaneSaysOutOfMemoryWhereStbWould) {
  constexpr int kW = 300;
  constexpr int kH = 200;
  Bytes file = psd_sections(psd_header(1, kW, kH, 8), 0, 1);
  file.insert(file.end(), std::size_t{2} * kH, 0);
  // Runs up to the last 8 pixels, then a run of 9.
  for (int i = 0; i < (kW * kH - 8) / 128; ++i) {
    file.insert(file.end(), {0x81, 7});
  }
  file.insert(file.end(), {static_cast<unsigned char>(257 - (kW * kH - 8) % 128), 7, 248, 1});
  const EncodedSource source{file.data(), file.size(), "x.psd"};
  const std::size_t block = std::size_t{4} * kW * kH;
  for (const std::size_t limit : {block - 1, block}) {
    tamsel::internal::test_hooks::limit_allocation(limit);
    Image picture;
    EXPECT_EQ(tamsel::internal::stb::decode(source, picture), 0) << limit;
    const std::string reference_message = tamsel_last_error();
    const ColumnSpan span{0, 1};
    std::int64_t offset = 0;
    unsigned char *row = nullptr;
    const ReadSet set{kW, kH, 0, 1, nullptr, &span, 1, 1};
    tamsel::internal::DecodedRegion region;
    EXPECT_EQ(tamsel::internal::decode_region(
                  source, set, 1, tamsel::internal::RegionPixels{&row, &offset}, region),
              tamsel::internal::RegionDelivery::failed);
    tamsel::internal::test_hooks::reset();
    EXPECT_EQ(reference_message,
              limit < block ? "cannot decode 'x.psd': outofmem" : "cannot decode 'x.psd': corrupt")
        << limit;
    EXPECT_EQ(tamsel_last_error(), reference_message) << limit;
    EXPECT_EQ(region.picture.pixels(), nullptr) << limit;
  }
}

TEST(RowFormatsDifferential, TheDecodeStageTakesPsdAndReportsItsRefusalAsTheReferenceWould) {
  Bytes corrupt = psd_sections(psd_header(3, 3, 2, 8), 0, 1);
  corrupt.insert(corrupt.end(), 12, 0);
  corrupt.insert(corrupt.end(), {5, 1, 2, 3, 4, 5, 6, 0x81, 7});
  const Bytes good = make_psd(named(kPsdVariants, "rle rgba"), 3, 2, 41);
  const Bytes *files[] = {&good, &corrupt};
  for (const Bytes *file : files) {
    const EncodedSource source{file->data(), file->size(), "x.psd"};
    int w = 0;
    int h = 0;
    ASSERT_EQ(tamsel::internal::probe_header(source, w, h), tamsel::internal::HeaderSize::known);
    Image picture;
    const bool reference_ok = tamsel::internal::stb::decode(source, picture) != 0;
    const std::string reference_message = tamsel_last_error();
    const ColumnSpan span{0, w};
    std::int64_t offset = 0;
    std::vector<unsigned char *> rows(static_cast<std::size_t>(h));
    const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
    tamsel::internal::DecodedRegion region;
    const auto delivery = tamsel::internal::decode_region(
        source, set, w, tamsel::internal::RegionPixels{rows.data(), &offset}, region);
    if (file == &good) {
      ASSERT_TRUE(reference_ok);
      EXPECT_EQ(delivery, tamsel::internal::RegionDelivery::delivered);
      EXPECT_STREQ(region.fast_path, "psd");
      EXPECT_EQ(0, std::memcmp(rows[0], picture.pixels(), std::size_t{4} * w * h));
    } else {
      EXPECT_FALSE(reference_ok);
      EXPECT_EQ(delivery, tamsel::internal::RegionDelivery::failed);
      EXPECT_EQ(reference_message, "cannot decode 'x.psd': corrupt");
      EXPECT_EQ(tamsel_last_error(), reference_message);
      EXPECT_EQ(region.picture.pixels(), nullptr);
    }
  }
}

// Rows handed on one at a time, in order, as the smart operation takes
// them: each equals stb's row, and a file stb refuses is not delivered.
TEST(RowFormatsDifferential, PsdRowsStreamInOrderAndEqualTheReference) {
  struct Collected {
    int w;
    int next = 0;
    bool in_order = true;
    Bytes rgba;
    static void sink(void *self, int y, const unsigned char *pixels) {
      auto &c = *static_cast<Collected *>(self);
      c.in_order = c.in_order && y == c.next++;
      c.rgba.insert(c.rgba.end(), pixels, pixels + std::size_t{4} * c.w);
    }
  };
  std::uint32_t seed = 900;
  int files = 0;
  for (const PsdVariant &v : kPsdVariants) {
    for (const auto &size :
         {std::array<int, 2>{1, 1}, std::array<int, 2>{7, 5}, std::array<int, 2>{130, 3}}) {
      for (const bool cut : {false, true}) {
        std::size_t data_start = 0;
        Bytes file = make_psd(v, size[0], size[1], seed++, &data_start);
        if (cut) {
          file.resize(data_start + (file.size() - data_start) / 2);
        }
        const std::string what = std::string("psd ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + (cut ? " cut" : "");
        const Reference ref = reference(file);
        ASSERT_TRUE(ref.ok) << what;
        const EncodedSource source{file.data(), file.size(), "x.psd"};
        Collected collected{size[0], 0, true, {}};
        EXPECT_TRUE(
            tamsel::internal::stream_rows(source, size[0], size[1], Collected::sink, &collected))
            << what;
        EXPECT_TRUE(collected.in_order) << what;
        EXPECT_TRUE(collected.rgba == ref.rgba) << what << ": rows differ";
        ++files;
      }
    }
  }
  EXPECT_EQ(files, static_cast<int>(std::size(kPsdVariants)) * 6);
  Bytes corrupt = psd_sections(psd_header(1, 2, 2, 8), 0, 1);
  corrupt.insert(corrupt.end(), {0, 0, 0, 0, 2, 1, 2, 3, 255, 9});
  const EncodedSource source{corrupt.data(), corrupt.size(), "x.psd"};
  Collected collected{2, 0, true, {}};
  EXPECT_FALSE(tamsel::internal::stream_rows(source, 2, 2, Collected::sink, &collected));
  EXPECT_TRUE(collected.rgba.empty()) << "rows handed over from a file stb refuses";
}

// A 16-bit run-length picture holds two bytes a sample in each row, as the
// raw one does: both give every sample's high byte, whichever decodes them.
TEST(RowFormatsDifferential, Psd16BitRunsGiveTheSamplesHighBytesAsRawPlanesDo) {
  Random random(77);
  for (const auto &size : kSizes) {
    const int w = size[0];
    const int h = size[1];
    const std::size_t row_bytes = std::size_t{2} * static_cast<unsigned>(w);
    Bytes samples(row_bytes * h * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Stretches of one byte, so that runs cover low and high bytes alike.
      samples[i] = i > 0 && random.below(3) == 0 ? samples[i - 1] : random.byte();
    }
    Bytes raw = psd_sections(psd_header(3, w, h, 16), 0, 0);
    raw.insert(raw.end(), samples.begin(), samples.end());
    Bytes rle = psd_sections(psd_header(3, w, h, 16), 0, 1);
    rle.insert(rle.end(), std::size_t{2} * 3 * h, 0);
    for (std::size_t row = 0; row < samples.size(); row += row_bytes) {
      for (std::size_t i = row; i < row + row_bytes;) {
        std::size_t n = 1;
        while (i + n < row + row_bytes && n < 128 && samples[i + n] == samples[i]) {
          ++n;
        }
        if (n >= 2) {
          rle.push_back(static_cast<unsigned char>(257 - n));
          rle.push_back(samples[i]);
        } else {
          n = std::min<std::size_t>(row + row_bytes - i, 1 + random.below(4));
          rle.push_back(static_cast<unsigned char>(n - 1));
          rle.insert(rle.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                     samples.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
        i += n;
      }
    }
    Bytes expected(std::size_t{4} * w * h);
    for (std::size_t p = 0; p < std::size_t{static_cast<unsigned>(w)} * h; ++p) {
      for (std::size_t c = 0; c < 3; ++c) {
        expected[p * 4 + c] = samples[c * row_bytes * h + 2 * p];
      }
      expected[p * 4 + 3] = 255;
    }
    const std::string what = std::to_string(w) + "x" + std::to_string(h);
    for (const Bytes *file : {&raw, &rle}) {
      EXPECT_EQ(reference(*file).rgba, expected) << what << (file == &rle ? " rle" : " raw");
      EXPECT_EQ(compare(tamsel::internal::psd::decode, *file, what, true), nullptr) << what;
    }
  }
}

// ---- Damaged copies

TEST(RowFormatsDifferential, DamagedFilesAreDeclinedOrEqual) {
  const struct {
    const char *name;
    Decoder decode;
    Bytes file;
    std::size_t from;
  } cases[] = {
      {"bmp 4-bit", tamsel::internal::bmp::decode,
       make_bmp(named(kBmpVariants, "4-bit short palette"), 5, 3, 3), 0},
      {"bmp 16-bit fields", tamsel::internal::bmp::decode,
       make_bmp(named(kBmpVariants, "16-bit odd fields"), 3, 3, 4), 0},
      {"bmp v4 32-bit", tamsel::internal::bmp::decode,
       make_bmp(named(kBmpVariants, "v4 32-bit clear alpha"), 2, 2, 5), 0},
      // Cut inside its header, its gap is measured from the cut.
      {"bmp gap", tamsel::internal::bmp::decode,
       make_bmp(named(kBmpVariants, "24-bit largest gap"), 2, 2, 13), 0},
      {"tga rle rgb24", tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "rle rgb24"), 5, 3, 6), 0},
      {"tga palette", tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "palette rgb16"), 3, 3, 7), 0},
      {"tga grey", tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "grey top-down id"), 4, 2, 8), 0},
      {"pnm pgm", tamsel::internal::pnm::decode,
       make_pnm(named(kPnmVariants, "pgm 15 comments"), 3, 2, 9), 0},
      {"pnm ppm 16", tamsel::internal::pnm::decode,
       make_pnm(named(kPnmVariants, "ppm 4095"), 2, 2, 10), 0},
      {"gif interlaced", tamsel::internal::gif::decode,
       make_gif(named(kGifVariants, "interlaced inset background"), 6, 9, 11), 0},
      {"gif extras", tamsel::internal::gif::decode,
       make_gif(named(kGifVariants, "extensions and a second frame"), 5, 4, 12), 0},
  };
  for (const auto &c : cases) {
    const int taken = damage(c.decode, c.file, c.name, c.from);
    EXPECT_GT(taken, static_cast<int>(c.file.size())) << c.name;
  }
}

// A 1 x 1 frame on a large canvas: the region is the background, and the
// decoder never holds the canvas.
TEST(RowFormatsDifferential, TinyFrameOnALargeCanvasGivesTheBackground) {
  const GifVariant &v = named(kGifVariants, "global 16 background");
  Bytes file = make_gif(v, 1, 1, 3);
  // The canvas grows to 20000 x 15000 around the frame.
  file[6] = 20000 & 0xff;
  file[7] = 20000 >> 8;
  file[8] = 15000 & 0xff;
  file[9] = 15000 >> 8;
  const std::uint8_t *entry = file.data() + 13 + 3 * v.background;
  const ColumnSpan spans[] = {{0, 2}, {19998, 2}};
  std::int64_t offsets[] = {0, 2};
  Bytes pixels(2 * 4 * 4, 0);
  unsigned char *rows[] = {pixels.data(), pixels.data() + 16};
  const ReadSet set{20000, 15000, 0, 2, nullptr, spans, 2, 4};
  const auto result =
      tamsel::internal::gif::decode(file.data(), file.size(), set, RegionPixels{rows, offsets});
  ASSERT_TRUE(result.decoded) << result.decline_reason;
  // Row 0 column 0 is the frame's pixel; everything else the background,
  // its first and third bytes exchanged.
  for (int i = 1; i < 8; ++i) {
    const unsigned char *p = pixels.data() + i * 4;
    EXPECT_EQ(p[0], entry[2]) << i;
    EXPECT_EQ(p[1], entry[1]) << i;
    EXPECT_EQ(p[2], entry[0]) << i;
    EXPECT_EQ(p[3], 255) << i;
  }
}

} // namespace

namespace {

// A picture whose RGBA form stb cannot hold (more than INT_MAX
// bytes) but whose stored form it can: it decodes the stored form whole and
// then fails for want of memory. The decoders say so without spending it;
// one pixel fewer a row and they take the file.
TEST(RowFormatsDifferential, APictureTooLargeForTheReferencesResultIsRefusedAsItRefusesIt) {
  const auto tga_header = [](int w, int h, int type, int bits, bool palette) {
    Bytes f = {0, static_cast<unsigned char>(palette ? 1 : 0), static_cast<unsigned char>(type)};
    put16(f, 0);
    put16(f, palette ? 2 : 0);
    f.push_back(palette ? 8 : 0);
    put32(f, 0);
    put16(f, w);
    put16(f, h);
    f.push_back(static_cast<unsigned char>(bits));
    f.push_back(0);
    f.insert(f.end(), 64, 0);
    return f;
  };
  const struct {
    const char *name;
    Bytes file;
    int w, h;
    bool decoded;
    const char *refusal;
  } cases[] = {
      {"grey runs 23170 x 23170", tga_header(23170, 23170, 11, 8, false), 23170, 23170, true,
       nullptr},
      {"grey runs 23171 x 23170", tga_header(23171, 23170, 11, 8, false), 23171, 23170, false,
       "outofmem"},
      {"grey 32768 x 32768", tga_header(32768, 32768, 3, 8, false), 32768, 32768, false,
       "outofmem"},
      {"colour runs 23171 x 23170", tga_header(23171, 23170, 10, 24, false), 23171, 23170, false,
       "outofmem"},
      // Three bytes a pixel past INT_MAX: stb refuses before
      // allocating, the ordinary way.
      {"colour runs 26755 x 26755", tga_header(26755, 26755, 10, 24, false), 26755, 26755, false,
       nullptr},
      {"colour runs 26754 x 26754", tga_header(26754, 26754, 10, 24, false), 26754, 26754, false,
       "outofmem"},
      // Reading a palette can fail first.
      {"palette grey 23171 x 23170", tga_header(23171, 23170, 1, 8, true), 23171, 23170, false,
       nullptr},
  };
  for (const auto &c : cases) {
    const ColumnSpan span{c.w / 2, 2};
    std::int64_t offset = 0;
    unsigned char pixels[8];
    unsigned char *row = pixels;
    // The bottom row, stored first.
    const ReadSet set{c.w, c.h, c.h - 1, 1, nullptr, &span, 1, 2};
    const auto result = tamsel::internal::tga::decode(c.file.data(), c.file.size(), set,
                                                      RegionPixels{&row, &offset});
    EXPECT_EQ(result.decoded, c.decoded) << c.name;
    EXPECT_STREQ(result.refusal, c.refusal) << c.name;
  }
}

// The same for binary PGM and PPM, whose samples must all be there: cut
// short, stb fails on the missing ones after copying those there are, and
// the decoder says so without copying them. The files' samples are pages
// never touched.
TEST(RowFormatsDifferential, ALargePnmTooLargeOrCutShortIsRefusedAsTheReferenceRefusesIt) {
  const struct {
    const char *header;
    int w, h;
    std::size_t samples;
    bool cut;
    const char *refusal;
  } cases[] = {
      {"P5\n23171 23170\n255\n", 23171, 23170, std::size_t{23171} * 23170, false, "outofmem"},
      // Cut short, stb gets its block of samples and fails on the missing ones.
      {"P5\n23171 23170\n255\n", 23171, 23170, std::size_t{23171} * 23170, true, "bad PNM"},
      {"P6\n26754 26754\n255\n", 26754, 26754, std::size_t{26754} * 26754 * 3, true, "bad PNM"},
      // Its block past INT_MAX bytes, stb refuses before reading a sample.
      {"P6\n26755 26755\n255\n", 26755, 26755, std::size_t{26755} * 26755 * 3, true, nullptr},
      {"P6\n23171 23170\n255\n", 23171, 23170, std::size_t{23171} * 23170 * 3, false, "outofmem"},
      // 16-bit samples: two bytes each, stb's block still fits.
      {"P5\n32768 16384\n65535\n", 32768, 16384, std::size_t{32768} * 16384 * 2, false, "outofmem"},
      {"P5\n32768 32768\n65535\n", 32768, 32768, std::size_t{32768} * 32768 * 2, false, nullptr},
  };
  for (const auto &c : cases) {
    const std::size_t header = std::strlen(c.header);
    const std::size_t size = header + c.samples - (c.cut ? 1 : 0);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *bytes = static_cast<unsigned char *>(map);
    std::memcpy(bytes, c.header, header);
    const ColumnSpan span{0, 1};
    std::int64_t offset = 0;
    unsigned char pixels[4];
    unsigned char *row = pixels;
    const ReadSet set{c.w, c.h, 0, 1, nullptr, &span, 1, 1};
    const auto result =
        tamsel::internal::pnm::decode(bytes, size, set, RegionPixels{&row, &offset});
    EXPECT_FALSE(result.decoded) << c.header;
    EXPECT_STREQ(result.refusal, c.refusal) << c.header << (c.cut ? " cut" : "");
    munmap(map, size);
  }
}

// A cut PNM of one row: up to 2^24 pixels wide stb takes its block and
// fails on the missing samples; one more and it refuses the width first.
TEST(RowFormatsDifferential, ACutPnmFollowsTheReferencesSideLimit) {
  const struct {
    int w;
    const char *refusal;
    const char *message;
  } cases[] = {
      {1 << 24, "bad PNM", "cannot decode 'file': bad PNM"},
      {(1 << 24) + 1, nullptr, "cannot decode 'file': too large"},
  };
  for (const auto &c : cases) {
    const std::string header = "P5\n" + std::to_string(c.w) + " 1\n255\n";
    Bytes file(header.begin(), header.end());
    file.resize(file.size() + 10, 9);
    const ColumnSpan span{0, 1};
    std::int64_t offset = 0;
    unsigned char pixels[4];
    unsigned char *row = pixels;
    const ReadSet set{c.w, 1, 0, 1, nullptr, &span, 1, 1};
    const auto result =
        tamsel::internal::pnm::decode(file.data(), file.size(), set, RegionPixels{&row, &offset});
    EXPECT_FALSE(result.decoded) << c.w;
    EXPECT_STREQ(result.refusal, c.refusal) << c.w;
    EXPECT_EQ(reference(file).message, c.message) << c.w;
  }
}

// Through the decode stage: stb's message, and no whole picture.
TEST(RowFormatsDifferential, TheDecodeStageReportsAForeseenRefusalAsTheReferenceWould) {
  // 32768 x 32768 grey in runs of 128 zeros, cut to a quarter.
  Bytes file = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(file, 32768);
  put16(file, 32768);
  file.push_back(8);
  file.push_back(0);
  for (std::size_t i = 0; i < std::size_t{32768} * 32768 / 128 / 4; ++i) {
    file.insert(file.end(), {0xFF, 0x00});
  }
  const EncodedSource source{file.data(), file.size(), "big.tga"};
  int w = 0;
  int h = 0;
  ASSERT_EQ(tamsel::internal::probe_header(source, w, h), tamsel::internal::HeaderSize::known);
  const ColumnSpan span{0, 1};
  std::int64_t offset = 0;
  unsigned char *row = nullptr;
  const ReadSet set{w, h, 0, 1, nullptr, &span, 1, 1};
  tamsel::internal::DecodedRegion region;
  EXPECT_EQ(tamsel::internal::decode_region(source, set, 1,
                                            tamsel::internal::RegionPixels{&row, &offset}, region),
            tamsel::internal::RegionDelivery::failed);
  EXPECT_STREQ(tamsel_last_error(), "cannot decode 'big.tga': outofmem");
  EXPECT_EQ(region.picture.pixels(), nullptr);
}

} // namespace

namespace {

// Files stb refuses, one rule each: the decoders decline them
// before a pixel, with the reason named.
TEST(RowFormatsDifferential, DeclinesEveryFileTheReferenceRefuses) {
  const auto bmp_with = [](std::size_t at, std::uint32_t value, int bytes) {
    Bytes f = make_bmp(named(kBmpVariants, "8-bit"), 4, 3, 21);
    for (int i = 0; i < bytes; ++i) {
      f[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return f;
  };
  const auto pnm_text = [](const std::string &text) { return Bytes(text.begin(), text.end()); };
  Bytes gif_no_table = make_gif(named(kGifVariants, "global 2"), 3, 3, 22);
  gif_no_table[10] = 0; // no global table, and the frame has none
  gif_no_table.erase(gif_no_table.begin() + 13, gif_no_table.begin() + 19);
  Bytes gif_outside = make_gif(named(kGifVariants, "global 2"), 3, 3, 23);
  gif_outside[19 + 1] = 1; // the frame starts one column in: it overhangs
  Bytes gif_big_codes = make_gif(named(kGifVariants, "global 2"), 3, 3, 24);
  gif_big_codes[19 + 10] = 13; // code size past 12
  Bytes tga_no_palette = make_tga(named(kTgaVariants, "palette grey"), 3, 3, 25);
  tga_no_palette[5] = tga_no_palette[6] = 0;
  const struct {
    const char *name;
    Decoder decode;
    Bytes file;
    const char *reason;
  } cases[] = {
      {"bmp run-length", tamsel::internal::bmp::decode, bmp_with(30, 1, 4), "compressed"},
      {"bmp embedded PNG", tamsel::internal::bmp::decode, bmp_with(30, 5, 4), "compressed"},
      {"bmp two planes", tamsel::internal::bmp::decode, bmp_with(26, 2, 2), "planes other than 1"},
      {"bmp 2 bits", tamsel::internal::bmp::decode, bmp_with(28, 2, 2),
       "unsupported bits per pixel"},
      {"bmp header size 64", tamsel::internal::bmp::decode, bmp_with(14, 64, 4),
       "unknown header size"},
      {"bmp no palette room", tamsel::internal::bmp::decode, bmp_with(10, 54, 4),
       "palette size out of range"},
      {"tga empty palette", tamsel::internal::tga::decode, tga_no_palette, "empty palette"},
      {"pnm P1", tamsel::internal::pnm::decode, pnm_text("P1\n2 2\n0 1 1 0\n"),
       "not a binary PGM or PPM"},
      {"pnm P2", tamsel::internal::pnm::decode, pnm_text("P2\n2 1\n255\n0 9\n"),
       "not a binary PGM or PPM"},
      {"pnm P3", tamsel::internal::pnm::decode, pnm_text("P3\n1 1\n255\n1 2 3\n"),
       "not a binary PGM or PPM"},
      {"pnm P4", tamsel::internal::pnm::decode, pnm_text("P4\n8 1\n\xA5"),
       "not a binary PGM or PPM"},
      {"pnm maximum 65536", tamsel::internal::pnm::decode, pnm_text("P5\n1 1\n65536\nab"),
       "zero size or maximum over 65535"},
      {"pnm zero width", tamsel::internal::pnm::decode, pnm_text("P5\n0 1\n255\na"),
       "zero size or maximum over 65535"},
      {"pnm one sample short", tamsel::internal::pnm::decode, pnm_text("P6\n1 1\n255\nab"),
       "pixels cut short"},
      {"gif no colour table", tamsel::internal::gif::decode, gif_no_table, "no colour table"},
      {"gif frame outside the canvas", tamsel::internal::gif::decode, gif_outside,
       "frame outside the canvas"},
      {"gif code size 13", tamsel::internal::gif::decode, gif_big_codes, "code size over 12"},
      {"gif no frame", tamsel::internal::gif::decode,
       Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, "no frame"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(reference(c.file).ok) << c.name << ": the reference decodes it";
    EXPECT_STREQ(compare(c.decode, c.file, c.name), c.reason) << c.name;
  }
}

} // namespace

namespace {

// Streamed, the rows come in the order the decoder makes them: top first
// where they lie at fixed offsets (a bottom-up BMP too), in file order for
// run-length TGA, in drawing order for an interlaced GIF frame, the rows it
// leaves alone last.
TEST(RowFormatsDifferential, StreamedRowsComeInTheOrderTheDecoderMakesThem) {
  const struct {
    const char *name;
    Decoder decode;
    Bytes file;
    std::vector<int> order;
  } cases[] = {
      {"bmp bottom-up",
       tamsel::internal::bmp::decode,
       make_bmp(named(kBmpVariants, "24-bit"), 3, 4, 31),
       {0, 1, 2, 3}},
      {"tga bottom-up at fixed offsets",
       tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "rgb24"), 3, 4, 32),
       {0, 1, 2, 3}},
      {"tga run-length bottom-up",
       tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "rle rgb24"), 3, 4, 33),
       {3, 2, 1, 0}},
      {"tga run-length top-down",
       tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "rle rgb24 top-down"), 3, 4, 34),
       {0, 1, 2, 3}},
      {"tga palette bottom-up",
       tamsel::internal::tga::decode,
       make_tga(named(kTgaVariants, "palette rgb24"), 3, 4, 35),
       {3, 2, 1, 0}},
      {"pnm",
       tamsel::internal::pnm::decode,
       make_pnm(named(kPnmVariants, "ppm 255"), 3, 4, 36),
       {0, 1, 2, 3}},
      // A 3 x 7 frame one row and column in from the edges of 5 x 9.
      {"gif interlaced inset",
       tamsel::internal::gif::decode,
       make_gif(named(kGifVariants, "interlaced inset background"), 5, 9, 37),
       {1, 5, 3, 7, 2, 4, 6, 0, 8}},
      {"gif stopping early",
       tamsel::internal::gif::decode,
       make_gif(named(kGifVariants, "stops early"), 2, 4, 38),
       {0, 1, 2, 3}},
  };
  for (const auto &c : cases) {
    int w = 0;
    int h = 0;
    probed_size(c.file, w, h);
    std::vector<int> order;
    struct Log {
      std::vector<int> *order;
      static void row_done(void *self, int r) { static_cast<Log *>(self)->order->push_back(r); }
    } log{&order};
    Bytes row(std::size_t{4} * w);
    std::vector<unsigned char *> rows(static_cast<std::size_t>(h), row.data());
    const ColumnSpan span{0, w};
    std::int64_t offset = 0;
    const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
    const auto result = c.decode(c.file.data(), c.file.size(), set,
                                 RegionPixels{rows.data(), &offset, Log::row_done, &log});
    ASSERT_TRUE(result.decoded) << c.name << ": " << result.decline_reason;
    EXPECT_EQ(order, c.order) << c.name;
    // And the bytes are those of the whole picture.
    compare(c.decode, c.file, c.name);
  }
}

// What stb refuses only after setting its blocks aside and filling them
// (the samples a cut PNM has; a GIF's cleared canvas), the decoders refuse
// with its reason, before any block of the picture's size is filled.
TEST(RowFormatsDifferential, LateFailuresAreRefusedWithTheReferencesReason) {
  const auto gif_with = [](std::size_t at, unsigned char value) {
    Bytes f = make_gif(named(kGifVariants, "global 2"), 3, 3, 41);
    f.at(at) = value;
    return f;
  };
  // The header (13 bytes), the table of 2 entries (6), the descriptor (10),
  // the code size and the first sub-block's length: its first code follows.
  const std::size_t first_code = 13 + 6 + 10 + 2;
  // The frame's tag made another.
  const Bytes gif_unknown_block = gif_with(13 + 6, 0x2D);
  // Codes of 3 bits, the clear code 4: a code 1 before any clear code; the
  // clear code, then 7, which the table does not hold yet.
  const Bytes gif_no_clear = gif_with(first_code, 0x01);
  const Bytes gif_undefined = gif_with(first_code, 0x3C);
  Bytes pgm_cut = make_pnm(named(kPnmVariants, "pgm 255"), 7, 5, 42);
  pgm_cut.pop_back();
  const struct {
    const char *name;
    Decoder decode;
    Bytes file;
    const char *refusal;
  } cases[] = {
      {"pgm cut in its samples", tamsel::internal::pnm::decode, pgm_cut, "bad PNM"},
      {"gif unknown block", tamsel::internal::gif::decode, gif_unknown_block, "unknown code"},
      {"gif no clear code", tamsel::internal::gif::decode, gif_no_clear, "no clear code"},
      {"gif undefined code", tamsel::internal::gif::decode, gif_undefined,
       "illegal code in raster"},
      {"gif no frame", tamsel::internal::gif::decode,
       Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, "unknown error"},
  };
  for (const auto &c : cases) {
    int w = 0;
    int h = 0;
    probed_size(c.file, w, h);
    const Fast fast = fast_whole(c.decode, c.file, w, h);
    EXPECT_FALSE(fast.result.decoded) << c.name;
    EXPECT_STREQ(fast.result.refusal, c.refusal) << c.name;
    expect_refused_alike(fast.result, c.file, c.name);
    // Nothing past the row the frame stopped in was filled.
    const auto touched = std::count_if(fast.rgba.begin(), fast.rgba.end(),
                                       [](unsigned char b) { return b != 0xcd; });
    EXPECT_LE(touched, 4 * w) << c.name;
  }
  // Every cut of a PNM's samples, 8- and 16-bit, grey and colour.
  for (const char *name : {"pgm 255", "pgm 65535", "ppm 255", "ppm 4095"}) {
    const PnmVariant &v = named(kPnmVariants, name);
    const Bytes good = make_pnm(v, 4, 3, 43);
    const std::size_t samples =
        std::size_t{4} * 3 * (v.kind == '6' ? 3 : 1) * (v.maximum > 255 ? 2 : 1);
    for (std::size_t cut = 1; cut <= samples; ++cut) {
      const Bytes file(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut));
      const Fast fast = fast_whole(tamsel::internal::pnm::decode, file, 4, 3);
      const std::string what = std::string(name) + " less " + std::to_string(cut);
      EXPECT_STREQ(fast.result.refusal, "bad PNM") << what;
      expect_refused_alike(fast.result, file, what);
    }
  }
}

// Where the heap cannot give stb its block, stb's reason is "outofmem";
// the decoders ask for the same blocks and say the same, on each side of
// the block's size.
TEST(RowFormatsDifferential, ARefusalFollowsTheReferenceWhenItsBlockCannotBeHad) {
  using tamsel::internal::test_hooks::limit_allocation;
  using tamsel::internal::test_hooks::reset;
  constexpr int kW = 3000;
  constexpr int kH = 2000;
  constexpr std::size_t kPixels = std::size_t{kW} * kH;
  const std::string header = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  Bytes pnm(header.begin(), header.end());
  pnm.resize(pnm.size() + 100, 7);
  Bytes gif = make_gif(named(kGifVariants, "global 2"), 3, 3, 44);
  gif[6] = kW & 0xff;
  gif[7] = kW >> 8;
  gif[8] = kH & 0xff;
  gif[9] = kH >> 8;
  gif[13 + 6 + 10 + 2] = 0x3C; // the clear code, then an undefined one
  const struct {
    const char *name;
    Decoder decode;
    const Bytes &file;
    std::size_t block; // stb's largest block
    const char *refusal;
  } cases[] = {
      {"ppm cut", tamsel::internal::pnm::decode, pnm, 3 * kPixels, "bad PNM"},
      {"gif bad code", tamsel::internal::gif::decode, gif, 4 * kPixels, "illegal code in raster"},
  };
  for (const auto &c : cases) {
    for (const std::size_t limit : {c.block - 1, c.block}) {
      const std::string what = std::string(c.name) + " limit " + std::to_string(limit);
      const ColumnSpan span{0, 1};
      std::int64_t offset = 0;
      unsigned char pixels[4];
      unsigned char *row = pixels;
      const ReadSet set{kW, kH, 0, 1, nullptr, &span, 1, 1};
      limit_allocation(limit);
      const auto result = c.decode(c.file.data(), c.file.size(), set, RegionPixels{&row, &offset});
      const Reference ref = reference(c.file);
      reset();
      EXPECT_FALSE(result.decoded) << what;
      EXPECT_STREQ(result.refusal, limit < c.block ? "outofmem" : c.refusal) << what;
      EXPECT_FALSE(ref.ok) << what;
      EXPECT_EQ(ref.message, std::string("cannot decode 'file': ") +
                                 (result.refusal != nullptr ? result.refusal : "(none)"))
          << what;
    }
  }
}

} // namespace

// ---- PIC

namespace {

using tamsel::internal::pic::decode;

struct PicPacket {
  int type;    // 0 uncompressed, 1 runs of one value, 2 runs and literals
  int channel; // red 0x80, green 0x40, blue 0x20, alpha 0x10 (low bits unused)
};

struct PicVariant {
  const char *name;
  int count;
  PicPacket packets[10];
};

int pic_lanes(int channel) {
  int n = 0;
  for (int mask = 0x80; mask >= 0x10; mask >>= 1) {
    n += (channel & mask) != 0;
  }
  return n;
}

// The header, size and packet list of a PIC; chained packets are marked
// by varied non-zero bytes.
Bytes pic_header(int w, int h, const PicPacket *packets, int count, Random &random) {
  Bytes f = {0x53, 0x80, 0xF6, 0x34};
  for (int i = 0; i < 84; ++i) {
    f.push_back(random.byte());
  }
  f.insert(f.end(), {'P', 'I', 'C', 'T'});
  put16be(f, w);
  put16be(f, h);
  for (int i = 0; i < 8; ++i) {
    f.push_back(random.byte());
  }
  for (int p = 0; p < count; ++p) {
    f.push_back(p + 1 < count ? static_cast<unsigned char>(1 + random.below(255)) : 0);
    f.insert(f.end(), {8, static_cast<unsigned char>(packets[p].type),
                       static_cast<unsigned char>(packets[p].channel)});
  }
  return f;
}

// One packet's part of a row of w pixels: every form of run and literal
// its type has, with lengths on each side of the short forms' limits.
void pic_packet_row(Bytes &f, const PicPacket &packet, int w, Random &random) {
  const int lanes = pic_lanes(packet.channel);
  const auto value = [&] {
    for (int j = 0; j < lanes; ++j) {
      f.push_back(random.byte());
    }
  };
  int left = w;
  switch (packet.type) {
  case 0:
    for (int x = 0; x < w; ++x) {
      value();
    }
    break;
  case 1:
    while (left > 0) {
      const int pick = random.below(10);
      // A zero run, one cut at the row's end, or one that fits.
      const int n = pick == 0 ? 0 : pick == 1 ? 255 : 1 + random.below(std::min(left, 255));
      f.push_back(static_cast<unsigned char>(n));
      value();
      left -= std::min(n, left);
    }
    break;
  default:
    while (left > 0) {
      const int pick = random.below(8);
      if (pick < 3) {
        const int n = 1 + random.below(std::min(left, 128));
        f.push_back(static_cast<unsigned char>(n - 1));
        for (int i = 0; i < n; ++i) {
          value();
        }
        left -= n;
      } else if (pick < 5 && left >= 2) {
        const int n = 2 + random.below(std::min(left, 128) - 1);
        f.push_back(static_cast<unsigned char>(127 + n));
        value();
        left -= n;
      } else {
        // The long form, its length 0 now and then.
        const int n = pick == 7 ? 0 : 1 + random.below(left);
        f.push_back(128);
        put16be(f, n);
        value();
        left -= n;
      }
    }
    break;
  }
}

Bytes make_pic(const PicVariant &v, int w, int h, std::uint32_t seed) {
  Random random(seed);
  Bytes f = pic_header(w, h, v.packets, v.count, random);
  for (int y = 0; y < h; ++y) {
    for (int p = 0; p < v.count; ++p) {
      pic_packet_row(f, v.packets[p], w, random);
    }
  }
  return f;
}

const PicVariant kPicVariants[] = {
    {"rgb", 1, {{0, 0xE0}}},
    {"rgb runs", 1, {{1, 0xE0}}},
    {"rgb mixed", 1, {{2, 0xE0}}},
    {"rgba", 1, {{0, 0xF0}}},
    {"rgba runs", 1, {{1, 0xF0}}},
    {"rgba mixed", 1, {{2, 0xF0}}},
    {"rgb mixed, alpha runs", 2, {{2, 0xE0}, {1, 0x10}}},
    {"rgb, alpha mixed", 2, {{0, 0xE0}, {2, 0x10}}},
    {"rgb runs, alpha", 2, {{1, 0xE0}, {0, 0x10}}},
    {"a packet a channel", 4, {{0, 0x80}, {1, 0x40}, {2, 0x20}, {2, 0x10}}},
    {"alpha alone", 1, {{2, 0x10}}},
    {"red and blue", 1, {{1, 0xA0}}},
    {"green alone", 1, {{0, 0x40}}},
    {"no channel", 1, {{0, 0x00}}},
    {"no channel runs", 1, {{1, 0x0F}}},
    {"no channel mixed", 2, {{2, 0x00}, {2, 0x20}}},
    {"low mask bits", 1, {{0, 0xEF}}},
    {"green written twice", 2, {{0, 0xE0}, {1, 0x40}}},
    {"ten packets",
     10,
     {{0, 0x80},
      {1, 0x40},
      {2, 0x20},
      {0, 0x10},
      {2, 0xF0},
      {1, 0x00},
      {0, 0x90},
      {2, 0x60},
      {1, 0x30},
      {2, 0x80}}},
};

const int kPicSizes[][2] = {{1, 1}, {2, 1},  {1, 3},  {3, 2},   {7, 5},  {8, 8},
                            {9, 4}, {17, 6}, {33, 3}, {129, 2}, {300, 2}};

// The decoder's refusal of a file, or null.
const char *pic_refusal(const Bytes &file) {
  int w = 0;
  int h = 0;
  probed_size(file, w, h);
  return fast_whole(decode, file, w, h).result.refusal;
}

TEST(RowFormatsDifferential, EveryPicVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  int decoded = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const PicVariant &v : kPicVariants) {
    for (const auto &size : kPicSizes) {
      for (int copy = 0; copy < 3; ++copy) {
        Bytes file = make_pic(v, size[0], size[1], seed++);
        if (copy == 1) {
          // Cut short, stb refuses it after setting the picture aside: so
          // must the decoder, with its message.
          file.resize(file.size() - 3);
        } else if (copy == 2) {
          file.insert(file.end(), 7, 0x6b); // trailing bytes
        }
        const char *copies[] = {"", " cut", " with trailing bytes"};
        const std::string what = std::string("pic ") + v.name + " " + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]) + copies[copy];
        const char *reason = compare(decode, file, what, true);
        if (copy == 1) {
          EXPECT_NE(reason, nullptr) << what << ": taken though cut";
        }
        // A refusal counts as taken: compare has checked it is stb's own.
        if (reason != nullptr && pic_refusal(file) == nullptr) {
          ++declined[what + ": " + reason];
        }
        decoded += reason == nullptr;
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 600);
  // stb tests for the end of the file right after the packet list and
  // after each run's count, so it takes a complete file that ends in
  // either for one cut short: those of no channel bytes, plain or in runs
  // (with trailing bytes they are decoded).
  EXPECT_EQ(decoded, files * 2 / 3 - 2 * static_cast<int>(std::size(kPicSizes)));
}

// stb reads in blocks of 128 bytes, and its end test holds only after a
// short block: a file of whole blocks gives one zero byte past its end, and
// may end on a run's count or on its packet list, where any other size is
// taken for a file cut short.
TEST(RowFormatsDifferential, APicCutAtAWholeBlockReadsOneZeroPastItsEnd) {
  const PicPacket alpha{0, 0x10};
  const PicPacket counts_only{1, 0x00};
  const PicPacket nothing{0, 0x00};
  const struct {
    const char *kind;
    const PicPacket *packet;
    int packets; // after 104 bytes of header, 4 bytes each
    int pixels;  // in one row: a byte each
    std::size_t cut;
    bool decoded;
  } cases[] = {
      {"alpha", &alpha, 1, 148, 0, true},        {"alpha", &alpha, 1, 148, 1, false},
      {"alpha", &alpha, 1, 149, 1, true},        {"alpha", &alpha, 1, 149, 2, false},
      {"alpha", &alpha, 1, 277, 1, true},        {"alpha", &alpha, 1, 276, 1, false},
      {"counts", &counts_only, 1, 148, 0, true}, {"counts", &counts_only, 1, 149, 0, false},
      {"packets", &nothing, 6, 5, 0, true},      {"packets", &nothing, 5, 5, 0, false},
  };
  for (const auto &c : cases) {
    Random random(static_cast<std::uint32_t>(c.pixels));
    std::vector<PicPacket> packets(static_cast<std::size_t>(c.packets), *c.packet);
    Bytes file = pic_header(c.pixels, 1, packets.data(), c.packets, random);
    if (c.packet != &nothing) {
      for (int i = 0; i < c.pixels; ++i) {
        // A run of one pixel, or an alpha value that is never zero.
        file.push_back(c.packet == &alpha ? static_cast<unsigned char>(1 + random.below(255)) : 1);
      }
    }
    file.resize(file.size() - c.cut);
    const std::string what = std::string(c.kind) + " " + std::to_string(c.pixels) + " in " +
                             std::to_string(file.size()) + " bytes";
    const char *reason = compare(decode, file, what);
    EXPECT_EQ(reason == nullptr, c.decoded) << what << ": " << (reason ? reason : "taken");
    if (c.decoded && c.cut == 1) {
      const Reference ref = reference(file);
      ASSERT_TRUE(ref.ok) << what;
      EXPECT_EQ(ref.rgba.back(), 0) << what << ": the byte past the end";
    } else if (!c.decoded) {
      EXPECT_STREQ(pic_refusal(file), "bad file") << what;
    }
  }
}

// Cut at every length and bytes changed: refused with stb's message,
// declined, or equal; most copies are decided without stb.
TEST(RowFormatsDifferential, DamagedPicsAreRefusedDeclinedOrEqual) {
  const struct {
    const char *variant;
    int w, h;
  } cases[] = {{"rgb mixed, alpha runs", 5, 3}, {"a packet a channel", 3, 3}, {"rgba", 4, 2}};
  for (const auto &c : cases) {
    const Bytes good = make_pic(named(kPicVariants, c.variant), c.w, c.h, 31);
    const int taken = damage(decode, good, c.variant);
    int refused = 0;
    for (std::size_t cut = 104; cut < good.size(); ++cut) {
      refused += pic_refusal(Bytes(good.begin(),
                                   good.begin() + static_cast<std::ptrdiff_t>(cut))) != nullptr;
    }
    EXPECT_GT(taken, static_cast<int>(good.size())) << c.variant;
    EXPECT_EQ(refused, static_cast<int>(good.size()) - 104) << c.variant;
  }
}

// Rows asked one at a time come in order, each final; a file stb refuses
// hands on none.
TEST(RowFormatsDifferential, PicRowsComeOneAtATimeOnlyFromAFileStbTakes) {
  struct Taken {
    Bytes rows;
    int next = 0;
    int w = 0;
    unsigned char *buffer = nullptr;
    static void done(void *self, int r) {
      auto &t = *static_cast<Taken *>(self);
      EXPECT_EQ(r, t.next);
      t.next = r + 1;
      t.rows.insert(t.rows.end(), t.buffer, t.buffer + std::size_t{4} * t.w);
    }
  };
  for (const PicVariant &v : kPicVariants) {
    const int w = 9;
    const int h = 7;
    for (const bool cut : {false, true}) {
      Bytes file = make_pic(v, w, h, 41);
      if (cut) {
        file.pop_back();
      }
      Bytes buffer(std::size_t{4} * w, 0xcd);
      std::vector<unsigned char *> rows(h, buffer.data());
      const ColumnSpan span{0, w};
      std::int64_t offset = 0;
      const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
      Taken taken;
      taken.w = w;
      taken.buffer = buffer.data();
      const auto result = decode(file.data(), file.size(), set,
                                 RegionPixels{rows.data(), &offset, Taken::done, &taken});
      const Reference ref = reference(file);
      EXPECT_EQ(result.decoded, ref.ok) << v.name << (cut ? " cut" : "");
      if (ref.ok) {
        EXPECT_EQ(taken.next, h) << v.name;
        EXPECT_TRUE(taken.rows == ref.rgba) << v.name;
      } else {
        EXPECT_EQ(taken.next, 0) << v.name << ": a row of a refused file was handed on";
        EXPECT_STREQ(result.refusal, "bad file") << v.name;
      }
    }
  }
}

// Files stb refuses, one rule each: declined before a pixel, with the
// reason named, or refused with stb's message where it refuses only after
// setting the picture aside.
TEST(RowFormatsDifferential, DeclinesOrRefusesEveryPicTheReferenceRefuses) {
  const PicPacket rgb_mixed{2, 0xE0};
  const auto with = [](Bytes f, std::size_t at, std::initializer_list<unsigned char> bytes) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  const auto header_of = [](const PicPacket *packets, int count) {
    Random random(5);
    return pic_header(2, 2, packets, count, random);
  };
  const Bytes good = make_pic(named(kPicVariants, "rgb mixed"), 2, 2, 51);
  PicPacket eleven[11];
  std::fill(eleven, eleven + 11, PicPacket{0, 0x80});
  Bytes too_many = header_of(eleven, 11);
  too_many.insert(too_many.end(), 64, 1);
  Bytes bad_type = header_of(&rgb_mixed, 1);
  bad_type[106] = 3;
  bad_type.insert(bad_type.end(), 64, 1);
  Bytes not_8_bits = header_of(&rgb_mixed, 1);
  not_8_bits[105] = 16;
  not_8_bits.insert(not_8_bits.end(), 64, 1);
  Bytes packets_cut = header_of(eleven, 2);
  packets_cut.resize(packets_cut.size() - 1);
  // Rows of 2 pixels: a run of 3, literals of 3, a long run of 3.
  Bytes run_overrun = with(header_of(&rgb_mixed, 1), 0, {});
  run_overrun.insert(run_overrun.end(), {130, 1, 2, 3});
  Bytes literal_overrun = header_of(&rgb_mixed, 1);
  literal_overrun.insert(literal_overrun.end(), {2, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes long_overrun = header_of(&rgb_mixed, 1);
  long_overrun.insert(long_overrun.end(), {128, 0, 3, 1, 2, 3});
  const PicPacket runs{1, 0xE0};
  Bytes runs_cut = header_of(&runs, 1);
  runs_cut.insert(runs_cut.end(), {2, 1, 2, 3, 2, 4, 5});
  Bytes mixed_count_cut = header_of(&rgb_mixed, 1);
  mixed_count_cut.insert(mixed_count_cut.end(), {129, 1, 2, 3, 129});
  const PicPacket plain{0, 0xF0};
  Bytes pixels_cut = header_of(&plain, 1);
  pixels_cut.insert(pixels_cut.end(), 15, 9);
  const struct {
    const char *name;
    Bytes file;
    const char *reason;
    const char *refusal;
  } cases[] = {
      {"header cut in its size", Bytes(good.begin(), good.begin() + 95), "header cut short",
       nullptr},
      {"header ends at its size", Bytes(good.begin(), good.begin() + 96), "header cut short",
       nullptr},
      {"not a PIC", with(good, 89, {'J'}), "not a PIC", nullptr},
      {"eleven packets", too_many, "more than ten packets", "bad format"},
      {"packet list cut", packets_cut, "packets cut short", "bad file"},
      {"16-bit packet", not_8_bits, "packet not of 8 bits", "bad format"},
      {"packet type 3", bad_type, "unknown packet type", "bad format"},
      {"run past the row", run_overrun, "run past the row's end", "bad file"},
      {"literals past the row", literal_overrun, "run past the row's end", "bad file"},
      {"long run past the row", long_overrun, "run past the row's end", "bad file"},
      {"runs cut", runs_cut, "pixels cut short", "bad file"},
      {"mixed count cut", mixed_count_cut, "pixels cut short", "bad file"},
      {"pixels cut", pixels_cut, "pixels cut short", "bad file"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(reference(c.file).ok) << c.name << ": the reference decodes it";
    EXPECT_STREQ(compare(decode, c.file, c.name), c.reason) << c.name;
    EXPECT_STREQ(pic_refusal(c.file), c.refusal) << c.name;
  }
}

// The largest picture stb holds as RGBA is taken; one more column and it
// refuses before allocating, so the decoder declines.
TEST(RowFormatsDifferential, APicAtTheReferencesSizeLimitIsTakenAndOnePastItDeclined) {
  const PicPacket rgb_mixed{2, 0xE0};
  for (const int w : {23170, 23171}) {
    const int h = 23170;
    Random random(7);
    Bytes file = pic_header(w, h, &rgb_mixed, 1, random);
    for (int y = 0; y < h; ++y) {
      file.insert(file.end(),
                  {128, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xff),
                   static_cast<unsigned char>(y), 7, 9});
    }
    const ColumnSpan span{w - 2, 2};
    std::int64_t offset = 0;
    unsigned char pixels[8] = {};
    unsigned char *row = pixels;
    const ReadSet set{w, h, h - 1, 1, nullptr, &span, 1, 2};
    const auto result = decode(file.data(), file.size(), set, RegionPixels{&row, &offset});
    EXPECT_EQ(result.decoded, w == 23170) << w;
    if (w == 23170) {
      const unsigned char expected[8] = {(h - 1) & 0xff, 7, 9, 255, (h - 1) & 0xff, 7, 9, 255};
      EXPECT_EQ(0, std::memcmp(pixels, expected, 8));
    } else {
      EXPECT_STREQ(result.decline_reason, "larger than the reference decoder holds");
      EXPECT_EQ(result.refusal, nullptr);
    }
  }
}

// A region too large to write while the file is checked is written only
// after the whole file has passed: a file cut short leaves it untouched.
TEST(RowFormatsDifferential, ALargePicRegionIsWrittenOnlyOnceTheFileHasPassed) {
  const PicPacket rgb_mixed{2, 0xE0};
  const int w = 2048;
  // 16 MiB of RGBA rows and one more: the smallest region written last.
  const int h = 2049;
  for (const bool cut : {false, true}) {
    Random random(11);
    Bytes file = pic_header(w, h, &rgb_mixed, 1, random);
    for (int y = 0; y < (cut ? h - 1 : h); ++y) {
      file.insert(file.end(), {128, w >> 8, 0, static_cast<unsigned char>(y), 5, 6});
    }
    Fast fast = fast_whole(decode, file, w, h);
    EXPECT_EQ(fast.result.decoded, !cut);
    if (cut) {
      EXPECT_STREQ(fast.result.refusal, "bad file");
      EXPECT_TRUE(std::all_of(fast.rgba.begin(), fast.rgba.end(), [](unsigned char b) {
        return b == 0xcd;
      })) << "the region of a refused file was written";
    } else {
      const unsigned char last[4] = {(h - 1) & 0xff, 5, 6, 255};
      EXPECT_EQ(0, std::memcmp(fast.rgba.data() + fast.rgba.size() - 4, last, 4));
    }
  }
}

// Through the decode stage: a large PIC cut short fails with stb's
// message without filling the whole picture.
TEST(RowFormatsDifferential, TheDecodeStageRefusesACutPicWithoutThePicture) {
  const PicPacket rgb_mixed{2, 0xE0};
  const int w = 16384;
  const int h = 16384;
  Random random(9);
  Bytes file = pic_header(w, h, &rgb_mixed, 1, random);
  for (int y = 0; y < h / 2; ++y) {
    file.insert(file.end(), {128, w >> 8, 0, 1, 2, 3});
  }
  const EncodedSource source{file.data(), file.size(), "big.pic"};
  int pw = 0;
  int ph = 0;
  ASSERT_EQ(tamsel::internal::probe_header(source, pw, ph), tamsel::internal::HeaderSize::known);
  // stb sets the RGBA picture aside before it reads a packet: where the heap
  // cannot give it that block its message is "outofmem", else "bad file".
  // The decoder asks for the same block, on each side of its size, and
  // fills none.
  const std::size_t block = std::size_t{4} * w * h;
  for (const std::size_t limit : {block - 1, block}) {
    const ColumnSpan span{0, 1};
    std::int64_t offset = 0;
    unsigned char *row = nullptr;
    const ReadSet set{pw, ph, 0, 1, nullptr, &span, 1, 1};
    tamsel::internal::DecodedRegion region;
    tamsel::internal::test_hooks::limit_allocation(limit);
    EXPECT_EQ(tamsel::internal::decode_region(
                  source, set, 1, tamsel::internal::RegionPixels{&row, &offset}, region),
              tamsel::internal::RegionDelivery::failed);
    tamsel::internal::test_hooks::reset();
    EXPECT_STREQ(tamsel_last_error(), limit < block ? "cannot decode 'big.pic': outofmem"
                                                    : "cannot decode 'big.pic': bad file")
        << limit;
    EXPECT_EQ(region.picture.pixels(), nullptr) << limit;
  }
}

} // namespace

// ---- Radiance HDR

namespace {

namespace hdr = tamsel::internal::hdr;

// How the pixels of an .hdr file are stored.
enum class HdrPixels {
  flat,            // four bytes a pixel
  run_length,      // runs and copies of random lengths, in each channel
  runs_only,       // runs as long as they go (127)
  copies_only,     // copies as long as they go (128)
  flat_after_rows, // run-length rows, then one that is not: flat pixels from there
};

struct HdrVariant {
  const char *name;
  const char *signature; // its first line
  const char *lines;     // the header lines after it, the empty one included
  const char *size_line; // printf format: height, then width
  HdrPixels pixels;
};

// Where the pixels of a generated file start, and where each run-length row
// ends.
struct HdrLayout {
  std::size_t data_start = 0;
  std::vector<std::size_t> row_end;
};

// Exponents mostly near 128 (pixels of every brightness), sometimes any,
// sometimes 0 (black whatever the mantissa).
unsigned char hdr_exponent(Random &random) {
  const int pick = random.below(8);
  if (pick == 0) {
    return 0;
  }
  if (pick == 1) {
    return random.byte();
  }
  return static_cast<unsigned char>(120 + random.below(14));
}

void put_hdr_pixel(Bytes &f, Random &random) {
  for (int k = 0; k < 3; ++k) {
    f.push_back(random.byte());
  }
  f.push_back(hdr_exponent(random));
}

void put_hdr_row(Bytes &f, Random &random, int w, HdrPixels kind) {
  f.insert(f.end(), {2, 2, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)});
  for (int k = 0; k < 4; ++k) {
    for (int left = w; left > 0;) {
      const bool run =
          kind == HdrPixels::runs_only || (kind != HdrPixels::copies_only && random.below(2) == 0);
      int n = std::min(run ? 127 : 128, left);
      if (kind != HdrPixels::runs_only && kind != HdrPixels::copies_only) {
        n = 1 + random.below(random.below(4) == 0 ? n : std::min(n, 6));
      }
      f.push_back(static_cast<unsigned char>(run ? 128 + n : n));
      for (int i = 0; i < (run ? 1 : n); ++i) {
        f.push_back(k == 3 ? hdr_exponent(random) : random.byte());
      }
      left -= n;
    }
  }
}

Bytes make_hdr(const HdrVariant &v, int w, int h, std::uint32_t seed, HdrLayout *layout = nullptr) {
  Random random(seed);
  std::string head = std::string(v.signature) + "\n" + v.lines;
  std::vector<char> size_line(std::strlen(v.size_line) + 32);
  std::snprintf(size_line.data(), size_line.size(), v.size_line, h, w);
  head += size_line.data();
  Bytes f(head.begin(), head.end());
  HdrLayout local;
  HdrLayout &out = layout != nullptr ? *layout : local;
  out.data_start = f.size();
  out.row_end.clear();
  if (v.pixels == HdrPixels::flat) {
    for (std::int64_t i = 0; i < std::int64_t{w} * h; ++i) {
      put_hdr_pixel(f, random);
    }
    return f;
  }
  const int rle_rows = v.pixels == HdrPixels::flat_after_rows ? h / 2 : h;
  for (int y = 0; y < rle_rows; ++y) {
    put_hdr_row(f, random, w, v.pixels);
    out.row_end.push_back(f.size());
  }
  if (v.pixels == HdrPixels::flat_after_rows) {
    // The whole picture again, from its first pixel, which must not read as
    // a run-length row's start.
    const std::size_t first = f.size();
    for (std::int64_t i = 0; i < std::int64_t{w} * h; ++i) {
      put_hdr_pixel(f, random);
    }
    if (f[first] == 2) {
      f[first] = 3;
    }
  }
  return f;
}

constexpr const char *kRgbeFormat = "FORMAT=32-bit_rle_rgbe\n";

const HdrVariant kHdrVariants[] = {
    {"flat", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n", HdrPixels::flat},
    {"flat rgbe signature", "#?RGBE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n",
     HdrPixels::flat},
    {"flat more header lines", "#?RADIANCE",
     "# made here\nEXPOSURE=1.5\nFORMAT=32-bit_rle_rgbe\nGAMMA=1\n\n", "-Y %d +X %d\n",
     HdrPixels::flat},
    {"flat numbers padded", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y \t+%d   +X  0%d\n",
     HdrPixels::flat},
    {"flat size line with more after it", "#?RGBE", "FORMAT=32-bit_rle_rgbe\n\n",
     "-Y %d +X %d and so on\n", HdrPixels::flat},
    {"run-length", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n",
     HdrPixels::run_length},
    {"run-length rgbe signature", "#?RGBE", "SOFTWARE=x\nFORMAT=32-bit_rle_rgbe\n\n",
     "-Y %d +X %d\n", HdrPixels::run_length},
    {"runs only", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n",
     HdrPixels::runs_only},
    {"copies only", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n",
     HdrPixels::copies_only},
    {"flat after run-length rows", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n", "-Y %d +X %d\n",
     HdrPixels::flat_after_rows},
};

bool hdr_flat_width(int w) { return w < 8 || w >= 32768; }

// A variant's sizes: the table's, with widths of its kind.
std::vector<std::pair<int, int>> hdr_sizes(const HdrVariant &v) {
  std::vector<std::pair<int, int>> sizes;
  for (const auto &size : kSizes) {
    if (hdr_flat_width(size[0]) == (v.pixels == HdrPixels::flat)) {
      sizes.emplace_back(size[0], size[1]);
    }
  }
  if (v.pixels == HdrPixels::flat) {
    sizes.emplace_back(32768, 1);
  } else {
    sizes.emplace_back(300, 3);
    sizes.emplace_back(32767, 1);
  }
  return sizes;
}

TEST(RowFormatsDifferential, EveryHdrVariantIsTakenAndEqualsTheReference) {
  int files = 0;
  std::map<std::string, int> declined;
  std::uint32_t seed = 1;
  for (const HdrVariant &v : kHdrVariants) {
    for (const auto &[w, h] : hdr_sizes(v)) {
      for (int copy = 0; copy < 3; ++copy) {
        HdrLayout layout;
        Bytes file = make_hdr(v, w, h, seed++, &layout);
        if (copy == 1) {
          file.insert(file.end(), 9, 0x5a); // trailing bytes
        } else if (copy == 2 && v.pixels == HdrPixels::flat) {
          // Cut inside a pixel (or before the first): the pixel before
          // fills the rest, and is repeated.
          file.resize(file.size() - std::min<std::size_t>(file.size() - layout.data_start, 6));
        } else if (copy == 2 && v.pixels == HdrPixels::flat_after_rows) {
          file.resize(file.size() - 7);
        } else if (copy == 2) {
          // Cut after a whole row (or before the first): the next reads as
          // a flat pixel of zeros.
          const std::size_t rows = layout.row_end.size();
          file.resize(rows >= 2 ? layout.row_end[rows / 2 - 1] : layout.data_start);
        }
        const char *copies[] = {"", " with trailing bytes", " cut"};
        const std::string what = std::string("hdr ") + v.name + " " + std::to_string(w) + "x" +
                                 std::to_string(h) + copies[copy];
        if (const char *reason = compare(hdr::decode, file, what, true)) {
          ++declined[what + ": " + reason];
        }
        ++files;
      }
    }
  }
  expect_all_taken(declined, files, 150);
}

// Every mantissa with every exponent, against the reference's conversion.
TEST(RowFormatsDifferential, EveryHdrMantissaAndExponentConvertsAsTheReference) {
  const std::string head = std::string("#?RADIANCE\n") + kRgbeFormat + "\n-Y 16384 +X 4\n";
  Bytes file(head.begin(), head.end());
  for (int e = 0; e < 256; ++e) {
    for (int m = 0; m < 256; ++m) {
      file.insert(file.end(),
                  {static_cast<unsigned char>(m), static_cast<unsigned char>(255 - m),
                   static_cast<unsigned char>(m ^ 0x5a), static_cast<unsigned char>(e)});
    }
  }
  EXPECT_EQ(compare(hdr::decode, file, "every rgbe"), nullptr);
}

// The numeric edges of the header, a case on each side: the run-length
// widths 8 .. 32767, and the header line stb keeps 1023 characters of.
TEST(RowFormatsDifferential, HdrEdgesAreTakenOnBothSides) {
  const HdrVariant &flat = named(kHdrVariants, "flat");
  const HdrVariant &rle = named(kHdrVariants, "run-length");
  std::uint32_t seed = 40;
  for (const auto &[v, w] : std::initializer_list<std::pair<const HdrVariant *, int>>{
           {&flat, 7}, {&rle, 8}, {&rle, 32767}, {&flat, 32768}}) {
    const std::string what = "hdr " + std::string(v->name) + " width " + std::to_string(w);
    EXPECT_EQ(compare(hdr::decode, make_hdr(*v, w, 2, seed++), what, true), nullptr) << what;
  }
  // A header line of 1022, 1023 and 1024 characters, then the format line:
  // the longer lines lose their end, and the format line is read whole.
  for (const std::size_t length : {1022, 1023, 1024, 3000}) {
    const std::string lines = std::string(length, 'c') + "\n" + kRgbeFormat + "\n";
    const HdrVariant v{"long line", "#?RADIANCE", lines.c_str(), "-Y %d +X %d\n", HdrPixels::flat};
    const std::string what = "hdr line of " + std::to_string(length);
    EXPECT_EQ(compare(hdr::decode, make_hdr(v, 3, 2, seed++), what, true), nullptr) << what;
  }
  // The size line's 1023rd character is kept, its 1024th dropped: a width
  // of "32" whose 2 falls there is 3.
  for (const std::size_t spaces : {1013, 1014}) {
    const std::string size_line = "-Y %d +X " + std::string(spaces, ' ') + "%d2\n";
    const HdrVariant v{"long size line", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe\n\n",
                       size_line.c_str(), HdrPixels::flat};
    const int w = spaces == 1013 ? 32 : 3;
    const Bytes long_size = make_hdr(v, 3, 2, seed++);
    int probed_w = 0;
    int probed_h = 0;
    probed_size(long_size, probed_w, probed_h);
    EXPECT_EQ(probed_w, w) << spaces;
    EXPECT_EQ(compare(hdr::decode, long_size, "long size line"), nullptr) << spaces;
  }
  // A line is read as a C string: what follows a NUL in it does not count,
  // nor what lies past the 1023 characters kept.
  const std::string nul_line = std::string("#?RADIANCE\n") + std::string(kRgbeFormat, 22) +
                               std::string(1, '\0') + std::string(1100, 'x') + "\n\n-Y 2 +X 2\n";
  Bytes file(nul_line.begin(), nul_line.end());
  file.insert(file.end(), 16, 0x81);
  EXPECT_EQ(compare(hdr::decode, file, "format line with a NUL"), nullptr);
  // The largest picture stb holds as floats, and its largest side, are
  // taken (their run-length rows give way at once to flat zeros); one row
  // more, or a side one longer, are declined.
  const std::string head = std::string("#?RADIANCE\n") + kRgbeFormat + "\n";
  const struct {
    const char *size_line;
    int w, h;
    bool decoded;
  } large[] = {
      {"-Y 16383 +X 8192\n", 8192, 16383, true},
      {"-Y 16384 +X 8192\n", 8192, 16384, false},
      {"-Y 16777216 +X 1\n", 1, 16777216, true},
      {"-Y 16777217 +X 1\n", 1, 16777217, false},
  };
  for (const auto &c : large) {
    const std::string text = head + c.size_line;
    Bytes big(text.begin(), text.end());
    big.insert(big.end(), 8, 0);
    const ColumnSpan span{c.w - 1, 1};
    std::int64_t offset = 0;
    unsigned char pixel[4] = {1, 1, 1, 1};
    unsigned char *row = pixel;
    const ReadSet set{c.w, c.h, c.h - 1, 1, nullptr, &span, 1, 1};
    const auto result = hdr::decode(big.data(), big.size(), set, RegionPixels{&row, &offset});
    EXPECT_EQ(result.decoded, c.decoded) << c.size_line;
    if (c.decoded) {
      EXPECT_EQ(0, std::memcmp(pixel, "\0\0\0\xff", 4)) << c.size_line;
    }
  }
}

// Cut at every length and bytes changed, in each kind of file: declined, or
// equal to the reference, and a refusal foreseen is the reference's own.
TEST(RowFormatsDifferential, DamagedHdrFilesAreDeclinedOrEqual) {
  const struct {
    const char *name;
    Bytes file;
  } cases[] = {
      {"hdr flat", make_hdr(named(kHdrVariants, "flat more header lines"), 3, 3, 31)},
      {"hdr run-length", make_hdr(named(kHdrVariants, "run-length"), 9, 3, 32)},
      {"hdr flat after rows",
       make_hdr(named(kHdrVariants, "flat after run-length rows"), 8, 4, 33)},
  };
  for (const auto &c : cases) {
    const int taken = damage(hdr::decode, c.file, c.name);
    EXPECT_GT(taken, static_cast<int>(c.file.size())) << c.name;
  }
}

// Files stb refuses, one rule each: declined before a pixel, with the
// reason named; those it refuses only after allocating the whole picture are
// refused with its reason.
TEST(RowFormatsDifferential, DeclinesEveryHdrFileTheReferenceRefuses) {
  const auto text = [](const std::string &head, std::size_t zeros = 64) {
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), zeros, 0);
    return f;
  };
  const std::string radiance = "#?RADIANCE\n";
  const std::string format = std::string(kRgbeFormat) + "\n";
  const auto rle_with = [&](std::size_t at, unsigned char value) {
    HdrLayout layout;
    Bytes f = make_hdr(named(kHdrVariants, "runs only"), 9, 3, 41, &layout);
    f[layout.data_start + at] = value;
    return f;
  };
  const struct {
    const char *name;
    Bytes file;
    const char *reason;
    const char *refusal;
  } cases[] = {
      {"no format line", text(radiance + "GAMMA=1\n\n-Y 1 +X 1\n"), "no RGBE format line", nullptr},
      {"another format", text(radiance + "FORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n"),
       "no RGBE format line", nullptr},
      {"rows from the bottom", text(radiance + format + "+Y 1 +X 1\n"), "unsupported data layout",
       nullptr},
      {"columns from the right", text(radiance + format + "-Y 1 -X 1\n"), "unsupported data layout",
       nullptr},
      {"columns first", text(radiance + format + "+X 1 -Y 1\n"), "unsupported data layout",
       nullptr},
      {"height over 2^24", text(radiance + format + "-Y 16777217 +X 1\n"), "side over 2^24",
       nullptr},
      {"width over 2^24", text(radiance + format + "-Y 1 +X 16777217\n"), "side over 2^24",
       nullptr},
      {"negative height", text(radiance + format + "-Y -2 +X 3\n"),
       "larger than the reference decoder holds", nullptr},
      {"floats past INT_MAX bytes", text(radiance + format + "-Y 16384 +X 8192\n"),
       "larger than the reference decoder holds", nullptr},
      {"row of another width", rle_with(3, 10), "row of another width",
       "invalid decoded scanline length"},
      {"empty copy", rle_with(4, 0), "bad run-length packet", "corrupt"},
      {"run past the row", rle_with(4, 128 + 10), "bad run-length packet", "corrupt"},
      {"copy past the row", rle_with(4, 10), "bad run-length packet", "corrupt"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(reference(c.file).ok) << c.name << ": the reference decodes it";
    EXPECT_STREQ(compare(hdr::decode, c.file, c.name), c.reason) << c.name;
    int w = 0;
    int h = 0;
    probed_size(c.file, w, h);
    EXPECT_STREQ(fast_whole(hdr::decode, c.file, w, h).result.refusal, c.refusal) << c.name;
  }
}

// What the decoder does not follow it leaves to stb, which decodes it as
// before: a header that runs into the end of the file, a picture of no
// pixels.
TEST(RowFormatsDifferential, LeavesToTheReferenceAnHdrHeaderItCannotFollow) {
  const std::string head = std::string("#?RADIANCE\n") + kRgbeFormat + "\n";
  const struct {
    const char *name;
    std::string file;
    const char *reason;
  } cases[] = {
      {"size line without its newline", head + "-Y 1 +X 1", "header runs into the end of the file"},
      {"no size line", head, "header runs into the end of the file"},
      {"header without its end", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n",
       "header runs into the end of the file"},
      {"no columns", head + "-Y 2 +X 0\n", "size differs from the read set's"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(compare(hdr::decode, Bytes(c.file.begin(), c.file.end()), c.name), c.reason)
        << c.name;
  }
}

// Rows handed on one at a time come in order and final, also when a later
// row makes stb read the picture again as flat pixels.
TEST(RowFormatsDifferential, HdrRowsStreamInOrderAsTheReferenceDecodesThem) {
  struct Collected {
    int w;
    Bytes rgba;
    int rows = 0;
    static void take(void *self, int y, const unsigned char *pixels) {
      auto &c = *static_cast<Collected *>(self);
      EXPECT_EQ(y, c.rows);
      c.rgba.insert(c.rgba.end(), pixels, pixels + std::size_t{4} * c.w);
      ++c.rows;
    }
  };
  HdrLayout layout;
  Bytes cut = make_hdr(named(kHdrVariants, "copies only"), 12, 5, 51, &layout);
  cut.resize(layout.row_end[1]);
  const struct {
    const char *name;
    Bytes file;
  } cases[] = {
      {"flat", make_hdr(named(kHdrVariants, "flat"), 5, 4, 52)},
      {"run-length", make_hdr(named(kHdrVariants, "run-length"), 17, 6, 53)},
      {"flat after rows", make_hdr(named(kHdrVariants, "flat after run-length rows"), 9, 5, 54)},
      {"run-length cut after a row", cut},
  };
  for (const auto &c : cases) {
    const Reference ref = reference(c.file);
    ASSERT_TRUE(ref.ok) << c.name;
    Collected collected{ref.w, {}};
    const EncodedSource source{c.file.data(), c.file.size(), "file"};
    EXPECT_TRUE(tamsel::internal::stream_rows(source, ref.w, ref.h, Collected::take, &collected))
        << c.name;
    EXPECT_EQ(collected.rows, ref.h) << c.name;
    EXPECT_TRUE(collected.rgba == ref.rgba) << c.name;
  }
}

// Through the decode stage: a large run-length picture whose rows break
// off inside one fails with stb's reason, without stb, which would first
// fill rows of its 2 GiB of floats.
TEST(RowFormatsDifferential, TheDecodeStageReportsACorruptHdrRowWithoutTheWholePicture) {
  constexpr int kSide = 11585;
  const std::string head = std::string("#?RADIANCE\n") + kRgbeFormat + "\n-Y " +
                           std::to_string(kSide) + " +X " + std::to_string(kSide) + "\n";
  Bytes file(head.begin(), head.end());
  // Rows of runs of 127 (740 bytes each), then half a row.
  Bytes row = {2, 2, kSide >> 8, kSide & 0xff};
  for (int k = 0; k < 4; ++k) {
    for (int left = kSide; left > 0; left -= 127) {
      row.push_back(static_cast<unsigned char>(128 + std::min(left, 127)));
      row.push_back(static_cast<unsigned char>(100 + k));
    }
  }
  for (int y = 0; y < 3000; ++y) {
    file.insert(file.end(), row.begin(), row.end());
  }
  file.insert(file.end(), row.begin(), row.begin() + 300);
  const EncodedSource source{file.data(), file.size(), "big.hdr"};
  int w = 0;
  int h = 0;
  ASSERT_EQ(tamsel::internal::probe_header(source, w, h), tamsel::internal::HeaderSize::known);
  const ColumnSpan span{0, 1};
  std::int64_t offset = 0;
  unsigned char *out_row = nullptr;
  const ReadSet set{w, h, 0, 1, nullptr, &span, 1, 1};
  // Where stb could not have its floats it fails for want of memory.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{64} << 20}) {
    tamsel::internal::DecodedRegion region;
    tamsel::internal::test_hooks::limit_allocation(limit);
    const auto delivery = tamsel::internal::decode_region(
        source, set, 1, tamsel::internal::RegionPixels{&out_row, &offset}, region);
    const std::string message = tamsel_last_error();
    if (limit != 0) {
      // There stb fails at once, so it can be asked.
      tamsel::internal::Image picture;
      EXPECT_EQ(tamsel::internal::stb::decode(source, picture), 0);
      EXPECT_EQ(message, tamsel_last_error());
    }
    tamsel::internal::test_hooks::reset();
    EXPECT_EQ(delivery, tamsel::internal::RegionDelivery::failed);
    EXPECT_STREQ(message.c_str(), limit == 0 ? "cannot decode 'big.hdr': corrupt"
                                             : "cannot decode 'big.hdr': outofmem");
    EXPECT_EQ(region.picture.pixels(), nullptr);
  }
}

} // namespace
