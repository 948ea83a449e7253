/*
 * Serves many terminals from one background task that keeps a tracker in step with them, polls it
 * at a pace set by activity and cost, and answers callers waiting for a snapshot. Callers change
 * state under the Watcher's mu_ and close wake_. The loop then collects its work under that lock,
 * runs scans, tracker calls and callbacks without it, and takes it again to store results. Until a
 * poll has answered for a terminal, Snapshot uses a one-off scan job; afterwards it relies on
 * polls. The task starts with Watch and ends once nothing is left to watch or notify.
 */
#include "blocks/terminal/internal/portwatch/portwatch.h"

#include <algorithm>

#include "base/sync/select.h"
#include "base/sync/task.h"

namespace blocks::terminal::internal::portwatch {

using namespace std::chrono_literals;

// Never destroyed: the shared watcher's task may still run while the
// process exits and its statics go.
constinit const base::Sentinel ErrTerminalClosed{"portwatch: terminal closed"};
constinit const base::Sentinel ErrProcessReaped{"portwatch: terminal's process was reaped"};
constinit const base::Sentinel ErrNotTracked{"portwatch: terminal not tracked"};

namespace {

// Measured from the start of a scan, not its end: a scan begun less than this long ago may answer
// Snapshot without a new one.
constexpr Duration kFresh = 250ms;
// The shortest pause from the end of one poll to the next, even when callers are waiting.
constexpr Duration kMinPollGap = 250ms;
constexpr size_t kHeapKeep = 64;

// Keys the tracker by bare pointer, so something else must keep each Terminal alive while it is
// registered; trackedSet_ does.
class scanTracker final : public Tracker {
 public:
  scanTracker() = default;
  explicit scanTracker(portscan::Options opts) : tr_(std::move(opts)) {}
  base::Error Add(Terminal* t, portscan::Target target) override { return tr_.Add(t, std::move(target)); }
  base::Error Close() override { return tr_.Close(); }
  base::Result<portscan::PollResult<Terminal*>> Poll(std::span<Terminal* const> hints) override {
    return tr_.Poll(hints);
  }
  void Remove(Terminal* t) override { tr_.Remove(t); }

 private:
  portscan::Tracker<Terminal*> tr_;
};

// ScannedAt is left out, so a rescan that finds the same is no change. Null equals only null,
// which is why storeLocked turns an empty snapshot into null before comparing.
bool sameSnapshot(const SnapshotPtr& a, const SnapshotPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Listeners == b->Listeners && a->Unreadable == b->Unreadable;
}

void unmap(portscan::AddrPort& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.v6 || !std::equal(prefix, prefix + 12, a.bytes.begin())) return;
  std::array<uint8_t, 16> b{};
  std::copy(a.bytes.begin() + 12, a.bytes.end(), b.begin());
  a.bytes = b;
  a.v6 = false;
  a.zone.clear();
}

template <class V>
void releaseIfEmpty(V& v) {
  // Swapping with a fresh vector gives the memory back, which clear() would not do. Up to 64
  // entries of capacity are kept to spare new allocations.
  if (v.empty() && v.capacity() > kHeapKeep) V().swap(v);
}

}  // namespace

std::unique_ptr<Tracker> NewScanTracker(portscan::Options opts) {
  return std::make_unique<scanTracker>(std::move(opts));
}

const SnapshotPtr& EmptySnapshot() {
  // Allocated once and never freed, so the reference stays valid even while statics are destroyed
  // at exit.
  static const SnapshotPtr* empty = new SnapshotPtr(std::make_shared<const Snapshot>());
  return *empty;
}

// Builds a list sorted by address with one entry per address, and carries FirstSeen over from
// prev. A listener keeps its time only if both address and PID match; a new process on the same
// port starts again at start.
SnapshotPtr newSnapshot(std::span<const portscan::Listener> listeners, std::span<const int> unreadable,
                        const SnapshotPtr& prev, WallTime start) {
  auto s = std::make_shared<Snapshot>();
  s->ScannedAt = start;
  s->Listeners.reserve(listeners.size());
  for (const auto& l : listeners) {
    Listener n{l.Addr, l.PID, start};
    // Must come before the sort, since it changes the address that sorting and merging compare.
    unmap(n.AddrPort);
    s->Listeners.push_back(std::move(n));
  }
  auto less = [](const Listener& a, const Listener& b) { return portscan::compareAddrPort(a.AddrPort, b.AddrPort) < 0; };
  // Stable, so of several entries with one address the one the scan gave first survives the unique
  // below.
  std::stable_sort(s->Listeners.begin(), s->Listeners.end(), less);
  s->Listeners.erase(std::unique(s->Listeners.begin(), s->Listeners.end(),
                                 [](const Listener& a, const Listener& b) {
                                   return portscan::compareAddrPort(a.AddrPort, b.AddrPort) == 0;
                                 }),
                     s->Listeners.end());
  s->Unreadable.assign(unreadable.begin(), unreadable.end());
  if (prev) {
    for (auto& l : s->Listeners) {
      // Binary search works because prev came out of this function too and is sorted by the same
      // order.
      auto it = std::lower_bound(prev->Listeners.begin(), prev->Listeners.end(), l, less);
      if (it != prev->Listeners.end() && portscan::compareAddrPort(it->AddrPort, l.AddrPort) == 0 && it->PID == l.PID)
        l.FirstSeen = it->FirstSeen;
    }
  }
  return s;
}

