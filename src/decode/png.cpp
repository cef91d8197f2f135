#include "decode/png.hpp"

#include "decode/png_expand.hpp"
#include "decode/png_filter.hpp"
#include "decode/png_header.hpp"
#include "heap.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tamsel::internal::png {

namespace {

constexpr std::uint32_t chunk_type(char a, char b, char c, char d) noexcept {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

constexpr std::uint32_t kIHDR = chunk_type('I', 'H', 'D', 'R');
constexpr std::uint32_t kPLTE = chunk_type('P', 'L', 'T', 'E');
constexpr std::uint32_t kTRNS = chunk_type('t', 'R', 'N', 'S');
constexpr std::uint32_t kIDAT = chunk_type('I', 'D', 'A', 'T');
constexpr std::uint32_t kIEND = chunk_type('I', 'E', 'N', 'D');
constexpr std::uint32_t kCGBI = chunk_type('C', 'g', 'B', 'I');
// Bit 5 of a chunk type's first letter: lower case marks a chunk a decoder
// may skip.
constexpr std::uint32_t kAncillaryBit = 1U << 29;

constexpr std::uint32_t kMaxDimension = 1U << 24;
// stb's own sanity limits: one image data chunk, the image
// data altogether, and the samples of a picture.
constexpr std::uint32_t kMaxIdatChunk = 1U << 30;
constexpr std::uint64_t kMaxInt = INT_MAX;

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

std::uint32_t be32(const unsigned char *p) noexcept {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// What the chunks read so far have shown, for the rules on their order.
struct ChunksSeen {
  bool header = false;
  bool palette = false;
  bool transparency = false;
  // stb holds image data once a non-empty data chunk came; a transparency
  // chunk after that, or an end without it, is refused.
  bool image_data = false;
};

// Each chunk handler reads the body p[0 .. length - 1] of its chunk into h
// and returns why it declines, or null.

const char *read_ihdr(const unsigned char *p, std::uint32_t length, Header &h) noexcept {
  if (length != 13) {
    return "bad header length";
  }
  h.width = be32(p);
  h.height = be32(p + 4);
  h.depth = p[8];
  h.color = p[9];
  if (h.width > kMaxDimension || h.height > kMaxDimension) {
    return "too large";
  }
  if (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8 && h.depth != 16) {
    return "bad depth";
  }
  if (h.color > 6 || (h.color == 3 && h.depth == 16) || (h.color != 3 && (h.color & 1) != 0)) {
    return "bad colour type";
  }
  if (p[10] != 0 || p[11] != 0 || p[12] > 1) {
    return "bad method";
  }
  if (h.width == 0 || h.height == 0) {
    return "no pixels";
  }
  h.palette_type = h.color == 3;
  h.channels = h.palette_type ? 1 : (h.color & 2 ? 3 : 1) + (h.color & 4 ? 1 : 0);
  const std::uint32_t limit_channels = h.palette_type ? 4U : static_cast<std::uint32_t>(h.channels);
  if ((1U << 30) / h.width / limit_channels < h.height) {
    return "too large";
  }
  // The format allows low depths for grey and palette files only; stb reads
  // others too, in its own way.
  if (h.depth < 8 && h.color != 0 && h.color != 3) {
    return "unusual depth";
  }
  h.interlaced = p[12] == 1;
  return nullptr;
}

const char *read_plte(const unsigned char *p, std::uint32_t length, Header &h) noexcept {
  if (length > 256 * 3 || length % 3 != 0) {
    return "bad palette length";
  }
  h.palette_entries = static_cast<int>(length / 3);
  for (int i = 0; i < h.palette_entries; ++i) {
    h.palette[i * 4 + 0] = p[i * 3 + 0];
    h.palette[i * 4 + 1] = p[i * 3 + 1];
    h.palette[i * 4 + 2] = p[i * 3 + 2];
    h.palette[i * 4 + 3] = 255;
  }
  return nullptr;
}

const char *read_trns(const unsigned char *p, std::uint32_t length, Header &h) noexcept {
  if (h.palette_type) {
    if (h.palette_entries == 0) {
      return "transparency before palette";
    }
    if (length > static_cast<std::uint32_t>(h.palette_entries)) {
      return "bad transparency length";
    }
    for (std::uint32_t i = 0; i < length; ++i) {
      h.palette[i * 4 + 3] = p[i];
    }
    return nullptr;
  }
  if ((h.channels & 1) == 0) {
    return "transparency with alpha";
  }
  if (length != static_cast<std::uint32_t>(h.channels) * 2) {
    return "bad transparency length";
  }
  h.has_key = true;
  for (int k = 0; k < h.channels; ++k) {
    const std::uint8_t *sample = p + std::ptrdiff_t{2} * k;
    const auto value = static_cast<std::uint16_t>((sample[0] << 8) | sample[1]);
    h.key16[k] = value;
    // stb keeps the low byte, scaled like the samples of a grey file and
    // wrapped to 8 bits.
    h.key8[k] = static_cast<std::uint8_t>((value & 255) * grey_scale(h.depth));
  }
  return nullptr;
}

// The chunk starts at `chunk` (its length field) in the file.
const char *read_idat(std::size_t chunk, std::uint32_t length, Header &h) noexcept {
  if (h.palette_type && h.palette_entries == 0) {
    return "no palette";
  }
  if (length > kMaxIdatChunk) {
    return "image data chunk too large";
  }
  if (h.idat_bytes + length > kMaxInt) {
    return "image data too large";
  }
  if (h.first_idat == 0) {
    h.first_idat = chunk;
  }
  h.idat_bytes += length;
  return nullptr;
}

// For a chunk that may come once: why it is declined when it came before.
const char *once(bool &seen, const char *again) noexcept {
  if (seen) {
    return again;
  }
  seen = true;
  return nullptr;
}

// One chunk other than the end, in its place after those `seen`.
const char *read_chunk(std::uint32_t type, const unsigned char *p, std::uint32_t length,
                       std::size_t chunk, Header &h, ChunksSeen &seen) noexcept {
  if (type == kCGBI) {
    return "CgBI file";
  }
  if (type == kIHDR) {
    const char *again = once(seen.header, "second header");
    return again != nullptr ? again : read_ihdr(p, length, h);
  }
  if (!seen.header) {
    return "first chunk not the header";
  }
  if (type == kPLTE) {
    const char *again = once(seen.palette, "second palette");
    return again != nullptr ? again : read_plte(p, length, h);
  }
  if (type == kTRNS) {
    if (seen.image_data) {
      return "transparency after image data";
    }
    const char *again = once(seen.transparency, "second transparency");
    return again != nullptr ? again : read_trns(p, length, h);
  }
  if (type == kIDAT) {
    seen.image_data = seen.image_data || length > 0;
    return read_idat(chunk, length, h);
  }
  if ((type & kAncillaryBit) == 0) {
    return "unknown critical chunk";
  }
  if (length > kMaxInt) {
    return "chunk too large";
  }
  return nullptr;
}

// Reads the chunks up to the end chunk with stb's rules, declining wherever
// it would fail and wherever its result would rest on something this decoder
// does not reproduce (several palettes or transparency chunks, the iPhone
// variant, unusual depths).
const char *read_header(const unsigned char *data, std::size_t size, Header &h) noexcept {
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return "not a PNG";
  }
  std::size_t pos = sizeof kSignature;
  ChunksSeen seen;
  for (;;) {
    if (size - pos < 8) {
      return "truncated chunk";
    }
    const std::uint32_t length = be32(data + pos);
    const std::uint32_t type = be32(data + pos + 4);
    const std::size_t body = pos + 8;
    if (type == kIEND) {
      if (!seen.header) {
        return "end before the header";
      }
      if (!seen.image_data) {
        return "no image data";
      }
      return nullptr;
    }
    // Every chunk before the end, with its check value, must be in the file:
    // otherwise stb reads zeros and fails.
    if (static_cast<std::uint64_t>(size - body) < std::uint64_t{length} + 4) {
      return "truncated chunk";
    }
    if (const char *reason = read_chunk(type, data + body, length, pos, h, seen)) {
      return reason;
    }
    pos = body + length + 4;
  }
}

// stb's buffers for this picture: where one of its size
// checks or int computations would fail, so does the file there.
const char *check_sizes(const Header &h) noexcept {
  const std::uint64_t w = h.width;
  const std::uint64_t hgt = h.height;
  // Its first guess at the inflated size, formed in 32 bits and passed on as
  // an int.
  const std::uint32_t per_line = (h.width * static_cast<std::uint32_t>(h.depth) + 7) / 8;
  const std::uint32_t guess =
      per_line * h.height * static_cast<std::uint32_t>(h.channels) + h.height;
  if (guess > kMaxInt) {
    return "too large";
  }
  const std::uint64_t bytes_per_sample = h.depth == 16 ? 2 : 1;
  // Every buffer up to four samples a pixel, before the reduction to 8 bits.
  if (w * hgt * 4 * bytes_per_sample > kMaxInt) {
    return "too large";
  }
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(h.channels) * w * h.depth + 7) >> 3;
  if (row_bytes * hgt + row_bytes > kMaxInt || row_bytes * 2 > kMaxInt) {
    return "too large";
  }
  if (h.idat_bytes <= 2) {
    return "image data too short";
  }
  return nullptr;
}

// A block from the library's heap, released on every path.
class Block {
public:
  explicit Block(std::size_t bytes) noexcept
      : bytes_(static_cast<std::uint8_t *>(heap_alloc(bytes))) {}
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { heap_free(bytes_); }
  [[nodiscard]] std::uint8_t *get() const noexcept { return bytes_; }

private:
  std::uint8_t *bytes_;
};

// The concatenated data chunks, chunk by chunk. The header walk has checked
// that every chunk before the end lies inside the file.
class ImageData {
public:
  ImageData(const unsigned char *data, std::size_t first_chunk) noexcept
      : data_(data), pos_(first_chunk) {}

