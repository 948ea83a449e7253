// The watch beside every tunnel of a held-open route: it turns the tunnel's
// states into route events, and when the tunnel says nothing answers at the
// remote socket it asks the host about its server, follows a server that
// moved, and probes until the server answers again.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtunnel/errors.h"

namespace internal::server::lifecycle {

namespace {

struct watchTimingState {
  std::mutex mu;
  sshWatchTiming timing;
};

watchTimingState& WatchTiming() {
  static auto* s = new watchTimingState();
  return *s;
}

// The tunnel's report that nothing answers at the remote socket, or none.
const sshtunnel::Error* NoServerReport(const base::Error& err) {
  const auto* se = base::As<sshtunnel::Error>(err);
  return se && se->Kind == sshtunnel::KindNoServer ? se : nullptr;
}

// Waits up to d for fd to be readable; 0 when the time ran out, 1 when
// readable, -1 on failure.
int PollReadable(int fd, std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

// How long a connection's end waits for its route's ssh to be seen gone:
// ssh closes the forwarded connections as it exits, a little before the
// supervisor has reaped it and read its last words.
constexpr auto kLossLookBack = std::chrono::seconds(2);
constexpr auto kLossLookEvery = std::chrono::milliseconds(20);

// The connection to a host's server ended with the ssh that carried it.
class sshConnectionLostError final : public base::ErrorNode {
 public:
  sshConnectionLostError(Endpoint endpoint, base::Error ssh, base::Error err)
      : endpoint_(std::move(endpoint)), causes_{std::move(err), std::move(ssh)} {}
  std::string message() const override {
    const auto* se = base::As<sshtunnel::Error>(causes_[1]);
    std::string how = "ssh ended";
    if (se != nullptr) {
      if (se->Err) how = "ssh ended with " + se->Err.message();
      const std::vector<std::string> lines = sshtunnel::CleanLines(se->Stderr);
      const std::string last = lines.empty() ? se->Detail : lines.back();
      if (!last.empty()) how += ": " + last;
    }
    return fmt::format("the connection to {} was lost ({}); the server there may still be running", endpoint_.String(),
                       how);
  }
  std::span<const base::Error> causes() const override { return causes_; }

 private:
  Endpoint endpoint_;
  std::array<base::Error, 2> causes_;  // the connection's own end, then ssh's
};

}  // namespace

base::Error LostSSHConnection(const base::Error& err) {
  std::vector<std::pair<Endpoint, std::shared_ptr<sshtunnel::Tunnel>>> tunnels;
  for (const auto& r : otherSSHRoutes(nullptr)) {
    if (auto t = r->tunnel()) tunnels.emplace_back(r->endpoint, std::move(t));
  }
  if (tunnels.empty()) return {};
  const auto until = std::chrono::steady_clock::now() + kLossLookBack;
  for (;;) {
    for (const auto& [endpoint, t] : tunnels) {
      // Reconnecting only: a closed tunnel is this process's own doing.
      if (t->State() != sshtunnel::StateReconnecting) continue;
      if (auto loss = t->LastLoss()) return base::MakeError<sshConnectionLostError>(endpoint, loss, err);
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(kLossLookEvery);
  }
}

sshWatchTiming setSSHWatchTiming(sshWatchTiming t) {
  auto& s = WatchTiming();
  std::lock_guard lock(s.mu);
  std::swap(s.timing, t);
  return t;
}

sshWatchTiming sshWatchTimingNow() {
  auto& s = WatchTiming();
  std::lock_guard lock(s.mu);
  return s.timing;
}

serverWatch::serverWatch(bool autostart) : serverWatch(autostart, sshWatchTimingNow()) {}

serverWatch::serverWatch(bool as, const sshWatchTiming& t)
    : opened(base::Now()),
      autostart(as),
      checkInterval(t.checkInterval),
      restartGrace(t.restartGrace),
      restartPoll(t.restartPoll),
      probeTimeout(t.probeTimeout),
      clock(t.clock ? *t.clock : base::SystemClock()) {
  // Not the caller's context: the watch outlives the open that made it.
  auto c = base::WithCancel(base::Background());
  ctx = c.ctx;
  cancel = c.cancel;
}

serverWatch::~serverWatch() { cancel({}); }

base::Error serverWatch::missing() const {
  std::lock_guard lock(mu_);
  return missingErr_;
}

bool serverWatch::setMissing(base::Error err) {
  std::lock_guard lock(mu_);
  const bool was = static_cast<bool>(missingErr_);
  const bool now = static_cast<bool>(err);
  missingErr_ = std::move(err);
  if (!now) asked_ = false;
  return was != now;
}

bool serverWatch::ask() {
  std::lock_guard lock(mu_);
  if (asked_) return false;
  asked_ = true;
  return true;
}

bool loginNeedsAnswer(const base::Error& err) {
  return base::Is(err, sshtunnel::ErrAuthentication) || base::Is(err, sshtunnel::ErrHostKey);
}

void sshRoute::startServerWatch(bool autostart) {
  auto w = std::make_shared<serverWatch>(autostart);
  if (auto old = watch_.Swap(std::move(w))) old->cancel({});
}

void sshRoute::watchTunnel(std::shared_ptr<sshtunnel::Tunnel> t) {
  base::Signal stop;
  base::Go([self = shared_from_this(), t, stop = base::SignalView(stop)] { self->watchServer(t, stop); });
  auto events = t->Events();
  for (;;) {
    auto ev = events.Recv(base::Background());
    if (!ev) break;
    switch (ev->State) {
      case sshtunnel::StateReady: {
        auto w = watch();
        base::Error missingErr = w ? w->missing() : base::Error();
        if (missingErr) {
          // The tunnel is up, but the server behind it still is not.
          emit(sshtunnel::StateReconnecting, SSHModeForward, "", missingErr, ev->Time);
        } else {
          emit(sshtunnel::StateReady, SSHModeForward, "", {}, ev->Time);
        }
        break;
      }
      case sshtunnel::StateReconnecting:
        emit(sshtunnel::StateReconnecting, SSHModeForward, "", ev->Err, ev->Time);
        break;
      default:
        break;
    }
  }
  stop.Close();
}

void sshRoute::watchServer(const std::shared_ptr<sshtunnel::Tunnel>& t, base::SignalView stop) {
  auto failed = t->ForwardFailed();
  base::Time lastRecovery;  // compared with the tunnel's report times
  std::optional<base::Clock::MonoTime> lastRecoveryAt;
  for (;;) {
    auto w = watch();
    base::Timer timer;
    base::Waitable due;
    if (w && w->missing()) {
      timer = w->clock.NewTimer(w->checkInterval);
      due = timer.Fired();
    }
    const int got = base::WaitAny({stop, failed.Readable(), due});
    timer.Stop();
    if (got == 0) return;
    if (got == 2) {
      (void)probeServer(t);
      continue;
    }
    if (!failed.TryRecv()) continue;
    const base::Error last = t->LastError();
    const auto* report = NoServerReport(last);
    if (report == nullptr || !report->Time.After(lastRecovery)) continue;
    // The handle may have come since the wait began.
    w = watch();
    if (!w) continue;  // a route without a handle recovers only on its dials
    if (lastRecoveryAt) {
      const auto left = w->checkInterval - w->clock.Since(*lastRecoveryAt);
      if (left > std::chrono::nanoseconds(0)) {
        base::Timer rest = w->clock.NewTimer(left);
        const int waited = base::WaitAny({stop, rest.Fired()});
        rest.Stop();
        if (waited == 0) return;
      }
    }
    recoverForward(t, last, stop);
    lastRecovery = base::Now();
    lastRecoveryAt = w->clock.Monotonic();
  }
}

bool sshRoute::probeServer(const std::shared_ptr<sshtunnel::Tunnel>& t) {
  auto w = watch();
  if (!w) return false;
  auto limited = base::WithTimeout(w->ctx, w->probeTimeout, w->clock);
  const base::Time start = base::Now();
  auto conn = t->Dial(limited.ctx);
  limited.cancel({});
  if (!conn) return false;
  // A server keeps a fresh connection open and waits for its request; the
  // far end of a forward with nothing behind it closes at once.
  const int ready = PollReadable(conn->get(), w->probeTimeout);
  if (ready < 0) return false;
  if (ready > 0) {
    char b = 0;
    ssize_t n = -1;
    do {
      n = ::read(conn->get(), &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
  }
  conn->Reset();
  const base::Error last = t->LastError();
  if (const auto* report = NoServerReport(last); report && !report->Time.Before(start)) return false;
  std::lock_guard lock(mu);
  if (tunnel() == t && !closed && !w->ctx.Err() && w->setMissing({})) {
    opts.Logger.Info("ssh reaches the host's server again", {"endpoint", endpoint.String()});
    emit(sshtunnel::StateReady, SSHModeForward);
  }
  return true;
}

void sshRoute::recoverForward(const std::shared_ptr<sshtunnel::Tunnel>& t, const base::Error& failure,
                              base::SignalView stop) {
  auto w = watch();
  if (!w) return;
  if (!checkForward(t, failure, w, true)) return;
  if (w->ask()) {
    if (awaitServer(t, w, stop)) return;
    (void)checkForward(t, failure, w, false);
    return;
  }
  opts.Logger.Debug("ssh host's login needs an answer, which this outage already asked for",
                    {"endpoint", endpoint.String()});
}

bool sshRoute::awaitServer(const std::shared_ptr<sshtunnel::Tunnel>& t, const std::shared_ptr<serverWatch>& w,
                           base::SignalView stop) {
  opts.Logger.Info("ssh host's login needs an answer, waiting for its server to come back first",
                   {"endpoint", endpoint.String()}, {"grace", w->restartGrace});
  base::Timer grace = w->clock.NewTimer(w->restartGrace);
  while (!probeServer(t)) {
    base::Timer poll = w->clock.NewTimer(w->restartPoll);
    const int got = base::WaitAny({w->ctx, stop, grace.Fired(), poll.Fired()});
    poll.Stop();
    if (got == 0 || got == 1) {
      grace.Stop();
      return true;
    }
    if (got == 2) return false;
  }
  grace.Stop();
  opts.Logger.Info("ssh host's server came back by itself", {"endpoint", endpoint.String()});
  return true;
}

bool sshRoute::checkForward(const std::shared_ptr<sshtunnel::Tunnel>& t, const base::Error& failure,
                            const std::shared_ptr<serverWatch>& w, bool quietFirst) {
  std::lock_guard lock(mu);
  if (closed || stdio || tunnel() != t || w->ctx.Err()) return false;
  if (const auto* se = base::As<sshtunnel::Error>(failure); se && se->Time.Before(w->opened)) return false;
  const bool q = quietFirst && opts.questionsPossible();
  if (q && loginAsks) {
    opts.Logger.Debug("ssh host's login needs an answer, skipping the quiet check", {"endpoint", endpoint.String()});
    return true;
  }
  const std::string old = socket();
  opts.Logger.Info("ssh found no server on the host, asking the host about it", {"endpoint", endpoint.String()},
                   {"socket", old}, {"autostart", w->autostart}, {"quiet", q});
  quiet = q;
  auto status = remoteStatus(w->ctx, w->autostart);
  quiet = false;
  if (w->ctx.Err()) return false;
  if (q && !status && loginNeedsAnswer(status.error())) {
    opts.Logger.Info("ssh host's login needs an answer", {"endpoint", endpoint.String()},
                     {"error", status.error().message()});
    loginAsks = true;
    return true;
  }
  base::Error failed;
  std::pair<std::string, bool> found;
  if (!status) {
    failed = status.error();
  } else if (auto f = parseStatusSocket(*status); !f) {
    failed = f.error();
  } else {
    found = *f;
  }
  if (failed) {
    opts.Logger.Warn("ssh host has no server that the route can reach", {"endpoint", endpoint.String()},
                     {"error", failed.message()});
    base::Error e = missingServerError(old, failed);
    w->setMissing(e);
    emit(sshtunnel::StateReconnecting, SSHModeForward, "", e);
    return false;
  }
  if (found.second && found.first != old && endpoint.Address().empty()) {
    opts.Logger.Info("ssh host's server moved", {"endpoint", endpoint.String()}, {"from", old},
                     {"to", found.first});
    if (auto cur = tunnel()) {
      (void)cur->Close();
      setTunnel(nullptr);
    }
    shared.clear();
    setSocket(found.first);
    source = sshSocketSource::kDiscovered;
    if (opts.SocketCache) opts.SocketCache->Store(endpoint.String(), found.first);
    w->setMissing({});
    auto opened = openTunnel(w->ctx, w->autostart);
    if (!opened) {
      w->setMissing(opened.error());
      emit(sshtunnel::StateReconnecting, SSHModeForward, "", opened.error());
    }
    return false;
  }
  opts.Logger.Info("ssh host's server is running", {"endpoint", endpoint.String()}, {"socket", old},
                   {"started", parseStatusStarted(*status)});
  if (w->setMissing({})) emit(sshtunnel::StateReady, SSHModeForward);
  return false;
}

}  // namespace internal::server::lifecycle
