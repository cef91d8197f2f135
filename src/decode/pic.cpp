#include "decode/pic.hpp"

#include <cstdint>
#include <cstring>

#include "decode/rows.hpp"

namespace tamsel::internal::pic {

namespace {

using rows::ZeroPadded;

constexpr unsigned char kMagic[4] = {0x53, 0x80, 0xF6, 0x34};
constexpr std::size_t kPictAt = 88;
constexpr std::size_t kSizeAt = 92;
// Past the size: the aspect ratio, the fields and a pad word.
constexpr std::uint64_t kAfterSize = 8;
constexpr int kMaxPackets = 10;
// stb reads through the library's callbacks in blocks of this many bytes.
constexpr std::uint64_t kReadBlock = 128;
// A region up to this size is written while the file is checked; a larger
// one only once the whole file has passed.
constexpr std::int64_t kOnePassBytes = std::int64_t{16} << 20;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

// A failure stb reports only after setting aside the whole picture: the
// reason tests count, and stb's message.
struct Failure {
  const char *reason;
  const char *message;
};

constexpr Failure kCut{"pixels cut short", "bad file"};
constexpr Failure kPacketsCut{"packets cut short", "bad file"};
constexpr Failure kOverrun{"run past the row's end", "bad file"};
constexpr Failure kTooManyPackets{"more than ten packets", "bad format"};
constexpr Failure kNot8Bits{"packet not of 8 bits", "bad format"};
constexpr Failure kUnknownType{"unknown packet type", "bad format"};

// stb sets aside the RGBA picture before it reads a packet.
FastDecodeResult refuse(const Failure &failure, int width, int height) noexcept {
  return rows::refuse_as_reference(
      failure.reason, failure.message,
      {static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4});
}

// The file as stb reads it: bytes in order, zeros past the end, and
// stb's end test. That test holds once the bytes consumed pass the end,
// or reach it after a short final block; a file whose size is a whole
// number of blocks therefore yields one zero past its end before the test
// holds.
class Source {
public:
  Source(const unsigned char *data, std::size_t size) noexcept : in_(data, size), size_(size) {}

  std::uint8_t get8() noexcept { return in_.get8(); }
  std::uint32_t get16be() noexcept {
    const std::uint32_t high = in_.get8();
    return high << 8 | in_.get8();
  }
  void skip(std::uint64_t count) noexcept { in_.skip(count); }
  [[nodiscard]] std::uint64_t position() const noexcept { return in_.position(); }
  [[nodiscard]] std::uint8_t at(std::uint64_t offset) const noexcept { return in_.at(offset); }

  [[nodiscard]] bool at_eof() const noexcept { return ended_at(in_.position()); }
  // Whether reading count bytes, each after the end test, meets the end.
  [[nodiscard]] bool ends_within(std::uint64_t count) const noexcept {
    return count > 0 && ended_at(in_.position() + count - 1);
  }

private:
  [[nodiscard]] bool ended_at(std::uint64_t consumed) const noexcept {
    return consumed > size_ || (consumed == size_ && size_ % kReadBlock != 0);
  }

