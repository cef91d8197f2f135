// The resampler's tables and the two passes that read them, one set of passes
// per instruction set. Private to the pixel operations.
#pragma once

#include <cstdint>

#include "region.hpp"

namespace tamsel::internal::resample {

// At most 7 taps of one window carry weight (|j - c| < 3, plus rounding).
inline constexpr int kMaxTaps = 8;

// The non-zero taps of one destination row, in ascending order: the clamped
// source rows to read and the kernel weights.
struct RowTaps {
  double weight[kMaxTaps];
  std::int32_t row[kMaxTaps];
  float weight_sum; // the double sum of the weights, rounded
  std::int32_t count;
};

// The non-zero taps of one destination column: the weights rounded to single
// precision and the intermediate elements to read (indices into a row of the
// intermediate buffer, which keeps only the columns that some tap reads).
struct ColumnTaps {
  float weight[kMaxTaps];
  std::int32_t element[kMaxTaps];
  float weight_sum;
  std::int32_t count;
};

// The source is read through the region: RowTaps::row r of the source lies at
// source.row[r], and span k of it starts source.span_offset[k] pixels further.
struct Plan {
  RegionPixels source;
  int width; // destination size
  int height;
  const RowTaps *rows;       // height entries
  const ColumnTaps *columns; // width entries
  // The spans of source columns that the horizontal pass reads, ascending;
  // they lie side by side in each intermediate row.
  const ColumnSpan *spans;
  int span_count;
  std::int64_t mid_w; // elements per intermediate row (the spans' total)
  float *mid;         // height x mid_w elements of four floats
  unsigned char *out; // width x height pixels
};

void vertical_pass_sse2(const Plan &plan) noexcept;
void horizontal_pass_sse2(const Plan &plan) noexcept;
void vertical_pass_avx2(const Plan &plan) noexcept;
void horizontal_pass_avx2(const Plan &plan) noexcept;

} // namespace tamsel::internal::resample
