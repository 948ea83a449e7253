// Keepalive: a ping schedule against a peer that can be pinged, which
// declares the peer lost after a number of unanswered pings in a row. A ping
// that fails while the connection was busy (ErrPingBusy) is no miss.
//
// Run blocks its task; Loop runs the same schedule on clock timers and ping
// completions, so an idle connection parks no thread for it.
//
//   auto loop = keepalive::Loop::Start(ctx, pinger, sched, clock, [](base::Error lost) { ... });
//   ...
//   loop->Stop();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"

namespace internal::keepalive {

struct Schedule {
  std::chrono::nanoseconds Interval{0};  // between an answered ping and the next; <= 0: 120 s
  std::chrono::nanoseconds Timeout{0};   // one ping's allowance; <= 0: 60 s
  int Misses = 0;                        // unanswered pings in a row that lose the peer; <= 0: 3
  // The schedule with the defaults in place of non-positive members.
  Schedule Normalized() const;
};

inline constexpr base::Sentinel ErrPingBusy{"keepalive: ping unanswered while the connection was busy"};

// Pinger sends one ping and waits for its answer until ctx ends.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual base::Error Ping(const base::Context& ctx) = 0;
};

// AsyncPinger sends one ping and calls done once, with nil for its answer
// or the failure (also when ctx ends first). done may run on any thread.
class AsyncPinger {
 public:
  virtual ~AsyncPinger() = default;
  virtual void StartPing(const base::Context& ctx, std::move_only_function<void(base::Error)> done) = 0;
};

// Runs until ctx ends (nil) or the peer is lost:
// "keepalive: peer did not answer %d pings in a row: %w".
base::Error Run(const base::Context& ctx, Pinger& pinger, Schedule schedule, base::Clock& clock = base::SystemClock());

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // lost is called once, with Run's error, unless ctx ends or Stop comes first.
  static std::shared_ptr<Loop> Start(const base::Context& ctx, std::shared_ptr<AsyncPinger> pinger, Schedule schedule,
                                     base::Clock& clock, std::function<void(base::Error)> lost);
  // Ends the loop; no ping starts and lost is not called after it returns.
  void Stop();

  Loop(const base::Context& ctx, std::shared_ptr<AsyncPinger> pinger, Schedule schedule, base::Clock& clock,
       std::function<void(base::Error)> lost);

 private:
  void ping();
  void answered(base::Error err);

  base::Context ctx_;
  std::shared_ptr<AsyncPinger> pinger_;
  Schedule sched_;
  base::Clock& clock_;
  std::function<void(base::Error)> lost_;
  std::mutex mu_;
  bool stopped_ = false;
  int misses_ = 0;
  base::Timer timer_;
  base::CancelFunc ping_cancel_;
  base::AfterFuncHandle watch_;
};

}  // namespace internal::keepalive
