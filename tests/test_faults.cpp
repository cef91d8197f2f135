// Allocation faults through the exported operations: the 1st, 2nd, ...
// allocation of a call fails in turn until the call gets through. Every run
// must return 0 with the out-of-memory message of the stage that failed,
// write nothing and release every block; across the sweep the stages come in
// pipeline order and each of their messages is reached. (The decoder's header
// probe may absorb a failure: the picture is then decoded as usual.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "support.hpp"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::TempDir;

// Source and destination of one call: files, or folders for the batch.
struct Paths {
  std::string source;
  std::string destination;
};

// The messages a stage writes when one of its allocations fails, as formats
// in which {src} and {dst} stand for the call's paths.
using Stage = std::vector<std::string>;

struct FaultCase {
  const char *label;
  const char *source_name; // fixture under in/
  const char *destination; // file name under out/, or "" for the folder itself
  int (*run)(const Paths &);
  std::vector<Stage> stages; // in pipeline order
  // The stage whose block a fast decoder fills, or -1. A failure of one of
  // that decoder's own blocks makes it decline and stb decode the file
  // instead: absorbed, and the thumbnail must come out the same.
  int region_stage = -1;
  // The stage during which a fast decoder streams the rows for the smart
  // search, or -1. A failure of its blocks makes the search fall back to the
  // whole picture: absorbed as well, with the same thumbnail.
  int stream_stage = -1;
};

// gtest shows a parameter by its label; printing the struct's bytes would read
// its padding, which valgrind reports as uninitialised.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.label; }

constexpr int kFixtureW = 12;
constexpr int kFixtureH = 9;

void write_fixture(const std::string &path) {
  const Bytes pixels = tamsel::test::distinct_pixels(kFixtureW, kFixtureH);
  if (path.ends_with(".ppm")) { // 16-bit samples, reduced to 8 bits after decoding
    const std::string header =
        "P6\n" + std::to_string(kFixtureW) + " " + std::to_string(kFixtureH) + "\n65535\n";
    Bytes ppm(header.begin(), header.end());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (i % 4 != 3) {
        ppm.insert(ppm.end(), {pixels[i], 0x5A});
      }
    }
    tamsel::test::write_file(path, ppm);
  } else if (path.ends_with(".hdr")) {
    tamsel::test::write_hdr(path, kFixtureW, kFixtureH, pixels);
  } else if (path.ends_with(".jpg")) {
    tamsel::test::write_jpeg(path, kFixtureW, kFixtureH, pixels);
  } else if (path.ends_with(".webp") || path.ends_with(".tif") || path.ends_with(".heic")) {
    // Written by the format's own tool from the PNG.
    const std::string png = path + ".png";
    tamsel::test::write_png(png, kFixtureW, kFixtureH, pixels);
    const std::string command = (path.ends_with(".webp")  ? "cwebp -quiet '" + png + "' -o '"
                                 : path.ends_with(".tif") ? "convert '" + png + "' -compress lzw '"
                                                          : "heif-enc -q 90 '" + png + "' -o '") +
                                path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(png);
  } else {
    tamsel::test::write_png(path, kFixtureW, kFixtureH, pixels);
  }
}

// Reading the source's bytes and decoding them fail alike (one stage where
// nothing comes between them).
const Stage kRead = {"cannot decode '{src}': outofmem"};
const Stage kDecode = {"cannot decode '{src}': outofmem"};
const Stage kEncodePng = {"cannot encode '{dst}' (check the extension)"};
const Stage kScratch = {"out of memory"};

Stage resize_stage(const std::string &size) {
  return {"out of memory for resize", "out of memory for " + size + " resize"};
}

