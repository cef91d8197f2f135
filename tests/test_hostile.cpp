// Hostile input: malformed files, decompression bombs under a memory bound,
// truncated files whose missing pixels must be deterministic, and paths that
// are no files. Every failure is 0 with a catalogue message, leaves no file and
// leaks nothing; every success writes a thumbnail of the requested size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "image_io.hpp"
#include "reference_pipeline.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAMSEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSEL_ASAN 1
#endif
#endif

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::TempDir;

struct Call {
  const char *label;
  int (*run)(const std::string &source, const std::string &destination);
  const char *destination_name;
  int w, h; // size of a successful thumbnail
};

const Call kCalls[] = {
    {"square",
     [](const std::string &s, const std::string &d) {
       return tamsel_square(s.c_str(), d.c_str(), 6);
     },
     "t.png", 6, 6},
    {"aspect",
     [](const std::string &s, const std::string &d) {
       return tamsel_aspect(s.c_str(), d.c_str(), 8, 3);
     },
     "t.jpg", 8, 5},
    {"smart",
     [](const std::string &s, const std::string &d) {
       return tamsel_smart(s.c_str(), d.c_str(), 5, 7);
     },
     "t.bmp", 5, 7},
};

std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string replace_source(std::string text, const std::string &source) {
  const std::size_t at = text.find("{src}");
  if (at != std::string::npos) {
    text.replace(at, 5, source);
  }
  return text;
}

// Runs one call on source and checks the outcome; expectation as in the
// corpus manifest ("ok", "any", "fail" or "fail:<message>").
void check_call(const Call &call, const std::string &source, const std::string &expectation,
                const std::string &out_dir) {
  const std::string destination = out_dir + "/" + call.destination_name;
  const long blocks_before = test_hooks::live_blocks();
  const long images_before = test_hooks::live_images();
  const int ok = call.run(source, destination);
  const std::string message = tamsel_last_error();
  SCOPED_TRACE(std::string(call.label) + " on " + source + ": " + message);
  EXPECT_EQ(test_hooks::live_blocks(), blocks_before) << "a block leaked";
  EXPECT_EQ(test_hooks::live_images(), images_before) << "a pixel buffer leaked";
  if (expectation == "ok") {
    EXPECT_EQ(ok, 1) << "a valid file was refused";
  }
  if (ok == 1) {
    EXPECT_NE(expectation.substr(0, 4), "fail") << "a file that must fail was accepted";
    EXPECT_EQ(message, "");
    const tamsel::test::Picture thumb = tamsel::test::decode(destination);
    EXPECT_EQ(thumb.w, call.w);
    EXPECT_EQ(thumb.h, call.h);
  } else {
    ASSERT_EQ(ok, 0);
    EXPECT_TRUE(tamsel::test::in_catalogue(message.c_str())) << "not a catalogue message";
    if (expectation.starts_with("fail:")) {
      EXPECT_EQ(message, replace_source(expectation.substr(5), source));
    }
  }
  std::vector<std::string> left = entries(out_dir);
  if (ok == 1) {
    EXPECT_EQ(left, std::vector<std::string>{call.destination_name});
  } else {
    EXPECT_TRUE(left.empty()) << "a failed call left " << left.front();
  }
  std::filesystem::remove_all(out_dir);
  std::filesystem::create_directory(out_dir);
}

TEST(Hostile, MalformedCorpusFailsCleanlyOrGivesAThumbnail) {
  std::ifstream manifest(std::string(TAMSEL_HOSTILE_CORPUS) + "/MANIFEST");
  ASSERT_TRUE(manifest) << "corpus missing: " << TAMSEL_HOSTILE_CORPUS;
  TempDir dir;
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  int files = 0;
  for (std::string line; std::getline(manifest, line);) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string source = std::string(TAMSEL_HOSTILE_CORPUS) + "/" + line.substr(0, tab);
    for (const Call &call : kCalls) {
      check_call(call, source, line.substr(tab + 1), out);
    }
    ++files;
  }
  EXPECT_GT(files, 100);
}

