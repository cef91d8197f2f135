// Square thumbnails of every image file of a directory.
#include "batch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "image_io.hpp"
#include "link_chain.hpp"
#include "operation.hpp"
#include "source_file.hpp"
#include "tamsel.h"

namespace tamsel::internal {
namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr const char *kSelectedExtensions[] = {"png",  "jpg",  "jpeg", "bmp", "tga", "webp",
                                               "heic", "heif", "avif", "tif", "tiff"};
// Sources whose thumbnails are named .png: those of a format the library
// does not write.
constexpr const char *kPngNamedExtensions[] = {"jpg",  "jpeg", "heic", "heif",
                                               "avif", "tif",  "tiff"};
// Only this much of a stem goes into an output name.
constexpr std::ptrdiff_t kMaxStemLength = 2048;

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool mkdir_or_exists(const char *path) noexcept {
  return mkdir(path, kDirectoryMode) == 0 || errno == EEXIST;
}

bool gets_png_name(const char *extension) noexcept {
  for (const char *named : kPngNamedExtensions) {
    if (strcasecmp(extension, named) == 0) {
      return true;
    }
  }
  return false;
}

bool same_file(const struct stat &a, const struct stat &b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool fits(int length) noexcept { return length >= 0 && length < kPathBufferSize; }

// What became of one directory entry. Only entries that count as selected
// decide between "no images found" and "no files could be processed".
enum class EntryResult { not_selected, skipped, failed, converted };

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

private:
  int fd_;
};

// The run works on the two directories by descriptor: whatever happens to
// their paths meanwhile (renamed, replaced by a link to the other), every
// source is read from the directory that was listed and every thumbnail
// lands in the directory that was opened as the output. The composed paths
// only name files in messages.
class BatchRun {
public:
  BatchRun(const char *input_dir, const char *output_dir, int input_fd, int output_fd, int size,
           const BatchObserver *observer) noexcept
      : input_dir_(input_dir), output_dir_(output_dir), input_fd_(input_fd), output_fd_(output_fd),
        size_(size), observer_(observer) {}

