#include "blocks/terminal/internal/portwatch/portwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "base/sync/context.h"

namespace blocks::terminal::internal::portwatch {
namespace {

using namespace std::chrono_literals;

portscan::AddrPort v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  portscan::AddrPort ap;
  ap.bytes[0] = a, ap.bytes[1] = b, ap.bytes[2] = c, ap.bytes[3] = d;
  ap.port = port;
  return ap;
}

portscan::AddrPort mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  portscan::AddrPort ap;
  ap.v6 = true;
  ap.bytes[10] = ap.bytes[11] = 0xff;
  ap.bytes[12] = a, ap.bytes[13] = b, ap.bytes[14] = c, ap.bytes[15] = d;
  ap.port = port;
  return ap;
}

// What the fake system shows, keyed by the target's PID, shared by the fake
// tracker (polls) and the fake one-off scan.
struct FakeSystem {
  base::Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, portscan::Result> shown;
  base::Error pollErr, scanErr;
  int polls = 0, scans = 0, trackers = 0, closes = 0;
  std::vector<std::pair<Duration, bool>> pollLog;  // since start, hinted
  MonoTime start;
  bool hold = false;  // polls wait while set
  bool inPoll = false;

  void Show(int pid, std::vector<portscan::Listener> ls, std::vector<int> unreadable = {}) {
    std::lock_guard lk(mu);
    shown[pid] = {std::move(ls), std::move(unreadable), {}};
  }
  void Hold(bool h) {
    std::lock_guard lk(mu);
    hold = h;
    cv.notify_all();
  }
  void WaitInPoll() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inPoll; }));
  }
};

class FakeTracker final : public Tracker {
 public:
  explicit FakeTracker(std::shared_ptr<FakeSystem> fs) : fs_(std::move(fs)) {}
  base::Error Add(Terminal* t, portscan::Target target) override {
    targets_[t] = target.PID;
    return {};
  }
  base::Error Close() override {
    std::lock_guard lk(fs_->mu);
    fs_->closes++;
    fs_->cv.notify_all();
    return {};
  }
  void Remove(Terminal* t) override {
    targets_.erase(t);
    last_.erase(t);
  }
  base::Result<portscan::PollResult<Terminal*>> Poll(std::span<Terminal* const> hints) override {
    std::unique_lock lk(fs_->mu);
    fs_->polls++;
    fs_->pollLog.push_back({fs_->clock->Monotonic() - fs_->start, !hints.empty()});
    fs_->inPoll = true;
    fs_->cv.notify_all();
    fs_->cv.wait(lk, [&] { return !fs_->hold; });
    fs_->inPoll = false;
    if (fs_->pollErr) return base::Unexpected(fs_->pollErr);
    portscan::PollResult<Terminal*> out;
    for (auto& [t, pid] : targets_) {
      const portscan::Result& r = fs_->shown[pid];
      auto& last = last_[t];
      if (last.first == r.Listeners && last.second == r.Unreadable) continue;
      last = {r.Listeners, r.Unreadable};
      out.Changes.push_back({t, r.Listeners, r.Unreadable});
    }
    return out;
  }

 private:
  std::shared_ptr<FakeSystem> fs_;
  std::map<Terminal*, int> targets_;
  std::map<Terminal*, std::pair<std::vector<portscan::Listener>, std::vector<int>>> last_;
};

struct Harness {
  base::FakeClock clock;
  std::shared_ptr<FakeSystem> fs = std::make_shared<FakeSystem>();
  std::mutex mu;
  std::condition_variable cv;
  int idles = 0;
  Duration lastWait{};
  std::unique_ptr<Watcher> w;

