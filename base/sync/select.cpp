#include "base/sync/select.h"

#include <array>
#include <atomic>
#include <optional>
#include <vector>

namespace base {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The waiting thread's side. A source notifies under its own lock, and
// the waiter unsubscribes from every source before it returns, which waits
// out a notify still running: the waker, on the waiter's stack, outlives
// every notify. Nothing here takes a lock, so a woken waiter does not first
// block on one its notifier still holds.
struct Waker {
  detail::Parker parker;
  std::atomic<int> fired{-1};  // the first notify's index
};

struct Node : detail::Watch {
  Waker* waker = nullptr;
  int index = 0;
  bool subscribed = false;
};

void Notify(detail::Watch* w) {
  auto* n = static_cast<Node*>(w);
  int none = -1;
  (void)n->waker->fired.compare_exchange_strong(none, n->index, std::memory_order_acq_rel);
  n->waker->parker.Unpark();
}

int WaitImpl(std::span<const Waitable> items, std::optional<SteadyTime> deadline) {
  if (int r = PollAny(items); r != kTimedOut) return r;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return kTimedOut;

  Waker waker;
  std::array<Node, 8> small;
  std::vector<Node> large;
  std::span<Node> nodes(small.data(), items.size() <= small.size() ? items.size() : 0);
  if (items.size() > small.size()) {
    large.resize(items.size());
    nodes = large;
  }

  int ready_now = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    detail::ReadySource* src = items[i].source();
    if (!src) continue;
    Node& n = nodes[i];
    n.notify = &Notify;
    n.waker = &waker;
    n.index = static_cast<int>(i);
    if (!src->Subscribe(&n)) {
      ready_now = static_cast<int>(i);
      break;
    }
    n.subscribed = true;
  }

  if (ready_now < 0) {
    // The parker spins before it sleeps, on this thread's budget.
    if (deadline) (void)waker.parker.ParkUntil(*deadline);
    else waker.parker.Park();
  }
  // Unsubscribing waits out any notify still running, so the waker may go
  // after this loop.
  const int fired = waker.fired.load(std::memory_order_acquire);
  for (size_t i = 0; i < items.size(); ++i) {
    if (nodes[i].subscribed) items[i].source()->Unsubscribe(&nodes[i]);
  }

  // The lowest ready index; else what woke us (a channel side that another
  // thread emptied again meanwhile: the caller's Try call will tell).
  if (int r = PollAny(items); r != kTimedOut) return r;
  if (ready_now >= 0) return ready_now;
  return fired >= 0 ? fired : kTimedOut;
}

std::optional<SteadyTime> DeadlineAfter(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout >= SteadyTime::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<SteadyTime::duration>(timeout);
}

}  // namespace

int PollAny(std::span<const Waitable> items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Ready()) return static_cast<int>(i);
  }
  return kTimedOut;
}
int PollAny(std::initializer_list<Waitable> items) { return PollAny(std::span<const Waitable>(items)); }

int WaitAny(std::span<const Waitable> items) { return WaitImpl(items, std::nullopt); }
int WaitAny(std::initializer_list<Waitable> items) { return WaitImpl(items, std::nullopt); }

int WaitAny(std::span<const Waitable> items, std::chrono::nanoseconds timeout) {
  return WaitImpl(items, DeadlineAfter(timeout));
}
int WaitAny(std::initializer_list<Waitable> items, std::chrono::nanoseconds timeout) {
  return WaitImpl(items, DeadlineAfter(timeout));
}

int WaitAny(std::span<const Waitable> items, std::chrono::nanoseconds timeout, Clock& clock) {
  if (int r = PollAny(items); r != kTimedOut) return r;
  if (timeout <= std::chrono::nanoseconds::zero()) return kTimedOut;
  Timer timer = clock.NewTimer(timeout);
  std::vector<Waitable> all(items.begin(), items.end());
  all.emplace_back(timer.Fired());
  int r = WaitImpl(all, std::nullopt);
  timer.Stop();
  return r == static_cast<int>(items.size()) ? kTimedOut : r;
}
int WaitAny(std::initializer_list<Waitable> items, std::chrono::nanoseconds timeout, Clock& clock) {
  return WaitAny(std::span<const Waitable>(items), timeout, clock);
}

}  // namespace base
