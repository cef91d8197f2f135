// Output directory creation and the directory loop behind tamsel_batch.
#pragma once

namespace tamsel::internal {

// Paths copied or composed here live in buffers of this size (4095 characters).
inline constexpr int kPathBufferSize = 4096;

// Creates path and every missing directory above it (mode 0755). Slashes and
// backslashes both separate levels; one trailing separator is ignored; a level
// that already exists (EEXIST) is accepted whatever it is. Works on the first
// 4095 characters of a longer path. Returns 0 or -1 and writes no message;
// levels created before a failure stay.
int ensure_dir(const char *path) noexcept;

// True when the batch selects a file of this name: not hidden, and the text
// after the last '.' is png, jpg, jpeg, bmp or tga in any letter case.
bool batch_selects_name(const char *name) noexcept;

enum class BatchOutcome { converted, failed, skipped };

// What a host wants done with a selected entry: attempted as usual, skipped
// (counted, with a reason), or left alone entirely because another process of
// the same host converts it.
enum class BatchClaim { attempt, skip, leave };

// One entry of the input directory whose name is selected. source and
// destination are the composed paths, or null when a path did not fit; they
// name the files in messages only. The files themselves are source_fd (the
// source as opened, -1 before it is) and destination_name in the directory
// output_dir_fd (an O_PATH descriptor, -1 when the output could not be
// opened), which stay valid during the callback.
struct BatchEntry {
  const char *name;
  const char *source;
  const char *destination;
  int source_fd = -1;
  int output_dir_fd = -1;
  const char *destination_name = nullptr;
};

// Per-file callbacks for a host that reports progress. Every entry whose name
// is selected gets exactly one on_done; on_start comes before an attempt only,
// so a skipped entry gets on_done alone. message is "" for a converted file,
// the file's own error message for a failed one (valid during the callback
// only) and the reason for a skipped one. Either pointer may be null.
//
// claim, when set, is asked about each selected entry before the batch looks
// at the file; for skip it sets *reason (the on_done message). convert, when
// set, makes the thumbnail in place of the batch's own square thumbnail, from
// entry.source_fd into entry.destination_name of entry.output_dir_fd, and
// returns the same way (1, or 0 with the message in the error slot), or
// kBatchKept when it left a destination that appeared meanwhile as it was
// (the entry is then skipped with kBatchKeptReason).
inline constexpr int kBatchKept = 2;
inline constexpr const char *kBatchKeptReason = "destination exists (kept)";

struct BatchObserver {
  void *context = nullptr;
  void (*on_start)(void *context, const BatchEntry &entry) = nullptr;
  void (*on_done)(void *context, const BatchEntry &entry, BatchOutcome outcome,
                  const char *message) = nullptr;
  BatchClaim (*claim)(void *context, const BatchEntry &entry, const char **reason) = nullptr;
  int (*convert)(void *context, const BatchEntry &entry, int size) = nullptr;
  // When set, every destination takes this extension (a host's convert
  // writes that format) instead of the source's own.
  const char *output_extension = nullptr;
};

// The whole batch call (argument checks, output directory, loop) with an
// optional observer; tamsel_batch is run_batch(..., nullptr).
int run_batch(const char *input_dir, const char *output_dir, int size,
              const BatchObserver *observer);

} // namespace tamsel::internal
