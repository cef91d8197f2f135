#include "heap.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "test_hooks.hpp"

namespace tamsel::internal {

void *heap_alloc(std::size_t bytes) noexcept {
  if (test_hooks::allocation_fails(bytes)) {
    return nullptr;
  }
  void *block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) {
    test_hooks::block_acquired();
  }
  return block;
}

namespace {

// Below this a block mostly lands in pages the heap already holds.
constexpr std::size_t kPrefaultFrom = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Maps the block's whole pages in one call instead of one fault per page
// as they are first written. Only a hint: where the kernel declines,
// the pages fault in as before.
void prefault(void *block, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
  }
#else
  (void)block;
  (void)bytes;
#endif
}

} // namespace

void *heap_alloc_written(std::size_t bytes) noexcept {
  if (bytes < kHugePage) {
    void *block = heap_alloc(bytes);
    if (block != nullptr && bytes >= kPrefaultFrom) {
      prefault(block, bytes);
    }
    return block;
  }
  if (test_hooks::allocation_fails(bytes)) {
    return nullptr;
  }
  // Aligned to a huge page, so that the kernel may back it with few large
  // pages rather than many small ones.
  void *block = nullptr;
  if (posix_memalign(&block, kHugePage, bytes) != 0) {
    return nullptr;
  }
  test_hooks::block_acquired();
#if defined(MADV_HUGEPAGE)
  (void)madvise(block, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
  prefault(block, bytes);
  return block;
}

void *heap_calloc(std::size_t count, std::size_t size) noexcept {
  // An overflowing product counts as too large; calloc refuses it anyway.
  const std::size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  if (test_hooks::allocation_fails(bytes)) {
    return nullptr;
  }
  void *block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (block != nullptr) {
    test_hooks::block_acquired();
  }
  return block;
}

void *heap_realloc(void *block, std::size_t old_bytes, std::size_t new_bytes) noexcept {
  if (block == nullptr) {
    return heap_calloc(1, new_bytes);
  }
  if (test_hooks::allocation_fails(new_bytes)) {
    return nullptr;
  }
  auto *grown = static_cast<unsigned char *>(std::realloc(block, new_bytes == 0 ? 1 : new_bytes));
  if (grown != nullptr && new_bytes > old_bytes) {
    std::memset(grown + old_bytes, 0, new_bytes - old_bytes);
  }
  return grown;
}

void heap_free(void *block) noexcept {
  if (block != nullptr) {
    test_hooks::block_released();
    std::free(block);
  }
}

} // namespace tamsel::internal

// Allocation hooks for stb, which is C.
extern "C" {
void *tsl_codec_malloc(size_t bytes) { return tamsel::internal::heap_calloc(1, bytes); }
void *tsl_codec_realloc(void *block, size_t old_bytes, size_t new_bytes) {
  return tamsel::internal::heap_realloc(block, old_bytes, new_bytes);
}
void tsl_codec_free(void *block) { tamsel::internal::heap_free(block); }
}
