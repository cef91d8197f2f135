// Destinations in directories shared with other users: links planted by
// someone else are never followed, block devices never written, a full disk
// never costs the earlier file, and a killed run leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"
#include "heap.hpp"
#include "image_io.hpp"
#include "output_file.hpp"
#include "support.hpp"
#include "testing/test_hooks.hpp"

namespace {

using namespace tamsel::internal;
using tamsel::test::Bytes;
using tamsel::test::TempDir;

constexpr uid_t kOtherUser = 65534; // nobody

bool as_root() { return geteuid() == 0; }

// Runs fn in a child; as the other user when uid is given (the tests run as
// root in CI, which may become anyone). Returns fn's result, or -1 when the
// child could not become that user or ended abnormally.
int in_child(const std::function<int()> &fn, bool as_other_user = false) {
  // Nothing buffered may reach a descriptor the child points elsewhere.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (as_other_user && (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                          setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)) {
      _exit(255);
    }
    _exit(fn());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

std::string text_of(const std::string &path) {
  const Bytes bytes = tamsel::test::read_file(path);
  return {bytes.begin(), bytes.end()};
}

class Destination : public ::testing::Test {
protected:
  TempDir dir;
  Bytes pixels = tamsel::test::distinct_pixels(48, 40);
  Image img;
  void SetUp() override {
    auto *copy = static_cast<unsigned char *>(heap_alloc(pixels.size()));
    std::copy(pixels.begin(), pixels.end(), copy);
    img = Image{48, 40, copy};
    test_hooks::reset();
    chmod(dir.path().c_str(), 0755);
  }
  void TearDown() override { test_hooks::reset(); }
  int save(const std::string &path) { return save_image(path.c_str(), img); }
  bool is_thumbnail(const std::string &path) {
    return !std::filesystem::is_symlink(path) && tamsel::test::decode(path).rgba == pixels;
  }
};

TEST_F(Destination, PlantedTempNamesAndALinkToAPrivateFileChangeNothing) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  // A shared directory; the victim's private file elsewhere.
  const std::string shared = dir.file("shared");
  const std::string secret = dir.file("secret");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  chmod(shared.c_str(), 01777);
  tamsel::test::write_text(secret, "private");
  chmod(secret.c_str(), 0600);
  const std::string destination = shared + "/thumb.png";
  // The other user plants every name a pid-based scheme would try next and
  // a link at the destination.
  ASSERT_EQ(in_child(
                [&] {
                  for (int pid = getpid(); pid < getpid() + 300; ++pid) {
                    for (int n = 0; n < 32; ++n) {
                      const std::string name = shared + "/.tamsel-" + std::to_string(pid) + "-" +
                                               std::to_string(n) + ".tmp";
                      if (symlink(secret.c_str(), name.c_str()) != 0) {
                        return 1;
                      }
                    }
                  }
                  return symlink(secret.c_str(), destination.c_str()) == 0 ? 0 : 1;
                },
                true),
            0);
  ASSERT_EQ(save(destination), 1) << err_text();
  EXPECT_EQ(text_of(secret), "private");
  EXPECT_TRUE(is_thumbnail(destination)) << "the planted link is replaced";
  EXPECT_EQ(tamsel::test::names_in(shared).size(), 300U * 32 + 1) << "no temporary file left";
}

