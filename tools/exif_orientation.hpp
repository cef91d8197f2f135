// The EXIF Orientation tag (0x0112 in the first image directory) of a JPEG
// (APP1 "Exif" segment), a PNG (eXIf chunk) or a TIFF file (its own first
// directory; HEIF, AVIF and WebP are not read: libheif applies a HEIF's own
// rotation, and the library reads a TIFF as stored). Every read is checked against
// the bytes at hand and every loop is bounded by them, so hostile bytes can
// neither read outside the buffer nor run long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::tool {

// How far into a file the tag is looked for. An APP1 segment holds at most
// 64 KiB and comes before the picture data; this leaves room for segments
// before it.
inline constexpr std::size_t kOrientationWindow = 256 * 1024;

// The orientation 1..8 that the bytes of a file's start declare; 1 (as
// stored) when there is no tag, or it is malformed or out of range.
int orientation_of_bytes(const unsigned char *data, std::size_t size) noexcept;

// The same for a TIFF structure ("II*\0" or "MM\0*" and its directories), as
// an Exif segment carries it.
int orientation_of_tiff(const unsigned char *data, std::size_t size) noexcept;

// The orientation of an open regular file, read from its first bytes with
// pread (the file offset is left alone), and for a TIFF from its first
// directory wherever it lies; 1 when nothing can be read.
int orientation_of_file(int fd) noexcept;

} // namespace tamsel::tool
