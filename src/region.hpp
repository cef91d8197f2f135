// The part of a picture that a thumbnail reads, and where a decoder puts it.
//
// Before any pixel is decoded the operation knows the picture's size, its
// crop and the resampler's plan, and so exactly which picture rows and which
// spans of picture columns carry weight: the read set. The resampler makes
// it, a decoder delivers that and nothing more, and the resampler reads it
// where it lies: this header is the contract between the two.
#pragma once

#include <cstdint>

namespace tamsel::internal {

// A run of consecutive picture columns.
struct ColumnSpan {
  std::int32_t first;
  std::int32_t count;
};

// What is read of a picture_width x picture_height picture: the picture rows
// top .. top + rows - 1, of which those with row_wanted[r] != 0 are read (r
// counts from top; a null row_wanted means every one), and of each such row
// the columns of the spans, which are ascending and disjoint. Packed side by
// side the spans make packed_width pixels. A whole-picture read set is top 0,
// rows = picture_height, row_wanted null and one span 0 .. picture_width - 1.
struct ReadSet {
  int picture_width;
  int picture_height;
  int top;
  int rows;
  const std::uint8_t *row_wanted;
  const ColumnSpan *spans;
  int span_count;
  std::int64_t packed_width;

  [[nodiscard]] bool wants(int r) const noexcept {
    return row_wanted == nullptr || row_wanted[r] != 0;
  }
};

// Where the read set's pixels lie: for every wanted row r, row[r] points at
// that row's pixels (4 bytes each: red, green, blue, alpha), and span s starts
// span_offset[s] pixels after row[r]. A decoder fills the packed layout
// (span_offset[s] = the counts of the spans before s); a whole decoded
// picture is described in place (row[r] = its row top + r, span_offset[s] =
// spans[s].first), so the resampler reads either without a copy. Entries of
// rows not wanted are null.
//
// When row_done is set, the decoder calls it with r as soon as row r's
// pixels are final, before it writes any other row, and writes each row once:
// a caller may then point every row at one buffer and take each row as it
// comes. A decoder that cannot keep that promise for a file declines it.
//
// When input_done is set, the decoder may call it with n once it will read
// none of its input's first n bytes again, so that their memory can be
// given back; whoever reads them later has them put back first.
struct RegionPixels {
  unsigned char **row;
  std::int64_t *span_offset;
  void (*row_done)(void *context, int r) = nullptr;
  void *context = nullptr;
  void (*input_done)(void *input, std::size_t n) = nullptr;
  void *input = nullptr;
};

// What a fast decoder did. A declined decode may have written into the
// region's rows, but its caller ignores them and decodes the file
// with stb; decline_reason is a short static text that tests count.
// A decoder that knows stb fails on the file only after first spending the
// whole picture's memory declines with refusal set to the reason stb gives
// (where that depends on whether stb's blocks can be had, the decoder asks
// the heap for the same blocks and gives them back untouched); its caller
// then reports that failure without running it.
struct FastDecodeResult {
  bool decoded;
  const char *decline_reason;
  const char *refusal = nullptr;
};

// Fills row and span_offset (set.rows and set.span_count entries) so that
// they describe set inside picture, a whole decoded picture of
// set.picture_width x set.picture_height pixels, without a copy. Rows not
// wanted get null.
void describe_in_place(unsigned char *picture, const ReadSet &set, unsigned char **row,
                       std::int64_t *span_offset) noexcept;

// The rows of set that are read.
std::int64_t wanted_row_count(const ReadSet &set) noexcept;

// Fills row and span_offset so that they describe the packed layout of set in
// block, which holds packed_width pixels for each wanted row, one after the
// other from the top.
void describe_packed(unsigned char *block, const ReadSet &set, unsigned char **row,
                     std::int64_t *span_offset) noexcept;

// Most bytes a HeldPixels block may take.
inline constexpr std::int64_t kHeldBytesLimit = std::int64_t{32} << 20;

// Pixels kept from a streamed picture so that a read set known only later
// can be described in them instead of decoded again: the rows and columns
// of any number of read sets (every row of one across every column of
// another). A read set that reads only held pixels is described as a
// decoder would describe it. Owns its blocks.
class HeldPixels {
public:
  HeldPixels() noexcept = default;
  ~HeldPixels() { release(); }
  HeldPixels(const HeldPixels &) = delete;
  HeldPixels &operator=(const HeldPixels &) = delete;

  // Begins gathering what to hold of a width x height picture. False, with
  // nothing held, when its bookkeeping cannot be allocated (no message).
  bool start(int width, int height);
  // Adds the rows and columns that set (of the same picture) reads.
  void add(const ReadSet &set) noexcept;
  // Allocates the block for every row added across every column added.
  // False, holding nothing, when that is more than kHeldBytesLimit bytes or
  // cannot be allocated (no message).
  bool hold();

  [[nodiscard]] bool holding() const noexcept { return block_ != nullptr; }
  // Holds nothing any more.
  void reset() noexcept { release(); }

  // Keeps what is held of picture row y (width pixels).
  void add_row(int y, const unsigned char *pixels) noexcept;

  // Fills where (set.rows row entries, set.span_count span offsets) with the
  // place of set in the held pixels. False, with the row entries null, when
  // set reads a pixel that is not held or nothing is held.
  bool describe(const ReadSet &set, const RegionPixels &where) const noexcept;

private:
  bool place_spans(const ReadSet &set, std::int64_t *span_offset) const noexcept;
  void release() noexcept;

  int width_ = 0;
  int height_ = 0;
  std::int64_t held_width_ = 0;       // pixels of a held row
  std::int32_t *row_index_ = nullptr; // a picture row's place in block_, or -1
  std::uint8_t *column_added_ = nullptr;
  ColumnSpan *spans_ = nullptr; // the held columns, ascending
  int span_count_ = 0;
  unsigned char *block_ = nullptr;
};

} // namespace tamsel::internal
