// A picture's declared size against its file's length, before decoding.
//
// Every format the decoder reads has a densest coding: no file of n bytes
// holds more than a known number of pixels when it is complete. Several
// loaders decode a file cut short as if the missing data were there (zeros,
// a background), so a header of a few bytes can declare a picture of
// gigabytes and get it. A declared size beyond what even four times the file
// could hold at the densest coding is refused; ordinary pictures, complete or
// cut short in transit, stay orders of magnitude below that bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal {

// The fewest bytes any complete file of the format that bytes begin with
// could have for a width x height picture; 0 when the format is not
// recognised or the picture is empty. A lower bound: every valid file is at
// least this long.
std::int64_t fewest_bytes_for(const unsigned char *bytes, std::size_t size, std::int64_t width,
                              std::int64_t height) noexcept;

// Pictures of at most this many pixels (64 MiB of RGBA) cost too little to be
// worth refusing: valid files may paint far fewer pixels than they declare (a
// GIF of a small frame on a large canvas takes a few dozen bytes).
inline constexpr std::int64_t kDensityFloorPixels = std::int64_t{64} * 1024 * 1024 / 4;

// True when a width x height picture cannot come from a file of size bytes
// beginning with bytes, even allowing for a file cut to a quarter, and costs
// more than kDensityFloorPixels.
bool too_large_for_file(const unsigned char *bytes, std::size_t size, std::int64_t width,
                        std::int64_t height) noexcept;

// The same bound for a width x height picture whose fewest bytes are known:
// true when it costs more than kDensityFloorPixels and even four times the
// file's size falls short of them.
bool shorter_than_fewest(std::int64_t fewest_bytes, std::size_t size, std::int64_t width,
                         std::int64_t height) noexcept;

} // namespace tamsel::internal
