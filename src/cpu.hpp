// The instruction sets the library has kernels for, and the one this CPU
// runs. Every kernel family takes the set as an argument: a stage asks once,
// at its entry, and passes the answer down, so that no row or block asks the
// CPU again and a test can run each set on the same input.
#pragma once

#include <cstdint>

// The attributes that compile one function for a set beyond the x86-64
// baseline; such a function is called only when best_isa() allows it.
#define TAMSEL_TARGET_SSE41 __attribute__((target("sse4.1")))
#define TAMSEL_TARGET_AVX2 __attribute__((target("avx2")))

namespace tamsel::internal::cpu {

// Each set includes the ones before it. SSE2 is part of x86-64 and always
// there; every set gives the same bytes, only faster.
enum class Isa : std::uint8_t { sse2, sse41, avx2 };

// The best set this CPU and the system (which must save the AVX registers)
// both support. The features are read from the model libgcc fills in once
// when the library is loaded, so the answer never changes within a process.
// A test build may lower it (testing/test_hooks.hpp).
Isa best_isa() noexcept;

// Whether kernels of `wanted` may run where `chosen` was chosen.
constexpr bool has(Isa chosen, Isa wanted) noexcept { return chosen >= wanted; }

} // namespace tamsel::internal::cpu
