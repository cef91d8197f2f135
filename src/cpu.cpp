#include "cpu.hpp"

#include "test_hooks.hpp"

namespace tamsel::internal::cpu {

Isa best_isa() noexcept {
  // Reads libgcc's model, and fills it in first if this runs before
  // libgcc's own constructor has.
  __builtin_cpu_init();
  Isa best = Isa::sse2;
  if (__builtin_cpu_supports("sse4.1") != 0) {
    best = Isa::sse41;
    if (__builtin_cpu_supports("avx2") != 0) {
      best = Isa::avx2;
    }
  }
  const int ceiling = test_hooks::isa_ceiling();
  return static_cast<int>(best) > ceiling ? static_cast<Isa>(ceiling) : best;
}

} // namespace tamsel::internal::cpu