TEST(Hostile, PathsThatAreNoImageFiles) {
  TempDir dir;
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  const std::string folder = dir.file("folder.png");
  std::filesystem::create_directory(folder);
  for (const Call &call : kCalls) {
    check_call(call, folder, "fail", out);
    check_call(call, dir.file("missing.png"), "fail:cannot decode '{src}': can't fopen", out);
  }

  // A destination below a regular file cannot be created, whoever runs this
  // (file permissions do not stop root, a path through a file does).
  const std::string source = dir.file("source.png");
  tamsel::test::write_png(source, 9, 7, tamsel::test::distinct_pixels(9, 7));
  const std::string blocker = dir.file("blocker");
  tamsel::test::write_text(blocker, "a regular file");
  for (const Call &call : kCalls) {
    const std::string destination = blocker + "/" + call.destination_name;
    const long blocks_before = test_hooks::live_blocks();
    const int ok = call.run(source, destination);
    EXPECT_EQ(ok, 0) << call.label;
    EXPECT_EQ(std::string(tamsel_last_error()),
              "cannot encode '" + destination + "' (check the extension)");
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before);
    EXPECT_EQ(entries(dir.path()).size(), 4U) << "something new beside the blocker";
  }
}

// Inputs the fuzzer found, kept as regressions.
TEST(Hostile, FuzzFindingsStayFixed) {
  TempDir dir;
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  struct Finding {
    const char *what;
    Bytes file;
    const char *expectation;
  };
  // A 4 x 0 BMP: the decoder handed back a buffer of no rows, and the crop
  // read beyond it.
  Bytes zero_rows_bmp = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0,  0, 0, 0x28, 0, 0,
                         0,   4,   0,    0, 0, 0, 0, 0, 0, 1, 0,    24, 0, 0, 0,    0, 0};
  zero_rows_bmp.resize(0x3A, 0);
  // A top-down BMP of 8 x 60000 (its height is stored negated): it was
  // decoded in full before being refused.
  Bytes top_down_bmp = zero_rows_bmp;
  top_down_bmp[18] = 8;
  const std::int32_t rows = -60000;
  for (int i = 0; i < 4; ++i) {
    top_down_bmp[22 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(rows) >> (8 * i));
  }
  const Finding findings[] = {
      {"zero_rows.bmp", zero_rows_bmp, "fail:cannot decode '{src}': 0-pixel image"},
      {"top_down.bmp", top_down_bmp, "fail:image too large: 8x60000"},
  };
  for (const Finding &f : findings) {
    const std::string source = dir.file(f.what);
    tamsel::test::write_file(source, f.file);
    for (const Call &call : kCalls) {
      test_hooks::reset();
      check_call(call, source, f.expectation, out);
    }
  }
  // The top-down picture is refused from its header, like a too wide one:
  // nothing is decoded, so both cost the same allocations.
  Bytes wide_bmp = top_down_bmp;
  for (int i = 0; i < 4; ++i) {
    wide_bmp[18 + i] = static_cast<unsigned char>(60000U >> (8 * i));
    wide_bmp[22 + i] = i == 0 ? 8 : 0;
  }
  tamsel::test::write_file(dir.file("wide.bmp"), wide_bmp);
  long allocations[2] = {};
  for (int i = 0; i < 2; ++i) {
    test_hooks::reset();
    EXPECT_EQ(tamsel_square(dir.file(i == 0 ? "wide.bmp" : "top_down.bmp").c_str(),
                            dir.file("t.png").c_str(), 4),
              0);
    allocations[i] = test_hooks::allocations();
  }
  EXPECT_EQ(std::string(tamsel_last_error()), "image too large: 8x60000");
  EXPECT_EQ(allocations[1], allocations[0]) << "the picture was decoded before being refused";
}

