// The JPEG kernels against stb's own static functions
// (jpeg_reference.c), byte for byte, on random and edge inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "decode/jpeg_kernels.hpp"
#include "jpeg_idct_pair.hpp"
#include "jpeg_reference.h"
#include "support.hpp"

namespace {

namespace jpeg = tamsel::internal::jpeg;
using tamsel::internal::cpu::Isa;
using tamsel::test::every_isa;
using tamsel::test::isa_name;
using Block = std::array<std::int16_t, 64>;
using Row = std::vector<std::uint8_t>;

// --- Inverse DCT -------------------------------------------------------------

// Transforms a block with both implementations into 8 rows of a wider buffer
// and compares everything, so a write outside the 8x8 samples shows too.
void expect_idct_matches(const Block &block, const std::string &what) {
  constexpr int stride = 13;
  std::array<std::uint8_t, stride * 8 + 3> ours{};
  std::array<std::uint8_t, stride * 8 + 3> theirs{};
  ours.fill(0xa5);
  theirs.fill(0xa5);
  jpeg::idct_block(ours.data(), stride, block.data());
  tsl_ref_idct_simd(theirs.data(), stride, block.data());
  ASSERT_EQ(ours, theirs) << what;
}

struct BlockFamily {
  const char *name;
  int count;
  std::function<Block(std::mt19937 &, int)> make;
};

std::int16_t random_in(std::mt19937 &rng, int low, int high) {
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(low, high)(rng));
}

const BlockFamily block_families[] = {
    {"all zero", 1, [](std::mt19937 &, int) { return Block{}; }},
    {"DC only, every 64th value", 1024,
     [](std::mt19937 &, int i) {
       Block b{};
       b[0] = static_cast<std::int16_t>(-32768 + 64 * i);
       return b;
     }},
    {"one coefficient at an extreme", 64 * 4,
     [](std::mt19937 &, int i) {
       static constexpr std::int16_t extremes[] = {32767, -32768, 1, -1};
       Block b{};
       b[i / 4] = extremes[i % 4];
       return b;
     }},
    {"all at one extreme", 4,
     [](std::mt19937 &, int i) {
       static constexpr std::int16_t values[] = {32767, -32768, 2047, -2048};
       Block b;
       b.fill(values[i]);
       return b;
     }},
    {"alternating extremes", 2,
     [](std::mt19937 &, int i) {
       Block b;
       for (int k = 0; k < 64; ++k)
         b[k] = ((k + i) % 2) != 0 ? std::int16_t{32767} : std::int16_t{-32768};
       return b;
     }},
    {"photo-like: DC and a few small AC", 20000,
     [](std::mt19937 &rng, int) {
       Block b{};
       b[0] = random_in(rng, -1024 * 8, 1023 * 8);
       const int ac = std::uniform_int_distribution<int>(0, 12)(rng);
       for (int k = 0; k < ac; ++k)
         b[std::uniform_int_distribution<int>(1, 63)(rng)] = random_in(rng, -600, 600);
       return b;
     }},
    {"dense, 12-bit range", 20000,
     [](std::mt19937 &rng, int) {
       Block b;
       for (auto &c : b)
         c = random_in(rng, -2048, 2047);
       return b;
     }},
    {"dense, full 16-bit range", 20000,
     [](std::mt19937 &rng, int) {
       Block b;
       for (auto &c : b)
         c = random_in(rng, -32768, 32767);
       return b;
     }},
    {"zero columns but row 0 (the scalar shortcut's case)", 2000,
     [](std::mt19937 &rng, int) {
       Block b{};
       for (int k = 0; k < 8; ++k)
         b[k] = random_in(rng, -4000, 4000);
       return b;
     }},
};

TEST(JpegIdct, EqualsTheReferenceOnEveryFamily) {
  std::mt19937 rng(15);
  for (const BlockFamily &family : block_families)
    for (int i = 0; i < family.count; ++i)
      expect_idct_matches(family.make(rng, i), std::string(family.name) + " #" + std::to_string(i));
}

