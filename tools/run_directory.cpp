// The batch form: the library's directory loop, with the tool deciding per
// entry which worker converts it, what --no-clobber keeps and which of two
// sources with one destination is made, and converting it the tool's way.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.hpp"
#include "error.hpp"
#include "escape.hpp"
#include "operations.hpp"
#include "progress.hpp"
#include "runs.hpp"
#include "workers.hpp"

namespace tamsel::tool {
namespace {

using internal::BatchClaim;
using internal::BatchEntry;
using internal::BatchOutcome;

constexpr const char *kKeptReason = internal::kBatchKeptReason;
constexpr const char *kRepeatReason = "another file has the same destination";

// What one worker hands back to the parent.
struct WorkerResult {
  int ok;
  char message[internal::kErrorCapacity];
};

struct DirectoryRun {
  const CommandLine *line;
  RunCounts *counts;
  ClaimTable *sources;      // which worker converts a file
  ClaimTable *destinations; // which file makes a destination
  std::uint64_t worker_id;
};

BatchClaim claim_entry(void *context, const BatchEntry &entry, const char **reason) {
  auto &run = *static_cast<DirectoryRun *>(context);
  if (run.sources->take(entry.name, run.worker_id) != run.worker_id) {
    return BatchClaim::leave;
  }
  if (entry.source == nullptr || entry.destination == nullptr) {
    return BatchClaim::attempt; // the batch skips it
  }
  struct stat existing {};
  if (run.line->settings.no_clobber &&
      fstatat(entry.output_dir_fd, entry.destination_name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    *reason = kKeptReason;
    return BatchClaim::skip;
  }
  // Only a file the batch will convert takes its destination (a pipe of the
  // same stem is skipped by the batch and must not take it away).
  struct stat source {};
  if (stat(entry.source, &source) != 0 || !S_ISREG(source.st_mode)) {
    return BatchClaim::attempt;
  }
  const std::uint64_t maker = ClaimTable::hash(entry.name);
  if (run.destinations->take(entry.destination, maker) != maker) {
    if (!run.line->quiet) {
      print_message("warning: '" + std::string(entry.source) +
                    "' is skipped: another file of the directory also makes '" + entry.destination +
                    "'");
    }
    *reason = kRepeatReason;
    return BatchClaim::skip;
  }
  return BatchClaim::attempt;
}

void on_start(void *context, const BatchEntry &entry) {
  (void)context;
  show_progress(entry.name);
}

void on_done(void *context, const BatchEntry &entry, BatchOutcome outcome, const char *message) {
  auto &run = *static_cast<DirectoryRun *>(context);
  switch (outcome) {
  case BatchOutcome::converted:
    run.counts->record(Outcome::converted);
    break;
  case BatchOutcome::failed:
    run.counts->record(Outcome::failed);
    // Without the counts line, -q shows each failure.
    if (run.line->verbose || run.line->quiet) {
      print_message(std::string(entry.name) + ": " + (message != nullptr ? message : ""));
    }
    break;
  case BatchOutcome::skipped:
    run.counts->record(message == kKeptReason ? Outcome::kept : Outcome::skipped);
    // A repeated destination has had its warning already.
    if (run.line->verbose && message != kRepeatReason) {
      print_message(std::string(entry.name) + ": skipped: " + (message != nullptr ? message : ""));
    }
    break;
  }
}

int convert_entry(void *context, const BatchEntry &entry, int size) {
  auto &run = *static_cast<DirectoryRun *>(context);
  Operation operation;
  operation.size = size;
  std::string message;
  const Source source{entry.source, entry.source, entry.source_fd};
  const Target target{entry.destination, entry.output_dir_fd, entry.destination_name};
  // --no-clobber was looked at when the entry was claimed; a destination
  // that appeared since is kept all the same.
  switch (make_thumbnail(operation, source, target, run.line->settings, message)) {
  case Made::converted:
    return 1;
  case Made::kept:
    return internal::kBatchKept;
  case Made::failed:
    break;
  }
  internal::set_err("%s", message.c_str());
  return 0;
}

const char *extension_of(internal::OutputFormat format) {
  switch (format) {
  case internal::OutputFormat::png:
    return "png";
  case internal::OutputFormat::jpeg:
    return "jpg";
  case internal::OutputFormat::bmp:
    return "bmp";
  case internal::OutputFormat::tga:
    return "tga";
  case internal::OutputFormat::webp:
    return "webp";
  }
  return "png";
}

long count_selected(const char *directory) {
  DIR *listing = opendir(directory);
  if (listing == nullptr) {
    return 0;
  }
  long count = 0;
  while (const dirent *entry = readdir(listing)) {
    count += internal::batch_selects_name(entry->d_name) ? 1 : 0;
  }
  closedir(listing);
  return count;
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

int run_directory(const char *input_dir, const char *output_dir, int size,
                  const CommandLine &line) {
  // An input directory that cannot be read leaves the file system as it was:
  // no output directory is made for a run that cannot start.
  if (internal::size_in_range(size)) {
    const int probe = open(input_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) {
      print_message(std::string("batch: cannot open directory '") + input_dir + "'");
      return kExitFailed;
    }
    close(probe);
  }
  const long selected = count_selected(input_dir);
  auto *counts = shared_new<RunCounts>();
  // No more workers than files (counted before the run; one at least).
  const int workers = static_cast<int>(std::clamp<long>(selected, 1, worker_count(line.jobs)));
  auto *results = shared_new<WorkerResult>(static_cast<std::size_t>(workers));
  ClaimTable *sources = ClaimTable::create(static_cast<std::size_t>(selected));
  ClaimTable *destinations = ClaimTable::create(static_cast<std::size_t>(selected));
  start_progress(!line.quiet && isatty(STDERR_FILENO) == 1, selected, counts);

  const bool all_ran = run_in_workers(workers, [&](int index) {
    DirectoryRun run{&line, counts, sources, destinations, static_cast<std::uint64_t>(index) + 1};
    internal::BatchObserver observer;
    observer.context = &run;
    observer.on_start = on_start;
    observer.on_done = on_done;
    observer.claim = claim_entry;
    observer.convert = convert_entry;
    observer.output_extension =
        line.settings.format_given ? extension_of(line.settings.format) : nullptr;
    WorkerResult &result = results[index];
    result.ok = internal::run_batch(input_dir, output_dir, size, &observer);
    std::snprintf(result.message, sizeof result.message, "%s", internal::err_text());
  });

  // Every worker meets the same argument and directory failures; a worker
  // that found files to fail on has the batch's own summary message.
  const WorkerResult *reported = &results[0];
  for (int index = 0; index < workers; ++index) {
    if (results[index].ok == 0 && starts_with(results[index].message, "batch: no files could")) {
      reported = &results[index];
    }
  }
  const bool any_converted = counts->converted > 0;
  const bool only_kept = counts->failed == 0 && counts->skipped == counts->kept;
  std::string tail = progress_line_clearer();
  if (counts->done() > 0 && !line.quiet) {
    tail += counts_line(*counts) + "\n";
  }
  write_error_stream(tail);
  if (!all_ran) {
    print_message("a worker process ended abnormally; its file is not counted");
    return kExitFailed;
  }
  if (!any_converted && !(only_kept && counts->kept > 0)) {
    print_message(reported->ok == 0 ? reported->message : "batch: failed");
    return kExitFailed;
  }
  return only_kept ? kExitOk : kExitFailed;
}

} // namespace tamsel::tool
