// Argument rules shared by the exported functions, the operation and the tool.
#pragma once

#include "image.hpp"

namespace tamsel::internal {

// Thumbnail sides lie in 1..kMaxThumbnailSide.
inline constexpr int kMaxThumbnailSide = 4096;

// Width and height parts of the ratios 1:1, 4:3, 16:9 and 3:2.
extern const int kAspectNum[4];
extern const int kAspectDen[4];

// The largest centred rectangle of ratio num:den in a w x h picture (sides
// rounded to the nearest integer, halves upward; odd leftovers go right and
// down).
CropRect centred_crop(int w, int h, int num, int den) noexcept;

// True when size lies in 1..4096 (one unsigned comparison).
bool size_in_range(int size) noexcept;

// Writes "<operation>: size <size> out of range 1..4096".
void set_size_err(const char *operation, int size);

// The checks every entry point makes first: both paths given (else
// "<operation>: NULL <names>") and size in range (else set_size_err's text).
bool arguments_valid(const char *operation, const char *first, const char *second,
                     const char *names, int size);

} // namespace tamsel::internal
