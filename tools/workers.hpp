// Worker processes for runs of many files. The library keeps one error slot
// per process by design, so work is spread over processes, not threads; what
// they share lives in anonymous shared memory mapped before the fork.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tamsel::tool {

// The number of workers for -j N: N itself, or for 0 one per CPU the process
// may run on (its affinity mask, bounded by a cgroup v2 CPU quota).
int worker_count(int requested);

// Zeroed memory shared with every process forked afterwards; never null
// (the tool stops with a message when the system has no memory to give).
void *shared_block(std::size_t bytes);

template <typename T> T *shared_new(std::size_t count = 1) {
  void *block = shared_block(sizeof(T) * count);
  T *items = static_cast<T *>(block);
  for (std::size_t i = 0; i < count; ++i) {
    new (items + i) T();
  }
  return items;
}

// Runs work(index) for index 0..count-1, each in a process of its own when
// count > 1 (in this process when it is 1), and waits for all of them. work
// must take its files from shared state as it goes, so that fewer workers
// (when fork fails) still do everything. Returns false when a worker ended
// by a signal.
bool run_in_workers(int count, const std::function<void(int index)> &work);

// A set of names that several processes fill at once: each name is taken by
// the first process that asks for it. A name is held as a 64-bit hash, so two
// different names are taken as one with a chance of about n^2 / 2^64.
class ClaimTable {
public:
  // A table in shared memory with room for at least expected names.
  static ClaimTable *create(std::size_t expected);

  // Takes name for owner (any value but 0). Returns owner when the name was
  // free, the earlier owner's value otherwise, and owner when the table is
  // full (nothing is refused for want of room).
  std::uint64_t take(std::string_view name, std::uint64_t owner);

  static std::uint64_t hash(std::string_view text);

private:
  struct Slot {
    std::atomic<std::uint64_t> key;
    std::atomic<std::uint64_t> owner;
  };
  std::size_t capacity_ = 0; // a power of two
  Slot *slots_ = nullptr;
};

} // namespace tamsel::tool
