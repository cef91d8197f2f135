// The entropy decoder's reduced paths for blocks outside the read set against
// its full ones, on random Huffman tables and random data of every kind the
// format allows (codes libjpeg never writes, corrupt runs past the band,
// values whose shifted form is 0 in 16 bits, invalid codes, data that ends at
// a marker or at the end of the file): a sequential block skipped by its code
// lengths and a progressive pass kept as a map of nonzero coefficients must
// succeed or fail where the full decode does, leave the same DC predictor,
// end-of-band run, bit position and stb's bit count, and (for the map) mark
// exactly the coefficients the full decode leaves nonzero. The compact
// layout of the read set's blocks (a byte a coefficient, widened to shorts
// when a value needs it) must leave the same values as the 16-bit one,
// wrap-around included. The full paths themselves are held to stb by the
// differential test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/jpeg_entropy.hpp"

namespace {

namespace ij = tamsel::internal::jpeg;
using Bytes = std::vector<unsigned char>;

class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint32_t below(std::uint32_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33) % n;
  }

private:
  std::uint64_t state_;
};

// A Huffman table of random code lengths and symbols; AC symbols lean to
// the common ones (small sizes, end of block, sixteen zeros) but take any
// byte, sizes up to 15 included.
struct Tables {
  ij::HuffmanTable dc{};
  ij::HuffmanTable ac{};
  std::int16_t fast_ac[1 << ij::kFastBits]{};
  std::uint32_t wide_ac[1 << ij::kWideBits]{};
  std::uint32_t wide_dc[1 << ij::kWideBits]{};
  std::uint32_t skip_ac[1 << ij::kSkipBits]{};
  std::uint16_t dequant[64]{};
};

void random_table(ij::HuffmanTable &table, Random &random, bool ac) {
  for (;;) {
    // Code lengths filling the code space (now and then leaving patterns
    // without a code), mostly short.
    int counts[16] = {};
    int total = 0;
    const int longest = 2 + static_cast<int>(random.below(15));
    const bool complete = random.below(4) != 0;
    int free_codes = 2;
    for (int i = 0; i < longest && free_codes > 0; ++i) {
      int c = static_cast<int>(random.below(static_cast<std::uint32_t>(free_codes)));
      if (i == longest - 1 && complete) {
        c = free_codes;
      }
      c = std::min(c, 256 - total);
      counts[i] = c;
      total += c;
      free_codes = std::min((free_codes - c) * 2, 512);
    }
    if (total == 0 || total > 256 || !ij::build_huffman(table, counts)) {
      continue;
    }
    for (int i = 0; i < total; ++i) {
      int value = 0;
      if (!ac) {
        value = static_cast<int>(random.below(20) == 0 ? random.below(256) : random.below(12));
      } else {
        switch (random.below(6)) {
        case 0:
          value = 0x00;
          break;
        case 1:
          value = random.below(2) == 0 ? 0xF0 : static_cast<int>(random.below(15)) << 4;
          break;
        case 2:
          value = static_cast<int>(random.below(256));
          break;
        default:
          value = static_cast<int>(random.below(16) << 4 | (1 + random.below(4)));
          break;
        }
      }
      table.values[i] = static_cast<std::uint8_t>(value);
    }
    return;
  }
}

Tables random_tables(Random &random) {
  Tables t;
  random_table(t.dc, random, false);
  random_table(t.ac, random, true);
  ij::build_fast_ac(t.fast_ac, t.ac);
  ij::build_wide_ac(t.wide_ac, t.ac);
  ij::build_wide_dc(t.wide_dc, t.dc);
  ij::build_skip_ac(t.skip_ac, t.ac);
  for (std::uint16_t &q : t.dequant) {
    q = static_cast<std::uint16_t>(random.below(40) == 0 ? random.below(65536)
                                                         : 1 + random.below(40));
  }
  return t;
}

