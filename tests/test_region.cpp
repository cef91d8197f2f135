// The read set's descriptions: pixels held from a streamed picture describe
// a read set inside them exactly, and refuse one that reads past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "region.hpp"
#include "testing/test_hooks.hpp"

namespace tamsel::internal {
namespace {

constexpr int kW = 10;
constexpr int kH = 8;

// Pixel (x, y) of the streamed picture: its coordinates in its first bytes.
std::vector<unsigned char> picture_row(int y) {
  std::vector<unsigned char> row(static_cast<std::size_t>(kW) * 4);
  for (int x = 0; x < kW; ++x) {
    row[static_cast<std::size_t>(x) * 4] = static_cast<unsigned char>(x);
    row[static_cast<std::size_t>(x) * 4 + 1] = static_cast<unsigned char>(y);
    row[static_cast<std::size_t>(x) * 4 + 2] = 7;
    row[static_cast<std::size_t>(x) * 4 + 3] = 255;
  }
  return row;
}

void stream_into(HeldPixels &held) {
  for (int y = 0; y < kH; ++y) {
    held.add_row(y, picture_row(y).data());
  }
}

ReadSet read_set(int top, int rows, const std::uint8_t *wanted, const ColumnSpan *spans,
                 int span_count) {
  std::int64_t packed = 0;
  for (int s = 0; s < span_count; ++s) {
    packed += spans[s].count;
  }
  return ReadSet{kW, kH, top, rows, wanted, spans, span_count, packed};
}

// The picture coordinates of the pixel the description gives for the
// read set's row r, span s, `along` pixels into the span.
struct Seen {
  int x, y;
};
Seen seen_at(const RegionPixels &where, int r, int s, int along) {
  const unsigned char *px = where.row[r] + (where.span_offset[s] + along) * 4;
  return {px[0], px[1]};
}

TEST(HeldPixels, WholeRowsDescribeAnyColumnsOfThoseRows) {
  // Held: rows 2 and 5 (of rows 1..5), whole.
  const std::uint8_t probe_wanted[] = {0, 1, 0, 0, 1};
  const ColumnSpan probe_span{3, 2};
  HeldPixels held;
  ASSERT_TRUE(held.start(read_set(1, 5, probe_wanted, &probe_span, 1), true));
  stream_into(held);

  const std::uint8_t wanted[] = {1, 0, 0, 1};
  const ColumnSpan spans[] = {{0, 2}, {6, 4}};
  const ReadSet set = read_set(2, 4, wanted, spans, 2);
  unsigned char *row[4];
  std::int64_t offset[2];
  const RegionPixels where{row, offset};
  ASSERT_TRUE(held.describe(set, where));
  EXPECT_EQ(row[1], nullptr);
  EXPECT_EQ(row[2], nullptr);
  for (const int r : {0, 3}) {
    for (int s = 0; s < 2; ++s) {
      for (int along = 0; along < spans[s].count; ++along) {
        const Seen px = seen_at(where, r, s, along);
        EXPECT_EQ(px.x, spans[s].first + along);
        EXPECT_EQ(px.y, 2 + r);
      }
    }
  }
  // A row not held (3), one past the held ones (6): refused, rows emptied.
  const std::uint8_t row_three[] = {0, 1};
  const std::uint8_t row_six[] = {0, 0, 0, 0, 1};
  for (const ReadSet &beyond :
       {read_set(2, 2, row_three, spans, 1), read_set(2, 5, row_six, spans, 1)}) {
    unsigned char *rows[5] = {row[0], row[0], row[0], row[0], row[0]};
    EXPECT_FALSE(held.describe(beyond, RegionPixels{rows, offset}));
    for (int r = 0; r < beyond.rows; ++r) {
      EXPECT_EQ(rows[r], nullptr);
    }
  }
  // A picture of another size.
  ReadSet other = set;
  other.picture_width = kW + 1;
  EXPECT_FALSE(held.describe(other, where));
}

TEST(HeldPixels, HeldColumnsDescribeSpansWithinThemOnAnyRow) {
  // Held: columns 1..3 and 6..7 of every row.
  const ColumnSpan probe_spans[] = {{1, 3}, {6, 2}};
  HeldPixels held;
  ASSERT_TRUE(held.start(read_set(4, 1, nullptr, probe_spans, 2), false));
  stream_into(held);

  struct Case {
    ColumnSpan span;
    bool inside;
  };
  const Case cases[] = {
      {{1, 3}, true},  {{2, 1}, true},  {{3, 1}, true},  {{6, 2}, true},
      {{7, 1}, true},  {{0, 1}, false}, {{0, 2}, false}, {{3, 2}, false},
      {{4, 1}, false}, {{5, 2}, false}, {{6, 3}, false}, {{8, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "columns " << c.span.first << ".." << c.span.first + c.span.count - 1);
    const ReadSet set = read_set(0, kH, nullptr, &c.span, 1);
    unsigned char *row[kH];
    std::int64_t offset[1];
    const RegionPixels where{row, offset};
    ASSERT_EQ(held.describe(set, where), c.inside);
    if (!c.inside) {
      continue;
    }
    for (int r = 0; r < kH; ++r) {
      for (int along = 0; along < c.span.count; ++along) {
        const Seen px = seen_at(where, r, 0, along);
        EXPECT_EQ(px.x, c.span.first + along);
        EXPECT_EQ(px.y, r);
      }
    }
  }
}

// The held block's bound, a byte on each side of it, and a refused block:
// nothing held, no message, nothing left behind.
TEST(HeldPixels, HoldsAtMostTheLimitAndNothingWhenRefused) {
  const int width = 32768;
  const ColumnSpan whole{0, width};
  const std::int64_t rows_at_limit = kHeldBytesLimit / (std::int64_t{width} * 4);
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(rows_at_limit) + 1, 1);
  ReadSet probe{width, 32768, 0, static_cast<int>(rows_at_limit), wanted.data(), &whole, 1, width};
  ASSERT_EQ(std::int64_t{probe.rows} * width * 4, kHeldBytesLimit);
  {
    HeldPixels held;
    EXPECT_TRUE(held.start(probe, true));
    EXPECT_TRUE(held.holding());
  }
  probe.rows += 1;
  {
    HeldPixels held;
    EXPECT_FALSE(held.start(probe, true));
    EXPECT_FALSE(held.holding());
  }
  const long live = test_hooks::live_blocks();
  for (long nth = 1; nth <= 3; ++nth) {
    HeldPixels held;
    test_hooks::reset();
    test_hooks::fail_allocation(nth);
    const ColumnSpan span{2, 3};
    EXPECT_FALSE(held.start(read_set(0, kH, nullptr, &span, 1), true)) << nth;
    test_hooks::reset();
    EXPECT_FALSE(held.holding());
    unsigned char *row[kH];
    std::int64_t offset[1];
    EXPECT_FALSE(held.describe(read_set(0, kH, nullptr, &span, 1), RegionPixels{row, offset}));
    EXPECT_EQ(test_hooks::live_blocks(), live);
  }
}

} // namespace
} // namespace tamsel::internal
