/*
 * Reads a JPEG's marker segments into a Frame and checks them. read_header clears the marker
 * state, expects SOI and hands segments to process_marker until a frame header comes, from which
 * read_frame_header works out the MCU grid and plane sizes. read_scan_header must come after that,
 * because it looks up its ids in the frame's components. get_marker draws on the reader or on the
 * frame's read-ahead slot, which a finished scan may have filled.
 */
#include "decode/jpeg_markers.hpp"

#include <climits>

namespace tamsel::internal::jpeg {

// The read-ahead marker goes first and its slot is cleared, so it is given once. Otherwise FF FF
// DB gives 0xDB, and a file cut after 0xFF gives 0, which process_marker refuses. A first byte
// other than 0xFF is still consumed, so repeated calls move on through stray bytes.
int get_marker(Frame &frame, ByteReader &in) noexcept {
  if (frame.marker != kNoMarker) {
    const int m = frame.marker;
    frame.marker = kNoMarker;
    return m;
  }
  int x = in.get8();
  if (x != 0xFF) {
    return kNoMarker;
  }
  while (x == 0xFF) { // fill bytes
    x = in.get8();
  }
  return x;
}

namespace {

bool read_tables(Frame &frame, ByteReader &in, int marker) noexcept {
  // The length field counts its own two bytes. A field below 2 leaves a negative length, which
  // skips the loops and fails the final test for zero.
  int length = in.get16() - 2;
  if (marker == kQuantizationTables) {
    while (length > 0) {
      const int q = in.get8();
      const int precision = q >> 4;
      const int table = q & 15;
      if (precision != 0 && precision != 1) {
        return false;
      }
      if (table > 3) {
        return false;
      }
      for (int i = 0; i < 64; ++i) {
        frame.dequant[table][kDezigzag[i]] =
            static_cast<std::uint16_t>(precision != 0 ? in.get16() : in.get8());
      }
      // One byte for precision and table number, then 64 entries of one or two bytes. Several
      // tables may follow one another, but must use up the length exactly.
      length -= precision != 0 ? 129 : 65;
    }
    return length == 0;
  }
  while (length > 0) {
    int counts[16];
    int n = 0;
    const int q = in.get8();
    const int tc = q >> 4;
    const int th = q & 15;
    if (tc > 1 || th > 3) {
      return false;
    }
    for (int &count : counts) {
      count = in.get8();
      n += count;
    }
    // Sixteen byte counts can add up to 4080, so the sum is checked before it bounds the writes
    // into table.values.
    if (n > 256) {
      return false;
    }
    length -= 17;
    HuffmanTable &table = tc == 0 ? frame.huff_dc[th] : frame.huff_ac[th];
    if (!build_huffman(table, counts)) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      table.values[i] = static_cast<std::uint8_t>(in.get8());
    }
    if (tc == 0) {
      build_wide_dc(frame.wide_dc[th], table);
    } else {
      build_fast_ac(frame.fast_ac[th], table);
      build_wide_ac(frame.wide_ac[th], table);
      build_skip_ac(frame.skip_ac[th], table);
    }
    length -= n;
  }
  return length == 0;
}

// Goes on reading after a mismatch, so the caller can subtract the same length either way. The
// lengths passed, 5 and 6, include the string's closing zero.
bool tag_matches(ByteReader &in, const char *tag, int length) noexcept {
  bool ok = true;
  for (int i = 0; i < length; ++i) {
    if (in.get8() != static_cast<unsigned char>(tag[i])) {
      ok = false;
    }
  }
  return ok;
}

bool read_frame_header(Frame &frame, ByteReader &in) noexcept {
  const int lf = in.get16();
  if (lf < 11) {
    return false;
  }
  if (in.get8() != 8) {
    return false;
  }
  frame.img_y = in.get16();
  if (frame.img_y == 0) {
    return false;
  }
  frame.img_x = in.get16();
  if (frame.img_x == 0) {
    return false;
  }
  const int c = in.get8();
  if (c != 3 && c != 1 && c != 4) {
    return false;
  }
  frame.img_n = c;
  if (lf != 8 + 3 * c) {
    return false;
  }
  frame.rgb = 0;
  for (int i = 0; i < c; ++i) {
    Component &comp = frame.comp[i];
    comp.id = in.get8();
    if (c == 3 && comp.id == "RGB"[i]) {
      ++frame.rgb;
    }
    const int q = in.get8();
    comp.h = q >> 4;
    if (comp.h == 0 || comp.h > 4) {
      return false;
    }
    comp.v = q & 15;
    if (comp.v == 0 || comp.v > 4) {
      return false;
    }
    comp.tq = in.get8();
    if (comp.tq > 3) {
      return false;
    }
  }
  const std::int64_t samples = static_cast<std::int64_t>(frame.img_x) * frame.img_y;
  if (samples * c > INT_MAX) {
    return false;
  }
  // stb's output of four bytes a pixel must fit its size type too.
  if (samples * 4 + 1 > INT_MAX) {
    return false;
  }

  frame.h_max = 1;
  frame.v_max = 1;
  for (int i = 0; i < c; ++i) {
    if (frame.comp[i].h > frame.h_max) {
      frame.h_max = frame.comp[i].h;
    }
    if (frame.comp[i].v > frame.v_max) {
      frame.v_max = frame.comp[i].v;
    }
  }
  // RowAssembler divides the maximum by the component's factor and needs a whole number, so 3
  // against 2 is refused.
  for (int i = 0; i < c; ++i) {
    if (frame.h_max % frame.comp[i].h != 0) {
      return false;
    }
    if (frame.v_max % frame.comp[i].v != 0) {
      return false;
    }
  }
  // Rounds up to whole MCUs: width 100 with h_max 2 gives 115 / 16 = 7. A component with h 1 then
  // carries 101 / 2 = 50 samples in a plane 7 * 8 = 56 wide.
  frame.mcu_x = (frame.img_x + frame.h_max * 8 - 1) / (frame.h_max * 8);
  frame.mcu_y = (frame.img_y + frame.v_max * 8 - 1) / (frame.v_max * 8);
  for (int i = 0; i < c; ++i) {
    Component &comp = frame.comp[i];
    comp.x = (frame.img_x * comp.h + frame.h_max - 1) / frame.h_max;
    comp.y = (frame.img_y * comp.v + frame.v_max - 1) / frame.v_max;
    comp.w2 = frame.mcu_x * comp.h * 8;
    comp.h2 = frame.mcu_y * comp.v * 8;
    // stb allocates each plane (and, progressive, its coefficients)
    // with a size that must fit an int; beyond that it refuses the file.
    const std::int64_t plane = static_cast<std::int64_t>(comp.w2) * comp.h2;
    if (plane + 15 > INT_MAX) {
      return false;
    }
    if (frame.progressive && plane * 2 + 15 > INT_MAX) {
      return false;
    }
  }
  return true;
}

} // namespace