  // The next non-empty data chunk, or false at the end chunk.
  bool next(const std::uint8_t *&bytes, std::uint32_t &length) noexcept {
    for (;;) {
      const std::uint32_t chunk_length = be32(data_ + pos_);
      const std::uint32_t type = be32(data_ + pos_ + 4);
      if (type == kIEND) {
        return false;
      }
      const std::size_t body = pos_ + 8;
      pos_ = body + chunk_length + 4;
      if (type == kIDAT && chunk_length > 0) {
        bytes = data_ + body;
        length = chunk_length;
        return true;
      }
    }
  }

private:
  const unsigned char *data_;
  std::size_t pos_;
};

// The zlib stream of the data chunks, inflated by ISA-L, whose acceptance of
// corrupt streams matches stb's (unlike faster one-shot
// inflaters, which decode unused Huffman codes and invalid symbols).
class Stream {
public:
  Stream(const unsigned char *data, std::size_t first_chunk) noexcept
      : chunks_(data, first_chunk),
        state_(static_cast<inflate_state *>(heap_alloc(sizeof(inflate_state)))) {}
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream() { heap_free(state_); }

  // Checks the two-byte zlib header as stb does (its window
  // size is not checked) and starts the raw deflate stream after it.
  const char *start() noexcept {
    if (state_ == nullptr) {
      return "out of memory";
    }
    isal_inflate_init(state_);
    state_->crc_flag = ISAL_DEFLATE;
    int header[2];
    for (int &byte : header) {
      if (state_->avail_in == 0 && !feed()) {
        return "image data too short";
      }
      byte = *state_->next_in++;
      --state_->avail_in;
    }
    const int cmf = header[0];
    const int flg = header[1];
    if ((cmf * 256 + flg) % 31 != 0 || (flg & 32) != 0 || (cmf & 15) != 8) {
      return "bad zlib header";
    }
    return nullptr;
  }

