// Sources are opened once and read whole through that descriptor: the bytes
// decode exactly as the decoder decodes the file itself, whatever the damage;
// pipes and devices are refused without blocking; a failure leaks nothing.
// Pages a decoder gave back are read again, from the same descriptor, before
// anything else reads them, and a file that no longer gives them is an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/decode.hpp"
#include "error.hpp"
#include "image_io.hpp"
#include "jpeg_encoder.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
#include "source_file.hpp"
#include "stb_image.h"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::TempDir;

extern "C" void tsl_codec_clear_failure_reason(void);

// What the decoder itself makes of the file at path, probed and then decoded
// as the loader always did: "<w>x<h>" and the pixels, or the failure reason
// that decode gave ("unknown error" when it gave none).
struct Reference {
  std::string outcome;
  Bytes rgba;
};

Reference decode_with_stdio(const std::string &path) {
  int w = 0;
  int h = 0;
  int channels = 0;
  stbi_info(path.c_str(), &w, &h, &channels);
  tsl_codec_clear_failure_reason();
  unsigned char *pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    const char *reason = stbi_failure_reason();
    return {reason != nullptr && *reason != '\0' ? reason : "unknown error", {}};
  }
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return {"0-pixel image", {}};
  }
  Reference result{std::to_string(w) + "x" + std::to_string(h),
                   Bytes(pixels, pixels + std::int64_t{w} * h * 4)};
  stbi_image_free(pixels);
  return result;
}

Reference decode_with_library(const std::string &path) {
  Image img;
  if (load_image(path.c_str(), img) == 0) {
    const std::string message = err_text();
    const std::string prefix = "cannot decode '" + path + "': ";
    return {message.starts_with(prefix) ? message.substr(prefix.size()) : message, {}};
  }
  return {std::to_string(img.width()) + "x" + std::to_string(img.height()),
          Bytes(img.pixels(), img.pixels() + img.byte_count())};
}

// A small uncompressed TGA: a short read inside a row is where the decoder's
// stdio and memory readers part.
Bytes tga(int w, int h) {
  Bytes file = {0,
                0,
                2,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                static_cast<unsigned char>(w),
                0,
                static_cast<unsigned char>(h),
                0,
                24,
                0};
  for (int i = 0; i < w * h * 3; ++i) {
    file.push_back(static_cast<unsigned char>(17 + i * 7));
  }
  return file;
}

TEST(SourceBytes, EveryCutOfEveryCorpusFileDecodesAsTheDecoderDecodesTheFile) {
  TempDir dir;
  std::vector<Bytes> files;
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(TAMSEL_HOSTILE_CORPUS)) {
    if (entry.path().filename() != "MANIFEST") {
      files.push_back(tamsel::test::read_file(entry.path().string()));
      names.push_back(entry.path().filename().string());
    }
  }
  ASSERT_GT(files.size(), 100U) << "the corpus is missing";
  tamsel::test::write_png(dir.file("p.png"), 5, 4, tamsel::test::distinct_pixels(5, 4));
  files.push_back(tamsel::test::read_file(dir.file("p.png")));
  names.emplace_back("generated png");
  files.push_back(tga(4, 3));
  names.emplace_back("generated tga");

  // Bombs of the corpus stay bombs for both readers: the bound fails them alike.
  test_hooks::limit_allocation(std::size_t{64} << 20);
  const std::string path = dir.file("cut");
  int compared = 0;
  int truncated_tga_decodes = 0;
  for (const Bytes &file : files) {
    // Every cut of a small file, a few of a large one.
    const std::size_t step = file.size() <= 64 ? 1 : file.size() / 12;
    for (std::size_t length = 0; length <= file.size(); length += step) {
      tamsel::test::write_file(path, Bytes(file.begin(), file.begin() + length));
      // Refused from the header before decoding, by design; the decoder
      // alone would go on (into its own faults, on some of them).
      const Reference got = decode_with_library(path);
      if (got.outcome.starts_with("image too large")) {
        continue;
      }
      const Reference expected = decode_with_stdio(path);
      ASSERT_EQ(got.outcome, expected.outcome)
          << names[static_cast<std::size_t>(&file - files.data())] << " cut at " << length;
      ASSERT_EQ(got.rgba, expected.rgba)
          << names[static_cast<std::size_t>(&file - files.data())] << " cut at " << length;
      ++compared;
      truncated_tga_decodes +=
          &file == &files.back() && length < file.size() && length > 18 && !got.rgba.empty() ? 1
                                                                                             : 0;
    }
  }
  test_hooks::reset();
  EXPECT_GT(compared, 1000);
  EXPECT_GT(truncated_tga_decodes, 10) << "a cut TGA decodes, its lost bytes as the file gives";
}

