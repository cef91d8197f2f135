// The format libraries are opened on first use: a file whose library is
// absent, lacks a function or cannot be loaded fails with one line naming
// that library, writes nothing (no thumbnail, nothing on the standard
// streams), and leaves every other format working; once the library is
// there again the same file decodes, also when many threads meet it first
// at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

namespace hooks = tamsel::internal::test_hooks;
using tamsel::test::exists;
using tamsel::test::TempDir;

std::string fixture(const char *name) { return std::string(TAMSEL_FORMAT_FIXTURES) + "/" + name; }

// Opens substitute instead of soname for as long as it lives.
class Substitute {
public:
  Substitute(const char *soname, const std::string &substitute) : soname_(soname) {
    hooks::open_library_instead(soname_, substitute.c_str());
  }
  ~Substitute() { hooks::open_library_instead(soname_, nullptr); }
  Substitute(const Substitute &) = delete;
  Substitute &operator=(const Substitute &) = delete;

private:
  const char *soname_;
};

// What the square call left: its result, message and standard streams.
struct Outcome {
  int result;
  std::string message;
  std::string streams;
};

Outcome square(const std::string &in, const std::string &out) {
  Outcome outcome{0, "", ""};
  outcome.streams = tamsel::test::captured_streams([&] {
    outcome.result = tamsel_square(in.c_str(), out.c_str(), 16);
    outcome.message = tamsel_last_error();
  });
  return outcome;
}

struct Case {
  const char *file;
  const char *soname; // the library a thumbnail of file needs
};

const Case kCases[] = {
    {"heic_8bit.heic", TAMSEL_LIBHEIF_SONAME},
    {"avif_8bit.avif", TAMSEL_LIBHEIF_SONAME},
    {"tiff_rgb_strips.tif", TAMSEL_LIBTIFF_SONAME},
    {"webp_lossy.webp", TAMSEL_LIBWEBP_SONAME},
    {"webp_animated.webp", TAMSEL_LIBWEBP_SONAME},
    {"webp_animated.webp", TAMSEL_LIBWEBPDEMUX_SONAME},
};

TEST(LoadedLibrary, AFileWhoseLibraryCannotBeUsedFailsWithALineNamingIt) {
  TempDir dir;
  const std::string not_elf = dir.file("libnot-elf.so.1");
  tamsel::test::write_text(not_elf, "not a shared object\n");
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " without " + c.soname);
    const std::string in = fixture(c.file);
    const std::string absent = std::string("libabsent-") + c.soname;
    struct Failure {
      std::string substitute;
      std::string reason_start;
    };
    const Failure failures[] = {
        {absent, absent + " is not installed"},
        // Present, but not the library: the first function looked up is missing.
        {"libz.so.1", "libz.so.1 has no "},
        {not_elf, not_elf + " cannot be loaded (" + not_elf + ": "},
    };
    for (const Failure &f : failures) {
      SCOPED_TRACE(f.substitute);
      const std::string out = dir.file("out.png");
      Outcome outcome;
      {
        Substitute substitute(c.soname, f.substitute);
        outcome = square(in, out);
      }
      EXPECT_EQ(outcome.result, 0);
      EXPECT_TRUE(outcome.message.starts_with("cannot decode '" + in + "': " + f.reason_start))
          << outcome.message;
      EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << outcome.message;
      EXPECT_EQ(outcome.streams, "");
      EXPECT_FALSE(exists(out));
    }
    // With the library back, the same file makes its thumbnail.
    const Outcome outcome = square(in, dir.file("again.png"));
    EXPECT_EQ(outcome.result, 1) << outcome.message;
    EXPECT_TRUE(exists(dir.file("again.png")));
  }
}

TEST(LoadedLibrary, EachFormatNeedsOnlyItsOwnLibraries) {
  TempDir dir;
  const std::string png = dir.file("in.png");
  tamsel::test::write_png(png, 20, 12, tamsel::test::distinct_pixels(20, 12));
  const char *sonames[] = {TAMSEL_LIBHEIF_SONAME, TAMSEL_LIBTIFF_SONAME, TAMSEL_LIBWEBP_SONAME,
                           TAMSEL_LIBWEBPDEMUX_SONAME};
  for (const char *soname : sonames) {
    SCOPED_TRACE(soname);
    Substitute substitute(soname, std::string("libabsent-") + soname);
    for (const char *file : {"heic_8bit.heic", "avif_8bit.avif", "tiff_rgb_strips.tif",
                             "webp_lossy.webp", "webp_animated.webp"}) {
      bool needed = false;
      for (const Case &c : kCases) {
        needed = needed || (std::string(c.file) == file && std::string(c.soname) == soname);
      }
      if (needed) {
        continue;
      }
      SCOPED_TRACE(file);
      const Outcome outcome = square(fixture(file), dir.file("out.png"));
      EXPECT_EQ(outcome.result, 1) << outcome.message;
      std::remove(dir.file("out.png").c_str());
    }
    const Outcome outcome = square(png, dir.file("out.png"));
    EXPECT_EQ(outcome.result, 1) << outcome.message;
    std::remove(dir.file("out.png").c_str());
  }
}

TEST(LoadedLibrary, AWebpDestinationWithoutLibwebpFailsWithALineNamingIt) {
  TempDir dir;
  const std::string png = dir.file("in.png");
  tamsel::test::write_png(png, 20, 12, tamsel::test::distinct_pixels(20, 12));
  const std::string absent = std::string("libabsent-") + TAMSEL_LIBWEBP_SONAME;
  {
    Substitute substitute(TAMSEL_LIBWEBP_SONAME, absent);
    const Outcome outcome = square(png, dir.file("out.webp"));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.message,
              "cannot encode '" + dir.file("out.webp") + "': " + absent + " is not installed");
    EXPECT_EQ(outcome.streams, "");
    EXPECT_EQ(tamsel::test::names_in(dir.path()), std::vector<std::string>{"in.png"});
  }
  const Outcome outcome = square(png, dir.file("out.webp"));
  EXPECT_EQ(outcome.result, 1) << outcome.message;
  EXPECT_TRUE(exists(dir.file("out.webp")));
}

TEST(LoadedLibrary, ThreadsMeetingALibraryFirstAtOnceAllGetIt) {
  TempDir dir;
  const Case cases[] = {{"heic_8bit.heic", TAMSEL_LIBHEIF_SONAME},
                        {"tiff_rgba_tiles.tif", TAMSEL_LIBTIFF_SONAME},
                        {"webp_animated.webp", TAMSEL_LIBWEBPDEMUX_SONAME}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // Has every library opened again on its next use.
    hooks::open_library_instead(c.soname, nullptr);
    constexpr int kThreads = 8;
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string out = dir.file(std::to_string(t) + ".png");
        results[static_cast<std::size_t>(t)] =
            tamsel_square(fixture(c.file).c_str(), out.c_str(), 16);
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
  }
}

} // namespace
