// The directory batch: selection, output names, messages and the safe forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "batch.hpp"
#include "error.hpp"
#include "support.hpp"
#include "tamsel.h"

namespace {

namespace fs = std::filesystem;
using tamsel::internal::BatchEntry;
using tamsel::internal::BatchObserver;
using tamsel::internal::BatchOutcome;
using tamsel::internal::run_batch;
using tamsel::test::Bytes;
using tamsel::test::is_dir;
using tamsel::test::names_in;
using tamsel::test::TempDir;

// Sources from write_image are 6x4, so a decoded width of 8 also tells a thumbnail from a source
// that was merely copied or left in place.
constexpr int kSize = 8;

// The seed changes the third byte of each pixel, so files with different seeds differ in content.
// The product wraps in a byte: seed 5 gives 300, stored as 44, which still differs from the values
// of the other seeds used here.
void write_image(const std::string &path, int seed = 0) {
  tamsel::test::Bytes pixels = tamsel::test::distinct_pixels(6, 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i + 2] = static_cast<unsigned char>(seed * 60);
  }
  tamsel::test::write_png(path, 6, 4, pixels);
}

// Every file of a directory with its bytes, to show that nothing changed.
std::map<std::string, Bytes> snapshot(const std::string &dir) {
  std::map<std::string, Bytes> files;
  for (const std::string &name : names_in(dir)) {
    // A directory is recorded as the single byte 'd', without looking inside. Changes below a
    // subdirectory therefore do not show in a comparison of snapshots.
    files[name] = is_dir(dir + "/" + name) ? Bytes{'d'} : tamsel::test::read_file(dir + "/" + name);
  }
  return files;
}

// Writes a file into a directory by descriptor, for paths too long to open whole.
void write_at(const std::string &dir, const std::string &name, const Bytes &bytes) {
  // The directory path is short enough to open, and openat then resolves just the name against the
  // descriptor. The joined path, which may exceed the system's limit, is never passed to the
  // system.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // A failed ASSERT leaves this helper alone and the calling test goes on, so a later check there
  // may fail as a consequence.
  ASSERT_GE(dir_fd, 0) << dir;
  const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(dir_fd);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A directory path of exactly length characters below base (levels of 200).
std::string long_path(const std::string &base, std::size_t length) {
  std::string path = base;
  // A new level takes a slash and at least one letter, hence the + 1. From a base of 50 characters
  // to 300, the first round adds 201 and the second 1 + 48. Levels of 200 stay below the usual
  // limit of 255 for one name.
  while (path.size() + 1 < length) {
    path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'd');
  }
  return path;
}

// What the observer saw, by entry name.
struct Seen {
  int starts = 0;
  int dones = 0;
  // Set when the entry is done, and true only if exactly one start had been counted by then.
  bool started_before_done = false;
  std::string source;
  std::string destination;
  // Looking up an unreported name with operator[] creates a record holding these defaults. It
  // would read as skipped, so tests for skipped entries compare the message too.
  BatchOutcome outcome = BatchOutcome::skipped;
  std::string message;
};

// The static functions serve as plain callbacks, and the context pointer leads them back to the
// recorder. Results are kept by entry name, while done_order keeps the sequence in which entries
// finished.
struct Recorder {
  std::map<std::string, Seen> seen;
  std::vector<std::string> done_order;

  // A null pointer becomes a visible text, which keeps it apart from an empty string. The test of
  // overlong paths relies on this to see that a path was not supplied.
  static std::string text(const char *s) { return s == nullptr ? "<null>" : s; }
  static void on_start(void *context, const BatchEntry &entry) {
    static_cast<Recorder *>(context)->seen[entry.name].starts++;
  }
  static void on_done(void *context, const BatchEntry &entry, BatchOutcome outcome,
                      const char *message) {
    auto *self = static_cast<Recorder *>(context);
    Seen &s = self->seen[entry.name];
    s.started_before_done = s.starts == 1;
    s.dones++;
    // The texts are copied into strings, so the record can be read after the run without relying
    // on the pointers of the entry.
    s.source = text(entry.source);
    s.destination = text(entry.destination);
    s.outcome = outcome;
    s.message = text(message);
    self->done_order.emplace_back(entry.name);
  }
  BatchObserver observer() { return BatchObserver{this, &on_start, &on_done}; }
  int run(const std::string &in, const std::string &out, int size = kSize) {
    // The observer is passed by address, so it is held in a local that lives until run_batch
    // returns.
    const BatchObserver o = observer();
    return run_batch(in.c_str(), out.c_str(), size, &o);
  }
};