// Truncated files whose loaders do not check short reads: the missing pixels
// are deterministic, never stale heap contents (under valgrind the
// comparisons and the written file would show any uninitialised byte). TGA
// leaves the zero-filled buffer as it is; HDR repeats the last pixel it read.
TEST(Hostile, TruncatedFilesGiveDeterministicMissingPixels) {
  TempDir dir;
  constexpr int w = 7;
  constexpr int h = 6;
  constexpr int kept_pixels = 11;
  struct Truncated {
    const char *name;
    Bytes header;
    Bytes pixel; // one stored pixel
    unsigned char r, g, b;
    unsigned char missing; // red, green and blue of every missing pixel
  };
  // A top-left-origin 24-bit TGA, so that stored order is picture order.
  const Bytes tga_header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, w, 0, h, 0, 24, 0x20};
  const std::string hdr_text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) +
                               " +X " + std::to_string(w) + "\n";
  const Truncated cases[] = {
      {"short.tga", tga_header, {30, 20, 10}, 10, 20, 30, 0},
      {"short.hdr",
       Bytes(hdr_text.begin(), hdr_text.end()),
       {128, 128, 128, 129},
       255,
       255,
       255,
       255},
  };
  for (const Truncated &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.header;
    for (int i = 0; i < kept_pixels; ++i) {
      file.insert(file.end(), c.pixel.begin(), c.pixel.end());
    }
    const std::string path = dir.file(c.name);
    tamsel::test::write_file(path, file);
    // Fill the heap with non-zero garbage that a careless decoder could pick up.
    for (int round = 0; round < 8; ++round) {
      std::vector<unsigned char> garbage(w * h * 4 + round * 64, 0xA5);
      volatile unsigned char sink = garbage[garbage.size() / 2];
      (void)sink;
    }
    Image img;
    ASSERT_EQ(load_image(path.c_str(), img), 1) << tamsel_last_error();
    ASSERT_EQ(img.width(), w);
    ASSERT_EQ(img.height(), h);
    int missing_pixels = 0;
    for (int i = 0; i < w * h; ++i) {
      const unsigned char *p = img.pixels() + static_cast<std::ptrdiff_t>(i) * 4;
      if (i < kept_pixels) {
        EXPECT_EQ(p[0], c.r) << "pixel " << i;
        EXPECT_EQ(p[1], c.g) << "pixel " << i;
        EXPECT_EQ(p[2], c.b) << "pixel " << i;
      } else if (p[0] == c.missing && p[1] == c.missing && p[2] == c.missing) {
        ++missing_pixels;
      }
      EXPECT_EQ(p[3], 255) << "pixel " << i;
    }
    EXPECT_EQ(missing_pixels, w * h - kept_pixels);
    img.reset();
    // Through an operation too: the written file is made of defined bytes.
    EXPECT_EQ(tamsel_square(path.c_str(), dir.file("t.png").c_str(), 4), 1);
  }
}

// An HDR file cut inside its first flat pixel has no pixel to repeat: every
// pixel is black, never made of stack bytes (valgrind shows any such read).
TEST(Hostile, HdrCutInsideItsFirstPixelIsBlack) {
  TempDir dir;
  const std::string text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3 +X 5\n";
  Bytes file(text.begin(), text.end());
  file.insert(file.end(), {200, 200});
  const std::string path = dir.file("cut.hdr");
  tamsel::test::write_file(path, file);
  Image img;
  ASSERT_EQ(load_image(path.c_str(), img), 1) << tamsel_last_error();
  const Bytes black = {0, 0, 0, 255};
  for (int i = 0; i < 15; ++i) {
    const unsigned char *p = img.pixels() + static_cast<std::ptrdiff_t>(i) * 4;
    EXPECT_EQ(Bytes(p, p + 4), black) << "pixel " << i;
  }
}