TEST_F(Destination, LinksToDevicesAreFollowedOnlyWhenTheCallerOrRootMadeThem) {
  const std::string own = dir.file("own.png");
  ASSERT_EQ(symlink("/dev/null", own.c_str()), 0);
  ASSERT_EQ(save(own), 1) << err_text();
  EXPECT_TRUE(std::filesystem::is_symlink(own)) << "written through, as /dev/stdout must be";
  struct stat null_device {};
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));

  if (!as_root()) {
    GTEST_SKIP() << "needs root to make a link of another user";
  }
  const std::string planted = dir.file("planted.png");
  ASSERT_EQ(symlink("/dev/null", planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(save(planted), 1) << err_text();
  EXPECT_TRUE(is_thumbnail(planted)) << "another user's link is replaced, not followed";
}

// A link like /dev/stdout (made here, so that nothing in /dev is at stake)
// writes where standard output goes: a pipe, or a file it was redirected to.
TEST_F(Destination, AStdoutLinkWritesWhereStandardOutputGoes) {
  const std::string link = dir.file("stdout.png");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  enum class Stream { pipe, file };
  for (const Stream stream : {Stream::pipe, Stream::file}) {
    SCOPED_TRACE(stream == Stream::pipe ? "a pipe" : "a redirected file");
    const std::string redirected = dir.file("out");
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int target = stream == Stream::pipe
                           ? pipe_fds[1]
                           : open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(target, 0);
    const int result = in_child([&] {
      if (dup2(target, STDOUT_FILENO) < 0) {
        return 10;
      }
      return save(link);
    });
    close(pipe_fds[1]);
    if (target != pipe_fds[1]) {
      close(target);
    }
    Bytes written;
    unsigned char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      written.insert(written.end(), buffer, buffer + got);
    }
    close(pipe_fds[0]);
    if (stream == Stream::file) {
      written = tamsel::test::read_file(redirected);
    }
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    const std::string copy = dir.file("copy.png");
    tamsel::test::write_file(copy, written);
    EXPECT_TRUE(is_thumbnail(copy));
  }
}

// Standard output redirected for appending (>> app.log) and reached through
// a link: the picture is appended through that descriptor, and what the log
// held stays.
TEST_F(Destination, AStdoutLinkAppendsToAFileOpenedForAppending) {
  const std::string link = dir.file("stdout.png");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  const std::string log = dir.file("app.log");
  tamsel::test::write_text(log, "earlier\n");
  const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  const int result = in_child([&] { return dup2(appending, STDOUT_FILENO) < 0 ? 10 : save(link); });
  close(appending);
  EXPECT_EQ(result, 1);
  const Bytes all = tamsel::test::read_file(log);
  ASSERT_GT(all.size(), 8U);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 8), "earlier\n") << "the log was truncated";
  const std::string copy = dir.file("copy.png");
  tamsel::test::write_file(copy, Bytes(all.begin() + 8, all.end()));
  EXPECT_TRUE(is_thumbnail(copy));
}

// The caller's own link to another user's link is not followed on: whatever
// that second link leads to (the caller's redirected log, a device), the
// caller's link is replaced by the thumbnail.
TEST_F(Destination, AChainWithALinkOfAnotherUserIsNotFollowed) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to make a link of another user";
  }
  const std::string log = dir.file("app.log");
  struct Case {
    const char *what;
    std::string target;
  };
  const Case cases[] = {{"the caller's redirected standard output", log},
                        {"a character device", "/dev/null"}};
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tamsel::test::write_text(log, "earlier\n");
    const std::string planted = dir.file("planted-" + std::to_string(number));
    const std::string own = dir.file("own-" + std::to_string(number++) + ".png");
    ASSERT_EQ(symlink(c.target.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(symlink(planted.c_str(), own.c_str()), 0);
    const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    const int result =
        in_child([&] { return dup2(appending, STDOUT_FILENO) < 0 ? 10 : save(own); });
    close(appending);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(is_thumbnail(own)) << "the caller's link is replaced";
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(text_of(log), "earlier\n");
  }
}

// Another user flips their link between the caller's redirected log and a
// private file while the caller writes through its own link to theirs, over
// and over: the private file never loses a byte.
TEST_F(Destination, ALinkFlippedByAnotherUserNeverEmptiesAFile) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  chmod(shared.c_str(), 01777);
  const std::string secret = dir.file("secret");
  const std::string log = dir.file("app.log");
  tamsel::test::write_text(secret, "private");
  chmod(secret.c_str(), 0600);
  tamsel::test::write_text(log, "earlier\n");
  const std::string flip = shared + "/flip";
  const std::string staging = shared + "/staging";
  ASSERT_EQ(symlink(log.c_str(), flip.c_str()), 0);
  ASSERT_EQ(lchown(flip.c_str(), kOtherUser, kOtherUser), 0);
  std::fflush(nullptr);
  const pid_t flipper = fork();
  if (flipper == 0) {
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      _exit(1);
    }
    for (long i = 0; i < 20000000; ++i) {
      const char *target = (i & 1) != 0 ? secret.c_str() : log.c_str();
      if (symlink(target, staging.c_str()) != 0 || rename(staging.c_str(), flip.c_str()) != 0) {
        _exit(2);
      }
    }
    _exit(0);
  }
  ASSERT_GT(flipper, 0);
  const std::string own = dir.file("own.png");
  const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  const int tries = in_child([&] {
    if (dup2(appending, STDOUT_FILENO) < 0) {
      return 10;
    }
    for (int attempt = 0; attempt < 2000; ++attempt) {
      unlink(own.c_str());
      if (symlink(flip.c_str(), own.c_str()) != 0 || save(own) != 1) {
        return 1;
      }
    }
    return 0;
  });
  close(appending);
  kill(flipper, SIGKILL);
  waitpid(flipper, nullptr, 0);
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(text_of(secret), "private");
  EXPECT_EQ(text_of(log), "earlier\n");
}