// Runs fn in a child process that is killed after a time limit, so a call that
// blocks cannot hang the test. Returns what fn returned, or why the child ended.
std::string in_child_with_time_limit(const std::function<std::string()> &fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return "pipe failed";
  }
  // After the fork, changes to variables made by fn stay in the child. Whatever a test wants to
  // check must be in the returned string or on the file system.
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    // The default action of SIGALRM ends the process, even when it is stuck in a blocking open.
    // The parent then sees end of file and reports the signal.
    alarm(20);
    const std::string result = fn();
    const ssize_t ignored = write(pipe_fds[1], result.data(), result.size());
    (void)ignored;
    // Leaving here keeps the child from returning into the test and running the rest of it a
    // second time. _exit also skips exit handlers and the flushing of stdio buffers inherited from
    // the parent.
    _exit(0);
  }
  // The parent must drop its own copy of the write end, otherwise the read loop would never see
  // end of file after the child is gone.
  close(pipe_fds[1]);
  std::string result;
  char buffer[512];
  ssize_t got = 0;
  // The pipe is drained before waitpid. Waiting first could block both processes if the result
  // were larger than the pipe's buffer.
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal takes precedence over any text received, so a child that was killed cannot pass for
  // one that finished.
  if (WIFSIGNALED(status)) {
    return "child ended by signal " + std::to_string(WTERMSIG(status)) + " (blocked?)";
  }
  return result;
}

// Result and message are joined by a space. A success with an empty message therefore reads "1 ",
// with the space at the end.
std::string outcome_of(const std::string &in, const std::string &out) {
  const int result = tamsel_batch(in.c_str(), out.c_str(), kSize);
  return std::to_string(result) + " " + tamsel_last_error();
}

TEST(BatchSelection, ByNameOnly) {
  // The last extension decides, in any letter case, and a leading dot rules a name out. So
  // "a.b.jpg" is taken, while ".png", "photo." with its empty extension and "png" without a dot
  // are not.
  const std::vector<std::pair<const char *, bool>> cases = {
      {"photo.jpg", true},    {"Photo.JPEG", true}, {"scan.PNG", true},       {"icon.Bmp", true},
      {"tex.tga", true},      {"a.b.jpg", true},    {"PHOTO.JPG", true},      {"x.jPeG", true},
      {".hidden.png", false}, {".png", false},      {"README", false},        {"notes.txt", false},
      {"anim.gif", false},    {"photo.", false},    {"photo.jpg.bak", false}, {"png", false},
      {"photo.pngx", false},  {"", false},
  };
  for (const auto &[name, selected] : cases) {
    EXPECT_EQ(tamsel::internal::batch_selects_name(name), selected) << "'" << name << "'";
  }
}

TEST(BatchSelection, OutputNamesAndFormats) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  // Every file holds PNG data, so only the name decides whether it is taken.
  for (const char *name :
       {"photo.jpg", "Photo.JPEG", "scan.PNG", "icon.Bmp", "tex.tga", "a.b.jpg", ".hidden.png",
        "README", "notes.txt", "anim.gif", "photo.", "photo.jpg.bak", "web.WebP", "phone.HEIC",
        "phone2.heif", "pic.avif", "scan.tif", "scan2.tiff"}) {
    write_image(in + "/" + name);
  }
  Recorder recorder;
  ASSERT_EQ(recorder.run(in, out), 1) << tamsel_last_error();
  EXPECT_STREQ(tamsel_last_error(), "");

  struct Expected {
    const char *source;
    const char *destination;
    const char *format;
  };
  // PNG, BMP, TGA and WebP sources keep their name, including its letter case. The other selected
  // types get .png in place of the last extension, so "a.b.jpg" becomes "a.b.png".
  const std::vector<Expected> expected = {
      {"photo.jpg", "photo.png", "png"},    {"Photo.JPEG", "Photo.png", "png"},
      {"scan.PNG", "scan.PNG", "png"},      {"icon.Bmp", "icon.Bmp", "bmp"},
      {"tex.tga", "tex.tga", "tga"},        {"a.b.jpg", "a.b.png", "png"},
      {"web.WebP", "web.WebP", "webp"},     {"phone.HEIC", "phone.png", "png"},
      {"phone2.heif", "phone2.png", "png"}, {"pic.avif", "pic.png", "png"},
      {"scan.tif", "scan.png", "png"},      {"scan2.tiff", "scan2.png", "png"},
  };
  std::vector<std::string> written;
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.source);
    written.emplace_back(e.destination);
    // If the batch did not report this name, the lookup yields a default record and the outcome
    // check below fails.
    const Seen &seen = recorder.seen[e.source];
    EXPECT_EQ(seen.outcome, BatchOutcome::converted);
    EXPECT_EQ(seen.source, in + "/" + e.source);
    EXPECT_EQ(seen.destination, out + "/" + e.destination);
    EXPECT_EQ(tamsel::test::signature(out + "/" + e.destination), e.format);
    const tamsel::test::Picture thumbnail = tamsel::test::decode(out + "/" + e.destination);
    // The 6x4 source comes out as a square, with both sides equal to the requested size.
    EXPECT_EQ(thumbnail.w, kSize);
    EXPECT_EQ(thumbnail.h, kSize);
  }
  // The table is in reading order, so the names are sorted before they are compared with the
  // directory listing.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(names_in(out), written);
  EXPECT_EQ(recorder.seen.size(), expected.size()) << "names not selected reach no observer";
}

