#include "decode/psd.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode/rows.hpp"

namespace tamsel::internal::psd {

namespace {

using rows::ZeroPadded;

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

std::uint32_t get16be(ZeroPadded &in) noexcept {
  const std::uint32_t high = in.get8();
  return high << 8 | in.get8();
}
std::uint32_t get32be(ZeroPadded &in) noexcept {
  const std::uint32_t high = get16be(in);
  return high << 16 | get16be(in);
}

// The channels stb decodes: red, green, blue and alpha.
constexpr int kDecodedChannels = 4;

// The value of a channel the file does not have.
constexpr unsigned char missing_channel(int channel) noexcept { return channel == 3 ? 255 : 0; }

// A float that stb converts to a byte: the machine's truncating 32-bit
// conversion, of which the byte store keeps the low eight bits. The values
// lie in -64770 .. 255, so the conversion to 32 bits is defined here.
unsigned char float_to_byte(float value) noexcept {
  return static_cast<unsigned char>(static_cast<std::int32_t>(value));
}

// Removes the white matte of a partly transparent pixel, operation for
// operation as stb does it in single precision.
void unmatte(unsigned char *pixel) noexcept {
  const int alpha = pixel[3];
  if (alpha == 0 || alpha == 255) {
    return;
  }
  const float a = static_cast<float>(alpha) / 255.0f;
  const float ra = 1.0f / a;
  const float inv_a = 255.0f * (1.0f - ra);
  for (int k = 0; k < 3; ++k) {
    pixel[k] = float_to_byte(static_cast<float>(pixel[k]) * ra + inv_a);
  }
}

// Writes one channel of plane pixels first .. first + count - 1 (numbered
// row by row from the top left) where the read set wants them; value(i)
// gives the byte of pixel first + i.
template <class Value>
void put_pixels(const ReadSet &set, const RegionPixels &out, int channel, std::int64_t first,
                std::int64_t count, Value &&value) noexcept {
  const std::int64_t w = set.picture_width;
  std::int64_t begin = std::max(first, std::int64_t{set.top} * w);
  const std::int64_t end = std::min(first + count, std::int64_t{set.top + set.rows} * w);
  const ColumnSpan *spans_end = set.spans + set.span_count;
  while (begin < end) {
    const std::int64_t y = begin / w;
    const std::int64_t row_start = y * w;
    const std::int64_t piece_end = std::min(end, row_start + w);
    const int r = static_cast<int>(y - set.top);
    if (set.wants(r)) {
      unsigned char *row = out.row[r];
      const std::int64_t x0 = begin - row_start;
      const std::int64_t x1 = piece_end - row_start;
      // The first span that ends after x0.
      const ColumnSpan *span = std::partition_point(set.spans, spans_end, [&](const ColumnSpan &s) {
        return std::int64_t{s.first} + s.count <= x0;
      });
      for (; span != spans_end && span->first < x1; ++span) {
        const std::int64_t from = std::max<std::int64_t>(x0, span->first);
        const std::int64_t to = std::min<std::int64_t>(x1, std::int64_t{span->first} + span->count);
        unsigned char *pixel =
            row + (out.span_offset[span - set.spans] + from - span->first) * 4 + channel;
        for (std::int64_t x = from; x < to; ++x, pixel += 4) {
          *pixel = value(row_start + x - first);
        }
      }
    }
    begin = piece_end;
  }
}

// One run-length plane as stb decodes it: packets one after another from
// the plane's start, across the rows' ends, until pixel_count bytes are out.
class PlaneCursor {
public:
  PlaneCursor(const unsigned char *data, std::size_t size, std::uint64_t start,
              std::int64_t pixel_count) noexcept
      : in_(data, size), plane_left_(pixel_count) {
    in_.seek(start);
  }

  // Decodes the plane's next n pixels (no more than it has left), handing
  // each packet's share to put(first, count, run, value, literal_at): pixels
  // first .. first + count - 1 are value when run, else the bytes from
  // literal_at on. False when a packet runs past the plane's end, which stb
  // refuses.
  template <class Put> bool advance(std::int64_t n, Put &&put) noexcept {
    while (n > 0) {
      if (packet_left_ == 0) {
        if (!next_packet()) {
          return false;
        }
        continue;
      }
      const std::int64_t take = std::min(n, packet_left_);
      put(next_pixel_, take, run_, value_, literal_at_);
      if (!run_) {
        literal_at_ += static_cast<std::uint64_t>(take);
      }
      packet_left_ -= take;
      next_pixel_ += take;
      n -= take;
    }
    return true;
  }

