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
// conversion, of which the byte store keeps the low eight bits (the values
// lie within +-65025, so the conversion is defined).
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

// Decodes one run-length plane of pixel_count bytes from where in stands,
// keeping channel `channel` of the pixels read. False when a packet runs past
// the plane's end, which stb refuses.
bool walk_plane(ZeroPadded &in, std::int64_t pixel_count, const ReadSet &set,
                const RegionPixels &out, int channel) noexcept {
  std::int64_t count = 0;
  while (count < pixel_count) {
    const std::int64_t left = pixel_count - count;
    if (in.at_end()) {
      // Past the end every header reads as 0, a literal of one byte, and that
      // byte as 0: the rest of the plane is zeros, two bytes a pixel.
      put_pixels(set, out, channel, count, left, [](std::int64_t) { return std::uint8_t{0}; });
      in.skip(static_cast<std::uint64_t>(left) * 2);
      return true;
    }
    const int header = in.get8();
    if (header == 128) {
      continue; // no operation
    }
    if (header < 128) {
      const std::int64_t n = header + 1;
      if (n > left) {
        return false;
      }
      const std::uint64_t at = in.position();
      put_pixels(set, out, channel, count, n,
                 [&](std::int64_t i) { return in.at(at + static_cast<std::uint64_t>(i)); });
      in.skip(static_cast<std::uint64_t>(n));
      count += n;
    } else {
      const std::int64_t n = 257 - header;
      if (n > left) {
        return false;
      }
      const std::uint8_t value = in.get8();
      put_pixels(set, out, channel, count, n, [value](std::int64_t) { return value; });
      count += n;
    }
  }
  return true;
}

} // namespace

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 4 && std::memcmp(bytes, "8BPS", 4) == 0;
}

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  // Planes come one after another: no row is finished before the last plane.
  if (out.row_done != nullptr) {
    return {false, "rows asked one at a time"};
  }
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
  const int planes = std::min(channels, kDecodedChannels);
  const std::int64_t pixel_count = std::int64_t{w} * h;
  if (compression == 1) {
    // The row byte counts go unread: stb decodes each plane as one run.
    in.skip(static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(channels) * 2);
    for (int channel = 0; channel < planes; ++channel) {
      if (!walk_plane(in, pixel_count, set, out, channel)) {
        // stb has decoded the planes before into its whole picture by then.
        return {false, "run-length packet past the plane's end", "corrupt"};
      }
    }
    rows::for_each_read_pixel(set, out, [&](int, int, unsigned char *pixel) {
      for (int channel = planes; channel < kDecodedChannels; ++channel) {
        pixel[channel] = missing_channel(channel);
      }
      if (channels >= kDecodedChannels) {
        unmatte(pixel);
      }
    });
    return {true, nullptr};
  }
  // Raw planes of pixel_count samples each; a 16-bit sample gives its high
  // (first) byte.
  const std::uint64_t start = in.position();
  const std::uint64_t sample_bytes = depth / 8;
  const std::uint64_t plane_bytes = static_cast<std::uint64_t>(pixel_count) * sample_bytes;
  rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
    const std::uint64_t at =
        start + (static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(w) +
                 static_cast<std::uint64_t>(x)) *
                    sample_bytes;
    for (int channel = 0; channel < kDecodedChannels; ++channel) {
      pixel[channel] = channel < planes
                           ? in.at(at + static_cast<std::uint64_t>(channel) * plane_bytes)
                           : missing_channel(channel);
    }
    if (channels >= kDecodedChannels) {
      unmatte(pixel);
    }
  });
  return {true, nullptr};
}

} // namespace tamsel::internal::psd