// The fixture is 12 x 9: a square crop is 9 x 9, a 16:9 one 12 x 7. Square and
// aspect plan the resampler from the header before decoding; a fast decoder
// (PNG, JPEG) then fills the crop's block with what the resampler reads, and
// otherwise the resampler reads stb's picture where it lies (no crop block).
const FaultCase kCases[] = {
    {"square_png_to_png",
     "source.png",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kEncodePng},
     2},
    {"square_jpeg_to_jpeg",
     "source.jpg",
     "thumb.jpg",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kScratch},
     2},
    // The PNM decoder reads the crop's rows from the file's bytes and
    // allocates nothing of its own; stb decodes the HDR picture whole.
    {"square_ppm16_to_png",
     "source.ppm",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kEncodePng}},
    {"square_hdr_to_png",
     "source.hdr",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), kDecode, kEncodePng}},
    {"aspect_png_to_bmp",
     "source.png",
     "thumb.bmp",
     [](const Paths &p) { return tamsel_aspect(p.source.c_str(), p.destination.c_str(), 8, 2); },
     {kRead, resize_stage("8x5"), {"out of memory for 12x7 crop"}, kScratch},
     2},
    {"aspect_jpeg_to_png",
     "source.jpg",
     "thumb.png",
     [](const Paths &p) { return tamsel_aspect(p.source.c_str(), p.destination.c_str(), 6, 1); },
     {kRead, resize_stage("6x5"), {"out of memory for 12x9 crop"}, kEncodePng},
     2},
    {"smart_png_to_png",
     "source.png",
     "thumb.png",
     // The PNG decoder streams the rows into the search's sums and into
     // the block of the pixels any window reads, in which the window's
     // crop is then read (a refused block: the crop is decoded again).
     [](const Paths &p) { return tamsel_smart(p.source.c_str(), p.destination.c_str(), 5, 3); },
     {kRead, kScratch, resize_stage("5x3"), kEncodePng},
     1,
     1},
    // The formats other libraries decode: the crop's block, then the
    // adapter's own (libwebp's crop, libtiff's strip; libheif allocates
    // nothing through the seam).
    {"square_webp_to_png",
     "source.webp",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kDecode, kEncodePng}},
    {"square_tiff_to_png",
     "source.tif",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kDecode, kEncodePng}},
    {"square_heic_to_png",
     "source.heic",
     "thumb.png",
     [](const Paths &p) { return tamsel_square(p.source.c_str(), p.destination.c_str(), 4); },
     {kRead, resize_stage("4x4"), {"out of memory for 9x9 crop"}, kEncodePng}},
    {"smart_tiff_to_png",
     "source.tif",
     "thumb.png",
     // The search's blocks, the whole picture (the adapter streams no rows),
     // the search over it.
     [](const Paths &p) { return tamsel_smart(p.source.c_str(), p.destination.c_str(), 5, 3); },
     {kRead, kScratch, kDecode, kScratch, resize_stage("5x3"), kEncodePng}},
    // The batch keeps no message of a single file: its own summary stands.
    {"batch_png",
     "source.png",
     "",
     [](const Paths &p) { return tamsel_batch(p.source.c_str(), p.destination.c_str(), 4); },
     {{"batch: no files could be processed in '{src}'"}},
     0},
};

