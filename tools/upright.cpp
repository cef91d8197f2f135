#include "upright.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "error.hpp"
#include "heap.hpp"

namespace tamsel::tool {

using internal::Image;

namespace {

// Where viewed pixel (x, y) of a picture stored stored_w x stored_h lies:
// column = cx + x * dx_x + y * dx_y, row = cy + x * dy_x + y * dy_y.
struct StoredPlace {
  std::int64_t cx = 0, dx_x = 1, dx_y = 0, cy = 0, dy_x = 0, dy_y = 1;

  [[nodiscard]] std::int64_t column(std::int64_t x, std::int64_t y) const {
    return cx + x * dx_x + y * dx_y;
  }
  [[nodiscard]] std::int64_t row(std::int64_t x, std::int64_t y) const {
    return cy + x * dy_x + y * dy_y;
  }
};

StoredPlace stored_place(int orientation, int stored_w, int stored_h) {
  const std::int64_t last_column = stored_w - 1;
  const std::int64_t last_row = stored_h - 1;
  StoredPlace p;
  switch (orientation) {
  case 2: // mirrored left to right
    p.cx = last_column, p.dx_x = -1;
    break;
  case 3: // turned half way
    p.cx = last_column, p.dx_x = -1, p.cy = last_row, p.dy_y = -1;
    break;
  case 4: // mirrored top to bottom
    p.cy = last_row, p.dy_y = -1;
    break;
  case 5: // mirrored along the main diagonal
    p.dx_x = 0, p.dx_y = 1, p.dy_x = 1, p.dy_y = 0;
    break;
  case 6: // stored turned a quarter anticlockwise: viewed turned clockwise
    p.dx_x = 0, p.dx_y = 1, p.cy = last_row, p.dy_x = -1, p.dy_y = 0;
    break;
  case 7: // mirrored along the other diagonal
    p.cx = last_column, p.dx_x = 0, p.dx_y = -1, p.cy = last_row, p.dy_x = -1, p.dy_y = 0;
    break;
  case 8: // stored turned a quarter clockwise
    p.cx = last_column, p.dx_x = 0, p.dx_y = -1, p.dy_x = 1, p.dy_y = 0;
    break;
  default:
    break;
  }
  return p;
}

} // namespace

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

internal::CropRect stored_rect(const internal::CropRect &viewed, int orientation, int stored_w,
                               int stored_h) {
  const StoredPlace p = stored_place(orientation, stored_w, stored_h);
  const std::int64_t x0 = viewed.left;
  const std::int64_t y0 = viewed.top;
  const std::int64_t x1 = x0 + viewed.width - 1;
  const std::int64_t y1 = y0 + viewed.height - 1;
  const std::int64_t c0 = p.column(x0, y0);
  const std::int64_t c1 = p.column(x1, y1);
  const std::int64_t r0 = p.row(x0, y0);
  const std::int64_t r1 = p.row(x1, y1);
  const std::int64_t left = c0 < c1 ? c0 : c1;
  const std::int64_t top = r0 < r1 ? r0 : r1;
  return {static_cast<int>(left), static_cast<int>(top),
          static_cast<int>((c0 < c1 ? c1 : c0) - left + 1),
          static_cast<int>((r0 < r1 ? r1 : r0) - top + 1)};
}

internal::Image turn_upright(const Image &src, int orientation) {
  const int width = swaps_sides(orientation) ? src.height() : src.width();
  const int height = swaps_sides(orientation) ? src.width() : src.height();
  const std::int64_t bytes = std::int64_t{width} * height * 4;
  auto *pixels = static_cast<unsigned char *>(
      internal::heap_alloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1)));
  if (pixels == nullptr) {
    internal::set_err("out of memory");
    return Image{width, height, nullptr};
  }
  const StoredPlace place = stored_place(orientation, src.width(), src.height());
  const std::int64_t cx = place.cx, dx_x = place.dx_x, dx_y = place.dx_y;
  const std::int64_t cy = place.cy, dy_x = place.dy_x, dy_y = place.dy_y;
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