  // Where the next plane starts, once this one is decoded.
  [[nodiscard]] std::uint64_t position() const noexcept { return in_.position(); }

private:
  bool next_packet() noexcept {
    if (in_.at_end()) {
      // Past the end every header reads as 0, a literal of one byte, and that
      // byte as 0: the rest of the plane is zeros.
      run_ = true;
      value_ = 0;
      packet_left_ = plane_left_;
      plane_left_ = 0;
      return true;
    }
    const int header = in_.get8();
    if (header == 128) {
      return true; // no operation
    }
    const std::int64_t n = header < 128 ? header + 1 : 257 - header;
    if (n > plane_left_) {
      return false;
    }
    run_ = header > 128;
    if (run_) {
      value_ = in_.get8();
    } else {
      literal_at_ = in_.position();
      in_.skip(static_cast<std::uint64_t>(n));
    }
    packet_left_ = n;
    plane_left_ -= n;
    return true;
  }

  ZeroPadded in_;
  std::int64_t plane_left_;      // pixels not yet in a packet
  std::int64_t packet_left_ = 0; // pixels of the current packet not yet handed over
  std::int64_t next_pixel_ = 0;
  bool run_ = false;
  std::uint8_t value_ = 0;
  std::uint64_t literal_at_ = 0;
};

void ignore_pixels(std::int64_t, std::int64_t, bool, std::uint8_t, std::uint64_t) noexcept {}

// Fills the channels the file lacks and un-mats the pixels of read row r.
void finish_row(const ReadSet &set, const RegionPixels &out, int r, int channels) noexcept {
  const int planes = std::min(channels, kDecodedChannels);
  for (int s = 0; s < set.span_count; ++s) {
    unsigned char *pixel = out.row[r] + out.span_offset[s] * 4;
    for (int i = 0; i < set.spans[s].count; ++i, pixel += 4) {
      for (int channel = planes; channel < kDecodedChannels; ++channel) {
        pixel[channel] = missing_channel(channel);
      }
      if (channels >= kDecodedChannels) {
        unmatte(pixel);
      }
    }
  }
}

void row_finished(const RegionPixels &out, int r) noexcept {
  if (out.row_done != nullptr) {
    out.row_done(out.context, r);
  }
}

// stb sets its RGBA picture aside before it reads a packet and decodes the
// planes before a bad packet into it.
FastDecodeResult refuse_corrupt(const ReadSet &set) noexcept {
  return rows::refuse_as_reference("run-length packet past the plane's end", "corrupt",
                                   {static_cast<std::size_t>(set.picture_width) *
                                    static_cast<std::size_t>(set.picture_height) * 4});
}

// Decodes the run-length planes that start at start, of samples of
// sample_bytes (a pixel is its sample's first byte), row by row so that each
// read row is finished before the next (all planes are checked first, as stb
// decodes them all before handing anything over).
FastDecodeResult decode_runs(const unsigned char *data, std::size_t size, std::uint64_t start,
                             std::int64_t sample_bytes, int channels, const ReadSet &set,
                             const RegionPixels &out) noexcept {
  const int planes = std::min(channels, kDecodedChannels);
  const std::int64_t w = set.picture_width;
  const std::int64_t row_bytes = w * sample_bytes;
  const std::int64_t plane_bytes = row_bytes * set.picture_height;
  std::uint64_t plane_start[kDecodedChannels] = {};
  for (int channel = 0; channel < planes; ++channel) {
    plane_start[channel] = start;
    PlaneCursor check(data, size, start, plane_bytes);
    if (!check.advance(plane_bytes, ignore_pixels)) {
      return refuse_corrupt(set);
    }
    start = check.position();
  }
  PlaneCursor cursor[kDecodedChannels] = {
      {data, size, plane_start[0], plane_bytes},
      {data, size, plane_start[1], plane_bytes},
      {data, size, plane_start[2], plane_bytes},
      {data, size, plane_start[3], plane_bytes},
  };
  for (int channel = 0; channel < planes; ++channel) {
    cursor[channel].advance(std::int64_t{set.top} * row_bytes, ignore_pixels);
  }
  for (int r = 0; r < set.rows; ++r) {
    const bool wanted = set.wants(r);
    for (int channel = 0; channel < planes; ++channel) {
      ZeroPadded in(data, size);
      cursor[channel].advance(row_bytes, [&](std::int64_t first, std::int64_t count, bool run,
                                             std::uint8_t value, std::uint64_t literal_at) {
        // The pixels whose first byte is among plane bytes first ..
        // first + count - 1.
        const std::int64_t first_pixel = (first + sample_bytes - 1) / sample_bytes;
        const std::int64_t end_pixel = (first + count + sample_bytes - 1) / sample_bytes;
        if (!wanted || end_pixel <= first_pixel) {
          return;
        }
        if (run) {
          put_pixels(set, out, channel, first_pixel, end_pixel - first_pixel,
                     [value](std::int64_t) { return value; });
        } else {
          put_pixels(set, out, channel, first_pixel, end_pixel - first_pixel, [&](std::int64_t i) {
            const std::int64_t byte = (first_pixel + i) * sample_bytes - first;
            return in.at(literal_at + static_cast<std::uint64_t>(byte));
          });
        }
      });
    }
    if (wanted) {
      finish_row(set, out, r, channels);
      row_finished(out, r);
    }
  }
  return {true, nullptr};
}

// Decodes raw planes of samples of sample_bytes (a 16-bit sample gives its
// high, first, byte) that start at start.
void decode_raw(const unsigned char *data, std::size_t size, std::uint64_t start,
                std::uint64_t sample_bytes, int channels, const ReadSet &set,
                const RegionPixels &out) noexcept {
  const ZeroPadded in(data, size);
  const int planes = std::min(channels, kDecodedChannels);
  const auto w = static_cast<std::uint64_t>(set.picture_width);
  const std::uint64_t plane_bytes =
      w * static_cast<std::uint64_t>(set.picture_height) * sample_bytes;
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    const std::uint64_t row_at = start + static_cast<std::uint64_t>(set.top + r) * w * sample_bytes;
    for (int s = 0; s < set.span_count; ++s) {
      unsigned char *pixel = out.row[r] + out.span_offset[s] * 4;
      for (int i = 0; i < set.spans[s].count; ++i, pixel += 4) {
        const std::uint64_t at =
            row_at + static_cast<std::uint64_t>(set.spans[s].first + i) * sample_bytes;
        for (int channel = 0; channel < planes; ++channel) {
          pixel[channel] = in.at(at + static_cast<std::uint64_t>(channel) * plane_bytes);
        }
      }
    }
    finish_row(set, out, r, channels);
    row_finished(out, r);
  }
}

} // namespace

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 4 && std::memcmp(bytes, "8BPS", 4) == 0;
}

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  ZeroPadded in(data, size);
  if (!claims(data, size)) {
    return decline("not a PSD");
  }
  in.skip(4);
  if (get16be(in) != 1) {
    return decline("version other than 1");
  }
  in.skip(6); // reserved
  const int channels = static_cast<int>(get16be(in));
  const std::uint32_t height = get32be(in);
  const std::uint32_t width = get32be(in);
  const std::uint32_t depth = get16be(in);
  const std::uint32_t mode = get16be(in);
  if (channels > 16 || (depth != 8 && depth != 16) || mode != 3) {
    return decline("not an 8- or 16-bit RGB picture of up to 16 channels");
  }
  if (width != static_cast<std::uint32_t>(set.picture_width) ||
      height != static_cast<std::uint32_t>(set.picture_height)) {
    return decline("size differs from the read set's");
  }
  // The colour mode data, the image resources and the layers. stb skips a
  // length of 2 GiB or more to the end of its read buffer, not by it.
  for (int section = 0; section < 3; ++section) {
    const std::uint32_t length = get32be(in);
    if (length > 0x7FFFFFFFU) {
      return decline("section length of 2 GiB or more");
    }
    in.skip(length);
  }
  const std::uint32_t compression = get16be(in);
  if (compression > 1) {
    return decline("unknown compression");
  }
  const int w = set.picture_width;
  const int h = set.picture_height;
  // stb refuses a picture whose RGBA bytes pass INT_MAX before it allocates.
  if (!rows::reference_can_hold(w, h, kDecodedChannels)) {
    return decline("larger than the reference decoder holds");
  }
  if (compression == 1) {
    // The row byte counts go unread: stb decodes each plane as one stream.
    const std::uint64_t start =
        in.position() + static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(channels) * 2;
    return decode_runs(data, size, start, depth / 8, channels, set, out);
  }
  decode_raw(data, size, in.position(), depth / 8, channels, set, out);
  return {true, nullptr};
}

} // namespace tamsel::internal::psd
