// The library's own Softimage PIC decoder: the read set of a PIC held in
// memory, with exactly stb's RGBA bytes.
//
// A PIC stores each row as one run of every channel packet the header lists
// (uncompressed, runs of one value, or mixed runs and literals; any subset
// of red, green, blue and alpha each), top row first. Whether stb takes the
// file at all depends on every row, so every packet of every row is walked;
// only the read rows' read columns are written, and uncompressed stretches
// outside them are stepped over without being read. Channels no packet
// carries are 255, as stb leaves them. A file stb refuses after setting
// aside the whole picture (cut short, an unknown packet type, a run past the
// row's end, too many packets) is refused with stb's own message; anything
// else it refuses is declined.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::pic {

// Whether the first bytes carry a PIC's two signatures, as stb
// recognises the format (no other format it reads starts so).
bool claims(const unsigned char *bytes, std::size_t size) noexcept;

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines; it declines when the file's size is not
// set.picture_width x set.picture_height. With out.row_done set, the whole
// file is checked before the first row is handed on.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::pic
