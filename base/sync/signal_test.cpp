#include "base/sync/signal.h"

#include "base/sync/cpus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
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

// The Parker is the bottom of every blocking wait in base; these cases race
// it on purpose. The unparker's delay is random around the spin window, so
// both the spinning and the sleeping paths of Park are taken.
std::chrono::microseconds RandomDelay(std::minstd_rand& rng) {
  switch (rng() % 4) {
    case 0: return 0us;
    case 1: return std::chrono::microseconds(rng() % 8);
    case 2: return std::chrono::microseconds(8 + rng() % 16);
    default: return std::chrono::microseconds(50 + rng() % 200);
  }
}

TEST(Parker, UnparkBeforeParkIsNotLost) {
  detail::Parker p;
  p.Unpark();
  p.Park();
  detail::Parker q;
  q.Unpark();
  EXPECT_TRUE(q.ParkUntil(std::chrono::steady_clock::now() - 1s));
}

TEST(Parker, ParkUntilTimesOutAndAnUnparkAfterwardsStillCounts) {
  detail::Parker p;
  EXPECT_FALSE(p.ParkUntil(std::chrono::steady_clock::now() + 5ms));
  EXPECT_FALSE(p.ParkUntil(std::chrono::steady_clock::now() - 1s));
  std::thread waker([&] { p.Unpark(); });
  p.Park();  // must not hang: the timed-out wait left no sleeper mark behind
  waker.join();
  EXPECT_TRUE(p.ParkUntil(std::chrono::steady_clock::time_point::max()));
}