// A FIFO of another user is never opened, named directly or at the end of
// the caller's own link: it is replaced, and its reader gets nothing.
TEST_F(Destination, AFifoOfAnotherUserIsReplacedNeverOpened) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to make a FIFO of another user";
  }
  const std::string fifo = dir.file("fifo.png");
  const std::string own_link = dir.file("link.png");
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through the caller's link" : "named directly");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), kOtherUser, kOtherUser), 0);
    // A reader, so that a write through would not block.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string destination = through_link ? own_link : fifo;
    if (through_link) {
      unlink(own_link.c_str());
      ASSERT_EQ(symlink(fifo.c_str(), own_link.c_str()), 0);
    }
    EXPECT_EQ(save(destination), 1) << err_text();
    unsigned char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the thumbnail went into the other user's FIFO";
    close(reader);
    // (Reading a FIFO that stayed would block.)
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(destination)));
    EXPECT_TRUE(is_thumbnail(destination));
  }
}

// The caller's own FIFO is written through; with nobody reading it the call
// fails at once (ENXIO) instead of waiting for ever.
TEST_F(Destination, ATrustedFifoIsWrittenOnlyWhileSomeoneReadsIt) {
  const std::string fifo = dir.file("fifo.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int result = in_child([&] {
    alarm(20);
    if (save(fifo) != 0) {
      return 1;
    }
    return errno == ENXIO ? 0 : 2;
  });
  EXPECT_EQ(result, 0) << "-1: it blocked; 1: it succeeded; 2: another cause";
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(save(fifo), 1) << err_text();
  Bytes written(65536);
  const ssize_t got = read(reader, written.data(), written.size());
  close(reader);
  ASSERT_GT(got, 0);
  written.resize(static_cast<std::size_t>(got));
  const std::string copy = dir.file("copy.png");
  tamsel::test::write_file(copy, written);
  EXPECT_TRUE(is_thumbnail(copy));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// open_new gives the name only while nothing has it: a file or a dangling
// link that appears between the open and the commit is kept, and no
// temporary name stays. Run with unnamed files and, without /proc, with
// named ones.
TEST_F(Destination, ANewFileNeverTakesANameTakenMeanwhile) {
  const Bytes bytes(3000, 9);
  // 0 when every case held; a number naming the first one that did not.
  const auto check = [&]() -> int {
    const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    const std::string path = dir.file("t.png");
    const std::function<void()> appear[] = {
        [&] { tamsel::test::write_text(path, "appeared"); },
        [&] { (void)symlink("nowhere", path.c_str()); },
    };
    int code = 10;
    for (const auto &make : appear) {
      unlink(path.c_str());
      OutputFile file;
      if (!file.open_new(dir_fd, "t.png")) {
        return code + 1;
      }
      file.write(bytes.data(), bytes.size());
      make();
      if (file.commit() || !file.name_taken()) {
        return code + 2;
      }
      if (tamsel::test::names_in(dir.path()) != std::vector<std::string>{"t.png"}) {
        return code + 3;
      }
      OutputFile again;
      if (again.open_new(dir_fd, "t.png") || !again.name_taken()) {
        return code + 4;
      }
      code += 10;
    }
    unlink(path.c_str());
    OutputFile file;
    const bool made = file.open_new(dir_fd, "t.png") &&
                      (file.write(bytes.data(), bytes.size()), file.commit()) &&
                      !file.name_taken() && tamsel::test::read_file(path) == bytes;
    unlink(path.c_str());
    close(dir_fd);
    return made ? 0 : 99;
  };
  EXPECT_EQ(check(), 0) << "with an unnamed file";
  if (!as_root()) {
    GTEST_SKIP() << "needs root for a mount namespace without /proc";
  }
  const int result = in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      return 200;
    }
    return check();
  });
  if (result == 200) {
    GTEST_SKIP() << "cannot make a mount namespace without /proc here";
  }
  EXPECT_EQ(result, 0) << "with a named file";
}

