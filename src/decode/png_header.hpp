// What the chunks before the image data say about a PNG's pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal::png {

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int color = 0;
  bool palette_type = false;
  bool interlaced = false;
  // Samples per pixel in the image data (1 for a palette file).
  int channels = 0;
  int palette_entries = 0;
  // Red, green, blue, alpha per entry; entries the file does not give stay
  // transparent black, as in stb (whose copy is patched to
  // start from zeros).
  std::uint8_t palette[256 * 4] = {};
  // The colour key of a grey or RGB file: its samples as given, and the low
  // byte of each, scaled like a grey sample, which 8-bit and lower files
  // compare with.
  bool has_key = false;
  std::uint16_t key16[3] = {};
  std::uint8_t key8[3] = {};
  // Offset of the first data chunk, and the data chunks' length altogether.
  std::size_t first_idat = 0;
  std::uint64_t idat_bytes = 0;
};

// The factor a grey sample of this depth is scaled by to span 0 to 255.
constexpr int grey_scale(int depth) noexcept {
  return depth == 1 ? 0xff : depth == 2 ? 0x55 : depth == 4 ? 0x11 : 1;
}

} // namespace tamsel::internal::png
