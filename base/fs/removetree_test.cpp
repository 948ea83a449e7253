/*
 * Runs the removal on real trees in a fresh temporary directory. One test mixes links, a fifo and
 * files, and uses a file outside the tree as witness that no link was followed; the other builds a
 * chain of directories far deeper than the descriptor limit it then sets.
 */
#include "base/fs/removetree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace base {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "rmtree-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ + "/outside/keep");
    std::ofstream(root_ + "/outside/keep/file") << "keep";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(RemoveTreeTest, LinksAreRemovedNeverFollowed) {
  std::string t = root_ + "/tree";
  fs::create_directories(t + "/a/b/c");
  std::ofstream(t + "/a/f") << "x";
  std::ofstream(t + "/a/b/c/g") << "y";
  fs::create_directory_symlink(root_ + "/outside", t + "/a/dirlink");
  fs::create_symlink(root_ + "/outside/keep/file", t + "/a/b/filelink");
  fs::create_symlink(root_ + "/nowhere", t + "/dangling");
  ::mkfifo((t + "/a/fifo").c_str(), 0600);
  // An Error converts to true when it holds a failure, so false means success here.
  EXPECT_FALSE(RemoveTree(t));
  EXPECT_FALSE(fs::exists(t));
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep/file"));

  // A link as the path itself goes; what it names stays.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/top");
  EXPECT_FALSE(RemoveTree(root_ + "/top"));
  EXPECT_FALSE(fs::is_symlink(root_ + "/top"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep/file"));

  std::ofstream(root_ + "/plain") << "p";
  EXPECT_FALSE(RemoveTree(root_ + "/plain"));
  EXPECT_FALSE(fs::exists(root_ + "/plain"));
  EXPECT_FALSE(RemoveTree(root_ + "/missing"));
}

TEST_F(RemoveTreeTest, DeeperThanDescriptorsReach) {
  std::string t = root_ + "/deep";
  ASSERT_EQ(::mkdir(t.c_str(), 0700), 0);
  // Built step by step through descriptors, closing each level once the next is open, so the setup
  // holds few of them itself.
  int at = ::open(t.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    // Puts a file at levels 0, 50 and so on up to 550, so the climb also meets directories holding
    // more than a subdirectory.
    if (i % 50 == 0) ::close(::openat(at, "f", O_WRONLY | O_CREAT, 0600));
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  ::close(at);
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit tight = old;
  // With 64 descriptors, a walk keeping one open per level would fail long before level 600.
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Kept rather than checked at once, so that the limit, which holds for the whole process, is
  // restored before any expectation runs.
  Error err = RemoveTree(t);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(t));
}

}  // namespace
}  // namespace base
