// Tickers: a value on a channel at a fixed period.
//
// A Ticker sends the clock's wall time on C() every period, counted from its
// start (or last Reset), until stopped. C() has capacity 1: when the reader
// falls behind, ticks are dropped rather than queued, as with Go's tickers.
//
//   base::Ticker tick(clock, 1s);
//   for (;;) {
//     if (base::WaitAny({ctx, tick.C().Readable()}) == 0) break;
//     if (tick.C().TryRecv()) Poll();
//   }
//
// The Ticker stops when the object is destroyed.
#pragma once

#include <chrono>
#include <memory>

#include "base/sync/chan.h"
#include "base/sync/clock.h"

namespace base {

class Ticker {
 public:
  // period must be positive (a smaller one is taken as 1ns).
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  explicit Ticker(std::chrono::nanoseconds period) : Ticker(SystemClock(), period) {}
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks.
  const Chan<Clock::WallTime>& C() const { return ch_; }
  // No more ticks (one may be buffered already).
  void Stop();
  // Restarts with a new period, counted from now.
  void Reset(std::chrono::nanoseconds period);

  struct State;

 private:
  Chan<Clock::WallTime> ch_{1};
  std::shared_ptr<State> st_;
};

}  // namespace base
