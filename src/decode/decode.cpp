#include "decode/decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "decode/adapter.hpp"
#include "decode/bmp.hpp"
#include "decode/gif.hpp"
#include "decode/hdr.hpp"
#include "decode/jpeg.hpp"
#include "decode/pic.hpp"
#include "decode/plausible.hpp"
#include "decode/png.hpp"
#include "decode/pnm.hpp"
#include "decode/psd.hpp"
#include "decode/stb.hpp"
#include "decode/tga.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "source_file.hpp"

namespace tamsel::internal {

namespace {

using FastDecoder = FastDecodeResult (*)(const unsigned char *, std::size_t, const ReadSet &,
                                         const RegionPixels &) noexcept;

// A decoder of the project's own: claims says from the first bytes whether the
// file is of its format at all, so that no block is set aside for a file that
// only stb reads.
struct FastPath {
  const char *name;
  bool (*claims)(const unsigned char *bytes, std::size_t size) noexcept;
  FastDecoder decode;
};

// A JPEG starts with its start-of-image marker.
bool claims_jpeg(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

// A progressive JPEG writes its rows only after its last scan, when its
// coefficients are at their peak: mapping the packed rows' pages up front
// would add them to that peak, so they are left to fault in as written.
bool rows_come_last(const unsigned char *bytes, std::size_t size) noexcept {
  if (!claims_jpeg(bytes, size)) {
    return false;
  }
  std::size_t at = 2;
  while (at + 4 <= size && bytes[at] == 0xFF) {
    const int marker = bytes[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0xC2) {
      return true;
    }
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame || marker == 0xDA) {
      return false;
    }
    at += 2 + (std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
  }
  return false;
}

// A PNG starts with its eight-byte signature.
bool claims_png(const unsigned char *bytes, std::size_t size) noexcept {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= sizeof kSignature && std::equal(kSignature, kSignature + 8, bytes);
}

// The row-ordered formats, by their signatures (a TGA by its header).
bool claims_bmp(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}
bool claims_gif(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 4 && std::memcmp(bytes, "GIF8", 4) == 0;
}
bool claims_pnm(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6');
}

constexpr std::array<FastPath, 9> kFastPaths{{{"png", claims_png, png::decode},
                                              {"jpeg", claims_jpeg, jpeg::decode},
                                              {"bmp", claims_bmp, bmp::decode},
                                              {"gif", claims_gif, gif::decode},
                                              {"pnm", claims_pnm, pnm::decode},
                                              {"hdr", hdr::claims, hdr::decode},
                                              {"psd", psd::claims, psd::decode},
                                              {"pic", pic::claims, pic::decode},
                                              {"tga", tga::claims, tga::decode}}};

const FastPath *claiming_path(const EncodedSource &source) noexcept {
  const auto *path = std::find_if(kFastPaths.begin(), kFastPaths.end(), [&](const FastPath &p) {
    return p.claims(source.bytes, source.size);
  });
  return path == kFastPaths.end() ? nullptr : path;
}

// Puts back what a fast path gave back of the source's bytes; false, with
// the message, when the file no longer gives them.
bool source_whole(const EncodedSource &source) {
  if (source.held == nullptr || source.held->restore()) {
    return true;
  }
  set_err("cannot decode '%s': %s", source.name, "changed while read");
  return false;
}

void give_back_input(void *held, std::size_t n) {
  static_cast<SourceBytes *>(held)->release_before(n);
}

// Runs path on set into block (laid out by describe_packed). Returns whether
// it delivered; the region records what happened.
bool try_fast_path(const FastPath &path, const EncodedSource &source, const ReadSet &set,
                   unsigned char *block, const RegionPixels &where,
                   DecodedRegion &region) noexcept {
  describe_packed(block, set, where.row, where.span_offset);
  const FastDecodeResult result =
      path.decode(source.bytes, source.size, set,
                  RegionPixels{where.row, where.span_offset, nullptr, nullptr,
                               source.held != nullptr ? give_back_input : nullptr, source.held});
  if (result.decoded) {
    region.fast_path = path.name;
    region.decline_reason = nullptr;
    return true;
  }
  region.decline_reason = result.decline_reason;
  region.refusal = result.refusal;
  return false;
}

// Reports stb's failure that a fast path foresaw.
bool report_refusal(const EncodedSource &source, const DecodedRegion &region) {
  if (region.refusal == nullptr) {
    return false;
  }
  set_err("cannot decode '%s': %s", source.name, region.refusal);
  return true;
}

// An adapter's header behind the stage's checks: the side limit and the
// file-length bound, as stb's probe applies them.
HeaderSize adapter_probe(const AdapterFormat &format, const EncodedSource &source, int &width,
                         int &height) {
  AdapterHeader header;
  if (!format.header(source, header)) {
    return HeaderSize::refused;
  }
  if (header.width > kMaxSourceSide || header.height > kMaxSourceSide) {
    set_err("image too large: %dx%d", header.width, header.height);
    return HeaderSize::refused;
  }
  if (shorter_than_fewest(header.fewest_bytes, source.size, header.width, header.height)) {
    set_err("image too large for its file: %dx%d in %lld bytes", header.width, header.height,
            static_cast<long long>(source.size));
    return HeaderSize::refused;
  }
  if (header.width <= 0 || header.height <= 0) {
    set_err("cannot decode '%s': %s", source.name, "0-pixel image");
    return HeaderSize::refused;
  }
  width = header.width;
  height = header.height;
  return HeaderSize::known;
}

// The read set of every row of a width x height picture, whose one span is
// whole_row.
ReadSet whole_read_set(int width, int height, const ColumnSpan &whole_row) noexcept {
  return ReadSet{.picture_width = width,
                 .picture_height = height,
                 .top = 0,
                 .rows = height,
                 .row_wanted = nullptr,
                 .spans = &whole_row,
                 .span_count = 1,
                 .packed_width = width};
}

// A whole picture's pixels and row pointers for a decoder to fill: the packed
// layout of every row with one span is the picture's own. What it holds at
// the end of its scope is released.
struct WholePicture {
  int width;
  int height;
  const ColumnSpan whole_row{0, width};
  const ReadSet set = whole_read_set(width, height, whole_row);
  unsigned char *pixels = nullptr;
  unsigned char **row = nullptr;
  std::int64_t span_offset = 0;

  WholePicture(int w, int h) noexcept : width(w), height(h) {}
  WholePicture(const WholePicture &) = delete;
  WholePicture &operator=(const WholePicture &) = delete;
  ~WholePicture() {
    heap_free(pixels);
    heap_free(row);
  }

  // Allocates the pixels and the row pointers; false with source's
  // "outofmem" failure and nothing held.
  bool allocate(const EncodedSource &source) noexcept {
    pixels = static_cast<unsigned char *>(
        heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
    row = static_cast<unsigned char **>(
        heap_alloc(static_cast<std::size_t>(height) * sizeof(unsigned char *)));
    if (pixels == nullptr || row == nullptr) {
      heap_free(pixels);
      heap_free(row);
      pixels = nullptr;
      row = nullptr;
      set_err("cannot decode '%s': %s", source.name, "outofmem");
      return false;
    }
    return true;
  }

  [[nodiscard]] RegionPixels where() noexcept { return RegionPixels{row, &span_offset}; }

  // Hands the decoded pixels over as an image.
  Image take() noexcept {
    Image image{width, height, pixels};
    pixels = nullptr;
    return image;
  }
};

// The whole picture of an adapter's format.
int adapter_picture(const AdapterFormat &format, const EncodedSource &source, Image &out) {
  int width = 0;
  int height = 0;
  if (adapter_probe(format, source, width, height) != HeaderSize::known) {
    return 0;
  }
  WholePicture whole(width, height);
  if (!whole.allocate(source)) {
    return 0;
  }
  describe_packed(whole.pixels, whole.set, whole.row, &whole.span_offset);
  if (format.decode(source, whole.set, whole.where()) == 0) {
    return 0;
  }
  out = whole.take();
  return 1;
}

} // namespace

void DecodedRegion::reset() noexcept {
  picture.reset();
  heap_free(packed);
  packed = nullptr;
  fast_path = nullptr;
  decline_reason = nullptr;
  refusal = nullptr;
}

HeaderSize probe_header(const EncodedSource &source, int &width, int &height) {
  if (!source_whole(source)) {
    return HeaderSize::refused;
  }
  if (const AdapterFormat *format = adapter_for(source.bytes, source.size)) {
    return adapter_probe(*format, source, width, height);
  }
  return stb::probe(source, width, height);
}

int decode_picture(const EncodedSource &source, Image &out) {
  out = Image{};
  if (!source_whole(source)) {
    return 0;
  }
  if (const AdapterFormat *format = adapter_for(source.bytes, source.size)) {
    return adapter_picture(*format, source, out);
  }
  int width = 0;
  int height = 0;
  // Refuse an oversized picture from its header, before the decoder
  // allocates and decodes gigabytes for it.
  const HeaderSize size = stb::probe(source, width, height);
  if (size == HeaderSize::refused) {
    return 0;
  }
  const FastPath *path = claiming_path(source);
  if (path != nullptr && size == HeaderSize::known) {
    // Released before stb needs the memory for the whole picture.
    WholePicture whole(width, height);
    if (!whole.allocate(source)) {
      return 0;
    }
    DecodedRegion region;
    if (try_fast_path(*path, source, whole.set, whole.pixels, whole.where(), region)) {
      out = whole.take();
      return 1;
    }
    if (report_refusal(source, region) || !source_whole(source)) {
      return 0;
    }
  }
  return stb::decode(source, out);
}

namespace {

// Passes each finished row on, once, in the order the decoder finishes
// them, and notes whether every row came exactly once.
struct RowRelay {
  RowSink sink;
  void *context;
  const unsigned char *buffer;
  std::uint8_t *seen; // one entry a row
  int delivered;
  bool once;

  static void row_done(void *self, int r) {
    auto &relay = *static_cast<RowRelay *>(self);
    if (relay.seen[r] != 0) {
      relay.once = false;
      return;
    }
    relay.seen[r] = 1;
    relay.sink(relay.context, r, relay.buffer);
    ++relay.delivered;
  }
};

} // namespace

bool stream_rows(const EncodedSource &source, int width, int height, RowSink sink, void *context) {
  const FastPath *path = claiming_path(source);
  if (path == nullptr || (source.held != nullptr && !source.held->restore())) {
    return false;
  }
  auto *buffer =
      static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(std::int64_t{width} * 4)));
  auto *row = static_cast<unsigned char **>(
      heap_alloc(static_cast<std::size_t>(height) * sizeof(unsigned char *)));
  auto *seen = static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(height), 1));
  bool delivered = false;
  if (buffer != nullptr && row != nullptr && seen != nullptr) {
    for (int r = 0; r < height; ++r) {
      row[r] = buffer;
    }
    const ColumnSpan whole_row{0, width};
    const ReadSet set = whole_read_set(width, height, whole_row);
    std::int64_t span_offset = 0;
    RowRelay relay{sink, context, buffer, seen, 0, true};
    const FastDecodeResult result =
        path->decode(source.bytes, source.size, set,
                     RegionPixels{row, &span_offset, RowRelay::row_done, &relay});
    delivered = result.decoded && relay.once && relay.delivered == height;
  }
  heap_free(buffer);
  heap_free(row);
  heap_free(seen);
  return delivered;
}

