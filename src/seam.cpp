#include "seam.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tamsel::internal {
namespace {
long g_alloc_countdown = 0;
long g_write_countdown = 0;
long g_allocations = 0;
long g_live_blocks = 0;
long g_live_images = 0;
long g_peak_images = 0;
std::size_t g_max_block = 0;

bool countdown_hits(long &countdown) noexcept {
  if (countdown <= 0) {
    return false;
  }
  return --countdown == 0;
}

bool allocation_should_fail(std::size_t bytes) noexcept {
  ++g_allocations;
  const bool too_large = g_max_block != 0 && bytes > g_max_block;
  return countdown_hits(g_alloc_countdown) || too_large;
}

// Blocks at least this large ask for transparent huge pages. A decoded photo,
// its crop and the decoder's planes are written once from start to end right
// after they are allocated; with 4 KiB pages every first touch is a page
// fault, which cost a large photo's decode about a third of its time.
constexpr std::size_t kHugePageMinimum = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePageSize = std::uintptr_t{2} << 20;

void advise_huge_pages(void *block, std::size_t bytes) noexcept {
  if (block == nullptr || bytes < kHugePageMinimum) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePageSize - 1);
  if (last > first) {
    // Only advice: where the kernel refuses, ordinary pages serve.
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
  }
}
} // namespace

void *heap_alloc(std::size_t bytes) noexcept {
  if (allocation_should_fail(bytes)) {
    return nullptr;
  }
  void *block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) {
    ++g_live_blocks;
    advise_huge_pages(block, bytes);
  }
  return block;
}

void *heap_calloc(std::size_t count, std::size_t size) noexcept {
  // An overflowing product counts as too large; calloc refuses it anyway.
  const std::size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  if (allocation_should_fail(bytes)) {
    return nullptr;
  }
  void *block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (block != nullptr) {
    ++g_live_blocks;
    advise_huge_pages(block, bytes);
  }
  return block;
}

void *heap_realloc(void *block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
  if (block == nullptr) {
    return heap_calloc(1, new_bytes);
  }
  if (allocation_should_fail(new_bytes)) {
    return nullptr;
  }
  auto *grown = static_cast<unsigned char *>(std::realloc(block, new_bytes == 0 ? 1 : new_bytes));
  if (grown != nullptr && new_bytes > old_bytes) {
    advise_huge_pages(grown, new_bytes);
  }
  if (grown != nullptr && new_bytes > old_bytes) {
    std::memset(grown + old_bytes, 0, new_bytes - old_bytes);
  }
  return grown;
}

void heap_free(void *block) noexcept {
  if (block != nullptr) {
    --g_live_blocks;
    std::free(block);
  }
}

bool write_should_fail() noexcept { return countdown_hits(g_write_countdown); }

namespace seam {
void fail_allocation(long nth) noexcept { g_alloc_countdown = nth; }
void fail_write(long nth) noexcept { g_write_countdown = nth; }
void limit_allocation(std::size_t max_bytes) noexcept { g_max_block = max_bytes; }
void reset() noexcept {
  g_alloc_countdown = 0;
  g_max_block = 0;
  g_write_countdown = 0;
  g_allocations = 0;
  g_peak_images = g_live_images;
}
long allocations() noexcept { return g_allocations; }
long live_blocks() noexcept { return g_live_blocks; }
long live_images() noexcept { return g_live_images; }
long peak_images() noexcept { return g_peak_images; }
void note_image_acquired() noexcept {
  if (++g_live_images > g_peak_images) {
    g_peak_images = g_live_images;
  }
}
void note_image_released() noexcept { --g_live_images; }
} // namespace seam

} // namespace tamsel::internal

// Allocation hooks for the codec, which is C.
extern "C" {
void *tsl_codec_malloc(size_t bytes) { return tamsel::internal::heap_calloc(1, bytes); }
void *tsl_codec_realloc(void *block, size_t old_bytes, size_t new_bytes) {
  return tamsel::internal::heap_realloc(block, old_bytes, new_bytes);
}
void tsl_codec_free(void *block) { tamsel::internal::heap_free(block); }
}