TEST(BatchMessages, EachCheckInItsOrder) {
  TempDir dir;
  const std::string root = dir.path();
  // This directory holds one good and one broken image, to show that a single success is enough
  // for result 1 and an empty message.
  fs::create_directory(root + "/good");
  write_image(root + "/good/good.png");
  tamsel::test::write_text(root + "/good/broken.jpg", "not an image");
  fs::create_directory(root + "/empty");
  fs::create_directory(root + "/others");
  tamsel::test::write_text(root + "/others/README", "text");
  tamsel::test::write_text(root + "/others/notes.txt", "text");
  write_image(root + "/others/.hidden.png");
  write_image(root + "/others/anim.gif");
  fs::create_directory(root + "/bad");
  tamsel::test::write_text(root + "/bad/broken.png", "not an image");
  fs::create_directory(root + "/bad/old.png"); // a directory with a selected name
  // The same regular file serves as an input that is not a directory, as an output that is not
  // one, and as the parent of an output that cannot be made.
  tamsel::test::write_text(root + "/file", "a regular file");

  struct Case {
    const char *input; // below the temporary directory; nullptr passes NULL
    const char *output;
    int size;
    int result;
    std::string message; // "{}" stands for the temporary directory
    const char *created; // the new top-level entry the call leaves, if any
  };
  // Several rows break more than one rule, which fixes the order of the checks. NULL is reported
  // before size 0, and size 0 before the bad directories. The output directory is made before the
  // input is opened, so a missing input still leaves "new" behind.
  const std::vector<Case> cases = {
      {nullptr, "o1", kSize, 0, "batch: NULL input_dir/output_dir", nullptr},
      {"good", nullptr, kSize, 0, "batch: NULL input_dir/output_dir", nullptr},
      {nullptr, nullptr, 0, 0, "batch: NULL input_dir/output_dir", nullptr},
      {"good", "o1", 0, 0, "batch: size 0 out of range 1..4096", nullptr},
      {"good", "o1", -1, 0, "batch: size -1 out of range 1..4096", nullptr},
      {"good", "o1", 4097, 0, "batch: size 4097 out of range 1..4096", nullptr},
      {"good", "o1", INT_MIN, 0, "batch: size -2147483648 out of range 1..4096", nullptr},
      {"missing", "file/sub", 0, 0, "batch: size 0 out of range 1..4096", nullptr},
      {"missing", "file/sub", kSize, 0, "batch: cannot create output dir '{}/file/sub'", nullptr},
      {"missing", "file", kSize, 0, "batch: output path '{}/file' is not a directory", nullptr},
      {"missing", "new/out", kSize, 0, "batch: cannot open directory '{}/missing'", "new"},
      {"file", "o2", kSize, 0, "batch: cannot open directory '{}/file'", "o2"},
      {"empty", "o3", kSize, 0, "batch: no images found in '{}/empty'", "o3"},
      {"others", "o4", kSize, 0, "batch: no images found in '{}/others'", "o4"},
      {"bad", "o5", kSize, 0, "batch: no files could be processed in '{}/bad'", "o5"},
      {"good", "o6", kSize, 1, "", "o6"},
  };
  for (const Case &c : cases) {
    // The string is empty for a NULL case just to avoid adding to a null pointer. The call below
    // tests c.input again and passes a real NULL.
    const std::string input = c.input == nullptr ? "" : root + "/" + c.input;
    const std::string output = c.output == nullptr ? "" : root + "/" + c.output;
    std::string message = c.message;
    if (const std::size_t at = message.find("{}"); at != std::string::npos) {
      message.replace(at, 2, root);
    }
    SCOPED_TRACE(message);
    // The snapshot covers the top level only, so "new/out" shows up as the one entry "new".
    const auto before = snapshot(root);
    // An old message is put in place first, so the empty text expected after a success proves that
    // the call cleared it.
    tamsel::internal::set_err("stale message");
    const int result = tamsel_batch(c.input == nullptr ? nullptr : input.c_str(),
                                    c.output == nullptr ? nullptr : output.c_str(), c.size);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(tamsel_last_error()), message);
    // The expectation starts from the state before this row, since output directories made by
    // earlier rows remain in place.
    auto expected_after = before;
    if (c.created != nullptr) {
      expected_after[c.created] = Bytes{'d'};
      EXPECT_TRUE(is_dir(output)) << "the output directory stays";
    }
    EXPECT_EQ(snapshot(root), expected_after) << "no other entry appears or changes";
  }
  // The good directory's one image was converted, its broken one left no file.
  EXPECT_EQ(names_in(root + "/o6"), std::vector<std::string>{"good.png"});
  // Both levels of this path were created before the input failed to open, and nothing was written
  // into them.
  EXPECT_EQ(names_in(root + "/new/out"), std::vector<std::string>{});
}

TEST(BatchOutputDir, SymbolicLinks) {
  TempDir dir;
  const std::string in = dir.file("in");
  fs::create_directory(in);
  write_image(in + "/a.png");

  // A link to a directory is that directory.
  fs::create_directory(dir.file("real"));
  // The link is made by the user running the test. Links owned by another user are treated
  // differently, as a later test shows.
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  EXPECT_EQ(tamsel_batch(in.c_str(), dir.file("link").c_str(), kSize), 1);
  EXPECT_EQ(names_in(dir.file("real")), std::vector<std::string>{"a.png"});

  // A dangling link passes as existing, and every write into it fails.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  EXPECT_EQ(tamsel_batch(in.c_str(), dir.file("dangling").c_str(), kSize), 0);
  EXPECT_EQ(std::string(tamsel_last_error()), "batch: no files could be processed in '" + in + "'");
  // The failed writes must not create the target of the link either.
  EXPECT_FALSE(tamsel::test::exists(dir.file("nowhere")));
}

