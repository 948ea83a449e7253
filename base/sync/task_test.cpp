#include "base/sync/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/cpus.h"
#include "base/sync/ownthread.h"
#include "base/sync/signal.h"

namespace base {
namespace {

// The name the system shows for the calling thread.
std::string nameOfThisThread() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

using namespace std::chrono_literals;

// Polls cond (real time) for up to limit; for pool behaviour that has no event.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// At the end of the test program, wait until every pool thread is idle, so
// no task is still releasing what it captured while the process exits (the
// leak checker would see memory in flight as lost).
class PoolQuiescence : public ::testing::Environment {
 public:
  void TearDown() override {
    Eventually([] {
      auto s = GetTaskPoolStats();
      return s.idle == s.threads;
    }, 5s);
  }
};
[[maybe_unused]] ::testing::Environment* const kPoolQuiescence =
    ::testing::AddGlobalTestEnvironment(new PoolQuiescence);

TEST(Go, RunsTheTask) {
  Signal done;
  Go([done] { done.Close(); });
  EXPECT_TRUE(done.WaitFor(10s));
}

TEST(Go, BlockedTasksNeverStarveNewOnes) {
  // Every task waits for all the others to start: only works when each one
  // gets a thread of its own.
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  Signal all_started, release;
  std::atomic<int> finished{0};
  Signal all_finished;
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      if (started.fetch_add(1) + 1 == kTasks) all_started.Close();
      release.Wait();
      if (finished.fetch_add(1) + 1 == kTasks) all_finished.Close();
    });
  }
  ASSERT_TRUE(all_started.WaitFor(30s));
  EXPECT_GE(GetTaskPoolStats().threads, kTasks);
  release.Close();
  ASSERT_TRUE(all_finished.WaitFor(30s));
}

TEST(Go, ReusesIdleThreads) {
  // Warm up one thread, then launch tasks one after another: each finds an
  // idle thread and no new thread is made.
  {
    Signal d;
    Go([d] { d.Close(); });
    ASSERT_TRUE(d.WaitFor(10s));
  }
  ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= 1; }));
  auto before = GetTaskPoolStats();
  for (int i = 0; i < 200; ++i) {
    Signal d;
    Go([d] { d.Close(); });
    ASSERT_TRUE(d.WaitFor(10s));
    // Wait until the thread is idle again so the next Go can take it.
    ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= 1; }));
  }
  auto after = GetTaskPoolStats();
  EXPECT_EQ(after.threads_started, before.threads_started);
  EXPECT_EQ(after.tasks_started - before.tasks_started, 200);
}

TEST(Go, IdleThreadsExit) {
  SetTaskIdleKeep(0);
  SetTaskIdleTimeout(20ms);
  std::atomic<int> left{8};
  Signal release, done;
  for (int i = 0; i < 8; ++i) {
    Go([&] {
      release.Wait();
      if (left.fetch_sub(1) == 1) done.Close();
    });
  }
  release.Close();
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().threads == 0; }));
  SetTaskIdleTimeout(10s);
  SetTaskIdleKeep(-1);
  // The pool grows again on demand.
  Signal again;
  Go([again] { again.Close(); });
  EXPECT_TRUE(again.WaitFor(10s));
}

// A shorter timeout reaches threads that already sleep with a long one.
TEST(Go, ShorterIdleTimeoutReachesSleepingThreads) {
  SetTaskIdleKeep(0);
  SetTaskIdleTimeout(std::chrono::hours(1));
  Eventually([] { return GetTaskPoolStats().threads == GetTaskPoolStats().idle; });
  constexpr int kTasks = 4;
  std::atomic<int> left{kTasks};
  Signal release, done;
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      release.Wait();
      if (left.fetch_sub(1) == 1) done.Close();
    });
  }
  release.Close();
  ASSERT_TRUE(done.WaitFor(10s));
  ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= kTasks; }));
  std::this_thread::sleep_for(30ms);  // past the spin: they sleep now
  SetTaskIdleTimeout(20ms);
  EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().threads == 0; }));
  SetTaskIdleTimeout(10s);
  SetTaskIdleKeep(-1);
}

