#include "upright.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "error.hpp"
#include "heap.hpp"

namespace tamsel::tool {

using internal::Image;

internal::Image turn_upright(const Image &src, int orientation) {
  const bool swaps_sides = orientation >= 5 && orientation <= 8;
  const int width = swaps_sides ? src.height() : src.width();
  const int height = swaps_sides ? src.width() : src.height();
  const std::int64_t bytes = std::int64_t{width} * height * 4;
  auto *pixels = static_cast<unsigned char *>(
      internal::heap_alloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1)));
  if (pixels == nullptr) {
    internal::set_err("out of memory");
    return Image{width, height, nullptr};
  }
  // Where viewed pixel (x, y) is stored: column = cx + x * dx_x + y * dx_y,
  // row = cy + x * dy_x + y * dy_y.
  const std::int64_t last_column = src.width() - 1;
  const std::int64_t last_row = src.height() - 1;
  std::int64_t cx = 0, dx_x = 1, dx_y = 0, cy = 0, dy_x = 0, dy_y = 1;
  switch (orientation) {
  case 2: // mirrored left to right
    cx = last_column, dx_x = -1;
    break;
  case 3: // turned half way
    cx = last_column, dx_x = -1, cy = last_row, dy_y = -1;
    break;
  case 4: // mirrored top to bottom
    cy = last_row, dy_y = -1;
    break;
  case 5: // mirrored along the main diagonal
    dx_x = 0, dx_y = 1, dy_x = 1, dy_y = 0;
    break;
  case 6: // stored turned a quarter anticlockwise: viewed turned clockwise
    dx_x = 0, dx_y = 1, cy = last_row, dy_x = -1, dy_y = 0;
    break;
  case 7: // mirrored along the other diagonal
    cx = last_column, dx_x = 0, dx_y = -1, cy = last_row, dy_x = -1, dy_y = 0;
    break;
  case 8: // stored turned a quarter clockwise
    cx = last_column, dx_x = 0, dx_y = -1, dy_x = 1, dy_y = 0;
    break;
  default:
    break;
  }
  const std::int64_t stride = std::int64_t{src.width()} * 4;
  // In tiles, so that a quarter turn reads each stored row's cache lines
  // while they are still in the cache instead of one pixel per row.
  constexpr std::int64_t kTile = 32;
  for (std::int64_t tile_y = 0; tile_y < height; tile_y += kTile) {
    const std::int64_t end_y = tile_y + kTile < height ? tile_y + kTile : height;
    for (std::int64_t tile_x = 0; tile_x < width; tile_x += kTile) {
      const std::int64_t end_x = tile_x + kTile < width ? tile_x + kTile : width;
      for (std::int64_t y = tile_y; y < end_y; ++y) {
        unsigned char *out = pixels + (y * width + tile_x) * 4;
        std::int64_t column = cx + tile_x * dx_x + y * dx_y;
        std::int64_t row = cy + tile_x * dy_x + y * dy_y;
        for (std::int64_t x = tile_x; x < end_x; ++x, out += 4, column += dx_x, row += dy_x) {
          std::memcpy(out, src.pixels() + row * stride + column * 4, 4);
        }
      }
    }
  }
  return Image{width, height, pixels};
}

} // namespace tamsel::tool
