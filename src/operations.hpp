// Shared pieces of the exported operations.
#pragma once

#include "image.hpp"

namespace tamsel::internal {

// Thumbnail sides lie in 1..kMaxThumbnailSide.
inline constexpr int kMaxThumbnailSide = 4096;

// Width and height parts of the ratios 1:1, 4:3, 16:9 and 3:2.
extern const int ASPECT_NUM[4];
extern const int ASPECT_DEN[4];

// The largest centred rectangle of ratio num:den in a w x h picture (sides
// rounded to the nearest integer, halves upward; odd leftovers go right and
// down).
CropRect centred_crop(int w, int h, int num, int den) noexcept;

// True when size lies in 1..4096 (one unsigned comparison).
bool size_in_range(int size) noexcept;

// tamsel_square itself; the batch calls this, so that a host defining its
// own tamsel_square cannot take over the batch's conversions.
int square_thumbnail(const char *input, const char *output, int size) noexcept;

// Writes "<operation>: size <size> out of range 1..4096".
void set_size_err(const char *operation, int size);

// A destination given as a name in a directory the caller holds open; path
// is what messages show, and its extension names the format.
struct DestinationAt {
  int dir_fd;
  const char *name;
  const char *path;
};

// tamsel_square on a source the caller has opened (fd, which stays open;
// source_path is what messages show) into destination; size already checked.
// Returns 1 with the slot emptied, or 0 with the stage's message.
int square_at(int source_fd, const char *source_path, const DestinationAt &destination,
              int size) noexcept;

} // namespace tamsel::internal
