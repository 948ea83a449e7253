// The clock-jump watcher: while assertion output is on, the server compares
// once a second how far the wall clock moved with how far the boot-time
// clock moved, and reports a difference of more than a second.
//
// The boot-time clock (CLOCK_BOOTTIME) counts a suspend too, so waking from
// one is not taken for a jump of the wall clock.
#pragma once

#include <chrono>
#include <functional>

#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/time.h"

namespace internal::server::lifecycle::clockjump {

// The clocks the watcher reads, injected so tests can move them.
struct Clocks {
  // The wall-clock time.
  std::function<base::Time()> wall;
  // A clock that never jumps and counts suspends: time since some fixed point.
  std::function<std::chrono::nanoseconds()> boot;
  // Drives the one-second ticker.
  base::Clock* ticker = &base::SystemClock();
};

// The real clocks: base::Now and CLOCK_BOOTTIME.
Clocks SystemClocks();

struct clockReading {
  base::Time wall;
  std::chrono::nanoseconds mono{0};  // since the watcher started
};

class clockWatcher {
 public:
  clockWatcher(base::Logger logger, clockReading first) : logger_(std::move(logger)), prev_(first) {}
  // The jump: how much further the wall clock moved than the monotonic
  // one since the last reading (positive when the wall clock ran ahead).
  // More than a second either way hits the marker and is logged.
  std::chrono::nanoseconds observe(base::Time wall, std::chrono::nanoseconds mono);

 private:
  base::Logger logger_;
  clockReading prev_;
};

using StopFunc = std::function<void()>;

// watchClock starts the watcher's task; the returned function ends it and
// returns once the task has ended. Call it once.
StopFunc watchClock(const base::Context& ctx, const base::Logger& logger, Clocks clocks = SystemClocks());

}  // namespace internal::server::lifecycle::clockjump