// Each parked thread frees its Parker as soon as Park returns, while the
// unparker may still be inside Unpark: under ASan a touch of the freed
// object after the hand-over is reported. Park must also never return before
// Unpark was called.
TEST(Parker, ManyThreadsParkAndFreeWhileTheWakerIsStillThere) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::minstd_rand rng(1234 + t);
      for (int i = 0; i < kRounds; ++i) {
        auto* p = new detail::Parker;
        auto unparked = std::make_shared<std::atomic<bool>>(false);
        auto delay = RandomDelay(rng);
        std::thread waker([p, unparked, delay] {
          if (delay > 0us) std::this_thread::sleep_for(delay);
          unparked->store(true, std::memory_order_relaxed);
          p->Unpark();
        });
        p->Park();
        EXPECT_TRUE(unparked->load(std::memory_order_relaxed));
        delete p;
        waker.join();
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A timed park racing its Unpark near the deadline: true only after Unpark
// was called, and when it says false, the Unpark that follows still reaches
// a later Park (no wake-up lost in the give-up step).
TEST(Parker, ParkUntilRacingUnparkAtTheDeadline) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> timed_out{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &timed_out] {
      std::minstd_rand rng(99 + t);
      for (int i = 0; i < kRounds; ++i) {
        detail::Parker p;
        std::atomic<bool> unparked{false};
        auto delay = RandomDelay(rng);
        auto wait = RandomDelay(rng);
        std::thread waker([&] {
          if (delay > 0us) std::this_thread::sleep_for(delay);
          unparked.store(true, std::memory_order_relaxed);
          p.Unpark();
        });
        if (p.ParkUntil(std::chrono::steady_clock::now() + wait)) {
          EXPECT_TRUE(unparked.load(std::memory_order_relaxed));
        } else {
          timed_out.fetch_add(1, std::memory_order_relaxed);
          p.Park();
        }
        waker.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Informative only: how often each branch ran depends on the machine.
  RecordProperty("timed_out", timed_out.load());
}

// A chain of hand-overs through one Parker per step, as a rendezvous channel
// makes them: a lost wake-up anywhere hangs the chain.
TEST(Parker, LongChainOfHandOvers) {
  constexpr int kSteps = 20000;
  std::vector<detail::Parker> ping(kSteps), pong(kSteps);
  std::thread other([&] {
    for (int i = 0; i < kSteps; ++i) {
      ping[i].Park();
      pong[i].Unpark();
    }
  });
  for (int i = 0; i < kSteps; ++i) {
    ping[i].Unpark();
    pong[i].Park();
  }
  other.join();
}

// The spin before a sleep gives up on its own and keeps its learnt length
// within bounds, whatever the waits it learns from: a long wait shortens
// it, a wait served soon after it gave up lengthens it, never past the cap.
TEST(Spinner, GivesUpAndStaysWithinBounds) {
  detail::SpinBudget budget;
  {
    detail::Spinner spin(&budget);
    EXPECT_FALSE(spin.Spin([] { return false; }));
    std::this_thread::sleep_for(5ms);
    spin.Slept();
  }
  EXPECT_LE(budget.ns, detail::Spinner::kInitialNs);
  for (int i = 0; i < 200; ++i) {
    detail::Spinner spin(&budget);
    EXPECT_FALSE(spin.Spin([] { return false; }));
    spin.Slept();
  }
  EXPECT_GT(budget.ns, 0);
  EXPECT_LE(budget.ns, 20'000);
  for (int i = 0; i < 20; ++i) {
    detail::Spinner spin(&budget);
    EXPECT_FALSE(spin.Spin([] { return false; }));
    std::this_thread::sleep_for(2ms);
    spin.Slept();
  }
  EXPECT_GE(budget.ns, 10'000);
  detail::Spinner spin(&budget);
  EXPECT_TRUE(spin.Spin([] { return true; }));
}

// A thread that has just woken another asks its next spin away: that spin
// gives up at once, asks ready() once more, and learns nothing; the spin
// after it is whole again. With one CPU every spin is that short anyway.
TEST(Spinner, SleepWithoutSpinSkipsOnlyTheNextSpin) {
  detail::SpinBudget budget;
  auto timed = [&] {
    detail::Spinner spin(&budget);
    int asked = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(spin.Spin([&] { return ++asked > 1000000000; }));
    auto took = std::chrono::steady_clock::now() - start;
    spin.Slept();
    return std::pair{asked, took};
  };
  SleepWithoutSpin();
  EXPECT_EQ(timed().first, 2);
  EXPECT_EQ(budget.ns, detail::Spinner::kInitialNs);
  if (UsableCPUs() > 1) {
    auto [asks, took] = timed();
    EXPECT_GT(asks, 2);
    EXPECT_GE(took, std::chrono::nanoseconds(detail::Spinner::kInitialNs));
  }
  // A wait that needs no spin still takes the request up: the one after
  // it spins.
  SleepWithoutSpin();
  {
    detail::Spinner spin(&budget);
    EXPECT_TRUE(spin.Spin([] { return true; }));
  }
  if (UsableCPUs() > 1) EXPECT_GT(timed().first, 2);
}

// A waiter whose last few waits all lasted far longer than any spin sleeps
// without one, but for one wait in eight; a wait that ends within a spin's
// reach, spun or not, brings the spin back for the next.
TEST(Spinner, SleepsAtOnceAfterLongWaitsUntilAShortOne) {
  if (UsableCPUs() <= 1) GTEST_SKIP() << "no spin on one CPU";
  detail::SpinBudget budget;
  // How often one wait asks ready(), the wait itself lasting `wait`.
  auto asks = [&](std::chrono::nanoseconds wait) {
    detail::Spinner spin(&budget);
    int asked = 0;
    EXPECT_FALSE(spin.Spin([&] { return ++asked > 1000000000; }));
    if (wait > 0ns) std::this_thread::sleep_for(wait);
    spin.Slept();
    return asked;
  };
  for (int i = 0; i < detail::Spinner::kLongWaitsToSleep; ++i) EXPECT_GT(asks(2ms), 2) << "wait " << i;
  // Long waits from here on: a spin only every kProbeEvery-th wait.
  std::vector<int> pattern;
  for (uint32_t i = 0; i < 2 * detail::Spinner::kProbeEvery; ++i) pattern.push_back(asks(2ms) > 2);
  std::vector<int> want(2 * detail::Spinner::kProbeEvery, 0);
  want[detail::Spinner::kProbeEvery - 1] = want[2 * detail::Spinner::kProbeEvery - 1] = 1;
  EXPECT_EQ(pattern, want);
  // A skipped wait that ended at once: the next one spins.
  EXPECT_EQ(asks(0ns), 2);
  EXPECT_GT(asks(0ns), 2);
  // A spin that is served resets the count too.
  for (int i = 0; i < detail::Spinner::kLongWaitsToSleep; ++i) asks(2ms);
  EXPECT_EQ(asks(2ms), 2);
  budget.skipped = detail::Spinner::kProbeEvery - 1;  // the next wait is a probe
  {
    detail::Spinner spin(&budget);
    int asked = 0;
    EXPECT_TRUE(spin.Spin([&] { return ++asked > 3; }));
  }
  EXPECT_GT(asks(2ms), 2);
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