// Pairs of blocks, each from a family and its neighbour in the table (so the
// two halves of the AVX2 form hold unlike blocks), written interleaved into
// one buffer as a decoder's neighbouring blocks are: the pair gives each
// block's reference bytes and touches nothing else, on every instruction set
// this CPU runs.
TEST(JpegIdct, PairEqualsTheReferenceOnEveryFamily) {
  constexpr int stride = 21;
  std::mt19937 rng(17);
  const int families = static_cast<int>(std::size(block_families));
  for (const Isa isa : every_isa())
    for (int f = 0; f < families; ++f) {
      const BlockFamily &first = block_families[f];
      const BlockFamily &second = block_families[(f + 1) % families];
      const int count = std::min(first.count, 2000);
      for (int i = 0; i < count; ++i) {
        const Block a = first.make(rng, i);
        const Block b = second.make(rng, i % second.count);
        std::array<std::uint8_t, stride * 8 + 5> ours{};
        std::array<std::uint8_t, stride * 8 + 5> theirs{};
        ours.fill(0x3c);
        theirs.fill(0x3c);
        jpeg::idct_block_pair(isa, ours.data() + 1, ours.data() + 10, stride, a.data(), b.data());
        tsl_ref_idct_simd(theirs.data() + 1, stride, a.data());
        tsl_ref_idct_simd(theirs.data() + 10, stride, b.data());
        ASSERT_EQ(ours, theirs) << isa_name(isa) << " " << first.name << " with " << second.name
                                << " #" << i;
      }
    }
}

// The transform must be exact whatever the alignment of its input and output,
// since a decoder's coefficient and sample buffers need not be aligned.
TEST(JpegIdct, AnyAlignment) {
  std::mt19937 rng(16);
  alignas(16) std::int16_t storage[64 + 8];
  for (int offset = 0; offset < 8; ++offset) {
    Block b;
    for (auto &c : b)
      c = random_in(rng, -3000, 3000);
    std::memcpy(storage + offset, b.data(), sizeof b);
    std::array<std::uint8_t, 8 * 8 + 16> ours{};
    std::array<std::uint8_t, 8 * 8 + 16> theirs{};
    jpeg::idct_block(ours.data() + offset, 8, storage + offset);
    tsl_ref_idct_simd(theirs.data() + offset, 8, b.data());
    EXPECT_EQ(ours, theirs) << "offset " << offset;
  }
}

// Every DC value, the other coefficients zero: the shortcut gives the full
// transform's bytes.
TEST(JpegIdct, DcOnlyShortcutEqualsTheReferenceForEveryValue) {
  constexpr int stride = 11;
  for (int dc = -32768; dc <= 32767; ++dc) {
    Block b{};
    b[0] = static_cast<std::int16_t>(dc);
    std::array<std::uint8_t, stride * 8> ours{};
    std::array<std::uint8_t, stride * 8> theirs{};
    ours.fill(0xa5);
    theirs.fill(0xa5);
    jpeg::idct_dc_block(ours.data(), stride, static_cast<std::int16_t>(dc));
    tsl_ref_idct_simd(theirs.data(), stride, b.data());
    ASSERT_EQ(ours, theirs) << "dc " << dc;
  }
}

// --- Upsampling ----------------------------------------------------------------

Row random_row(std::mt19937 &rng, int n) {
  Row row(static_cast<std::size_t>(n));
  for (auto &v : row)
    v = static_cast<std::uint8_t>(rng());
  return row;
}

// The component rows an upsampler is tried on: random, flat at both extremes,
// and alternating extremes (the largest differences between neighbours).
std::vector<std::pair<Row, Row>> upsampler_inputs(std::mt19937 &rng, int w) {
  std::vector<std::pair<Row, Row>> inputs;
  for (int i = 0; i < 6; ++i)
    inputs.emplace_back(random_row(rng, w), random_row(rng, w));
  inputs.emplace_back(Row(w, 0), Row(w, 0));
  inputs.emplace_back(Row(w, 255), Row(w, 255));
  inputs.emplace_back(Row(w, 255), Row(w, 0));
  Row zig(w);
  for (int i = 0; i < w; ++i)
    zig[i] = (i % 2) != 0 ? 255 : 0;
  Row zag(zig.rbegin(), zig.rend());
  inputs.emplace_back(zig, zag);
  return inputs;
}

