// The library's own GIF decoder: the read set of a GIF's first frame held in
// memory, with exactly the reference decoder's RGBA bytes.
//
// The reference decoder gives the first frame on its canvas: pixels the frame
// never reaches are transparent black, or, when the screen names a
// background index other than 0, that entry of the global palette with its
// first and third bytes in the other order, opaque (so reproduced here).
// The frame's code stream is decoded to its end (the reference refuses a
// stream with a bad code anywhere) but only the pixels read are stored, so
// neither the canvas nor the frame is ever held whole. It declines whatever
// the reference refuses: bad codes, a frame outside the canvas, no colour
// table, an unknown block, no frame at all.
#pragma once

#include <cstddef>

#include "decode/region.hpp"

namespace tamsel::internal::gif {

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines; it declines when the canvas's size is not
// set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::gif
