// The format libraries (libwebp, libheif, libtiff) are opened on the first
// file that needs one rather than when the process starts: linked, they
// cost every process that loads libtamsel or runs the tool their relocations
// and load-time set-up (libheif's HEVC decoder builds its tables then), a
// few milliseconds and megabytes whether it reads such a file or not.
//
// Each is opened by the SONAME of the package the build compiled against
// (so the functions' types are the headers'), with RTLD_NOW | RTLD_LOCAL, at
// most once per process whatever the number of threads, and stays open.
// The functions the library calls are looked up into a table, all at once:
// a library that lacks one is as unusable as a missing library, and every
// file that needs it fails with the same one-line reason.
#pragma once

#include <pthread.h>

#include <atomic>

#include <dlfcn.h>

namespace tamsel::internal {

struct LoadedLibrary {
  const char *soname;
  // Looks every function up in the opened library and, when all are there,
  // fills the caller's table. Returns null, or the name of a missing one.
  const char *(*resolve)(void *handle);
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // 0 until the first attempt; then odd when the table is usable.
  std::atomic<int> state{0};
  // Why the library cannot be used.
  char failure[192] = {};
};

// Opens the library and fills its table on the first call; true when the
// table may be used. After false, library_failure gives the reason.
bool library_ready(LoadedLibrary &library) noexcept;

// "<soname> is not installed", "<soname> cannot be loaded (<why>)" or
// "<soname> has no <function>"; empty while the library is usable.
const char *library_failure(const LoadedLibrary &library) noexcept;

// A table slot for the function name declares (its own type from the
// library's header, so no call can disagree with it). The name is the
// member's, which parentheses would not declare.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TAMSEL_FUNCTION_SLOT(name) decltype(&::name) name = nullptr;

// One lookup of a resolve function: handle is the opened library, found the
// table being filled; returns the name of a missing function.
#define TAMSEL_FIND_FUNCTION(name)                                                                 \
  if (!::tamsel::internal::find_function(handle, #name, found.name)) {                             \
    return #name;                                                                                  \
  }

// Looks name up into slot; false when the library has no such function.
template <typename Function>
bool find_function(void *handle, const char *name, Function &slot) noexcept {
  void *address = dlsym(handle, name);
  slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

} // namespace tamsel::internal