TEST(SourceBytes, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("dir.png").c_str(), 0755), 0);
  tamsel::test::write_file(dir.file("empty.png"), {});
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.file("sock.png");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    const char *reason;
  } cases[] = {
      {dir.file("pipe.png"), "not a regular file"}, {"/dev/zero", "not a regular file"},
      {dir.file("sock.png"), "can't fopen"}, // a socket cannot be opened at all
      {dir.file("dir.png"), "unknown image type"},  {dir.file("empty.png"), "unknown image type"},
      {dir.file("missing.png"), "can't fopen"},
  };
  for (const Case &c : cases) {
    // A pipe that blocked would hang the child; the parent sees no exit.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      Image img;
      const int loaded = load_image(c.path.c_str(), img);
      const std::string expected = "cannot decode '" + c.path + "': " + c.reason;
      _exit(loaded == 0 && expected == err_text() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.path << " " << c.reason;
  }
  close(sock);
}

TEST(SourceBytes, FailedAllocationOfTheBytesIsTheDecodersOutOfMemory) {
  TempDir dir;
  const std::string path = dir.file("p.png");
  tamsel::test::write_png(path, 3, 3, tamsel::test::distinct_pixels(3, 3));
  test_hooks::reset();
  const long blocks = test_hooks::live_blocks();
  test_hooks::fail_allocation(1);
  Image img;
  EXPECT_EQ(load_image(path.c_str(), img), 0);
  test_hooks::reset();
  EXPECT_EQ(std::string(err_text()), "cannot decode '" + path + "': outofmem");
  EXPECT_EQ(test_hooks::live_blocks(), blocks);
}

TEST(SourceBytes, AnOpenedSourceAndItsBytesDecodeAlike) {
  TempDir dir;
  const std::string path = dir.file("p.png");
  const Bytes pixels = tamsel::test::distinct_pixels(4, 3);
  tamsel::test::write_png(path, 4, 3, pixels);
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);

  Image from_dir;
  ASSERT_EQ(load_image_at(dir_fd, "p.png", "shown name", from_dir), 1);
  EXPECT_EQ(Bytes(from_dir.pixels(), from_dir.pixels() + from_dir.byte_count()), pixels);
  EXPECT_EQ(load_image_at(dir_fd, "q.png", "shown name", from_dir), 0);
  EXPECT_STREQ(err_text(), "cannot decode 'shown name': can't fopen");

  // The descriptor is read from its start, whatever its position.
  const int fd = openat(dir_fd, "p.png", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  Image from_fd;
  ASSERT_EQ(load_image_fd(fd, "p.png", from_fd), 1);
  EXPECT_EQ(Bytes(from_fd.pixels(), from_fd.pixels() + from_fd.byte_count()), pixels);
  close(fd);

  const Bytes file = tamsel::test::read_file(path);
  Image from_memory;
  ASSERT_EQ(load_image_memory(file.data(), file.size(), "p.png", from_memory), 1);
  EXPECT_EQ(Bytes(from_memory.pixels(), from_memory.pixels() + from_memory.byte_count()), pixels);
  close(dir_fd);
}

// Bytes that differ from zero everywhere, so that a page given back shows.
Bytes nonzero_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(1 + (i * 131 + i / 4096) % 255);
  }
  return bytes;
}

TEST(SourceBytes, PagesGivenBackAreReadAgainFromTheSameDescriptor) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const Bytes file = nonzero_bytes(page * 9 + 123);
  tamsel::test::write_file(path, file);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  SourceBytes bytes;
  ASSERT_TRUE(bytes.read_all(fd));
  // The bytes stay readable through their own duplicate of the descriptor.
  close(fd);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::size_t first_whole = (start + page - 1) / page * page - start;
  // Only whole pages before the offset go, never one the block shares.
  struct Case {
    std::size_t offset;
    std::size_t released; // from first_whole
  };
  const Case cases[] = {
      {0, 0},
      {first_whole + page - 1, 0},
      {first_whole + page, page},
      {first_whole + page + 1, page},
      {first_whole + 3 * page, 3 * page},
      {first_whole + 2 * page, 3 * page}, // never shrinks
      {file.size(), (start + file.size()) / page * page - start - first_whole},
      {file.size() + 5 * page, (start + file.size()) / page * page - start - first_whole},
  };
  for (const Case &c : cases) {
    bytes.release_before(c.offset);
    EXPECT_EQ(bytes.released_bytes(), c.released) << "before " << c.offset;
  }
  // Given back: zero-filled until put back.
  EXPECT_EQ(bytes.data()[first_whole], 0);
  if (first_whole > 0) {
    EXPECT_NE(bytes.data()[first_whole - 1], 0);
  }
  ASSERT_TRUE(bytes.restore());
  EXPECT_EQ(bytes.released_bytes(), 0U);
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), file);
  EXPECT_TRUE(bytes.restore()); // nothing to put back

  // A file cut short meanwhile cannot give them: that stays an error.
  bytes.release_before(file.size());
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(first_whole + page)), 0);
  EXPECT_FALSE(bytes.restore());
  EXPECT_FALSE(bytes.restore());
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  tamsel::test::write_file(path, file);
  EXPECT_TRUE(bytes.restore());
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), file);
}