  explicit Harness(Options o = {}) {
    fs->clock = &clock;
    fs->start = clock.Monotonic();
    o.Clock = &clock;
    auto fsp = fs;
    o.NewTracker = [fsp]() -> std::unique_ptr<Tracker> {
      std::lock_guard lk(fsp->mu);
      fsp->trackers++;
      return std::make_unique<FakeTracker>(fsp);
    };
    o.Scan = [fsp](portscan::Scanner&, std::vector<portscan::Result> results,
                   std::span<const portscan::Target> targets) -> base::Result<std::vector<portscan::Result>> {
      std::lock_guard lk(fsp->mu);
      fsp->scans++;
      if (fsp->scanErr) return base::Unexpected(fsp->scanErr);
      for (const auto& t : targets) results.push_back(fsp->shown[t.PID]);
      return results;
    };
    o.OnIdle = [this](Duration d) {
      std::lock_guard lk(mu);
      idles++;
      lastWait = d;
      cv.notify_all();
    };
    w = std::make_unique<Watcher>(std::move(o));
  }

  int Idles() {
    std::lock_guard lk(mu);
    return idles;
  }
  // Waits for the loop to go idle after `after` idles; the wait it chose.
  Duration WaitIdle(int after) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return idles > after; })) << "the loop never went idle";
    return lastWait;
  }
  // Runs fn (which must wake the loop) and waits for the loop to go idle again.
  template <class F>
  Duration Do(F&& fn) {
    const int n = Idles();
    fn();
    return WaitIdle(n);
  }
  // Waits until the loop has stayed idle for a while (after several wake-ups).
  Duration Settle() {
    int n = Idles();
    for (;;) {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 150ms, [&] { return idles != n; }) && idles > 0) return lastWait;
      n = idles;
    }
  }
  // Advances to the loop's chosen wake-up and waits for it to go idle again.
  Duration Step() {
    Duration d;
    int n;
    {
      std::lock_guard lk(mu);
      d = lastWait;
      n = idles;
    }
    clock.Advance(d);
    return WaitIdle(n);
  }
  Duration Elapsed() const { return clock.Monotonic() - fs->start; }
  portscan::Target Target(int pid) { return portscan::Target{pid, 0, 0, nullptr}; }
};

TEST(NewSnapshot, UnmapsSortsDedupesAndKeepsFirstSeenOfTheSameHolder) {
  const WallTime t0 = WallTime(std::chrono::seconds(1000)), t1 = t0 + 5s;
  std::vector<portscan::Listener> first = {{v4(127, 0, 0, 1, 8080), 10}, {mapped(10, 0, 0, 1, 22), 11}};
  auto a = newSnapshot(first, {}, nullptr, t0);
  ASSERT_EQ(a->Listeners.size(), 2u);
  EXPECT_EQ(a->Listeners[0].AddrPort, v4(10, 0, 0, 1, 22));  // unmapped, and port 22 first
  EXPECT_EQ(a->Listeners[0].FirstSeen, t0);
  std::vector<portscan::Listener> second = {
      {v4(127, 0, 0, 1, 8080), 10}, {v4(127, 0, 0, 1, 8080), 12}, {v4(10, 0, 0, 1, 22), 99}, {v4(0, 0, 0, 0, 3000), 5}};
  auto b = newSnapshot(second, std::vector<int>{7}, a, t1);
  ASSERT_EQ(b->Listeners.size(), 3u);
  EXPECT_EQ(b->Listeners[0].AddrPort.port, 22);
  EXPECT_EQ(b->Listeners[0].FirstSeen, t1) << "another holder is a new sighting";
  EXPECT_EQ(b->Listeners[1].AddrPort.port, 3000);
  EXPECT_EQ(b->Listeners[2].PID, 10) << "the first of equal entries survives";
  EXPECT_EQ(b->Listeners[2].FirstSeen, t0);
  EXPECT_EQ(b->Unreadable, std::vector<int>{7});
  EXPECT_EQ(b->ScannedAt, t1);
}

TEST(Watcher, SnapshotBeforeAnyPollIsAOneOffScanReusedFor250ms) {
  Harness h;
  auto a = h.w->Watch(h.Target(1), {}, nullptr);
  h.Settle();
  EXPECT_EQ(h.fs->polls, 1);
  h.fs->Show(2, {{v4(127, 0, 0, 1, 3000), 20}});
  auto b = h.w->Watch(h.Target(2), {}, nullptr);
  auto s1 = b->Snapshot(base::Background());
  ASSERT_TRUE(s1) << s1.error().message();
  ASSERT_EQ((*s1)->Listeners.size(), 1u);
  EXPECT_EQ(h.fs->scans, 1);
  EXPECT_EQ(h.fs->polls, 1);
  h.clock.Advance(200ms);
  auto s2 = b->Snapshot(base::Background());
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, *s1) << "the same snapshot object";
  EXPECT_EQ(h.fs->scans, 1);
  auto cur = b->Current();
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(*cur, *s1);
  b->Close();
  a->Close();
}

