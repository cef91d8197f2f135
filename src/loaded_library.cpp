#include "loaded_library.hpp"

#include <cstdio>
#include <cstring>

#include "test_hooks.hpp"

namespace tamsel::internal {

namespace {

// Opens name and has the library's table filled; false with the reason in
// library.failure.
bool load(LoadedLibrary &library, const char *name) noexcept {
  dlerror();
  void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    // The loader names the file it could not find first: the library
    // itself when it is absent, else one of its own dependencies.
    static constexpr char kNotFound[] = ": cannot open shared object file";
    const std::size_t length = std::strlen(name);
    if (why == nullptr || (std::strncmp(why, name, length) == 0 &&
                           std::strncmp(why + length, kNotFound, sizeof kNotFound - 1) == 0)) {
      std::snprintf(library.failure, sizeof library.failure, "%s is not installed", name);
    } else {
      std::snprintf(library.failure, sizeof library.failure, "%s cannot be loaded (%s)", name, why);
    }
    return false;
  }
  const char *missing = library.resolve(handle);
  if (missing != nullptr) {
    std::snprintf(library.failure, sizeof library.failure, "%s has no %s", name, missing);
    dlclose(handle);
    return false;
  }
  library.failure[0] = '\0';
  return true;
}

} // namespace

bool library_ready(LoadedLibrary &library) noexcept {
  // A state is the attempt it records (its generation, which only a test
  // build changes) times two, plus one when the table is usable.
  const int attempt = (test_hooks::library_generation() + 1) * 2;
  int state = library.state.load(std::memory_order_acquire);
  if ((state & ~1) != attempt) {
    pthread_mutex_lock(&library.lock);
    state = library.state.load(std::memory_order_relaxed);
    if ((state & ~1) != attempt) {
      const bool usable = load(library, test_hooks::library_to_open(library.soname));
      state = attempt | (usable ? 1 : 0);
      library.state.store(state, std::memory_order_release);
    }
    pthread_mutex_unlock(&library.lock);
  }
  return (state & 1) != 0;
}

const char *library_failure(const LoadedLibrary &library) noexcept {
  return (library.state.load(std::memory_order_acquire) & 1) != 0 ? "" : library.failure;
}

} // namespace tamsel::internal