bool process_marker(Frame &frame, ByteReader &in, int marker) noexcept {
  switch (marker) {
  case kNoMarker:
    return false;
  case kRestartInterval:
    if (in.get16() != 4) {
      return false;
    }
    frame.restart_interval = in.get16();
    return true;
  case kQuantizationTables:
  case kHuffmanTables:
    return read_tables(frame, in, marker);
  default:
    break;
  }
  if ((marker >= kFirstApplication && marker <= kLastApplication) || marker == kComment) {
    int length = in.get16();
    if (length < 2) {
      return false;
    }
    length -= 2;
    if (marker == kFirstApplication && length >= 5) {
      if (tag_matches(in, "JFIF", 5)) {
        frame.jfif = 1;
      }
      length -= 5;
    } else if (marker == kAdobeApplication && length >= 12) {
      const bool adobe = tag_matches(in, "Adobe", 6);
      length -= 6;
      if (adobe) {
        in.get8();
        in.get16();
        in.get16();
        frame.app14_color_transform = in.get8();
        length -= 6;
      }
    }
    // length is now the unread rest, kept from going negative by the minimums tested above; a
    // negative skip would jump to the end of the data.
    in.skip(length);
    return true;
  }
  return false;
}

bool read_header(Frame &frame, ByteReader &in) noexcept {
  frame.jfif = 0;
  frame.app14_color_transform = -1;
  frame.marker = kNoMarker;
  frame.restart_interval = 0;
  int m = get_marker(frame, in);
  if (m != kStartOfImage) {
    return false;
  }
  m = get_marker(frame, in);
  while (m != kBaselineFrame && m != kExtendedFrame && m != kProgressiveFrame) {
    if (!process_marker(frame, in, m)) {
      return false;
    }
    m = get_marker(frame, in);
    // Stray bytes after a segment are passed over, though directly after SOI process_marker
    // refuses them. Reads past the end give 0 and so kNoMarker again, which makes the at_eof test
    // what ends this loop on a truncated file.
    while (m == kNoMarker) {
      if (in.at_eof()) {
        return false;
      }
      m = get_marker(frame, in);
    }
  }
  // Set before the frame header is read, since the plane size limit there is stricter for
  // progressive files.
  frame.progressive = m == kProgressiveFrame;
  return read_frame_header(frame, in);
}

bool read_scan_header(Frame &frame, ByteReader &in) noexcept {
  const int ls = in.get16();
  frame.scan_n = in.get8();
  if (frame.scan_n < 1 || frame.scan_n > 4 || frame.scan_n > frame.img_n) {
    return false;
  }
  if (ls != 6 + 2 * frame.scan_n) {
    return false;
  }
  for (int i = 0; i < frame.scan_n; ++i) {
    const int id = in.get8();
    const int q = in.get8();
    int which = 0;
    // With duplicate ids the first component matches. A component named twice in one scan passes
    // here; scans_every_component_once tells such scans apart.
    while (which < frame.img_n && frame.comp[which].id != id) {
      ++which;
    }
    if (which == frame.img_n) {
      return false;
    }
    frame.comp[which].hd = q >> 4;
    if (frame.comp[which].hd > 3) {
      return false;
    }
    frame.comp[which].ha = q & 15;
    if (frame.comp[which].ha > 3) {
      return false;
    }
    frame.order[i] = which;
  }
  ProgressiveScan &scan = frame.scan;
  scan.spec_start = in.get8();
  scan.spec_end = in.get8();
  const int aa = in.get8();
  scan.succ_high = aa >> 4;
  scan.succ_low = aa & 15;
  if (frame.progressive) {
    if (scan.spec_start > 63 || scan.spec_end > 63 || scan.spec_start > scan.spec_end ||
        scan.succ_high > 13 || scan.succ_low > 13) {
      return false;
    }
  } else {
    // A baseline scan must start at 0 and use no successive approximation, but whatever end it
    // gives is replaced by 63 instead of being checked.
    if (scan.spec_start != 0) {
      return false;
    }
    if (scan.succ_high != 0 || scan.succ_low != 0) {
      return false;
    }
    scan.spec_end = 63;
  }
  return true;
}

} // namespace tamsel::internal::jpeg