  // Inflates exactly `bytes` bytes into `out`.
  const char *read(std::uint8_t *out, std::size_t bytes) noexcept {
    state_->next_out = out;
    state_->avail_out = static_cast<std::uint32_t>(bytes);
    while (state_->avail_out > 0) {
      if (const char *reason = step()) {
        return reason;
      }
      if (state_->avail_out > 0 && state_->block_state == ISAL_BLOCK_FINISH) {
        return "not enough pixels";
      }
    }
    return nullptr;
  }

  // Checks that the stream ends here: more data than the picture holds is
  // declined, since stb would inflate and keep it.
  const char *finish() noexcept {
    std::uint8_t scratch[64];
    while (state_->block_state != ISAL_BLOCK_FINISH) {
      state_->next_out = scratch;
      state_->avail_out = sizeof scratch;
      if (const char *reason = step()) {
        return reason;
      }
      if (state_->avail_out != sizeof scratch) {
        return "more image data than pixels";
      }
    }
    return nullptr;
  }

private:
  bool feed() noexcept {
    const std::uint8_t *bytes = nullptr;
    std::uint32_t length = 0;
    if (!chunks_.next(bytes, length)) {
      return false;
    }
    state_->next_in = const_cast<std::uint8_t *>(bytes);
    state_->avail_in = length;
    return true;
  }

