// The library's own GIF decoder: the read set of a GIF's first frame held in
// memory, with exactly stb's RGBA bytes.
//
// stb gives the first frame on its canvas: pixels the frame
// never reaches are transparent black, or, when the screen names a
// background index other than 0, that entry of the global palette with its
// first and third bytes in the other order, opaque (so reproduced here).
// The frame's code stream is decoded to its end (stb refuses a
// stream with a bad code anywhere) but only the pixels read are stored, so
// neither the canvas nor the frame is ever held whole. What stb refuses
// only after clearing its canvas (bad codes, a frame outside the canvas, no
// colour table, an unknown block, no frame at all) it refuses with stb's
// reason, without clearing one.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::gif {

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines. When out.row_done is set each read row is handed on once it is
// final: the frame's rows in the order it draws them (interlaced or not),
// then the rest, top first. It declines when the canvas's size is not
// set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::gif