// One scan request, shared by all Snapshot callers that wait on the same terminal. snap and err
// are written before done closes and read only after it, so waiters need no lock. index is the
// place in the batch's targets_, or -1 if the process was already reaped.
struct Terminal::Job {
  std::shared_ptr<Terminal> t;
  base::Signal done;
  SnapshotPtr snap;
  base::Error err;
  int index = -1;
};

// Keeps a bare pointer to the Watcher, whose mutex the methods lock, so the Watcher must outlive
// calls on its terminals.
Terminal::Terminal(Watcher* w, portscan::Target target, base::SignalView reaped, std::function<void()> changed)
    : w_(w), target_(std::move(target)), reaped_(std::move(reaped)), changed_(std::move(changed)) {}

// ---- Watcher: construction and registration ----

Watcher::Watcher() : Watcher(Options{}) {}

Watcher::Watcher(Options opts) : opts_(std::move(opts)) {
  clock_ = opts_.Clock ? opts_.Clock : &base::SystemClock();
  if (!opts_.NewTracker) opts_.NewTracker = [] { return std::make_unique<scanTracker>(); };
  if (!opts_.Scan)
    opts_.Scan = [](portscan::Scanner& s, std::vector<portscan::Result> r, std::span<const portscan::Target> t) {
      return s.Scan(std::move(r), t);
    };
  if (opts_.SweepStart <= Duration::zero()) opts_.SweepStart = 1s;
  if (opts_.SweepHold <= Duration::zero()) opts_.SweepHold = 60s;
  if (opts_.SweepMax <= Duration::zero()) opts_.SweepMax = 300s;
  if (opts_.NotifyInterval <= Duration::zero()) opts_.NotifyInterval = 1s;
  // Written as a negation so that NaN also falls back to 100, along with zero and negative rates.
  if (!(opts_.NotifyRate > 0)) opts_.NotifyRate = 100;
  supported_ = portscan::Supported;
  // Shared with the timer callback, which can fire after the Watcher has gone and then finds w
  // null.
  observeGate_ = std::make_shared<ObserveGate>();
  observeGate_->w = this;
  // Starts with a full bucket, so a burst of up to NotifyRate notifications can go out at once.
  tokens_ = opts_.NotifyRate;
  tokensAt_ = now();
}

Watcher::~Watcher() {
  {
    // Waits out a timer callback in progress and turns later ones into no-ops. It must be done
    // before taking mu_: the callback locks the gate and then mu_, and the reverse order could
    // deadlock.
    std::lock_guard gl(observeGate_->mu);
    observeGate_->w = nullptr;
  }
  std::unique_lock lk(mu_);
  if (hasObserveTimer_) observeTimer_.Stop();
  stopping_ = true;
  wakeLocked();
  // The task uses this object until it clears running_, so destruction has to wait for that.
  stopped_.wait(lk, [&] { return !running_; });
}

void Watcher::SetSupported(std::function<bool()> f) {
  std::lock_guard lk(mu_);
  supported_ = std::move(f);
}

void Watcher::SetObserved(bool observed) {
  std::lock_guard lk(mu_);
  // Compares with the wanted state, not the one in effect, so repeating true during the delay does
  // not restart it.
  if (wantObserved_ == observed) return;
  wantObserved_ = observed;
  if (observed && opts_.ObserveAfter > Duration::zero()) {
    // Arming or stopping a timer wakes no thread; the loop hears of the
    // observer only if it stays.
    if (hasObserveTimer_) {
      observeTimer_.Reset(opts_.ObserveAfter);
    } else {
      observeTimer_ = clock_->AfterFunc(opts_.ObserveAfter, [gate = observeGate_] {
        std::lock_guard gl(gate->mu);
        if (!gate->w) return;
        std::lock_guard wl(gate->w->mu_);
        // The observer may have left between the timer firing and the lock being taken.
        if (gate->w->wantObserved_) gate->w->observedLocked(true);
      });
      hasObserveTimer_ = true;
    }
    return;
  }
  if (hasObserveTimer_) observeTimer_.Stop();
  observedLocked(observed);
}

