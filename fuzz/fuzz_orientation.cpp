// libFuzzer harness for the EXIF orientation reader and the turn that
// follows it. The input is the start of a file (JPEG, PNG, or a bare TIFF
// structure); the reader must return 1..8 without reading outside it. The
// first two bytes also size a small picture that is turned the way the tag
// says: the result must have the right sides and hold the same pixels, and a
// rectangle of it must be what cutting the stored picture and turning gives,
// and the resampler's read set of that rectangle, mapped into the stored
// frame and turned, must read exactly the viewed picture's pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exif_orientation.hpp"
#include "heap.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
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
  const int orientation = tamsel::internal::orientation_of_bytes(copy, size);
  const int from_tiff = tamsel::internal::orientation_of_tiff(copy, size);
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
    const tamsel::internal::Image turned = tamsel::internal::turn_upright(stored, turned_as);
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

    // A rectangle of the viewed picture, cut where it is stored and turned,
    // holds exactly the viewed picture's pixels there.
    if (size >= 6) {
      const int left = copy[2] % turned.width();
      const int top = copy[3] % turned.height();
      const tamsel::internal::CropRect viewed{left, top, copy[4] % (turned.width() - left) + 1,
                                              copy[5] % (turned.height() - top) + 1};
      const tamsel::internal::CropRect rect =
          tamsel::internal::stored_rect(viewed, turned_as, width, height);
      require(rect.left >= 0 && rect.top >= 0 && rect.left + rect.width <= width &&
              rect.top + rect.height <= height);
      const tamsel::internal::Image cut =
          tamsel::internal::sub_image(stored, rect.left, rect.top, rect.width, rect.height);
      require(cut.pixels() != nullptr);
      const tamsel::internal::Image cut_turned = tamsel::internal::turn_upright(cut, turned_as);
      require(cut_turned.width() == viewed.width && cut_turned.height() == viewed.height);
      for (int y = 0; y < viewed.height; ++y) {
        require(std::memcmp(cut_turned.pixels() + std::size_t(y) * viewed.width * 4,
                            turned.pixels() +
                                (std::size_t(viewed.top + y) * turned.width() + viewed.left) * 4,
                            std::size_t(viewed.width) * 4) == 0);
      }

      // The resampler's read set of that rectangle, mapped into the stored
      // frame and turned: every pixel it reads is the viewed picture's.
      if (size >= 8) {
        tamsel::internal::ResizePlan plan;
        require(plan.make(viewed, turned.width(), turned.height(), copy[6] % 24 + 1,
                          copy[7] % 24 + 1) == 1);
        tamsel::internal::TurnedReadSet mapped;
        require(mapped.make(plan.read_set(), viewed, turned_as) == 1);
        const tamsel::internal::ReadSet &set = mapped.stored();
        require(set.top >= 0 && set.top + set.rows <= height);
        for (int k = 0; k < set.span_count; ++k) {
          require(set.spans[k].first >= 0 && set.spans[k].first + set.spans[k].count <= width);
          require(k == 0 || set.spans[k].first >= set.spans[k - 1].first + set.spans[k - 1].count);
        }
        tamsel::internal::describe_in_place(const_cast<unsigned char *>(stored.pixels()), set,
                                            mapped.row(), mapped.span_offset());
        require(mapped.turn(plan.read_set(), plan.row(), plan.span_offset()) == 1);
        const tamsel::internal::ReadSet &upright = plan.read_set();
        for (int r = 0; r < upright.rows; ++r) {
          if (!upright.wants(r)) {
            continue;
          }
          for (int k = 0; k < upright.span_count; ++k) {
            for (int i = 0; i < upright.spans[k].count; ++i) {
              const unsigned char *got = plan.row()[r] + (plan.span_offset()[k] + i) * 4;
              const unsigned char *want =
                  turned.pixels() +
                  (std::size_t(upright.top + r) * turned.width() + upright.spans[k].first + i) * 4;
              require(std::memcmp(got, want, 4) == 0);
            }
          }
        }
      }
    }
  }
  std::free(copy);
  return 0;
}
