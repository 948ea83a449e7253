/*
 * Runs process sets against real fixture programs and checks start, lookup, readiness and
 * shutdown. Most tests build a set around a bind function, add programs whose first argument picks
 * their behaviour, and wait on Ready before they read values or errors, because Add can return
 * while the bind is still running. Where a test must see whether a program outlives its entry, it
 * keeps the command it passed to Add and asks that command's process whether it was reaped.
 */
#include "sdk/blockexec/processset.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/blockexec/fixture_test.h"

namespace sdk::blockexec {
namespace {

using namespace std::chrono_literals;
using testing::FixtureTest;

// The bound value: n carries the bind order where a test numbers its values, and proc lets a
// lookup be compared with the program the set reports.
struct plugin {
  int n = 0;
  std::shared_ptr<Process> proc;
};

// A bind function that numbers the started programs in the order they bind.
BindFunc<plugin> numbering(std::shared_ptr<std::atomic<int>> count) {
  // The counter is atomic and shared through the captured pointer, so binds that overlap still
  // take distinct numbers, the first being 1. The null second member of Bound means the value has
  // no closer that could add an error at Close.
  return [count](const base::Context&, const std::shared_ptr<Process>& p) -> base::Result<Bound<plugin>> {
    return Bound<plugin>{plugin{++*count, p}, nullptr};
  };
}

// False after the start time-out, so a set that never becomes ready fails its test instead of
// hanging it.
bool waitReady(const base::SignalView& s) { return s.WaitFor(testing::kStartTimeout); }

class ProcessSetTest : public FixtureTest {};

TEST_F(ProcessSetTest, MissingSet) {
  // A default-constructed set answers like a closed one: Add fails, lookups come back empty, and
  // Ready has already fired so that no caller waits on it.
  ProcessSet<plugin> set;
  auto [ctx, cancel] = StartContext();
  auto id = set.Add(ctx, Fixture({"serve"}));
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), ErrProcessSetClosed));
  EXPECT_EQ(id.error().message(), "blockexec: process set closed");
  EXPECT_TRUE(set.Ready().IsClosed());
  EXPECT_FALSE(set.Value(1));
  EXPECT_TRUE(set.Values().empty());
  EXPECT_EQ(set.Process(1), nullptr);
  EXPECT_TRUE(set.Processes().empty());
  EXPECT_TRUE(set.ProcessErr(1).nil());
  EXPECT_TRUE(base::Is(set.Err(), ErrProcessSetClosed));
  // Remove and Close find nothing to do and report no error, while Err still names the closed
  // state.
  EXPECT_TRUE(set.Remove(1).nil());
  EXPECT_TRUE(set.Close().nil());
}

TEST_F(ProcessSetTest, EmptySetIsReady) {
  auto set = NewBound<plugin>(numbering(std::make_shared<std::atomic<int>>()));
  // No start is outstanding, so there is nothing to wait for and the signal is closed at once.
  EXPECT_TRUE(set.Ready().IsClosed());
  EXPECT_TRUE(set.Err().nil());
  EXPECT_TRUE(set.Close().nil());
}

TEST_F(ProcessSetTest, StartsBindsAndLooksUp) {
  auto set = NewBound<plugin>(numbering(std::make_shared<std::atomic<int>>()));
  auto [ctx, cancel] = StartContext();
  std::vector<ProcessID> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = set.Add(ctx, Fixture({"serve"}));
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<ProcessID>{1, 2, 3}));
  ASSERT_TRUE(waitReady(set.Ready()));
  EXPECT_TRUE(set.Err().nil());
  ASSERT_EQ(set.Values().size(), 3u);
  ASSERT_EQ(set.Processes().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto v = set.Value(ids[i]);
    ASSERT_TRUE(v);
    // Value and Process must give the same process object, which shows that no value was paired
    // with another entry's program.
    EXPECT_EQ(v->proc, set.Process(ids[i]));
    EXPECT_EQ(set.Values()[i].proc, set.Processes()[i]);  // Add order
  }
  EXPECT_FALSE(set.Value(9));

  // IDs are not reused after a removal.
  auto removed = set.Process(2);
  // The process was fetched beforehand so that its end can be observed. Its Done has fired by the
  // time Remove returns.
  EXPECT_TRUE(set.Remove(2).nil());
  EXPECT_TRUE(removed->Done().IsClosed());
  EXPECT_FALSE(set.Value(2));
  EXPECT_TRUE(set.Remove(2).nil());
  auto next = set.Add(ctx, Fixture({"serve"}));
  ASSERT_TRUE(next);
  // The adds above used 1 to 3, so the next id is 4 although 2 has been freed.
  EXPECT_EQ(*next, 4u);
  EXPECT_TRUE(set.Close().nil());
}

