// Every heap block of the library, and every write of an output file, goes
// through here, so that a test can make a chosen allocation or write fail
// and check that the failure is reported and nothing leaks. The counters cost
// one increment per call; nothing here is exported from the shared library.
// Blocks of 4 MiB and more, the decoder's among them, ask for transparent huge
// pages, so that writing a fresh block faults 2 MiB at a time.
#pragma once

#include <cstddef>

namespace tamsel::internal {

void *heap_alloc(std::size_t bytes) noexcept;
// Zero-filled block of count * size bytes (overflow-checked like calloc).
void *heap_calloc(std::size_t count, std::size_t size) noexcept;
// Grows or shrinks a block; the bytes beyond old_bytes are zeroed, so that no
// stale heap contents can ever reach a picture.
void *heap_realloc(void *block, std::size_t old_bytes, std::size_t new_bytes) noexcept;
void heap_free(void *block) noexcept;

// True when the next write of an output file is to fail.
bool write_should_fail() noexcept;

// Test controls.
namespace seam {
// Makes the nth allocation from now fail (1 = the next one); 0 disables.
void fail_allocation(long nth) noexcept;
// Makes every allocation of more than max_bytes fail, as under a bound on the
// process's memory; 0 disables.
void limit_allocation(std::size_t max_bytes) noexcept;
// Makes the nth output-file write from now fail; 0 disables.
void fail_write(long nth) noexcept;
// Disables every fault, zeroes the allocation count and restarts the peak.
void reset() noexcept;
// Allocations requested since the last reset (failed ones included).
long allocations() noexcept;
// Blocks allocated through the seam and not yet released.
long live_blocks() noexcept;
// Pixel buffers owned by an Image right now, and the most at once since reset.
long live_images() noexcept;
long peak_images() noexcept;
void note_image_acquired() noexcept;
void note_image_released() noexcept;
} // namespace seam

} // namespace tamsel::internal
