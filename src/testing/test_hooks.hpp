// The controls of the test hooks (src/test_hooks.hpp), linked into the test
// and fuzz builds only (the library's objects are compiled with
// TAMSEL_TESTING there). The counters are atomic, so tests that run the
// library on several threads see every block; the faults themselves are
// meant for one thread at a time.
#pragma once

#include <cstddef>

#include "cpu.hpp"

namespace tamsel::internal::test_hooks {

// Makes the nth allocation from now fail (1 = the next one); 0 disables.
void fail_allocation(long nth) noexcept;
// Makes every allocation of more than max_bytes fail, as under a bound on the
// process's memory; 0 disables.
void limit_allocation(std::size_t max_bytes) noexcept;
// Makes the nth output-file write from now fail; 0 disables.
void fail_write(long nth) noexcept;
// Disables every fault, zeroes the allocation count and restarts the peak.
// The instruction set limit stays.
void reset() noexcept;
// Allocations requested since the last reset (failed ones included).
long allocations() noexcept;
// Blocks allocated through the heap module and not yet released.
long live_blocks() noexcept;
// Pixel buffers owned by an Image right now, and the most at once since reset.
long live_images() noexcept;
long peak_images() noexcept;
// Analysis pictures the salient search began (from streamed rows or a whole
// picture) since the last reset.
long analyses() noexcept;
// Smart windows read from the pixels the first pass kept, since the last
// reset.
long held_passes() noexcept;
// Makes the first pass of smart keep no pixels (until reset), so that the
// window is decoded again as where they would be too many.
void refuse_holding() noexcept;

// Makes cpu::best_isa() answer at most `highest`, so that a test reaches the
// kernels of every set this CPU has through the library's own entry points
// (a set above the CPU's own changes nothing); allow_every_isa() lifts it.
void limit_isa(cpu::Isa highest) noexcept;
void allow_every_isa() noexcept;

// Makes the library open substitute (a SONAME or a path) where it would open
// soname, from its next use of that library on; a null substitute restores
// soname. Meant for one thread at a time: a library in use on another thread
// is opened again under it.
void open_library_instead(const char *soname, const char *substitute) noexcept;

} // namespace tamsel::internal::test_hooks
