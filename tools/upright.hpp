// Turning a decoded picture the way its EXIF orientation says it is viewed.
#pragma once

#include "image.hpp"

namespace tamsel::tool {

// The picture as viewed for orientation 2..8 (mirrored, turned, or both;
// 5..8 swap width and height), in a new buffer. src is left as it is. On
// failure the result has a null buffer and "out of memory" is in the error
// slot; orientation 1 or an unknown value gives a copy.
internal::Image turn_upright(const internal::Image &src, int orientation);

} // namespace tamsel::tool
