#include "workers.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "escape.hpp"

namespace tamsel::tool {
namespace {

// The CPUs of the process's affinity mask (taskset, numactl, a container's
// cpuset), or 0 when it cannot be read.
long cpus_in_affinity_mask() {
  // The mask grows with the CPUs the kernel knows of; start at 1024.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t *mask = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (mask == nullptr) {
      return 0;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    const int got = sched_getaffinity(0, bytes, mask);
    const long count = got == 0 ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (got == 0 || errno != EINVAL) {
      return count;
    }
  }
  return 0;
}

// Where the unified (v2) cgroup hierarchy is mounted, or "" without one.
std::string cgroup2_mount() {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    std::string type;
    if (fields >> device >> point >> type && type == "cgroup2") {
      return point;
    }
  }
  return "";
}

// The CPUs' worth of time the process's cgroup and every cgroup above it
// allow ("QUOTA PERIOD" in cpu.max, rounded up), or 0 when none sets a quota.
long cpus_in_cgroup_quota() {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) {
    return 0;
  }
  std::string group;
  std::ifstream membership("/proc/self/cgroup");
  for (std::string line; std::getline(membership, line);) {
    if (line.starts_with("0::")) {
      group = line.substr(3);
    }
  }
  if (group.empty() || group.front() != '/') {
    return 0;
  }
  long fewest = 0;
  for (;;) {
    std::ifstream limit(mount + (group == "/" ? "" : group) + "/cpu.max");
    std::string quota;
    long period = 0;
    if (limit >> quota >> period && quota != "max" && period > 0) {
      char *end = nullptr;
      const long long quota_us = std::strtoll(quota.c_str(), &end, 10);
      if (end != quota.c_str() && *end == '\0' && quota_us > 0) {
        const long cpus = static_cast<long>((quota_us + period - 1) / period);
        fewest = fewest == 0 ? cpus : std::min(fewest, cpus);
      }
    }
    if (group == "/") {
      return fewest;
    }
    const std::size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

} // namespace

int worker_count(int requested) {
  if (requested > 0) {
    return requested;
  }
  long cpus = cpus_in_affinity_mask();
  if (cpus <= 0) {
    cpus = sysconf(_SC_NPROCESSORS_ONLN);
  }
  const long quota = cpus_in_cgroup_quota();
  if (quota > 0 && (cpus <= 0 || quota < cpus)) {
    cpus = quota;
  }
  return cpus > 0 ? static_cast<int>(std::min<long>(cpus, 1 << 20)) : 1;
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
