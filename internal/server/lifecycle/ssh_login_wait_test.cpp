/*
 * Checks the notices about a pending login, the gate that recognises a password prompt on a
 * terminal, and the time limit that leaves out question time. The fake clock drives the quiet
 * times to the millisecond, while a collector records each notice in order. Where a background
 * task has to react, the tests first wait for the number of clock waiters to change before they
 * move time on. The terminal test uses a real pseudo-terminal and a real shell.
 */
#include "internal/server/lifecycle/ssh_login_wait.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "base/sync/select.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// Collects notices in the order they arrive. The lock is there because a notice comes on whichever
// thread runs the timer or ends the login.
struct Notices {
  std::mutex mu;
  std::vector<SSHLoginWait> got;
  SSHLoginNotify fn() {
    // The function keeps a pointer to this collector, so the collector has to outlive each waiter
    // that was given it.
    return [this](SSHLoginWait n) {
      std::lock_guard lock(mu);
      got.push_back(std::move(n));
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(SSHLoginWaitTest, QuietThenStartedThenEndedWithTheResult) {
  base::FakeClock clock;
  Notices n;
  auto w = newSSHLoginWaiter("ann@box", nullptr, n.fn(), clock);
  w->Line("debug1: one");
  clock.Advance(400ms);
  w->Line("two");
  clock.Advance(400ms);
  w->Line("three");
  // The last line came at 800 ms, so the notice is due at 2300 ms; this stops at 2299.
  clock.Advance(1499ms);
  EXPECT_EQ(n.size(), 0u) << "every line pushes the notice back";
  clock.Advance(1ms);
  ASSERT_EQ(n.size(), 1u);
  // A copy, because later notices may move the vector's contents and leave a reference dangling.
  const SSHLoginWait first = n.got[0];
  EXPECT_EQ(String(first.Step), "started");
  EXPECT_EQ(first.Destination, "ann@box");
  EXPECT_EQ(first.Lines, (std::vector<std::string>{"debug1: one", "two", "three"}));
  EXPECT_EQ(first.Message(),
            "The login to ann@box is waiting on the host. ssh printed:\n  debug1: one\n  two\n  three\n"
            "Jov goes on once the host lets you in.\n");

  w->Line("four");
  clock.Advance(1500ms);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(String(n.got[1].Step), "more");
  // Only the new line is listed: the earlier three left the queue with the first notice.
  EXPECT_EQ(n.got[1].Lines, std::vector<std::string>{"four"});
  EXPECT_EQ(n.got[1].Message(), "The login to ann@box is still waiting. ssh printed:\n  four\n");
  EXPECT_EQ(n.got[1].ID, first.ID);

  w->End({});
  w->End(base::New("again"));  // only once
  w->Line("late");
  // Long enough for the late line to have raised a notice, had it been accepted after the end.
  clock.Advance(5s);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(String(n.got[2].Step), "ended");
  EXPECT_EQ(String(n.got[2].Result), "logged in");
  EXPECT_TRUE(n.got[2].Lines.empty());
  EXPECT_EQ(n.got[2].Message(), "");

  // Each login has its own number.
  auto other = newSSHLoginWaiter("x", nullptr, n.fn(), clock);
  other->Line("a");
  clock.Advance(1500ms);
  ASSERT_EQ(n.size(), 4u);
  // Only the order is checked, since the numbers are shared by the whole process.
  EXPECT_GT(n.got[3].ID, first.ID);
}

TEST(SSHLoginWaitTest, NothingWorthShowingGivesNoNotice) {
  base::FakeClock clock;
  Notices n;
  auto silent = newSSHLoginWaiter("box", nullptr, n.fn(), clock);
  // Nothing was shown to the person, so the failure gives no last notice either.
  silent->End(base::New("refused"));
  EXPECT_EQ(n.size(), 0u);

  auto known = newSSHLoginWaiter("box", nullptr, n.fn(), clock);
  // This known-hosts message is cleaned away, so the quiet time passes without a notice.
  known->Line("Warning: Permanently added 'box' (ED25519) to the list of known hosts.");
  clock.Advance(1500ms);
  EXPECT_EQ(n.size(), 0u);
  // Starts a new quiet time of its own, and the dropped line does not come back in its notice.
  known->Line("Authenticated to box");
  clock.Advance(1499ms);
  EXPECT_EQ(n.size(), 0u);
  clock.Advance(1ms);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n.got[0].Lines, std::vector<std::string>{"Authenticated to box"});
  known->End(base::New("nope"));
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(String(n.got[1].Result), "failed");
}

TEST(SSHLoginWaitTest, ResultsOfEndedLogins) {
  EXPECT_EQ(loginWaitResult({}), SSHLoginWaitResult::LoggedIn);
  // The cancellation is wrapped to show that the whole chain of errors is searched.
  EXPECT_EQ(loginWaitResult(base::Errorf("x: {}", base::ErrCanceled)), SSHLoginWaitResult::Stopped);
  EXPECT_EQ(loginWaitResult(base::Errorf("x: {}", base::ErrDeadlineExceeded)), SSHLoginWaitResult::Stopped);
  EXPECT_EQ(loginWaitResult(sshtunnel::NewError(sshtunnel::KindAuthentication, "box", "Permission denied", {}, {})),
            SSHLoginWaitResult::Failed);
  // Numbers outside the enum still give readable text instead of an empty string.
  EXPECT_EQ(String(SSHLoginWaitResult(7)), "SSHLoginWaitResult(7)");
  EXPECT_EQ(String(SSHLoginWaitStep(0)), "SSHLoginWaitStep(0)");

  base::FakeClock clock;
  Notices n;
  auto w = newSSHLoginWaiter("box", nullptr, n.fn(), clock);
  // A first notice is needed, because a login that ends without one is not reported.
  w->Line("x");
  clock.Advance(1500ms);
  w->End(base::ErrCanceled);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(String(n.got[1].Result), "stopped");
  EXPECT_TRUE(base::Is(n.got[1].Err, base::ErrCanceled));
}

TEST(SSHLoginWaitTest, TheNewest64LinesAreConsideredAndTenShown) {
  base::FakeClock clock;
  Notices n;
  auto w = newSSHLoginWaiter("box", nullptr, n.fn(), clock);
  for (int i = 0; i < 100; ++i) w->Line("line " + std::to_string(i));
  clock.Advance(1500ms);
  ASSERT_EQ(n.size(), 1u);
  ASSERT_EQ(n.got[0].Lines.size(), 10u);
  EXPECT_EQ(n.got[0].Lines.front(), "line 90");
  EXPECT_EQ(n.got[0].Lines.back(), "line 99");
}

// A gate whose question the test opens and closes.
class FakeGate final : public sshQuestionGate {
 public:
  std::pair<bool, base::SignalView> Asking() override {
    std::lock_guard lock(mu);
    // State and signal are read under one lock, so a change right after this call is certain to
    // fire the signal handed out.
    return {asking, changed};
  }
  bool RunUnlessAsking(const std::function<void()>& action) override {
    {
      std::lock_guard lock(mu);
      // Busy refuses the action while Asking still reports no question, which is the case that
      // leads to a short retry.
      if (asking || busy) return false;
    }
    // The lock is already released, so the action may call the gate itself without a deadlock.
    action();
    return true;
  }
  void Set(bool a) {
    std::lock_guard lock(mu);
    asking = a;
    // Closing first wakes those who hold the old signal; the new one is for later calls. Replacing
    // it without closing would leave them waiting.
    changed.Close();
    changed = base::Signal();
  }
  std::mutex mu;
  bool asking = false;
  bool busy = false;
  base::Signal changed;
};

TEST(SSHLoginWaitTest, NoticesWaitForAnOpenQuestion) {
  base::FakeClock clock;
  Notices n;
  auto gate = std::make_shared<FakeGate>();
  auto w = newSSHLoginWaiter("box", gate, n.fn(), clock);
  // The question is open before the first line, so the notice is refused as soon as the quiet time
  // ends.
  gate->Set(true);
  w->Line("Enter passphrase");
  clock.Advance(1500ms);
  EXPECT_EQ(n.size(), 0u);
  // Lines while asking arm nothing.
  w->Line("more text");
  clock.Advance(10s);
  EXPECT_EQ(n.size(), 0u);
  // The waiting task hangs on the gate's signal and not on a timer, so the clock has nothing
  // pending.
  EXPECT_EQ(clock.Waiters(), 0);
  gate->Set(false);
  // The task that waited on the question re-arms the quiet time.
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  // The whole 1.5 s is counted again from the answer, although the lines are much older.
  clock.Advance(1499ms);
  EXPECT_EQ(n.size(), 0u);
  clock.Advance(1ms);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n.got[0].Lines, (std::vector<std::string>{"Enter passphrase", "more text"}));

  // A gate that is only busy: tried again every 100 ms.
  gate->busy = true;
  w->Line("again");
  clock.Advance(1500ms);
  EXPECT_EQ(n.size(), 1u);
  // The first retry, 1600 ms after the line, still finds the gate busy; the next one at 1700 ms
  // gets through.
  clock.Advance(100ms);
  EXPECT_EQ(n.size(), 1u);
  gate->busy = false;
  clock.Advance(100ms);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(String(n.got[1].Step), "more");
  w->End({});
}

TEST(TerminalEchoGateTest, AskingWhileTheTerminalReadsWithoutEcho) {
  // The slave side is the terminal under test, and the master side plays the person at the
  // keyboard.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::FakeClock clock;
  terminalEchoGate gate(slave, clock);
  EXPECT_FALSE(gate.Asking().first);
  bool ran = false;
  EXPECT_TRUE(gate.RunUnlessAsking([&] { ran = true; }));
  EXPECT_TRUE(ran);

  // A program reading a password: bash's read -s turns ECHO off on its
  // terminal while it waits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", "read -s x; echo got", nullptr);
    ::_exit(127);
  }
  bool asking = false;
  // The shell is a real process that the fake clock cannot hurry, so this polls in real time, up
  // to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !asking; ++i) {
    asking = gate.Asking().first;
    if (!asking) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(asking);
  ran = false;
  EXPECT_FALSE(gate.RunUnlessAsking([&] { ran = true; }));
  EXPECT_FALSE(ran);
  // The signal fires 200 ms later, so a waiter looks again.
  auto [now, sig] = gate.Asking();
  clock.Advance(199ms);
  EXPECT_FALSE(base::Waitable(sig).Ready());
  clock.Advance(1ms);
  EXPECT_TRUE(base::Waitable(sig).Ready());
  // The newline completes the shell's read, after which it restores echo and exits.
  ASSERT_EQ(::write(master, "secret\n", 7), 7);
  int st = 0;
  // Waiting for the exit makes sure that echo has been restored before it is checked, and leaves
  // no zombie process.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(gate.Asking().first) << "bash turns echo back on";