// A loop device over a file of the test's own, so that a write through to it
// would show in that file.
class LoopDevice {
public:
  explicit LoopDevice(const std::string &backing) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    for (int attempt = 0; attempt < 8 && control >= 0 && file >= 0 && fd_ < 0; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        break;
      }
      path_ = "/dev/loop" + std::to_string(number);
      fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ >= 0 && ioctl(fd_, LOOP_SET_FD, file) != 0) {
        close(fd_); // taken by someone else meanwhile
        fd_ = -1;
      }
    }
    if (control >= 0) {
      close(control);
    }
    if (file >= 0) {
      close(file);
    }
  }
  ~LoopDevice() {
    if (fd_ >= 0) {
      ioctl(fd_, LOOP_CLR_FD, 0);
      close(fd_);
    }
  }
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;
  [[nodiscard]] bool ready() const { return fd_ >= 0; }
  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] Bytes first_bytes(std::size_t count) const {
    Bytes bytes(count);
    const ssize_t got = pread(fd_, bytes.data(), count, 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

private:
  int fd_ = -1;
  std::string path_;
};

TEST_F(Destination, BlockDevicesAreRefusedAlsoBehindATrustedLink) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root for a loop device";
  }
  const std::string backing = dir.file("disk.img");
  tamsel::test::write_file(backing, Bytes(65536, 0xAA));
  const LoopDevice loop(backing);
  if (!loop.ready()) {
    GTEST_SKIP() << "no loop device available";
  }
  const std::string link = dir.file("link.png");
  const std::string node = dir.file("node.png");
  ASSERT_EQ(symlink(loop.path().c_str(), link.c_str()), 0);
  struct stat device {};
  ASSERT_EQ(stat(loop.path().c_str(), &device), 0);
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
  for (const std::string &path : {link, node}) {
    EXPECT_EQ(save(path), 0) << path;
    EXPECT_EQ(std::string(err_text()), "cannot encode '" + path + "' (check the extension)");
    EXPECT_EQ(loop.first_bytes(4096), Bytes(4096, 0xAA)) << "the device was written";
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_block_file(node));
}

TEST_F(Destination, AKilledWriteLeavesNothingBehind) {
  tamsel::test::write_text(dir.file("thumb.png"), "earlier");
  // Half a file written, then the process is killed before the commit.
  const int result = in_child([&] {
    const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    OutputFile file;
    if (!file.open(dir_fd, "thumb.png")) {
      return 1;
    }
    const Bytes bytes(100000, 7);
    file.write(bytes.data(), bytes.size());
    raise(SIGKILL);
    return 2;
  });
  EXPECT_EQ(result, -1) << "the child was to die of SIGKILL";
  EXPECT_EQ(tamsel::test::names_in(dir.path()), std::vector<std::string>{"thumb.png"});
  EXPECT_EQ(text_of(dir.file("thumb.png")), "earlier");
}

// Where an unnamed file cannot be given a name (no /proc in a private mount
// namespace), the file is written under a random name, renamed on success
// and removed on failure.
TEST_F(Destination, WithoutUnnamedFilesARandomNameServesAndNeverStays) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  const std::string path = dir.file("t.png");
  tamsel::test::write_text(path, "earlier");
  const int result = in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      return 10;
    }
    test_hooks::fail_write(1);
    if (save(path) != 0 || text_of(path) != "earlier" ||
        tamsel::test::names_in(dir.path()) != std::vector<std::string>{"t.png"}) {
      return 1;
    }
    test_hooks::reset();
    if (save(path) != 1 || !is_thumbnail(path)) {
      return 2;
    }
    return tamsel::test::names_in(dir.path()) == std::vector<std::string>{"t.png"} ? 0 : 3;
  });
  if (result == 10) {
    GTEST_SKIP() << "cannot make a mount namespace without /proc here";
  }
  EXPECT_EQ(result, 0) << "1: a failed write left something, 2: no thumbnail, 3: a name stayed";
}

