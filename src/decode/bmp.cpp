/*
 * Turns the wanted pixels of an uncompressed BMP into RGBA. read_header walks the header fields in
 * file order and leaves sizes, masks and the end of the header in Header; decode checks these
 * against the read set and the data offset, then computes each pixel's place directly. One of
 * three loops follows: palette indices, plain blue-green-red bytes, or masked channels. Every
 * decline comes before the first pixel is written, so a declined call leaves out's pixels
 * untouched.
 */
#include "decode/bmp.hpp"

#include <cstdint>
#include <cstring>

#include "decode/rows.hpp"

namespace tamsel::internal::bmp {

namespace {

using rows::ZeroPadded;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

// Position of the highest set bit, or -1 for zero, which decode meets when it builds the alpha
// channel from an empty mask.
int high_bit(std::uint32_t z) noexcept {
  if (z == 0) {
    return -1;
  }
  int n = 0;
  while (z > 1) {
    z >>= 1;
    ++n;
  }
  return n;
}

int bit_count(std::uint32_t a) noexcept {
  int n = 0;
  // Each a &= a - 1 clears the lowest set bit, so the loop runs once per set bit.
  for (; a != 0; a &= a - 1) {
    ++n;
  }
  return n;
}

// A masked channel widened to 8 bits by repeating its bit pattern, exactly
// as stb computes it.
int widen(std::uint32_t v, int shift, int bits) noexcept {
  // Both tables are indexed by bits, which must be 0 to 8; decode declines wider masks before it
  // calls of().
  static constexpr unsigned kMultiply[9] = {0, 0xff, 0x55, 0x49, 0x11, 0x21, 0x41, 0x81, 0x01};
  static constexpr unsigned kShift[9] = {0, 0, 0, 1, 0, 2, 4, 6, 0};
  // shift brings the mask's top bit to bit 7, and a negative one moves left. For mask 0x7C00
  // (shift 7, 5 bits) a full channel goes 0x7C00, 0xF8, 31, then 31 * 0x21 >> 2 = 255.
  if (shift < 0) {
    v <<= -shift;
  } else {
    v >>= shift;
  }
  v >>= (8 - bits);
  return static_cast<int>((v * kMultiply[bits]) >> kShift[bits]);
}

struct Channel {
  std::uint32_t mask;
  int shift;
  int bits;
  [[nodiscard]] std::uint8_t of(std::uint32_t v) const noexcept {
    return static_cast<std::uint8_t>(widen(v & mask, shift, bits));
  }
};

struct Header {
  std::int64_t offset = 0;
  std::uint32_t size = 0; // of the info header
  int bpp = 0;
  int compress = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mr = 0, mg = 0, mb = 0, ma = 0;
  bool alpha_may_be_void = false; // default 32-bit masks: all-zero alpha reads as opaque
  std::uint64_t header_end = 0;   // bytes read before the palette
};

// The 16-bit case leaves ma alone: it is zero after a 40- or 56-byte header, but keeps the file's
// value after a longer one.
void default_masks(Header &h) noexcept {
  if (h.bpp == 16) {
    h.mr = 31U << 10;
    h.mg = 31U << 5;
    h.mb = 31U;
  } else if (h.bpp == 32) {
    h.mr = 0xffU << 16;
    h.mg = 0xffU << 8;
    h.mb = 0xffU;
    h.ma = 0xffU << 24;
    h.alpha_may_be_void = true;
  } else {
    h.mr = h.mg = h.mb = h.ma = 0;
  }
}

// The header as stb reads it; null, or why it is declined.
const char *read_header(ZeroPadded &in, Header &h) noexcept {
  if (in.get8() != 'B' || in.get8() != 'M') {
    return "not a BMP";
  }
  in.skip(8);
  h.offset = static_cast<std::int32_t>(in.get32le());
  h.size = in.get32le();
  if (h.offset < 0) {
    return "negative data offset";
  }
  if (h.size != 12 && h.size != 40 && h.size != 56 && h.size != 108 && h.size != 124) {
    return "unknown header size";
  }
  // The 12-byte header has 16-bit sides, so its height can't be negative and its rows are stored
  // bottom up.
  if (h.size == 12) {
    h.width = in.get16le();
    h.height = in.get16le();
  } else {
    h.width = in.get32le();
    h.height = in.get32le();
  }
  if (in.get16le() != 1) {
    return "planes other than 1";
  }
  h.bpp = static_cast<int>(in.get16le());
  if (h.size != 12) {
    const auto compress = static_cast<std::int32_t>(in.get32le());
    if (compress != 0 && compress != 3) {
      return "compressed";
    }
    h.compress = compress;
    if (compress == 3 && h.bpp != 16 && h.bpp != 32) {
      return "bit fields without 16 or 32 bits";
    }
    // These 20 bytes complete the first 40 of the info header.
    in.skip(20);
    if (h.size == 40 || h.size == 56) {
      if (h.size == 56) {
        in.skip(16);
      }
      // For both sizes the masks are read from the 12 bytes after the info header, since the skip
      // above has passed the rest of a 56-byte one.
      if (h.bpp == 16 || h.bpp == 32) {
        if (compress == 0) {
          default_masks(h);
        } else {
          h.mr = in.get32le();
          h.mg = in.get32le();
          h.mb = in.get32le();
          if (h.mr == h.mg && h.mg == h.mb) {
            return "equal bit masks";
          }
        }
      }
    } else {
      h.mr = in.get32le();
      h.mg = in.get32le();
      h.mb = in.get32le();
      h.ma = in.get32le();
      // The four masks are read in any case to keep the position right; without bit fields the
      // defaults then replace them.
      if (compress != 3) {
        default_masks(h);
      }
      // 40 bytes, 16 of masks and this skip add up to 124 or 108.
      in.skip(h.size == 124 ? 68 : 52);
    }
  }
  // The file header's 14 bytes plus the info header, plus 12 where masks followed it: 54 for a
  // plain 40-byte header.
  h.header_end = in.position();
  return nullptr;
}

// Bytes of one file row before its padding.
std::int64_t row_bytes(int bpp, std::int64_t width) noexcept {
  switch (bpp) {
  case 1:
    // Rounds up to whole bytes: 10 pixels of 1 bit take 2.
    return (width + 7) >> 3;
  case 4:
    return (width + 1) >> 1;
  case 8:
    return width;
  case 16:
    return 2 * width;
  case 24:
    return 3 * width;
  default:
    return 4 * width;
  }
}

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  ZeroPadded in(data, size);
  Header h;
  if (const char *reason = read_header(in, h)) {
    return decline(reason);
  }
  // A negative height marks rows stored top down. It is negated in 64 bits because the lowest
  // 32-bit value has no positive counterpart in 32.
  const bool top_down = static_cast<std::int32_t>(h.height) <= 0;
  const std::int64_t height =
      top_down ? -std::int64_t{static_cast<std::int32_t>(h.height)} : std::int64_t{h.height};
  if (std::int64_t{h.width} != set.picture_width || height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  const int w = set.picture_width;
  if (!rows::reference_can_hold(w, set.picture_height, 4)) {
    return decline("larger than the reference decoder holds");
  }
  const bool palette = h.bpp < 16 || (h.size == 12 && h.bpp < 24);
  // Indices beyond the file's palette find these zeros and come out black.
  std::uint8_t colours[256][4] = {};
  std::uint64_t data_start = 0;
  if (palette) {
    const int entry = h.size == 12 ? 3 : 4;
    // The palette fills the room between header and pixel data, so its length follows from the
    // offset: 1078 - 54 = 1024 bytes make 256 entries of 4.
    const std::int64_t room = h.offset - static_cast<std::int64_t>(h.header_end);
    const std::int64_t count = h.size == 12 ? room / 3 : room >> 2;
    if (count <= 0 || count > 256) {
      return decline("palette size out of range");
    }
    // A 16-bit file with a 12-byte header also ends here, as the palette test lets it in.
    if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8) {
      return decline("unsupported bits per pixel");
    }
    for (std::int64_t i = 0; i < count; ++i) {
      // Entries are stored blue, green, red, with a fourth unused byte after the longer headers.
      colours[i][2] = in.get8();
      colours[i][1] = in.get8();
      colours[i][0] = in.get8();
      if (entry == 4) {
        in.skip(1);
      }
      colours[i][3] = 255;
    }
    data_start = static_cast<std::uint64_t>(h.offset);
  } else {
    // The data follows a gap of at most 1 KiB after the bytes
    // stb's reader has consumed: the header, or for a header cut short
    // the file and the one zero its reader gives at the end.
    const std::int64_t consumed = size < h.header_end ? static_cast<std::int64_t>(size) + 1
                                                      : static_cast<std::int64_t>(h.header_end);
    const std::int64_t gap = h.offset - consumed;
    // A negative gap would place pixel data inside bytes already read as header.
    if (gap < 0 || gap > 1024) {
      return decline("data offset out of range");
    }
    if (h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
      return decline("unsupported bits per pixel");
    }
    data_start = static_cast<std::uint64_t>(h.offset);
  }
  const std::int64_t unpadded = row_bytes(h.bpp, w);
  // Pads each row to a multiple of 4: for 10 bytes, -10 & 3 is 2, giving 12.
  const std::int64_t stride = unpadded + ((-unpadded) & 3);
  // File row of picture row y.
  const auto row_start = [&](int y) {
    const std::int64_t file_row = top_down ? y : set.picture_height - 1 - y;
    return data_start + static_cast<std::uint64_t>(file_row * stride);
  };
  if (palette) {
    const int bpp = h.bpp;
    rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
      const std::uint64_t at = row_start(y);
      int index = 0;
      if (bpp == 1) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
        index = (in.at(at + (x >> 3)) >> (7 - (x & 7))) & 1;
      } else if (bpp == 4) {
        const std::uint8_t v = in.at(at + (x >> 1));
        // Even columns take the high half of the byte, odd ones the low half.
        index = (x & 1) != 0 ? v & 15 : v >> 4;
      } else {
        index = in.at(at + x);
      }
      std::memcpy(pixel, colours[index], 3);
      pixel[3] = 255;
    });
    return {true, nullptr};
  }
  // An alpha channel that is zero everywhere in the picture (bytes past the
  // file's end included) reads as opaque; known before any row is made, so
  // that each row is final when it is written.
  bool opaque = false;
  if (h.alpha_may_be_void) {
    opaque = true;
    const std::uint64_t total = static_cast<std::uint64_t>(set.picture_height) * stride;
    // Rows of 32-bit pixels have no padding, so steps of 4 meet each alpha byte in turn. The scan
    // covers the whole picture, not just the read set, so that a crop gets the same alpha as the
    // full image.
    for (std::uint64_t at = data_start + 3; at < data_start + total && at < size; at += 4) {
      if (data[at] != 0) {
        opaque = false;
        break;
      }
    }
  }
  // With these exact masks each channel is a whole byte, so the pixel needs no masking or
  // widening.
  if (h.bpp == 24 ||
      (h.bpp == 32 && h.mb == 0xff && h.mg == 0xff00 && h.mr == 0x00ff0000 && h.ma == 0xff000000)) {
    const int bytes = h.bpp / 8;
    const bool alpha = bytes == 4 && !opaque;
    rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
      const std::uint64_t at = row_start(y) + static_cast<std::uint64_t>(x) * bytes;
      pixel[0] = in.at(at + 2);
      pixel[1] = in.at(at + 1);
      pixel[2] = in.at(at);
      pixel[3] = alpha ? in.at(at + 3) : 255;
    });
    return {true, nullptr};
  }
  if (h.mr == 0 || h.mg == 0 || h.mb == 0) {
    return decline("a colour mask is empty");
  }
  const Channel red{h.mr, high_bit(h.mr) - 7, bit_count(h.mr)};
  const Channel green{h.mg, high_bit(h.mg) - 7, bit_count(h.mg)};
  const Channel blue{h.mb, high_bit(h.mb) - 7, bit_count(h.mb)};
  const Channel alpha{h.ma, high_bit(h.ma) - 7, bit_count(h.ma)};
  // Keeps bits within widen's tables and its 8 - bits shift from going negative.
  if (red.bits > 8 || green.bits > 8 || blue.bits > 8 || alpha.bits > 8) {
    return decline("a mask wider than 8 bits");
  }
  const int bytes = h.bpp / 8;
  // Without an alpha mask, or with alpha zero throughout, pixels are opaque.
  const bool masked_alpha = h.ma != 0 && !opaque;
  rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
    const std::uint64_t at = row_start(y) + static_cast<std::uint64_t>(x) * bytes;
    std::uint32_t v = std::uint32_t{in.at(at)} | (std::uint32_t{in.at(at + 1)} << 8);
    // A 16-bit pixel ends after two bytes; the next two belong to its neighbour or the padding.
    if (bytes == 4) {
      v |= (std::uint32_t{in.at(at + 2)} << 16) | (std::uint32_t{in.at(at + 3)} << 24);
    }
    pixel[0] = red.of(v);
    pixel[1] = green.of(v);
    pixel[2] = blue.of(v);
    pixel[3] = masked_alpha ? alpha.of(v) : 255;
  });
  return {true, nullptr};
}

} // namespace tamsel::internal::bmp
