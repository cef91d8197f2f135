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

// Held: rows 2 and 5 of one read set and row 6 of another, across the
// columns of both (0..1, 3..4 and 6..9; not 2 or 5).
void hold_two_sets(HeldPixels &held) {
  const std::uint8_t first_rows[] = {0, 1, 0, 0, 1};
  const ColumnSpan first_span{3, 2};
  const std::uint8_t second_rows[] = {1};
  const ColumnSpan second_spans[] = {{0, 2}, {6, 4}};
  ASSERT_TRUE(held.start(kW, kH));
  held.add(read_set(1, 5, first_rows, &first_span, 1));
  held.add(read_set(6, 1, second_rows, second_spans, 2));
  ASSERT_TRUE(held.hold());
  stream_into(held);
}

TEST(HeldPixels, EveryAddedRowAcrossEveryAddedColumnIsDescribed) {
  HeldPixels held;
  hold_two_sets(held);
  ASSERT_TRUE(held.holding());
  const std::uint8_t wanted[] = {1, 0, 0, 1, 1};
  const ColumnSpan spans[] = {{0, 1}, {3, 2}, {7, 3}};
  const ReadSet set = read_set(2, 5, wanted, spans, 3);
  unsigned char *row[5];
  std::int64_t offset[3];
  const RegionPixels where{row, offset};
  ASSERT_TRUE(held.describe(set, where));
  EXPECT_EQ(row[1], nullptr);
  EXPECT_EQ(row[2], nullptr);
  for (const int r : {0, 3, 4}) {
    for (int s = 0; s < 3; ++s) {
      for (int along = 0; along < spans[s].count; ++along) {
        const Seen px = seen_at(where, r, s, along);
        EXPECT_EQ(px.x, spans[s].first + along);
        EXPECT_EQ(px.y, 2 + r);
      }
    }
  }
}

TEST(HeldPixels, ASetReadingAPixelNotHeldIsRefused) {
  HeldPixels held;
  hold_two_sets(held);
  const ColumnSpan held_span{6, 4};
  const std::uint8_t row_two[] = {1};
  struct Case {
    const char *what;
    int top, rows;
    const std::uint8_t *wanted;
    ColumnSpan span;
  };
  const std::uint8_t row_three[] = {0, 1};
  const Case cases[] = {
      {"row 3", 2, 2, row_three, held_span},    {"row 1", 1, 1, row_two, held_span},
      {"row 7", 7, 1, row_two, held_span},      {"column 2", 2, 1, row_two, {2, 1}},
      {"columns 1..3", 2, 1, row_two, {1, 3}},  {"columns 4..6", 2, 1, row_two, {4, 3}},
      {"columns 0..9", 2, 1, row_two, {0, kW}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char *rows[2] = {nullptr, nullptr};
    unsigned char marker = 0;
    rows[0] = rows[1] = &marker;
    std::int64_t offset[1];
    EXPECT_FALSE(
        held.describe(read_set(c.top, c.rows, c.wanted, &c.span, 1), RegionPixels{rows, offset}));
    for (int r = 0; r < c.rows; ++r) {
      EXPECT_EQ(rows[r], nullptr);
    }
  }
  // Inside, for contrast, and a picture of another size.
  unsigned char *rows[1];
  std::int64_t offset[1];
  ReadSet inside = read_set(2, 1, row_two, &held_span, 1);
  EXPECT_TRUE(held.describe(inside, RegionPixels{rows, offset}));
  inside.picture_width = kW + 1;
  EXPECT_FALSE(held.describe(inside, RegionPixels{rows, offset}));
}

// The held block's bound, a row on each side of it, and each refused
// block: nothing held, no message, nothing left behind.
TEST(HeldPixels, HoldsAtMostTheLimitAndNothingWhenRefused) {
  const int width = 32768;
  const ColumnSpan whole{0, width};
  const std::int64_t rows_at_limit = kHeldBytesLimit / (std::int64_t{width} * 4);
  const std::vector<std::uint8_t> wanted(static_cast<std::size_t>(rows_at_limit) + 1, 1);
  for (const std::int64_t rows : {rows_at_limit, rows_at_limit + 1}) {
    SCOPED_TRACE(rows);
    HeldPixels held;
    ASSERT_TRUE(held.start(width, 32768));
    held.add(ReadSet{width, 32768, 0, static_cast<int>(rows), wanted.data(), &whole, 1, width});
    EXPECT_EQ(held.hold(), rows == rows_at_limit);
    EXPECT_EQ(held.holding(), rows == rows_at_limit);
  }
  const long live = test_hooks::live_blocks();
  for (long nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    HeldPixels held;
    test_hooks::reset();
    test_hooks::fail_allocation(nth);
    const ColumnSpan span{2, 3};
    const ReadSet set = read_set(0, kH, nullptr, &span, 1);
    const bool started = held.start(kW, kH);
    held.add(set);
    const bool holding = held.hold();
    test_hooks::reset();
    EXPECT_EQ(started, nth > 2);
    EXPECT_FALSE(holding);
    EXPECT_FALSE(held.holding());
    unsigned char *row[kH];
    std::int64_t offset[1];
    EXPECT_FALSE(held.describe(set, RegionPixels{row, offset}));
    stream_into(held); // keeps nothing, touches nothing
    EXPECT_EQ(test_hooks::live_blocks(), live);
  }
}

} // namespace
} // namespace tamsel::internal