  EntryResult handle(const char *name) {
    if (!batch_selects_name(name)) {
      return EntryResult::not_selected;
    }
    const char *dot = std::strrchr(name, '.');
    const char *extension = dot + 1;
    const std::ptrdiff_t stem_length = dot - name < kMaxStemLength ? dot - name : kMaxStemLength;
    const char *output_extension = observer_ != nullptr && observer_->output_extension != nullptr
                                       ? observer_->output_extension
                                       : (gets_png_name(extension) ? "png" : extension);

    // A path that does not fit is never cut: the cut would name another file.
    const bool source_fits =
        fits(std::snprintf(source_, sizeof source_, "%s/%s", input_dir_, name));
    const bool destination_fits =
        fits(std::snprintf(destination_, sizeof destination_, "%s/%.*s.%s", output_dir_,
                           static_cast<int>(stem_length), name, output_extension));
    // The composed destination ends in "/<stem>.<extension>".
    const char *destination_name = destination_fits ? std::strrchr(destination_, '/') + 1 : "";
    BatchEntry entry{name,
                     source_fits ? source_ : nullptr,
                     destination_fits ? destination_ : nullptr,
                     -1,
                     output_fd_,
                     destination_name};
    if (observer_ != nullptr && observer_->claim != nullptr) {
      const char *reason = "";
      switch (observer_->claim(observer_->context, entry, &reason)) {
      case BatchClaim::attempt:
        break;
      case BatchClaim::skip:
        report(entry, BatchOutcome::skipped, reason);
        return EntryResult::skipped;
      case BatchClaim::leave:
        return EntryResult::not_selected;
      }
    }

    // Links are followed only while every link of the chain is root's or
    // the caller's: another user's link could lead to any file the caller
    // may read. Opening a pipe or a device would block or read without end,
    // so they are passed over unopened. An entry that cannot be examined is
    // attempted and fails.
    ResolvedPath resolved;
    const Chain chain = source_fits ? resolve_chain(input_fd_, name, resolved) : Chain::failed;
    if (chain == Chain::untrusted) {
      report(entry, BatchOutcome::skipped, kUntrustedLink);
      return EntryResult::skipped;
    }
    const bool source_known = chain == Chain::resolved;
    struct stat source_info = resolved.object();
    if (source_known && !is_regular_or_directory(source_info)) {
      report(entry, BatchOutcome::skipped, kNotRegular);
      return EntryResult::not_selected;
    }
    if (!source_fits || !destination_fits) {
      report(entry, BatchOutcome::skipped, "path longer than 4095 characters");
      return EntryResult::skipped;
    }
    // What is read is what was judged: the name is opened again only while
    // it is still that file, without following a link, and without blocking.
    const Descriptor source(source_known ? resolved.reopen(O_RDONLY | O_NONBLOCK) : -1);
    if (source.get() >= 0 &&
        (fstat(source.get(), &source_info) != 0 || !is_regular_or_directory(source_info))) {
      report(entry, BatchOutcome::skipped, kNotRegular);
      return EntryResult::not_selected;
    }
    struct stat destination_info {};
    if (fstatat(output_fd_, destination_name, &destination_info, 0) == 0) {
      // A hard link or a bind mount can make the destination the source itself.
      if (source.get() >= 0 && same_file(source_info, destination_info)) {
        report(entry, BatchOutcome::skipped, "destination is the source file");
        return EntryResult::skipped;
      }
      // Writing goes through to pipes and devices, which could block the run.
      if (!is_regular_or_directory(destination_info)) {
        report(entry, BatchOutcome::skipped, "destination is not a regular file");
        return EntryResult::skipped;
      }
    }

    entry.source_fd = source.get();
    if (observer_ != nullptr && observer_->on_start != nullptr) {
      observer_->on_start(observer_->context, entry);
    }
    if (source.get() < 0) {
      source_open_failed(source_);
      report(entry, BatchOutcome::failed, err_text());
      return EntryResult::failed;
    }
    const int made = observer_ != nullptr && observer_->convert != nullptr
                         ? observer_->convert(observer_->context, entry, size_)
                         : convert_square(source.get(), destination_name);
    if (made == kBatchKept) {
      report(entry, BatchOutcome::skipped, kBatchKeptReason);
      return EntryResult::skipped;
    }
    if (made == 0) {
      // The file's message is read here, before the summary replaces it.
      report(entry, BatchOutcome::failed, err_text());
      return EntryResult::failed;
    }
    report(entry, BatchOutcome::converted, "");
    return EntryResult::converted;
  }

private:
  // The batch's own conversion: a square thumbnail of the opened source into
  // the output directory.
  int convert_square(int source_fd, const char *destination_name) const noexcept {
    Job job;
    job.source.name = source_;
    job.source.fd = source_fd;
    job.width = size_;
    job.height = size_;
    job.destination = JobDestination{destination_, output_fd_, destination_name};
    return run_operation(job);
  }

  static constexpr const char *kNotRegular = "not a regular file or directory";
  static constexpr const char *kUntrustedLink =
      "a symbolic link of another user (links are followed only when root's or the caller's)";

  static bool is_regular_or_directory(const struct stat &info) noexcept {
    return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
  }

  void report(const BatchEntry &entry, BatchOutcome outcome, const char *message) const {
    if (observer_ != nullptr && observer_->on_done != nullptr) {
      observer_->on_done(observer_->context, entry, outcome, message);
    }
  }

