// The EXIF Orientation tag (0x0112 in the first image directory) of a JPEG
// (APP1 "Exif" segment), a PNG (eXIf chunk) or a TIFF file (its own first
// directory; HEIF, AVIF and WebP are not read: libheif applies a HEIF's own
// rotation, and the library reads a TIFF as stored). Every read is checked against
// the bytes at hand and every loop is bounded by them, so hostile bytes can
// neither read outside the buffer nor run long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal {

// How far into a file the tag is looked for. An APP1 segment holds at most
// 64 KiB and comes before the picture data; this leaves room for segments
// before it.
inline constexpr std::size_t kOrientationWindow = std::size_t{256} * 1024;

// The orientation 1..8 that a file's bytes declare, read from the first
// kOrientationWindow of a JPEG or PNG and from the whole of a TIFF; 1 (as
// stored) when there is no tag, or it is malformed or out of range.
int orientation_of_bytes(const unsigned char *data, std::size_t size) noexcept;

// The same for a TIFF structure ("II*\0" or "MM\0*" and its directories), as
// an Exif segment carries it.
int orientation_of_tiff(const unsigned char *data, std::size_t size) noexcept;

} // namespace tamsel::internal