void Watcher::observedLocked(bool observed) {
  if (observed_ == observed) return;
  observed_ = observed;
  // The loop works out its wait again: polls that rested may be due now.
  if (running_) wakeLocked();
}

// If scanning is unsupported, the terminal comes back already ended and is not counted in
// watched_, and its calls report ErrUnsupported. That verdict sticks for later calls.
std::shared_ptr<Terminal> Watcher::Watch(portscan::Target target, base::SignalView reaped,
                                         std::function<void()> changed) {
  auto t = std::make_shared<Terminal>(this, std::move(target), std::move(reaped), std::move(changed));
  std::lock_guard lk(mu_);
  if (!unsupported_ && supported_ && !supported_()) unsupported_ = true;
  if (unsupported_) {
    t->ended_ = true;
    return t;
  }
  watched_++;
  resetSweepLocked(now());
  queueLocked(t.get());
  startOrWakeLocked();
  return t;
}

// ---- Small pieces under the lock ----

base::Error Watcher::stateErrLocked(const Terminal* t) const {
  // The order matters: a terminal made while unsupported also has ended_ set, so testing ended_
  // first would report a reaped process instead.
  if (t->closed_) return ErrTerminalClosed;
  if (unsupported_) return portscan::ErrUnsupported;
  if (t->ended_ || t->reapedNow()) return ErrProcessReaped;
  return t->addErr_;
}

Duration Watcher::sweepLocked() const { return sweep_ == Duration::zero() ? opts_.SweepStart : sweep_; }

// Returns to the shortest sweep and tells whether the wait had grown, so callers need wake the
// loop only then. lastEvent_ moves only forward, as callers and polls may bring their times out of
// order.
bool Watcher::resetSweepLocked(MonoTime n) {
  const bool grown = sweepLocked() > opts_.SweepStart;
  sweep_ = Duration::zero();
  if (!hasEvent_ || n > lastEvent_) lastEvent_ = n;
  hasEvent_ = true;
  return grown;
}

// The signal stays closed until the loop replaces it, so a wake sent before the loop goes to sleep
// is not lost.
void Watcher::wakeLocked() { wake_.Close(); }

void Watcher::startOrWakeLocked() {
  if (running_) {
    wakeLocked();
    return;
  }
  // Set under the lock before the task starts, so a second Watch wakes this task instead of
  // starting another.
  running_ = true;
  base::Go("portwatch", [this] { run(); });
}

// Queues the terminal, not an operation: the loop looks at its state when it drains the queue, so
// Watch followed quickly by Close ends in one entry with the final state.
void Watcher::queueLocked(Terminal* t) {
  if (t->queued_) return;
  t->queued_ = true;
  pending_.push_back(t->shared_from_this());
}

void Watcher::addHintLocked(Terminal* t) {
  if (t->hinted_) return;
  t->hinted_ = true;
  const bool wasEmpty = hints_.empty();
  hints_.push_back(t->shared_from_this());
  // Only the first hint can bring the next poll forward; more of them leave the due time alone.
  // While polls rest, the hint is kept but the loop sleeps on.
  if (wasEmpty && !restsLocked()) wakeLocked();
}

std::shared_ptr<Watcher::PollGroup> Watcher::groupLocked() {
  if (!next_) next_ = std::make_shared<PollGroup>();
  return next_;
}

Duration Watcher::lastCostLocked() const { return std::max(readTime_, Duration(lastEnd_ - lastStart_)); }

// Picks the pause by who wants the poll. With a last cost of 10ms and default options, waiting
// callers get 250ms, hints max(250ms, 50 * 10ms) = 500ms, and a background sweep max(1s, 200 *
// 10ms) = 2s. Costly scans thus run less often, with the cost part of a sweep capped at SweepMax.
MonoTime Watcher::nextPollLocked(MonoTime n) const {
  if (!hasLast_) return n;
  if (next_) return lastEnd_ + kMinPollGap;
  const Duration cost = lastCostLocked();
  if (!hints_.empty()) return lastEnd_ + (opts_.IgnorePollCost ? kMinPollGap : std::max(kMinPollGap, 50 * cost));
  Duration d = std::max(kMinPollGap, sweepLocked());
  if (!opts_.IgnorePollCost) d = std::max(d, std::min(Duration(200 * cost), opts_.SweepMax));
  return lastEnd_ + d;
}

// Polls that no caller waits for wait for someone to tell; the first does
// not, since it answers for the terminals registered so far.
bool Watcher::restsLocked() const { return opts_.PollWhileObserved && !observed_ && hasLast_ && !next_; }