TEST(BatchOutputNames, SourcesSharingADestinationReplaceEachOther) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  // The three names lead to the one destination a.png. Different seeds give them different
  // contents, so the surviving thumbnail can be traced to its source.
  write_image(in + "/a.jpg", 1);
  write_image(in + "/a.jpeg", 2);
  write_image(in + "/a.png", 3);
  Recorder recorder;
  ASSERT_EQ(recorder.run(in, out), 1);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"a.png"});
  // Sharing a destination does not drop an entry: each of the three sources is converted, and the
  // later ones replace the earlier result.
  ASSERT_EQ(recorder.done_order.size(), 3U);
  for (const auto &[name, seen] : recorder.seen) {
    EXPECT_EQ(seen.outcome, BatchOutcome::converted) << name;
    EXPECT_EQ(seen.destination, out + "/a.png") << name;
  }
  // What stays is the thumbnail of the source listed last.
  const std::string last = in + "/" + recorder.done_order.back();
  // The order of a directory listing depends on the file system, so the expected file is made from
  // whichever source the recorder saw last.
  ASSERT_EQ(tamsel_square(last.c_str(), dir.file("expected.png").c_str(), kSize), 1);
  EXPECT_EQ(tamsel::test::read_file(out + "/a.png"),
            tamsel::test::read_file(dir.file("expected.png")));
}

TEST(BatchSafety, SameDirectoryIsRefusedHoweverSpelled) {
  TempDir dir;
  const std::string in = dir.file("in");
  fs::create_directory(in);
  write_image(in + "/scan.png", 1);
  // The thumbnail of photo.jpg would be named photo.png. A run into the same directory would
  // therefore overwrite another source, not just replace files by their own thumbnails.
  write_image(in + "/photo.jpg", 2);
  write_image(in + "/photo.png", 3);
  fs::create_directory_symlink(in, dir.file("link"));
  const auto before = snapshot(in);

  // The spellings differ as text but lead to one directory. In the last, the system follows link
  // to the input, ".." goes up to the temporary directory and "in" comes back, so comparing the
  // strings would miss it.
  for (const std::string &output :
       {in, in + "/", in + "/.", dir.file("link"), dir.path() + "/link/../in"}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(tamsel_batch(in.c_str(), output.c_str(), kSize), 0);
    // The message quotes the output path as the caller spelled it, not in a resolved form.
    EXPECT_EQ(std::string(tamsel_last_error()),
              "batch: output dir '" + output + "' is the input directory");
    EXPECT_EQ(snapshot(in), before);
  }
  // The input given through the link is caught as well.
  EXPECT_EQ(tamsel_batch(dir.file("link").c_str(), in.c_str(), kSize), 0);
  EXPECT_EQ(snapshot(in), before);
}

TEST(BatchSafety, DestinationThatIsTheSourceIsSkipped) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  fs::create_directory(out);
  write_image(in + "/hard.png", 1);
  write_image(in + "/soft.bmp", 2);
  write_image(in + "/plain.png", 3);
  // The hard link gives one file two names, and the symbolic link below leads back to its source.
  // Writing through either name would change the input.
  fs::create_hard_link(in + "/hard.png", out + "/hard.png");
  fs::create_symlink(in + "/soft.bmp", out + "/soft.bmp");
  const auto before = snapshot(in);

  Recorder recorder;
  ASSERT_EQ(recorder.run(in, out), 1);
  EXPECT_EQ(snapshot(in), before) << "no source is overwritten";
  EXPECT_EQ(tamsel::test::read_file(out + "/hard.png"), before.at("hard.png"));
  // The link itself must survive, so the entry was neither written through nor replaced by a new
  // file.
  EXPECT_TRUE(fs::is_symlink(out + "/soft.bmp"));
  for (const char *name : {"hard.png", "soft.bmp"}) {
    const Seen &seen = recorder.seen[name];
    EXPECT_EQ(seen.outcome, BatchOutcome::skipped) << name;
    EXPECT_EQ(seen.message, "destination is the source file") << name;
    // The destination is compared before the entry is announced, so a skipped entry has a done
    // callback without a start.
    EXPECT_EQ(seen.starts, 0) << name;
  }
  EXPECT_EQ(recorder.seen["plain.png"].outcome, BatchOutcome::converted);

  // Skipped entries count as selected, not as converted.
  fs::remove(in + "/plain.png");
  // Both remaining sources are skipped. The message says that none could be processed, not that no
  // images were found.
  EXPECT_EQ(tamsel_batch(in.c_str(), out.c_str(), kSize), 0);
  EXPECT_EQ(std::string(tamsel_last_error()), "batch: no files could be processed in '" + in + "'");
}