// Stuffed noise, sometimes with fill bytes, ending at a marker or at the end.
Bytes random_data(Random &random, bool &marker) {
  Bytes data;
  const std::size_t size = 40 + random.below(random.below(4) == 0 ? 4000 : 700);
  while (data.size() < size) {
    const auto byte = static_cast<unsigned char>(random.below(256));
    data.push_back(byte);
    if (byte == 0xFF) {
      if (random.below(8) == 0) {
        data.push_back(0xFF);
      }
      data.push_back(0x00);
    }
  }
  marker = random.below(2) == 0;
  if (marker) {
    data.insert(data.end(), {0xFF, 0xD9});
  }
  return data;
}

// Where two readers stand: the same count, the same marker state and the
// same bits next, after stb's next check (for `check` bits at least),
// where a count refilled early and one refilled there become the same.
std::string reader_difference(ij::BitReader a, ij::BitReader b, int check) {
  a.need(check);
  b.need(check);
  if (a.codec_bits() != b.codec_bits()) {
    return "count " + std::to_string(a.codec_bits()) + " against " + std::to_string(b.codec_bits());
  }
  if (a.met_marker() != b.met_marker()) {
    return "marker met on one only";
  }
  for (int i = 0; i < 4; ++i) {
    a.need(16);
    b.need(16);
    if (a.peek16() != b.peek16() || a.codec_bits() != b.codec_bits()) {
      return "bits after it";
    }
    a.consume(16);
    b.consume(16);
  }
  return "";
}

TEST(JpegSkip, SkippedBlockReadsAsTheDecodedOne) {
  Random random(7);
  int blocks = 0, failures_seen = 0, far_blocks = 0;
  for (int round = 0; round < 1500; ++round) {
    const Tables t = random_tables(random);
    const ij::BlockTables tables{&t.dc,     t.wide_dc, &t.ac,    t.fast_ac,
                                 t.wide_ac, t.skip_ac, t.dequant};
    bool marker = false;
    const Bytes data = random_data(random, marker);
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ij::BitReader full, skip;
    full.start(segment, data.data() + data.size());
    skip.start(segment, data.data() + data.size());
    int full_pred = static_cast<int>(random.below(400)) - 200;
    int skip_pred = full_pred;
    // Through the data and well past its end, where zeros are read.
    const int count = 20 + static_cast<int>(data.size() / 4);
    for (int b = 0; b < count; ++b) {
      far_blocks += full.far() ? 1 : 0;
      alignas(16) std::int16_t coefficients[64];
      const bool full_ok = ij::decode_block(full, coefficients, tables, full_pred);
      const bool skip_ok = ij::skip_block(skip, tables, skip_pred);
      ++blocks;
      ASSERT_EQ(full_ok, skip_ok) << "round " << round << ", block " << b;
      if (!full_ok) {
        ++failures_seen;
        break;
      }
      ASSERT_EQ(full_pred, skip_pred) << "round " << round << ", block " << b;
      // The next block, or the restart check, checks for 16 bits or more.
      const std::string difference = reader_difference(full, skip, 16);
      ASSERT_EQ(difference, "") << "round " << round << ", block " << b;
    }
  }
  std::printf("%d blocks skipped as decoded, %d far from the end, %d failures alike\n", blocks,
              far_blocks, failures_seen);
  EXPECT_GT(failures_seen, 200);
  EXPECT_GT(far_blocks, 20000);
}

