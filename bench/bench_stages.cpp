// Where the time of one thumbnail goes: runs the library's stages one by one
// (decode, search, crop, resample, encode, and the releases between them) on
// real files, next to the floors that no pipeline can go below: the plain
// codec decoding the source and encoding the finished thumbnail, and one
// write of the encoded bytes into a file.
//
//   bench_stages RUNS OUTDIR JOBFILE
//
// JOBFILE holds one job per line, fields separated by tabs:
//   label  square  INPUT  OUTPUT-NAME  SIZE
//   label  aspect  INPUT  OUTPUT-NAME  SIZE  RATIO
//   label  smart   INPUT  OUTPUT-NAME  WIDTH HEIGHT
// Every measurement runs in a fresh child process, as a command-line call
// would: the heap, the page tables and the allocator's thresholds start as
// they do in a new process. Runs are interleaved over the jobs; the medians
// are printed as a table and as tab-separated lines starting with "stages".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.hpp"
#include "image_io.hpp"
#include "operations.hpp"
#include "pixels.hpp"
#include "salient.hpp"
#include "stb_floor.h"
#include "tamsel.h"

namespace {

using namespace tamsel::internal;

struct Job {
  std::string label;
  std::string op;
  std::string input;
  std::string output;
  int a = 0;
  int b = 0;
};

// What one child measures; times in milliseconds, memory in KiB.
enum Field {
  kDecode,
  kSearch,
  kCrop,
  kFreeDecoded,
  kResample,
  kFreeCrop,
  kSave,
  kFreeThumb,
  kStagesTotal,
  kFlatten,
  kFloorEncode,
  kFaultsDecode,
  kFaultsCrop,
  kFaultsResample,
  kRssAfterDecode,
  kRssPeak,
  kFloorDecode,
  kFloorFaults,
  kFloorRss,
  kCall,
  kCallRss,
  kDecodedW,
  kDecodedH,
  kCropW,
  kCropH,
  kFloorWrite,
  kHeldPixels,
  kFirstPass,
  kFieldCount
};

const char *const kFieldNames[kFieldCount] = {
    "decode",       "search",        "crop",         "free_decoded",    "resample",
    "free_crop",    "save",          "free_thumb",   "stages_total",    "flatten",
    "floor_encode", "faults_decode", "faults_crop",  "faults_resample", "rss_after_decode",
    "rss_peak",     "floor_decode",  "floor_faults", "floor_rss",       "call",
    "call_rss",     "decoded_w",     "decoded_h",    "crop_w",          "crop_h",
    "floor_write",  "held_pixels",   "first_pass"};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Peak resident size of this process in KiB (VmHWM).
double peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr);
    }
  }
  return 0.0;
}

// A forked child starts with its parent's peak; start it afresh.
void reset_peak_rss() {
  if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

void thumbnail_size(const Job &job, int &width, int &height) {
  if (job.op == "smart") {
    width = job.a;
    height = job.b;
    return;
  }
  const int num = job.op == "aspect" ? kAspectNum[job.b] : 1;
  const int den = job.op == "aspect" ? kAspectDen[job.b] : 1;
  width = job.a;
  height = std::max(1, (den * job.a + num / 2) / num);
}

void count_bytes(void *context, void *, int size) { *static_cast<long *>(context) += size; }

void append_bytes(void *context, void *data, int size) {
  auto *bytes = static_cast<std::vector<unsigned char> *>(context);
  const auto *from = static_cast<const unsigned char *>(data);
  bytes->insert(bytes->end(), from, from + size);
}

// Writes bytes to a new file at path in one go: the floor of the output I/O.
bool write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) {
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  return close(fd) == 0 && done == bytes.size();
}

