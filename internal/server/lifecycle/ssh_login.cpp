#include "internal/server/lifecycle/ssh_login.h"

#include <map>

#include <fmt/format.h>

#include "base/random.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"

namespace internal::server::lifecycle {

constinit const base::Sentinel ErrSSHConnClosed{"use of closed network connection"};

namespace {

// One semaphore per destination, made on first use and never removed; its
// buffered values are the places taken.
base::Chan<int> LoginPlaces(const std::string& destination) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, base::Chan<int>>();
  std::lock_guard lock(mu);
  auto it = table->find(destination);
  if (it == table->end()) it = table->emplace(destination, base::Chan<int>(kSSHLoginsPerHost)).first;
  return it->second;
}

sshLoginRelease PlaceRelease(const base::Chan<int>& places) {
  return sshLoginRelease([places] { (void)places.TryRecv(); });
}

uint64_t UniformInclusive(const std::function<uint64_t(uint64_t)>& random, uint64_t n) {
  if (random) return random(n);
  return base::RandomIntN(n + 1);
}

}  // namespace

sshLoginRelease::sshLoginRelease(std::function<void()> free) : st_(std::make_shared<State>()) {
  st_->free = std::move(free);
}

void sshLoginRelease::operator()() const {
  if (!st_) return;
  std::call_once(st_->once, [this] {
    if (st_->free) st_->free();
  });
}

base::Result<sshLoginRelease> acquireSSHLogin(const base::Context& ctx, const std::string& destination,
                                             const sshtunnel::Share* share, base::Clock& clock) {
  if (share != nullptr && share->Joinable()) {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    return sshLoginRelease();
  }
  base::Chan<int> places = LoginPlaces(destination);
  if (!places.TrySend(0)) return PlaceRelease(places);
  base::Timer timer = clock.NewTimer(kSSHLoginPlaceWait);
  while (true) {
    const int got = base::WaitAny({places.Writable(), ctx, timer.Fired()});
    if (got == 0) {
      if (!places.TrySend(0)) {
        timer.Stop();
        return PlaceRelease(places);
      }
      continue;  // another login took the place first
    }
    timer.Stop();
    if (got == 1) return base::Unexpected(ctx.Err());
    return sshLoginRelease();
  }
}

std::pair<const sshtunnel::Error*, bool> asDroppedLogin(const base::Error& err) {
  const auto* e = base::As<sshtunnel::Error>(err);
  return {e, e != nullptr && e->DroppedBeforeLogin()};
}

std::string sshLoginDroppedError::message() const {
  return fmt::format(
      "{} (the host dropped all {} tries before the login, most likely because too many ssh logins to it were in "
      "progress at once)",
      Err.message(), Tries);
}

base::Error sshBackoff::wait(const base::Context& ctx, base::SignalView stop, const base::Error& dropped) {
  ++tries;
  if (start == base::Clock::MonoTime{}) start = clock->Monotonic();
  delay = delay.count() == 0 ? std::chrono::nanoseconds(kSSHBackoffBase)
                             : std::min<std::chrono::nanoseconds>(delay * 2, kSSHBackoffMax);
  const auto wait_for =
      std::chrono::nanoseconds(delay.count() / 2 + int64_t(UniformInclusive(random, uint64_t(delay.count()))));
  if (clock->Since(start) + wait_for > kSSHBackoffBudget) {
    return base::MakeError<sshLoginDroppedError>(tries, dropped);
  }
  base::Timer timer = clock->NewTimer(wait_for);
  const int got = base::WaitAny({stop, ctx, timer.Fired()});
  timer.Stop();
  if (got == 0) return ErrSSHConnClosed;
  if (got == 1) return ctx.Err();
  return {};
}

base::Result<std::string> sshOutputWithRetry(const base::Context& ctx, const base::Logger& log,
                                             const sshtunnel::Command& cmd, const sshRetrySeams& seams) {
  sshBackoff backoff{.clock = seams.clock, .random = seams.random};
  while (true) {
    auto release = acquireSSHLogin(ctx, cmd.Destination, cmd.Share.get(), *seams.clock);
    if (!release) return base::Unexpected(release.error());
    base::Result<std::string> out = seams.output ? seams.output(ctx, cmd) : cmd.Output(ctx);
    (*release)();
    if (out) return out;
    auto [sshErr, dropped] = asDroppedLogin(out.error());
    if (!dropped) return out;
    log.Debug("ssh host dropped the login, trying again", {"destination", cmd.Destination},
              {"error", out.error().message()});
    if (auto err = backoff.wait(ctx, base::SignalView(), base::Error(out.error()))) return base::Unexpected(err);
  }
}

}  // namespace internal::server::lifecycle
