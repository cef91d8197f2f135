// Differential harness for the library's PNG decoder: the input is a PNG
// file. Whenever the decoder says it decoded, stb must
// decode the file too, with the same size and every RGBA byte equal; the
// harness aborts otherwise. Each input is decoded twice by the library's
// decoder: the whole picture, and a region chosen from the input's bytes
// (a few rows and spans), which must equal those bytes of stb's
// picture.
#include "decode/png.hpp"
#include "testing/test_hooks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stb_image.h"

namespace {

namespace png = tamsel::internal::png;
using tamsel::internal::ColumnSpan;
using tamsel::internal::ReadSet;
using tamsel::internal::RegionPixels;

// Pictures above this are skipped, so that runs stay fast.
constexpr long kMaxPixels = 1L << 20;

[[noreturn]] void mismatch(const char *what) {
  std::fprintf(stderr, "png differential: %s\n", what);
  std::abort();
}

// The whole picture through the library's decoder into `pixels`.
bool decode_whole(const std::uint8_t *data, std::size_t size, int w, int h, unsigned char *pixels,
                  unsigned char **rows) {
  for (int r = 0; r < h; ++r) {
    rows[r] = pixels + static_cast<std::size_t>(r) * w * 4;
  }
  const ColumnSpan span{0, w};
  std::int64_t offset = 0;
  const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
  const RegionPixels out{rows, &offset};
  return png::decode(data, size, set, out).decoded;
}

// A region from the input's last bytes: rows top .. top + count - 1, every
// other one wanted, and up to three spans.
void check_region(const std::uint8_t *data, std::size_t size, int w, int h,
                  const unsigned char *reference, unsigned char *pixels, unsigned char **rows) {
  const unsigned seed = size >= 4 ? data[size - 1] | data[size - 2] << 8 | data[size - 3] << 16 : 7;
  const int top = static_cast<int>(seed % static_cast<unsigned>(h));
  const int count = 1 + static_cast<int>((seed >> 4) % static_cast<unsigned>(h - top));
  static std::uint8_t wanted[4096];
  ColumnSpan spans[3];
  std::int64_t offsets[3];
  int span_count = 0;
  std::int64_t packed = 0;
  int x = static_cast<int>((seed >> 8) % static_cast<unsigned>(w));
  for (int s = 0; s < 3 && x < w; ++s) {
    const int n = 1 + static_cast<int>((seed >> (12 + 3 * s)) % static_cast<unsigned>(w - x));
    spans[s] = {x, n};
    offsets[s] = packed;
    packed += n;
    ++span_count;
    x += n + 1 + s;
  }
  if (count > 4096) {
    return;
  }
  for (int r = 0; r < count; ++r) {
    wanted[r] = (r + seed) % 2 == 0 || r == 0;
    rows[r] = wanted[r] ? pixels + static_cast<std::size_t>(r) * packed * 4 : nullptr;
  }
  const ReadSet set{w, h, top, count, wanted, spans, span_count, packed};
  const RegionPixels out{rows, offsets};
  if (!png::decode(data, size, set, out).decoded) {
    return;
  }
  if (reference == nullptr) {
    mismatch("region decoded where stb refuses the file");
  }
  for (int r = 0; r < count; ++r) {
    if (!wanted[r]) {
      continue;
    }
    for (int s = 0; s < span_count; ++s) {
      const unsigned char *expected =
          reference + ((static_cast<std::size_t>(top) + r) * w + spans[s].first) * 4;
      if (std::memcmp(rows[r] + offsets[s] * 4, expected,
                      static_cast<std::size_t>(spans[s].count) * 4) != 0) {
        mismatch("region pixels differ");
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tamsel::internal::test_hooks::limit_allocation(std::size_t{256} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > (1U << 24)) {
    return 0;
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels) == 0) {
    // No size to give the library's decoder; it must decline any picture size.
    w = 1;
    h = 1;
  }
  if (static_cast<long>(w) * h > kMaxPixels) {
    return 0;
  }
  int rw = 0;
  int rh = 0;
  unsigned char *reference =
      stbi_load_from_memory(data, static_cast<int>(size), &rw, &rh, &channels, 4);
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  auto *pixels = static_cast<unsigned char *>(std::malloc(bytes));
  auto **rows = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * h));
  if (decode_whole(data, size, w, h, pixels, rows)) {
    if (reference == nullptr) {
      mismatch("decoded where stb refuses the file");
    }
    if (rw != w || rh != h) {
      mismatch("sizes differ");
    }
    if (std::memcmp(reference, pixels, bytes) != 0) {
      mismatch("pixels differ");
    }
  }
  check_region(data, size, w, h, reference, pixels, rows);
  std::free(rows);
  std::free(pixels);
  stbi_image_free(reference);
  return 0;
}