// The pipeline stage by stage, then the floor encode of its thumbnail.
bool measure_stages(const Job &job, const std::string &output, double *f) {
  reset_peak_rss();
  long faults = minor_faults();
  double t = now_ms();
  auto lap = [&t](double &into) {
    const double next = now_ms();
    into = next - t;
    t = next;
  };
  auto fault_lap = [&faults](double &into) {
    const long next = minor_faults();
    into = static_cast<double>(next - faults);
    faults = next;
  };

  // Decode = reading the file, probing its header and decoding (only the
  // region the resampler reads, where a fast path takes the file; for smart
  // both passes, the first one also in first_pass); search = choosing the
  // crop and planning the resampler; crop = pointing the plan at the pixels
  // where they lie (no copy), where the whole picture is decoded.
  int width = 0;
  int height = 0;
  thumbnail_size(job, width, height);
  SourceBytes file;
  if (read_source_at(AT_FDCWD, job.input.c_str(), job.input.c_str(), file) == 0) {
    return false;
  }
  const EncodedSource source{file.data(), file.size(), job.input.c_str()};
  ResizePlan plan;
  DecodedRegion region;
  CropRect rect{};
  double decode_ms = 0.0;
  double search_ms = 0.0;
  // Smart's first pass: the analysis sums, and the pixels kept for the
  // second (read by the resampler, so they live as long as the plan).
  struct FirstPass {
    AnalysisSums sums;
    HeldPixels held;
  } pass;
  int picture_w = 0;
  int picture_h = 0;
  if (probe_header(source, picture_w, picture_h) != HeaderSize::known) {
    return false;
  }
  lap(decode_ms);
  bool whole_picture = false;
  f[kFirstPass] = 0.0;
  if (job.op == "smart") {
    // As the library runs it: the window known from the sizes where the
    // search has one place to try; else the rows streamed into the
    // analysis sums (first pass, part of decode), the search, and the
    // window's read set from the pixels the first pass kept or decoded from
    // the file's start (second pass); else, where no fast path streams the
    // file, the whole picture for both.
    SalientWindow window{};
    if (!whole_analysis_window(picture_w, picture_h, width, height, window)) {
      if (pass.sums.start(picture_w, picture_h, 1) == 0) {
        return false;
      }
      // Every row and column the window can read wherever the search puts
      // it: the read sets of the window moved along each axis from the
      // centre.
      const AnalysisSize size = analysis_size(picture_w, picture_h);
      const SalientWindow centred{(size.w - std::min(width, size.w)) / 2,
                                  (size.h - std::min(height, size.h)) / 2,
                                  std::min(width, size.w),
                                  std::min(height, size.h),
                                  size.w,
                                  size.h};
      if (pass.held.start(picture_w, picture_h)) {
        for (int axis = 0; axis < 2; ++axis) {
          const int places = axis == 0 ? size.w - centred.w : size.h - centred.h;
          for (int at = 0; at <= places; ++at) {
            SalientWindow moved = centred;
            (axis == 0 ? moved.x : moved.y) = at;
            ResizePlan candidate;
            if (candidate.make(crop_for_window(moved, picture_w, picture_h), picture_w, picture_h,
                               width, height) == 1) {
              pass.held.add(candidate.read_set());
            }
          }
        }
        pass.held.hold();
      }
      const bool streamed = stream_rows(
          source, picture_w, picture_h,
          [](void *context, int y, const unsigned char *pixels) {
            auto *into = static_cast<FirstPass *>(context);
            into->sums.add_row(y, pixels);
            into->held.add_row(y, pixels);
          },
          &pass);
      if (streamed) {
        lap(f[kFirstPass]);
        decode_ms += f[kFirstPass];
        if (find_salient_window_in(pass.sums.picture(), width, height, window) == 0) {
          return false;
        }
      } else {
        whole_picture = true;
        if (decode_picture(source, region.picture) == 0) {
          return false;
        }
        double whole_ms = 0.0;
        lap(whole_ms);
        decode_ms += whole_ms;
        fault_lap(f[kFaultsDecode]);
        faults = minor_faults();
        if (find_salient_window(region.picture, width, height, window) == 0) {
          return false;
        }
      }
    }
    rect = crop_for_window(window, picture_w, picture_h);
  } else {
    const int num = job.op == "aspect" ? kAspectNum[job.b] : 1;
    const int den = job.op == "aspect" ? kAspectDen[job.b] : 1;
    rect = centred_crop(picture_w, picture_h, num, den);
  }
  if (plan.make(rect, picture_w, picture_h, width, height) == 0) {
    return false;
  }
  lap(search_ms);
  if (whole_picture) {
    faults = minor_faults();
    describe_in_place(region.picture.pixels(), plan.read_set(), plan.row(), plan.span_offset());
    lap(f[kCrop]);
    fault_lap(f[kFaultsCrop]);
    f[kRssAfterDecode] = peak_rss_kib();
  } else {
    if (job.op != "smart") {
      faults = minor_faults();
    }
    const RegionPixels where{plan.row(), plan.span_offset()};
    if (!pass.held.describe(plan.read_set(), where) &&
        decode_region(source, plan.read_set(), rect.width, where, region) !=
            RegionDelivery::delivered) {
      return false;
    }
    double region_ms = 0.0;
    lap(region_ms);
    decode_ms += region_ms;
    fault_lap(f[kFaultsDecode]);
    f[kRssAfterDecode] = peak_rss_kib();
    f[kCrop] = 0.0;
    f[kFaultsCrop] = 0.0;
  }
  f[kDecodedW] = picture_w;
  f[kDecodedH] = picture_h;
  f[kHeldPixels] = region.picture.valid() ? static_cast<double>(picture_w) * picture_h
                                          : static_cast<double>(wanted_row_count(plan.read_set())) *
                                                static_cast<double>(plan.read_set().packed_width);
  f[kDecode] = decode_ms;
  f[kSearch] = search_ms;
  f[kCropW] = rect.width;
  f[kCropH] = rect.height;
  faults = minor_faults();
  t = now_ms();
  Image thumbnail = plan.run();
  lap(f[kResample]);
  fault_lap(f[kFaultsResample]);
  // The decoded pixels are released after the resampler has read them.
  region.reset();
  lap(f[kFreeDecoded]);
  f[kFreeCrop] = 0.0;
  if (!thumbnail.valid()) {
    return false;
  }
  if (save_image(output.c_str(), thumbnail) == 0) {
    return false;
  }
  lap(f[kSave]);
  f[kRssPeak] = peak_rss_kib();

  // The floors of the encode, on the finished thumbnail: flattening (JPEG
  // and BMP only) and the plain encoder writing into a byte counter.
  const OutputFormat format = output_format(output.c_str());
  const std::int64_t pixels = std::int64_t{thumbnail.width()} * thumbnail.height();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(pixels) * 3);
  long bytes = 0;
  if (format == OutputFormat::png) {
    t = now_ms();
    floor_encode(FLOOR_PNG, count_bytes, &bytes, thumbnail.width(), thumbnail.height(),
                 thumbnail.pixels());
    lap(f[kFloorEncode]);
  } else {
    t = now_ms();
    flatten_onto_white(thumbnail.pixels(), rgb.data(), pixels);
    lap(f[kFlatten]);
    floor_encode(format == OutputFormat::bmp ? FLOOR_BMP : FLOOR_JPEG, count_bytes, &bytes,
                 thumbnail.width(), thumbnail.height(), rgb.data());
    lap(f[kFloorEncode]);
  }
  // The floor of the file write: the same encoded bytes written at once.
  std::vector<unsigned char> encoded;
  const int floor_format = format == OutputFormat::png   ? FLOOR_PNG
                           : format == OutputFormat::bmp ? FLOOR_BMP
                                                         : FLOOR_JPEG;
  floor_encode(floor_format, append_bytes, &encoded, thumbnail.width(), thumbnail.height(),
               format == OutputFormat::png ? thumbnail.pixels() : rgb.data());
  t = now_ms();
  if (!write_file(output + ".floor", encoded)) {
    return false;
  }
  lap(f[kFloorWrite]);
  t = now_ms();
  thumbnail.reset();
  lap(f[kFreeThumb]);
  f[kStagesTotal] = f[kDecode] + f[kSearch] + f[kCrop] + f[kFreeDecoded] + f[kResample] +
                    f[kFreeCrop] + f[kSave] + f[kFreeThumb];
  return true;
}