// A progressive JPEG of many pages, its scans each over a page long.
Bytes large_progressive_jpeg() {
  tamsel::test::jpeg::Recipe recipe;
  recipe.sampling = {"2x2", {2, 1, 1, 1}, {2, 1, 1, 1}};
  recipe.script = tamsel::test::jpeg::Script::SuccessiveApproximation;
  recipe.width = 640;
  recipe.height = 480;
  recipe.quality = 95;
  recipe.pattern = tamsel::test::jpeg::Pattern::Noise;
  return tamsel::test::jpeg::encode(recipe);
}

// The read set's pixels wherever the region put them.
Bytes read_set_pixels(const ReadSet &set, unsigned char *const *row, const std::int64_t *offset) {
  Bytes pixels;
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    for (int s = 0; s < set.span_count; ++s) {
      const unsigned char *at = row[r] + offset[s] * 4;
      pixels.insert(pixels.end(), at, at + std::int64_t{set.spans[s].count} * 4);
    }
  }
  return pixels;
}

TEST(SourceBytes, AJpegDeclinedAfterGivingBackPagesIsDecodedFromTheWholeFile) {
  TempDir dir;
  const std::string path = dir.file("p.jpg");
  const Bytes file = large_progressive_jpeg();
  ASSERT_GT(file.size(), 40000U);
  tamsel::test::write_file(path, file);
  ResizePlan plan;
  ASSERT_EQ(plan.make({64, 48, 512, 384}, 640, 480, 32, 24), 1);
  const ReadSet &set = plan.read_set();

  // The reference: the caller's bytes, which are never given back.
  DecodedRegion reference_region;
  const EncodedSource in_memory{file.data(), file.size(), "p.jpg"};
  ASSERT_EQ(decode_region(in_memory, set, 512, {plan.row(), plan.span_offset()}, reference_region),
            RegionDelivery::delivered);
  ASSERT_STREQ(reference_region.fast_path, "jpeg");
  const Bytes reference = read_set_pixels(set, plan.row(), plan.span_offset());

  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  SourceBytes bytes;
  ASSERT_TRUE(bytes.read_all(fd));
  close(fd);
  const EncodedSource held{bytes.data(), bytes.size(), "p.jpg", &bytes};
  test_hooks::reset();
  {
    DecodedRegion region;
    ASSERT_EQ(decode_region(held, set, 512, {plan.row(), plan.span_offset()}, region),
              RegionDelivery::delivered);
    EXPECT_STREQ(region.fast_path, "jpeg");
    EXPECT_EQ(read_set_pixels(set, plan.row(), plan.span_offset()), reference);
    // Every scan but the last given back.
    EXPECT_GT(bytes.released_bytes(), file.size() / 2);
  }
  const long allocations = test_hooks::allocations();

  // Each allocation failing in turn: the decoder declines (its slabs or
  // arrays refused) after giving back pages, and stb decodes the whole file.
  int declined_then_decoded = 0;
  for (long nth = 1; nth <= allocations; ++nth) {
    ASSERT_TRUE(bytes.restore());
    test_hooks::reset();
    const long blocks = test_hooks::live_blocks();
    test_hooks::fail_allocation(nth);
    {
      DecodedRegion region;
      const RegionDelivery delivery =
          decode_region(held, set, 512, {plan.row(), plan.span_offset()}, region);
      test_hooks::reset();
      if (delivery != RegionDelivery::delivered) {
        const std::string message = err_text();
        EXPECT_TRUE(message.find("outofmem") != std::string::npos ||
                    message.find("out of memory") != std::string::npos)
            << "allocation " << nth << ": " << message;
      } else {
        EXPECT_EQ(read_set_pixels(set, plan.row(), plan.span_offset()), reference)
            << "allocation " << nth;
        declined_then_decoded += region.fast_path == nullptr ? 1 : 0;
      }
    }
    EXPECT_EQ(test_hooks::live_blocks(), blocks) << "allocation " << nth;
  }
  test_hooks::reset();
  EXPECT_GT(declined_then_decoded, 0);

  // Pages given back that the file can no longer give: the stage says so.
  bytes.release_before(file.size());
  ASSERT_GT(bytes.released_bytes(), 0U);
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  DecodedRegion region;
  EXPECT_EQ(decode_region(held, set, 512, {plan.row(), plan.span_offset()}, region),
            RegionDelivery::failed);
  EXPECT_STREQ(err_text(), "cannot decode 'p.jpg': changed while read");
  int w = 0, h = 0;
  EXPECT_EQ(probe_header(held, w, h), HeaderSize::refused);
  Image picture;
  EXPECT_EQ(decode_picture(held, picture), 0);
  EXPECT_STREQ(err_text(), "cannot decode 'p.jpg': changed while read");
}

} // namespace
