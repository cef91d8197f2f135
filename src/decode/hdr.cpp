#include "decode/hdr.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "decode/rows.hpp"
#include "heap.hpp"

namespace tamsel::internal::hdr {

namespace {

using rows::ZeroPadded;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

// stb's buffer for a header line: 1023 characters and a NUL.
constexpr std::size_t kLineBuffer = 1024;
// stb's own bound on either side.
constexpr int kMaxSide = 1 << 24;
// Widths from 8 below this one are stored as run-length rows.
constexpr int kFirstFlatWidth = 32768;
constexpr int kFewestRunLengthColumns = 8;

// One header line as stb reads it: up to the newline, the newline dropped,
// the characters past 1023 skipped, NULs kept (the line, read as a C string,
// ends at the first). stb's end-of-file test counts its reads in blocks of
// 128 bytes, so the last byte of a file is kept or dropped by the file's
// length; false when the line reaches the end without its newline.
bool read_line(const unsigned char *data, std::size_t size, std::size_t &position,
               char (&line)[kLineBuffer]) noexcept {
  std::size_t length = 0;
  if (position >= size) {
    return false;
  }
  for (;;) {
    const char c = static_cast<char>(data[position++]);
    if (c == '\n') {
      break;
    }
    if (position >= size) {
      return false;
    }
    line[length++] = c;
    if (length == kLineBuffer - 1) {
      while (data[position++] != '\n') {
        if (position >= size) {
          return false;
        }
      }
      break;
    }
  }
  line[length] = '\0';
  return true;
}

// stb's float picture of 4 floats a pixel must have an int byte count.
bool reference_holds(int width, int height) noexcept {
  return width >= 0 && height >= 0 &&
         std::int64_t{width} * height * 4 * static_cast<std::int64_t>(sizeof(float)) <= INT_MAX;
}

// RGBE to 8 bits, as stb computes it: the mantissa times 2^(e - 136) in
// float, raised in double to its float gamma 1/2.2, back to float, times 255
// plus a half, clamped and truncated. Filled one exponent at a time, as the
// pixels bring them.
class Converter {
public:
  explicit Converter(unsigned char *table) noexcept : table_(table) {
    std::memset(filled_, 0, sizeof filled_);
  }

  void convert(const std::uint8_t *rgbe, unsigned char *pixel) noexcept {
    const unsigned char *entry = row_of(rgbe[3]);
    pixel[0] = entry[rgbe[0]];
    pixel[1] = entry[rgbe[1]];
    pixel[2] = entry[rgbe[2]];
    pixel[3] = 255;
  }

  static constexpr std::size_t kTableBytes = std::size_t{256} * 256;

private:
  const unsigned char *row_of(int exponent) noexcept {
    unsigned char *entry = table_ + static_cast<std::ptrdiff_t>(exponent) * 256;
    if (!filled_[exponent]) {
      filled_[exponent] = true;
      // An exponent byte of 0 is black whatever the mantissa.
      const float factor =
          exponent != 0 ? static_cast<float>(std::ldexp(1.0, exponent - (128 + 8))) : 0.0F;
      for (int mantissa = 0; mantissa < 256; ++mantissa) {
        entry[mantissa] = to_byte(static_cast<float>(mantissa) * factor);
      }
    }
    return entry;
  }

  static unsigned char to_byte(float value) noexcept {
    constexpr float kGamma = 1.0F / 2.2F;
    constexpr float kScale = 1.0F;
    const double raised =
        std::pow(static_cast<double>(value * kScale), static_cast<double>(kGamma));
    float z = static_cast<float>(raised) * 255 + 0.5F;
    if (z < 0) {
      z = 0;
    }
    if (z > 255) {
      z = 255;
    }
    return static_cast<unsigned char>(static_cast<int>(z));
  }

