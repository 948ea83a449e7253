/*
 * Keeps a count under a mutex, with a Signal that exists only while the count is above zero. The
 * waits all go through Zero, which hands out that signal or one already closed.
 */
#include "base/sync/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void WaitGroup::Add(int64_t n) {
  Signal to_close;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    int64_t before = count_;
    count_ += n;
    if (count_ < 0) {
      std::fprintf(stderr, "jov: WaitGroup count below zero\n");
      std::abort();
    }
    if (before == 0 && count_ > 0) {
      zero_.emplace();
    } else if (before > 0 && count_ == 0) {
      to_close = *zero_;
      zero_.reset();
      close = true;
    }
  }
  // Close runs on a local copy after unlocking, so it touches no member.
  if (close) to_close.Close();
}

void WaitGroup::Go(TaskFn fn) {
  Add(1);
  base::Go([this, fn = std::move(fn)]() mutable {
    fn();
    // Destroys the captures before Done, since a released waiter may free what they refer to.
    fn = nullptr;
    Done();
  });
}

SignalView WaitGroup::Zero() {
  std::lock_guard lock(mu_);
  if (zero_) return *zero_;
  static const Signal closed = [] {
    Signal s;
    s.Close();
    return s;
  }();
  return closed;
}

void WaitGroup::Wait() { Zero().Wait(); }

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) { return Zero().WaitFor(timeout); }

Error WaitGroup::Wait(const Context& ctx) {
  if (WaitAny({Zero(), ctx}) == 0) return {};
  return ctx.Err();
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace base
