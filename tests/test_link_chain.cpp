// Link chains walked one component at a time: where they lead, the limit on
// their length, the ownership rule on every link, and reopening only what
// was judged.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "link_chain.hpp"
#include "support.hpp"

namespace {

using tamsel::internal::Chain;
using tamsel::internal::resolve_chain;
using tamsel::internal::ResolvedPath;
using tamsel::test::TempDir;

constexpr uid_t kOtherUser = 65534; // nobody

struct stat stat_of(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class LinkChain : public ::testing::Test {
protected:
  TempDir dir;
  std::string target;
  int dir_fd = -1;
  void SetUp() override {
    target = dir.file("target");
    tamsel::test::write_text(target, "target");
    dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override { close(dir_fd); }
  void link(const std::string &text, const std::string &name) {
    ASSERT_EQ(symlink(text.c_str(), dir.file(name).c_str()), 0) << name;
  }
};

TEST_F(LinkChain, LeadsWhereTheKernelWouldGo) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  link("../target", "sub/up");
  link("sub/up", "relative");
  link(target, "absolute");
  link("absolute", "twice");
  struct Case {
    const char *path;
    bool through_link;
  };
  const Case cases[] = {
      {"target", false}, {"relative", true},       {"absolute", true},
      {"twice", true},   {"sub/../target", false}, {"./sub//up", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ResolvedPath resolved;
    ASSERT_EQ(resolve_chain(dir_fd, c.path, resolved), Chain::resolved);
    EXPECT_TRUE(same_file(resolved.object(), stat_of(target)));
    EXPECT_EQ(resolved.through_link(), c.through_link);
    const int fd = resolved.reopen(O_RDONLY);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(read(fd, text, sizeof text), 6);
    EXPECT_STREQ(text, "target");
    close(fd);
  }
  // A path that ends on a directory is that directory.
  for (const char *path : {"sub/", "sub/..", "."}) {
    SCOPED_TRACE(path);
    ResolvedPath resolved;
    ASSERT_EQ(resolve_chain(dir_fd, path, resolved), Chain::resolved);
    EXPECT_TRUE(S_ISDIR(resolved.object().st_mode));
  }
}

// At most 40 links, as the kernel allows; a loop meets the limit.
TEST_F(LinkChain, FortyLinksAreFollowedAndNoMore) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    const std::string prefix = "l" + std::to_string(links) + "-";
    link(target, prefix + "1");
    for (int n = 2; n <= links; ++n) {
      link(prefix + std::to_string(n - 1), prefix + std::to_string(n));
    }
    ResolvedPath resolved;
    const Chain chain = resolve_chain(dir_fd, (prefix + std::to_string(links)).c_str(), resolved);
    if (links == 40) {
      EXPECT_EQ(chain, Chain::resolved);
    } else {
      EXPECT_EQ(chain, Chain::failed);
      EXPECT_EQ(errno, ELOOP);
      EXPECT_LT(resolved.object_fd(), 0);
    }
  }
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  ResolvedPath resolved;
  EXPECT_EQ(resolve_chain(dir_fd, "loop-a", resolved), Chain::failed);
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(LinkChain, MissingPartsFail) {
  link("nowhere", "dangling");
  struct Case {
    const char *path;
    int error;
  };
  const Case cases[] = {
      {"dangling", ENOENT}, {"missing", ENOENT}, {"target/x", ENOTDIR}, {"", ENOENT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ResolvedPath resolved;
    EXPECT_EQ(resolve_chain(dir_fd, c.path, resolved), Chain::failed);
    EXPECT_EQ(errno, c.error);
  }
}

// /proc/self/fd/N leads to an open file, not to a path: the kernel follows
// it, to the very file, also one that no longer has a name.
TEST_F(LinkChain, LinksOfProcLeadToTheOpenFile) {
  const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct stat opened = stat_of(target);
  ASSERT_EQ(unlink(target.c_str()), 0);
  link("/proc/self/fd/" + std::to_string(fd), "stream");
  ResolvedPath resolved;
  ASSERT_EQ(resolve_chain(dir_fd, "stream", resolved), Chain::resolved);
  EXPECT_TRUE(same_file(resolved.object(), opened));
  const int again = resolved.reopen(O_RDONLY);
  EXPECT_GE(again, 0);
  close(again);
  close(fd);
}

// The name is opened again only while it is the file that was judged.
TEST_F(LinkChain, AReopenAfterASwapFails) {
  ResolvedPath resolved;
  ASSERT_EQ(resolve_chain(dir_fd, "target", resolved), Chain::resolved);
  ASSERT_EQ(rename(target.c_str(), dir.file("moved").c_str()), 0);
  tamsel::test::write_text(target, "swapped");
  EXPECT_LT(resolved.reopen(O_RDONLY), 0);
  EXPECT_EQ(errno, ESTALE);
  // Nor is a link put in its place followed.
  ASSERT_EQ(unlink(target.c_str()), 0);
  link("moved", "target");
  EXPECT_LT(resolved.reopen(O_RDONLY), 0);
}

// Another user's link anywhere in the chain stops the walk, before it is
// followed; the caller's and root's links are followed.
TEST_F(LinkChain, ALinkOfAnotherUserAnywhereInTheChainIsNotFollowed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make links of another user";
  }
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  link(target, "theirs");
  ASSERT_EQ(lchown(dir.file("theirs").c_str(), kOtherUser, kOtherUser), 0);
  link("theirs", "first");
  link("first", "second");
  link(dir.path(), "sub/theirs-dir");
  ASSERT_EQ(lchown(dir.file("sub/theirs-dir").c_str(), kOtherUser, kOtherUser), 0);
  for (const char *path : {"theirs", "first", "second", "sub/theirs-dir/target"}) {
    SCOPED_TRACE(path);
    ResolvedPath resolved;
    EXPECT_EQ(resolve_chain(dir_fd, path, resolved), Chain::untrusted);
    EXPECT_LT(resolved.object_fd(), 0);
  }
  // The same links as the caller's own are followed.
  ASSERT_EQ(lchown(dir.file("theirs").c_str(), 0, 0), 0);
  ResolvedPath resolved;
  EXPECT_EQ(resolve_chain(dir_fd, "second", resolved), Chain::resolved);
}

} // namespace