  unsigned char *table_;
  bool filled_[256];
};

// Flat pixels from pixel `first` on, which lies at byte `offset`; `before` is
// the pixel stb holds when it starts reading them. It reads four bytes at a
// time: a read cut short fills what the file still has and keeps the rest of
// the pixel before, and every read after it keeps that pixel.
class FlatPixels {
public:
  FlatPixels(const unsigned char *data, std::size_t size, std::uint64_t offset, std::int64_t first,
             const std::uint8_t *before) noexcept
      : data_(data), size_(size), offset_(offset), first_(first) {
    std::memcpy(before_, before, 4);
    std::memcpy(last_, before, 4);
    const std::uint64_t left = offset < size ? size - offset : 0;
    const std::uint64_t whole = left / 4;
    if (whole > 0) {
      std::memcpy(last_, data + offset + (whole - 1) * 4, 4);
    }
    for (std::uint64_t i = 0; i < left % 4; ++i) {
      last_[i] = data[offset + whole * 4 + i];
    }
  }

  [[nodiscard]] const std::uint8_t *pixel(std::int64_t index) const noexcept {
    if (index < first_) {
      return before_;
    }
    const std::uint64_t at = offset_ + static_cast<std::uint64_t>(index - first_) * 4;
    return at <= size_ && size_ - at >= 4 ? data_ + at : last_;
  }

private:
  const unsigned char *data_;
  std::size_t size_;
  std::uint64_t offset_;
  std::int64_t first_;
  std::uint8_t before_[4];
  std::uint8_t last_[4];
};

// How the run-length rows end.
enum class RowsEnd {
  complete,   // every row is run-length
  flat,       // a row that is not: the picture is read again as flat pixels
  bad_length, // a row declares another width
  corrupt,    // a packet is empty or runs past the row
};

struct RowWalk {
  RowsEnd end = RowsEnd::complete;
  // The row where the walk ended.
  int row = 0;
  // Where a row that is not run-length begins: its first four bytes are
  // pixel 0 and flat pixels follow.
  std::uint64_t flat_at = 0;
};

// The run-length rows from `start`; expand(y, in, k) is called for every
// channel k of the rows for which wanted(y) holds and must consume it,
// others are skipped. Stops after row `last` (when it ends well).
template <class Wanted, class Expand, class Done>
RowWalk walk_rows(const unsigned char *data, std::size_t size, std::uint64_t start, int width,
                  int last, Wanted &&wanted, Expand &&expand, Done &&done) noexcept {
  ZeroPadded in(data, size);
  in.seek(start);
  RowWalk walk;
  for (int y = 0; y <= last; ++y) {
    walk.row = y;
    const std::uint64_t row_start = in.position();
    const std::uint8_t c1 = in.get8();
    const std::uint8_t c2 = in.get8();
    std::uint32_t length = in.get8();
    if (c1 != 2 || c2 != 2 || (length & 0x80) != 0) {
      walk.end = RowsEnd::flat;
      walk.flat_at = row_start;
      return walk;
    }
    length = length << 8 | in.get8();
    if (length != static_cast<std::uint32_t>(width)) {
      walk.end = RowsEnd::bad_length;
      return walk;
    }
    const bool keep = wanted(y);
    for (int k = 0; k < 4; ++k) {
      if (keep) {
        if (!expand(in, k)) {
          walk.end = RowsEnd::corrupt;
          return walk;
        }
        continue;
      }
      for (int i = 0; i < width;) {
        std::uint32_t count = in.get8();
        if (count > 128) {
          count -= 128;
          in.skip(1);
        } else {
          if (count == 0) {
            walk.end = RowsEnd::corrupt;
            return walk;
          }
          in.skip(count);
        }
        if (count > static_cast<std::uint32_t>(width - i)) {
          walk.end = RowsEnd::corrupt;
          return walk;
        }
        i += static_cast<int>(count);
      }
    }
    if (keep) {
      done(y);
    }
  }
  return walk;
}

// One channel of a run-length row into the channel's bytes of scanline
// (4 bytes a pixel); false on a packet stb refuses.
bool expand_channel(ZeroPadded &in, int width, int k, std::uint8_t *scanline) noexcept {
  for (int i = 0; i < width;) {
    std::uint32_t count = in.get8();
    const std::uint32_t left = static_cast<std::uint32_t>(width - i);
    if (count > 128) {
      const std::uint8_t value = in.get8();
      count -= 128;
      if (count > left) {
        return false;
      }
      for (std::uint32_t z = 0; z < count; ++z) {
        scanline[static_cast<std::ptrdiff_t>(i++) * 4 + k] = value;
      }
    } else {
      if (count == 0 || count > left) {
        return false;
      }
      for (std::uint32_t z = 0; z < count; ++z) {
        scanline[static_cast<std::ptrdiff_t>(i++) * 4 + k] = in.get8();
      }
    }
  }
  return true;
}

// stb sets aside its float picture before it reads a row, and its row
// buffer at the first run-length row.
FastDecodeResult refuse(const char *reason, const char *message, int width, int height,
                        bool row_buffer) noexcept {
  const std::size_t floats =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 * sizeof(float);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  return row_buffer ? rows::refuse_as_reference(reason, message, {floats, row})
                    : rows::refuse_as_reference(reason, message, {floats});
}

// The last read row of set, or -1 when none is.
int last_wanted_row(const ReadSet &set) noexcept {
  for (int r = set.rows - 1; r >= 0; --r) {
    if (set.wants(r)) {
      return set.top + r;
    }
  }
  return -1;
}

// Every read row from flat pixels.
void deliver_flat(const FlatPixels &flat, const ReadSet &set, const RegionPixels &out,
                  Converter &converter) noexcept {
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    const std::int64_t row_first = std::int64_t{set.top + r} * set.picture_width;
    for (int s = 0; s < set.span_count; ++s) {
      unsigned char *pixel = out.row[r] + out.span_offset[s] * 4;
      for (int i = 0; i < set.spans[s].count; ++i, pixel += 4) {
        converter.convert(flat.pixel(row_first + set.spans[s].first + i), pixel);
      }
    }
    if (out.row_done != nullptr) {
      out.row_done(out.context, r);
    }
  }
}

// Frees a block at the end of its scope.
struct HeapBlock {
  unsigned char *bytes;
  explicit HeapBlock(std::size_t size) noexcept
      : bytes(static_cast<unsigned char *>(heap_alloc(size))) {}
  HeapBlock(const HeapBlock &) = delete;
  HeapBlock &operator=(const HeapBlock &) = delete;
  ~HeapBlock() { heap_free(bytes); }
};

// The picture's size from the header, and where its pixels start.
struct Header {
  int width = 0;
  int height = 0;
  std::uint64_t start = 0;
};

// The header as stb reads it, or the reason to decline.
const char *read_header(const unsigned char *data, std::size_t size, Header &header) noexcept {
  char line[kLineBuffer];
  std::size_t position = 0;
  if (!read_line(data, size, position, line)) {
    return "header runs into the end of the file";
  }
  if (std::strcmp(line, "#?RADIANCE") != 0 && std::strcmp(line, "#?RGBE") != 0) {
    return "not a Radiance picture";
  }
  bool rgbe = false;
  for (;;) {
    if (!read_line(data, size, position, line)) {
      return "header runs into the end of the file";
    }
    if (line[0] == '\0') {
      break;
    }
    if (std::strcmp(line, "FORMAT=32-bit_rle_rgbe") == 0) {
      rgbe = true;
    }
  }
  if (!rgbe) {
    return "no RGBE format line";
  }
  if (!read_line(data, size, position, line)) {
    return "header runs into the end of the file";
  }
  if (std::strncmp(line, "-Y ", 3) != 0) {
    return "unsupported data layout";
  }
  // The numbers are read as stb reads them, by the C library, and narrowed
  // to int as it narrows them; errno is left as it was.
  const int saved_errno = errno;
  char *token = line + 3;
  header.height = static_cast<int>(std::strtol(token, &token, 10));
  while (*token == ' ') {
    ++token;
  }
  const bool has_width = std::strncmp(token, "+X ", 3) == 0;
  if (has_width) {
    header.width = static_cast<int>(std::strtol(token + 3, nullptr, 10));
  }
  errno = saved_errno;
  if (!has_width) {
    return "unsupported data layout";
  }
  if (header.height > kMaxSide || header.width > kMaxSide) {
    return "side over 2^24";
  }
  if (!reference_holds(header.width, header.height)) {
    return "larger than the reference decoder holds";
  }
  header.start = position;
  return nullptr;
}

} // namespace

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  constexpr char kRadiance[] = "#?RADIANCE\n";
  constexpr char kRgbe[] = "#?RGBE\n";
  return (size >= sizeof kRadiance - 1 &&
          std::memcmp(bytes, kRadiance, sizeof kRadiance - 1) == 0) ||
         (size >= sizeof kRgbe - 1 && std::memcmp(bytes, kRgbe, sizeof kRgbe - 1) == 0);
}

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  if (!claims(data, size)) {
    return decline("not a Radiance picture");
  }
  Header header;
  if (const char *reason = read_header(data, size, header)) {
    return decline(reason);
  }
  const int width = header.width;
  const int height = header.height;
  if (width != set.picture_width || height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  const bool run_length = width >= kFewestRunLengthColumns && width < kFirstFlatWidth;
  const std::size_t scanline_bytes = run_length ? static_cast<std::size_t>(width) * 4 : 0;
  const HeapBlock block(Converter::kTableBytes + scanline_bytes);
  if (block.bytes == nullptr) {
    return decline("out of memory");
  }
  Converter converter(block.bytes);
  if (!run_length) {
    static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
    deliver_flat(FlatPixels(data, size, header.start, 0, kZeros), set, out, converter);
    return {true, nullptr};
  }
  // First the rows' structure to the end: a row that is not run-length, or
  // a packet stb refuses, anywhere in the picture decides every pixel.
  const auto none = [](int) { return false; };
  const auto unused = [](ZeroPadded &, int) { return true; };
  const auto nothing = [](int) {};
  const RowWalk walk =
      walk_rows(data, size, header.start, width, height - 1, none, unused, nothing);
  switch (walk.end) {
  case RowsEnd::bad_length:
    return refuse("row of another width", "invalid decoded scanline length", width, height,
                  walk.row > 0);
  case RowsEnd::corrupt:
    return refuse("bad run-length packet", "corrupt", width, height, true);
  case RowsEnd::flat: {
    // Its first four bytes are read one at a time, past the end as zeros.
    ZeroPadded in(data, size);
    in.seek(walk.flat_at);
    std::uint8_t first[4];
    std::generate(std::begin(first), std::end(first), [&in] { return in.get8(); });
    deliver_flat(FlatPixels(data, size, walk.flat_at + 4, 1, first), set, out, converter);
    return {true, nullptr};
  }
  case RowsEnd::complete:
    break;
  }
  const int last = last_wanted_row(set);
  if (last < 0) {
    return {true, nullptr};
  }
  std::uint8_t *scanline = block.bytes + Converter::kTableBytes;
  const auto wanted = [&](int y) {
    const int r = y - set.top;
    return r >= 0 && set.wants(r);
  };
  const auto expand = [&](ZeroPadded &in, int k) { return expand_channel(in, width, k, scanline); };
  const auto done = [&](int y) {
    const int r = y - set.top;
    for (int s = 0; s < set.span_count; ++s) {
      unsigned char *pixel = out.row[r] + out.span_offset[s] * 4;
      const std::uint8_t *rgbe = scanline + static_cast<std::ptrdiff_t>(set.spans[s].first) * 4;
      for (int i = 0; i < set.spans[s].count; ++i, pixel += 4, rgbe += 4) {
        converter.convert(rgbe, pixel);
      }
    }
    if (out.row_done != nullptr) {
      out.row_done(out.context, r);
    }
  };
  walk_rows(data, size, header.start, width, last, wanted, expand, done);
  return {true, nullptr};
}

} // namespace tamsel::internal::hdr