// A file that declares a picture within the limits but of gigabytes. One of
// a few hundred bytes is refused from its length before anything is
// allocated; one long enough that its size is not impossible fails, with the
// process's memory bounded (as a host taking untrusted files should), with an
// out-of-memory message and frees all, unless the decoder delivers only the
// region the thumbnail reads (the JPEG path does), which fits the bound: then
// the thumbnail is made and everything freed.
TEST(Hostile, BombFailsCleanlyUnderAMemoryBound) {
#ifdef TAMSEL_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any bound allows";
#endif
  if (RUNNING_ON_VALGRIND) {
    GTEST_SKIP() << "valgrind manages the address space itself";
  }
  TempDir dir;
  // 23000 x 23000 grey JPEG (2 GB of RGBA) of which only the headers exist.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  jpeg.insert(jpeg.end(), 64, 1);
  const Bytes frame = {0xFF, 0xC0, 0, 11, 8, 0x59, 0xD8, 0x59, 0xD8, 1, 1, 0x11, 0};
  jpeg.insert(jpeg.end(), frame.begin(), frame.end());
  for (unsigned char table_class : {0x00, 0x10}) { // one code of one bit each
    const Bytes table = {0xFF, 0xC4, 0, 20, table_class, 1};
    jpeg.insert(jpeg.end(), table.begin(), table.end());
    jpeg.insert(jpeg.end(), 16, 0); // 15 more counts and the symbol 0
  }
  const Bytes scan = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};
  jpeg.insert(jpeg.end(), scan.begin(), scan.end());
  // The same with 300 KB of scan data (1.2 million blocks of two bits): no
  // longer too large for its file, the rest is filled in by the decoder.
  Bytes padded_jpeg = jpeg;
  padded_jpeg.insert(padded_jpeg.end(), std::size_t{300} << 10, 0);
  // 10000 x 10000 RLE TGA (400 MB) made of a handful of run packets.
  Bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x27, 0x10, 0x27, 24, 0};
  for (int i = 0; i < 64; ++i) {
    tga.insert(tga.end(), {0xFF, 1, 2, 3});
  }
  const struct {
    const char *name;
    const Bytes &file;
    bool too_large_for_file;
    bool region_fits;
  } bombs[] = {{"bomb.jpg", jpeg, true, false},
               {"bomb.tga", tga, true, false},
               {"padded-bomb.jpg", padded_jpeg, false, true}};

  for (const auto &bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    const std::string source = dir.file(bomb.name);
    const std::string destination = dir.file("thumb.png");
    tamsel::test::write_file(source, bomb.file);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Room for what the process already has and 256 MB more.
      std::ifstream statm("/proc/self/statm");
      long pages = 0;
      statm >> pages;
      const rlim_t bound = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256L << 20);
      const rlimit limit{bound, bound};
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(10);
      }
      const long blocks_before = test_hooks::live_blocks();
      // Refused from its length, a bomb asks for no block of any size: one
      // would fail and change the message.
      if (bomb.too_large_for_file) {
        test_hooks::limit_allocation(std::size_t{1} << 20);
      }
      const int ok = tamsel_square(source.c_str(), destination.c_str(), 64);
      if (bomb.region_fits) {
        _exit(ok == 0 ? 12 : (test_hooks::live_blocks() == blocks_before ? 0 : 13));
      }
      if (ok != 0) {
        _exit(11);
      }
      const bool out_of_memory =
          tamsel::test::matching_format(tamsel::test::kOutOfMemory, tamsel_last_error()) !=
              nullptr &&
          std::string(tamsel_last_error()).find("cannot encode") == std::string::npos;
      const bool refused = tamsel::test::matches_format(
          "image too large for its file: %dx%d in %d bytes", tamsel_last_error());
      if (bomb.too_large_for_file ? !refused : !out_of_memory) {
        std::fprintf(stderr, "message: %s\n", tamsel_last_error());
        _exit(12);
      }
      _exit(test_hooks::live_blocks() == blocks_before ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no bound, 11: success, 12: wrong message or failure, 13: leak";
    EXPECT_EQ(tamsel::test::exists(destination), bomb.region_fits);
    std::remove(destination.c_str());
  }
}

} // namespace
