// The library's own PSD decoder: the read set of an RGB PSD held in memory,
// with exactly stb's RGBA bytes.
//
// The merged picture is stored plane by plane (red, green, blue, alpha, then
// any further channels, which stb ignores). Raw planes lie at fixed offsets,
// so only the rows and columns read are looked at; 16-bit samples give their
// high byte, as stb takes them. Run-length planes are walked packet by packet
// from their start, as stb walks them (across row ends, paying no heed to the
// stored row byte counts): only packet headers are read for the pixels not
// wanted, and every packet of the four planes stb decodes is checked, so a
// file whose packets overrun a plane is refused as stb refuses it, without
// its whole picture; a 16-bit run-length plane spells two bytes a sample
// too. Missing channels are 0 (alpha 255); with four
// channels or more, partly transparent pixels are un-matted in float exactly
// as stb computes it. Cut files read zeros past their end, as there. It
// declines what it cannot follow exactly (a section length of 2 GiB or more)
// and what stb refuses. Rows are finished top to bottom, each before the
// next is begun, so they may be taken one at a time.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::psd {

// Whether the bytes start with the PSD signature.
bool claims(const unsigned char *bytes, std::size_t size) noexcept;

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines; it declines when the file's size is not
// set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::psd
