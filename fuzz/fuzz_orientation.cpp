// libFuzzer harness for the tool's EXIF orientation reader and the turn that
// follows it. The input is the start of a file (JPEG, PNG, or a bare TIFF
// structure); the reader must return 1..8 without reading outside it. The
// first two bytes also size a small picture that is turned the way the tag
// says: the result must have the right sides and hold the same pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exif_orientation.hpp"
#include "heap.hpp"
#include "upright.hpp"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The bytes in a buffer of their own size, so that ASan sees every overread.
  auto *copy = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (size > 0) {
    std::memcpy(copy, data, size);
  }
  const int orientation = tamsel::tool::orientation_of_bytes(copy, size);
  const int from_tiff = tamsel::tool::orientation_of_tiff(copy, size);
  require(orientation >= 1 && orientation <= 8);
  require(from_tiff >= 1 && from_tiff <= 8);

  if (size >= 2) {
    const int width = copy[0] % 16 + 1;
    const int height = copy[1] % 16 + 1;
    auto *pixels = static_cast<unsigned char *>(
        tamsel::internal::heap_alloc(static_cast<std::size_t>(width) * height * 4));
    require(pixels != nullptr);
    std::uint64_t stored_sum = 0;
    for (int i = 0; i < width * height; ++i) {
      const std::uint32_t value = static_cast<std::uint32_t>(i) * 2654435761U;
      std::memcpy(pixels + i * 4, &value, 4);
      stored_sum += value;
    }
    const tamsel::internal::Image stored{width, height, pixels};
    const int turned_as = from_tiff != 1 ? from_tiff : orientation;
    const tamsel::internal::Image turned = tamsel::tool::turn_upright(stored, turned_as);
    require(turned.pixels() != nullptr);
    const bool swaps = turned_as >= 5;
    require(turned.width() == (swaps ? height : width) &&
            turned.height() == (swaps ? width : height));
    std::uint64_t turned_sum = 0;
    for (int i = 0; i < width * height; ++i) {
      std::uint32_t value = 0;
      std::memcpy(&value, turned.pixels() + i * 4, 4);
      turned_sum += value;
    }
    require(turned_sum == stored_sum);
  }
  std::free(copy);
  return 0;
}