// Runs of an MCU's blocks, some decoded and some read past, over two
// components' tables, against the same blocks taken one at a time by
// tables without the one-step DC codes: the same failures, predictors,
// coefficients and reader, for runs far from the end, runs the marker or the
// data's end cuts into and runs that fail part of the way.
TEST(JpegSkip, RunsOfBlocksReadAsBlocksOneByOne) {
  Random random(23);
  int runs = 0, blocks = 0, failures_inside = 0, runs_reaching_the_end = 0, far_runs = 0;
  for (int round = 0; round < 1200; ++round) {
    const Tables first = random_tables(random);
    const Tables second = random_tables(random);
    const ij::BlockTables tables[2] = {{&first.dc, first.wide_dc, &first.ac, first.fast_ac,
                                        first.wide_ac, first.skip_ac, first.dequant},
                                       {&second.dc, second.wide_dc, &second.ac, second.fast_ac,
                                        second.wide_ac, second.skip_ac, second.dequant}};
    static const std::uint32_t kNoWideDc[1 << ij::kWideBits] = {};
    ij::BlockTables one_by_one[2] = {tables[0], tables[1]};
    one_by_one[0].wide_dc = kNoWideDc;
    one_by_one[1].wide_dc = kNoWideDc;
    bool marker = false;
    const Bytes data = random_data(random, marker);
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ij::BitReader each, run;
    each.start(segment, data.data() + data.size());
    run.start(segment, data.data() + data.size());
    int each_pred[2] = {0, 0};
    int run_pred[2] = {0, 0};
    // Until the data is used up and well past its end.
    for (int r = 0; r < 30 + static_cast<int>(data.size() / 40); ++r) {
      const int count = 1 + static_cast<int>(random.below(6));
      const int repeat = random.below(3) == 0 ? 1 : 1 + static_cast<int>(random.below(40));
      alignas(16) std::int16_t each_data[6][64] = {};
      alignas(16) std::int16_t run_data[6][64] = {};
      ij::BlockStep steps[6];
      int component[6];
      for (int b = 0; b < count; ++b) {
        component[b] = b < count / 2 + 1 ? 0 : 1;
        const bool decoded = random.below(3) == 0;
        steps[b] = {&tables[component[b]], &run_pred[component[b]],
                    decoded ? run_data[b] : nullptr};
      }
      const std::uint64_t far_at_start = run.far_blocks();
      const auto total = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(repeat);
      far_runs += far_at_start >= total ? 1 : 0;
      runs_reaching_the_end += far_at_start > 0 && far_at_start < total ? 1 : 0;
      bool each_ok = true;
      int failed_at = -1;
      for (int m = 0; m < repeat && each_ok; ++m) {
        for (int b = 0; b < count && each_ok; ++b) {
          const ij::BlockTables &t = one_by_one[component[b]];
          each_ok = steps[b].data != nullptr
                        ? ij::decode_block(each, each_data[b], t, each_pred[component[b]])
                        : ij::skip_block(each, t, each_pred[component[b]]);
          failed_at = each_ok ? -1 : m * count + b;
        }
      }
      const bool run_ok = ij::decode_blocks(run, steps, count, repeat);
      ++runs;
      blocks += static_cast<int>(total);
      ASSERT_EQ(each_ok, run_ok) << "round " << round << ", run " << r;
      if (!each_ok) {
        failures_inside += failed_at > 0 ? 1 : 0;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(each_pred[k], run_pred[k]) << "round " << round << ", run " << r;
      }
      for (int b = 0; b < count; ++b) {
        if (steps[b].data != nullptr) {
          ASSERT_TRUE(std::equal(each_data[b], each_data[b] + 64, run_data[b]))
              << "round " << round << ", run " << r << ", block " << b;
        }
      }
      ASSERT_EQ(reader_difference(each, run, 16), "") << "round " << round << ", run " << r;
    }
  }
  std::printf("%d runs of %d blocks, %d far throughout, %d reaching the end, %d failing inside\n",
              runs, blocks, far_runs, runs_reaching_the_end, failures_inside);
  EXPECT_GT(far_runs, 1000);
  EXPECT_GT(runs_reaching_the_end, 300);
  EXPECT_GT(failures_inside, 500);
}

