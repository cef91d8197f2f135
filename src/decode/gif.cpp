#include "decode/gif.hpp"

#include <cstdint>
#include <cstring>

#include "decode/rows.hpp"
#include "heap.hpp"

namespace tamsel::internal::gif {

namespace {

using rows::ZeroPadded;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

// A file stb refuses after it has set aside and cleared its canvas: the
// decline reason, and the reason stb gives (where it gives none the decode
// stage's message says "unknown error").
struct Refusal {
  const char *reason;
  const char *reference;
};

constexpr Refusal kNoFrame{"no frame", "unknown error"};
constexpr Refusal kUnknownBlock{"unknown block", "unknown code"};
constexpr Refusal kOutside{"frame outside the canvas", "bad Image Descriptor"};
constexpr Refusal kNoTable{"no colour table", "missing color table"};
constexpr Refusal kCodeSize{"code size over 12", "unknown error"};
constexpr Refusal kUndefinedCode{"code not yet defined", "illegal code in raster"};
constexpr Refusal kNoClear{"no clear code first", "no clear code"};
constexpr Refusal kTooManyCodes{"too many codes", "too many codes"};

// stb clears three blocks of the canvas's size (the picture, its background
// and which pixels the frame drew: nine bytes a pixel) before it reads a
// block, and only then refuses.
FastDecodeResult refuse(const Refusal &refusal, int width, int height) noexcept {
  const auto pixels = static_cast<std::size_t>(std::int64_t{width} * height);
  return rows::refuse_as_reference(refusal.reason, refusal.reference,
                                   {4 * pixels, 4 * pixels, pixels});
}

// Palette entries are kept as stb keeps them: blue, green, red,
// alpha.
using Palette = std::uint8_t[256][4];

void read_palette(ZeroPadded &in, Palette &palette, int entries, int transparent) noexcept {
  for (int i = 0; i < entries; ++i) {
    palette[i][2] = in.get8();
    palette[i][1] = in.get8();
    palette[i][0] = in.get8();
    palette[i][3] = transparent == i ? 0 : 255;
  }
}

struct Code {
  std::int16_t prefix;
  std::uint8_t first;
  std::uint8_t suffix;
};

// Where the frame's next pixel goes: the frame's rows in their (interlaced)
// order, left to right, and where each lands in the read set.
struct Cursor {
  const ReadSet &set;
  const RegionPixels &out;
  const std::int32_t *slot; // packed index of each canvas column, or -1
  const std::uint8_t (*table)[4];
  int start_x, max_x, start_y, max_y;
  int x, y, step, passes_left;
  // What a row holds before the frame draws on it, and which read rows are
  // final. A row is filled only when the frame reaches it, so that a stream
  // refused early has touched next to nothing of a whole picture's block.
  const unsigned char *unreached;
  std::uint8_t *finished;
  unsigned char *row = nullptr;

  void enter_row() noexcept {
    row = y < max_y ? rows::wanted_row(set, out, y) : nullptr;
    if (row != nullptr) {
      rows::fill_row(set, out, row, unreached);
    }
  }

  // The row being drawn is final.
  void finish_row() noexcept {
    if (row != nullptr) {
      finished[y - set.top] = 1;
      rows::row_finished(out, y - set.top);
    }
  }