TEST(BatchSafety, NamedPipesAreNotOpened) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  // Opening a FIFO for reading normally blocks until a writer appears. The link y.jpg reaches the
  // same pipe through a name that looks like an ordinary image.
  ASSERT_EQ(mkfifo((in + "/x.png").c_str(), 0644), 0);
  fs::create_symlink(in + "/x.png", in + "/y.jpg");

  // Only pipes: nothing is selected.
  EXPECT_EQ(in_child_with_time_limit([&] { return outcome_of(in, out); }),
            "0 batch: no images found in '" + in + "'");

  // Beside a good file, and as a destination, a pipe is passed over.
  write_image(in + "/good.png");
  write_image(in + "/z.png");
  // The output directory exists by now because the first call made it. That call ran in a child,
  // but the file system is shared with it.
  ASSERT_EQ(mkfifo((out + "/z.png").c_str(), 0644), 0);
  // The recorder is created inside the child and its messages are returned as text, since its
  // memory cannot be seen by the parent.
  EXPECT_EQ(in_child_with_time_limit([&] {
              Recorder recorder;
              const int result = recorder.run(in, out);
              return std::to_string(result) + " " + recorder.seen["x.png"].message + ", " +
                     recorder.seen["y.jpg"].message + ", " + recorder.seen["z.png"].message;
            }),
            "1 not a regular file or directory, not a regular file or directory, "
            "destination is not a regular file");
  // good.png is the one new file. z.png is the pipe planted above, still in its place.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"good.png", "z.png"}));
  EXPECT_TRUE(fs::is_fifo(out + "/z.png"));
}

TEST(BatchSafety, OverlongPathsAreSkippedNotCut) {
  // The name has 154 characters. Below a directory path of 4000 the whole path has 4000 + 1 + 154
  // = 4155 characters, above the limit of 4095, while a.png needs just 4006.
  const std::string long_name = std::string(150, 'n') + ".png";
  struct Case {
    bool long_input;
    bool long_output;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.long_input ? "long input path" : "long output path");
    TempDir dir;
    // a.png fits in either directory; the long name does not.
    const std::string in = c.long_input ? long_path(dir.path(), 4000) : dir.file("in");
    const std::string out = c.long_output ? long_path(dir.path() + "/o", 4000) : dir.file("out");
    // The long input path has many levels, which are all made here. The output directory is left
    // for the batch to create.
    ASSERT_EQ(tamsel::internal::ensure_dir(in.c_str()), 0);
    write_image(in + "/a.png");
    // Joined to the long input directory, this name could not be opened by path, so it is written
    // through the directory's descriptor.
    write_at(in, long_name, tamsel::test::read_file(in + "/a.png"));

    Recorder recorder;
    ASSERT_EQ(recorder.run(in, out), 1) << tamsel_last_error();
    EXPECT_EQ(names_in(out), std::vector<std::string>{"a.png"}) << "no cut name is written";
    const Seen &seen = recorder.seen[long_name];
    EXPECT_EQ(seen.outcome, BatchOutcome::skipped);
    EXPECT_EQ(seen.message, "path longer than 4095 characters");
    // The path that would not fit is passed as null, not in a shortened form, and the recorder
    // shows it as "<null>".
    EXPECT_EQ(c.long_input ? seen.source : seen.destination, "<null>");

    // Alone, the long entry is selected but not converted.
    ASSERT_EQ(unlink((in + "/a.png").c_str()), 0);
    EXPECT_EQ(tamsel_batch(in.c_str(), out.c_str(), kSize), 0);
    // The message is expected to be cut at 511 characters. With the long input directory this
    // removes the end of the path and the closing quote; with the short one substr changes
    // nothing.
    EXPECT_EQ(std::string(tamsel_last_error()),
              std::string("batch: no files could be processed in '" + in + "'").substr(0, 511));
  }
}

TEST(BatchObserver, SeesEachFileWithItsOwnMessage) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  write_image(in + "/good.png");
  tamsel::test::write_text(in + "/broken.png", "not an image");
  // A directory with a selected name is attempted and fails, unlike a pipe, which is skipped
  // before any start.
  fs::create_directory(in + "/old.bmp");
  tamsel::test::write_text(in + "/README", "text");

  Recorder recorder;
  ASSERT_EQ(recorder.run(in, out), 1);
  EXPECT_STREQ(tamsel_last_error(), "") << "the summary replaces the files' messages";
  // The good file, the broken file and the directory are reported; README is not selected and
  // reaches no callback.
  ASSERT_EQ(recorder.seen.size(), 3U);
  for (const auto &[name, seen] : recorder.seen) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen.starts, 1);
    EXPECT_EQ(seen.dones, 1);
    EXPECT_TRUE(seen.started_before_done);
  }
  EXPECT_EQ(recorder.seen["good.png"].outcome, BatchOutcome::converted);
  EXPECT_EQ(recorder.seen["good.png"].message, "");
  for (const char *name : {"broken.png", "old.bmp"}) {
    const Seen &seen = recorder.seen[name];
    EXPECT_EQ(seen.outcome, BatchOutcome::failed) << name;
    // Only the start of the message is compared. The reason after the colon comes from the
    // decoding step and is left open.
    const std::string prefix = "cannot decode '" + in + "/" + name + "': ";
    EXPECT_EQ(seen.message.substr(0, prefix.size()), prefix);
  }

  // Without an observer the call behaves the same.
  EXPECT_EQ(run_batch(in.c_str(), out.c_str(), kSize, nullptr), 1);
  // An observer with no callbacks set must be accepted like a null one, so run_batch has to test
  // the callbacks before calling them.
  const BatchObserver empty{};
  EXPECT_EQ(run_batch(in.c_str(), out.c_str(), kSize, &empty), 1);
}

} // namespace

