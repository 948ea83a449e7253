/*
 * Drives the exit poller with real child processes: /bin/true for a quick exit, /bin/sleep for one
 * that stays until killed. A test registers a Counter's callback by process ID, then waits on the
 * Counter's condition variable, because an exit is reported on the poller's own thread. The
 * Counter is declared before its Poller, so the poller's destructor joins that thread while the
 * counter still exists. Apart from the test of a process already gone, a child is reaped after its
 * watch is set, since reaping frees the process ID.
 */
#include "blocks/terminal/internal/poller/poller.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec/exec.h"

namespace blocks::terminal::internal::poller {
namespace {

using namespace std::chrono_literals;

// Counter counts callbacks and the threads they ran on.
struct Counter {
  // Guards calls and threads, which the poller's thread writes while the test's thread waits.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::set<std::thread::id> threads;
  std::function<void()> callback() {
    // Holds a bare pointer to this counter, so the counter may not move or go away while a poller
    // can still run the callback.
    return [this] {
      std::lock_guard lock(mu);
      ++calls;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    // The test is >=, so a surplus callback still ends the wait; an exact count has to be compared
    // afterwards. After 60 seconds the result is false rather than a hang.
    return cv.wait_for(lock, 60s, [&] { return calls >= n; });
  }
};

std::unique_ptr<base::Process> Spawn(std::vector<std::string> args) {
  auto p = base::Spawn({.path = args[0], .args = args});
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(PollerTest, ManyExitsOnOneThread) {
  constexpr int kChildren = 1000;
  // Every unreaped child holds a pidfd here, and so does the poller.
  base::RaiseOpenFileLimit();
  Counter counter;
  Poller poller;  // stopped before the counter its callbacks touch goes
  std::vector<std::unique_ptr<base::Process>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(Spawn({"/bin/true"}));
    ASSERT_TRUE(children.back());
    // An exited child that is not reaped yet still counts as its exit.
    ASSERT_FALSE(poller.watchProcess(children.back()->Pid(), counter.callback()));
  }
  ASSERT_TRUE(counter.waitFor(kChildren));
  EXPECT_EQ(counter.calls, kChildren);
  EXPECT_EQ(counter.threads.size(), 1u);
  // Holds right after the last callback only if an entry is dropped before its callback runs.
  EXPECT_EQ(poller.registeredForTest(), 0u);
  for (auto& c : children) c->Wait();
}

TEST(PollerTest, GoneProcess) {
  Counter counter;
  Poller poller;
  auto child = Spawn({"/bin/true"});
  const int pid = child->Pid();
  // Reaping first leaves the process ID naming no process, unlike an exited child still waiting to
  // be reaped.
  child->Wait();
  EXPECT_EQ(poller.watchProcess(pid, counter.callback()), ErrAlreadyExited);
  EXPECT_EQ(poller.registeredForTest(), 0u);
}

TEST(PollerTest, LaterRegistrationReplacesEarlier) {
  Counter first, second, third;
  Poller poller;
  auto child = Spawn({"/bin/sleep", "600"});  // lives until killed
  ASSERT_FALSE(poller.watchProcess(child->Pid(), first.callback()));
  ASSERT_FALSE(poller.watchProcess(child->Pid(), second.callback()));
  EXPECT_EQ(poller.registeredForTest(), 1u);
  ASSERT_FALSE(child->Kill());
  ASSERT_TRUE(second.waitFor(1));
  child->Wait();
  // A second exit-watch on another child proves the thread moved on past
  // the first child's events.
  auto other = Spawn({"/bin/true"});
  ASSERT_FALSE(poller.watchProcess(other->Pid(), third.callback()));
  ASSERT_TRUE(third.waitFor(1));
  other->Wait();
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
}

TEST(PollerTest, FailedEpollCtlLeavesNothingRegistered) {
  Counter counter;
  Poller poller;
  // Keeps epoll_ctl's contract, -1 with errno set, as the poller builds its message from errno.
  poller.setEpollCtlForTest([](int, int, int, epoll_event*) {
    errno = ENOMEM;
    return -1;
  });
  auto child = Spawn({"/bin/true"});
  base::Error err = poller.watchProcess(child->Pid(), counter.callback());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "poller: epoll_ctl: cannot allocate memory");
  EXPECT_EQ(poller.registeredForTest(), 0u);
  child->Wait();
  EXPECT_EQ(counter.calls, 0);
}

TEST(PollerTest, FailureRunsEveryPendingCallbackOnce) {
  Counter counter;
  Poller poller;
  auto child = Spawn({"/bin/sleep", "600"});
  ASSERT_FALSE(poller.watchProcess(child->Pid(), counter.callback()));
  // The callbacks must have run by the time this returns: the count is checked with no wait.
  poller.failForTest(base::New("injected"));
  EXPECT_EQ(counter.calls, 1);
  // The failure is lasting. A new watch is refused with the injected cause on a second line, and
  // its callback is not run.
  base::Error err = poller.watchProcess(child->Pid(), counter.callback());
  EXPECT_EQ(err.message(), "poller: unsupported on this platform\ninjected");
  ASSERT_FALSE(child->Kill());
  child->Wait();
  EXPECT_EQ(counter.calls, 1);
}

size_t OpenDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor is counted too, equally in each call, so only differences
  // between two counts mean something.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(PollerTest, DestroyingStopsTheThreadClosesDescriptorsAndDropsPendingCallbacks) {
  Counter counter;
  auto child = Spawn({"/bin/sleep", "600"});
  // Counted after the spawn, so whatever the child's handle keeps open is on both sides of the
  // comparison.
  const size_t before = OpenDescriptors();
  {
    Poller poller;
    ASSERT_FALSE(poller.watchProcess(child->Pid(), counter.callback()));
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ASSERT_FALSE(child->Kill());
  child->Wait();
  EXPECT_EQ(counter.calls, 0);
  // Pollers made and destroyed one after another, some right after a
  // callback ran and some before any thread started.
  for (int i = 0; i < 50; ++i) {
    Counter c;
    Poller p;
    // Rounds 0, 5, 10 up to 45 destroy a poller that never had a watch: 10 of the 50.
    if (i % 5 == 0) continue;
    auto quick = Spawn({"/bin/true"});
    ASSERT_FALSE(p.watchProcess(quick->Pid(), c.callback()));
    ASSERT_TRUE(c.waitFor(1));
    quick->Wait();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace blocks::terminal::internal::poller
