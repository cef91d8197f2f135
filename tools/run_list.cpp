// The list form: each FILE to the destination the pattern gives it.
#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "escape.hpp"
#include "output_name.hpp"
#include "progress.hpp"
#include "runs.hpp"
#include "workers.hpp"

namespace tamsel::tool {
namespace {

// Device and inode are compared after following links, so hard and symbolic links to one file
// match. A destination that does not exist yet gives false.
bool same_file(const char *a, const char *b) {
  struct stat first {};
  struct stat second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

} // namespace

// Settles all destinations and clashes first, then lets the workers draw files from a shared
// counter. The vectors are complete before the workers start and are only read by them.
int run_list(const Operation &operation, const std::vector<const char *> &files,
             const CommandLine &line) {
  std::vector<std::string> destinations;
  // Index of the file whose destination this one repeats, or -1.
  std::vector<long> repeats(files.size(), -1);
  std::map<std::string, long> first_by_key;
  // Why a file's name cannot go into the pattern; empty for most.
  std::vector<std::string> refusals(files.size());
  for (std::size_t index = 0; index < files.size(); ++index) {
    destinations.push_back(destination_for(line.pattern, files[index]));
    refusals[index] = stem_problem(line.pattern, files[index]);
    // A refused file takes no key, so it cannot push out a later file with the same destination.
    if (!refusals[index].empty()) {
      continue;
    }
    // emplace leaves an existing entry alone, so the first file keeps the destination. If files 0
    // and 2 both make "a.png", repeats[2] becomes 0.
    const auto [at, fresh] =
        first_by_key.emplace(destination_key(destinations.back()), static_cast<long>(index));
    if (!fresh) {
      repeats[index] = at->second;
      if (!line.quiet) {
        print_message("warning: '" + std::string(files[index]) + "' and '" +
                      files[static_cast<std::size_t>(at->second)] + "' would both write '" +
                      destinations.back() + "'; '" + files[index] + "' is skipped");
      }
    }
  }

  auto *counts = shared_new<RunCounts>();
  start_progress(!line.quiet && isatty(STDERR_FILENO) == 1, static_cast<long>(files.size()),
                 counts);
  // No more workers than files: an idle worker only costs a fork.
  const int workers =
      static_cast<int>(std::min<long>(worker_count(line.jobs), static_cast<long>(files.size())));
  const bool all_ran = run_in_workers(workers, [&](int) {
    for (;;) {
      // The atomic increment hands each index to one worker, across processes. A worker stops at
      // the first index past the end, so the counter finishes above the number of files.
      const long index = counts->next_item++;
      if (index >= static_cast<long>(files.size())) {
        return;
      }
      const auto item = static_cast<std::size_t>(index);
      const char *source = files[item];
      const char *destination = destinations[item].c_str();
      // Warned about before the workers started, so it is only counted here. It counts as skipped
      // and not as kept, which makes the exit status kExitFailed.
      if (repeats[item] >= 0) {
        counts->record(Outcome::skipped);
        continue;
      }
      if (!refusals[item].empty()) {
        print_message("'" + std::string(source) + "' refused: " + refusals[item]);
        counts->record(Outcome::failed);
        continue;
      }
      // A pattern without %s, or one that names the sources' own place.
      if (same_file(source, destination)) {
        if (!line.quiet) {
          print_message("'" + std::string(source) + "' skipped: it is its own destination");
        }
        counts->record(Outcome::skipped);
        continue;
      }
      show_progress(source);
      std::string message;
      switch (make_thumbnail(operation, Source{source, source}, Target{destination}, line.settings,
                             message)) {
      case Made::converted:
        counts->record(Outcome::converted);
        break;
      case Made::kept:
        if (line.verbose) {
          print_message("'" + std::string(destination) + "' exists: kept");
        }
        counts->record(Outcome::kept);
        break;
      case Made::failed:
        print_message(message);
        counts->record(Outcome::failed);
        break;
      }
    }
  });
  // Written even when quiet, though it is empty then, because a quiet run shows no progress line.
  const std::string clear = progress_line_clearer();
  if (!line.quiet) {
    write_error_stream(clear + counts_line(*counts) + "\n");
  } else {
    write_error_stream(clear);
  }
  if (!all_ran) {
    print_message("a worker process ended abnormally; its file is not counted");
    return kExitFailed;
  }
  // Equal skipped and kept counts mean that no file was passed over for another reason. Two
  // converted and one kept out of three give success; with one of them a repeat instead, skipped
  // is 1 and kept 0, so the run fails.
  const bool every_file_done = counts->failed == 0 && counts->skipped == counts->kept &&
                               counts->done() == static_cast<long>(files.size());
  return every_file_done ? kExitOk : kExitFailed;
}

} // namespace tamsel::tool
