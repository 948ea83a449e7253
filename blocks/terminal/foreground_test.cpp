#include "blocks/terminal/foreground.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "base/exec/exec.h"
#include "blocks/terminal/internal/poller/poller.h"
#include "internal/procinfo/procinfo.h"

namespace blocks::terminal {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ForegroundTest, DueRule) {
  const base::Clock::MonoTime t0{};
  struct Case {
    milliseconds quiet, pending;
    bool due;
    milliseconds wait;
  } cases[] = {
      {0ms, 0ms, false, 100ms},   {99ms, 99ms, false, 1ms}, {100ms, 100ms, true, 0ms},
      {50ms, 950ms, false, 50ms}, {30ms, 990ms, false, 10ms}, {0ms, 1000ms, true, 0ms},
  };
  for (const auto& c : cases) {
    auto now = t0 + c.pending;
    auto [wait, due] = foregroundDue(now, t0, now - c.quiet);
    EXPECT_EQ(due, c.due) << c.quiet.count() << "/" << c.pending.count();
    if (!c.due) { EXPECT_EQ(wait, c.wait) << c.quiet.count() << "/" << c.pending.count(); }
  }
}

// A tracker over a scripted foreground: what it reads is set by the case,
// and what it tells its block is logged.
struct Script {
  static constexpr int kChild = 100;
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable heldChanged;
  foregroundReading now{{kChild, "sh", "/start"}, false};
  int reads = 0;
  bool hold = false;  // the next read waits, with what it read, for Release
  bool held = false;
  int child = kChild;
  bool fork = false;
  bool closed = false;
  base::Error watchErr;
  std::vector<std::string> log;
  std::map<int, std::function<void()>> exits;
  int watches = 0;
  std::shared_ptr<foregroundTracker> t;

