/*
 * Checks naming, stale-directory removal and the file sweep in a fresh temporary directory, with
 * real processes as owners. One sleep child is left running and another is killed and reaped,
 * which gives a live and a dead ID with true start-time tokens. The main test creates a directory
 * for each name in a table, runs CleanStaleFunc once and compares what is left with the table. The
 * sweep test sets file times by hand instead of waiting.
 */
#include "internal/processdir/processdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"

namespace internal::processdir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs this writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "pdir-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(base_); }
  // The inner directory makes each entry non-empty, so a removal that is not recursive would fail.
  void Mkdir(const std::string& name) { fs::create_directories(base_ + "/" + name + "/inner"); }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(base_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string base_;
};

TEST_F(ProcessDirTest, DirNamesThisProcess) {
  auto dir = Dir(base_);
  ASSERT_TRUE(dir.has_value());
  auto parsed = parseProcessName(base::Base(*dir));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pid, ::getpid());
  EXPECT_EQ(parsed->token, tokenOf(::getpid()));
  // Asking for the name must not create the directory.
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(ProcessDirTest, CleanStaleKeepsLiveOwnersOnly) {
  const std::string self = std::to_string(::getpid());
  base::Cmd live = base::Command("/bin/sleep", {"30"});
  ASSERT_FALSE(live.Start());
  const std::string live_pid = std::to_string(live.process->Pid());
  const std::string live_token = tokenOf(live.process->Pid()).value();

  base::Cmd dead = base::Command("/bin/sleep", {"30"});
  ASSERT_FALSE(dead.Start());
  const std::string dead_pid = std::to_string(dead.process->Pid());
  // The token has to be read while the child runs; afterwards tokenOf returns nothing and value()
  // would throw.
  const std::string dead_token = tokenOf(dead.process->Pid()).value();
  // Until the Wait below reaps it, the child is a zombie that still holds its ID, and the bare
  // dead_pid directory would be kept.
  ASSERT_FALSE(dead.process->Kill());
  (void)dead.Wait();

  struct Case {
    std::string name;
    bool stays;
  };
  const std::string own = base::Base(Dir(base_).value());
  // The later rows are near misses: a leading zero, a token of 15 or 17 digits, upper-case hex.
  // They name a dead owner and still stay, because a name that does not parse exactly is not ours
  // to delete.
  const Case cases[] = {
      {own, true},
      {live_pid + "-" + live_token, true},
      {dead_pid + "-" + dead_token, false},         // a reaped child
      {live_pid + "-0000000000000001", false},      // the ID now belongs to another start
      {self + "-0000000000000001", false},          // an earlier process with this ID
      {self, false},                                // the old form, this process's ID
      {"+00" + self, false},
      {dead_pid, false},                            // the old form, nobody has the ID
      {live_pid, true},
      {"1", true},                                  // alive though we may not signal it
      {"0", true},
      {"-5", true},
      {"0-" + live_token, true},
      {"0" + dead_pid + "-" + dead_token, true},
      {dead_pid + "-" + dead_token.substr(1), true},
      {dead_pid + "-" + dead_token + "0", true},
      {dead_pid + "-00000000000000AB", true},
      {"notes", true},
  };
  for (const auto& c : cases) Mkdir(c.name);
  // A link that looks stale is not a directory of ours and is not followed.
  fs::create_directories(base_ + "/../pdir-target-" + dead_pid);
  std::string target = fs::canonical(base_ + "/../pdir-target-" + dead_pid).string();
  std::ofstream(target + "/keep") << "x";
  // The name parses and its owner is dead, so the entry's type is all that keeps it from being
  // removed.
  fs::create_directory_symlink(target, base_ + "/" + dead_pid + "-ffffffffffffffff");

  std::vector<std::string> removed;
  // An error converts to true, so EXPECT_FALSE here means that no removal failed.
  EXPECT_FALSE(CleanStaleFunc(base_, 24h, [&](const std::string& p) { removed.push_back(p); }));
  auto names = Names();
  for (const auto& c : cases) EXPECT_EQ(names.count(c.name), c.stays ? 1u : 0u) << c.name;
  EXPECT_TRUE(fs::exists(target + "/keep"));
  EXPECT_TRUE(fs::is_symlink(base_ + "/" + dead_pid + "-ffffffffffffffff"));
  EXPECT_EQ(removed.size(), 3u);  // the three "PID-TOKEN" directories, the old forms go without the callback
  fs::remove_all(target);

  (void)live.process->Kill();
  (void)live.Wait();
}

TEST_F(ProcessDirTest, SweepRemovesOldFilesOnly) {
  auto age = [&](const std::string& name, std::chrono::seconds ago) {
    struct timespec ts[2];
    // The second element is the modification time, the one Sweep compares; 25h puts it 90000
    // seconds back.
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - ago.count();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/" + name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  std::ofstream(base_ + "/old") << "x";
  std::ofstream(base_ + "/new") << "x";
  fs::create_directory(base_ + "/olddir");
  age("old", 25h);
  age("new", 23h);
  // Far older than the limit, yet it has to survive because Sweep deletes regular files only.
  age("olddir", 100h);
  EXPECT_FALSE(Sweep(base_, 24h));
  EXPECT_EQ(Names(), (std::set<std::string>{"new", "olddir"}));
  // A base that does not exist counts as having nothing to clean, for both functions.
  EXPECT_FALSE(Sweep(base_ + "/missing", 24h));
  EXPECT_FALSE(CleanStale(base_ + "/missing", 24h));
}

}  // namespace
}  // namespace internal::processdir
