#include "decode/plausible.hpp"

#include <cstring>

namespace tamsel::internal {
namespace {

enum class Format { unknown, jpeg, png, gif, bmp, psd, pic, pnm, hdr, tga };

bool starts_with(const unsigned char *bytes, std::size_t size, const char *magic) noexcept {
  const std::size_t length = std::strlen(magic);
  return size >= length && std::memcmp(bytes, magic, length) == 0;
}

// Recognised by the same signatures the decoder tests, so that the bound is
// the one of the loader that will read the file; a TGA has no signature, and
// is recognised by the header fields the decoder insists on.
Format format_of(const unsigned char *bytes, std::size_t size) noexcept {
  if (size >= 2 && bytes[0] == 0xFF) {
    std::size_t i = 1;
    while (i < size && bytes[i] == 0xFF) {
      ++i;
    }
    if (i < size && bytes[i] == 0xD8) {
      return Format::jpeg;
    }
  }
  if (starts_with(bytes, size, "\x89PNG\r\n\x1a\n")) {
    return Format::png;
  }
  if (starts_with(bytes, size, "GIF87a") || starts_with(bytes, size, "GIF89a")) {
    return Format::gif;
  }
  if (starts_with(bytes, size, "BM")) {
    return Format::bmp;
  }
  if (starts_with(bytes, size, "8BPS")) {
    return Format::psd;
  }
  if (starts_with(bytes, size, "\x53\x80\xF6\x34")) {
    return Format::pic;
  }
  if (size >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) {
    return Format::pnm;
  }
  if (starts_with(bytes, size, "#?RADIANCE\n") || starts_with(bytes, size, "#?RGBE\n")) {
    return Format::hdr;
  }
  if (size >= 3 && bytes[1] <= 1 &&
      (bytes[2] == 1 || bytes[2] == 2 || bytes[2] == 3 || bytes[2] == 9 || bytes[2] == 10 ||
       bytes[2] == 11)) {
    return Format::tga;
  }
  return Format::unknown;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// Bits per pixel of a PNG from its header (the chunk after an optional
// leading CgBI chunk); 1, the fewest any PNG has, when it cannot be read.
std::int64_t png_bits_per_pixel(const unsigned char *bytes, std::size_t size) noexcept {
  std::size_t at = 8;
  for (int chunk = 0; chunk < 2 && at + 8 <= size; ++chunk) {
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                 (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (std::memcmp(bytes + at + 4, "IHDR", 4) == 0 && length >= 13 && at + 8 + 13 <= size) {
      const std::int64_t depth = bytes[at + 8 + 8];
      int channels = 0;
      switch (bytes[at + 8 + 9]) {
      case 0:
      case 3:
        channels = 1;
        break;
      case 2:
        channels = 3;
        break;
      case 4:
        channels = 2;
        break;
      case 6:
        channels = 4;
        break;
      default:
        return 1;
      }
      return depth >= 1 && depth <= 16 ? depth * channels : 1;
    }
    if (std::memcmp(bytes + at + 4, "CgBI", 4) != 0) {
      break;
    }
    at += std::size_t{12} + length;
  }
  return 1;
}

} // namespace

std::int64_t fewest_bytes_for(const unsigned char *bytes, std::size_t size, std::int64_t width,
                              std::int64_t height) noexcept {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  const std::int64_t pixels = width * height;
  switch (format_of(bytes, size)) {
  case Format::jpeg:
    // A block of 64 pixels of the one fully sampled component costs at
    // least one bit: its DC code in a progressive first scan (baseline needs
    // two, DC and end of block); every component has such a scan.
    return ceil_div(pixels, std::int64_t{64} * 8);
  case Format::png:
    // Deflate gives at most 1032 bytes per byte: a 258-byte match in two
    // bits. The filtered rows hold at least the pixels' bits.
    return ceil_div(ceil_div(pixels * png_bits_per_pixel(bytes, size), 8), 1032);
  case Format::gif:
    // An LZW code yields at most 4096 pixels and takes 12 bits
    // when it does (shorter codes yield shorter strings): 2731 pixels per
    // byte. The whole canvas is decoded, whatever the frame covers.
    return ceil_div(pixels * 12, std::int64_t{4096} * 8);
  case Format::bmp:
    // Rows of one bit per pixel, padded to four bytes; the decoder reads no
    // compressed BMP.
    return height * ceil_div(width, 32) * 4;
  case Format::psd:
  case Format::tga:
    // A run of 128 pixels of one channel byte costs two bytes.
    return ceil_div(pixels, 128) * 2;
  case Format::pic:
    // Every row is at least one packet: a count byte, a 16-bit run length
    // and one channel's value.
    return height * ceil_div(width, 65535) * 4;
  case Format::pnm:
    // Raw samples: at least one byte per pixel.
    return pixels;
  case Format::hdr:
    // Run-length rows (widths 8..32767): a 4-byte row header and, for each
    // of 4 channels, runs of at most 127 at 2 bytes; flat rows 4 bytes a
    // pixel.
    return width >= 8 && width < 32768 ? height * (4 + ceil_div(width, 127) * 4 * 2) : pixels * 4;
  case Format::unknown:
    break;
  }
  return 0;
}

bool shorter_than_fewest(std::int64_t fewest_bytes, std::size_t size, std::int64_t width,
                         std::int64_t height) noexcept {
  // A few hundred bytes of slack keep tiny files of tiny pictures clear of
  // any rounding in the bounds.
  constexpr std::int64_t kMargin = 4;
  constexpr std::int64_t kSlack = 512;
  if (width > 0 && height > 0 && width * height <= kDensityFloorPixels) {
    return false;
  }
  return fewest_bytes > static_cast<std::int64_t>(size) * kMargin + kSlack;
}

bool too_large_for_file(const unsigned char *bytes, std::size_t size, std::int64_t width,
                        std::int64_t height) noexcept {
  return shorter_than_fewest(fewest_bytes_for(bytes, size, width, height), size, width, height);
}

} // namespace tamsel::internal
