#include "base/sync/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, CloseIsIdempotent) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_TRUE(s.Close());
  EXPECT_TRUE(s.IsClosed());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.IsClosed());
}

TEST(Signal, CopiesShareTheEvent) {
  Signal s;
  Signal copy = s;
  SignalView view = s;
  EXPECT_TRUE(view == s);
  EXPECT_FALSE(view == Signal());
  copy.Close();
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(view.IsClosed());
}

TEST(Signal, WaitForTimesOutWhileOpen) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_FALSE(s.WaitFor(0ns));
  s.Close();
  EXPECT_TRUE(s.WaitFor(0ns));
  EXPECT_TRUE(s.WaitFor(1h));
}

TEST(Signal, WaitWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) s.Wait();
      else EXPECT_TRUE(s.WaitFor(1h));
      woken.fetch_add(1);
    });
  }
  s.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 16);
}

TEST(Signal, DefaultViewNeverCloses) {
  SignalView never;
  EXPECT_FALSE(never.CanClose());
  EXPECT_FALSE(never.IsClosed());
  EXPECT_FALSE(never.WaitFor(1ms));
}

TEST(Signal, NoLostWakeupWhenClosingRacesWaiting) {
  for (int i = 0; i < 2000; ++i) {
    Signal s;
    std::thread closer([s] { s.Close(); });
    EXPECT_TRUE(s.WaitFor(10s));
    closer.join();
  }
}

TEST(AfterFunc, RunsOnceWhenClosed) {
  Signal s;
  std::atomic<int> runs{0};
  Signal ran;
  AfterFunc(s, [&] {
    runs.fetch_add(1);
    ran.Close();
  });
  EXPECT_FALSE(ran.WaitFor(5ms));
  s.Close();
  s.Close();
  ASSERT_TRUE(ran.WaitFor(10s));
  EXPECT_EQ(runs.load(), 1);
}

TEST(AfterFunc, RunsAtOnceWhenClosedAlready) {
  Signal s;
  s.Close();
  Signal ran;
  auto h = AfterFunc(s, [ran] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(10s));
  EXPECT_FALSE(h.Stop());
}

TEST(AfterFunc, StopBeforeCloseKeepsItFromRunning) {
  Signal s;
  std::atomic<bool> ran{false};
  auto h = AfterFunc(s, [&] { ran = true; });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
  s.Close();
  // Had it run, it would have run on a task; give that a chance.
  Signal probe;
  AfterFunc(s, [probe] { probe.Close(); });
  ASSERT_TRUE(probe.WaitFor(10s));
  EXPECT_FALSE(ran.load());
}

TEST(AfterFunc, NeverRunsOnANeverClosingView) {
  auto h = AfterFunc(SignalView(), [] { FAIL(); });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
}

TEST(AfterFunc, StopRacingCloseHasExactlyOneWinner) {
  for (int i = 0; i < 2000; ++i) {
    Signal s;
    auto runs = std::make_shared<std::atomic<int>>(0);
    Signal done;
    auto h = AfterFunc(s, [runs, done] {
      runs->fetch_add(1);
      done.Close();
    });
    std::thread closer([s] { s.Close(); });
    bool stopped = h.Stop();
    closer.join();
    if (stopped) {
      EXPECT_FALSE(done.WaitFor(0ns));
    } else {
      ASSERT_TRUE(done.WaitFor(10s));
    }
    EXPECT_EQ(runs->load(), stopped ? 0 : 1);
  }
}

TEST(AfterFunc, KeepsTheSignalAliveWithoutOtherHandles) {
  Signal ran;
  AfterFuncHandle h;
  SignalView view;
  {
    Signal s;
    view = s;
    h = AfterFunc(s, [ran] { ran.Close(); });
  }
  // Only the view and the registration hold the signal now; a view cannot
  // close it, so the function stays armed.
  EXPECT_FALSE(ran.WaitFor(1ms));
  EXPECT_TRUE(h.Stop());
}

}  // namespace
}  // namespace base
