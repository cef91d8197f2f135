#include "decode/tga.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "decode/rows.hpp"
#include "heap.hpp"

namespace tamsel::internal::tga {

namespace {

using rows::ZeroPadded;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

bool valid_depth(int bits) noexcept {
  return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// Channels of a pixel of `bits` bits; 15 and 16 bits without grey are
// 5-5-5 colour.
int channels_of(int bits, bool grey, bool &rgb16) noexcept {
  rgb16 = false;
  switch (bits) {
  case 8:
    return 1;
  case 16:
    if (grey) {
      return 2;
    }
    [[fallthrough]];
  case 15:
    rgb16 = true;
    return 3;
  case 24:
  case 32:
    return bits / 8;
  default:
    return 0;
  }
}

void read_rgb16(ZeroPadded &in, std::uint8_t *rgb) noexcept {
  const std::uint32_t px = in.get16le();
  rgb[0] = static_cast<std::uint8_t>((((px >> 10) & 31) * 255) / 31);
  rgb[1] = static_cast<std::uint8_t>((((px >> 5) & 31) * 255) / 31);
  rgb[2] = static_cast<std::uint8_t>(((px & 31) * 255) / 31);
}

// A stored pixel of `channels` bytes as RGBA: grey, grey and alpha, or
// colour in stored order (BGR, or RGB when it came from 5-5-5 colour).
void to_rgba(const std::uint8_t *raw, int channels, bool rgb16, unsigned char *pixel) noexcept {
  switch (channels) {
  case 1:
    pixel[0] = pixel[1] = pixel[2] = raw[0];
    pixel[3] = 255;
    break;
  case 2:
    pixel[0] = pixel[1] = pixel[2] = raw[0];
    pixel[3] = raw[1];
    break;
  default:
    pixel[0] = rgb16 ? raw[0] : raw[2];
    pixel[1] = raw[1];
    pixel[2] = rgb16 ? raw[2] : raw[0];
    pixel[3] = channels == 4 ? raw[3] : 255;
    break;
  }
}

struct Header {
  int offset, indexed, type, palette_start, palette_length, palette_bits;
  int width, height, bits, descriptor;
};

Header read_header(ZeroPadded &in) noexcept {
  Header h{};
  h.offset = in.get8();
  h.indexed = in.get8();
  h.type = in.get8();
  h.palette_start = static_cast<int>(in.get16le());
  h.palette_length = static_cast<int>(in.get16le());
  h.palette_bits = in.get8();
  in.skip(4); // origin
  h.width = static_cast<int>(in.get16le());
  h.height = static_cast<int>(in.get16le());
  h.bits = in.get8();
  h.descriptor = in.get8();
  return h;
}

// The checks by which stb tells a TGA from other bytes.
bool recognised(const Header &h) noexcept {
  if (h.indexed > 1) {
    return false;
  }
  if (h.indexed == 1) {
    if (h.type != 1 && h.type != 9) {
      return false;
    }
    if (!valid_depth(h.palette_bits) || (h.bits != 8 && h.bits != 16)) {
      return false;
    }
  } else if (h.type != 2 && h.type != 3 && h.type != 10 && h.type != 11) {
    return false;
  }
  return h.width >= 1 && h.height >= 1 && valid_depth(h.bits);
}

// Where the pixels come from, one at a time, in file order.
struct PixelSource {
  ZeroPadded &in;
  bool indexed;
  bool rgb16;
  int channels;
  int index_bits;
  int palette_length;
  const std::uint8_t *palette;
  std::uint8_t raw[4] = {0, 0, 0, 0};

  void read() noexcept {
    if (indexed) {
      int index = index_bits == 8 ? in.get8() : static_cast<int>(in.get16le());
      if (index >= palette_length) {
        index = 0;
      }
      std::memcpy(raw, palette + static_cast<std::ptrdiff_t>(index) * channels,
                  static_cast<std::size_t>(channels));
    } else if (rgb16) {
      read_rgb16(in, raw);
    } else {
      for (int j = 0; j < channels; ++j) {
        raw[j] = in.get8();
      }
    }
  }
  [[nodiscard]] int stored_bytes() const noexcept {
    return indexed ? index_bits / 8 : (rgb16 ? 2 : channels);
  }
};

// Puts the pixels of one picture row, left to right, where the read set
// wants them.
struct RowWriter {
  rows::RowCursor cursor;

  void put_run(int x, int count, const unsigned char *pixel) noexcept {
    cursor.each(x, count, [&](int, unsigned char *at) { std::memcpy(at, pixel, 4); });
  }
};

} // namespace

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  if (size < 18) {
    return false;
  }
  ZeroPadded in(bytes, size);
  return recognised(read_header(in));
}

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  ZeroPadded in(data, size);
  const Header h = read_header(in);
  if (size < 18 || !recognised(h)) {
    return decline("not a TGA");
  }
  if (h.width != set.picture_width || h.height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  const bool rle = h.type >= 8;
  const int type = rle ? h.type - 8 : h.type;
  bool rgb16 = false;
  const int channels = h.indexed != 0 ? channels_of(h.palette_bits, false, rgb16)
                                      : channels_of(h.bits, type == 3, rgb16);
  const int w = h.width;
  const int height = h.height;
  if (!rows::reference_can_hold(w, height, channels)) {
    // Without a palette (whose reading can fail) stb decodes the
    // whole picture into its own block, and then fails to make the RGBA
    // picture.
    if (h.indexed == 0 && std::int64_t{w} * height * channels <= std::int64_t{INT_MAX}) {
      return {false, "larger than the reference decoder holds", "outofmem"};
    }
    return decline("larger than the reference decoder holds");
  }
  // Stored bottom row first unless the descriptor says top-down.
  const bool bottom_up = ((h.descriptor >> 5) & 1) == 0;
  in.skip(static_cast<std::uint64_t>(h.offset));
  if (h.indexed == 0 && !rle && !rgb16) {
    // Rows at fixed offsets; stb's rows past the file's end stay
    // as its zero-filled block has them.
    const std::uint64_t start = in.position();
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(w) * channels;
    rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
      const int file_row = bottom_up ? height - 1 - y : y;
      const std::uint64_t at = start + static_cast<std::uint64_t>(file_row) * row_bytes +
                               static_cast<std::uint64_t>(x) * channels;
      std::uint8_t raw[4] = {0, 0, 0, 0};
      for (int j = 0; j < channels; ++j) {
        raw[j] = in.at(at + j);
      }
      to_rgba(raw, channels, false, pixel);
    });
    return {true, nullptr};
  }
  std::uint8_t *palette = nullptr;
  if (h.indexed != 0) {
    if (h.palette_length == 0) {
      return decline("empty palette");
    }
    in.skip(static_cast<std::uint64_t>(h.palette_start));
    const std::size_t palette_bytes = static_cast<std::size_t>(h.palette_length) * channels;
    palette = static_cast<std::uint8_t *>(heap_alloc(palette_bytes));
    if (palette == nullptr) {
      return decline("out of memory");
    }
    if (rgb16) {
      for (int i = 0; i < h.palette_length; ++i) {
        read_rgb16(in, palette + static_cast<std::ptrdiff_t>(i) * channels);
      }
    } else {
      if (!in.holds(palette_bytes)) {
        heap_free(palette);
        return decline("palette cut short");
      }
      std::memcpy(palette, data + in.position(), palette_bytes);
      in.skip(palette_bytes);
    }
  }
  PixelSource source{in, h.indexed != 0, rgb16, channels, h.bits, h.palette_length, palette};
  // The file rows that hold the read set's rows; rows after the last are
  // never looked at.
  const int first_read = bottom_up ? height - set.top - set.rows : set.top;
  const int last_read = first_read + set.rows - 1;
  int packet_left = 0;
  bool repeating = false;
  unsigned char pixel[4] = {0, 0, 0, 0};
  for (int file_row = 0; file_row <= last_read; ++file_row) {
    const int y = bottom_up ? height - 1 - file_row : file_row;
    RowWriter row{{set, out, rows::wanted_row(set, out, y)}};
    int x = 0;
    while (x < w) {
      if (!rle) {
        // Without runs every pixel is read: one raw packet to the row's end.
        packet_left = w - x;
        repeating = false;
      } else if (packet_left == 0) {
        const int command = in.get8();
        packet_left = 1 + (command & 127);
        repeating = (command >> 7) != 0;
        if (repeating) {
          source.read();
          to_rgba(source.raw, channels, rgb16, pixel);
        }
      }
      const int n = packet_left < w - x ? packet_left : w - x;
      if (repeating) {
        row.put_run(x, n, pixel);
      } else if (row.cursor.row == nullptr) {
        in.skip(static_cast<std::uint64_t>(n) * source.stored_bytes());
      } else {
        for (int i = 0; i < n; ++i) {
          source.read();
          to_rgba(source.raw, channels, rgb16, pixel);
          row.put_run(x + i, 1, pixel);
        }
      }
      packet_left -= n;
      x += n;
    }
    if (row.cursor.row != nullptr) {
      rows::row_finished(out, y - set.top);
    }
  }
  heap_free(palette);
  return {true, nullptr};
}

} // namespace tamsel::internal::tga
