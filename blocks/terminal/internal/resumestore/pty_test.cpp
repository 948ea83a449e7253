// Owner checks on real processes in a real pty: a shell whose environment
// holds the terminal's token starts the programs the cases need.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "blocks/terminal/internal/resumestore/fixture_test.h"
#include "blocks/terminal/internal/term/terminal.h"

namespace blocks::terminal::internal::resumestore {
namespace {

// Started with RESUMESTORE_TEST_UIDS=r,e,s this test program becomes a
// helper: it sets those three uids, writes its pid and waits to be killed.
const bool kHelper = [] {
  const char* ids = getenv("RESUMESTORE_TEST_UIDS");
  const char* file = getenv("RESUMESTORE_TEST_PIDFILE");
  if (!ids || !file) return false;
  unsigned r = 0, e = 0, s = 0;
  if (std::sscanf(ids, "%u,%u,%u", &r, &e, &s) != 3) _exit(2);
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || setresuid(r, e, s) != 0) _exit(3);
  const std::string pid = std::to_string(getpid()) + "\n";
  if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(4);
  close(fd);
  for (;;) pause();
}();

template <class F>
bool pollUntil(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class PtyOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "resumestore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    token_ = ::internal::programresume::NewToken();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = R"SH(
sh -c 'echo $$ > "$D/plain"; exec sleep 300' &
timeout 300 sh -c 'echo $$ > "$D/timeout"; exec sleep 300' &
busybox sh -c 'sh -c "echo \$\$ > $D/busybox; exec sleep 300"; :' &
sh -c 'echo $$ > "$D/token"; sleep 300; :' sh "$OSC7577_TOKEN" &
if [ "$(id -u)" = 0 ]; then
  RESUMESTORE_TEST_UIDS=65534,65534,65534 RESUMESTORE_TEST_PIDFILE="$D/uid-all" "$SELF" &
  RESUMESTORE_TEST_UIDS=0,65534,0 RESUMESTORE_TEST_PIDFILE="$D/uid-effective" "$SELF" &
  RESUMESTORE_TEST_UIDS=65534,0,0 RESUMESTORE_TEST_PIDFILE="$D/uid-real" "$SELF" &
  RESUMESTORE_TEST_UIDS=0,0,0 RESUMESTORE_TEST_PIDFILE="$D/uid-root" "$SELF" &
fi
wait
)SH";
    std::ofstream(dir_ + "/run.sh") << script;
    base::Cmd cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"sh", dir_ + "/run.sh"};
    cmd.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "OSC7577_TOKEN=" + token_, "D=" + dir_, "SELF=" + self};
    auto t = term::Terminal::NewLocal(std::move(cmd), {term::WithShellChild()});
    ASSERT_TRUE(t) << t.error().message();
    terminal_ = std::move(*t);
    terminal_->Start();
    adapter_ = std::make_shared<TerminalOf<term::Terminal>>(*terminal_);
    logger_ = base::Logger(base::LoggerOptions{.sink = sink_, .level = base::Level::kDebug, .timestamps = false});
    store_ = New(token_, adapter_, {}, logger_, nullptr, nullptr, [] {
      static const auto rules = testing::TestRules();
      return rules;
    });
  }

  void TearDown() override {
    for (int pid : started_) kill(pid, SIGKILL);
    // Whatever else the shell started (timeout makes a process group of
    // its own, out of the hang-up's reach) goes with the session.
    if (terminal_) {
      // A shell killed just after a fork leaves a child the last scan
      // missed, so scan until the session is empty.
      const int sid = terminal_->ChildPID();
      for (int round = 0; round < 100; ++round) {
        int found = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
          const std::string name = e.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          auto st = ::internal::procinfo::System().ReadStat(std::stoi(name));
          if (st && st->session == sid && st->pid != sid) {
            kill(st->pid, SIGKILL);
            ++found;
          }
        }
        if (found == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (store_) store_->Stop();
    if (terminal_) terminal_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The pid a program wrote into its file.
  int pidOf(const std::string& name) {
    int pid = 0;
    EXPECT_TRUE(pollUntil([&] {
      auto text = base::ReadFile(dir_ + "/" + name);
      if (!text || text->empty() || text->back() != '\n') return false;
      pid = std::stoi(*text);
      return true;
    })) << name;
    started_.push_back(pid);
    return pid;
  }

  // The pid once its shell has become the program: the line read later
  // must be the program's.
  int programPid(const std::string& name, const std::string& comm) {
    const int pid = pidOf(name);
    EXPECT_TRUE(pollUntil([&] {
      auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      return text && *text == comm + "\n";
    })) << name;
    return pid;
  }

  std::pair<int, bool> report(int pid, std::vector<std::string> argv) {
    const base::Time now = base::Now();
    return store_->Apply(::internal::programresume::Encode(token_, pid, now, false, argv, ""), now);
  }

  std::optional<Record> recordOf(int pid) {
    for (auto& r : store_->Records()) {
      if (r.Pid == pid) return r;
    }
    return std::nullopt;
  }

  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.find("refused") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::string dir_, token_;
  std::unique_ptr<term::Terminal> terminal_;
  std::shared_ptr<TerminalOf<term::Terminal>> adapter_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger logger_;
  std::shared_ptr<Store> store_;
  std::vector<int> started_;
};

TEST_F(PtyOwners, ProgramsInThePty) {
  // The terminal's child reports for itself.
  const int child = terminal_->ChildPID();
  ASSERT_TRUE(report(child, {"sh"}).second) << ::testing::PrintToString(refusals());
  auto r = recordOf(child);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ancestors.empty());
  EXPECT_FALSE(r->Wrapped);
  EXPECT_EQ(r->Dir, std::filesystem::current_path().string());

  const int plain = programPid("plain", "sleep");
  ASSERT_TRUE(report(plain, {"sleep", "300"}).second) << ::testing::PrintToString(refusals());
  r = recordOf(plain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ancestors, std::vector<int>{child});
  EXPECT_FALSE(r->Wrapped);
  ASSERT_TRUE(r->launch);
  EXPECT_FALSE(r->launch->err) << r->launch->err.message();
  EXPECT_EQ(r->launch->args, (std::vector<std::string>{"sleep", "300"}));

  // env execs its program, so nothing of it stays above; timeout stays as
  // the parent it is, and so wraps.
  const int timed = programPid("timeout", "sleep");
  ASSERT_TRUE(report(timed, {"sleep", "300"}).second) << ::testing::PrintToString(refusals());
  r = recordOf(timed);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Wrapped);
  EXPECT_EQ(r->Wrapper, "timeout");
  ASSERT_EQ(r->ancestors.size(), 2u);
  ASSERT_TRUE(r->launch);
  ASSERT_EQ(r->launch->wrappers.size(), 1u);
  EXPECT_EQ(r->launch->wrappers[0].Args.at(0), "timeout");
  EXPECT_EQ(base::Base(r->launch->exe), "sleep");

  const int underBusybox = pidOf("busybox");
  ASSERT_TRUE(report(underBusybox, {"sleep", "300"}).second) << ::testing::PrintToString(refusals());
  r = recordOf(underBusybox);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Wrapped) << r->Wrapper;
  EXPECT_EQ(r->ancestors.back(), child);

  // The token on a command line spoils the launch line.
  const int holder = pidOf("token");
  ASSERT_TRUE(report(holder, {"sh"}).second) << ::testing::PrintToString(refusals());
  r = recordOf(holder);
  ASSERT_TRUE(r && r->launch);
  EXPECT_EQ(r->launch->err.message(), "the command line holds the terminal's token");
  EXPECT_TRUE(r->launch->args.empty());
  EXPECT_FALSE(r->Verdict.Trusted);
}