  const char *input_dir_;
  const char *output_dir_;
  int input_fd_;
  int output_fd_;
  int size_;
  const BatchObserver *observer_;
  char source_[kPathBufferSize] = {};
  char destination_[kPathBufferSize] = {};
};

// Opens the output directory (O_PATH) into output_fd, -1 when it cannot be
// opened. Thumbnails of the caller's pictures must not land where another
// user reads them: a path through another user's link, or another user's
// directory in a shared sticky one such as /tmp (where they could have put
// it before the run), is refused with a message (false).
bool open_output_dir(const char *output_dir, int &output_fd) {
  ResolvedPath resolved;
  const Chain chain = resolve_chain(AT_FDCWD, output_dir, resolved);
  if (chain == Chain::untrusted) {
    set_err("batch: output dir '%s' is behind another user's link", output_dir);
    return false;
  }
  if (chain != Chain::resolved || !S_ISDIR(resolved.object().st_mode)) {
    return true;
  }
  // Its own "..", so that a path ending in "." or ".." is judged alike.
  struct stat parent {};
  const bool shared_parent = fstatat(resolved.object_fd(), "..", &parent, 0) == 0 &&
                             (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
  if (shared_parent && !owner_is_trusted(resolved.object())) {
    set_err("batch: output dir '%s' is another user's in a shared directory", output_dir);
    return false;
  }
  output_fd = fcntl(resolved.object_fd(), F_DUPFD_CLOEXEC, 0);
  return true;
}

int batch_run_impl(const char *input_dir, const char *output_dir, int size,
                   const BatchObserver *observer) {
  const int input_fd = ::open(input_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = input_fd >= 0 ? fdopendir(input_fd) : nullptr;
  if (dir == nullptr) {
    if (input_fd >= 0) {
      ::close(input_fd);
    }
    set_err("batch: cannot open directory '%s'", input_dir);
    return 0;
  }
  // Held from here on. An output path that cannot be opened (a dangling
  // link) leaves -1, at which every write fails as it always did.
  int output_fd = -1;
  if (!open_output_dir(output_dir, output_fd)) {
    closedir(dir);
    return 0;
  }
  const Descriptor output(output_fd);
  // Thumbnails would replace their own sources and could be listed again.
  struct stat input_info {};
  struct stat output_info {};
  if (output.get() >= 0 && fstat(input_fd, &input_info) == 0 &&
      fstat(output.get(), &output_info) == 0 && same_file(input_info, output_info)) {
    closedir(dir);
    set_err("batch: output dir '%s' is the input directory", output_dir);
    return 0;
  }

  BatchRun run(input_dir, output_dir, input_fd, output.get(), size, observer);
  bool any_selected = false;
  std::int64_t converted = 0;
  // The end of the listing and a read error end the loop alike.
  while (const dirent *entry = readdir(dir)) {
    const EntryResult result = run.handle(entry->d_name);
    any_selected = any_selected || result != EntryResult::not_selected;
    converted += result == EntryResult::converted ? 1 : 0;
  }
  closedir(dir);

  if (!any_selected) {
    set_err("batch: no images found in '%s'", input_dir);
    return 0;
  }
  if (converted == 0) {
    set_err("batch: no files could be processed in '%s'", input_dir);
    return 0;
  }
  clear_err();
  return 1;
}

} // namespace

int ensure_dir(const char *path) noexcept {
  if (path == nullptr) {
    return -1;
  }
  char copy[kPathBufferSize];
  std::size_t length = 0;
  while (length < sizeof copy - 1 && path[length] != '\0') {
    copy[length] = path[length];
    ++length;
  }
  copy[length] = '\0';
  if (length == 0) {
    return -1;
  }
  if (is_separator(copy[length - 1])) {
    copy[--length] = '\0';
  }
  // From index 1 on, so that the root of an absolute path is no prefix.
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_separator(copy[i])) {
      continue;
    }
    copy[i] = '\0';
    if (!mkdir_or_exists(copy)) {
      return -1;
    }
    copy[i] = '/';
  }
  return mkdir_or_exists(copy) ? 0 : -1;
}

bool batch_selects_name(const char *name) noexcept {
  if (name == nullptr || name[0] == '.') {
    return false;
  }
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    return false;
  }
  const char *extension = dot + 1;
  for (const char *wanted : kSelectedExtensions) {
    if (strcasecmp(extension, wanted) == 0) {
      return true;
    }
  }
  return false;
}

int run_batch(const char *input_dir, const char *output_dir, int size,
              const BatchObserver *observer) {
  if (input_dir == nullptr || output_dir == nullptr) {
    set_err("batch: NULL input_dir/output_dir");
    return 0;
  }
  if (!size_in_range(size)) {
    set_size_err("batch", size);
    return 0;
  }
  struct stat info {};
  if (stat(output_dir, &info) != 0) {
    if (ensure_dir(output_dir) != 0) {
      set_err("batch: cannot create output dir '%s'", output_dir);
      return 0;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    set_err("batch: output path '%s' is not a directory", output_dir);
    return 0;
  }
  return batch_run_impl(input_dir, output_dir, size, observer);
}

} // namespace tamsel::internal

extern "C" TAMSEL_API int tamsel_batch(const char *input_dir, const char *output_dir,
                                       int size) TAMSEL_NOEXCEPT {
  return tamsel::internal::run_batch(input_dir, output_dir, size, nullptr);
}
