// The error slot and the lifecycle calls, checked on a freshly loaded copy of
// the shared library so that "before any call" really is before any call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "support.hpp"
#include "tamsel.h"

namespace {

// Loads the library on construction and unloads it on destruction. A failed load leaves handle
// null, so check it before calling get; pointers from get must not be used once this object is
// gone.
struct SharedLibrary {
  void *handle = dlopen(TAMSEL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~SharedLibrary() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
  // Fn must match the exported C signature, since the cast checks nothing. An unknown name gives a
  // null pointer.
  template <typename Fn> Fn get(const char *name) const {
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
};

TEST(ErrorSlot, FreshLibraryStartsEmptyAndLifecycleCallsEmptyIt) {
  SharedLibrary lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto last_error = lib.get<const char *(*)()>("tamsel_last_error");
  auto init = lib.get<int (*)()>("tamsel_init");
  auto cleanup = lib.get<void (*)()>("tamsel_cleanup");
  auto square = lib.get<int (*)(const char *, const char *, int)>("tamsel_square");
  ASSERT_TRUE(last_error && init && cleanup && square);

  const char *slot = last_error();
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "");

  // Fills the slot first, so that the empty string after init shows a message being cleared.
  EXPECT_EQ(square(nullptr, "x.png", 8), 0);
  EXPECT_STREQ(last_error(), "square: NULL input/output");
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(init(), 1);
  EXPECT_STREQ(last_error(), "");

  EXPECT_EQ(square("a", "b", 0), 0);
  EXPECT_STREQ(last_error(), "square: size 0 out of range 1..4096");
  cleanup();
  EXPECT_STREQ(last_error(), "");
  cleanup();
  EXPECT_EQ(init(), 1);
  // Both sides are char pointers, so this compares addresses, not text.
  EXPECT_EQ(last_error(), slot) << "the slot is always the same buffer";
}

TEST(ErrorSlot, MessagesAreCutAt511Bytes) {
  const std::string long_text(1000, 'x');
  tamsel::internal::set_err("%s", long_text.c_str());
  EXPECT_EQ(std::string(tamsel_last_error()), long_text.substr(0, 511));

  // Through an operation: a long source path in the decoder's message.
  const std::string path = "/nonexistent/" + std::string(600, 'p') + ".png";
  EXPECT_EQ(tamsel_square(path.c_str(), "/tmp/never.png", 16), 0);
  // The prefix up to the quote takes 15 bytes, leaving 496 of the 617-byte path, so the cut falls
  // among the p's and the reason is lost.
  const std::string full = "cannot decode '" + path + "': can't fopen";
  EXPECT_EQ(std::string(tamsel_last_error()), full.substr(0, 511));
}

TEST(ErrorSlot, SecondFailureReplacesFirstAndSuccessEmptiesIt) {
  tamsel::test::TempDir dir;
  const std::string source = dir.file("src.png");
  tamsel::test::write_png(source, 4, 4, tamsel::test::distinct_pixels(4, 4));

  EXPECT_EQ(tamsel_square(nullptr, nullptr, 1), 0);
  // The first message is left unread, so this failure has to overwrite a slot that is already
  // full.
  EXPECT_EQ(tamsel_aspect("a", "b", 5, 9), 0);
  EXPECT_STREQ(tamsel_last_error(), "aspect: ratio 9 out of range 0..3");

  EXPECT_EQ(tamsel_square(source.c_str(), dir.file("out.png").c_str(), 2), 1);
  EXPECT_STREQ(tamsel_last_error(), "");
}

} // namespace
