// Keeps the listening ports of every terminal up to date with as little
// scanning as possible.
//
// One Watcher serves all terminals of the process. Each terminal registers
// with Watch and gets a Terminal through which it asks for a fresh Snapshot,
// reads the current one and reports activity. The watcher's own loop task
// polls a portscan Tracker holding every live terminal: in the background,
// at an interval that grows while nothing happens, and sooner after hints.
// It calls a terminal's change callback, at a limited rate, when the
// terminal's snapshot changes. A caller that needs an answer before any poll
// has answered for its terminal gets a one-off scan.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "blocks/terminal/internal/portscan/portscan.h"
#include "blocks/terminal/internal/portscan/tracker.h"

namespace blocks::terminal::internal::portwatch {

using Duration = std::chrono::nanoseconds;
using WallTime = base::Clock::WallTime;
using MonoTime = base::Clock::MonoTime;

extern const base::Sentinel ErrTerminalClosed;  // "portwatch: terminal closed"
extern const base::Sentinel ErrProcessReaped;   // "portwatch: terminal's process was reaped"
extern const base::Sentinel ErrNotTracked;      // "portwatch: terminal not tracked"

struct Listener {
  portscan::AddrPort AddrPort;  // a mapped IPv4 address is stored as plain IPv4
  int PID = 0;
  WallTime FirstSeen{};
  bool operator==(const Listener&) const = default;
};

// A snapshot is never changed once made; a terminal's stored one is replaced
// only when its content changes, so its identity tells whether anything did.
struct Snapshot {
  std::vector<Listener> Listeners;  // by port, then address; one per address and port
  std::vector<int> Unreadable;      // ascending
  WallTime ScannedAt{};
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The snapshot readers get when a terminal has nothing: always the same object.
const SnapshotPtr& EmptySnapshot();

class Terminal;

// Tracker is what the loop polls; portscan's Tracker keyed by Terminal fits.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual base::Error Add(Terminal* t, portscan::Target target) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<portscan::PollResult<Terminal*>> Poll(std::span<Terminal* const> hints) = 0;
  virtual void Remove(Terminal* t) = 0;
};

// portscan's Tracker keyed by Terminal, made with opts.
std::unique_ptr<Tracker> NewScanTracker(portscan::Options opts = {});

using ScanFunc = std::function<base::Result<std::vector<portscan::Result>>(
    portscan::Scanner& scanner, std::vector<portscan::Result> results, std::span<const portscan::Target> targets)>;

// Options: a zero or negative value takes the default.
struct Options {
  base::Clock* Clock = nullptr;                           // the system clock
  std::function<std::unique_ptr<Tracker>()> NewTracker;  // portscan's Tracker
  ScanFunc Scan;                                          // Scanner::Scan
  Duration SweepStart{};                                  // 1 s
  Duration SweepHold{};                                   // 60 s
  Duration SweepMax{};                                    // 300 s
  bool IgnorePollCost = false;
  Duration NotifyInterval{};  // 1 s
  double NotifyRate = 0;      // 100 per second
  // Called with the wait before the loop sleeps; Duration::max() when it
  // sleeps until woken.
  std::function<void(Duration)> OnIdle;
  // Polls that no caller waits for (background sweeps, hints and their
  // follow-ups) only while SetObserved(true) holds: with no one to tell of a
  // change, a terminal's ports are looked at when asked for alone.
  bool PollWhileObserved = false;
  // With PollWhileObserved: an observer counts once it has stayed this
  // long, so that one that comes and goes at once (the connection of a
  // short command) wakes nothing. Zero: at once.
  Duration ObserveAfter{};
};

class Watcher;

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  // A snapshot from a scan that started less than 250 ms before the call,
  // or later, waiting for one if needed.
  base::Result<SnapshotPtr> Snapshot(const base::Context& ctx);
  // Never waits; absent until a poll or a successful one-off scan answered.
  std::optional<SnapshotPtr> Current();
  // A change is likely.
  void Hint();
  // As Hint, and polls again 250 ms, 500 ms, 1 s, 2 s, 4 s and 8 s later.
  void HintChange();
  // Something happened in the terminal.
  void NoteActivity();
  // The terminal's child has ended.
  void End();
  // The terminal is gone.
  void Close();
  const portscan::Target& Target() const { return target_; }

  struct Job;
  Terminal(Watcher* w, portscan::Target target, base::SignalView reaped, std::function<void()> changed);

 private:
  friend class Watcher;
  bool reapedNow() const { return reaped_.IsClosed(); }

  Watcher* w_;
  portscan::Target target_;
  base::SignalView reaped_;
  std::function<void()> changed_;
  // Guarded by the watcher's lock.
  SnapshotPtr snap_;
  bool answered_ = false;
  bool hasScan_ = false;
  MonoTime scannedAt_{};
  base::Error scanErr_;
  base::Error addErr_;
  std::shared_ptr<Job> job_;
  bool queued_ = false;
  bool hinted_ = false;
  bool notified_ = false;
  MonoTime notifiedAt_{};
  MonoTime notifyAt_{};
  int heapIndex_ = -1;
  bool sawListeners_ = false;
  bool ended_ = false;
  bool closed_ = false;
  size_t followPos_ = 0;  // from 1; 0 when none
  // Loop task only.
  bool tracked_ = false;
};