namespace {

// Runs the batch with a callback at the start of every attempted entry.
int run_with_hook(const std::string &in, const std::string &out,
                  const std::function<void(const BatchEntry &)> &hook) {
  // The callback is a plain function pointer, so its lambda cannot capture. The hook travels
  // through the context pointer, and both live in this frame until run_batch returns.
  struct Context {
    const std::function<void(const BatchEntry &)> *hook;
  } context{&hook};
  BatchObserver observer;
  observer.context = &context;
  observer.on_start = [](void *c, const BatchEntry &entry) {
    (*static_cast<Context *>(c)->hook)(entry);
  };
  return run_batch(in.c_str(), out.c_str(), kSize, &observer);
}

TEST(BatchSafety, DirectoriesSwappedDuringTheRunChangeNothingAboutWhereFilesGo) {
  // The two cases replace either directory while the batch is under way. Files must still be read
  // from, and written to, the directories that were there at the start.
  enum class Swap { output_for_link_to_input, input_for_other_files };
  for (const Swap swap : {Swap::output_for_link_to_input, Swap::input_for_other_files}) {
    const bool swap_output = swap == Swap::output_for_link_to_input;
    SCOPED_TRACE(swap_output ? "output replaced by a link to the input" : "input replaced");
    TempDir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    fs::create_directory(in);
    fs::create_directory(out);
    // Sources with the stems of their destinations: written through the
    // path, a thumbnail of a.jpg would replace the source a.png.
    for (int i = 0; i < 6; ++i) {
      write_image(in + "/f" + std::to_string(i) + ".jpg", i);
      write_image(in + "/f" + std::to_string(i) + ".png", i + 1);
    }
    const auto sources = snapshot(in);
    // The hook runs at every start, but the exchange may happen once only; a second rename would
    // move the replacement.
    bool swapped = false;
    ASSERT_EQ(run_with_hook(in, out,
                            [&](const BatchEntry &) {
                              if (swapped) {
                                return;
                              }
                              swapped = true;
                              if (swap_output) {
                                fs::rename(out, dir.file("out.moved"));
                                // From here on the output path leads to the input. Writing f0.png
                                // by path would replace the source of that name, which the
                                // snapshot comparison below would reveal.
                                fs::create_directory_symlink(in, out);
                              } else {
                                fs::rename(in, dir.file("in.moved"));
                                fs::create_directory(in);
                                // The replacement files have the same names but hold text. A
                                // source opened through the input path after the swap would fail
                                // to decode.
                                for (const auto &[name, bytes] : sources) {
                                  tamsel::test::write_text(in + "/" + name, "not an image");
                                }
                              }
                            }),
              1)
        << tamsel_last_error();
    // These are the original directories under their present names: the moved one on the side that
    // was swapped, the unchanged one on the other.
    const std::string listed = swap_output ? in : dir.file("in.moved");
    const std::string written = swap_output ? dir.file("out.moved") : out;
    EXPECT_EQ(snapshot(listed), sources) << "a source was overwritten";
    std::vector<std::string> expected;
    // Twelve sources give six names, because each .jpg shares its destination with the .png of the
    // same stem.
    for (int i = 0; i < 6; ++i) {
      expected.push_back("f" + std::to_string(i) + ".png");
    }
    EXPECT_EQ(names_in(written), expected);
    // Every thumbnail was made from the listed files, none from the planted ones.
    for (const std::string &name : names_in(written)) {
      // The replacement text cannot be decoded and a source is 6 wide, so a width of 8 shows a
      // real thumbnail.
      EXPECT_EQ(tamsel::test::decode(written + "/" + name).w, kSize) << name;
    }
  }
}

TEST(BatchSafety, ASourceSwappedForAPipeAfterItWasOpenedIsReadAsOpened) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  write_image(in + "/a.png");
  // Opening the source again by path would block on the pipe.
  EXPECT_EQ(in_child_with_time_limit([&] {
              // The hook runs at the start of the entry, when the batch already holds the source
              // open. Removing the name then leaves the opened file readable.
              const int result = run_with_hook(in, out, [&](const BatchEntry &entry) {
                fs::remove(entry.source);
                mkfifo(entry.source, 0644);
              });
              // The message is empty on success, which leaves two spaces in a row in the expected
              // text.
              return std::to_string(result) + " " + tamsel_last_error() + " " +
                     std::to_string(tamsel::test::decode(out + "/a.png").w);
            }),
            "1  " + std::to_string(kSize));
  // The pipe still stands at the source's name, which confirms that the exchange took place during
  // the run.
  EXPECT_TRUE(fs::is_fifo(in + "/a.png"));
}

} // namespace

namespace {

using tamsel::internal::BatchClaim;

// A host that leaves, skips or converts entries by name, as the tool's
// workers do; convert makes no file and fails with a message of its own.
struct ClaimingHost : Recorder {
  // Entries without a claim here are attempted, so a test lists just the exceptions.
  std::map<std::string, BatchClaim> claims;
  std::vector<std::string> converted_by_host;