// Starts n tasks that all hold a thread at once, and returns when all ended.
void RunTogether(int n) {
  std::atomic<int> started{0}, left{n};
  Signal all_started, release, done;
  for (int i = 0; i < n; ++i) {
    Go([&] {
      if (started.fetch_add(1) + 1 == n) all_started.Close();
      release.Wait();
      if (left.fetch_sub(1) == 1) done.Close();
    });
  }
  ASSERT_TRUE(all_started.WaitFor(10s));
  release.Close();
  ASSERT_TRUE(done.WaitFor(10s));
}

// The kept idle threads outlive the timeout; only those beyond them exit,
// and lowering the number reaches the ones that sleep already.
TEST(Go, KeptIdleThreadsOutliveTheTimeout) {
  SetTaskIdleKeep(2);
  SetTaskIdleTimeout(20ms);
  RunTogether(5);
  ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().threads == 2; }));
  const auto kept = GetTaskPoolStats();
  std::this_thread::sleep_for(200ms);  // ten timeouts
  auto later = GetTaskPoolStats();
  EXPECT_EQ(later.threads, 2);
  EXPECT_EQ(later.threads_ended, kept.threads_ended);
  // Both are reused: a pair of tasks makes no thread.
  RunTogether(2);
  EXPECT_EQ(GetTaskPoolStats().threads_started, kept.threads_started);
  SetTaskIdleKeep(0);
  EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().threads == 0; }));
  SetTaskIdleTimeout(10s);
  SetTaskIdleKeep(-1);
}

// Work that comes now and then, each time after the idle timeout, finds a
// kept thread: the pool makes and ends none for it.
TEST(Go, WorkNowAndThenMakesAndEndsNoThread) {
  SetTaskIdleKeep(4);
  SetTaskIdleTimeout(5ms);
  RunTogether(2);
  // Threads left by earlier tests beyond the kept ones leave first.
  ASSERT_TRUE(Eventually([] {
    auto s = GetTaskPoolStats();
    return s.idle == s.threads && s.threads >= 2 && s.threads <= 4;
  }));
  const auto before = GetTaskPoolStats();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(15ms);
    RunTogether(i % 2 + 1);
  }
  const auto after = GetTaskPoolStats();
  EXPECT_EQ(after.threads_started, before.threads_started);
  EXPECT_EQ(after.threads_ended, before.threads_ended);
  SetTaskIdleTimeout(10s);
  SetTaskIdleKeep(-1);
}

// Hand-overs racing idle threads that time out: every task runs exactly
// once, whether it finds a spinning, a sleeping or a leaving thread.
TEST(Go, HandOversRacingIdleExits) {
  SetTaskIdleKeep(0);
  SetTaskIdleTimeout(1ms);
  constexpr int kCallers = 4;
  constexpr int kPerCaller = 300;
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &ran] {
      for (int i = 0; i < kPerCaller; ++i) {
        Signal done;
        Go([&ran, done] {
          ran.fetch_add(1, std::memory_order_relaxed);
          done.Close();
        });
        ASSERT_TRUE(done.WaitFor(10s));
        // Vary the gap around the spin window and the idle timeout.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + c * 13) % 1500));
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), kCallers * kPerCaller);
  SetTaskIdleTimeout(10s);
  SetTaskIdleKeep(-1);
}