TEST_F(PtyOwners, AProcessOutsideThePty) {
  base::Cmd outside = base::Command("sleep", {"300"});
  ASSERT_FALSE(outside.Start());
  const int pid = outside.process->Pid();
  started_.push_back(pid);
  EXPECT_FALSE(report(pid, {"sleep", "300"}).second);
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_NE(refusals()[0].find("reason=\"process runs on another terminal\""), std::string::npos) << refusals()[0];
  kill(pid, SIGKILL);
  (void)outside.Wait();
  // Gone now: not running.
  EXPECT_FALSE(report(pid, {"sleep", "300"}).second);
  EXPECT_NE(refusals().back().find("reason=\"process is not running\""), std::string::npos) << refusals().back();
}

TEST_F(PtyOwners, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can start processes of other users";
  for (const char* name : {"uid-all", "uid-effective", "uid-real"}) {
    SCOPED_TRACE(name);
    const int pid = pidOf(name);
    const size_t before = refusals().size();
    EXPECT_FALSE(report(pid, {"helper"}).second);
    ASSERT_EQ(refusals().size(), before + 1);
    EXPECT_NE(refusals().back().find("reason=\"process runs as another user\""), std::string::npos)
        << refusals().back();
  }
  const int root = pidOf("uid-root");
  EXPECT_TRUE(report(root, {"helper"}).second) << ::testing::PrintToString(refusals());
}

}  // namespace
}  // namespace blocks::terminal::internal::resumestore