RegionDelivery decode_region(const EncodedSource &source, const ReadSet &set, int crop_width,
                             const RegionPixels &where, DecodedRegion &region) {
  region.reset();
  if (!source_whole(source)) {
    return RegionDelivery::failed;
  }
  if (const AdapterFormat *format = adapter_for(source.bytes, source.size)) {
    const std::int64_t bytes = wanted_row_count(set) * set.packed_width * 4;
    region.packed =
        static_cast<unsigned char *>(heap_alloc_written(static_cast<std::size_t>(bytes)));
    if (region.packed == nullptr) {
      set_err("out of memory for %dx%d crop", crop_width, set.rows);
      return RegionDelivery::failed;
    }
    describe_packed(region.packed, set, where.row, where.span_offset);
    if (format->decode(source, set, RegionPixels{where.row, where.span_offset}) == 0) {
      region.reset();
      return RegionDelivery::failed;
    }
    return RegionDelivery::delivered;
  }
  if (const FastPath *path = claiming_path(source)) {
    const auto bytes = static_cast<std::size_t>(wanted_row_count(set) * set.packed_width * 4);
    region.packed = static_cast<unsigned char *>(
        rows_come_last(source.bytes, source.size) ? heap_alloc(bytes) : heap_alloc_written(bytes));
    if (region.packed == nullptr) {
      set_err("out of memory for %dx%d crop", crop_width, set.rows);
      return RegionDelivery::failed;
    }
    if (try_fast_path(*path, source, set, region.packed, where, region)) {
      return RegionDelivery::delivered;
    }
    // Declined: its rows go before stb needs the memory for the whole picture.
    heap_free(region.packed);
    region.packed = nullptr;
    if (report_refusal(source, region) || !source_whole(source)) {
      region.reset();
      return RegionDelivery::failed;
    }
  }
  if (stb::decode(source, region.picture) == 0) {
    region.reset();
    return RegionDelivery::failed;
  }
  if (region.picture.width() != set.picture_width ||
      region.picture.height() != set.picture_height) {
    return RegionDelivery::other_size;
  }
  describe_in_place(region.picture.pixels(), set, where.row, where.span_offset);
  return RegionDelivery::delivered;
}

} // namespace tamsel::internal
