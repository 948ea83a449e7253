#include "sdk/apiclient/keepalive.h"

#include <fmt/format.h>

#include "base/sync/context.h"

namespace sdk::apiclient {

KeepaliveSchedule KeepaliveSchedule::With(const Keepalive& o) const {
  KeepaliveSchedule s = *this;
  if (o.Interval > std::chrono::nanoseconds(0)) s.interval = o.Interval;
  if (o.Timeout > std::chrono::nanoseconds(0)) s.timeout = o.Timeout;
  return s;
}

KeepaliveWatch::KeepaliveWatch(Private, std::weak_ptr<Pinger> pinger, KeepaliveSchedule s, base::Clock& clock)
    : pinger_(std::move(pinger)),
      interval_(s.interval > std::chrono::nanoseconds(0) ? s.interval : kDefaultKeepaliveInterval),
      timeout_(s.timeout > std::chrono::nanoseconds(0) ? s.timeout : kDefaultKeepaliveTimeout),
      limit_(s.misses > 0 ? s.misses : kDefaultKeepaliveMisses),
      clock_(clock) {}

std::shared_ptr<KeepaliveWatch> KeepaliveWatch::Start(std::weak_ptr<Pinger> pinger, KeepaliveSchedule schedule,
                                                      base::Clock& clock) {
  auto w = std::make_shared<KeepaliveWatch>(Private{}, std::move(pinger), schedule, clock);
  w->self_ = w;
  std::lock_guard lock(w->mu_);
  w->last_seen_ = w->received_.load();
  w->interval_timer_ = clock.AfterFunc(w->interval_, [weak = w->self_] {
    if (auto w = weak.lock()) w->onInterval();
  });
  return w;
}

KeepaliveWatch::~KeepaliveWatch() { Stop(); }

void KeepaliveWatch::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  interval_timer_.Stop();
  timeout_timer_.Stop();
}

base::Error KeepaliveWatch::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void KeepaliveWatch::onInterval() {
  uint64_t attempt;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || pinging_) return;
    uint64_t seen = received_.load();
    if (seen != last_seen_) {
      last_seen_ = seen;
      misses_ = 0;
      interval_timer_.Reset(interval_);
      return;
    }
    attempt = ++attempt_;
    pinging_ = true;
    timeout_timer_ = clock_.AfterFunc(timeout_, [weak = self_, attempt] {
      if (auto w = weak.lock()) w->onPingDone(attempt, base::ErrDeadlineExceeded);
    });
  }
  auto pinger = pinger_.lock();
  if (!pinger) return;
  pinger->StartPing([weak = self_, attempt](base::Error err) {
    if (auto w = weak.lock()) w->onPingDone(attempt, std::move(err));
  });
}

void KeepaliveWatch::onPingDone(uint64_t attempt, base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !pinging_ || attempt != attempt_) return;
    pinging_ = false;
    timeout_timer_.Stop();
    uint64_t seen = received_.load();
    if (!err || seen != last_seen_) {
      last_seen_ = seen;
      misses_ = 0;
      interval_timer_.Reset(interval_);
      return;
    }
    ++misses_;
    if (misses_ < limit_) {
      interval_timer_.Reset(std::chrono::nanoseconds(0));
      return;
    }
    err_ = base::Errorf("server did not answer {} keepalive pings in a row: {}", misses_, err);
    stopped_ = true;
    interval_timer_.Stop();
  }
  if (auto pinger = pinger_.lock()) pinger->Drop();
}

}  // namespace sdk::apiclient
