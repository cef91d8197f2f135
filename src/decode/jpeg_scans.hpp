// The scans of a JPEG, decoded as stb decodes them: a baseline scan
// of every component straight into the row assembler's ring, every other
// scan into coefficients kept for the whole picture, transformed into rows
// once stb would have its planes complete.
#pragma once

#include "decode/jpeg_markers.hpp"
#include "decode/jpeg_rows.hpp"
#include "heap.hpp"

#include <cstdint>

namespace tamsel::internal::jpeg {

// The decoder's state beside the markers' frame: the coefficients kept for
// a progressive file (or a baseline one in several scans) and where its
// scans have got to. Coefficients are kept for the read set's blocks only,
// packed by block row and column; a progressive file keeps for every other
// block which of its coefficients are nonzero.
//
// A progressive file keeps the read set's blocks compact (CompactBlock): a
// DC, 64 bytes and the number of the block's wide slots, 0 while it has
// none. The wide slots (64 shorts a block) come from slabs, taken in the
// order blocks widen.
struct Decoder {
  Frame frame;
  std::int16_t *coefficients[4]; // baseline, dequantised in natural order
  std::uint8_t *written[4];      // baseline blocks decoded, when coefficients are kept
  std::int16_t *dc[4];           // progressive, by kept block
  std::int8_t *narrow[4];        // progressive, 64 a kept block
  std::uint32_t *wide_number[4]; // progressive, by kept block
  std::int16_t **wide_slabs;
  std::uint32_t wide_slab_count;
  std::uint32_t wide_used;
  std::int16_t widened[64];  // where a block widens before its slots are taken
  std::uint64_t *nonzero[4]; // progressive blocks outside the read set, packed by row
  std::size_t *map_row[4];   // where a block row's first such block lies among them
  std::int32_t *kept_row[4]; // a block row's place among the kept ones, or -1
  // A block column's place among the kept ones, or -1 less its place among
  // the others.
  std::int32_t *kept_col[4];
  int kept_w[4]; // kept blocks in a kept row
  bool scanned;
  bool stored;        // coefficients kept for the whole picture
  bool streamed_rows; // rows made during a baseline scan
  bool out_of_memory; // a scan stopped for want of wide slots
};

class DecoderOwner {
public:
  DecoderOwner() noexcept : d_(static_cast<Decoder *>(heap_calloc(1, sizeof(Decoder)))) {}
  DecoderOwner(const DecoderOwner &) = delete;
  DecoderOwner &operator=(const DecoderOwner &) = delete;
  ~DecoderOwner() noexcept {
    if (d_ == nullptr) {
      return;
    }
    for (int k = 0; k < 4; ++k) {
      heap_free(d_->written[k]);
      heap_free(d_->coefficients[k]);
      heap_free(d_->dc[k]);
      heap_free(d_->narrow[k]);
      heap_free(d_->wide_number[k]);
      heap_free(d_->nonzero[k]);
      heap_free(d_->map_row[k]);
      heap_free(d_->kept_row[k]);
      heap_free(d_->kept_col[k]);
    }
    for (std::uint32_t s = 0; s < d_->wide_slab_count; ++s) {
      heap_free(d_->wide_slabs[s]);
    }
    heap_free(d_->wide_slabs);
    heap_free(d_);
  }
  Decoder *get() const noexcept { return d_; }

private:
  Decoder *d_;
};

// Whether the scan holds each component of the frame exactly once, so that
// its MCU rows give whole rows of every plane.
bool scans_every_component_once(const Frame &frame) noexcept;

// Allocates the coefficients of the read set's blocks (and the bookkeeping
// of the others) for the whole picture; false when it cannot.
bool keep_coefficients(Decoder &d, const RowAssembler &rows) noexcept;

// The scan after its header, leaving `in` and the frame's read-ahead marker
// where stb leaves them; false where stb fails.
bool baseline_scan(Frame &frame, ByteReader &in, RowAssembler &rows) noexcept;
bool stored_baseline_scan(Decoder &d, ByteReader &in) noexcept;
bool progressive_scan(Decoder &d, ByteReader &in) noexcept;

// Rows from kept coefficients; `finished` says whether stb reached
// the end of the image (a progressive file is transformed only then).
void stored_rows(Decoder &d, RowAssembler &rows, bool finished) noexcept;

// Rows of planes stb leaves zero (a baseline file without a scan).
void zero_rows(const Frame &frame, RowAssembler &rows) noexcept;

} // namespace tamsel::internal::jpeg
