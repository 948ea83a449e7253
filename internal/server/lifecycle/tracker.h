// The server's activity tracker: it counts the open control connections,
// watches the session registry, stops a server started with exit-when-empty
// once it has been idle for its grace period, decides whether an idle-only
// stop may proceed, and tells the run loop when the last control connection
// has gone during shutdown.
//
// Lock order: the tracker's mutex is taken before the registry's read lock
// (Activity), never after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {

// How long an accepted stop waits for the caller's connection to close.
inline constexpr std::chrono::seconds kStopDrainWait{1};

// What the tracker reads of the session registry: the number of live
// sessions, sessions held for undo, being created and being closed, and a
// signal that closes at the next change of any of them.
class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual std::pair<int, base::SignalView> Activity() const = 0;
};

// "the server has 2 sessions and 1 other client connection".
base::Error busyError(int sessions, int connections);

class activityTracker {
 public:
  activityTracker(std::shared_ptr<const ActivitySource> sessions, std::function<void()> cancel, base::Signal drained,
                  base::Clock& clock = base::SystemClock());
  ~activityTracker();
  activityTracker(const activityTracker&) = delete;
  activityTracker& operator=(const activityTracker&) = delete;

  // A control connection starts; it runs under the returned context, which
  // is already cancelled when the tracker is closing.
  base::Context controlOpened(const base::Context& ctx);
  void controlClosed(const base::Context& ctx);
  void enableIdleShutdown(std::chrono::nanoseconds grace);
  // The stop controller of the server.stop method.
  base::Error Stop(const base::Context& ctx, const sdk::apitypes::ServerStopInput& input);
  void beginShutdown();
  // How many tracked control connections remain when ctx ends; 0 once drained.
  int waitForControls(const base::Context& ctx);
  // Re-evaluates the idle timer on every activity change while ctx lasts.
  void watchSessions(const base::Context& ctx);

  base::SignalView drained() const { return drained_; }
  // For tests.
  bool idleTimerArmed() const;
  int controls() const;

 private:
  void stopIdleTimerLocked();
  base::SignalView updateIdleTimerLocked();
  void idleExpired(uint64_t generation);
  void closeLocked();

  std::shared_ptr<const ActivitySource> sessions_;
  std::function<void()> cancel_;
  base::Signal drained_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::chrono::nanoseconds idleGrace_{0};
  int controls_ = 0;
  bool closing_ = false;
  bool timerArmed_ = false;
  base::Timer idleTimer_;
  base::SignalView sessionChanged_;
  uint64_t timerGeneration_ = 0;
};

}  // namespace internal::server::lifecycle
