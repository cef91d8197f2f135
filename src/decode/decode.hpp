// The decode stage: from a source's bytes to the pixels a thumbnail reads.
//
// stb decodes every format. A fast path of the project's own may take a
// file it fully understands and deliver exactly stb's pixels, or decline
// before a pixel is handed over; stb then decodes the file as it always has,
// so messages, refusals and limits never depend on the path. WebP, HEIF/AVIF
// and TIFF, which stb does not read, go to the libraries that decode them
// (adapter.hpp), behind the same side limit and file-length bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.hpp"
#include "region.hpp"

namespace tamsel::internal {

// Largest accepted side of a decoded picture.
inline constexpr int kMaxSourceSide = 32768;

class SourceBytes;

// A source file's bytes, and the name its messages give it. When the
// library read them itself (held), a fast path may give back the memory of
// what it has read, and every entry point below puts it back before anything
// else reads it; failing that, it fails with "cannot decode '<name>':
// changed while read".
struct EncodedSource {
  const unsigned char *bytes;
  std::size_t size;
  const char *name;
  SourceBytes *held = nullptr;
};

enum class HeaderSize {
  known,   // width and height are the picture's size, each in 1..kMaxSourceSide
  unknown, // the header gives no usable size: decode the whole picture to learn it
  refused, // too large, "image too large: WxH" in the error slot, or larger
           // than any file of its length could hold, "image too large for its
           // file: WxH in N bytes"
};

// The picture's size from its header, before any pixel is decoded.
HeaderSize probe_header(const EncodedSource &source, int &width, int &height);

// Decodes the whole picture into out as 8-bit RGBA. Returns 1, or 0 with the
// probe's refusal or the decoder's message ("cannot decode '<name>':
// <reason>", "image too large: WxH") and out left as an empty 0 x 0 picture.
int decode_picture(const EncodedSource &source, Image &out);

// The blocks that hold a delivered region, released together.
class DecodedRegion {
public:
  DecodedRegion() noexcept = default;
  ~DecodedRegion() { reset(); }
  DecodedRegion(const DecodedRegion &) = delete;
  DecodedRegion &operator=(const DecodedRegion &) = delete;

  // The whole picture, when stb decoded the file (the region lies in it).
  Image picture;
  // The fast path's or adapter's packed rows (see describe_packed), or null.
  unsigned char *packed = nullptr;
  // The fast path that delivered the region, or null; and the reason the
  // last fast path that tried gave for declining, or null.
  const char *fast_path = nullptr;
  const char *decline_reason = nullptr;
  // stb's reason for failing on the file, when the fast
  // path knew it (see FastDecodeResult), or null.
  const char *refusal = nullptr;

  void reset() noexcept;
};

enum class RegionDelivery {
  failed,     // the message is in the error slot, region holds nothing
  delivered,  // row and span_offset say where the read set lies
  other_size, // stb's picture (in region.picture) is not of the read set's
              // size, which its header promised: plan again from its size
};

// Delivers the read set's pixels of the picture in source, whose header gave
// set.picture_width x set.picture_height, and fills where.row (set.rows
// entries) and where.span_offset (set.span_count entries) with where they lie. A fast path or
// an adapter that takes the file fills a packed block of the wanted rows
// only; otherwise stb
// decodes the whole picture and the read set is described in place. The
// packed block's failure is "out of memory for WxH crop" with the crop's
// width and height; the decoder's failures are decode_picture's.
RegionDelivery decode_region(const EncodedSource &source, const ReadSet &set, int crop_width,
                             const RegionPixels &where, DecodedRegion &region);

// Receives row y (width pixels of 4 bytes) of a streamed picture; the bytes
// are valid during the call only.
using RowSink = void (*)(void *context, int y, const unsigned char *pixels);

// Decodes the picture in source, whose header gave width x height, one row
// at a time into a buffer of one row, and hands every row 0 .. height - 1 to
// sink once, in the order the decoder makes them (a bottom-up file's bottom
// row may come first). Returns true when a fast path delivered every row. False when no
// fast path takes the file, it declined, or the row buffer could not be
// allocated (no message either way): rows may have been handed over before a
// decline, and the caller discards what it made of them.
bool stream_rows(const EncodedSource &source, int width, int height, RowSink sink, void *context);

} // namespace tamsel::internal
