// The library's one allocation entry point. Every heap block, stb's
// too, comes from here, so that the production policy (zeroed growth, no
// stale bytes in a picture) holds everywhere and a test build can make any
// chosen allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal {

void *heap_alloc(std::size_t bytes) noexcept;
// The same, for a block the caller writes whole at once (a file's bytes, a
// picture being filled): its pages are mapped up front rather than faulted
// in one by one. Never for a block that may stay mostly untouched, whose
// pages would then be held for nothing.
void *heap_alloc_written(std::size_t bytes) noexcept;
// Zero-filled block of count * size bytes (overflow-checked like calloc).
void *heap_calloc(std::size_t count, std::size_t size) noexcept;
// Grows or shrinks a block; the bytes beyond old_bytes are zeroed, so that no
// stale heap contents can ever reach a picture.
void *heap_realloc(void *block, std::size_t old_bytes, std::size_t new_bytes) noexcept;
void heap_free(void *block) noexcept;

// Hands out the consecutive parts of one block, each as many bytes as asked
// for, so that several arrays live in one allocation.
class BlockParts {
public:
  explicit BlockParts(unsigned char *block) noexcept : next_(block) {}
  unsigned char *take(std::int64_t bytes) noexcept {
    unsigned char *part = next_;
    next_ += bytes;
    return part;
  }

private:
  unsigned char *next_;
};

} // namespace tamsel::internal