// Every factor pair stb accepts (each 1..4), widths 1..40: the
// chosen upsampler gives stb's row and writes nothing beyond it.
TEST(JpegUpsample, ChosenUpsamplerEqualsTheReferenceForEveryFactorPair) {
  std::mt19937 rng(21);
  for (const Isa isa : every_isa())
    for (int hs = 1; hs <= 4; ++hs)
      for (int vs = 1; vs <= 4; ++vs)
        for (int w = 1; w <= 40; ++w)
          for (const auto &[in_near, in_far] : upsampler_inputs(rng, w)) {
            const std::size_t n = static_cast<std::size_t>(w) * hs;
            Row ours(n + 16, 0x5a);
            Row theirs(n + 16, 0x5a);
            const std::uint8_t *our_row = jpeg::choose_upsampler(hs, vs)(
                isa, ours.data(), in_near.data(), in_far.data(), w, hs);
            const std::uint8_t *their_row =
                tsl_ref_upsample_for(hs, vs, theirs.data(), in_near.data(), in_far.data(), w);
            const std::string what = std::string(isa_name(isa)) + " hs " + std::to_string(hs) +
                                     " vs " + std::to_string(vs) + " w " + std::to_string(w);
            ASSERT_EQ(Row(our_row, our_row + n), Row(their_row, their_row + n)) << what;
            ASSERT_EQ(our_row == in_near.data(), their_row == in_near.data()) << what;
            ASSERT_EQ(Row(ours.begin() + n, ours.end()), Row(16, 0x5a)) << what;
          }
}

// Each named upsampler against its reference counterpart, called directly.
TEST(JpegUpsample, EachUpsamplerEqualsItsReferenceCounterpart) {
  struct Case {
    const char *name;
    jpeg::Upsampler ours;
    int reference;
    int hs;
  };
  const Case cases[] = {{"h1v1", jpeg::upsample_h1v1, 0, 1},
                        {"v2", jpeg::upsample_v2, 1, 1},
                        {"h2", jpeg::upsample_h2, 2, 2},
                        {"hv2", jpeg::upsample_hv2, 3, 2},
                        {"generic 3", jpeg::upsample_generic, 4, 3},
                        {"generic 4", jpeg::upsample_generic, 4, 4}};
  std::mt19937 rng(22);
  for (const Isa isa : every_isa())
    for (const Case &c : cases)
      for (int w = 1; w <= 70; ++w)
        for (const auto &[in_near, in_far] : upsampler_inputs(rng, w)) {
          const std::size_t n = static_cast<std::size_t>(w) * c.hs;
          Row ours(n), theirs(n);
          const std::uint8_t *a = c.ours(isa, ours.data(), in_near.data(), in_far.data(), w, c.hs);
          const std::uint8_t *b =
              tsl_ref_upsample(c.reference, theirs.data(), in_near.data(), in_far.data(), w, c.hs);
          ASSERT_EQ(Row(a, a + n), Row(b, b + n)) << isa_name(isa) << " " << c.name << " w " << w;
        }
}

// A copy of row with every column outside lo .. hi (clipped) changed, so a
// result that still matches did not read there.
Row poisoned_outside(const Row &row, int lo, int hi) {
  Row copy = row;
  for (int i = 0; i < static_cast<int>(copy.size()); ++i)
    if (i < lo || i > hi)
      copy[i] = static_cast<std::uint8_t>(copy[i] ^ 0x5b);
  return copy;
}

// The range lengths tried from each start: every one in short rows; in
// longer ones those around the SIMD loops' 16-column steps, and to the end.
std::vector<int> range_counts(int first, int n) {
  std::vector<int> counts;
  const int rest = n - first;
  if (n <= 24) {
    for (int count = 1; count <= rest; ++count)
      counts.push_back(count);
    return counts;
  }
  for (const int count : {1, 2, 3, 5, 8, 17, 31, 32, 33, 34, 35, 47, 64, 66, 67})
    if (count < rest)
      counts.push_back(count);
  counts.push_back(rest);
  return counts;
}