  Script() {
    foregroundEnv env;
    env.clock = &clock;
    env.closed = [this] { return closed; };
    env.childPID = [this] { return child; };
    env.readIdentity = [this] {
      std::unique_lock lock(mu);
      ++reads;
      foregroundReading r = now;
      if (std::exchange(hold, false)) {
        held = true;
        heldChanged.notify_all();
        heldChanged.wait(lock, [this] { return !held; });
      }
      return r;
    };
    env.unexecedFork = [this](int, const std::string&) { return fork; };
    env.watchProcess = [this](int pid, std::function<void()> onExit) {
      ++watches;
      if (watchErr) return watchErr;
      exits[pid] = std::move(onExit);
      return base::Error();
    };
    env.describe = [](int pid) { return std::optional<ProcessInfo>(ProcessInfo{.Pid = pid, .Name = "p"}); };
    env.ancestors = [](int, int) { return std::optional<std::vector<ProcessInfo>>(); };
    env.changed = [this](const foregroundReading& r, int) { Log("changed " + std::to_string(r.id.pid)); };
    // The event is built at once, as an action queue with nothing waiting would.
    env.requestProcessChanged = [this] {
      Log("notify");
      t->processChangedAction();
    };
    env.checkpoint = [this] { Log("checkpoint"); };
    env.hintPorts = [this] { Log("hint"); };
    env.notePortActivity = [this] { Log("note"); };
    t = foregroundTracker::New(std::move(env), "/start");
  }
  void Log(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  void WaitHeld() {
    std::unique_lock lock(mu);
    heldChanged.wait(lock, [this] { return held; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    heldChanged.notify_all();
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  void Set(int pid, std::string name, std::string cwd) {
    std::lock_guard lock(mu);
    now = {{pid, std::move(name), std::move(cwd)}, false};
  }
  // Every check ends in one port hint or note.
  int Checks() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : log) n += l == "hint" || l == "note";
    return n;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
};

TEST(ForegroundTest, UnexecedForkIsAChildThatStillRunsItsParentsProgram) {
  const pid_t fork = ::fork();
  ASSERT_GE(fork, 0);
  if (fork == 0) {
    for (;;) pause();
  }
  auto spawned = base::Spawn({.path = "/bin/sleep", .args = {"sleep", "30"}});
  ASSERT_TRUE(spawned);
  const int execed = (*spawned)->Pid();
  // The spawn returns once the new program is mapped; its name follows.
  std::string name;
  for (int i = 0; i < 500 && name != "sleep"; ++i) {
    name = ::internal::procinfo::Name(execed).value_or("");
    if (name != "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(unexecedFork(fork, *::internal::procinfo::Name(fork)));
  EXPECT_FALSE(unexecedFork(execed, "sleep"));
  kill(fork, SIGKILL);
  waitpid(fork, nullptr, 0);
  (void)(*spawned)->Kill();
  (*spawned)->Wait();
}

TEST(ForegroundTest, OneOutputGivesACheckAndItsConfirmation) {
  Script s;
  s.t->scheduleForegroundCheck();
  s.clock.Advance(99ms);
  EXPECT_EQ(s.Checks(), 0);
  s.clock.Advance(1ms);
  EXPECT_EQ(s.Take(), (std::vector<std::string>{"changed 100", "notify", "hint"}));
  s.clock.Advance(100ms);
  EXPECT_EQ(s.Take(), std::vector<std::string>{"note"});
  s.clock.Advance(5s);
  EXPECT_EQ(s.Checks(), 0);
  EXPECT_EQ(s.t->checksForTest(), 2u);
  EXPECT_EQ(s.t->lastCwd(false), (std::pair<std::string, bool>{"/start", true}));
}

// A cd runs no program: only a check after the output sees it. A save (the
// last one of a stop, say) reads the directory itself, whether no check is
// due, one is due, or one runs and has not yet stored what it read; and it
// leaves the move for the check to find and report.
TEST(ForegroundTest, ASaveReadsTheProgramsDirectoryItself) {
  using cwd = std::pair<std::string, bool>;
  Script s;
  auto checkpointed = [&] {
    auto log = s.Take();
    return std::find(log.begin(), log.end(), "checkpoint") != log.end();
  };
  s.Set(Script::kChild, "sh", "/moved");
  // A program that has exited is not read: its process ID may be another
  // process's by now. Before any check, that leaves where it started.
  EXPECT_EQ(s.t->lastCwd(false), (cwd{"/start", false}));
  EXPECT_EQ(s.Reads(), 0);
  EXPECT_EQ(s.t->lastCwd(true), (cwd{"/moved", true}));  // no check has run
  s.t->scheduleForegroundCheck();
  s.clock.Advance(50ms);
  EXPECT_EQ(s.t->lastCwd(true), (cwd{"/moved", true}));  // a check is due
  EXPECT_EQ(s.Checks(), 0);
  s.clock.Advance(50ms);
  EXPECT_TRUE(checkpointed());
  s.clock.Advance(100ms);
  s.Take();

  // A check that has read the directory, and the shell moves on before the
  // check has stored it.
  s.hold = true;
  std::thread check([&] { s.t->checkForeground(); });
  s.WaitHeld();
  s.Set(Script::kChild, "sh", "/third");
  EXPECT_EQ(s.t->lastCwd(true), (cwd{"/third", true}));
  s.Release();
  check.join();
  EXPECT_EQ(s.t->lastCwd(false), (cwd{"/moved", true}));
  s.Take();
  s.t->scheduleForegroundCheck();
  s.clock.Advance(100ms);
  EXPECT_TRUE(checkpointed());
  s.clock.Advance(100ms);

  // A directory that cannot be read: the last one seen.
  s.Set(Script::kChild, "sh", "");
  EXPECT_EQ(s.t->lastCwd(true), (cwd{"/third", true}));
  // A program that has exited: the last one seen.
  s.Set(Script::kChild, "sh", "/elsewhere");
  const int reads = s.Reads();
  EXPECT_EQ(s.t->lastCwd(false), (cwd{"/third", true}));
  EXPECT_EQ(s.Reads(), reads);
}

TEST(ForegroundTest, SteadyOutputGivesAboutOneCheckASecond) {
  Script s;
  std::vector<int> at;  // checks so far after each second
  for (int i = 1; i <= 60; ++i) {
    s.t->scheduleForegroundCheck();
    s.clock.Advance(50ms);
    if (i % 20 == 0) at.push_back(s.Checks());
  }
  EXPECT_GE(at[0], 1);
  EXPECT_LE(at[0], 2);
  EXPECT_GE(at[1] - at[0], 1);
  EXPECT_LE(at[2], 4);
  s.clock.Advance(150ms);
  const int after = s.Checks();
  EXPECT_LE(after - at[2], 1);
  s.clock.Advance(5s);
  EXPECT_EQ(s.Checks(), after);
}

TEST(ForegroundTest, WhatAChangeLeadsTo) {
  Script s;
  auto check = [&] {
    s.t->scheduleForegroundCheck();
    s.clock.Advance(100ms);
    auto got = s.Take();
    s.clock.Advance(100ms);  // the confirmation of a change
    s.Take();
    return got;
  };
  s.Set(200, "vim", "/a");
  EXPECT_EQ(check(), (std::vector<std::string>{"checkpoint", "changed 200", "notify", "hint"}));
  // Only the directory moves: a checkpoint and an event, but the same
  // process, so no port hint.
  s.Set(200, "vim", "/b");
  EXPECT_EQ(check(), (std::vector<std::string>{"checkpoint", "changed 200", "notify", "note"}));
  // A directory that cannot be read is no move.
  s.Set(200, "vim", "");
  EXPECT_EQ(check(), std::vector<std::string>{"note"});
  EXPECT_EQ(s.t->lastCwd(false).first, "/b");
  // The same process ID under another name is another process.
  s.Set(200, "less", "/b");
  EXPECT_EQ(check(), (std::vector<std::string>{"changed 200", "notify", "hint"}));
  // The empty identity of a failed read is a change like any other.
  s.Set(0, "", "");
  EXPECT_EQ(check(), (std::vector<std::string>{"changed 0", "notify", "hint"}));
  // Forgetting another process than the one seen makes the next check a
  // change, though the clients were told of it already.
  s.Set(200, "less", "/b");
  check();
  s.t->forgetForeground(200);
  EXPECT_EQ(check(), std::vector<std::string>{"note"});
  s.t->forgetForeground(7);
  EXPECT_EQ(check(), (std::vector<std::string>{"changed 200", "hint"}));
}

TEST(ForegroundTest, ForkFollowUpsAreBounded) {
  Script s;
  s.fork = true;
  s.Set(300, "sh", "/x");
  s.t->scheduleForegroundCheck();
  s.clock.Advance(10s);
  EXPECT_EQ(s.Checks(), 1 + kMaxForkFollowUps);
  // A change starts the count again.
  s.Set(301, "sh", "/x");
  s.t->scheduleForegroundCheck();
  s.clock.Advance(10s);
  EXPECT_EQ(s.Checks(), 2 * (1 + kMaxForkFollowUps));
}

TEST(ForegroundTest, ExitWatches) {
  Script s;
  // The shell itself is never watched; 64 other processes are, and the
  // 65th starts the set again.
  s.t->scheduleForegroundCheck();
  s.clock.Advance(200ms);
  EXPECT_EQ(s.watches, 0);
  for (int pid = 1000; pid < 1000 + 65; ++pid) {
    s.Set(pid, "p", "/x");
    s.t->scheduleForegroundCheck();
    s.clock.Advance(100ms);
    if (pid == 1063) { EXPECT_EQ(s.t->watchingForTest(), 64u); }
  }
  EXPECT_EQ(s.watches, 65);
  EXPECT_EQ(s.t->watchingForTest(), 1u);
  s.clock.Advance(1s);
  s.Take();

  // An exit asks for a check.
  s.exits.at(1064)();
  s.clock.Advance(100ms);
  EXPECT_EQ(s.Checks(), 1);
  // A process that exits before it is watched: a check at once.
  s.watchErr = internal::poller::ErrAlreadyExited;
  s.exits.at(1064)();
  s.clock.Advance(100ms);
  s.Set(Script::kChild, "sh", "/x");
  s.clock.Advance(100ms);
  EXPECT_EQ(s.Checks(), 3);
  // Other failures are ignored: the ID stays watched and nothing follows.
  s.watchErr = base::New("no pidfd");
  s.Set(2000, "p", "/x");
  s.t->scheduleForegroundCheck();
  s.clock.Advance(1s);
  const int n = s.Checks();
  s.clock.Advance(1s);
  EXPECT_EQ(s.Checks(), n);
}

TEST(ForegroundTest, NoChildAndClosedMeanNoChecks) {
  Script s;
  s.child = 0;
  s.t->scheduleForegroundCheck();
  s.clock.Advance(1s);
  EXPECT_EQ(s.Checks(), 0);

  s.child = Script::kChild;
  s.t->setManual(true);
  s.t->scheduleForegroundCheck();
  s.clock.Advance(1s);
  EXPECT_EQ(s.Checks(), 0);
  s.t->setManual(false);

  // A check pending when the block closes never runs.
  s.Set(400, "p", "/x");
  s.t->scheduleForegroundCheck();
  s.clock.Advance(50ms);
  s.closed = true;
  s.t->stopForegroundTimer();
  s.clock.Advance(1s);
  s.t->scheduleForegroundCheck();
  s.clock.Advance(1s);
  EXPECT_EQ(s.Checks(), 0);
}

TEST(ForegroundTest, BuildingTheEvent) {
  Script s;
  s.Set(500, "top", "");
  auto ev = s.t->processChangedAction();
  EXPECT_EQ(ev.Generation, 1u);
  ASSERT_TRUE(ev.Foreground);
  EXPECT_EQ(ev.Foreground->Pid, 500);
  // The event showed a process the tracker had not seen: a check follows,
  // and it tells nothing new as the clients know the process already.
  s.clock.Advance(100ms);
  EXPECT_EQ(s.Take(), (std::vector<std::string>{"changed 500", "hint"}));
  s.Set(0, "", "");
  ev = s.t->processChangedAction();
  EXPECT_EQ(ev.Generation, 2u);
  EXPECT_FALSE(ev.Foreground);
  EXPECT_FALSE(ev.Ancestors);
}

}  // namespace
}  // namespace blocks::terminal