TEST(Watcher, SnapshotsShareAPoll) {
  Harness h;
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  h.Settle();
  ASSERT_EQ(h.fs->polls, 1);
  // Right after a poll that started less than 250 ms ago: at once.
  auto now = t->Snapshot(base::Background());
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, EmptySnapshot());
  EXPECT_EQ(h.fs->polls, 1);

  h.clock.Advance(300ms);
  h.fs->Hold(true);
  h.fs->Show(1, {{v4(127, 0, 0, 1, 5000), 10}});
  auto first = std::async(std::launch::async, [&] { return t->Snapshot(base::Background()); });
  h.fs->WaitInPoll();
  h.clock.Advance(100ms);
  auto second = std::async(std::launch::async, [&] { return t->Snapshot(base::Background()); });
  std::this_thread::sleep_for(50ms);  // let the second caller join the poll in flight
  h.fs->Hold(false);
  auto r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  ASSERT_EQ((*r1)->Listeners.size(), 1u);
  EXPECT_EQ(h.fs->polls, 2);
  t->Close();
}

TEST(Watcher, FollowUpsAfterAHintedChange) {
  Harness h;
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  h.Settle();
  h.fs->pollLog.clear();
  h.Do([&] { t->HintChange(); });
  while (h.Elapsed() < 9s) h.Step();
  std::vector<Duration> hinted;
  for (auto [at, wasHinted] : h.fs->pollLog)
    if (wasHinted) hinted.push_back(at);
  EXPECT_EQ(hinted, (std::vector<Duration>{250ms, 500ms, 1s, 2s, 4s, 8s}));

  // A new hint restarts the series from that hint: the polls the first
  // series had at 2 s and 4 s do not come.
  h.fs->pollLog.clear();
  const Duration base = h.Elapsed();
  h.Do([&] { t->HintChange(); });
  while (h.Elapsed() < base + 1s) h.Step();
  h.Do([&] { t->HintChange(); });
  while (h.Elapsed() < base + 5500ms) h.Step();
  hinted.clear();
  for (auto [at, wasHinted] : h.fs->pollLog)
    if (wasHinted) hinted.push_back(at - base);
  EXPECT_EQ(hinted, (std::vector<Duration>{250ms, 500ms, 1s, 1250ms, 1500ms, 2s, 3s, 5s}));
  t->Close();
}

TEST(Watcher, NotificationsAreLimitedPerTerminal) {
  Harness h;
  std::mutex mu;
  std::vector<Duration> calls;
  auto t = h.w->Watch(h.Target(1), {}, [&] {
    std::lock_guard lk(mu);
    calls.push_back(h.Elapsed());
  });
  h.Settle();
  // Unreadable processes alone never notify a terminal that had no listener.
  h.fs->Show(1, {}, {42});
  h.Do([&] { t->Hint(); });
  h.Step();
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(t->Current().has_value());
  EXPECT_EQ((*t->Current())->Unreadable, std::vector<int>{42});

  const Duration base = h.Elapsed();
  for (uint16_t port : {3000, 3001, 3002}) {
    h.fs->Show(1, {{v4(127, 0, 0, 1, port), 10}});
    h.Do([&] { t->Hint(); });
    h.Step();
  }
  while (h.Elapsed() < base + 2s) h.Step();
  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], base + 250ms);
  EXPECT_EQ(calls[1], base + 1250ms);
  t->Close();
}