// A scan's parameters as a header may give them (the reader's checks
// allow any band inside 0..63 and any shift).
ij::ProgressiveScan random_scan(Random &random) {
  ij::ProgressiveScan scan{};
  if (random.below(6) == 0) {
    scan.spec_start = 0;
    scan.spec_end = random.below(8) == 0 ? 1 : 0;
  } else {
    scan.spec_start = 1 + static_cast<int>(random.below(63));
    scan.spec_end = scan.spec_start + static_cast<int>(random.below(64 - scan.spec_start));
  }
  scan.succ_high = random.below(2) == 0 ? 0 : 1 + static_cast<int>(random.below(4));
  scan.succ_low = static_cast<int>(random.below(4) == 0 ? random.below(14) : random.below(3));
  scan.eob_run = 0;
  return scan;
}

std::uint64_t nonzero_of(const std::int16_t data[64]) {
  std::uint64_t map = 0;
  for (int k = 0; k < 64; ++k) {
    map |= static_cast<std::uint64_t>(data[k] != 0) << k;
  }
  return map;
}

TEST(JpegSkip, PassesOnTheNonzeroMapReadAsOnCoefficients) {
  Random random(11);
  int blocks = 0, refinements = 0, failures_seen = 0, runs_seen = 0, far_blocks = 0;
  for (int round = 0; round < 2500; ++round) {
    const Tables t = random_tables(random);
    bool marker = false;
    const Bytes data = random_data(random, marker);
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ij::BitReader full, mapped;
    full.start(segment, data.data() + data.size());
    mapped.start(segment, data.data() + data.size());
    ij::ProgressiveScan full_scan = random_scan(random);
    ij::ProgressiveScan map_scan = full_scan;
    int full_pred = 0, map_pred = 0;
    const int count = 20 + static_cast<int>(data.size() / 3);
    for (int b = 0; b < count; ++b) {
      // Each block starts from coefficients an earlier pass could have
      // left: mostly zeros, some small, some large.
      alignas(16) std::int16_t coefficients[64];
      for (std::int16_t &c : coefficients) {
        const std::uint32_t kind = random.below(8);
        c = static_cast<std::int16_t>(kind < 5   ? 0
                                      : kind < 7 ? static_cast<int>(random.below(9)) - 4
                                                 : static_cast<int>(random.below(65536)) - 32768);
      }
      std::uint64_t map = nonzero_of(coefficients);
      far_blocks += full.far() ? 1 : 0;
      const bool dc = full_scan.spec_start == 0;
      const bool full_ok =
          dc ? ij::decode_block_dc(full, coefficients, t.dc, full_scan, full_pred)
             : ij::decode_block_ac(full, coefficients, t.ac, t.fast_ac, t.wide_ac, full_scan);
      const bool map_ok =
          dc ? ij::decode_block_dc(mapped, map, t.dc, map_scan, map_pred)
             : ij::decode_block_ac(mapped, map, t.ac, t.fast_ac, t.wide_ac, map_scan);
      ++blocks;
      refinements += full_scan.succ_high != 0 ? 1 : 0;
      runs_seen += full_scan.eob_run != 0 ? 1 : 0;
      ASSERT_EQ(full_ok, map_ok) << "round " << round << ", block " << b;
      if (!full_ok) {
        ++failures_seen;
        break;
      }
      // The DC's bit is not kept: no later pass reads it.
      ASSERT_EQ(nonzero_of(coefficients) >> 1, map >> 1) << "round " << round << ", block " << b;
      ASSERT_EQ(full_scan.eob_run, map_scan.eob_run) << "round " << round << ", block " << b;
      ASSERT_EQ(full_pred, map_pred) << "round " << round << ", block " << b;
      // A refinement in an end-of-band run next checks for one bit.
      const std::string difference = reader_difference(full, mapped, 1);
      ASSERT_EQ(difference, "") << "round " << round << ", block " << b;
    }
  }
  std::printf("%d blocks (%d refined) on maps as on coefficients, %d far from the end, %d in "
              "end-of-band runs, %d failures alike\n",
              blocks, refinements, far_blocks, runs_seen, failures_seen);
  EXPECT_GT(failures_seen, 300);
  EXPECT_GT(far_blocks, 20000);
  EXPECT_GT(runs_seen, 5000);
}

