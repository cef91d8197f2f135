// The scans of a JPEG, decoded as the codec decodes them: a baseline scan
// of every component straight into the row assembler's ring, every other
// scan into coefficients kept for the whole picture, transformed into rows
// once the codec would have its planes complete.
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
struct Decoder {
  Frame frame;
  std::int16_t *coefficients[4];
  std::uint8_t *written[4];  // baseline blocks decoded, when coefficients are kept
  std::uint64_t *nonzero[4]; // progressive blocks outside the read set, by block
  std::int32_t *kept_row[4]; // a block row's place among the kept ones, or -1
  std::int32_t *kept_col[4]; // the same for a block column
  int kept_w[4];             // kept blocks in a kept row
  int coeff_w[4];            // blocks in a row
  bool scanned;
  bool stored;        // coefficients kept for the whole picture
  bool streamed_rows; // rows made during a baseline scan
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
      heap_free(d_->nonzero[k]);
      heap_free(d_->kept_row[k]);
      heap_free(d_->kept_col[k]);
    }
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
// where the codec leaves them; false where the codec fails.
bool baseline_scan(Frame &frame, ByteReader &in, RowAssembler &rows) noexcept;
bool stored_baseline_scan(Decoder &d, ByteReader &in) noexcept;
bool progressive_scan(Decoder &d, ByteReader &in) noexcept;

// Rows from kept coefficients; `finished` says whether the codec reached
// the end of the image (a progressive file is transformed only then).
void stored_rows(Decoder &d, RowAssembler &rows, bool finished) noexcept;

// Rows of planes the codec leaves zero (a baseline file without a scan).
void zero_rows(const Frame &frame, RowAssembler &rows) noexcept;

} // namespace tamsel::internal::jpeg
