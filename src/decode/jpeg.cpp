#include "decode/jpeg.hpp"

#include "cpu.hpp"
#include "decode/jpeg_markers.hpp"
#include "decode/jpeg_rows.hpp"
#include "decode/jpeg_scans.hpp"

namespace tamsel::internal::jpeg {

namespace {

FastDecodeResult declined(const char *reason) noexcept { return {false, reason}; }

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  DecoderOwner owner;
  Decoder *d = owner.get();
  if (d == nullptr) {
    return declined("out of memory");
  }
  Frame &frame = d->frame;
  ByteReader in(data, size);
  if (!read_header(frame, in)) {
    return declined("header refused or not handled");
  }
  if (frame.img_x != set.picture_width || frame.img_y != set.picture_height) {
    return declined("size differs");
  }

  RowAssembler rows;
  // One choice of kernels for the whole picture.
  if (!rows.start(frame, set, out, cpu::best_isa())) {
    return declined("out of memory");
  }
  if (frame.progressive && !keep_coefficients(*d, rows)) {
    return declined("out of memory");
  }

  bool finished = false;
  int m = get_marker(frame, in);
  for (;;) {
    if (m == kEndOfImage) {
      finished = true;
      break;
    }
    if (m == kStartOfScan) {
      if (!read_scan_header(frame, in)) {
        return declined("scan refused");
      }
      if (frame.progressive) {
        if (!progressive_scan(*d, in)) {
          return declined(d->out_of_memory ? "out of memory" : "entropy data refused");
        }
      } else {
        // A file in one scan of every component streams; a scan after
        // it would overwrite rows already made.
        if (d->scanned && !d->stored) {
          return declined("baseline scan after a whole one");
        }
        if (!d->scanned && !scans_every_component_once(frame) && !keep_coefficients(*d, rows)) {
          return declined("out of memory");
        }
        if (!d->stored) {
          d->streamed_rows = true;
        }
        if (!(d->stored ? stored_baseline_scan(*d, in) : baseline_scan(frame, in, rows))) {
          return declined("entropy data refused");
        }
      }
      d->scanned = true;
      // Past a scan, only what follows it is read.
      if (out.input_done != nullptr) {
        out.input_done(out.input, static_cast<std::size_t>(in.here() - data));
      }
      m = get_marker(frame, in);
      if (is_restart(m)) {
        m = get_marker(frame, in);
      }
    } else if (m == kDefineLines) {
      const int ld = in.get16();
      const int lines = in.get16();
      if (ld != 4) {
        return declined("bad DNL");
      }
      if (lines != frame.img_y) {
        return declined("bad DNL");
      }
      m = get_marker(frame, in);
    } else {
      // stb ends the image, successfully, at the first segment it
      // cannot read.
      if (!process_marker(frame, in, m)) {
        break;
      }
      m = get_marker(frame, in);
    }
  }

  // The markers after the header may still change the colour conversion,
  // which stb chooses once the planes are complete.
  if (d->streamed_rows && !rows.conversion_unchanged()) {
    return declined("colour markers after the picture data");
  }
  rows.choose_conversion();
  if (d->stored) {
    stored_rows(*d, rows, finished);
  } else if (!d->scanned) {
    zero_rows(frame, rows);
  }
  rows.emit(rows.groups());
  return {true, nullptr};
}

} // namespace tamsel::internal::jpeg
