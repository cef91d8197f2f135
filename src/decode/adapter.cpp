/*
 * Picks the adapter that claims a file's first bytes and holds the helpers adapters share.
 * pack_band keeps nothing between calls, so a picture may arrive in several bands, in whatever
 * order. adapter_failed fills the error slot and returns 0, which a decode can pass straight on.
 */
#include "decode/adapter.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "error.hpp"

namespace tamsel::internal {

const AdapterFormat *adapter_for(const unsigned char *bytes, std::size_t size) noexcept {
  const AdapterFormat *const formats[] = {
#if TAMSEL_WITH_WEBP
    &webp::kFormat,
#endif
#if TAMSEL_WITH_HEIF
    &heif::kFormat,
#endif
#if TAMSEL_WITH_TIFF
    &tiff::kFormat,
#endif
    nullptr
  };
  // The search stops short of the closing null, so with no claim, or no adapter built in, found
  // rests on that null.
  const auto *found = std::find_if(std::begin(formats), std::end(formats) - 1,
                                   [&](const AdapterFormat *f) { return f->claims(bytes, size); });
  return *found;
}

ReadBox read_box(const ReadSet &set) noexcept {
  // Needs at least one span, ordered left to right: 5 columns at 10 and 8 at 40 give left 10,
  // width 38.
  const ColumnSpan &last = set.spans[set.span_count - 1];
  const int left = set.spans[0].first;
  return ReadBox{left, set.top, last.first + last.count - left, set.rows};
}

void pack_band(const DecodedBand &band, const ReadSet &set, const RegionPixels &out) noexcept {
  const int from = std::max(band.top, set.top);
  const int to = std::min(band.top + band.rows, set.top + set.rows);
  const int band_right = band.left + band.width;
  for (int y = from; y < to; ++y) {
    const int r = y - set.top;
    if (!set.wants(r)) {
      continue;
    }
    const unsigned char *source = band.first_row + (y - band.top) * band.row_step;
    for (int s = 0; s < set.span_count; ++s) {
      const ColumnSpan &span = set.spans[s];
      const int first = std::max(span.first, band.left);
      const int end = std::min(span.first + span.count, band_right);
      if (first >= end) {
        continue;
      }
      // Offsets count pixels: a span at 10 with offset 5, in a band starting at 12, lands at pixel
      // 7.
      std::memcpy(out.row[r] + (out.span_offset[s] + first - span.first) * 4,
                  source + std::ptrdiff_t{first - band.left} * 4,
                  static_cast<std::size_t>(end - first) * 4);
    }
  }
}

int adapter_failed(const EncodedSource &source, const char *reason) {
  // A library's reason may span lines or end in one; the message is one line.
  char line[256] = {};
  std::size_t length = 0;
  for (const char *c = reason; *c != '\0' && length + 1 < sizeof line; ++c) {
    const bool control = static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F;
    // A run of control characters becomes one space, and leading ones vanish: "bad\r\ntag\n" ends
    // as "bad tag".
    if (!control || (length > 0 && line[length - 1] != ' ')) {
      line[length++] = control ? ' ' : *c;
    }
  }
  while (length > 0 && line[length - 1] == ' ') {
    --length;
  }
  line[length] = '\0';
  set_err("cannot decode '%s': %s", source.name, line);
  return 0;
}

std::int64_t fewest_bytes_unfloored(std::int64_t pixels) noexcept {
  // Rounds up: 8256 pixels need 1 byte, 8257 need 2.
  return (pixels + kDensestPixelsPerByte - 1) / kDensestPixelsPerByte;
}

} // namespace tamsel::internal
