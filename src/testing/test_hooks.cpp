/*
 * Keeps the state behind the test hooks: the library's calls count events and ask whether to fail,
 * and the test's calls arm those faults and read the counts. Faults on the nth allocation or write
 * share one countdown that fires once and then stays off. Counts and switches are atomics, while
 * the library substitution is a pair of plain pointers followed by a generation number.
 */
#include "testing/test_hooks.hpp"

#include <atomic>
#include <climits>
#include <cstring>

#include "test_hooks.hpp"

namespace tamsel::internal::test_hooks {
namespace {
std::atomic<long> g_alloc_countdown{0};
std::atomic<long> g_write_countdown{0};
std::atomic<long> g_allocations{0};
std::atomic<long> g_live_blocks{0};
std::atomic<long> g_live_images{0};
std::atomic<long> g_peak_images{0};
std::atomic<long> g_analyses{0};
std::atomic<long> g_held_passes{0};
std::atomic<bool> g_holding_refused{false};
std::atomic<std::size_t> g_max_block{0};
std::atomic<int> g_isa_ceiling{INT_MAX};
std::atomic<int> g_library_generation{0};
// Both pointers are stored as given, without copying the text, so the caller's strings must
// outlive the substitution.
const char *g_replaced_library = nullptr;
const char *g_library_substitute = nullptr;

// True exactly once: for the call that takes a positive countdown to zero.
bool countdown_hits(std::atomic<long> &countdown) noexcept {
  // A failed exchange reloads left, so the loop ends with the value this call itself took down.
  // From 2, the first call takes 2 to 1 and returns false, the second takes 1 to 0 and returns
  // true, and later calls see 0 and change nothing.
  long left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}
} // namespace

bool allocation_fails(std::size_t bytes) noexcept {
  ++g_allocations;
  const std::size_t max_block = g_max_block.load();
  // A limit of 0 means none, and a request of exactly max_block bytes still passes.
  const bool too_large = max_block != 0 && bytes > max_block;
  // The countdown stands first so that an oversized request also uses up a step; the other way
  // round, || would skip it.
  return countdown_hits(g_alloc_countdown) || too_large;
}
void block_acquired() noexcept { ++g_live_blocks; }
void block_released() noexcept { --g_live_blocks; }
void image_acquired() noexcept {
  // The peak is only ever raised here: a failed exchange reloads it, and the loop stops once
  // another thread has stored a value at least as high.
  const long live = ++g_live_images;
  long peak = g_peak_images.load();
  while (live > peak && !g_peak_images.compare_exchange_weak(peak, live)) {
  }
}
void image_released() noexcept { --g_live_images; }
bool write_fails() noexcept { return countdown_hits(g_write_countdown); }
void analysis_begun() noexcept { ++g_analyses; }
void held_pass_used() noexcept { ++g_held_passes; }
bool holding_refused() noexcept { return g_holding_refused; }
int isa_ceiling() noexcept { return g_isa_ceiling.load(); }
const char *library_to_open(const char *soname) noexcept {
  return g_replaced_library != nullptr && std::strcmp(soname, g_replaced_library) == 0
             ? g_library_substitute
             : soname;
}
int library_generation() noexcept { return g_library_generation.load(); }

void fail_allocation(long nth) noexcept { g_alloc_countdown = nth; }
void fail_write(long nth) noexcept { g_write_countdown = nth; }
void limit_allocation(std::size_t max_bytes) noexcept { g_max_block = max_bytes; }
void reset() noexcept {
  g_alloc_countdown = 0;
  g_max_block = 0;
  g_write_countdown = 0;
  g_allocations = 0;
  g_analyses = 0;
  g_held_passes = 0;
  g_holding_refused = false;
  // Images may still be alive across a reset, so the peak restarts from their number, not from
  // zero. The live counts themselves are kept, since later releases would otherwise take them
  // below zero.
  g_peak_images = g_live_images.load();
}
long allocations() noexcept { return g_allocations; }
long live_blocks() noexcept { return g_live_blocks; }
long live_images() noexcept { return g_live_images; }
long peak_images() noexcept { return g_peak_images; }
long analyses() noexcept { return g_analyses; }
long held_passes() noexcept { return g_held_passes; }
void refuse_holding() noexcept { g_holding_refused = true; }

void limit_isa(cpu::Isa highest) noexcept { g_isa_ceiling = static_cast<int>(highest); }
void allow_every_isa() noexcept { g_isa_ceiling = INT_MAX; }

void open_library_instead(const char *soname, const char *substitute) noexcept {
  // A null substitute clears the name, which makes library_to_open return its argument again. The
  // generation rises after both pointers are set, and on a restore too.
  g_replaced_library = substitute != nullptr ? soname : nullptr;
  g_library_substitute = substitute;
  ++g_library_generation;
}

} // namespace tamsel::internal::test_hooks