TEST(Go, NamesTheTask) {
  Signal done;
  std::string seen, thread_name;
  Go("session-actions", [&] {
    seen = std::string(CurrentTaskName());
    thread_name = nameOfThisThread();
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(seen, "session-actions");
  EXPECT_EQ(thread_name, "session-actions");
  EXPECT_EQ(CurrentTaskName(), "");

  // Long names are cut for the thread, kept for CurrentTaskName.
  Signal done2;
  std::string seen2, thread_name2;
  Go("a-very-long-task-name-indeed", [&] {
    seen2 = std::string(CurrentTaskName());
    thread_name2 = nameOfThisThread();
    done2.Close();
  });
  ASSERT_TRUE(done2.WaitFor(10s));
  EXPECT_EQ(seen2, "a-very-long-task-name-indeed");
  EXPECT_EQ(thread_name2, "a-very-long-tas");
}

// A pool thread keeps a task's name only while tasks of that name run on
// it: an unnamed task that follows at once shows the pool's own name.
TEST(Go, AnUnnamedTaskAfterANamedOneShowsThePoolName) {
  for (int i = 0; i < 20; ++i) {
    Signal named, unnamed;
    std::string first, second;
    Go("session-call", [&] {
      first = nameOfThisThread();
      named.Close();
    });
    ASSERT_TRUE(named.WaitFor(10s));
    Go([&] {
      second = nameOfThisThread();
      unnamed.Close();
    });
    ASSERT_TRUE(unnamed.WaitFor(10s));
    EXPECT_EQ(first, "session-call");
    EXPECT_EQ(second, "jov-pool");
  }
}

TEST(Go, ReleasesCapturesWhenTheTaskEnds) {
  struct Guard {
    Signal gone;
    ~Guard() { gone.Close(); }
  };
  auto guard = std::make_shared<Guard>();
  Signal gone = guard->gone;
  Go([g = std::move(guard)] {});
  EXPECT_TRUE(gone.WaitFor(10s));
}

TEST(Go, EmptyFunctionIsIgnored) {
  Go(TaskFn());
  SUCCEED();
}

// A task for a long wait gets a new thread even while a pool thread idles,
// is named as Go's, and its thread is gone once the task returned (with it
// the thread's heap caches). It is not the pool's: the pool never hands that
// thread another task.
TEST(GoOwnThread, RunsOnANewThreadThatEndsWithTheTask) {
  Signal warmed;
  pid_t pool_tid = 0;
  Go([&] {
    pool_tid = ::gettid();
    warmed.Close();
  });
  ASSERT_TRUE(warmed.WaitFor(10s));
  ASSERT_TRUE(Eventually([] {
    auto s = GetTaskPoolStats();
    return s.idle == s.threads && s.idle > 0;
  }));
  const TaskPoolStats before = GetTaskPoolStats();

  struct Guard {
    Signal gone;
    ~Guard() { gone.Close(); }
  };
  auto guard = std::make_shared<Guard>();
  Signal gone = guard->gone;
  Signal ran;
  pid_t tid = 0;
  std::string seen, thread_name;
  GoOwnThread("pty-reader", [&, g = std::move(guard)] {
    tid = ::gettid();
    seen = std::string(CurrentTaskName());
    thread_name = nameOfThisThread();
    ran.Close();
  });
  ASSERT_TRUE(ran.WaitFor(10s));
  EXPECT_TRUE(gone.WaitFor(10s)) << "the task's captures were kept";
  EXPECT_NE(tid, pool_tid);
  EXPECT_NE(tid, ::gettid());
  EXPECT_EQ(seen, "pty-reader");
  EXPECT_EQ(thread_name, "pty-reader");
  const std::string task_dir = "/proc/self/task/" + std::to_string(tid);
  EXPECT_TRUE(Eventually([&] {
    struct stat st;
    return ::stat(task_dir.c_str(), &st) != 0;
  })) << "the thread outlived its task";
  const TaskPoolStats after = GetTaskPoolStats();
  EXPECT_EQ(after.tasks_started, before.tasks_started);
  EXPECT_EQ(after.threads_started, before.threads_started);
}

// Low-priority work runs on a thread of its own, ten steps of nice below
// its caller, named as Go's; the caller, and the pool's threads that run
// tasks after it, keep their priority, and the thread is gone with its task.
TEST(GoLowPriority, RunsOnAThreadOfItsOwnBelowTheCallersPriority) {
  auto niceOf = [](pid_t tid) {
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, tid);
    EXPECT_EQ(errno, 0);
    return n;
  };
  const int mine = niceOf(::gettid());
  for (int caller : {mine, std::min(mine + 15, 19)}) {
    SCOPED_TRACE(caller);
    // From a thread at the caller's priority, which may be lowered (never
    // raised) without changing the test's own.
    pid_t tid = 0;
    int seen = 0, callerAfter = 0, poolAfter = -100;
    std::string name;
    std::thread([&] {
      ASSERT_EQ(::setpriority(PRIO_PROCESS, ::gettid(), caller), 0);
      Signal ran;
      GoLowPriority("snapshot-place", [&] {
        tid = ::gettid();
        seen = niceOf(tid);
        name = nameOfThisThread();
        ran.Close();
      });
      ASSERT_TRUE(ran.WaitFor(10s));
      callerAfter = niceOf(::gettid());
    }).join();
    EXPECT_EQ(seen, std::min(caller + 10, 19));
    EXPECT_EQ(callerAfter, caller);
    EXPECT_EQ(name, "snapshot-place");
    const std::string task_dir = "/proc/self/task/" + std::to_string(tid);
    EXPECT_TRUE(Eventually([&] {
      struct stat st;
      return ::stat(task_dir.c_str(), &st) != 0;
    })) << "the thread outlived its task";
    Signal pooled;
    Go([&] {
      poolAfter = niceOf(::gettid());
      pooled.Close();
    });
    ASSERT_TRUE(pooled.WaitFor(10s));
    EXPECT_EQ(poolAfter, mine);
  }
}

TEST(GoDeathTest, AnEscapingExceptionIsReportedAndTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Go("exploding", [] { throw std::runtime_error("boom"); });
        std::this_thread::sleep_for(10s);
      },
      "task \"exploding\" ended with an exception: boom");
}