TEST(Watcher, NotificationsAreLimitedOverall) {
  Harness h;
  std::atomic<int> calls{0};
  std::vector<std::shared_ptr<Terminal>> ts;
  for (int i = 0; i < 150; i++) ts.push_back(h.w->Watch(h.Target(100 + i), {}, [&] { calls++; }));
  h.Settle();
  h.Step();  // a poll that answers for all of them
  for (int i = 0; i < 150; i++) h.fs->Show(100 + i, {{v4(127, 0, 0, 1, uint16_t(4000 + i)), 100 + i}});
  while (h.fs->polls < 3) h.Step();
  h.Settle();
  EXPECT_EQ(calls.load(), 100);
  const Duration base = h.Elapsed();
  while (calls.load() < 150) h.Step();
  EXPECT_LE(h.Elapsed() - base, 500ms);
  EXPECT_GE(h.Elapsed() - base, 490ms);
  for (auto& t : ts) t->Close();
}

TEST(Watcher, TheSweepBacksOffAndActivityResetsIt) {
  Harness h;
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  Duration wait = h.Settle();
  std::vector<Duration> waits;
  while (h.Elapsed() < 1500s) {
    wait = h.Step();
    if (waits.empty() || waits.back() != wait) waits.push_back(wait);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s}));
  h.clock.Advance(10s);
  EXPECT_EQ(h.Do([&] { t->NoteActivity(); }), 1s);
  // The wake-up polled at once (the last poll ended 10 s ago), and the
  // interval is 1 s again.
  EXPECT_EQ(h.Step(), 1s);
  t->Close();
}

// With no one to tell, the loop sleeps with no timer once the first poll
// has answered, hints and follow-ups included; snapshot requests still
// poll, and an observer brings the rest back.
TEST(Watcher, PollsNoOneAsksForRestWhileNoOneObserves) {
  Harness h(Options{.PollWhileObserved = true});
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  EXPECT_EQ(h.Settle(), Duration::max());
  EXPECT_EQ(h.fs->polls, 1);
  EXPECT_EQ(h.clock.Waiters(), 0) << "no timer is armed";
  t->HintChange();
  t->NoteActivity();
  h.clock.Advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.fs->polls, 1);
  EXPECT_EQ(h.clock.Waiters(), 0);
  auto snap = t->Snapshot(base::Background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(h.fs->polls, 2);
  EXPECT_EQ(h.Settle(), Duration::max());
  // A hint while no one observes polls once someone does.
  t->HintChange();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.fs->polls, 2);
  h.fs->pollLog.clear();
  EXPECT_EQ(h.Do([&] { h.w->SetObserved(true); }), 250ms);
  h.Step();
  ASSERT_EQ(h.fs->pollLog.size(), 1u);
  EXPECT_TRUE(h.fs->pollLog.front().second) << "a hinted poll";
  const int polls = h.fs->polls;
  EXPECT_EQ(h.Do([&] { h.w->SetObserved(false); }), Duration::max());
  h.clock.Advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.fs->polls, polls);
  t->Close();
}

// An observer that goes again before ObserveAfter has passed (a short
// command's connection) wakes nothing and polls nothing; one that stays
// brings the resting polls back once that time has passed.
TEST(Watcher, AnObserverCountsOnceItHasStayed) {
  Harness h(Options{.PollWhileObserved = true, .ObserveAfter = 1s});
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  EXPECT_EQ(h.Settle(), Duration::max());
  t->HintChange();
  std::this_thread::sleep_for(50ms);
  const int polls = h.fs->polls;
  const int idles = h.Idles();
  for (int i = 0; i < 20; ++i) {
    h.w->SetObserved(true);
    h.clock.Advance(10ms);
    h.w->SetObserved(false);
  }
  h.clock.Advance(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.fs->polls, polls) << "a passing observer polls nothing";
  EXPECT_EQ(h.Idles(), idles) << "a passing observer wakes no loop";
  h.w->SetObserved(true);
  h.clock.Advance(900ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.Idles(), idles) << "not yet";
  h.fs->pollLog.clear();
  h.Do([&] { h.clock.Advance(100ms); });
  ASSERT_FALSE(h.fs->pollLog.empty());
  EXPECT_TRUE(h.fs->pollLog.front().second) << "the hinted poll that waited";
  // Going is heard at once.
  EXPECT_EQ(h.Do([&] { h.w->SetObserved(false); }), Duration::max());
  t->Close();
}

