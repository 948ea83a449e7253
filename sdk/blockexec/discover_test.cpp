#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "sdk/blockexec/blockexec.h"
#include "sdk/blockexec/fixture_test.h"

namespace sdk::blockexec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

class DiscoverDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  std::string Dir(const std::string& name, mode_t mode = 0755) {
    const std::string p = tmp_.path() + "/" + name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  static std::string File(const std::string& dir, const std::string& name, mode_t mode = 0755) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n";
    // chmod, not the creation mode: the umask must not decide the test.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    return p;
  }
  static void Link(const std::string& target, const std::string& path) {
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  static std::vector<std::string> Reasons(const Discovered& d) {
    std::vector<std::string> out;
    for (const auto& s : d.Skipped) out.push_back(s.Path + ": " + s.Reason);
    return out;
  }

  TempDir tmp_;
};

TEST_F(DiscoverDirTest, ProgramsByDirectoryThenName) {
  const std::string a = Dir("a"), b = Dir("b"), target = Dir("target");
  File(a, "zeta");
  File(a, "alpha");
  File(a, "notes.txt", 0644);      // not executable
  Dir("a/subdir");                 // not a file
  Link(target + "/gone", a + "/dangling");
  Link(File(target, "real"), a + "/linked");
  File(b, "alpha");  // a already has it
  File(b, "beta");
  File(b, "zeta", 0644);

  const std::vector<std::string> dirs = {"", a, tmp_.path() + "/missing", b, a};
  auto found = DiscoverDir(dirs);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(found->Paths, ElementsAre(a + "/alpha", a + "/linked", a + "/zeta", b + "/beta"));
  EXPECT_TRUE(found->Skipped.empty()) << ::testing::PrintToString(Reasons(*found));

  // A program that only a later directory has as a usable program is taken
  // from there.
  const std::string c = Dir("c");
  File(c, "zeta");
  File(c, "gamma");
  const std::vector<std::string> withC = {b, c};
  auto later = DiscoverDir(withC);
  ASSERT_TRUE(later);
  EXPECT_THAT(later->Paths, ElementsAre(b + "/alpha", b + "/beta", c + "/gamma", c + "/zeta"));
}

TEST_F(DiscoverDirTest, NothingToFind) {
  const std::vector<std::string> none = {tmp_.path() + "/missing", ""};
  auto found = DiscoverDir(none);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->Paths.empty());
  EXPECT_TRUE(DiscoverDir({})->Paths.empty());
}

TEST_F(DiscoverDirTest, ListingAndCheckingFailures) {
  const std::string file = File(tmp_.path(), "plain", 0644);
  const std::vector<std::string> notDir = {file};
  auto r = DiscoverDir(notDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: reading executable directory \"" + file + "\": open " + file +
                                     ": not a directory");

  const std::string loops = Dir("loops");
  Link(loops + "/self", loops + "/self");
  const std::vector<std::string> loopDir = {loops};
  r = DiscoverDir(loopDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: checking executable \"" + loops + "/self\": stat " + loops +
                                     "/self: too many levels of symbolic links");
}

// A program another account can change would run as this one: skipped, with
// the reason. The tests run as root, where permissions are not enforced, so
// they set modes and owners rather than try access.
TEST_F(DiscoverDirTest, SkipsProgramsOtherAccountsCanChange) {
  const std::string safe = Dir("safe"), open = Dir("open", 0777), group = Dir("group", 0775);
  File(safe, "wide", 0777);
  File(safe, "groupw", 0775);
  File(safe, "ok");
  const std::string foreign = File(safe, "foreign");
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  File(open, "inopen");
  File(group, "ingroup");
  // Through a link, the directory holding the file counts.
  Link(File(open, "target"), safe + "/viaopen");
  // A later directory's program of a skipped name is used.
  const std::string later = Dir("later");
  File(later, "wide");

  const std::vector<std::string> dirs = {safe, open, group, later};
  auto found = DiscoverDir(dirs);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(found->Paths, ElementsAre(safe + "/ok", later + "/wide"));
  const std::string openQ = "\"" + open + "\"", groupQ = "\"" + group + "\"";
  EXPECT_THAT(Reasons(*found),
              ElementsAre(safe + "/foreign: program is owned by uid 12345, not this account or root",
                          safe + "/groupw: program is writable by group or others (mode 0775)",
                          safe + "/viaopen: directory " + openQ + " is writable by group or others (mode 0777)",
                          safe + "/wide: program is writable by group or others (mode 0777)",
                          open + "/inopen: directory " + openQ + " is writable by group or others (mode 0777)",
                          open + "/target: directory " + openQ + " is writable by group or others (mode 0777)",
                          group + "/ingroup: directory " + groupQ + " is writable by group or others (mode 0775)"));
}

TEST_F(DiscoverDirTest, SkipsProgramsInADirectoryOfAnotherAccount) {
  const std::string theirs = Dir("theirs");
  File(theirs, "prog");
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  const std::vector<std::string> dirs = {theirs};
  auto found = DiscoverDir(dirs);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Paths.empty());
  EXPECT_THAT(Reasons(*found), ElementsAre(theirs + "/prog: directory \"" + theirs +
                                           "\" is owned by uid 12345, not this account or root"));
}

}  // namespace
}  // namespace sdk::blockexec