// The in-place write of a regular file in a directory that takes no new file
// (the child gives up root, to which every directory is writable).
class InPlace : public Destination {
protected:
  std::string locked;
  std::string path;
  void lock(const std::string &earlier) {
    locked = dir.file("locked");
    path = locked + "/t.png";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    tamsel::test::write_text(path, earlier);
    chmod(path.c_str(), 0666);
    if (as_root()) {
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    chmod(locked.c_str(), 0555);
  }
  void TearDown() override {
    chmod(locked.c_str(), 0755);
    Destination::TearDown();
  }
  // save_image as the file's owner; 1 or 0, -1 when that was not possible.
  int save_as_owner(const std::function<void()> &before = [] {}) {
    return in_child(
        [&] {
          if (::access(locked.c_str(), W_OK) == 0) {
            return 3; // the directory takes new files after all
          }
          before();
          return save(path);
        },
        as_root());
  }
};

TEST_F(InPlace, ALongerEarlierFileIsCutToTheNewLength) {
  lock(std::string(200000, 'x'));
  ASSERT_EQ(save_as_owner(), 1);
  EXPECT_TRUE(is_thumbnail(path));
  EXPECT_EQ(tamsel::test::names_in(locked), std::vector<std::string>{"t.png"});
}

TEST_F(InPlace, AFailedWriteBeforeAnyByteChangedKeepsTheEarlierFile) {
  lock("earlier thumbnail");
  ASSERT_EQ(save_as_owner([] { test_hooks::fail_write(1); }), 0);
  EXPECT_EQ(text_of(path), "earlier thumbnail");
}

TEST_F(InPlace, ALinkIsNeverWrittenThroughInPlace) {
  lock("earlier thumbnail");
  const std::string target = dir.file("target.txt");
  tamsel::test::write_text(target, "keep me");
  chmod(target.c_str(), 0666);
  chmod(locked.c_str(), 0755);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  chmod(locked.c_str(), 0555);
  ASSERT_EQ(save_as_owner(), 0);
  EXPECT_EQ(text_of(target), "keep me");
}

// A hard link at the destination shares its file with another name: writing
// it in place would change that other file.
TEST_F(InPlace, AFileWithAnotherHardLinkIsNeverWrittenInPlace) {
  lock("earlier thumbnail");
  const std::string other = dir.file("other.txt");
  tamsel::test::write_text(other, "keep me");
  chmod(other.c_str(), 0666);
  if (as_root()) {
    ASSERT_EQ(chown(other.c_str(), kOtherUser, kOtherUser), 0);
  }
  chmod(locked.c_str(), 0755);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
  chmod(locked.c_str(), 0555);
  ASSERT_EQ(save_as_owner(), 0);
  EXPECT_EQ(text_of(other), "keep me");
}

TEST_F(InPlace, AFullDiskKeepsTheEarlierFile) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  const std::string mount_point = dir.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  locked = mount_point + "/locked";
  path = locked + "/t.png";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  tamsel::test::write_text(path, "earlier thumbnail");
  ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  chmod(locked.c_str(), 0555);
  // Noise that no encoder can shrink below 16 KB, so that it needs pages
  // beyond the earlier file's one; then the rest of the disk is filled.
  Bytes noise(std::size_t{64} * 64 * 4);
  std::uint32_t state = 12345;
  for (unsigned char &byte : noise) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<unsigned char>(state >> 24);
  }
  auto *copy = static_cast<unsigned char *>(heap_alloc(noise.size()));
  std::copy(noise.begin(), noise.end(), copy);
  img = Image{64, 64, copy};
  const int filler = open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const Bytes block(4096, 1);
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);
  EXPECT_EQ(save_as_owner(), 0);
  EXPECT_TRUE(text_of(path) == "earlier thumbnail") << "the earlier file was overwritten";
  chmod(locked.c_str(), 0755);
  umount2(mount_point.c_str(), MNT_DETACH);
}

} // namespace