// A block in the compact layout with its own slots, narrow or widened.
struct CompactHolder {
  std::int16_t dc = 0;
  std::int8_t narrow[64]{};
  alignas(16) std::int16_t slots[64]{};
  ij::CompactBlock block{&dc, narrow, nullptr, slots};

  // Holds values (zigzag order), narrow when every AC value fits a byte
  // unless told to start wide.
  void hold(const std::int16_t values[64], bool start_wide) {
    dc = values[0];
    bool fits = true;
    for (int k = 1; k < 64; ++k) {
      fits = fits && values[k] == static_cast<std::int8_t>(values[k]);
    }
    block = ij::CompactBlock{&dc, narrow, nullptr, slots};
    if (fits && !start_wide) {
      for (int k = 0; k < 64; ++k) {
        narrow[k] = static_cast<std::int8_t>(k == 0 ? 0 : values[k]);
      }
    } else {
      block.wide = slots;
      std::copy(values, values + 64, slots);
    }
  }
  [[nodiscard]] std::int16_t value(int k) const {
    if (k == 0) {
      return dc;
    }
    return block.wide != nullptr ? block.wide[k] : std::int16_t{narrow[k]};
  }
};

// Coefficients an earlier pass could have left, leaning to the edges of a
// byte and of a short.
std::int16_t edge_leaning_value(Random &random) {
  const std::uint32_t kind = random.below(10);
  const int sign = random.below(2) == 0 ? 1 : -1;
  if (kind < 4) {
    return 0;
  }
  if (kind < 6) {
    return static_cast<std::int16_t>(static_cast<int>(random.below(9)) - 4);
  }
  if (kind < 8) {
    return static_cast<std::int16_t>(sign * (120 + static_cast<int>(random.below(16))));
  }
  if (kind < 9) {
    return static_cast<std::int16_t>(sign * (32768 - static_cast<int>(random.below(300))));
  }
  return static_cast<std::int16_t>(static_cast<int>(random.below(65536)) - 32768);
}

TEST(JpegSkip, PassesOnTheCompactLayoutLeaveTheShortsValues) {
  Random random(13);
  int blocks = 0, widened = 0, wrapped = 0, failures_seen = 0, far_blocks = 0, narrow_kept = 0;
  for (int round = 0; round < 2500; ++round) {
    const Tables t = random_tables(random);
    bool marker = false;
    const Bytes data = random_data(random, marker);
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ij::BitReader full, compact;
    full.start(segment, data.data() + data.size());
    compact.start(segment, data.data() + data.size());
    ij::ProgressiveScan scan = random_scan(random);
    // Large shifts now and then, so that refinements cross a byte and wrap.
    if (random.below(3) == 0) {
      scan.succ_low = 6 + static_cast<int>(random.below(8));
    }
    ij::ProgressiveScan compact_scan = scan;
    int full_pred = 0, compact_pred = 0;
    const bool near_bytes = random.below(2) == 0;
    const int count = 20 + static_cast<int>(data.size() / 3);
    for (int b = 0; b < count; ++b) {
      alignas(16) std::int16_t coefficients[64];
      for (std::int16_t &c : coefficients) {
        c = near_bytes ? static_cast<std::int16_t>(static_cast<int>(random.below(257)) - 128)
                       : edge_leaning_value(random);
      }
      CompactHolder holder;
      holder.hold(coefficients, random.below(5) == 0);
      const bool started_narrow = holder.block.wide == nullptr;
      std::int16_t before[64];
      std::copy(coefficients, coefficients + 64, before);
      far_blocks += full.far() ? 1 : 0;
      const bool dc = scan.spec_start == 0;
      const bool full_ok =
          dc ? ij::decode_block_dc(full, coefficients, t.dc, scan, full_pred)
             : ij::decode_block_ac(full, coefficients, t.ac, t.fast_ac, t.wide_ac, scan);
      const bool compact_ok =
          dc ? ij::decode_block_dc(compact, holder.block, t.dc, compact_scan, compact_pred)
             : ij::decode_block_ac(compact, holder.block, t.ac, t.fast_ac, t.wide_ac, compact_scan);
      ++blocks;
      ASSERT_EQ(full_ok, compact_ok) << "round " << round << ", block " << b;
      if (!full_ok) {
        ++failures_seen;
        break;
      }
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(coefficients[k], holder.value(k))
            << "round " << round << ", block " << b << ", slot " << k;
        // A refinement moves a value away from zero: a changed sign is a wrap.
        wrapped +=
            scan.succ_high != 0 && before[k] != 0 && (before[k] < 0) != (coefficients[k] < 0);
      }
      if (started_narrow) {
        widened += holder.block.wide != nullptr ? 1 : 0;
        narrow_kept += holder.block.wide == nullptr ? 1 : 0;
        // A block widens only into the slots it was given.
        ASSERT_TRUE(holder.block.wide == nullptr || holder.block.wide == holder.slots);
      }
      ASSERT_EQ(scan.eob_run, compact_scan.eob_run) << "round " << round << ", block " << b;
      ASSERT_EQ(full_pred, compact_pred) << "round " << round << ", block " << b;
      const std::string difference = reader_difference(full, compact, 1);
      ASSERT_EQ(difference, "") << "round " << round << ", block " << b;
    }
  }
  std::printf("%d blocks on the compact layout as on shorts, %d widened, %d kept narrow, %d "
              "values wrapped, %d far from the end, %d failures alike\n",
              blocks, widened, narrow_kept, wrapped, far_blocks, failures_seen);
  EXPECT_GT(widened, 2000);
  EXPECT_GT(narrow_kept, 20000);
  EXPECT_GT(wrapped, 100);
  EXPECT_GT(failures_seen, 300);
  EXPECT_GT(far_blocks, 20000);
}