// Gives the time to the earliest due poll, follow-up or notification; no value means sleep until
// woken.
std::optional<Duration> Watcher::waitLocked(MonoTime n) const {
  std::optional<MonoTime> at;
  auto earlier = [&](MonoTime m) {
    if (!at || m < *at) at = m;
  };
  if (watched_ > 0 && !restsLocked()) {
    earlier(nextPollLocked(n));
    if (hints_.empty() && !follow_.empty()) earlier(followDue(follow_.front()));
  }
  if (!notify_.empty()) {
    MonoTime due = notify_.front()->notifyAt_;
    if (tokens_ < 1) {
      // Rounded up, or the loop could wake just before a whole token is there. With half a token
      // left and a rate of 100, the wait is 5ms.
      const auto refill = std::chrono::ceil<Duration>(std::chrono::duration<double>((1 - tokens_) / opts_.NotifyRate));
      due = std::max(due, tokensAt_ + refill);
    }
    earlier(due);
  }
  // Nothing due: the loop sleeps until woken.
  if (!at) return std::nullopt;
  // Work already overdue would give zero or less; the 1ms floor keeps the loop from spinning.
  return std::max(Duration(*at - n), Duration(1ms));
}

// Token bucket: 20ms at a rate of 100 adds 2 tokens, and the total never passes NotifyRate.
void Watcher::refillLocked(MonoTime n) {
  const double secs = std::chrono::duration<double>(n - tokensAt_).count();
  if (secs > 0) tokens_ = std::min(opts_.NotifyRate, tokens_ + secs * opts_.NotifyRate);
  tokensAt_ = n;
}

void Watcher::dueLocked(MonoTime n) {
  refillLocked(n);
  while (!notify_.empty() && notify_.front()->notifyAt_ <= n && tokens_ >= 1) {
    tokens_ -= 1;
    // This copy keeps the terminal alive, since notifyRemove drops the heap's reference and then
    // still writes to it.
    TermPtr t = notify_.front();
    notifyRemove(t.get());
    t->notified_ = true;
    t->notifiedAt_ = n;
    deliver_.push_back(std::move(t));
  }
}

// Turns each due step into a hint. If several steps of one terminal are overdue they are used up
// in one call, and addHintLocked merges them into a single hint.
void Watcher::followUpsLocked(MonoTime n) {
  while (!follow_.empty() && followDue(follow_.front()) <= n) {
    FollowUp& f = follow_.front();
    Terminal* t = f.t.get();
    if (stateErrLocked(t)) {
      followPop();
      continue;
    }
    addHintLocked(t);
    if (f.step >= int(std::size(kFollowDelays)) - 1) {
      followPop();
    } else {
      f.step++;
      followDown(0);
    }
  }
}

// Returns whether the snapshot differs from the stored one. sawListeners_ is never cleared here,
// so a terminal that once had listeners is also notified when they all go.
bool Watcher::storeLocked(Terminal* t, SnapshotPtr snap, MonoTime n) {
  if (snap && snap->Listeners.empty() && snap->Unreadable.empty()) snap = nullptr;
  if (sameSnapshot(t->snap_, snap)) return false;
  t->snap_ = std::move(snap);
  if (t->snap_ && !t->snap_->Listeners.empty()) t->sawListeners_ = true;
  scheduleLocked(t, false, n);
  return true;
}

// A terminal already in the heap is left there, so several changes lead to one callback. With a 1s
// interval, a change at 10.3s after a callback at 10.0s is due at 11.0s. force skips the test for
// listeners seen, as End needs.
void Watcher::scheduleLocked(Terminal* t, bool force, MonoTime n) {
  if (!t->changed_ || t->closed_ || t->heapIndex_ >= 0) return;
  if (!force && !t->sawListeners_) return;
  MonoTime due = n;
  if (t->notified_ && t->notifiedAt_ + opts_.NotifyInterval >= n) due = t->notifiedAt_ + opts_.NotifyInterval;
  t->notifyAt_ = due;
  notifyPush(t);
}

// Forgets the answers and releases waiting callers with err. If the job is already in a running
// batch, scanBatch sees that job_ no longer matches and leaves it alone.
void Watcher::dropLocked(Terminal* t, const base::Error& err) {
  t->snap_ = nullptr;
  t->answered_ = false;
  t->hasScan_ = false;
  t->scanErr_ = {};
  if (auto job = std::move(t->job_)) {
    t->job_ = nullptr;
    std::erase(jobs_, job);
    job->err = err;
    job->done.Close();
  }
}

// A pending notification keeps the task alive after the last terminal has ended, so its callback
// still goes out.
bool Watcher::idleLocked() const { return unsupported_ || stopping_ || (watched_ == 0 && notify_.empty()); }

