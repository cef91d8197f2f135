// The points where a test build makes the library fail on purpose or counts
// what it holds. A release build compiles every point to nothing and keeps no
// state; the test and fuzz builds define TAMSEL_TESTING and link the fault
// injector (src/testing/), whose controls are in src/testing/fault_injection.hpp.
#pragma once

#include <cstddef>

namespace tamsel::internal {

enum class ResamplePath;

namespace fault_points {

#if defined(TAMSEL_TESTING)
// Counts the request; true when it is to fail.
bool allocation_fails(std::size_t bytes) noexcept;
void block_acquired() noexcept;
void block_released() noexcept;
void image_acquired() noexcept;
void image_released() noexcept;
// True when this write of an output file is to fail.
bool write_fails() noexcept;
// The resampler path a test asked for; automatic when none.
ResamplePath resample_path() noexcept;
#else
inline bool allocation_fails(std::size_t) noexcept { return false; }
inline void block_acquired() noexcept {}
inline void block_released() noexcept {}
inline void image_acquired() noexcept {}
inline void image_released() noexcept {}
inline bool write_fails() noexcept { return false; }
#endif

} // namespace fault_points
} // namespace tamsel::internal
