/*
 * Drives ReadyLoop through real pipes. A test registers a pipe's read end, then writes, closes,
 * wakes or sets a deadline from its own thread, and checks what the handler recorded on the loop's
 * thread. In most tests the handler reports to Seen::note, which notifies the test blocked in
 * waitFor; the others count runs in atomics. That something does not happen is checked by sleeping
 * and looking again. The loop is declared ahead of its pipes and watches and so is destroyed last,
 * since its destructor requires every watch to have been stopped.
 */
#include "base/sync/readyloop.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A test that closes an end by hand must set it to -1: the destructor closes whatever is not
// negative, and the number may by then belong to another descriptor.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // O_NONBLOCK lets take read until the pipe is empty and return, where a blocking read would
    // hold the loop's thread.
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // ASSERT_EQ leaves only put, so after a failed or short write the calling test still goes on.
  void put(std::string_view s) { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
  // Reads what is there, at most max bytes.
  std::string take(size_t max = 1 << 20) {
    std::string out;
    char buf[4096];
    while (out.size() < max) {
      // Each read is cut to what max still allows: take(1) asks for one byte and leaves the "bc"
      // of "abc" in the pipe.
      const ssize_t n = read(r, buf, std::min(sizeof buf, max - out.size()));
      // Ends on 0 (the write end is closed) as on -1 (nothing left, or an error), so an empty
      // result does not tell these apart.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

// What a watch's handler saw, and a way to wait for it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> calls;
  std::string data;
  std::set<pid_t> tids;

  void note(uint32_t bits, std::string got = {}) {
    std::lock_guard lock(mu);
    calls.push_back(bits);
    data += got;
    // Runs inside the handler, so this is the loop thread's kernel ID, the number /proc uses for
    // it too.
    tids.insert(pid_t(syscall(SYS_gettid)));
    cv.notify_all();
  }
  // ok is evaluated with mu held, so it reads the fields directly and must not call count, which
  // would lock mu again. The result is false if ok still fails after d.
  bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, ok);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// A loop of one thread watching a pipe whose handler only notes its calls.
struct NotedPipe {
  ReadyLoop loop{"test-loop", 1};
  Pipe p;
  Seen seen;
  std::unique_ptr<ReadyLoop::Watch> w;
  NotedPipe() {
    // The handler captures this, so the object must stay where it was built.
    auto added = loop.Add(p.r, ReadyLoop::kReadable, [this](uint32_t bits) { seen.note(bits); });
    EXPECT_TRUE(added) << added.error().message();
    // w stays null when Add fails, so tests assert n.w before they use it.
    if (added) w = std::move(*added);
  }
  ~NotedPipe() {
    // Waits out a running handler before the members are destroyed, as the handler writes to seen.
    if (w) w->Stop();
  }
};

TEST(ReadyLoop, ReadinessIsHeardOncePerChangeAndAtTheStart) {
  ReadyLoop loop("test-loop", 1);
  Pipe p;
  p.put("early");  // ready before the watch: heard as the first change
  Seen seen;
  auto w = loop.Add(p.r, ReadyLoop::kReadable, [&](uint32_t bits) { seen.note(bits, p.take()); });
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(seen.waitFor([&] { return seen.data == "early"; }));
  EXPECT_TRUE(seen.calls[0] & ReadyLoop::kReadable);
  for (int i = 0; i < 5; i++) {
    // By now the handler has drained the pipe, so each round must add just its own two bytes:
    // "early", then "earlyx0", then "earlyx0x1".
    const std::string want = seen.data + "x" + std::to_string(i);
    p.put("x" + std::to_string(i));
    ASSERT_TRUE(seen.waitFor([&] { return seen.data == want; }));
  }
  // Data left unread is not heard again until more comes.
  Seen partial;
  Pipe q;
  // Reads one byte per call and never drains: "abc" gives one call that takes "a", and only the
  // arrival of "d" brings the next, which takes "b".
  auto w2 = loop.Add(q.r, ReadyLoop::kReadable, [&](uint32_t bits) { partial.note(bits, q.take(1)); });
  ASSERT_TRUE(w2);
  q.put("abc");
  ASSERT_TRUE(partial.waitFor([&] { return partial.data == "a"; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(partial.data, "a");
  q.put("d");
  ASSERT_TRUE(partial.waitFor([&] { return partial.data == "ab"; }));
  (*w)->Stop();
  (*w2)->Stop();
}

TEST(ReadyLoop, HangUpIsHeard) {
  NotedPipe n;
  ASSERT_TRUE(n.w);
  // Closing the only write end makes the read end report a hang-up.
  close(n.p.w);
  n.p.w = -1;
  ASSERT_TRUE(n.seen.waitFor([&] { return !n.seen.calls.empty() && (n.seen.calls.back() & ReadyLoop::kHangup); }));
}

TEST(ReadyLoop, WakesCoalesceAndRunOnTheLoop) {
  ReadyLoop loop("test-loop", 1);
  Pipe p;
  Seen seen;
  std::mutex gate;
  // Taken before the watch exists, so the first run notes its call and then blocks here, and the
  // wakes below arrive while it is still running.
  std::unique_lock hold(gate);
  auto w = loop.Add(p.r, ReadyLoop::kReadable, [&](uint32_t bits) {
    seen.note(bits);
    std::lock_guard wait(gate);  // the first run waits for the test
  });
  ASSERT_TRUE(w);
  (*w)->Wake();
  ASSERT_TRUE(seen.waitFor([&] { return seen.calls.size() == 1; }));
  // The pipe never holds data, so no descriptor bit comes with kWoken.
  EXPECT_EQ(seen.calls[0], ReadyLoop::kWoken);
  // Three wakes while the handler runs make one more run, not three.
  for (int i = 0; i < 3; i++) (*w)->Wake();
  hold.unlock();
  ASSERT_TRUE(seen.waitFor([&] { return seen.calls.size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.count(), 2u);
  EXPECT_EQ(seen.tids.size(), 1u);
  // The test's own thread is not among those that ran the handler: Wake handed the run to the loop
  // instead of calling it in place.
  EXPECT_EQ(seen.tids.count(pid_t(syscall(SYS_gettid))), 0u);
  (*w)->Stop();
}

TEST(ReadyLoop, DeadlinesFireOnceAndCanBeMovedOrCleared) {
  NotedPipe n;
  ASSERT_TRUE(n.w);
  Seen& seen = n.seen;
  const auto t0 = ReadyLoop::Clock::now();
  n.w->WakeAt(t0 + 60ms);
  ASSERT_TRUE(seen.waitFor([&] { return !seen.calls.empty(); }));
  // The deadline was reckoned from t0, so a handler that ran early would fail this.
  EXPECT_GE(ReadyLoop::Clock::now() - t0, 60ms);
  EXPECT_EQ(seen.calls[0], ReadyLoop::kDue);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.count(), 1u) << "a deadline fires once";

  // A later deadline replaces an earlier one; an earlier one replaces a later.
  n.w->WakeAt(ReadyLoop::Clock::now() + 30ms);
  // The sleep below outlasts the replaced 30 ms deadline, so a call count still at 1 shows that it
  // was dropped.
  n.w->WakeAt(ReadyLoop::Clock::now() + 10h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.count(), 1u);
  // Replaces a deadline hours away, so the call comes within waitFor's five seconds only if the
  // loop cuts short the longer wait.
  n.w->WakeAt(ReadyLoop::Clock::now() + 20ms);
  ASSERT_TRUE(seen.waitFor([&] { return seen.calls.size() == 2; }));

  n.w->WakeAt(ReadyLoop::Clock::now() + 30ms);
  n.w->WakeAt(ReadyLoop::Clock::time_point::max());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.count(), 2u) << "a cleared deadline fired";
}

TEST(ReadyLoop, StopWaitsForTheRunningHandlerAndNothingRunsAfter) {
  ReadyLoop loop("test-loop", 1);
  Pipe p;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false}, release{false};
  auto w = loop.Add(p.r, ReadyLoop::kReadable, [&](uint32_t) {
    runs++;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    // Cleared after release, so finding it false once the stopper has joined shows that Stop
    // waited for the run.
    inside = false;
    p.take();
  });
  ASSERT_TRUE(w);
  p.put("a");
  while (!inside) std::this_thread::sleep_for(1ms);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*w)->Stop();
    stopped = true;
  });
  // Gives the stopper time to enter Stop, and to return from it if it did not wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "Stop returned while the handler ran";
  release = true;
  stopper.join();
  EXPECT_FALSE(inside);
  (*w)->WakeAt(ReadyLoop::Clock::now());
  (*w)->Wake();
  // The deadline, the wake and this new data would each run the handler of a live watch; runs must
  // stay at 1.
  p.put("b");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  (*w)->Stop();  // again: nothing
}

TEST(ReadyLoop, StopFromInsideTheHandlerReturnsAndEndsTheWatch) {
  ReadyLoop loop("test-loop", 1);
  Pipe p;
  std::atomic<int> runs{0};
  std::unique_ptr<ReadyLoop::Watch> w;
  std::mutex mu;
  auto added = loop.Add(p.r, ReadyLoop::kReadable, [&](uint32_t) {
    runs++;
    std::lock_guard lock(mu);
    // The handler reaches its own watch through w, which the test fills under mu before it writes
    // any data.
    w->Stop();
    w->Wake();  // after the stop: nothing
  });
  ASSERT_TRUE(added);
  {
    std::lock_guard lock(mu);
    w = std::move(*added);
  }
  p.put("a");
  for (int i = 0; i < 500 && runs == 0; i++) std::this_thread::sleep_for(1ms);
  p.put("b");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(ReadyLoop, ABusyWatchThatWakesItselfLetsTheOthersIn) {
  // One watch always has more to do and takes bounded turns; another's
  // single change is still served between them.
  ReadyLoop loop("test-loop", 1);
  Pipe busy, quiet;
  // -1 means the quiet watch has not yet read "go"; after that it holds the busy watch's turn
  // count at that moment.
  std::atomic<int> turns{0}, turnsWhenQuietRan{-1};
  std::unique_ptr<ReadyLoop::Watch> bw;
  std::mutex mu;
  auto b = loop.Add(busy.r, ReadyLoop::kReadable, [&](uint32_t) {
    turns++;
    std::lock_guard lock(mu);
    // bw is null until the test moves the watch in. Once the quiet watch has run, the busy one no
    // longer wakes itself and the chain ends.
    if (turnsWhenQuietRan < 0 && bw) bw->Wake();
  });
  auto q = loop.Add(quiet.r, ReadyLoop::kReadable, [&](uint32_t) {
    if (quiet.take() == "go" && turnsWhenQuietRan < 0) turnsWhenQuietRan = turns.load();
  });
  ASSERT_TRUE(b && q);
  {
    std::lock_guard lock(mu);
    bw = std::move(*b);
    bw->Wake();
  }
  while (turns < 100) std::this_thread::sleep_for(1ms);
  const int at = turns;
  quiet.put("go");
  for (int i = 0; i < 2000 && turnsWhenQuietRan < 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_GE(turnsWhenQuietRan.load(), 0) << "the quiet watch starved";
  // With at = 100 and the quiet handler running at turn 103, the difference is 3. The bound leaves
  // room for turns taken before the write lands.
  EXPECT_LT(turnsWhenQuietRan - at, 50);
  (*q)->Stop();
  std::lock_guard lock(mu);
  bw->Stop();
}

// The voluntary context switches of thread tid.
long SwitchesOf(pid_t tid) {
  auto s = ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!s) return -1;
  // The label is also the tail of nonvoluntary_ctxt_switches, so this relies on the voluntary line
  // coming first in the file.
  const size_t at = s->find("voluntary_ctxt_switches:");
  if (at == std::string::npos) return -1;
  // 24 is the length of the label with its colon; stol skips the white space after it.
  return std::stol(s->substr(at + 24));
}

TEST(ReadyLoop, ThreadsStartWithTheirFirstWatchAndSleepWhileIdle) {
  ReadyLoop loop("test-loop", 3);
  EXPECT_EQ(loop.ThreadsStarted(), 0);
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<ReadyLoop::Watch>> watches;
  Seen seen;
  for (int i = 0; i < 12; i++) {
    pipes.push_back(std::make_unique<Pipe>());
    // The Pipe lives on the heap, so this pointer stays good when pipes grows and moves its
    // elements.
    Pipe* p = pipes.back().get();
    auto w = loop.Add(p->r, ReadyLoop::kReadable, [&seen, p](uint32_t bits) { seen.note(bits, p->take()); });
    ASSERT_TRUE(w);
    watches.push_back(std::move(*w));
    // The first three watches start a thread each and the other nine share them: 1, 2, 3, 3 and so
    // on.
    EXPECT_EQ(loop.ThreadsStarted(), std::min(i + 1, 3));
  }
  for (auto& p : pipes) p->put("x");
  ASSERT_TRUE(seen.waitFor([&] { return seen.data.size() == 12; }));
  EXPECT_EQ(seen.tids.size(), 3u) << "the watches were not spread over the threads";
  // With nothing ready and no deadline, the threads do not wake.
  std::this_thread::sleep_for(20ms);
  std::vector<long> before;
  for (pid_t t : seen.tids) before.push_back(SwitchesOf(t));
  std::this_thread::sleep_for(300ms);
  size_t i = 0;
  // A thread that woke and slept again would have added a voluntary switch. Both loops walk the
  // set in the same order, so before[i] belongs to the same thread.
  for (pid_t t : seen.tids) EXPECT_EQ(SwitchesOf(t), before[i++]) << "thread " << t << " woke while idle";
  // seen is destroyed first, being declared last, so the handlers must have ended by here.
  for (auto& w : watches) w->Stop();
}

TEST(ReadyLoop, ManyThreadsWakeAndStopWatchesAtOnce) {
  // For the race detector: wakes, deadlines and stops from many threads
  // against handlers that run and wake themselves.
  ReadyLoop loop("test-loop", 2);
  constexpr int kWatches = 16;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<ReadyLoop::Watch>> watches(kWatches);
  std::vector<std::atomic<int>> runs(kWatches);
  // Guards the slots of watches, which handlers read while the test fills and empties them.
  std::mutex mu;
  for (int i = 0; i < kWatches; i++) {
    pipes.push_back(std::make_unique<Pipe>());
    Pipe* p = pipes.back().get();
    auto w = loop.Add(p->r, ReadyLoop::kReadable, [&, i, p](uint32_t) {
      runs[i]++;
      p->take();
      // Run 3 wakes the watch once more, but run 4 does not, so self-wakes cannot go on forever by
      // themselves.
      if (runs[i] % 3 == 0) {
        std::lock_guard lock(mu);
        if (watches[i]) watches[i]->Wake();
      }
    });
    ASSERT_TRUE(w);
    std::lock_guard lock(mu);
    watches[i] = std::move(*w);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 300; k++) {
        // Steps of 7 modulo 16 reach every watch: thread 0 goes 0, 7, 14, 5 and so on, and the
        // other threads start one further along.
        const int i = (k * 7 + t) % kWatches;
        pipes[i]->put("y");
        std::lock_guard lock(mu);
        if (!watches[i]) continue;
        if (k % 5 == 0) watches[i]->WakeAt(ReadyLoop::Clock::now() + 1ms);
        if (k % 2 == 0) watches[i]->Wake();
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWatches; i++) {
    std::unique_ptr<ReadyLoop::Watch> w;
    {
      std::lock_guard lock(mu);
      // Taken out under mu but stopped without it: the handler locks mu, so a Stop made while
      // holding it could wait for a run that waits for mu.
      w = std::move(watches[i]);
    }
    w->Stop();
    const int n = runs[i];
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runs[i].load(), n) << "watch " << i << " ran after its stop";
  }
}

}  // namespace
}  // namespace base