std::string substitute(std::string text, const Paths &paths) {
  for (const auto &[key, value] :
       {std::pair<std::string, std::string>{"{src}", paths.source}, {"{dst}", paths.destination}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The files in folder, in name order.
std::vector<Bytes> written(const std::string &folder) {
  std::vector<Bytes> files;
  for (const std::string &name : tamsel::test::names_in(folder)) {
    files.push_back(tamsel::test::read_file(folder + "/" + name));
  }
  return files;
}

class AllocationFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AllocationFaults, EveryAllocationFailsCleanlyInPipelineOrder) {
  const FaultCase &c = GetParam();
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  std::filesystem::create_directory(in);
  std::filesystem::create_directory(out);
  write_fixture(in + "/" + c.source_name);
  const bool on_folders = c.destination[0] == '\0';
  const Paths paths =
      on_folders ? Paths{in, out} : Paths{in + "/" + c.source_name, out + "/" + c.destination};

  // Without faults first: the call must succeed, or the sweep proves nothing.
  ASSERT_EQ(c.run(paths), 1) << c.label << ": " << tamsel_last_error();
  ASSERT_STREQ(tamsel_last_error(), "");
  const std::vector<Bytes> thumbnail = written(out);
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);

  std::vector<std::vector<bool>> seen;
  for (const Stage &stage : c.stages) {
    seen.emplace_back(stage.size(), false);
  }
  std::size_t last_stage = 0;
  const long blocks_before = test_hooks::live_blocks();
  const long images_before = test_hooks::live_images();
  long nth = 1;
  int absorbed = 0;
  int declined = 0;
  for (;; ++nth) {
    ASSERT_LT(nth, 20000) << "the operation never got through";
    test_hooks::reset();
    test_hooks::fail_allocation(nth);
    const int ok = c.run(paths);
    const long requested = test_hooks::allocations();
    test_hooks::reset();
    SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(nth) +
                 " failed: " + tamsel_last_error());
    EXPECT_EQ(test_hooks::live_blocks(), blocks_before) << "a block leaked";
    EXPECT_EQ(test_hooks::live_images(), images_before) << "a pixel buffer leaked";
    EXPECT_EQ(entries(in), std::vector<std::string>{c.source_name});
    if (ok == 1) {
      EXPECT_STREQ(tamsel_last_error(), "");
      if (requested < nth) {
        break; // every allocation of the call has failed once
      }
      // Only the header probe before decoding may absorb a failure (it then
      // reads nothing and the decoder runs as usual), and a fast decoder,
      // which declines and leaves the file to stb.
      if ((c.region_stage >= 0 && last_stage == static_cast<std::size_t>(c.region_stage)) ||
          (c.stream_stage >= 0 && last_stage == static_cast<std::size_t>(c.stream_stage))) {
        ++declined;
        EXPECT_EQ(written(out), thumbnail) << "stb's thumbnail after the fast decoder declined";
      } else {
        ++absorbed;
      }
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
      continue;
    }
    ASSERT_EQ(ok, 0);
    EXPECT_TRUE(entries(out).empty()) << "a failed call left a file";

    // A message two stages share belongs to the earliest stage not yet left.
    bool matched = false;
    for (std::size_t t = 0; t < c.stages.size() && !matched; ++t) {
      const std::size_t s = (last_stage + t) % c.stages.size();
      for (std::size_t m = 0; m < c.stages[s].size() && !matched; ++m) {
        if (tamsel::test::matches_format(substitute(c.stages[s][m], paths).c_str(),
                                         tamsel_last_error())) {
          matched = true;
          seen[s][m] = true;
          EXPECT_GE(s, last_stage) << "stages out of pipeline order";
          last_stage = s;
        }
      }
    }
    EXPECT_TRUE(matched) << "not an out-of-memory message of this operation";
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_GT(nth, 1) << "the call allocates nothing through the heap module";
  EXPECT_LE(absorbed, 2) << "failed allocations that went unnoticed";
  EXPECT_EQ(declined > 0, c.region_stage >= 0) << "a fast decoder's blocks, refused";
  for (std::size_t s = 0; s < c.stages.size(); ++s) {
    for (std::size_t m = 0; m < c.stages[s].size(); ++m) {
      EXPECT_TRUE(seen[s][m]) << c.label << ": never reached \"" << c.stages[s][m] << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           return std::string(info.param.label);
                         });

// The messages above are the catalogue's own.
// The messages the public header documents, as formats: placeholders such as
// <input> or <w> become %s and %d (<w>, <h> and <n> are numbers), and tamsel_aspect's messages are
// those of tamsel_square under its own prefix, as the header says.
std::vector<std::string> documented_messages() {
  std::ifstream header(TAMSEL_PUBLIC_HEADER);
  EXPECT_TRUE(header) << TAMSEL_PUBLIC_HEADER;
  const std::string text((std::istreambuf_iterator<char>(header)),
                         std::istreambuf_iterator<char>());
  std::vector<std::string> messages;
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) {
      break;
    }
    std::string quoted = text.substr(open + 1, close - open - 1);
    open = text.find('"', close + 1);
    if (quoted.find(' ') == std::string::npos) {
      continue; // a name such as "jpg", not a message
    }
    for (std::size_t at = quoted.find('<'); at != std::string::npos; at = quoted.find('<')) {
      const std::size_t end_at = quoted.find('>', at);
      const std::string name = quoted.substr(at + 1, end_at - at - 1);
      quoted.replace(at, end_at - at + 1, name == "w" || name == "h" || name == "n" ? "%d" : "%s");
    }
    messages.push_back(quoted);
    if (quoted.starts_with("square: ")) {
      messages.push_back("aspect: " + quoted.substr(8));
    }
  }
  return messages;
}

// A text the format prints: %s as "x", %d as 7.
std::string instance(std::string format) {
  for (std::size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at)) {
    format.replace(at, 2, format[at + 1] == 'd' ? "7" : "x");
  }
  return format;
}

TEST(AllocationFaults, ExpectedMessagesAreDocumentedInThePublicHeader) {
  const std::vector<std::string> documented = documented_messages();
  ASSERT_GT(documented.size(), 15U) << "the header's messages were not found";
  for (const FaultCase &c : kCases) {
    for (const Stage &stage : c.stages) {
      for (const std::string &message : stage) {
        std::string text = substitute(message, {"/src", "/dst"});
        for (std::size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d")) {
          text.replace(at, 2, "7");
        }
        EXPECT_TRUE(std::any_of(documented.begin(), documented.end(),
                                [&text](const std::string &format) {
                                  return tamsel::test::matches_format(format.c_str(), text.c_str());
                                }))
            << text << " is not in the public header";
        if (text.find("memory") != std::string::npos ||
            text.find("outofmem") != std::string::npos) {
          EXPECT_NE(tamsel::test::matching_format(tamsel::test::kOutOfMemory, text.c_str()),
                    nullptr)
              << text;
        }
      }
    }
  }
}

// The catalogue the tests and the fuzzer judge messages by is the header's
// list, both ways: no message it accepts goes undocumented, and none the
// header promises is missing from it.
TEST(AllocationFaults, CatalogueIsThePublicHeadersMessageList) {
  const std::vector<std::string> documented = documented_messages();
  for (const std::string &message : documented) {
    EXPECT_TRUE(tamsel::test::in_catalogue(instance(message).c_str())) << message;
  }
  for (const char *format : tamsel::test::kCatalogue) {
    const bool found =
        std::any_of(documented.begin(), documented.end(), [format](const std::string &message) {
          return tamsel::test::matches_format(format, instance(message).c_str());
        });
    EXPECT_TRUE(found) << format << " is not in the public header";
  }
}

} // namespace