  ZeroPadded in_;
  std::uint64_t size_;
};

// A channel packet: how its rows are stored, and which RGBA bytes a pixel
// of it carries, in stored order (red, green, blue, alpha by the four high
// bits of its channel mask).
struct Packet {
  int type;
  int lanes;
  std::uint8_t lane[4];
};

void put_lanes(const Packet &packet, const std::uint8_t *value, unsigned char *pixel) noexcept {
  for (int j = 0; j < packet.lanes; ++j) {
    pixel[packet.lane[j]] = value[j];
  }
}

// Reads the packet list that follows the header, with stb's checks in
// stb's order.
const Failure *read_packets(Source &in, Packet *packets, int &count) noexcept {
  count = 0;
  bool chained = true;
  while (chained) {
    if (count == kMaxPackets) {
      return &kTooManyPackets;
    }
    Packet &packet = packets[count++];
    chained = in.get8() != 0;
    const int bits = in.get8();
    packet.type = in.get8();
    const int channel = in.get8();
    if (in.at_eof()) {
      return &kPacketsCut;
    }
    if (bits != 8) {
      return &kNot8Bits;
    }
    packet.lanes = 0;
    for (int i = 0; i < 4; ++i) {
      if ((channel & (0x80 >> i)) != 0) {
        packet.lane[packet.lanes++] = static_cast<std::uint8_t>(i);
      }
    }
  }
  return nullptr;
}

// Reads one value of the packet's channels, or fails where stb does.
bool read_value(Source &in, const Packet &packet, std::uint8_t *value) noexcept {
  if (in.ends_within(static_cast<std::uint64_t>(packet.lanes))) {
    return false;
  }
  for (int j = 0; j < packet.lanes; ++j) {
    value[j] = in.get8();
  }
  return true;
}

// count literal pixels from picture column x on: the read ones are
// written, the others stepped over.
const Failure *literals(Source &in, const Packet &packet, int x, int count,
                        rows::RowCursor &cursor) noexcept {
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * packet.lanes;
  if (in.ends_within(bytes)) {
    return &kCut;
  }
  const std::uint64_t start = in.position();
  cursor.each(x, count, [&](int c, unsigned char *pixel) {
    const std::uint64_t at = start + static_cast<std::uint64_t>(c - x) * packet.lanes;
    for (int j = 0; j < packet.lanes; ++j) {
      pixel[packet.lane[j]] = in.at(at + j);
    }
  });
  in.skip(bytes);
  return nullptr;
}

// One packet's part of a row of width pixels.
const Failure *packet_row(Source &in, const Packet &packet, int width,
                          rows::RowCursor cursor) noexcept {
  std::uint8_t value[4] = {0, 0, 0, 0};
  int x = 0;
  switch (packet.type) {
  case 0:
    return literals(in, packet, 0, width, cursor);
  case 1:
    // Runs of one value; a run longer than the row is cut at its end.
    while (x < width) {
      int count = in.get8();
      if (in.at_eof()) {
        return &kCut;
      }
      count = count < width - x ? count : width - x;
      if (!read_value(in, packet, value)) {
        return &kCut;
      }
      cursor.each(x, count, [&](int, unsigned char *pixel) { put_lanes(packet, value, pixel); });
      x += count;
    }
    return nullptr;
  case 2:
    // Runs of one value (128 announces a 16-bit length) and literals.
    while (x < width) {
      int count = in.get8();
      if (in.at_eof()) {
        return &kCut;
      }
      if (count >= 128) {
        count = count == 128 ? static_cast<int>(in.get16be()) : count - 127;
        if (count > width - x) {
          return &kOverrun;
        }
        if (!read_value(in, packet, value)) {
          return &kCut;
        }
        cursor.each(x, count, [&](int, unsigned char *pixel) { put_lanes(packet, value, pixel); });
      } else {
        ++count;
        if (count > width - x) {
          return &kOverrun;
        }
        if (const Failure *failure = literals(in, packet, x, count, cursor)) {
          return failure;
        }
      }
      x += count;
    }
    return nullptr;
  default:
    return &kUnknownType;
  }
}

struct Walk {
  const Packet *packets;
  int packet_count;
  int width;
  const ReadSet &set;
  const RegionPixels &out;

  // Walks the file rows 0 .. last from in's position. Read rows are
  // written when write is set (every byte stb starts from is 255) and
  // handed on when the region asks for that.
  const Failure *rows(Source &in, int last, bool write) const noexcept {
    for (int y = 0; y <= last; ++y) {
      unsigned char *row = write ? rows::wanted_row(set, out, y) : nullptr;
      if (row != nullptr) {
        for (int s = 0; s < set.span_count; ++s) {
          std::memset(row + out.span_offset[s] * 4, 0xff,
                      static_cast<std::size_t>(set.spans[s].count) * 4);
        }
      }
      for (int p = 0; p < packet_count; ++p) {
        if (const Failure *failure =
                packet_row(in, packets[p], width, rows::RowCursor{set, out, row})) {
          return failure;
        }
      }
      if (row != nullptr && out.row_done != nullptr) {
        out.row_done(out.context, y - set.top);
      }
    }
    return nullptr;
  }
};

} // namespace

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= kSizeAt && std::memcmp(bytes, kMagic, sizeof kMagic) == 0 &&
         std::memcmp(bytes + kPictAt, "PICT", 4) == 0;
}

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  if (!claims(data, size)) {
    return decline("not a PIC");
  }
  Source in(data, size);
  in.skip(kSizeAt);
  const int width = static_cast<int>(in.get16be());
  const int height = static_cast<int>(in.get16be());
  if (in.at_eof()) {
    return decline("header cut short");
  }
  if (width != set.picture_width || height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  // Refused by stb before it allocates anything.
  if (!rows::reference_can_hold(width, height, 4)) {
    return decline("larger than the reference decoder holds");
  }
  in.skip(kAfterSize);
  Packet packets[kMaxPackets];
  int packet_count = 0;
  if (const Failure *failure = read_packets(in, packets, packet_count)) {
    return refuse(*failure, width, height);
  }
  const Walk walk{packets, packet_count, width, set, out};
  const std::int64_t region_bytes = wanted_row_count(set) * set.packed_width * 4;
  if (out.row_done == nullptr && region_bytes <= kOnePassBytes) {
    // stb's verdict rests on every row, so the walk goes to the last one.
    if (const Failure *failure = walk.rows(in, height - 1, true)) {
      return refuse(*failure, width, height);
    }
    return {true, nullptr};
  }
  // A row handed on is final, and a large region is not to be touched for
  // a file stb refuses: the whole file is checked first, then the rows are
  // decoded up to the last one read.
  Source check = in;
  if (const Failure *failure = walk.rows(check, height - 1, false)) {
    return refuse(*failure, width, height);
  }
  walk.rows(in, set.top + set.rows - 1, true);
  return {true, nullptr};
}

} // namespace tamsel::internal::pic