class Watcher {
 public:
  Watcher();
  explicit Watcher(Options opts);
  // Waits for the loop task to end; terminals still watched are failed.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Registers a terminal. reaped closes once its child has been reaped;
  // changed (may be empty) runs on the loop task when a notification is due.
  std::shared_ptr<Terminal> Watch(portscan::Target target, base::SignalView reaped, std::function<void()> changed);

  // For tests: whether scanning is possible (default portscan::Supported).
  void SetSupported(std::function<bool()> f);

  // Whether someone would hear of changes (see PollWhileObserved and
  // ObserveAfter). Quick: it takes the watcher's own lock, and under it
  // the clock's to arm or stop a timer.
  void SetObserved(bool observed);

 private:
  friend class Terminal;
  using TermPtr = std::shared_ptr<Terminal>;
  struct PollGroup {
    base::Signal done;
    base::Error err;
  };
  struct SyncOp {
    TermPtr t;
    bool want;
  };
  struct FollowUp {
    TermPtr t;
    MonoTime from;
    int step;
  };

  MonoTime now() const { return clock_->Monotonic(); }
  void observedLocked(bool observed);
  base::Error stateErrLocked(const Terminal* t) const;
  bool resetSweepLocked(MonoTime now);
  void wakeLocked();
  void startOrWakeLocked();
  void queueLocked(Terminal* t);
  void addHintLocked(Terminal* t);
  std::shared_ptr<PollGroup> groupLocked();
  Duration lastCostLocked() const;
  Duration sweepLocked() const;
  MonoTime nextPollLocked(MonoTime now) const;
  bool restsLocked() const;
  std::optional<Duration> waitLocked(MonoTime now) const;
  void refillLocked(MonoTime now);
  void dueLocked(MonoTime now);
  void followUpsLocked(MonoTime now);
  bool storeLocked(Terminal* t, SnapshotPtr snap, MonoTime now);
  void scheduleLocked(Terminal* t, bool force, MonoTime now);
  void dropLocked(Terminal* t, const base::Error& err);
  void exitLocked();
  bool idleLocked() const;

  void run();
  void sync();
  void poll(bool background, MonoTime start, WallTime wallStart);
  void scanBatch(std::vector<std::shared_ptr<Terminal::Job>>& batch);

  // The notification heap, ordered by due time.
  void notifyPush(Terminal* t);
  void notifyRemove(Terminal* t);
  void notifyUp(size_t i);
  void notifyDown(size_t i);
  void notifySwap(size_t i, size_t j);
  // The follow-up heap, ordered by the due time of the current step.
  static MonoTime followDue(const FollowUp& f);
  void followStart(Terminal* t, MonoTime now);
  void followRemove(Terminal* t);
  void followPop();
  void followUp(size_t i);
  void followDown(size_t i);
  void followSwap(size_t i, size_t j);

  Options opts_;
  base::Clock* clock_;
  std::function<bool()> supported_;

  std::mutex mu_;
  std::condition_variable stopped_;
  bool running_ = false;
  bool stopping_ = false;
  bool observed_ = false;
  bool wantObserved_ = false;  // as last set; observed_ follows it after ObserveAfter
  // The ObserveAfter timer's way back to the watcher, cut when it goes.
  struct ObserveGate {
    std::mutex mu;
    Watcher* w = nullptr;
  };
  std::shared_ptr<ObserveGate> observeGate_;
  base::Timer observeTimer_;
  bool hasObserveTimer_ = false;
  base::Signal wake_;
  bool unsupported_ = false;
  int watched_ = 0;
  std::vector<TermPtr> pending_;
  std::vector<TermPtr> hints_;
  std::vector<std::shared_ptr<Terminal::Job>> jobs_;
  std::shared_ptr<PollGroup> next_, current_;
  MonoTime pollStart_{};
  bool hasLast_ = false;
  MonoTime lastStart_{}, lastEnd_{};
  base::Error lastErr_;
  Duration readTime_{};
  Duration sweep_{};
  bool hasEvent_ = false;
  MonoTime lastEvent_{};
  std::vector<TermPtr> notify_;
  double tokens_ = 0;
  MonoTime tokensAt_{};
  std::vector<FollowUp> follow_;

  // The loop task alone.
  std::unique_ptr<Tracker> tracker_;
  std::unordered_map<Terminal*, TermPtr> trackedSet_;
  std::vector<TermPtr> fresh_;
  std::vector<Terminal*> pollHints_;
  std::vector<SyncOp> syncBatch_;
  std::vector<TermPtr> deliver_;
  portscan::Scanner scanner_;
  std::vector<portscan::Result> results_;
  std::vector<portscan::Target> targets_;
  base::Timer timer_;
  bool hasTimer_ = false;
};

// The delays of the follow-up polls after a hinted change, from the hint.
inline constexpr std::chrono::milliseconds kFollowDelays[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};

// newSnapshot makes a snapshot of scanned lists at start, keeping FirstSeen
// of the listeners prev already had with the same pid.
SnapshotPtr newSnapshot(std::span<const portscan::Listener> listeners, std::span<const int> unreadable,
                        const SnapshotPtr& prev, WallTime start);

}  // namespace blocks::terminal::internal::portwatch