// Releases the waiters and resets timing and queues, so that the next task starts as if new; with
// hasLast_ false its first poll is due at once.
void Watcher::exitLocked() {
  const base::Error err = unsupported_ ? portscan::ErrUnsupported : ErrTerminalClosed;
  for (auto& job : jobs_) {
    if (job->t->job_ == job) job->t->job_ = nullptr;
    job->err = err;
    job->done.Close();
  }
  jobs_.clear();
  if (next_) {
    next_->err = err;
    next_->done.Close();
    next_ = nullptr;
  }
  // The flags have to be cleared with the list, or queueLocked would take the terminal for queued
  // and skip it from then on.
  for (auto& t : pending_) t->queued_ = false;
  pending_.clear();
  for (auto& t : hints_) t->hinted_ = false;
  hints_.clear();
  for (auto& t : notify_) t->heapIndex_ = -1;
  notify_.clear();
  for (auto& f : follow_) f.t->followPos_ = 0;
  follow_.clear();
  releaseIfEmpty(notify_);
  releaseIfEmpty(follow_);
  fresh_.clear();
  hasLast_ = false;
  lastStart_ = lastEnd_ = MonoTime{};
  lastErr_ = {};
  readTime_ = Duration::zero();
  sweep_ = Duration::zero();
  hasEvent_ = false;
  lastEvent_ = MonoTime{};
}

// ---- The notification heap ----

void Watcher::notifySwap(size_t i, size_t j) {
  std::swap(notify_[i], notify_[j]);
  notify_[i]->heapIndex_ = int(i);
  notify_[j]->heapIndex_ = int(j);
}

void Watcher::notifyUp(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!(notify_[i]->notifyAt_ < notify_[p]->notifyAt_)) break;
    notifySwap(i, p);
    i = p;
  }
}

// The heap has its earliest notifyAt_ at index 0; the children of i are 2i+1 and 2i+2, and the
// earlier one moves up.
void Watcher::notifyDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, m = i;
    if (l < notify_.size() && notify_[l]->notifyAt_ < notify_[m]->notifyAt_) m = l;
    if (l + 1 < notify_.size() && notify_[l + 1]->notifyAt_ < notify_[m]->notifyAt_) m = l + 1;
    if (m == i) return;
    notifySwap(i, m);
    i = m;
  }
}

void Watcher::notifyPush(Terminal* t) {
  t->heapIndex_ = int(notify_.size());
  notify_.push_back(t->shared_from_this());
  notifyUp(notify_.size() - 1);
}

void Watcher::notifyRemove(Terminal* t) {
  if (t->heapIndex_ < 0) return;
  const size_t i = size_t(t->heapIndex_), last = notify_.size() - 1;
  if (i != last) notifySwap(i, last);
  notify_.pop_back();
  t->heapIndex_ = -1;
  if (i < notify_.size()) {
    // The entry moved into the hole comes from another branch and may belong lower or higher, so
    // both directions are tried; at most one moves it.
    notifyDown(i);
    notifyUp(i);
  }
  releaseIfEmpty(notify_);
}

// ---- The follow-up heap ----

MonoTime Watcher::followDue(const FollowUp& f) { return f.from + kFollowDelays[f.step]; }

// followPos_ is the index plus one, so 0 means not in the heap, unlike heapIndex_, which uses -1.
void Watcher::followSwap(size_t i, size_t j) {
  std::swap(follow_[i], follow_[j]);
  follow_[i].t->followPos_ = i + 1;
  follow_[j].t->followPos_ = j + 1;
}

void Watcher::followUp(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!(followDue(follow_[i]) < followDue(follow_[p]))) break;
    followSwap(i, p);
    i = p;
  }
}

void Watcher::followDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, m = i;
    if (l < follow_.size() && followDue(follow_[l]) < followDue(follow_[m])) m = l;
    if (l + 1 < follow_.size() && followDue(follow_[l + 1]) < followDue(follow_[m])) m = l + 1;
    if (m == i) return;
    followSwap(i, m);
    i = m;
  }
}

// Starts the delays from the first step, or restarts them if the terminal is already here. A
// restart can move the due time either way, hence both sifts.
void Watcher::followStart(Terminal* t, MonoTime n) {
  if (t->followPos_ > 0) {
    const size_t i = t->followPos_ - 1;
    follow_[i].from = n;
    follow_[i].step = 0;
    followDown(i);
    followUp(i);
    return;
  }
  follow_.push_back({t->shared_from_this(), n, 0});
  t->followPos_ = follow_.size();
  followUp(follow_.size() - 1);
}

void Watcher::followRemove(Terminal* t) {
  if (t->followPos_ == 0) return;
  const size_t i = t->followPos_ - 1, last = follow_.size() - 1;
  if (i != last) followSwap(i, last);
  follow_.pop_back();
  t->followPos_ = 0;
  if (i < follow_.size()) {
    followDown(i);
    followUp(i);
  }
  releaseIfEmpty(follow_);
}

void Watcher::followPop() { followRemove(follow_.front().t.get()); }

// ---- The loop ----