// Ready waits for every start: one held in its bind until released, one
// that never reports until it is removed.
TEST_F(ProcessSetTest, ReadyWaitsForTheSlowOnes) {
  base::Signal release;
  auto set = NewBound<plugin>(
      [](const base::Context&, const std::shared_ptr<Process>& p) -> base::Result<Bound<plugin>> {
        return Bound<plugin>{plugin{0, p}, nullptr};
      });
  auto [ctx, cancel] = StartContext();
  ASSERT_TRUE(set.Add(ctx, Fixture({"serve"})));
  ASSERT_TRUE(set.Add(ctx, Fixture({"serve"})));
  auto silent = set.Add(ctx, Fixture({"silent"}));
  ASSERT_TRUE(silent);
  // Taken while the silent start is outstanding, so one and the same signal is seen unraised first
  // and then raised by the removal.
  auto pending = set.Ready();
  // The two that serve finish; the silent one keeps the set from being ready.
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartTimeout;
  while (set.Values().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(set.Values().size(), 2u);
  EXPECT_FALSE(pending.WaitFor(300ms));
  // Removing it abandons its start, stops its program and raises every
  // pending signal.
  EXPECT_TRUE(set.Remove(*silent).nil());
  EXPECT_TRUE(pending.IsClosed());
  EXPECT_TRUE(set.Ready().IsClosed());
  EXPECT_TRUE(set.ProcessErr(*silent).nil());

  // A start held in its bind keeps the set from being ready until it ends.
  auto held = NewBound<plugin>(
      [release](const base::Context&, const std::shared_ptr<Process>& p) -> base::Result<Bound<plugin>> {
        // The bind ignores its context, so a start parked here ends only through release. The
        // signal is captured by value, yet the test's own release.Close reaches it, because copies
        // share one state.
        release.Wait();
        return Bound<plugin>{plugin{0, p}, nullptr};
      });
  ASSERT_TRUE(held.Add(ctx, Fixture({"serve"})));
  auto first = held.Ready();
  auto second = held.Ready();
  // Separate calls give separate signals, so the set has to raise both when the held start ends.
  EXPECT_NE(first, second);
  EXPECT_FALSE(first.WaitFor(300ms));
  release.Close();
  EXPECT_TRUE(waitReady(first));
  EXPECT_TRUE(waitReady(second));
  EXPECT_EQ(held.Values().size(), 1u);
  EXPECT_TRUE(held.Close().nil());
  EXPECT_TRUE(set.Close().nil());
}

TEST_F(ProcessSetTest, BindFailureKeepsTheProgramForClosing) {
  static constexpr base::Sentinel errBind{"no creators"};
  auto set = NewBound<plugin>([](const base::Context&, const std::shared_ptr<Process>&) -> base::Result<Bound<plugin>> {
    return base::Unexpected(errBind);
  });
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"serve"});
  // The command is kept because the set hands out no process for an entry whose bind failed.
  auto id = set.Add(ctx, cmd);
  ASSERT_TRUE(id);
  ASSERT_TRUE(waitReady(set.Ready()));
  EXPECT_FALSE(set.Value(*id));
  EXPECT_EQ(set.Process(*id), nullptr);
  EXPECT_TRUE(set.Values().empty());
  EXPECT_TRUE(set.Processes().empty());
  // ProcessErr gives the bind's error bare, while Err puts the entry's id in front and still
  // matches the sentinel through base::Is.
  EXPECT_EQ(set.ProcessErr(*id), base::Error(errBind));
  EXPECT_EQ(set.Err().message(), "blockexec: process 1: no creators");
  EXPECT_TRUE(base::Is(set.Err(), errBind));
  // The program runs until the entry goes.
  EXPECT_FALSE(cmd->process->Reaped());
  EXPECT_TRUE(set.Remove(*id).nil());
  EXPECT_TRUE(cmd->process->Reaped());
  EXPECT_TRUE(set.Err().nil());
}

TEST_F(ProcessSetTest, StartFailureAndMissingBindFunction) {
  auto set = NewBound<plugin>(nullptr);
  auto [ctx, cancel] = StartContext();
  auto served = Fixture({"serve"});
  // The null bind function matters only to the entry that gets as far as binding. The program that
  // exits early fails before that, with an error of its own.
  auto ok = set.Add(ctx, served);
  auto exits = set.Add(ctx, Fixture({"exit", "0"}));
  ASSERT_TRUE(ok && exits);
  ASSERT_TRUE(waitReady(set.Ready()));
  EXPECT_EQ(set.ProcessErr(*ok).message(), "blockexec: process set bind function is nil");
  EXPECT_EQ(set.ProcessErr(*exits).message(), "blockexec: process exited before reporting connection info");
  // Failures are joined in Add order, one to a line, each under its entry's id.
  EXPECT_EQ(set.Err().message(),
            "blockexec: process 1: blockexec: process set bind function is nil\n"
            "blockexec: process 2: blockexec: process exited before reporting connection info");
  EXPECT_FALSE(served->process->Reaped());
  EXPECT_TRUE(set.Close().nil());
  EXPECT_TRUE(served->process->Reaped());
}

