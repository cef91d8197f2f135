// The points where a test build makes the library fail on purpose, counts
// what it holds or lowers the instruction set it runs. A release build
// compiles every point to nothing and keeps no state; the test and fuzz
// builds define TAMSEL_TESTING and link src/testing/test_hooks.cpp, whose
// controls are declared in src/testing/test_hooks.hpp. This header sits below
// every module, so it speaks in plain numbers only.
#pragma once

#include <climits>
#include <cstddef>

namespace tamsel::internal::test_hooks {

#if defined(TAMSEL_TESTING)
// Counts the request; true when it is to fail.
bool allocation_fails(std::size_t bytes) noexcept;
void block_acquired() noexcept;
void block_released() noexcept;
void image_acquired() noexcept;
void image_released() noexcept;
// True when this write of an output file is to fail.
bool write_fails() noexcept;
// Counts an analysis picture begun for the salient search.
void analysis_begun() noexcept;
// Counts a smart window read from the pixels its first pass kept.
void held_pass_used() noexcept;
// True when the first pass of smart is to keep no pixels, so that its
// window is decoded again.
bool holding_refused() noexcept;
// The highest instruction set (as a cpu::Isa's number) a test allows;
// INT_MAX when none is set.
int isa_ceiling() noexcept;
// The name to open for a library's SONAME: a test may name one that is
// absent or lacks its functions.
const char *library_to_open(const char *soname) noexcept;
// Changes whenever a test names another library, so that each is opened again.
int library_generation() noexcept;
#else
inline bool allocation_fails(std::size_t) noexcept { return false; }
inline void block_acquired() noexcept {}
inline void block_released() noexcept {}
inline void image_acquired() noexcept {}
inline void image_released() noexcept {}
inline bool write_fails() noexcept { return false; }
inline void analysis_begun() noexcept {}
inline void held_pass_used() noexcept {}
inline bool holding_refused() noexcept { return false; }
inline int isa_ceiling() noexcept { return INT_MAX; }
inline const char *library_to_open(const char *soname) noexcept { return soname; }
inline int library_generation() noexcept { return 0; }
#endif

} // namespace tamsel::internal::test_hooks
