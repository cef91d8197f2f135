// Turning a decoded picture the way its EXIF orientation says it is viewed.
#pragma once

#include "image.hpp"

namespace tamsel::tool {

// The picture as viewed for orientation 2..8 (mirrored, turned, or both;
// 5..8 swap width and height), in a new buffer. src is left as it is. On
// failure the result has a null buffer and "out of memory" is in the error
// slot; orientation 1 or an unknown value gives a copy.
internal::Image turn_upright(const internal::Image &src, int orientation);

// True for the orientations 5..8, whose viewed picture is the stored one's
// height wide.
bool swaps_sides(int orientation);

// The rectangle of a stored_w x stored_h picture that holds the rectangle
// viewed of the picture as viewed: turning that stored rectangle upright
// gives exactly the viewed one's pixels, so a crop can come before the turn.
internal::CropRect stored_rect(const internal::CropRect &viewed, int orientation, int stored_w,
                               int stored_h);

} // namespace tamsel::tool