// Close joins every error from the last entry to the first, closes each
// value before its program, and does it once.
TEST_F(ProcessSetTest, CloseInReverseOrder) {
  // mu and log are declared before the set, so they outlive it and the closers that refer to them.
  std::mutex mu;
  std::vector<std::string> log;
  auto set = NewBound<plugin>([&](const base::Context&, const std::shared_ptr<Process>& p)
                                  -> base::Result<Bound<plugin>> {
    const int n = static_cast<int>(p->ConnectionInfo().PID);  // any distinct number
    // p is captured by copy because the parameter is a reference that may not outlast the bind
    // call, while the closer runs only at Close.
    return Bound<plugin>{plugin{n, p}, [&, p] {
                           std::lock_guard l(mu);
                           // The program is stopped after its value is closed.
                           log.push_back(p->Done().IsClosed() ? "value after program" : "value");
                           return base::Errorf("closing value of {}", p->CommandPID());
                         }};
  });
  auto [ctx, cancel] = StartContext();
  std::vector<std::shared_ptr<base::Cmd>> cmds;
  for (int i = 0; i < 3; ++i) {
    cmds.push_back(Fixture({"serve"}));
    ASSERT_TRUE(set.Add(ctx, cmds.back()));
  }
  ASSERT_TRUE(waitReady(set.Ready()));
  // Processes lists in Add order, so the expected text below walks it backwards: 2, 1, 0.
  auto procs = set.Processes();
  ASSERT_EQ(procs.size(), 3u);
  base::Error err = set.Close();
  EXPECT_EQ(err.message(), "closing value of " + std::to_string(procs[2]->CommandPID()) +
                               "\nclosing value of " + std::to_string(procs[1]->CommandPID()) +
                               "\nclosing value of " + std::to_string(procs[0]->CommandPID()));
  EXPECT_EQ(log, (std::vector<std::string>{"value", "value", "value"}));
  for (auto& c : cmds) EXPECT_TRUE(c->process->Reaped());
  // A repeated Close hands back the first result, even though the entries are gone.
  EXPECT_EQ(set.Close(), err);

  auto late = set.Add(ctx, Fixture({"serve"}));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrProcessSetClosed));
  EXPECT_TRUE(base::Is(set.Err(), ErrProcessSetClosed));
  EXPECT_TRUE(set.Ready().IsClosed());
  EXPECT_TRUE(set.Values().empty());
  EXPECT_TRUE(set.ProcessErr(1).nil());
}

// Programs that ignore the interrupt are stopped all at once: the set's
// Close takes one stop time-out, not one per program.
TEST_F(ProcessSetTest, CloseStopsEveryProgramAtOnce) {
  static constexpr auto kGrace = 2s;
  constexpr int kPrograms = 3;
  auto set = NewBound<plugin>(numbering(std::make_shared<std::atomic<int>>()));
  auto [ctx, cancel] = StartContext();
  // kGrace is static, so the lambda can use it without a capture.
  const Option grace = [](config& c) { c.StopTimeout = kGrace; };
  for (int i = 0; i < kPrograms; ++i) ASSERT_TRUE(set.Add(ctx, Fixture({"ignore-int"}), {grace}));
  ASSERT_TRUE(waitReady(set.Ready()));
  ASSERT_TRUE(set.Err().nil()) << set.Err().message();
  const auto before = std::chrono::steady_clock::now();
  base::Error err = set.Close();
  // With a grace of 2s and three programs, stopping them together takes a little over 2s and one
  // after another about 6s. The upper bound of 4s tells the two apart.
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, kGrace);
  EXPECT_LT(took, 2 * kGrace) << "the programs were stopped one after another";
  std::string want;
  for (int i = 0; i < kPrograms; ++i) {
    // Each program adds two lines, the time-out and the kill. The "2s" in the text follows kGrace,
    // so the two must change together.
    want += std::string(i > 0 ? "\n" : "") + "blockexec: process did not exit within 2s\nsignal: killed";
  }
  EXPECT_EQ(err.message(), want);
}

// A set closed while a start still waits for its record abandons the start
// and stops the program.
TEST_F(ProcessSetTest, CloseWhileStarting) {
  auto set = NewBound<plugin>(numbering(std::make_shared<std::atomic<int>>()));
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"silent"});
  ASSERT_TRUE(set.Add(ctx, cmd));
  // Fetched before Close, so that a waiter already holding a signal is shown to be released as
  // well.
  auto pending = set.Ready();
  // Whether or not the program has started yet, Close waits for the start.
  EXPECT_TRUE(set.Close().nil());
  EXPECT_TRUE(pending.IsClosed());
  // The process is null if Close came before the program was launched, and then there is nothing
  // to reap.
  if (cmd->process) {
    EXPECT_TRUE(cmd->process->Reaped());
  }
}

}  // namespace
}  // namespace sdk::blockexec