// Ranges of every start in every row width 1..40, for every factor pair: the
// range form gives the whole row's bytes there and reads only the columns it
// documents.
TEST(JpegUpsample, RangeFormEqualsTheWholeRowAndReadsOnlyItsColumns) {
  std::mt19937 rng(23);
  for (const Isa isa : every_isa())
    for (int hs = 1; hs <= 4; ++hs)
      for (int vs = 1; vs <= 4; ++vs)
        for (int w = 1; w <= 40; ++w) {
          const Row in_near = random_row(rng, w);
          const Row in_far = random_row(rng, w);
          const int n = w * hs;
          Row whole(n);
          const std::uint8_t *row =
              tsl_ref_upsample_for(hs, vs, whole.data(), in_near.data(), in_far.data(), w);
          for (int first = 0; first < n; ++first)
            for (const int count : range_counts(first, n)) {
              const int lo = first / hs - 1;
              const int hi = (first + count - 1) / hs + 1;
              const Row near_p = poisoned_outside(in_near, lo, hi);
              const Row far_p = poisoned_outside(in_far, lo, hi);
              Row out(count + 8, 0x77);
              const std::uint8_t *got = jpeg::upsample_range(isa, out.data(), near_p.data(),
                                                             far_p.data(), w, hs, vs, first, count);
              ASSERT_EQ(Row(got, got + count), Row(row + first, row + first + count))
                  << isa_name(isa) << " hs " << hs << " vs " << vs << " w " << w << " first "
                  << first << " count " << count;
              ASSERT_EQ(Row(out.begin() + count, out.end()), Row(8, 0x77));
            }
        }
}

// --- Colour conversion -----------------------------------------------------------

TEST(JpegColor, OutputKindFollowsTheReferenceRules) {
  struct Case {
    int components;
    int transform; // -1: no Adobe marker
    bool jfif;
    bool ids_rgb;
    jpeg::OutputKind kind;
  };
  using K = jpeg::OutputKind;
  const Case cases[] = {
      {1, -1, true, false, K::grey},     {1, 0, false, false, K::grey},
      {3, -1, true, false, K::ycbcr},    {3, -1, false, false, K::ycbcr},
      {3, 1, false, false, K::ycbcr},    {3, 2, false, false, K::ycbcr},
      {3, 0, true, false, K::ycbcr},     {3, 0, false, false, K::rgb},
      {3, -1, true, true, K::rgb},       {3, 1, true, true, K::rgb},
      {4, 0, false, false, K::cmyk},     {4, 0, true, true, K::cmyk},
      {4, 2, false, false, K::ycck},     {4, 1, false, false, K::ycbcr},
      {4, -1, false, false, K::ycbcr},   {4, 255, true, false, K::ycbcr},
      {2, -1, false, false, K::invalid}, {0, -1, false, false, K::invalid},
      {5, 0, false, false, K::invalid},
  };
  for (const Case &c : cases)
    EXPECT_EQ(jpeg::output_kind(c.components, c.transform, c.jfif, c.ids_rgb), c.kind)
        << c.components << " components, transform " << c.transform << ", jfif " << c.jfif
        << ", ids RGB " << c.ids_rgb;
}

// stb's row for a kind, built from its own functions as its image
// loader combines them for four output channels.
Row reference_row(jpeg::OutputKind kind, const std::array<Row, 4> &c, int width) {
  Row out(static_cast<std::size_t>(width) * 4);
  using K = jpeg::OutputKind;
  for (int i = 0; i < width; ++i) {
    std::uint8_t *px = &out[static_cast<std::size_t>(i) * 4];
    if (kind == K::grey) {
      px[0] = px[1] = px[2] = c[0][i];
    } else if (kind == K::rgb) {
      px[0] = c[0][i];
      px[1] = c[1][i];
      px[2] = c[2][i];
    } else if (kind == K::cmyk) {
      for (int k = 0; k < 3; ++k)
        px[k] = tsl_ref_blinn(c[k][i], c[3][i]);
    }
    px[3] = 255;
  }
  if (kind == K::ycbcr || kind == K::ycck)
    tsl_ref_ycbcr_simd(out.data(), c[0].data(), c[1].data(), c[2].data(), width);
  if (kind == K::ycck)
    for (int i = 0; i < width; ++i)
      for (int k = 0; k < 3; ++k) {
        std::uint8_t &v = out[static_cast<std::size_t>(i) * 4 + k];
        v = tsl_ref_blinn(static_cast<std::uint8_t>(255 - v), c[3][i]);
      }
  return out;
}

