#include "internal/server/lifecycle/clockjump/clockjump.h"

#include <time.h>

#include <cstdlib>
#include <memory>

#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/sync/ticker.h"
#include "base/text/format.h"
#include "internal/antithesis/antithesis.h"

namespace internal::server::lifecycle::clockjump {
namespace {

using std::chrono::nanoseconds;

const antithesis::Marker kJump = antithesis::Reachable("the server's wall clock jumps by more than a second");
// Guidance has no effect in this build; it is declared with its location all the same.
[[maybe_unused]] const auto kBigJump = [] {
  auto n = antithesis::newNumeric<int64_t>(antithesis::kind::kSometimes, antithesis::comparison::kGreaterThan,
                                           "maximize", "the server's wall clock jumps by more than a minute");
  n.Step(1000);
  return n;
}();

}  // namespace

Clocks SystemClocks() {
  Clocks c;
  c.wall = [] { return base::Now(); };
  c.boot = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  };
  return c;
}

nanoseconds clockWatcher::observe(base::Time wall, nanoseconds mono) {
  const clockReading prev = prev_;
  prev_ = {wall, mono};
  const nanoseconds interval = mono - prev.mono;
  const nanoseconds jump = wall.Sub(prev.wall) - interval;
  if (jump <= std::chrono::seconds(1) && jump >= -std::chrono::seconds(1)) return jump;
  const std::string jump_text = base::FormatDuration(jump);
  const std::string before = prev.wall.FormatRFC3339Nano();
  const std::string after = wall.FormatRFC3339Nano();
  kJump.Hit([&] {
    return antithesis::DetailMap{
        {"direction", std::string(jump > nanoseconds(0) ? "forward" : "backward")},
        {"jump", jump_text},
        {"jump_millis", int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(jump).count()}},
        {"wall_before", before},
        {"wall_after", after},
        {"interval", base::FormatDuration(interval)},
    };
  });
  logger_.Info("the wall clock jumped", {"jump", jump_text}, {"wall_before", before}, {"wall_after", after});
  return jump;
}

StopFunc watchClock(const base::Context& ctx, const base::Logger& logger, Clocks clocks) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::Signal done;
  const nanoseconds start = clocks.boot();
  auto reading = [clocks, start] { return clockReading{clocks.wall(), clocks.boot() - start}; };
  auto watcher = std::make_shared<clockWatcher>(logger, reading());
  // The ticker is made before the task starts, so the first tick counts from
  // the first reading.
  auto ticker = std::make_shared<base::Ticker>(*clocks.ticker, std::chrono::seconds(1));
  base::Go("clock-jump", [wctx = wctx, done, reading, watcher, ticker]() mutable {
    while (ticker->C().Recv(wctx)) {
      const clockReading r = reading();
      watcher->observe(r.wall, r.mono);
    }
    ticker->Stop();
    // The ticker runs on the caller's clock: let go of it before the stop
    // function returns, or this task could touch a clock already destroyed.
    ticker.reset();
    done.Close();
  });
  return [cancel = cancel, done]() mutable {
    cancel();
    done.Wait();
  };
}

}  // namespace internal::server::lifecycle::clockjump