// stbi_load alone, with the plain heap.
bool measure_floor_decode(const Job &job, double *f) {
  reset_peak_rss();
  const long faults = minor_faults();
  const double start = now_ms();
  int w = 0;
  int h = 0;
  unsigned char *pixels = floor_load(job.input.c_str(), &w, &h);
  if (pixels == nullptr) {
    return false;
  }
  f[kFloorDecode] = now_ms() - start;
  f[kFloorFaults] = static_cast<double>(minor_faults() - faults);
  f[kFloorRss] = peak_rss_kib();
  floor_free(pixels);
  return true;
}

// The exported call itself, as a host program makes it.
bool measure_call(const Job &job, const std::string &output, double *f) {
  reset_peak_rss();
  const double start = now_ms();
  int ok = 0;
  if (job.op == "square") {
    ok = tamsel_square(job.input.c_str(), output.c_str(), job.a);
  } else if (job.op == "aspect") {
    ok = tamsel_aspect(job.input.c_str(), output.c_str(), job.a, job.b);
  } else {
    ok = tamsel_smart(job.input.c_str(), output.c_str(), job.a, job.b);
  }
  f[kCall] = now_ms() - start;
  f[kCallRss] = peak_rss_kib();
  return ok != 0;
}

// Runs measure in a child process and merges the fields it set into f.
template <typename Measure> bool in_child(Measure measure, double *f) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double fields[kFieldCount];
    std::fill(fields, fields + kFieldCount, -1.0);
    const bool ok = measure(fields);
    if (!ok) {
      std::fprintf(stderr, "bench_stages: %s\n", tamsel_last_error());
    }
    const ssize_t written = write(fds[1], fields, sizeof fields);
    _exit(ok && written == static_cast<ssize_t>(sizeof fields) ? 0 : 1);
  }
  close(fds[1]);
  double fields[kFieldCount];
  const ssize_t got = read(fds[0], fields, sizeof fields);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof fields) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  for (int i = 0; i < kFieldCount; ++i) {
    if (fields[i] >= 0.0) {
      f[i] = fields[i];
    }
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

std::vector<Job> read_jobs(const char *path) {
  std::vector<Job> jobs;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> parts;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) {
      parts.push_back(part);
    }
    if (parts.size() < 5) {
      continue;
    }
    Job job{parts[0],
            parts[1],
            parts[2],
            parts[3],
            std::atoi(parts[4].c_str()),
            parts.size() > 5 ? std::atoi(parts[5].c_str()) : 0};
    jobs.push_back(job);
  }
  return jobs;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_stages RUNS OUTDIR JOBFILE\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::string out_dir = argv[2];
  const std::vector<Job> jobs = read_jobs(argv[3]);
  if (jobs.empty()) {
    std::fprintf(stderr, "bench_stages: no jobs in %s\n", argv[3]);
    return 2;
  }

  // samples[job][field] holds one value per run.
  std::vector<std::vector<std::vector<double>>> samples(
      jobs.size(), std::vector<std::vector<double>>(kFieldCount));
  for (int run = 0; run < runs; ++run) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const Job &job = jobs[j];
      const std::string stage_out = out_dir + "/stages-" + job.output;
      const std::string call_out = out_dir + "/call-" + job.output;
      double f[kFieldCount];
      std::fill(f, f + kFieldCount, 0.0);
      // Alternate the order of the three children from run to run.
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        switch ((k + run) % 3) {
        case 0:
          ok = in_child([&](double *fields) { return measure_stages(job, stage_out, fields); }, f);
          break;
        case 1:
          ok = in_child([&](double *fields) { return measure_floor_decode(job, fields); }, f);
          break;
        default:
          ok = in_child([&](double *fields) { return measure_call(job, call_out, fields); }, f);
          break;
        }
      }
      if (!ok) {
        std::fprintf(stderr, "bench_stages: job %s failed\n", job.label.c_str());
        return 1;
      }
      for (int i = 0; i < kFieldCount; ++i) {
        samples[j][i].push_back(f[i]);
      }
    }
  }

  std::printf("%-24s %8s %8s | %7s %7s %7s %7s %7s %7s %7s %7s | %7s %7s %7s | %6s\n", "job",
              "call", "stages", "decode", "pass1", "search", "crop", "free", "resamp", "encode",
              "flatten", "fl.dec", "fl.enc", "own", "own%");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    double m[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
      m[i] = median(samples[j][i]);
    }
    const double frees = m[kFreeDecoded] + m[kFreeCrop] + m[kFreeThumb];
    const double own = m[kStagesTotal] - m[kFloorDecode] - m[kFloorEncode] - m[kFloorWrite];
    std::printf("%-24s %8.1f %8.1f | %7.1f %7.1f %7.2f %7.2f %7.2f %7.2f %7.2f %7.3f | %7.1f "
                "%7.2f %7.2f | %5.1f%%\n",
                jobs[j].label.c_str(), m[kCall], m[kStagesTotal], m[kDecode], m[kFirstPass],
                m[kSearch], m[kCrop], frees, m[kResample], m[kSave], m[kFlatten], m[kFloorDecode],
                m[kFloorEncode], own, 100.0 * own / m[kStagesTotal]);
  }
  std::printf("\nfields\tlabel");
  for (const char *name : kFieldNames) {
    std::printf("\t%s", name);
  }
  std::printf("\n");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    double m[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
      m[i] = median(samples[j][i]);
    }
    std::printf("stages\t%s", jobs[j].label.c_str());
    for (int i = 0; i < kFieldCount; ++i) {
      std::printf("\t%.4f", m[i]);
    }
    std::printf("\n");
  }
  return 0;
}