  // One call of the inflater, with input fed first when it has none. A call
  // that moves nothing either has no input left (a truncated stream) or has
  // stalled; both decline rather than loop.
  const char *step() noexcept {
    if (state_->avail_in == 0 && !feed()) {
      out_of_input_ = true;
    }
    const std::uint32_t in_before = state_->avail_in;
    const std::uint32_t out_before = state_->avail_out;
    if (isal_inflate(state_) != ISAL_DECOMP_OK) {
      return "corrupt stream";
    }
    if (state_->block_state != ISAL_BLOCK_FINISH && state_->avail_in == in_before &&
        state_->avail_out == out_before) {
      return out_of_input_ ? "truncated stream" : "inflater stalled";
    }
    return nullptr;
  }

  ImageData chunks_;
  inflate_state *state_;
  bool out_of_input_ = false;
};

bool read_set_fits(const ReadSet &set) noexcept {
  if (set.top < 0 || set.rows < 0 || set.top > set.picture_height - set.rows ||
      set.span_count < 0) {
    return false;
  }
  std::int64_t end = 0;
  for (int s = 0; s < set.span_count; ++s) {
    const ColumnSpan span = set.spans[s];
    if (span.first < end || span.count < 0 || span.first > set.picture_width - span.count) {
      return false;
    }
    end = std::int64_t{span.first} + span.count;
  }
  return true;
}

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

// One sub-image of the data: the whole picture, or an interlacing pass,
// whose pixel (i, j) is the picture's (x0 + i * dx, y0 + j * dy).
struct Pass {
  std::uint32_t x0, y0, dx, dy;
  std::uint32_t width, height;
};

int passes_of(const Header &h, Pass (&passes)[7]) noexcept {
  if (!h.interlaced) {
    passes[0] = {0, 0, 1, 1, h.width, h.height};
    return 1;
  }
  static constexpr std::uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                                 {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                                 {0, 1, 1, 2}};
  int count = 0;
  for (const auto &a : kAdam7) {
    const Pass pass{a[0],
                    a[1],
                    a[2],
                    a[3],
                    (h.width - a[0] + a[2] - 1) / a[2],
                    (h.height - a[1] + a[3] - 1) / a[3]};
    // An empty pass has no rows in the data, not even their filter bytes.
    if (pass.width > 0 && pass.height > 0) {
      passes[count++] = pass;
    }
  }
  return count;
}

std::size_t row_bytes_of(const Header &h, std::uint32_t width) noexcept {
  return (static_cast<std::size_t>(h.channels) * width * static_cast<std::size_t>(h.depth) + 7) >>
         3;
}

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  Header h;
  if (const char *reason = read_header(data, size, h)) {
    return decline(reason);
  }
  if (const char *reason = check_sizes(h)) {
    return decline(reason);
  }
  if (static_cast<std::int64_t>(h.width) != set.picture_width ||
      static_cast<std::int64_t>(h.height) != set.picture_height) {
    return decline("size differs from the read set's");
  }
  if (!read_set_fits(set)) {
    return decline("read set outside the picture");
  }
  int last_wanted = -1;
  for (int r = set.rows - 1; r >= 0; --r) {
    if (set.wants(r)) {
      last_wanted = set.top + r;
      break;
    }
  }

