// Harness for one of the decoders other libraries drive (WebP, HEIF/AVIF,
// TIFF; the build names it in TAMSEL_FUZZ_ADAPTER): inputs of other formats
// are skipped. A file whose header is accepted is decoded whole and as a
// read set chosen from the input's last bytes; when both decode, every
// pixel of the read set must equal the whole picture's (WebP, TIFF), and a
// failure must leave a one-line message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/adapter.hpp"
#include "decode/decode.hpp"
#include "tamsel.h"

namespace {

using namespace tamsel::internal;

// Pictures above this are skipped, so that runs stay fast.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 22;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "adapter harness: %s\n", what);
  std::abort();
}

void check_message() {
  const char *message = tamsel_last_error();
  if (message[0] == '\0' || std::strchr(message, '\n') != nullptr) {
    fail("a failure without a one-line message");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const AdapterFormat *format = adapter_for(data, size);
  if (format == nullptr || std::strcmp(format->name, TAMSEL_FUZZ_ADAPTER) != 0) {
    return 0;
  }
  const EncodedSource source{data, size, "fuzz"};
  int w = 0;
  int h = 0;
  if (probe_header(source, w, h) != HeaderSize::known) {
    check_message();
    return 0;
  }
  if (std::int64_t{w} * h > kMaxPixels) {
    return 0;
  }
  Image whole;
  const bool decoded = decode_picture(source, whole) == 1;
  if (!decoded) {
    check_message();
  }
  const unsigned seed = size >= 4 ? data[size - 1] | data[size - 2] << 8 | data[size - 3] << 16 : 7;
  const int top = static_cast<int>(seed % static_cast<unsigned>(h));
  const int rows = 1 + static_cast<int>((seed >> 4) % static_cast<unsigned>(h - top));
  ColumnSpan spans[2];
  int span_count = 0;
  std::int64_t packed = 0;
  const int first = static_cast<int>((seed >> 8) % static_cast<unsigned>(w));
  spans[span_count++] = {first,
                         1 + static_cast<int>((seed >> 12) % static_cast<unsigned>(w - first))};
  packed += spans[0].count;
  const int second = spans[0].first + spans[0].count + 1;
  if (second < w) {
    spans[span_count++] = {second, w - second};
    packed += spans[1].count;
  }
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    wanted[r] = r == 0 || (r + seed) % 3 != 0;
  }
  const ReadSet set{w, h, top, rows, wanted.data(), spans, span_count, packed};
  std::vector<unsigned char *> row(static_cast<std::size_t>(rows));
  std::int64_t span_offset[2] = {};
  DecodedRegion region;
  if (decode_region(source, set, w, RegionPixels{row.data(), span_offset}, region) !=
      RegionDelivery::delivered) {
    check_message();
    return 0;
  }
  if (!decoded) {
    return 0; // libtiff may read the strips a region needs from a file cut after them
  }
  // libde265 hands back pixels it never wrote for some damaged HEVC streams
  // (valgrind shows its reads of them), so two decodes of such a file
  // differ; the HEIF harness looks for crashes, leaks and messages only.
  if (std::strcmp(TAMSEL_FUZZ_ADAPTER, "heif") == 0) {
    return 0;
  }
  if (whole.width() != w || whole.height() != h) {
    fail("the whole picture is not of the header's size");
  }
  for (int r = 0; r < rows; ++r) {
    if (wanted[r] == 0) {
      continue;
    }
    for (int s = 0; s < span_count; ++s) {
      const unsigned char *expected =
          whole.pixels() + (static_cast<std::size_t>(top + r) * w + spans[s].first) * 4;
      if (std::memcmp(expected, row[r] + span_offset[s] * 4,
                      static_cast<std::size_t>(spans[s].count) * 4) != 0) {
        fail("a read set's pixels differ from the whole picture's");
      }
    }
  }
  return 0;
}
