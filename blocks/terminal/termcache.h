// The terminal type every new terminal gets: decided once by examining the
// host, then kept for a minute and refreshed in the background, so a burst
// of creations (a session restore) examines the host once and never waits
// for a refresh.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/environ/environ.h"
#include "internal/terminfo/terminfo.h"

namespace blocks::terminal {

class TermCache : public std::enable_shared_from_this<TermCache> {
 public:
  using Examine = std::function<::internal::terminfo::Decision(
      const base::Context& ctx, const std::string& jov_term, const ::internal::environ::List& env)>;
  // The server's JOV_TERM value and environment at the time of asking.
  using HostEnv = std::function<std::pair<std::string, ::internal::environ::List>()>;

  static std::shared_ptr<TermCache> New(base::Clock& clock, Examine examine, HostEnv host);
  // The process-wide cache: the real clock, terminfo's Decide and the
  // process's environment.
  static const std::shared_ptr<TermCache>& Process();

  ::internal::terminfo::Decision Decide(const base::Context& ctx, const base::Logger& logger);

 private:
  TermCache(base::Clock& clock, Examine examine, HostEnv host)
      : clock_(clock), examine_(std::move(examine)), host_(std::move(host)) {}
  ::internal::terminfo::Decision examineHost(const base::Context& ctx);
  void recordLocked(::internal::terminfo::Decision d, const base::Logger& logger);

  base::Clock& clock_;
  Examine examine_;
  HostEnv host_;
  std::mutex mu_;
  ::internal::terminfo::Decision decision_;
  base::Clock::MonoTime expires_{};
  bool decided_ = false;
  bool refreshing_ = false;
};

}  // namespace blocks::terminal