  void put(std::uint8_t index) noexcept {
    if (y >= max_y) {
      return;
    }
    if (row != nullptr && slot[x] >= 0) {
      unsigned char *pixel = row + std::int64_t{slot[x]} * 4;
      const std::uint8_t *c = table[index];
      // A transparent entry leaves the pixel as the frame found it: clear.
      if (c[3] > 128) {
        pixel[0] = c[2];
        pixel[1] = c[1];
        pixel[2] = c[0];
        pixel[3] = c[3];
      } else {
        std::memset(pixel, 0, 4);
      }
    }
    if (++x >= max_x) {
      finish_row();
      x = start_x;
      y += step;
      while (y >= max_y && passes_left > 0) {
        step = 1 << passes_left;
        y = start_y + step / 2;
        --passes_left;
      }
      enter_row();
    }
  }
};

// The frame's code stream, as stb decodes it. Returns null when
// the stream ends well, or why it is refused.
const Refusal *decode_raster(ZeroPadded &in, Cursor &cursor) noexcept {
  const int lzw_size = in.get8();
  if (lzw_size > 12) {
    return &kCodeSize;
  }
  Code codes[8192] = {};
  std::uint8_t string[8192];
  const std::int32_t clear = 1 << lzw_size;
  for (std::int32_t i = 0; i < clear; ++i) {
    codes[i] = {-1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
  }
  bool first = true;
  std::int32_t code_size = lzw_size + 1;
  std::int32_t code_mask = (1 << code_size) - 1;
  std::int32_t bits = 0;
  std::int32_t valid_bits = 0;
  std::int32_t available = clear + 2;
  std::int32_t old_code = -1;
  std::int32_t block_left = 0;
  for (;;) {
    if (valid_bits < code_size) {
      if (block_left == 0) {
        block_left = in.get8();
        if (block_left == 0) {
          return nullptr;
        }
      }
      --block_left;
      bits |= std::int32_t{in.get8()} << valid_bits;
      valid_bits += 8;
      continue;
    }
    const std::int32_t code = bits & code_mask;
    bits >>= code_size;
    valid_bits -= code_size;
    if (code == clear) {
      code_size = lzw_size + 1;
      code_mask = (1 << code_size) - 1;
      available = clear + 2;
      old_code = -1;
      first = false;
      continue;
    }
    if (code == clear + 1) {
      // What follows the end code is skipped unread.
      return nullptr;
    }
    if (code > available) {
      return &kUndefinedCode;
    }
    if (first) {
      return &kNoClear;
    }
    if (old_code >= 0) {
      Code &added = codes[available++];
      if (available > 8192) {
        return &kTooManyCodes;
      }
      added.prefix = static_cast<std::int16_t>(old_code);
      added.first = codes[old_code].first;
      added.suffix = code == available ? added.first : codes[code].first;
    } else if (code == available) {
      return &kUndefinedCode;
    }
    int length = 0;
    for (std::int32_t c = code; c >= 0 && length < 8192; c = codes[c].prefix) {
      string[length++] = codes[c].suffix;
    }
    while (length > 0) {
      cursor.put(string[--length]);
    }
    if ((available & code_mask) == 0 && available <= 0x0FFF) {
      ++code_size;
      code_mask = (1 << code_size) - 1;
    }
    old_code = code;
  }
}

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  ZeroPadded in(data, size);
  if (size < 13 || std::memcmp(data, "GIF8", 4) != 0 || (data[4] != '7' && data[4] != '9') ||
      data[5] != 'a') {
    return decline("not a GIF");
  }
  in.skip(6);
  const int width = static_cast<int>(in.get16le());
  const int height = static_cast<int>(in.get16le());
  const int flags = in.get8();
  const int background = in.get8();
  in.skip(1); // aspect ratio
  if (width != set.picture_width || height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  if (!rows::reference_can_hold(width, height, 4)) {
    return decline("larger than the reference decoder holds");
  }
  Palette global = {};
  Palette local = {};
  if ((flags & 0x80) != 0) {
    read_palette(in, global, 2 << (flags & 7), -1);
  }
  int transparent = -1;
  int control_flags = 0;
  for (;;) {
    const int tag = in.get8();
    if (tag == 0x21) {
      const int kind = in.get8();
      if (kind == 0xF9) {
        const int length = in.get8();
        if (length != 4) {
          // Skipped without its sub-blocks, as stb does.
          in.skip(static_cast<std::uint64_t>(length));
          continue;
        }
        control_flags = in.get8();
        in.skip(2); // delay
        if (transparent >= 0) {
          global[transparent][3] = 255;
        }
        if ((control_flags & 0x01) != 0) {
          transparent = in.get8();
          global[transparent][3] = 0;
        } else {
          in.skip(1);
          transparent = -1;
        }
      }
      for (int length = in.get8(); length != 0; length = in.get8()) {
        in.skip(static_cast<std::uint64_t>(length));
      }
      continue;
    }
    if (tag == 0x3B) {
      return refuse(kNoFrame, width, height);
    }
    if (tag != 0x2C) {
      return refuse(kUnknownBlock, width, height);
    }
    break;
  }
  const int x = static_cast<int>(in.get16le());
  const int y = static_cast<int>(in.get16le());
  const int frame_width = static_cast<int>(in.get16le());
  const int frame_height = static_cast<int>(in.get16le());
  if (x + frame_width > width || y + frame_height > height) {
    return refuse(kOutside, width, height);
  }
  const int frame_flags = in.get8();
  const std::uint8_t(*table)[4] = nullptr;
  if ((frame_flags & 0x80) != 0) {
    read_palette(in, local, 2 << (frame_flags & 7), (control_flags & 0x01) != 0 ? transparent : -1);
    table = local;
  } else if ((flags & 0x80) != 0) {
    table = global;
  } else {
    return refuse(kNoTable, width, height);
  }
  // Pixels the frame does not reach: clear, or the background entry.
  unsigned char unreached[4] = {0, 0, 0, 0};
  if (background > 0) {
    std::memcpy(unreached, global[background], 3);
    unreached[3] = 255;
  }
  auto *slot = static_cast<std::int32_t *>(
      heap_alloc(static_cast<std::size_t>(width) * sizeof(std::int32_t)));
  auto *finished = static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(set.rows), 1));
  if (slot == nullptr || finished == nullptr) {
    heap_free(slot);
    heap_free(finished);
    return decline("out of memory");
  }
  rows::column_slots(set, out, slot);
  const bool interlaced = (frame_flags & 0x40) != 0;
  Cursor cursor{set,
                out,
                slot,
                table,
                x,
                x + frame_width,
                y,
                y + frame_height,
                x,
                frame_width == 0 ? y + frame_height : y,
                interlaced ? 8 : 1,
                interlaced ? 3 : 0,
                unreached,
                finished};
  cursor.enter_row();
  const Refusal *refused = decode_raster(in, cursor);
  heap_free(slot);
  if (refused != nullptr) {
    heap_free(finished);
    return refuse(*refused, width, height);
  }
  // The row the stream ended in, then every row the frame left alone.
  cursor.finish_row();
  for (int r = 0; r < set.rows; ++r) {
    if (set.wants(r) && finished[r] == 0) {
      rows::fill_row(set, out, out.row[r], unreached);
      rows::row_finished(out, r);
    }
  }
  heap_free(finished);
  return {true, nullptr};
}

} // namespace tamsel::internal::gif
