// The keepalive watch of one WebSocket: when the connection has been silent
// for an interval it pings, and after a run of unanswered pings it drops the
// connection, so a dead server is noticed (with the defaults within
// 120 s + 3 × 60 s = 300 s of the last message).
//
// The watch runs on timers of an injectable clock, not on a thread of its
// own: no thread is parked per connection, and tests drive it with FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/sync/clock.h"

namespace sdk::apiclient {

// Per-connection override of the client's keepalive schedule (WithKeepalive).
struct Keepalive {
  // How long a connection may stay silent before a ping; 0 or less keeps the client's value.
  std::chrono::nanoseconds Interval{0};
  // How long one ping may wait for its answer; 0 or less keeps the client's value.
  std::chrono::nanoseconds Timeout{0};
};

inline constexpr std::chrono::nanoseconds kDefaultKeepaliveInterval = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultKeepaliveTimeout = std::chrono::seconds(60);
inline constexpr int kDefaultKeepaliveMisses = 3;

// A client's schedule; values of 0 or less mean the defaults.
struct KeepaliveSchedule {
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds timeout{0};
  int misses = 0;

  // The schedule with o's positive values in place of these.
  KeepaliveSchedule With(const Keepalive& o) const;
};

// What the watch needs of its connection.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // Sends one ping. done runs once, on any thread (possibly before StartPing
  // returns): nil when the answer arrived, else why the ping failed.
  virtual void StartPing(std::move_only_function<void(base::Error)> done) = 0;
  // Drops the connection at once, without a close handshake.
  virtual void Drop() = 0;
};

class KeepaliveWatch {
 public:
  // Starts watching. The pinger is held weakly: once it is gone the watch does nothing.
  static std::shared_ptr<KeepaliveWatch> Start(std::weak_ptr<Pinger> pinger, KeepaliveSchedule schedule,
                                               base::Clock& clock = base::SystemClock());
  ~KeepaliveWatch();
  KeepaliveWatch(const KeepaliveWatch&) = delete;
  KeepaliveWatch& operator=(const KeepaliveWatch&) = delete;

  // Called by the reader once for every message received.
  void Received() { received_.fetch_add(1, std::memory_order_relaxed); }
  // Ends the watch; any number of calls from any thread.
  void Stop();
  // Why the watch gave up; nil while it has not.
  base::Error Err() const;

 private:
  struct Private {};

 public:
  KeepaliveWatch(Private, std::weak_ptr<Pinger> pinger, KeepaliveSchedule schedule, base::Clock& clock);

 private:
  void onInterval();
  void onPingDone(uint64_t attempt, base::Error err);

  std::weak_ptr<KeepaliveWatch> self_;
  std::weak_ptr<Pinger> pinger_;
  const std::chrono::nanoseconds interval_, timeout_;
  const int limit_;
  base::Clock& clock_;
  std::atomic<uint64_t> received_{0};

  mutable std::mutex mu_;
  bool stopped_ = false;
  base::Error err_;
  uint64_t last_seen_ = 0;
  int misses_ = 0;
  uint64_t attempt_ = 0;   // number of the ping in flight
  bool pinging_ = false;
  base::Timer interval_timer_;
  base::Timer timeout_timer_;
};

}  // namespace sdk::apiclient
