// Blocks for data written whole at once: every byte usable at each size on
// either side of the edges where they are prefaulted and where they are
// aligned for huge pages; failures injected and bounds on the process's
// memory refuse them as they refuse any block; each is released once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "heap.hpp"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;

constexpr std::size_t kPrefaulted = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

const std::size_t kSizes[] = {0,
                              1,
                              kPrefaulted - 1,
                              kPrefaulted,
                              kHugePage - 1,
                              kHugePage,
                              kHugePage + 1,
                              3 * kHugePage + 4093};

TEST(HeapWritten, EveryByteOfEachSizeHoldsWhatIsWritten) {
  for (const std::size_t size : kSizes) {
    test_hooks::reset();
    const long blocks = test_hooks::live_blocks();
    auto *block = static_cast<unsigned char *>(heap_alloc_written(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(test_hooks::live_blocks(), blocks + 1) << size;
    if (size >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePage, 0U) << size;
    }
    for (std::size_t i = 0; i < size; ++i) {
      block[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) {
      wrong += block[i] != static_cast<unsigned char>(i * 131 + (i >> 12)) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0U) << size;
    heap_free(block);
    EXPECT_EQ(test_hooks::live_blocks(), blocks) << size;
  }
}

TEST(HeapWritten, InjectedFailuresAndMemoryBoundsRefuseEachSize) {
  for (const std::size_t size : kSizes) {
    test_hooks::reset();
    const long blocks = test_hooks::live_blocks();
    test_hooks::fail_allocation(1);
    EXPECT_EQ(heap_alloc_written(size), nullptr) << size;
    EXPECT_EQ(test_hooks::live_blocks(), blocks) << size;
    if (size > 1) {
      test_hooks::reset();
      test_hooks::limit_allocation(size - 1);
      EXPECT_EQ(heap_alloc_written(size), nullptr) << size;
      test_hooks::reset();
      test_hooks::limit_allocation(size);
      void *block = heap_alloc_written(size);
      EXPECT_NE(block, nullptr) << size;
      heap_free(block);
    }
    test_hooks::reset();
    EXPECT_EQ(test_hooks::live_blocks(), blocks) << size;
  }
}

} // namespace
