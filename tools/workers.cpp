#include "workers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "escape.hpp"

namespace tamsel::tool {

int worker_count(int requested) {
  if (requested > 0) {
    return requested;
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

void *shared_block(std::size_t bytes) {
  void *block = mmap(nullptr, bytes > 0 ? bytes : 1, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    print_message("out of memory for the workers' shared state");
    std::exit(1);
  }
  return block;
}

bool run_in_workers(int count, const std::function<void(int index)> &work) {
  if (count <= 1) {
    work(0);
    return true;
  }
  std::fflush(nullptr); // nothing buffered may be written twice
  // The workers are the tool's only children, so waiting for any child
  // waits for them; no list of them is kept (a forked worker would carry a
  // copy of it on its heap).
  int started = 0;
  bool all_ran = true;
  for (int index = 0; index < count; ++index) {
    const pid_t child = fork();
    if (child == 0) {
      work(index);
      std::fflush(nullptr);
      _exit(0);
    }
    if (child < 0) {
      // Files are handed out as workers ask for them, so the workers already
      // started take over those of the missing ones.
      if (started == 0) {
        work(0);
        return true;
      }
      break;
    }
    ++started;
  }
  while (started > 0) {
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    --started;
    all_ran = all_ran && WIFEXITED(status);
  }
  return all_ran;
}

ClaimTable *ClaimTable::create(std::size_t expected) {
  std::size_t capacity = 1024;
  while (capacity < expected * 4 && capacity < (std::size_t{1} << 40)) {
    capacity *= 2;
  }
  auto *table = shared_new<ClaimTable>();
  table->capacity_ = capacity;
  table->slots_ = static_cast<Slot *>(shared_block(sizeof(Slot) * capacity));
  return table;
}

std::uint64_t ClaimTable::hash(std::string_view text) {
  std::uint64_t value = 14695981039346656037ULL; // FNV-1a
  for (const char c : text) {
    value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return value | 1; // 0 marks a free slot
}

std::uint64_t ClaimTable::take(std::string_view name, std::uint64_t owner) {
  const std::uint64_t key = hash(name);
  for (std::size_t probe = 0; probe < capacity_; ++probe) {
    Slot &slot = slots_[(key + probe) & (capacity_ - 1)];
    std::uint64_t found = 0;
    if (slot.key.compare_exchange_strong(found, key)) {
      slot.owner.store(owner);
      return owner;
    }
    if (found == key) {
      // The taker stores its value right after the key.
      std::uint64_t earlier = 0;
      while ((earlier = slot.owner.load()) == 0) {
      }
      return earlier;
    }
  }
  return owner;
}

} // namespace tamsel::tool