constexpr jpeg::OutputKind every_kind[] = {jpeg::OutputKind::grey, jpeg::OutputKind::rgb,
                                           jpeg::OutputKind::ycbcr, jpeg::OutputKind::cmyk,
                                           jpeg::OutputKind::ycck};

// Every kind, widths 1..40 (both sides of the 8-pixel blocks), every range of
// each row: the range's bytes are the whole row's, and nothing outside the
// range is read or written.
TEST(JpegColor, EveryKindAndRangeEqualsTheReferenceRow) {
  std::mt19937 rng(31);
  for (const Isa isa : every_isa())
    for (const jpeg::OutputKind kind : every_kind)
      for (int width = 1; width <= 40; ++width) {
        std::array<Row, 4> c;
        for (auto &row : c)
          row = random_row(rng, width);
        if (width % 3 == 0) // flat extremes too
          for (int k = 0; k < 4; ++k)
            c[k].assign(width, (k + width / 3) % 2 != 0 ? 255 : 0);
        const Row whole = reference_row(kind, c, width);
        for (int first = 0; first < width; ++first)
          for (int count = 1; first + count <= width; ++count) {
            std::array<Row, 4> poisoned;
            const std::uint8_t *rows[4];
            for (int k = 0; k < 4; ++k) {
              poisoned[k] = poisoned_outside(c[k], first, first + count - 1);
              rows[k] = poisoned[k].data();
            }
            Row out(static_cast<std::size_t>(count) * 4 + 8, 0x33);
            jpeg::convert_row(isa, out.data(), rows, first, count, kind);
            const auto from = whole.begin() + std::ptrdiff_t{first} * 4;
            ASSERT_EQ(Row(out.begin(), out.begin() + std::ptrdiff_t{count} * 4),
                      Row(from, from + std::ptrdiff_t{count} * 4))
                << isa_name(isa) << " kind " << static_cast<int>(kind) << " width " << width
                << " first " << first << " count " << count;
            ASSERT_EQ(Row(out.end() - 8, out.end()), Row(8, 0x33));
          }
      }
}

// All 2^24 (Y, Cb, Cr) triples. stb's SSE2 and scalar conversions
// agree on each, which is what lets a range start and end anywhere; ours gives
// the same bytes on each. K runs over all 256 values for the K-scaled kinds.
TEST(JpegColor, EveryInputTripleEqualsTheReference) {
  constexpr int width = 256;
  Row y(width), k(width);
  for (int i = 0; i < width; ++i)
    y[i] = k[i] = static_cast<std::uint8_t>(i);
  Row cb(width), cr(width);
  Row simd(width * 4), scalar(width * 4), ours(width * 4), theirs;
  for (int b = 0; b < 256; ++b)
    for (int r = 0; r < 256; ++r) {
      cb.assign(width, static_cast<std::uint8_t>(b));
      cr.assign(width, static_cast<std::uint8_t>(r));
      tsl_ref_ycbcr_simd(simd.data(), y.data(), cb.data(), cr.data(), width);
      tsl_ref_ycbcr_row(scalar.data(), y.data(), cb.data(), cr.data(), width);
      ASSERT_EQ(simd, scalar) << "cb " << b << " cr " << r;
      const std::uint8_t *rows[4] = {y.data(), cb.data(), cr.data(), k.data()};
      for (const Isa isa : every_isa()) {
        jpeg::convert_row(isa, ours.data(), rows, 0, width, jpeg::OutputKind::ycbcr);
        ASSERT_EQ(ours, simd) << isa_name(isa) << " cb " << b << " cr " << r;
      }
      // K-scaled kinds: the first three components and K over every pair.
      const std::array<Row, 4> c{y, cb, cr, k};
      for (const jpeg::OutputKind kind : {jpeg::OutputKind::cmyk, jpeg::OutputKind::ycck}) {
        if (kind == jpeg::OutputKind::cmyk && r != 0)
          continue; // cmyk scales each channel alone: Y x K covers every pair
        for (const Isa isa : every_isa()) {
          jpeg::convert_row(isa, ours.data(), rows, 0, width, kind);
          ASSERT_EQ(ours, reference_row(kind, c, width))
              << isa_name(isa) << " kind " << static_cast<int>(kind);
        }
      }
    }
}

// --- A read set's spans -------------------------------------------------------