TEST(Watcher, ClosingTheLastTerminalEndsTheLoop) {
  Harness h;
  std::atomic<int> calls{0};
  auto t = h.w->Watch(h.Target(1), {}, [&] { calls++; });
  h.Settle();
  t->End();
  t->End();
  {
    std::unique_lock lk(h.fs->mu);
    ASSERT_TRUE(h.fs->cv.wait_for(lk, 10s, [&] { return h.fs->closes == 1; }));
  }
  EXPECT_EQ(calls.load(), 1) << "one notification after End, even without listeners";
  auto s = t->Snapshot(base::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrProcessReaped));
  t->Close();
  s = t->Snapshot(base::Background());
  EXPECT_TRUE(base::Is(s.error(), ErrTerminalClosed));
  EXPECT_FALSE(t->Current().has_value());

  auto u = h.w->Watch(h.Target(2), {}, nullptr);
  h.Settle();
  EXPECT_EQ(h.fs->trackers, 2) << "a fresh tracker";
  u->Close();
}

TEST(Watcher, APollFailureKeepsSnapshotsAndReachesTheWaiters) {
  Harness h;
  h.fs->Show(1, {{v4(127, 0, 0, 1, 22), 10}});
  auto t = h.w->Watch(h.Target(1), {}, nullptr);
  h.Settle();
  auto before = t->Current();
  ASSERT_TRUE(before.has_value());
  {
    std::lock_guard lk(h.fs->mu);
    h.fs->pollErr = base::New("table unreadable");
  }
  h.clock.Advance(300ms);
  auto s = t->Snapshot(base::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table unreadable");
  ASSERT_TRUE(t->Current().has_value());
  EXPECT_EQ(*t->Current(), *before);
  {
    std::lock_guard lk(h.fs->mu);
    h.fs->pollErr = {};
  }
  h.Settle();
  const int n = h.Idles();
  auto pending = std::async(std::launch::async, [&] { return t->Snapshot(base::Background()); });
  EXPECT_EQ(h.WaitIdle(n), 250ms) << "the next caller waits for a new poll";
  h.Step();
  auto again = pending.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *before);
  t->Close();
}

TEST(Watcher, ReapedUnsupportedAndCancelled) {
  {
    Harness h;
    base::Signal reaped;
    auto t = h.w->Watch(h.Target(1), reaped, nullptr);
    h.Settle();
    reaped.Close();
    auto s = t->Snapshot(base::Background());
    EXPECT_TRUE(base::Is(s.error(), ErrProcessReaped));
    t->Close();
  }
  {
    Harness h;
    h.w->SetSupported([] { return false; });
    auto t = h.w->Watch(h.Target(1), {}, nullptr);
    auto s = t->Snapshot(base::Background());
    EXPECT_TRUE(base::Is(s.error(), portscan::ErrUnsupported));
    t->Close();
  }
  {
    Harness h;
    auto a = h.w->Watch(h.Target(1), {}, nullptr);
    h.Settle();
    h.fs->scanErr = portscan::ErrUnsupported;
    auto b = h.w->Watch(h.Target(2), {}, nullptr);
    auto s = b->Snapshot(base::Background());
    EXPECT_TRUE(base::Is(s.error(), portscan::ErrUnsupported));
    auto c = h.w->Watch(h.Target(3), {}, nullptr);
    EXPECT_TRUE(base::Is(c->Snapshot(base::Background()).error(), portscan::ErrUnsupported))
        << "the watcher stays unsupported";
    a->Close();
    b->Close();
    c->Close();
  }
  {
    Harness h;
    auto t = h.w->Watch(h.Target(1), {}, nullptr);
    h.Settle();
    h.clock.Advance(300ms);
    h.fs->Hold(true);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto r = std::async(std::launch::async, [&, c = ctx] { return t->Snapshot(c); });
    h.fs->WaitInPoll();
    cancel();
    auto s = r.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
    h.fs->Hold(false);
    t->Close();
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::portwatch
