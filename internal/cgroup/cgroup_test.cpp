#include "internal/cgroup/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"

namespace internal::cgroup {
namespace {

TEST(GroupNameTest, Refusals) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "cgroup name is empty"},
      {"server", "cgroup name \"server\" is reserved for the server"},
      {std::string(129, 'a'), "cgroup name is 129 bytes, more than 128"},
      {"a.b", "cgroup name \"a.b\" contains \".\", but only letters, digits, '-' and '_' are allowed"},
      {"../x", "cgroup name \"../x\" contains \".\", but only letters, digits, '-' and '_' are allowed"},
      {std::string(128, 'a'), ""},
      {"terminal-AZaz09_-", ""},
  };
  for (const auto& c : cases) {
    base::Error err = validateGroupName(c.name);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

// A scratch group below this process's own group on a writable cgroup2
// mount; the tests skip where there is none (a container's read-only one).
class ScratchGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mount = MountPoint();
    auto own = OwnGroup();
    if (!mount || !own) GTEST_SKIP() << "no cgroup2 here";
    parent_ = *mount + (*own == "/" ? "" : *own);
    path_ = parent_ + "/jov-test-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      GTEST_SKIP() << "cgroup2 at " << parent_ << " is not writable: " << base::Errno(errno).message();
    }
  }
  void TearDown() override {
    if (path_.empty()) return;
    // Children first; an occupied one would fail, which the test shows.
    std::system(("find " + path_ + " -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null").c_str());
    rmdir(path_.c_str());
  }
  std::string parent_, path_;
};

TEST_F(ScratchGroup, NewGroupRemoveAndSweep) {
  auto m = Manager::Open(path_, base::Logger());
  ASSERT_TRUE(m) << m.error().message();
  auto g = (*m)->NewGroup("terminal-a");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Path(), path_ + "/terminal-a");
  EXPECT_EQ(g->ProcsPath(), path_ + "/terminal-a/cgroup.procs");
  EXPECT_EQ((*m)->NewGroup("terminal-a").error().message(), "cgroup terminal-a is already in use");
  EXPECT_EQ((*m)->NewGroup("server").error().message(), "cgroup name \"server\" is reserved for the server");

  // Leftovers: a free one, one with a process, one of another prefix and one
  // whose name no group of ours could have.
  for (std::string n : {"terminal-old", "terminal-busy", "other-x", "terminal-x.y"}) {
    ASSERT_EQ(mkdir((path_ + "/" + n).c_str(), 0755), 0) << n;
  }
  base::Cmd sleeper = base::Command("/bin/sleep", {"300"});
  ASSERT_FALSE(sleeper.Start());
  std::ofstream(path_ + "/terminal-busy/cgroup.procs") << sleeper.process->Pid();
  EXPECT_EQ((*m)->Sweep("terminal-"), 1);
  struct stat st {};
  EXPECT_NE(stat((path_ + "/terminal-old").c_str(), &st), 0);
  for (std::string n : {"terminal-a", "terminal-busy", "other-x", "terminal-x.y"}) {
    EXPECT_EQ(stat((path_ + "/" + n).c_str(), &st), 0) << n;
  }
  // Sweeping never kills.
  pollfd pfd{sleeper.process->Pidfd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  (void)sleeper.process->Kill();
  (void)sleeper.Wait();

  ASSERT_FALSE(g->Remove());
  EXPECT_FALSE(g->Remove());  // already gone is fine
  EXPECT_TRUE((*m)->NewGroup("terminal-a"));
}

TEST_F(ScratchGroup, SetupMovesTheServerIntoItsOwnGroup) {
  // This process plays the server: it moves into the scratch group, sets
  // up, and moves back to where it was.
  std::ofstream(path_ + "/cgroup.procs") << getpid();
  setenv("JOV_CGROUP_DELEGATED", "1", 1);
  auto m = Manager::Setup(base::Logger());
  const bool env_gone = getenv("JOV_CGROUP_DELEGATED") == nullptr;
  auto moved = OwnGroup();
  std::ofstream(parent_ + "/cgroup.procs") << getpid();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(env_gone);
  EXPECT_EQ(m->Root(), path_);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->ends_with("/jov-test-" + std::to_string(getpid()) + "/server")) << *moved;
  EXPECT_EQ(Manager::Setup(base::Logger()), nullptr);  // not opted in
}

}  // namespace
}  // namespace internal::cgroup