void Watcher::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (idleLocked()) {
      exitLocked();
      // Moved out under the lock but closed and released after unlocking, so neither the tracker
      // nor a Terminal's destruction runs with mu_ held.
      auto tracker = std::move(tracker_);
      tracker_ = nullptr;
      for (auto& [p, t] : trackedSet_) t->tracked_ = false;
      auto tracked = std::move(trackedSet_);
      trackedSet_.clear();
      lk.unlock();
      if (tracker) (void)tracker->Close();
      tracker.reset();
      tracked.clear();
      if (hasTimer_) timer_.Stop();
      lk.lock();
      // A Watch during the unlocked stretch saw running_ still true and only woke the task, so
      // idleness is checked again before giving up.
      if (idleLocked()) {
        running_ = false;
        stopped_.notify_all();
        return;
      }
      continue;
    }
    const MonoTime n = now();
    for (auto& t : pending_) {
      t->queued_ = false;
      syncBatch_.push_back({t, !t->closed_ && !t->ended_ && !t->reapedNow()});
    }
    pending_.clear();
    dueLocked(n);
    if (!restsLocked()) followUpsLocked(n);
    std::vector<std::shared_ptr<Terminal::Job>> batch;
    bool doPoll = false, background = false;
    MonoTime start{};
    WallTime wallStart{};
    // One-off jobs go first because a caller is waiting on them; a poll that is also due gets its
    // turn on the next pass.
    if (!jobs_.empty()) {
      batch = std::move(jobs_);
      jobs_.clear();
    } else if (watched_ > 0 && !restsLocked() && nextPollLocked(n) <= n) {
      for (auto& t : hints_) {
        t->hinted_ = false;
        pollHints_.push_back(t.get());
      }
      // The terminals stay alive through trackedSet_ or pending_ while the
      // poll names them; an untracked one is simply not in the tracker.
      hints_.clear();
      // From here new callers either join this poll through current_, if it is young enough, or
      // open a new group for the one after.
      current_ = std::move(next_);
      next_ = nullptr;
      // Only a poll with no waiter and no hint counts towards lengthening the sweep.
      background = !current_ && pollHints_.empty();
      pollStart_ = n;
      start = n;
      wallStart = clock_->Now();
      doPoll = true;
    }
    if (syncBatch_.empty() && deliver_.empty() && batch.empty() && !doPoll) {
      const std::optional<Duration> wait = waitLocked(n);
      // Replaced in the same locked stretch that worked out the wait, so a later state change
      // closes the very signal the loop is about to wait on.
      if (wake_.IsClosed()) wake_ = base::Signal();
      base::SignalView wake = wake_;
      lk.unlock();
      if (!wait) {
        if (hasTimer_) timer_.Stop();
        if (opts_.OnIdle) opts_.OnIdle(Duration::max());
        base::WaitAny({wake});
        lk.lock();
        continue;
      }
      if (!hasTimer_) {
        timer_ = clock_->NewTimer(*wait);
        hasTimer_ = true;
      } else {
        timer_.Reset(*wait);
      }
      if (opts_.OnIdle) opts_.OnIdle(*wait);
      base::WaitAny({timer_.Fired(), wake});
      lk.lock();
      continue;
    }
    lk.unlock();
    // Goes before any poll, so that terminals registered this turn are included and ended ones are
    // gone.
    sync();
    // Called without mu_, so a callback may use methods such as Current that lock it.
    for (auto& t : deliver_)
      if (t->changed_) t->changed_();
    deliver_.clear();
    if (!batch.empty()) scanBatch(batch);
    if (doPoll) poll(background, start, wallStart);
    lk.lock();
  }
}

// Brings the tracker in line with each terminal's wanted state. It runs unlocked because the loop
// task alone touches the tracker and tracked_; addErr_ is read by callers and so is written under
// mu_.
void Watcher::sync() {
  if (syncBatch_.empty()) return;
  if (!tracker_) tracker_ = opts_.NewTracker();
  for (auto& op : syncBatch_) {
    Terminal* t = op.t.get();
    if (op.want && !t->tracked_) {
      if (auto err = tracker_->Add(t, t->target_)) {
        std::lock_guard lk(mu_);
        t->addErr_ = err;
        continue;
      }
      t->tracked_ = true;
      trackedSet_[t] = op.t;
      // A terminal without listeners yields no Change, so it is remembered here for poll to mark
      // as answered.
      fresh_.push_back(op.t);
    } else if (!op.want && t->tracked_) {
      tracker_->Remove(t);
      t->tracked_ = false;
      std::erase(fresh_, op.t);
      trackedSet_.erase(t);
    }
  }
  syncBatch_.clear();
}

