// libFuzzer harness for the JPEG decoder against stb. The
// input is a JPEG file. Whenever the fast path says it decoded the whole
// picture, stb must have decoded it too, with the same size and
// every byte; a read set drawn from the input's hash, and the one the
// resampler plans for a thumbnail of a crop drawn from it, must be taken
// exactly where the whole picture is (never where stb refuses the file) and
// then give stb's pixels; and the fast path must
// release every block it took. That read set, taken through the decode stage
// from a file the library reads itself (whose pages the decoder gives back
// as it goes, and which are read again when stb takes over), must give what
// the caller's bytes give. Anything else aborts, so libFuzzer keeps the
// input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/jpeg_oracle.hpp"
#include "decode/decode.hpp"
#include "error.hpp"
#include "pixels.hpp"
#include "source_file.hpp"
#include "testing/test_hooks.hpp"

namespace {

namespace jt = tamsel::test::jpeg;
using tamsel::internal::test_hooks::live_blocks;

// Headers declaring more pixels than this are skipped: stb fills
// missing data in, and decoding such files takes far longer than a run should.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 20;

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "JPEG decoder mismatch: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::uint64_t hash(const std::uint8_t *data, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h = (h ^ data[i]) * 0x100000001B3ull;
  }
  return h;
}

// stb reads a file as a JPEG when it starts with 0xFF, fill bytes
// and SOI; other inputs would only exercise its other formats.
bool reference_reads_as_jpeg(const std::uint8_t *data, std::size_t size) {
  std::size_t i = 1;
  while (i < size && data[i] == 0xFF) {
    ++i;
  }
  return size > 0 && data[0] == 0xFF && i < size && data[i] == 0xD8;
}

// A read set leaves blocks outside it to reduced entropy paths (skipped by
// code lengths, kept as maps of nonzero coefficients), which must take and
// refuse a file exactly as the whole picture's decode does.
void check_region(const std::uint8_t *data, std::size_t size, const jt::Picture &reference,
                  bool whole_decoded, jt::Region &&region) {
  const long blocks_before = live_blocks();
  const bool decoded = region.decode(data, size).decoded;
  if (live_blocks() != blocks_before) {
    fail(region.describe().c_str(), "heap blocks left behind");
  }
  if (decoded && !reference.ok) {
    fail(region.describe().c_str(), "decoded a file stb refuses");
  }
  if (decoded != whole_decoded) {
    fail(region.describe().c_str(), decoded ? "decoded where the whole picture is declined"
                                            : "declined where the whole picture is decoded");
  }
  if (decoded) {
    const std::string differs = region.mismatch(reference);
    if (!differs.empty()) {
      fail(region.describe().c_str(), differs);
    }
  }
}

// What the decode stage delivers of plan's read set: the pixels, or the
// failure's message.
std::string stage_result(const tamsel::internal::EncodedSource &source,
                         tamsel::internal::ResizePlan &plan, int crop_width) {
  namespace ti = tamsel::internal;
  const ti::ReadSet &set = plan.read_set();
  ti::DecodedRegion region;
  const ti::RegionDelivery delivery =
      ti::decode_region(source, set, crop_width, {plan.row(), plan.span_offset()}, region);
  if (delivery == ti::RegionDelivery::failed) {
    return std::string("failed: ") + ti::err_text();
  }
  if (delivery == ti::RegionDelivery::other_size) {
    return "other size";
  }
  std::string pixels;
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    for (int s = 0; s < set.span_count; ++s) {
      const unsigned char *at = plan.row()[r] + plan.span_offset()[s] * 4;
      pixels.append(reinterpret_cast<const char *>(at),
                    static_cast<std::size_t>(set.spans[s].count) * 4);
    }
  }
  return pixels;
}

void check_held_source(const std::uint8_t *data, std::size_t size,
                       tamsel::internal::ResizePlan &plan, int crop_width) {
  namespace ti = tamsel::internal;
  const int fd = memfd_create("jpeg", MFD_CLOEXEC);
  if (fd < 0) {
    return;
  }
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  ti::SourceBytes bytes;
  const bool read = bytes.read_all(fd);
  ::close(fd);
  if (!read || bytes.size() != size) {
    return;
  }
  const std::string from_bytes = stage_result({data, size, "in"}, plan, crop_width);
  const std::string from_file = stage_result({bytes.data(), size, "in", &bytes}, plan, crop_width);
  if (from_bytes != from_file) {
    fail("read set from a file the library holds", "differs from the caller's bytes");
  }
  if (!bytes.restore() || std::memcmp(bytes.data(), data, size) != 0) {
    fail("read set from a file the library holds", "bytes not put back");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (!reference_reads_as_jpeg(data, size)) {
    return 0;
  }
  const jt::Size declared = jt::declared_size(data, size);
  if (std::int64_t{declared.width} * declared.height > kMaxPixels) {
    return 0;
  }
  const jt::Picture reference = jt::reference_decode(data, size);
  const long blocks_before = live_blocks();
  const jt::FastPicture fast = jt::fast_decode_whole(data, size, declared);
  if (live_blocks() != blocks_before) {
    fail("whole picture", "heap blocks left behind");
  }
  const std::string mismatch = jt::whole_mismatch(reference, fast);
  if (!mismatch.empty()) {
    fail("whole picture", mismatch);
  }
  if (declared.width <= 0 || declared.height <= 0) {
    return 0;
  }
  const std::uint64_t h = hash(data, size);
  const bool whole = fast.result.decoded;
  check_region(data, size, reference, whole, jt::Region(declared, h));
  // The read set the resampler plans for a thumbnail of a centred crop.
  const int crop_w = 1 + static_cast<int>((h >> 8) % static_cast<unsigned>(declared.width));
  const int crop_h = 1 + static_cast<int>((h >> 24) % static_cast<unsigned>(declared.height));
  tamsel::internal::ResizePlan plan;
  if (plan.make({(declared.width - crop_w) / 2, (declared.height - crop_h) / 2, crop_w, crop_h},
                declared.width, declared.height, 1 + static_cast<int>((h >> 40) % 48),
                1 + static_cast<int>((h >> 48) % 48)) == 1) {
    check_region(data, size, reference, whole, jt::Region(plan.read_set()));
    check_held_source(data, size, plan, crop_w);
  }
  return 0;
}