  ::close(master);
  ::close(slave);
  // Not a terminal: never asking.
  terminalEchoGate none(-1, clock);
  // An invalid descriptor takes the same path as a pipe or a file: it is no terminal.
  EXPECT_FALSE(none.Asking().first);
}

}  // namespace
}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {
namespace {

// Waits, in real time, until the fake clock has exactly n pending timers.
bool WaitersBecome(base::FakeClock& clock, int64_t n) {
  // Gives up after 3000 rounds of 10 ms, about 30 s. The exact count matters here, because a test
  // also has to see it fall to zero.
  for (int i = 0; i < 3000; ++i) {
    if (clock.Waiters() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(QuestionTimeoutTest, QuestionTimeDoesNotCount) {
  // The counting tasks end on their own after the cancel actions, maybe
  // after this test: their clock must outlive them.
  static base::FakeClock& clock = *new base::FakeClock();
  auto gate = std::make_shared<FakeGate>();
  auto [ctx, cancel] = withTimeoutExcludingQuestions(base::Background(), 10s, gate, clock);
  // The end moves with each question, so the context has no fixed deadline to report.
  EXPECT_FALSE(ctx.Deadline().has_value());
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  clock.Advance(5s);
  gate->Set(true);
  // The task must first notice the question and stop its timer. Moving on earlier would let the 30
  // s count against the limit.
  ASSERT_TRUE(WaitersBecome(clock, 0));
  clock.Advance(30s);
  EXPECT_FALSE(ctx.IsDone());
  gate->Set(false);
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  // 5 s were used before the question, so 5 s remain: 4999 ms is not enough and 1 ms more is.
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1ms);
  // The expiry is set by the counting task on another thread, so the test waits for it before
  // reading the error.
  base::WaitAny({ctx});
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded)) << "the error never changes once set";

  auto [c2, cancel2] = withTimeoutExcludingQuestions(base::Background(), 10s, gate, clock);
  cancel2();
  // A cancellation takes effect directly and needs no wait, unlike the expiry above.
  EXPECT_EQ(c2.Err().message(), "context canceled");
  // The parent's end ends it with the parent's error.
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto [c3, cancel3] = withTimeoutExcludingQuestions(parent, 10s, gate, clock);
  cancelParent();
  base::WaitAny({c3});
  EXPECT_TRUE(base::Is(c3.Err(), base::ErrCanceled));
  cancel3();
  // Without a watcher: a plain limit.
  auto [c4, cancel4] = withTimeoutExcludingQuestions(base::Background(), 1s, nullptr, clock);
  // No counting task takes part here, so the error can be read right after the advance.
  clock.Advance(1s);
  EXPECT_TRUE(base::Is(c4.Err(), base::ErrDeadlineExceeded));
  cancel4();
}

}  // namespace
}  // namespace internal::server::lifecycle
