// Pictures whose EXIF orientation says they are viewed turned or mirrored.
//
// The operation plans its crop and read set on the picture as viewed (the
// upright frame). The read set is mapped into the frame the file stores,
// the decoder delivers that region, and only its pixels are turned upright,
// into the packed layout of the upright read set that the resampler reads.
#pragma once

#include <cstdint>

#include "image.hpp"
#include "region.hpp"

namespace tamsel::internal {

// True for the orientations 5..8, whose viewed picture is the stored one's
// height wide.
bool swaps_sides(int orientation) noexcept;

// Where viewed pixel (x, y) of a picture stored stored_w x stored_h lies:
// column = cx + x * dx_x + y * dx_y, row = cy + x * dy_x + y * dy_y.
struct StoredPlace {
  std::int64_t cx = 0, dx_x = 1, dx_y = 0, cy = 0, dy_x = 0, dy_y = 1;

  [[nodiscard]] std::int64_t column(std::int64_t x, std::int64_t y) const noexcept {
    return cx + x * dx_x + y * dx_y;
  }
  [[nodiscard]] std::int64_t row(std::int64_t x, std::int64_t y) const noexcept {
    return cy + x * dy_x + y * dy_y;
  }
};

// The place for orientation 1..8 (any other value: as stored).
StoredPlace stored_place(int orientation, int stored_w, int stored_h) noexcept;

// The rectangle of a stored_w x stored_h picture that holds the rectangle
// viewed of the picture as viewed: turning that stored rectangle upright
// gives exactly the viewed one's pixels.
CropRect stored_rect(const CropRect &viewed, int orientation, int stored_w, int stored_h) noexcept;

// An upright read set mapped into the stored frame, and the turn of the
// stored pixels that a decoder delivered for it into the upright packed
// layout. Owns its blocks and releases them on every path.
class TurnedReadSet {
public:
  TurnedReadSet() noexcept = default;
  ~TurnedReadSet() { release(); }
  TurnedReadSet(const TurnedReadSet &) = delete;
  TurnedReadSet &operator=(const TurnedReadSet &) = delete;

  // Maps upright (a read set of the picture as viewed for orientation 2..8)
  // into the stored frame; crop is upright's crop in the viewed picture.
  // Returns 1, or 0 with "out of memory" in the error slot.
  int make(const ReadSet &upright, const CropRect &crop, int orientation);

  // The stored read set, the rectangle of the stored picture it reads
  // (the stored crop), and the row and span_offset a decoder fills for it.
  [[nodiscard]] const ReadSet &stored() const noexcept { return stored_; }
  [[nodiscard]] const CropRect &stored_crop() const noexcept { return stored_crop_; }
  [[nodiscard]] unsigned char **row() noexcept { return row_; }
  [[nodiscard]] std::int64_t *span_offset() noexcept { return span_offset_; }

  // Turns the delivered stored pixels upright into a packed block of
  // upright's layout and points row and span_offset at it.
  // Returns 1, or 0 with "out of memory for WxH crop" (the viewed crop's
  // sides). The block lives as long as this object; the stored pixels may
  // be released as soon as this returns.
  int turn(const ReadSet &upright, unsigned char **row, std::int64_t *span_offset);

private:
  void release() noexcept;

  int orientation_ = 1;
  CropRect crop_{};
  CropRect stored_crop_{};
  ReadSet stored_{};
  unsigned char *work_ = nullptr;
  unsigned char **row_ = nullptr;
  std::int64_t *span_offset_ = nullptr;
  unsigned char *block_ = nullptr;
};

} // namespace tamsel::internal