  const std::size_t full_row_bytes = row_bytes_of(h, h.width);
  const int bpp = h.depth < 8 ? 1 : h.channels * (h.depth / 8);
  const cpu::Isa isa = cpu::best_isa();
  // A band of rows is inflated at a time: few inflater calls, and the band
  // stays in the cache while it is unfiltered.
  constexpr std::size_t kBandTarget = std::size_t{256} * 1024;
  Pass passes[7];
  const int pass_count = passes_of(h, passes);
  // An interlaced row is written once per pass.
  if (out.row_done != nullptr && pass_count > 1) {
    return decline("interlaced rows are not final until the last pass");
  }
  std::uint64_t data_bytes = 0;
  for (int p = 0; p < pass_count; ++p) {
    data_bytes += std::uint64_t{passes[p].height} * (row_bytes_of(h, passes[p].width) + 1);
  }
  // No more than the rows hold, and at least one full row.
  const std::size_t band_bytes = std::max<std::size_t>(
      full_row_bytes + 1,
      static_cast<std::size_t>(std::min<std::uint64_t>(kBandTarget, data_bytes)));
  Block band(band_bytes);
  Block above_band(full_row_bytes);
  Stream stream(data, h.first_idat);
  if (band.get() == nullptr || above_band.get() == nullptr) {
    return decline("out of memory");
  }
  if (const char *reason = stream.start()) {
    return decline(reason);
  }

  for (int p = 0; p < pass_count; ++p) {
    const Pass &pass = passes[p];
    const std::size_t row_bytes = row_bytes_of(h, pass.width);
    const std::size_t stride = row_bytes + 1;
    // Rows below the last wanted picture row need their filter type checked
    // only.
    const std::int64_t last_needed = last_wanted < static_cast<std::int64_t>(pass.y0)
                                         ? -1
                                         : (std::int64_t{last_wanted} - pass.y0) / pass.dy;
    const std::size_t band_rows = band_bytes / stride;
    std::memset(above_band.get(), 0, row_bytes);
    for (std::uint32_t j0 = 0; j0 < pass.height;) {
      const std::uint32_t remaining = pass.height - j0;
      const auto rows = static_cast<std::uint32_t>(band_rows < remaining ? band_rows : remaining);
      if (const char *reason = stream.read(band.get(), rows * stride)) {
        return decline(reason);
      }
      for (std::uint32_t i = 0; i < rows; ++i) {
        std::uint8_t *row = band.get() + i * stride;
        const int filter = row[0];
        if (filter > 4) {
          return decline("invalid filter");
        }
        const std::int64_t j = std::int64_t{j0} + i;
        if (j > last_needed) {
          continue;
        }
        const std::uint8_t *above = i == 0 ? above_band.get() : row - stride + 1;
        unfilter_row(isa, row + 1, above, row_bytes, bpp, filter);
        const std::int64_t r = j * pass.dy + pass.y0 - set.top;
        if (r >= 0 && r < set.rows && set.wants(static_cast<int>(r))) {
          if (pass.dx == 1) {
            expand_row(h, row + 1, set, out.row[r], out.span_offset);
            if (out.row_done != nullptr) {
              out.row_done(out.context, static_cast<int>(r));
            }
          } else {
            expand_row_spaced(h, row + 1, pass.x0, pass.dx, set, out.row[r], out.span_offset);
          }
        }
      }
      if (std::int64_t{j0} + rows <= last_needed) {
        std::memcpy(above_band.get(), band.get() + (rows - 1) * stride + 1, row_bytes);
      }
      j0 += rows;
    }
  }
  if (const char *reason = stream.finish()) {
    return decline(reason);
  }
  return {true, nullptr};
}

} // namespace tamsel::internal::png
