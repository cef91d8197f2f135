// Creating an output directory with its missing parents.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using tamsel::internal::ensure_dir;
using tamsel::test::is_dir;
using tamsel::test::names_in;
using tamsel::test::TempDir;

// Runs a test from inside a directory and returns to the old working directory.
class WorkingDirectory {
public:
  explicit WorkingDirectory(const std::string &path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
  fs::path previous_;
};

struct RelativeCase {
  const char *path;
  int result;
  std::vector<std::string> directories; // must exist afterwards
  std::vector<std::string> top_level;   // the whole listing of the working directory
};

TEST(EnsureDir, RelativePathsCreateEveryLevel) {
  const std::vector<RelativeCase> cases = {
      {"out", 0, {"out"}, {"out"}},
      {"out/thumbs/", 0, {"out", "out/thumbs"}, {"out"}},
      {"./out", 0, {"out"}, {"out"}},
      {"a//b", 0, {"a", "a/b"}, {"a"}},
      {"a//", 0, {"a"}, {"a"}},
      {"a/b/c/d", 0, {"a", "a/b", "a/b/c", "a/b/c/d"}, {"a"}},
      // Backslashes separate levels too and are created as slashes.
      {"a\\b", 0, {"a", "a/b"}, {"a"}},
      {"p\\q/r\\", 0, {"p", "p/q", "p/q/r"}, {"p"}},
      // A leading backslash is no cut point: it stays part of the name.
      {"\\x", 0, {"\\x"}, {"\\x"}},
      {"/", -1, {}, {}},
      {"", -1, {}, {}},
  };
  for (const RelativeCase &c : cases) {
    SCOPED_TRACE(std::string("path '") + c.path + "'");
    TempDir dir;
    WorkingDirectory inside(dir.path());
    EXPECT_EQ(ensure_dir(c.path), c.result);
    for (const std::string &expected : c.directories) {
      EXPECT_TRUE(is_dir(expected)) << expected;
    }
    EXPECT_EQ(names_in("."), c.top_level);
    // Every level exists now, so a second call succeeds without change.
    if (c.result == 0) {
      EXPECT_EQ(ensure_dir(c.path), 0);
      EXPECT_EQ(names_in("."), c.top_level);
    }
  }
}

TEST(EnsureDir, AbsolutePathsAndExistingLevels) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b";
  EXPECT_EQ(ensure_dir(path.c_str()), 0);
  EXPECT_TRUE(is_dir(dir.path() + "/a"));
  EXPECT_TRUE(is_dir(path));
  EXPECT_EQ(ensure_dir(path.c_str()), 0) << "every level exists";
  EXPECT_EQ(ensure_dir(dir.path().c_str()), 0);
  EXPECT_EQ(ensure_dir(nullptr), -1);
}

TEST(EnsureDir, FailureInTheMiddleKeepsTheLevelsAbove) {
  TempDir dir;
  WorkingDirectory inside(dir.path());
  // A name longer than any file system takes fails after two levels were made.
  const std::string too_long = "a/b/" + std::string(300, 'x') + "/c";
  EXPECT_EQ(ensure_dir(too_long.c_str()), -1);
  EXPECT_TRUE(is_dir("a"));
  EXPECT_TRUE(is_dir("a/b"));
  EXPECT_EQ(names_in("a/b"), std::vector<std::string>{});

  // A regular file where a level should be: its EEXIST passes, the next level fails.
  tamsel::test::write_text("file", "not a directory");
  EXPECT_EQ(ensure_dir("new/../file/x"), -1);
  EXPECT_TRUE(is_dir("new"));
  EXPECT_EQ(ensure_dir("file/x/y"), -1);
  // EEXIST is taken at its word for the last level as well.
  EXPECT_EQ(ensure_dir("file"), 0);
  EXPECT_FALSE(is_dir("file"));
}

// Every level made is 0755 less the umask: a umask of 0 shows the mode itself,
// and 077 shows that the umask is honoured rather than overridden.
TEST(EnsureDir, LevelsAreMode0755LessTheUmask) {
  struct Case {
    mode_t umask_bits;
    mode_t expected;
  };
  for (const Case &c : {Case{0, 0755}, Case{077, 0700}, Case{022, 0755}}) {
    TempDir dir;
    const std::string path = dir.file("a/b");
    const mode_t previous = umask(c.umask_bits);
    const int result = ensure_dir(path.c_str());
    umask(previous);
    ASSERT_EQ(result, 0);
    for (const std::string &level : {dir.file("a"), path}) {
      struct stat info {};
      ASSERT_EQ(stat(level.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.expected)
          << level << " under umask 0" << std::oct << c.umask_bits;
    }
  }
}

TEST(EnsureDir, WorksOnTheFirst4095CharactersOfALongerPath) {
  TempDir dir;
  // Levels of 200 characters after a first level sized so that the cut at
  // 4095 characters falls inside a level, not next to a separator.
  std::string path;
  for (std::size_t first = 1; path.empty() || path[4094] == '/' || path[4095] == '/'; ++first) {
    path = dir.path() + "/" + std::string(first, 'e');
    while (path.size() < 4300) {
      path += "/" + std::string(200, 'd');
    }
  }
  const std::string prefix = path.substr(0, 4095);

  EXPECT_EQ(ensure_dir(path.c_str()), 0);
  EXPECT_TRUE(is_dir(prefix));
  // The last level made is the cut one: its parent holds only that.
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  const std::string cut_name = prefix.substr(prefix.rfind('/') + 1);
  EXPECT_LT(cut_name.size(), 200U);
  EXPECT_EQ(names_in(parent), std::vector<std::string>{cut_name});
}

} // namespace
