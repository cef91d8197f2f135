#include "decode/pnm.hpp"

#include <climits>
#include <cstdint>

#include "decode/rows.hpp"

namespace tamsel::internal::pnm {

namespace {

FastDecodeResult decline(const char *reason) noexcept { return {false, reason}; }

bool is_space(std::uint8_t c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The header as stb reads it: c is the character after
// the last one consumed. Every step that would run into the file's end is a
// decline: the pixels that follow would be missing.
class HeaderReader {
public:
  HeaderReader(const unsigned char *data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool next() noexcept {
    if (position_ >= size_) {
      return false;
    }
    c_ = data_[position_++];
    return true;
  }
  // Blanks and comments (from '#' to the end of the line).
  bool skip_blank() noexcept {
    for (;;) {
      while (is_space(c_)) {
        if (!next()) {
          return false;
        }
      }
      if (c_ != '#') {
        return true;
      }
      while (c_ != '\n' && c_ != '\r') {
        if (!next()) {
          return false;
        }
      }
    }
  }
  // A decimal number; false on overflow or the file's end.
  bool number(int &value) noexcept {
    value = 0;
    while (c_ >= '0' && c_ <= '9') {
      value = value * 10 + (c_ - '0');
      if (!next()) {
        return false;
      }
      // The character is compared as a signed char, as stb does.
      if (value > 214748364 || (value == 214748364 && static_cast<signed char>(c_) > '7')) {
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

private:
  const unsigned char *data_;
  std::size_t size_;
  std::size_t position_ = 0;
  std::uint8_t c_ = 0;
};

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  if (size < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) {
    return decline("not a binary PGM or PPM");
  }
  const int channels = data[1] == '6' ? 3 : 1;
  HeaderReader header(data, size);
  header.next();
  header.next();
  int width = 0;
  int height = 0;
  int maximum = 0;
  if (!header.next() || !header.skip_blank() || !header.number(width) || !header.skip_blank() ||
      !header.number(height) || !header.skip_blank() || !header.number(maximum)) {
    return decline("header cut short or a number overflows");
  }
  if (width == 0 || height == 0 || maximum > 65535) {
    return decline("zero size or maximum over 65535");
  }
  if (width != set.picture_width || height != set.picture_height) {
    return decline("size differs from the read set's");
  }
  const int sample_bytes = maximum > 255 ? 2 : 1;
  // The pixels start right after the character that ended the maximum.
  const std::uint64_t start = header.position();
  const std::uint64_t pixel_bytes = static_cast<std::uint64_t>(channels) * sample_bytes;
  const std::uint64_t row_bytes = pixel_bytes * static_cast<std::uint64_t>(width);
  const bool complete =
      start <= size && row_bytes * static_cast<std::uint64_t>(height) <= size - start;
  // stb reads every sample into one block of this many bytes, refusing
  // first when the count passes INT_MAX.
  const std::int64_t sample_block = std::int64_t{width} * height * channels * sample_bytes;
  const bool read_whole = sample_block <= std::int64_t{INT_MAX};
  if (!complete) {
    // stb refuses sides past 2^24 before it reads a sample.
    constexpr int kReferenceSide = 1 << 24;
    if (!read_whole || width > kReferenceSide || height > kReferenceSide) {
      return decline("pixels cut short");
    }
    // stb would copy the samples there are into its block and then fail
    // on the missing ones, or fail to get the block at all; which, is
    // learnt without copying a sample.
    return rows::refuse_as_reference("pixels cut short", "bad PNM",
                                     {static_cast<std::size_t>(sample_block)});
  }
  if (!rows::reference_can_hold(width, height, channels * sample_bytes)) {
    // stb reads every sample into one block and then fails to
    // make the RGBA picture (or, for 16-bit samples, miscomputes its size).
    if (read_whole) {
      return {false, "larger than the reference decoder holds", "outofmem"};
    }
    return decline("larger than the reference decoder holds");
  }
  const unsigned char *pixels = data + start;
  // The high byte of a 16-bit sample is its first.
  rows::for_each_read_pixel(set, out, [&](int y, int x, unsigned char *pixel) {
    const unsigned char *p = pixels + static_cast<std::uint64_t>(y) * row_bytes +
                             static_cast<std::uint64_t>(x) * pixel_bytes;
    if (channels == 1) {
      pixel[0] = pixel[1] = pixel[2] = p[0];
    } else {
      pixel[0] = p[0];
      const std::ptrdiff_t step = sample_bytes;
      pixel[1] = p[step];
      pixel[2] = p[2 * step];
    }
    pixel[3] = 255;
  });
  return {true, nullptr};
}

} // namespace tamsel::internal::pnm