void Watcher::poll(bool background, MonoTime start, WallTime wallStart) {
  base::Result<portscan::PollResult<Terminal*>> res = base::Unexpected(ErrNotTracked);
  if (tracker_) {
    res = tracker_->Poll(pollHints_);
  } else {
    // With no tracker made yet there is nothing to scan; an empty success lets the waiting callers
    // go.
    res = portscan::PollResult<Terminal*>{};
  }
  // Taken before the lock, so time spent waiting for mu_ does not count as poll cost.
  const MonoTime end = now();
  pollHints_.clear();
  std::lock_guard lk(mu_);
  lastStart_ = start;
  lastEnd_ = end;
  hasLast_ = true;
  lastErr_ = res ? base::Error() : res.error();
  auto group = std::move(current_);
  current_ = nullptr;
  // Stored snapshots and fresh_ are kept for the next successful poll, while lastErr_ stops
  // Snapshot from passing the old data off as fresh.
  if (!res) {
    if (base::Is(res.error(), portscan::ErrUnsupported)) unsupported_ = true;
    if (group) {
      group->err = res.error();
      group->done.Close();
    }
    return;
  }
  readTime_ = res->ReadTime;
  bool changed = false;
  for (auto& ch : res->Changes) {
    auto it = trackedSet_.find(ch.Key);
    if (it == trackedSet_.end()) continue;
    Terminal* t = it->second.get();
    if (t->closed_ || t->ended_) continue;
    // Its results may no longer describe its process, so they are dropped and sync is left to
    // unregister it.
    if (t->reapedNow()) {
      queueLocked(t);
      continue;
    }
    t->answered_ = true;
    if (storeLocked(t, newSnapshot(ch.Listeners, ch.Unreadable, t->snap_, wallStart), end)) changed = true;
  }
  for (auto& t : fresh_)
    if (!t->answered_ && !t->closed_ && !t->ended_ && !t->reapedNow()) t->answered_ = true;
  fresh_.clear();
  if (changed) {
    resetSweepLocked(end);
  } else if (background && hasEvent_ && end - lastEvent_ >= opts_.SweepHold) {
    sweep_ = std::min(2 * sweepLocked(), opts_.SweepMax);
  }
  if (group) group->done.Close();
}

// Scans the targets of a batch in one call and answers each job from the result at its index.
// Terminals already reaped are left out of the scan.
void Watcher::scanBatch(std::vector<std::shared_ptr<Terminal::Job>>& batch) {
  targets_.clear();
  for (auto& job : batch) {
    if (job->t->reapedNow()) {
      job->index = -1;
      continue;
    }
    job->index = int(targets_.size());
    targets_.push_back(job->t->target_);
  }
  MonoTime start{};
  WallTime wallStart{};
  base::Error scanErr;
  if (!targets_.empty()) {
    start = now();
    wallStart = clock_->Now();
    results_.clear();
    auto res = opts_.Scan(scanner_, std::move(results_), targets_);
    if (res) {
      results_ = std::move(*res);
    } else {
      results_.clear();
      scanErr = res.error();
    }
  }
  std::lock_guard lk(mu_);
  if (scanErr && base::Is(scanErr, portscan::ErrUnsupported)) unsupported_ = true;
  for (auto& job : batch) {
    Terminal* t = job->t.get();
    // End or Close dropped this job during the scan and has already answered it.
    if (t->job_ != job) continue;
    t->job_ = nullptr;
    base::Error err;
    if (job->index < 0 || t->reapedNow()) {
      job->err = ErrProcessReaped;
    } else if (scanErr || size_t(job->index) >= results_.size() || results_[size_t(job->index)].Err) {
      // An error of the whole scan comes first, then a missing result, then the terminal's own. It
      // is remembered with the scan's start, so callers within kFresh get the same error without a
      // rescan.
      err = scanErr ? scanErr
            : size_t(job->index) >= results_.size()
                ? base::Errorf("portwatch: scan gave {} results for {} targets", results_.size(), targets_.size())
                : results_[size_t(job->index)].Err;
      job->err = err;
      t->scanErr_ = err;
      t->scannedAt_ = start;
      t->hasScan_ = true;
    } else if (t->answered_) {
      job->snap = t->snap_ ? t->snap_ : EmptySnapshot();
    } else {
      const auto& r = results_[size_t(job->index)];
      storeLocked(t, newSnapshot(r.Listeners, r.Unreadable, t->snap_, wallStart), now());
      t->scannedAt_ = start;
      t->scanErr_ = {};
      t->hasScan_ = true;
      job->snap = t->snap_ ? t->snap_ : EmptySnapshot();
    }
    job->done.Close();
  }
  batch.clear();
}

// ---- Terminal ----