// One correction bit on one coefficient, at each edge of a byte: the value
// and whether the block had to widen.
TEST(JpegSkip, RefinementAtTheEdgesOfAByte) {
  struct Case {
    int before;
    int succ_low;
    int after;
    bool wide;
  };
  // A correction applies where the value's bit is clear (two's complement
  // for negative values).
  const Case cases[] = {
      {126, 0, 127, false},     {127, 0, 127, false},       {1, 7, 129, true},
      {127, 7, 255, true},      {-126, 0, -127, false},     {-127, 0, -127, false},
      {-128, 0, -129, true},    {-65, 6, -129, true},       {-2, 0, -3, false},
      {-1, 7, -1, false},       {32, 6, 96, false},         {100, 5, 100, false},
      {-256, 7, -384, true},    {0x4000, 13, 0x6000, true}, {-32768, 0, 32767, true},
      {-32767, 1, 32767, true},
  };
  // Stuffed 0xFF bytes: every correction bit is 1.
  Bytes data;
  for (int i = 0; i < 16; ++i) {
    data.insert(data.end(), {0xFF, 0x00});
  }
  const Tables t = [] {
    Random random(1);
    return random_tables(random);
  }();
  for (const Case &c : cases) {
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ij::BitReader bits;
    bits.start(segment, data.data() + data.size());
    // Inside an end-of-band run of a refinement of slot 5 alone.
    ij::ProgressiveScan scan{5, 5, 1, c.succ_low, 3};
    std::int16_t values[64]{};
    values[5] = static_cast<std::int16_t>(c.before);
    CompactHolder holder;
    holder.hold(values, false);
    ASSERT_TRUE(ij::decode_block_ac(bits, holder.block, t.ac, t.fast_ac, t.wide_ac, scan));
    EXPECT_EQ(holder.value(5), c.after) << c.before << " refined by " << (1 << c.succ_low);
    EXPECT_EQ(holder.block.wide != nullptr, c.wide) << c.before << " by " << (1 << c.succ_low);
    EXPECT_EQ(scan.eob_run, 2);
  }
}

} // namespace