// Run in a child of its own: the pin is the process's for good.
TEST(StayOnThisCPUDeathTest, PinsTheCallerAndLaterThreadsAndStopsSpinning) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs to narrow from";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto cpus = [] {
          cpu_set_t set;
          if (sched_getaffinity(0, sizeof set, &set) != 0) std::_Exit(9);
          return set;
        };
        // A thread that runs already keeps every CPU it had.
        std::atomic<bool> pinned{false};
        std::atomic<int> earlier{0};
        std::thread before([&] {
          while (!pinned.load()) std::this_thread::yield();
          const cpu_set_t set = cpus();
          earlier = CPU_COUNT(&set);
        });
        if (UsableCPUs() < 2) std::_Exit(2);
        if (!StayOnThisCPU()) std::_Exit(3);
        const int cpu = sched_getcpu();
        const cpu_set_t mine = cpus();
        if (CPU_COUNT(&mine) != 1 || !CPU_ISSET(cpu, &mine)) std::_Exit(4);
        if (UsableCPUs() != 1) std::_Exit(5);
        pinned = true;
        before.join();
        if (earlier != CPU_COUNT(&all)) std::_Exit(6);
        int later = 0;
        bool same = false;
        std::thread after([&] {
          const cpu_set_t set = cpus();
          later = CPU_COUNT(&set);
          same = CPU_ISSET(cpu, &set);
        });
        after.join();
        if (later != 1 || !same) std::_Exit(7);
        // A waiter no longer spins for what only another thread of this CPU
        // can bring: it looks twice and gives up.
        int looks = 0;
        detail::Spinner spin(detail::ThreadSpinBudget());
        if (spin.Spin([&] { return ++looks > 1000; }) || looks != 2) std::_Exit(8);
        // Nothing is left to narrow.
        if (StayOnThisCPU()) std::_Exit(10);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