base::Result<SnapshotPtr> Terminal::Snapshot(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  Watcher* w = w_;
  std::shared_ptr<Job> job;
  std::shared_ptr<Watcher::PollGroup> group;
  {
    std::lock_guard lk(w->mu_);
    if (auto err = w->stateErrLocked(this)) return base::Unexpected(err);
    const MonoTime n = w->now();
    // The loop may be in a long sleep worked out from the grown sweep, so it has to work out its
    // wait again.
    if (w->resetSweepLocked(n)) w->wakeLocked();
    if (answered_) {
      if (w->hasLast_ && !w->lastErr_ && n - w->lastStart_ < kFresh) return snap_ ? snap_ : EmptySnapshot();
      // A poll already running is joined only if it began under 250ms ago; otherwise the caller
      // waits for the next, which is sure to start after this call.
      if (w->current_ && n - w->pollStart_ < kFresh) {
        group = w->current_;
      } else {
        group = w->groupLocked();
        w->addHintLocked(this);
      }
    } else {
      if (hasScan_ && n - scannedAt_ < kFresh) {
        if (scanErr_) return base::Unexpected(scanErr_);
        return snap_ ? snap_ : EmptySnapshot();
      }
      // Later callers share the job already queued, so many of them cost one scan.
      if (!job_) {
        job_ = std::make_shared<Job>();
        job_->t = shared_from_this();
        w->jobs_.push_back(job_);
      }
      job = job_;
    }
    w->wakeLocked();
  }
  base::SignalView done = job ? base::SignalView(job->done) : base::SignalView(group->done);
  // The context comes first in the list, so index 0 means it ended before the answer came. The job
  // or group carries on for its other waiters.
  if (base::WaitAny({ctx, done}) == 0) return base::Unexpected(ctx.Err());
  if (job) {
    if (job->err) return base::Unexpected(job->err);
    return job->snap ? job->snap : EmptySnapshot();
  }
  if (group->err) return base::Unexpected(group->err);
  std::lock_guard lk(w->mu_);
  // The terminal may have ended or closed while this caller waited without the lock.
  if (auto err = w->stateErrLocked(this)) return base::Unexpected(err);
  if (!answered_) return base::Unexpected(ErrNotTracked);
  return snap_ ? snap_ : EmptySnapshot();
}

// Never starts a scan. No value means that nothing is known yet or the terminal is over; an empty
// snapshot means a scan found nothing.
std::optional<SnapshotPtr> Terminal::Current() {
  std::lock_guard lk(w_->mu_);
  if (w_->stateErrLocked(this)) return std::nullopt;
  if (!answered_ && !(hasScan_ && !scanErr_)) return std::nullopt;
  return snap_ ? snap_ : EmptySnapshot();
}

void Terminal::Hint() {
  std::lock_guard lk(w_->mu_);
  if (w_->stateErrLocked(this)) return;
  w_->resetSweepLocked(w_->now());
  w_->addHintLocked(this);
}

// Besides the hint for a poll soon, starts the series of delayed hints, which catches listeners
// that open some time after the change.
void Terminal::HintChange() {
  std::lock_guard lk(w_->mu_);
  if (w_->stateErrLocked(this)) return;
  const MonoTime n = w_->now();
  w_->resetSweepLocked(n);
  w_->addHintLocked(this);
  w_->followStart(this, n);
  // The new follow-up may be due before the loop's present wait ends.
  if (!w_->restsLocked()) w_->wakeLocked();
}

// Only restores the short sweep; unlike Hint it does not ask for a poll.
void Terminal::NoteActivity() {
  std::lock_guard lk(w_->mu_);
  if (w_->stateErrLocked(this)) return;
  if (w_->resetSweepLocked(w_->now()) && !w_->restsLocked()) w_->wakeLocked();
}

// Clears the snapshot first and then forces a notification, so the callback runs even if no
// listeners were ever seen, and finds the terminal ended.
void Terminal::End() {
  std::lock_guard lk(w_->mu_);
  if (ended_ || closed_) return;
  ended_ = true;
  w_->watched_--;
  w_->dropLocked(this, ErrProcessReaped);
  w_->followRemove(this);
  w_->scheduleLocked(this, true, w_->now());
  // Without a running task nothing is tracked, and an entry would sit in pending_ with nobody to
  // drain it.
  if (w_->running_) w_->queueLocked(this);
  w_->wakeLocked();
}

// Unlike End, cancels a notification still in the heap, but does not wait for one the loop has
// already taken for delivery. After End, watched_ is not lowered a second time.
void Terminal::Close() {
  std::lock_guard lk(w_->mu_);
  if (closed_) return;
  closed_ = true;
  if (!ended_) {
    ended_ = true;
    w_->watched_--;
  }
  w_->dropLocked(this, ErrTerminalClosed);
  w_->notifyRemove(this);
  w_->followRemove(this);
  if (w_->running_) w_->queueLocked(this);
  w_->wakeLocked();
}

}  // namespace blocks::terminal::internal::portwatch
