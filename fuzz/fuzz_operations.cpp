// libFuzzer harness for the exported operations. The first bytes of an input
// choose the operation, the thumbnail size, the destination's extension and
// optionally an allocation to fail; the rest becomes the source file. After
// every call the harness checks what a host relies on:
//   1 -> the slot is empty and the destination decodes at the expected size;
//   0 -> the slot holds a catalogue message and no file was left behind;
//   either way every heap block of the call has been released.
// A broken invariant aborts, so libFuzzer keeps the input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/catalogue.hpp"
#include "stb_image.h"
#include "tamsel.h"
#include "testing/test_hooks.hpp"

namespace {

using tamsel::internal::test_hooks::fail_allocation;
using tamsel::internal::test_hooks::limit_allocation;
using tamsel::internal::test_hooks::live_blocks;
using tamsel::internal::test_hooks::reset;

// Header bytes before the source file's content.
constexpr std::size_t kHeaderBytes = 6;
// Sources that would decode to more pixels than this are skipped: the library
// accepts them, but decoding them takes far longer than a fuzz run should.
constexpr std::int64_t kMaxSourcePixels = std::int64_t{1} << 20;
// Some headers give no size to check (or another one than the decoder then
// uses); blocks above this fail as if the process's memory were bounded.
constexpr std::size_t kMaxBlockBytes = std::size_t{64} << 20;
constexpr int kMaxThumbnail = 48;

const char *const kDestinationExtensions[] = {".png", ".jpg", ".jpeg", ".bmp",
                                              ".JPG", ".tga", "",      ".BmP"};
// Source names for the batch (it picks files by extension).
const char *const kSourceExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga", ".TGA"};

struct Request {
  int width = 1;
  int height = 1;
  int ratio = 0;
  std::string source;      // a file, or for the batch a directory
  std::string destination; // a file, or for the batch a directory
};

struct Expected {
  std::string file; // the file a success writes
  int w = 0;
  int h = 0;
};

struct Operation {
  const char *name;
  int (*run)(const Request &);
  Expected (*expect)(const Request &);
  bool batch; // works on directories
};

std::string g_work;   // holds in/ and out/
std::string g_in;     // the source file's folder
std::string g_out;    // the destination's folder
std::string g_source; // the source file

[[noreturn]] void fail(const char *what, const char *operation, const char *detail) {
  std::fprintf(stderr, "invariant broken in %s: %s (%s)\n", operation, what, detail);
  std::abort();
}

std::vector<std::string> list(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

void empty_folder(const std::string &folder) {
  for (const std::string &name : list(folder)) {
    ::unlink((folder + "/" + name).c_str());
  }
}

void write_source(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::abort();
  }
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) {
      std::abort();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

Expected square_size(const Request &r) { return {r.destination, r.width, r.width}; }

Expected aspect_size(const Request &r) {
  static const int num[4] = {1, 4, 16, 3};
  static const int den[4] = {1, 3, 9, 2};
  const int h = (den[r.ratio] * r.width + num[r.ratio] / 2) / num[r.ratio];
  return {r.destination, r.width, h < 1 ? 1 : h};
}

Expected smart_size(const Request &r) { return {r.destination, r.width, r.height}; }

// jpg and jpeg sources become png thumbnails; the rest keep their name.
Expected batch_size(const Request &r) {
  std::string name = g_source.substr(g_source.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  const std::string extension = name.substr(dot + 1);
  if (strcasecmp(extension.c_str(), "jpg") == 0 || strcasecmp(extension.c_str(), "jpeg") == 0) {
    name = name.substr(0, dot) + ".png";
  }
  return {r.destination + "/" + name, r.width, r.width};
}

const Operation kOperations[] = {
    {"square",
     [](const Request &r) {
       return tamsel_square(r.source.c_str(), r.destination.c_str(), r.width);
     },
     square_size, false},
    {"aspect",
     [](const Request &r) {
       return tamsel_aspect(r.source.c_str(), r.destination.c_str(), r.width, r.ratio);
     },
     aspect_size, false},
    {"smart",
     [](const Request &r) {
       return tamsel_smart(r.source.c_str(), r.destination.c_str(), r.width, r.height);
     },
     smart_size, false},
    {"batch",
     [](const Request &r) {
       return tamsel_batch(r.source.c_str(), r.destination.c_str(), r.width);
     },
     batch_size, true},
};
constexpr int kOperationCount = sizeof kOperations / sizeof kOperations[0];

Request make_request(const Operation &op, int width, int height, int ratio,
                     const char *destination_extension) {
  Request r;
  r.width = width;
  r.height = height;
  r.ratio = ratio;
  r.source = op.batch ? g_in : g_source;
  r.destination = op.batch ? g_out : g_out + "/thumb" + destination_extension;
  return r;
}

// Every operation must convert a valid one-pixel PNG before the run starts:
// one that fails on it (a regression to a stub, say) would otherwise turn
// every input into an expected refusal and the run would prove nothing.
void probe_operations() {
  static const unsigned char tiny_png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
      0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xAF, 0xA4, 0x71, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  g_source = g_in + "/source.png";
  write_source(g_source, tiny_png, sizeof tiny_png);
  for (int i = 0; i < kOperationCount; ++i) {
    const Request r = make_request(kOperations[i], 4, 4, 0, ".png");
    const int ok = kOperations[i].run(r);
    if (ok != 1) {
      std::fprintf(stderr, "fuzz_operations: %s fails on a valid PNG: %s\n", kOperations[i].name,
                   tamsel_last_error());
      std::abort();
    }
    empty_folder(g_out);
  }
  empty_folder(g_in);
}

void check_outcome(const Operation &op, const Request &r, int ok) {
  const char *message = tamsel_last_error();
  const std::vector<std::string> sources = list(g_in);
  if (sources.size() != 1 || g_in + "/" + sources[0] != g_source) {
    fail("the source folder changed", op.name, g_in.c_str());
  }
  const std::vector<std::string> outputs = list(g_out);
  if (ok == 0) {
    if (message[0] == '\0') {
      fail("0 with an empty message", op.name, "");
    }
    const char *format = tamsel::test::matching_format(tamsel::test::kCatalogue, message);
    if (format == nullptr) {
      fail("message not in the catalogue", op.name, message);
    }
    if (std::strncmp(format, "cannot decode", 13) == 0 &&
        std::strncmp(message + 15, r.source.c_str(), r.source.size()) != 0 && !op.batch) {
      fail("decode message does not name the source", op.name, message);
    }
    if (!outputs.empty()) {
      fail("a failed call left a file", op.name, outputs[0].c_str());
    }
    return;
  }
  if (ok != 1) {
    fail("result neither 0 nor 1", op.name, message);
  }
  if (message[0] != '\0') {
    fail("1 with a message", op.name, message);
  }
  const Expected expected = op.expect(r);
  if (outputs.size() != 1 || g_out + "/" + outputs[0] != expected.file) {
    fail("success without exactly the expected destination", op.name, expected.file.c_str());
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  unsigned char *pixels = stbi_load(expected.file.c_str(), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    fail("destination does not decode", op.name, expected.file.c_str());
  }
  stbi_image_free(pixels);
  if (w != expected.w || h != expected.h) {
    fail("destination has the wrong size", op.name, expected.file.c_str());
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/tamsel-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  g_work = pattern;
  g_in = g_work + "/in";
  g_out = g_work + "/out";
  if (::mkdir(g_in.c_str(), 0755) != 0 || ::mkdir(g_out.c_str(), 0755) != 0) {
    std::abort();
  }
  probe_operations();
  std::atexit([] {
    empty_folder(g_in);
    empty_folder(g_out);
    ::rmdir(g_in.c_str());
    ::rmdir(g_out.c_str());
    ::rmdir(g_work.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeaderBytes) {
    return -1;
  }
  const std::uint8_t *content = data + kHeaderBytes;
  const std::size_t content_size = size - kHeaderBytes;

  // Decoding a picture of many megapixels is slow under the sanitizers and
  // proves nothing a small one does not; sides above the library's limit stay
  // in, since they are refused from the header.
  int declared_w = 0;
  int declared_h = 0;
  int declared_channels = 0;
  if (content_size <= INT32_MAX &&
      stbi_info_from_memory(content, static_cast<int>(content_size), &declared_w, &declared_h,
                            &declared_channels) != 0 &&
      declared_w <= 32768 && declared_h <= 32768 &&
      std::int64_t{declared_w} * declared_h > kMaxSourcePixels) {
    return -1;
  }

  const Operation &op = kOperations[data[0] % kOperationCount];
  const int width = 1 + data[1] % kMaxThumbnail;
  const int height = 1 + data[2] % kMaxThumbnail;
  const int ratio = data[3] & 3;
  const char *destination_extension = kDestinationExtensions[(data[3] >> 2) % 8];
  const char *source_extension = kSourceExtensions[data[4] % 6];
  // One input in eight makes the nth allocation of the call fail.
  const long fail_nth = (data[5] & 7) == 7 ? (data[5] >> 3) + 1 : 0;

  g_source = g_in + "/source" + source_extension;
  write_source(g_source, content, content_size);
  const Request request = make_request(op, width, height, ratio, destination_extension);

  reset();
  const long blocks_before = live_blocks();
  limit_allocation(kMaxBlockBytes);
  fail_allocation(fail_nth);
  const int ok = op.run(request);
  reset();
  if (live_blocks() != blocks_before) {
    fail("heap blocks leaked", op.name, tamsel_last_error());
  }
  check_outcome(op, request, ok);
  empty_folder(g_out);
  ::unlink(g_source.c_str());
  return 0;
}
