// Remote commands sharing master connections, against a real sshd.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/sync/context.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/share.h"

namespace internal::sshtunnel {
namespace {

using namespace std::chrono_literals;

// Processes whose command line mentions text.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may end between the listing and the read (ESRCH): it then
    // mentions nothing.
    auto cmd = base::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd && cmd->find(text) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool NoneMentionSoon(const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (ProcessesMentioning(text).empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class ShareRealSSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void Start(std::vector<std::string> config = {}) {
    auto s = sshtest::Sshd::Start({.config = std::move(config)});
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    auto share = NewShare({.Destination = sshd_->Host(), .SSHPath = sshd_->SSHPath(), .Dir = sshd_->Dir() + "/mux",
                           .Name = "m", .IdleTimeout = 30s, .Limit = 10});
    ASSERT_TRUE(share) << share.error().message();
    share_ = *share;
  }
  Command Cmd(std::vector<std::string> words) const {
    return Command{.Destination = sshd_->Host(), .Args = std::move(words), .SSHPath = sshd_->SSHPath(),
                   .Share = share_};
  }
  void ExpectClosedClean() {
    const std::vector<std::pair<int, int>> slots = share_->slotUsers();
    EXPECT_EQ(share_->Close(), base::Error());
    for (size_t i = 0; i < slots.size(); ++i) {
      const std::string path = share_->controlPath(static_cast<int>(i));
      struct stat st;
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(NoneMentionSoon(path)) << "a master of " << path << " still runs";
    }
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
  std::shared_ptr<Share> share_;
};

TEST_F(ShareRealSSHTest, CommandsStartedTogetherRideOneMaster) {
  Start();
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Cmd({"echo", "run" + std::to_string(i)}).Output(base::Background());
    }));
  for (int i = 0; i < 3; ++i) {
    auto got = runs[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "run" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(share_->slotUsers(), (std::vector<std::pair<int, int>>{{0, 10}}));
  EXPECT_TRUE(masterAnswers(share_->controlPath(0)));
  // The master stays for later runs, which do not log in.
  auto conn = Cmd({"cat"}).Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_FALSE((*conn)->LoggedIn());
  ASSERT_FALSE((*conn)->Write("ping\n").err);
  char buf[16];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(buf, r.n), "ping\n");
  EXPECT_TRUE(share_->Joinable());
  EXPECT_EQ((*conn)->Close(), base::Error());
  ExpectClosedClean();
}

// Whether the remote side runs the holder's sleep (its own process, or the
// login shell that runs it), as opposed to the ssh that asked for it.
bool RemoteSleepRuns(const std::string& seconds) {
  for (pid_t pid : ProcessesMentioning(seconds)) {
    auto cmd = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd && (cmd->starts_with(std::string("sleep\0", 6)) || cmd->find("sleep " + seconds) != std::string::npos))
      return true;
  }
  return false;
}

TEST_F(ShareRealSSHTest, AHostThatRefusesSessionsMakesTheNextRunStartAnotherMaster) {
  Start({"MaxSessions 1"});
  // The first run's session is the master's only one while it sleeps. The
  // master's socket answers before that session is open, and a run let in
  // then would take the one session first, so the next run waits for the
  // sleep itself. An odd length tells it from other tests' sleeps.
  const std::string seconds = "4.031";
  auto holder =
      std::async(std::launch::async, [this, seconds] { return Cmd({"sleep", seconds}).Output(base::Background()); });
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = masterAnswers(share_->controlPath(0)) && RemoteSleepRuns(seconds);
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up);
  // The master's host refuses a second session; ssh then logs in itself.
  auto refused = Cmd({"echo", "first"}).Output(base::Background());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, "first\n");
  EXPECT_EQ(share_->limit(), 1);
  auto next = Cmd({"echo", "second"}).Output(base::Background());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "second\n");
  auto slots = share_->slotUsers();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].second, 1);
  EXPECT_EQ(slots[1].second, 1);
  auto held = holder.get();
  EXPECT_TRUE(held) << held.error().message();
  ExpectClosedClean();
}

}  // namespace
}  // namespace internal::sshtunnel
