/*
 * Serves one cached TERM decision to all callers, guarded by mu_. The first Decide examines the
 * host while holding the lock; later calls return the cached decision, and one that finds it
 * expired also starts a background task. That task examines without the lock and takes it only to
 * record the result.
 */
#include "blocks/terminal/termcache.h"

#include "base/exec/exec.h"
#include "base/sync/task.h"

namespace blocks::terminal {

namespace terminfo = ::internal::terminfo;
using namespace std::chrono_literals;

std::shared_ptr<TermCache> TermCache::New(base::Clock& clock, Examine examine, HostEnv host) {
  return std::shared_ptr<TermCache>(new TermCache(clock, std::move(examine), std::move(host)));
}

const std::shared_ptr<TermCache>& TermCache::Process() {
  static const std::shared_ptr<TermCache> cache = New(
      base::SystemClock(),
      [](const base::Context& ctx, const std::string& jov_term, const ::internal::environ::List& env) {
        return terminfo::Decide(ctx, jov_term, env);
      },
      [] {
        auto env = base::Environ();
        return std::make_pair(::internal::environ::Get(env, "JOV_TERM").value_or(""), env);
      });
  return cache;
}

terminfo::Decision TermCache::examineHost(const base::Context& ctx) {
  // Asked anew for each examination, so a refresh sees the current environment. The result serves
  // every caller, so one caller's cancellation must not cut it short.
  auto [jov_term, env] = host_();
  return examine_(base::WithoutCancel(ctx), jov_term, env);
}

void TermCache::recordLocked(terminfo::Decision d, const base::Logger& logger) {
  // Has to be worked out before decision_ is overwritten; a refresh that finds the same Term logs
  // only at debug level.
  bool changed = !decided_ || d.Term != decision_.Term;
  decision_ = std::move(d);
  decided_ = true;
  expires_ = clock_.Monotonic() + 60s;
  base::Field guard;
  if (!decision_.Guard.empty()) guard = base::Field("ssh_guard", decision_.Guard.String());
  logger.Log(changed ? base::Level::kInfo : base::Level::kDebug, "terminal TERM decided",
             {{"term", decision_.Term}, {"reason", decision_.Reason}, {"mode", decision_.Mode}, guard});
}

terminfo::Decision TermCache::Decide(const base::Context& ctx, const base::Logger& logger) {
  std::lock_guard lk(mu_);
  if (!decided_) {
    // The first caller examines under the lock; the others wait for it.
    recordLocked(examineHost(ctx), logger);
    return decision_;
  }
  // During a refresh the old decision is still served, and refreshing_ stops a second one from
  // starting.
  if (clock_.Monotonic() < expires_ || refreshing_) return decision_;
  refreshing_ = true;
  base::Context quiet = base::WithoutCancel(ctx);
  base::Go("termcache-refresh", [self = shared_from_this(), quiet, logger] {
    terminfo::Decision d = self->examineHost(quiet);
    std::lock_guard lk(self->mu_);
    self->refreshing_ = false;
    self->recordLocked(std::move(d), logger);
  });
  return decision_;
}

}  // namespace blocks::terminal
