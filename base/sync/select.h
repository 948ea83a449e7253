// Waiting for the first of several things.
//
// WaitAny blocks until one of its items is ready and returns that item's
// index. An item is a Waitable: a Signal or SignalView (ready once closed), a
// Context (ready once done), a channel's Readable() or Writable() side, a
// Future's Done(), a Timer's Fired(). When several are ready, the lowest
// index wins, so list the one that should take priority (usually the
// context) first.
//
//   switch (base::WaitAny({ctx, stop, ch.Readable()}, 5s)) {
//     case 0: return ctx.Err();
//     case 1: return base::Error();
//     case 2: if (auto v = ch.TryRecv()) Handle(*v); break;
//     case base::kTimedOut: ...
//   }
//
// Readiness of a channel is a snapshot, not a reservation: with several
// receivers, another one may take the value first, so TryRecv after WaitAny
// must allow for ErrWouldBlock and wait again. A channel's sides are ready
// only for operations that can complete at once (a value is buffered or a
// sender is blocked in Send; a receiver is blocked in Recv or there is room);
// two sides that both only wait in WaitAny never meet on a capacity-0
// channel, so at least one side should use Send or Recv.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace base {

// Something WaitAny can wait for. A default Waitable is never ready.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const SignalView& s) : source_(s.state()) {}  // NOLINT: implicit by design
  Waitable(const Context& ctx) : Waitable(ctx.Done()) {}  // NOLINT
  explicit Waitable(std::shared_ptr<detail::ReadySource> source) : source_(std::move(source)) {}

  // Whether it is ready now.
  bool Ready() const { return source_ && source_->Ready(); }
  detail::ReadySource* source() const { return source_.get(); }

 private:
  std::shared_ptr<detail::ReadySource> source_;
};

// Returned by WaitAny and PollAny when nothing became ready.
inline constexpr int kTimedOut = -1;

// Blocks until an item is ready; its index. Items that can never be ready
// (or an empty list) block for good.
int WaitAny(std::span<const Waitable> items);
int WaitAny(std::initializer_list<Waitable> items);
// As above, giving up after timeout (real time): kTimedOut.
int WaitAny(std::span<const Waitable> items, std::chrono::nanoseconds timeout);
int WaitAny(std::initializer_list<Waitable> items, std::chrono::nanoseconds timeout);
// As above, with the timeout measured on clock (a FakeClock times out in Advance).
int WaitAny(std::span<const Waitable> items, std::chrono::nanoseconds timeout, Clock& clock);
int WaitAny(std::initializer_list<Waitable> items, std::chrono::nanoseconds timeout, Clock& clock);
// The lowest index that is ready now, or kTimedOut; never blocks.
int PollAny(std::span<const Waitable> items);
int PollAny(std::initializer_list<Waitable> items);

}  // namespace base