// Span sets of a row of n columns: one span, the whole row, empty spans,
// adjacent spans, gaps on both sides of the merge threshold, and a
// thumbnail's many short spans.
std::vector<std::vector<tamsel::internal::ColumnSpan>> span_sets(std::mt19937 &rng, int n) {
  using Span = tamsel::internal::ColumnSpan;
  std::vector<std::vector<Span>> sets = {
      {{0, n}}, {{n / 3, 1}}, {{0, 1}, {n - 1, 1}}, {{2, 3}, {7, 0}, {9, 4}}, {{n / 2, 0}}};
  for (const int gap :
       {0, 1, jpeg::kSpanMergeGap - 1, jpeg::kSpanMergeGap, jpeg::kSpanMergeGap + 1}) {
    std::vector<Span> set;
    for (int first = 1; first + 6 <= n; first += 6 + gap)
      set.push_back({first, 6});
    sets.push_back(set);
  }
  for (int k = 0; k < 4; ++k) {
    std::vector<Span> set;
    int at = std::uniform_int_distribution<int>(0, 9)(rng);
    while (at < n) {
      const int count = std::min(n - at, std::uniform_int_distribution<int>(1, 20)(rng));
      set.push_back({at, count});
      at += count + std::uniform_int_distribution<int>(0, 90)(rng);
    }
    sets.push_back(set);
  }
  return sets;
}

// Rows 300 samples wide before expansion, every factor pair: each span's
// expanded columns are stb's whole row's.
TEST(JpegSpans, UpsampleSpansGivesEachSpanTheWholeRowsSamples) {
  std::mt19937 rng(41);
  constexpr int w = 300;
  const Row in_near = random_row(rng, w), in_far = random_row(rng, w);
  for (int hs = 1; hs <= 4; ++hs)
    for (int vs = 1; vs <= 4; ++vs) {
      const int n = w * hs;
      Row whole(n);
      const std::uint8_t *expected =
          tsl_ref_upsample_for(hs, vs, whole.data(), in_near.data(), in_far.data(), w);
      for (const auto &set : span_sets(rng, n))
        for (const Isa isa : every_isa()) {
          Row out(n, 0);
          const std::uint8_t *got =
              jpeg::upsample_spans(isa, out.data(), in_near.data(), in_far.data(), w, hs, vs,
                                   set.data(), static_cast<int>(set.size()));
          for (const auto &span : set)
            ASSERT_EQ(Row(got + span.first, got + span.first + span.count),
                      Row(expected + span.first, expected + span.first + span.count))
                << isa_name(isa) << " hs " << hs << " vs " << vs << " span " << span.first << "+"
                << span.count << " of " << set.size();
        }
    }
}

// Every kind, packed and in-place layouts: each span's pixels are the
// reference's whole row's, and nothing else of the destination is written.
TEST(JpegSpans, ConvertSpansGivesEachSpanTheWholeRowsPixels) {
  std::mt19937 rng(42);
  constexpr int width = 700;
  std::array<Row, 4> c;
  for (auto &row : c)
    row = random_row(rng, width);
  const std::uint8_t *rows[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
  Row scratch(std::size_t{width} * 4);
  for (const jpeg::OutputKind kind : every_kind) {
    const Row whole = reference_row(kind, c, width);
    for (const auto &set : span_sets(rng, width))
      for (const bool packed : {true, false}) {
        std::vector<std::int64_t> offset;
        std::int64_t next = 0;
        for (const auto &span : set) {
          offset.push_back(packed ? next : span.first);
          next += span.count;
        }
        Row out(std::size_t{width} * 4, 0x6e);
        Row expected = out;
        for (std::size_t s = 0; s < set.size(); ++s)
          std::memcpy(expected.data() + offset[s] * 4,
                      whole.data() + std::ptrdiff_t{set[s].first} * 4,
                      std::size_t(set[s].count) * 4);
        for (const Isa isa : every_isa()) {
          Row got = out;
          jpeg::convert_spans(isa, got.data(), offset.data(), rows, set.data(),
                              static_cast<int>(set.size()), kind, scratch.data());
          ASSERT_EQ(got, expected) << isa_name(isa) << " kind " << static_cast<int>(kind) << ", "
                                   << set.size() << " spans, packed " << packed;
        }
      }
  }
}

} // namespace