  // The reason is filled in for every claim, but it is expected to matter for a skip alone: the
  // converted entry and the failed one do not carry it.
  static BatchClaim claim(void *context, const BatchEntry &entry, const char **reason) {
    auto *self = static_cast<ClaimingHost *>(context);
    *reason = "host's reason";
    const auto found = self->claims.find(entry.name);
    return found == self->claims.end() ? BatchClaim::attempt : found->second;
  }
  static int convert(void *context, const BatchEntry &entry, int size) {
    auto *self = static_cast<ClaimingHost *>(context);
    // Name and size are recorded together, so "made.png@8" shows both that the host was asked and
    // that the batch passed the size on.
    self->converted_by_host.emplace_back(std::string(entry.name) + "@" + std::to_string(size));
    if (std::string(entry.name) == "host-fails.png") {
      // The host reports failure by setting the error text and returning 0. The batch hands that
      // text to on_done as the message of this entry.
      tamsel::internal::set_err("host's failure");
      return 0;
    }
    return tamsel_square(entry.source, entry.destination, size);
  }
  // Extends the recorder's observer with the two host callbacks, so starts and results are
  // recorded as in the other tests.
  int run_claimed(const std::string &in, const std::string &out) {
    BatchObserver o = observer();
    o.claim = &claim;
    o.convert = &convert;
    return run_batch(in.c_str(), out.c_str(), kSize, &o);
  }
};

} // namespace

TEST(BatchObserver, HostClaimsLeaveSkipOrConvertEachEntry) {
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directory(in);
  for (const char *name : {"left.png", "skipped.png", "made.png", "host-fails.png"}) {
    write_image(in + "/" + name);
  }
  ClaimingHost host;
  host.claims = {{"left.png", BatchClaim::leave}, {"skipped.png", BatchClaim::skip}};
  ASSERT_EQ(host.run_claimed(in, out), 1);

  // count is used because operator[] would add the missing record and so spoil the check.
  EXPECT_EQ(host.seen.count("left.png"), 0U) << "a left entry gets no callback at all";
  EXPECT_EQ(host.seen["skipped.png"].outcome, BatchOutcome::skipped);
  EXPECT_EQ(host.seen["skipped.png"].message, "host's reason");
  EXPECT_EQ(host.seen["skipped.png"].starts, 0);
  EXPECT_EQ(host.seen["made.png"].outcome, BatchOutcome::converted);
  EXPECT_EQ(host.seen["host-fails.png"].outcome, BatchOutcome::failed);
  EXPECT_EQ(host.seen["host-fails.png"].message, "host's failure");
  std::sort(host.converted_by_host.begin(), host.converted_by_host.end());
  // Left and skipped entries never reach the host's convert. The list is sorted first, as the
  // order of the directory listing is not fixed.
  EXPECT_EQ(host.converted_by_host, (std::vector<std::string>{"host-fails.png@8", "made.png@8"}));
  // The failed entry leaves no file behind, and neither do the left and skipped ones.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"made.png"}));

  // Entries all left to other processes: to this one the directory is empty.
  ClaimingHost elsewhere;
  for (const char *name : {"left.png", "skipped.png", "made.png", "host-fails.png"}) {
    elsewhere.claims[name] = BatchClaim::leave;
  }
  // Entries that are left do not count as selected, so the message is the one for an empty
  // directory. Entries that are skipped do count, as the hard link test shows.
  EXPECT_EQ(elsewhere.run_claimed(in, out), 0);
  EXPECT_EQ(std::string(tamsel_last_error()), "batch: no images found in '" + in + "'");
  EXPECT_TRUE(elsewhere.seen.empty());
}

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

// Changing the owner of a file to another user normally needs root, so the tests below skip
// themselves otherwise.
bool as_root() { return geteuid() == 0; }

// Plants something at each destination name just before its conversion, as
// another process could while the source is decoded.
struct Planter : Recorder {
  enum class Kind { fifo, device_link };
  Kind kind = Kind::fifo;
  std::string out;
  // Read ends stay open through the run, so that bytes written into a planted pipe could be
  // noticed afterwards.
  std::vector<int> readers;

  static void plant(void *context, const BatchEntry &entry) {
    // This function takes the place of on_start, so it calls the recorder's version to keep the
    // count of starts.
    Recorder::on_start(context, entry);
    auto *self = static_cast<Planter *>(context);
    // The path is built from the output directory and the entry's bare destination name. Planting
    // at the start callback puts the object there after the batch has looked at the destination,
    // as the earlier test skips a pipe that was there before.
    const std::string at = self->out + "/" + entry.destination_name;
    if (self->kind == Kind::fifo) {
      (void)mkfifo(at.c_str(), 0666);
      // A reader, so that a write through would not block.
      self->readers.push_back(open(at.c_str(), O_RDONLY | O_NONBLOCK));
    } else {
      (void)symlink("/dev/null", at.c_str());
    }
  }
  int run_planting(const std::string &in) {
    // plant is passed as the start callback, while finished entries are recorded in the usual way.
    const BatchObserver o{this, &plant, &Recorder::on_done};
    return run_batch(in.c_str(), out.c_str(), kSize, &o);
  }
};

} // namespace

TEST(BatchSafety, APipeOrLinkPlantedAtADestinationDuringTheRunIsReplacedNotOpened) {
  for (const Planter::Kind kind : {Planter::Kind::fifo, Planter::Kind::device_link}) {
    SCOPED_TRACE(kind == Planter::Kind::fifo ? "a FIFO" : "a link to a device");
    TempDir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    write_image(in + "/a.png");
    EXPECT_EQ(in_child_with_time_limit([&] {
                Planter planter;
                planter.kind = kind;
                planter.out = dir.file("out");
                const int result = planter.run_planting(in);
                unsigned char byte = 0;
                // The read end is non-blocking, and with no writer left read returns 0. A positive
                // count means the thumbnail went into the pipe. For the device link there are no
                // readers and the check is false.
                const bool fed = !planter.readers.empty() && read(planter.readers[0], &byte, 1) > 0;
                return std::to_string(result) + (fed ? " fed the FIFO" : "");
              }),
              "1");
    // symlink_status looks at the name itself without following it. A link left in place would
    // therefore fail here even if it led to a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("out/a.png"))));
    EXPECT_EQ(tamsel::test::decode(dir.file("out/a.png")).w, kSize);
  }
}

// A shared upload directory: another user's link there could lead to any
// picture the caller may read, and its thumbnail would land where that user
// reads it. Such entries (another user's link anywhere in the chain) are
// skipped with their reason; the caller's own links are followed.
TEST(BatchSafety, LinksOfAnotherUserInTheInputAreSkipped) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to make links of another user";
  }
  TempDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  const std::string secret = dir.file("secret.png");
  fs::create_directory(in);
  chmod(in.c_str(), 0777);
  write_image(secret);
  // Mode 0600 keeps the picture from other users, while the test, running as root, can read it. A
  // thumbnail of it would reveal its content.
  chmod(secret.c_str(), 0600);
  write_image(in + "/plain.png", 1);
  // This link lies outside the input directory and serves as the middle step of chain.png.
  const std::string hop = dir.file("hop");
  for (const std::string &planted : {in + "/evil.png", hop}) {
    ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the picture.
    ASSERT_EQ(lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  }
  // The link in the input is the caller's own, but it passes through hop, which belongs to the
  // other user. Checking the first link alone would let it through.
  ASSERT_EQ(symlink(hop.c_str(), (in + "/chain.png").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (in + "/own.png").c_str()), 0);

  Recorder recorder;
  ASSERT_EQ(recorder.run(in, out), 1) << tamsel_last_error();
  const std::string reason =
      "a symbolic link of another user (links are followed only when root's or the caller's)";
  for (const char *name : {"evil.png", "chain.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(recorder.seen[name].outcome, BatchOutcome::skipped);
    EXPECT_EQ(recorder.seen[name].message, reason);
    // The links are judged before the start callback, so no conversion was attempted.
    EXPECT_EQ(recorder.seen[name].starts, 0);
  }
  EXPECT_EQ(recorder.seen["own.png"].outcome, BatchOutcome::converted);
  // own.png leads to the same picture as evil.png and is converted, so the owner of the link
  // decides, not its target.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"own.png", "plain.png"}));
}

// An output directory another user could have planted before the run: their
// link, or their directory in a shared sticky one such as /tmp. The caller's
// own directory there, and another user's directory elsewhere, serve.
TEST(BatchOutputDir, AnotherUsersLinkOrDirectoryInASharedDirectoryIsRefused) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to make files of another user";
  }
  TempDir dir;
  const std::string in = dir.file("in");
  fs::create_directory(in);
  write_image(in + "/a.png");
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  // mkdir applies the umask to the mode it is given, so chmod sets the sticky bit and full write
  // access exactly.
  chmod(shared.c_str(), 01777);
  const std::string theirs = shared + "/theirs";
  const std::string link = shared + "/link";
  const std::string elsewhere = dir.file("elsewhere");
  // Both directories have the same owner and mode. They differ in their parent: one lies in the
  // shared sticky directory, the other directly in the temporary one.
  for (const std::string &made : {theirs, elsewhere}) {
    ASSERT_EQ(mkdir(made.c_str(), 0777), 0);
    chmod(made.c_str(), 0777);
    ASSERT_EQ(chown(made.c_str(), kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);

  struct Case {
    std::string out;
    std::string outcome;
  };
  // A trailing slash makes the system follow the link, and "/." names the directory from inside,
  // so these spellings must not get around the checks. "1 " is the success form of outcome_of,
  // whose message is empty.
  const Case cases[] = {
      {link, "0 batch: output dir '" + link + "' is behind another user's link"},
      {link + "/", "0 batch: output dir '" + link + "/' is behind another user's link"},
      {theirs, "0 batch: output dir '" + theirs + "' is another user's in a shared directory"},
      {theirs + "/.",
       "0 batch: output dir '" + theirs + "/.' is another user's in a shared directory"},
      {shared + "/mine", "1 "},
      {elsewhere, "1 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(outcome_of(in, c.out), c.outcome);
  }
  EXPECT_TRUE(names_in(theirs).empty()) << "a thumbnail landed in the other user's directory";
  // The directory did not exist before, so the batch may create its own output inside a shared one
  // and then use it.
  EXPECT_EQ(names_in(shared + "/mine"), std::vector<std::string>{"a.png"});
}
