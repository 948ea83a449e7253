// The held-open route: the handle a long-lived user keeps, and the route's
// event queue that tells it how the route fares.
#include <fmt/format.h>

#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/ssh_route.h"

namespace internal::server::lifecycle {

namespace {

constexpr size_t kSSHRouteEventRoom = 32;

}  // namespace

std::string String(SSHMode m) {
  switch (m) {
    case SSHModeForward:
      return "forward";
    case SSHModeStdio:
      return "stdio";
  }
  return fmt::format("SSHMode({})", static_cast<int>(m));
}

void sshRoute::subscribe() {
  std::lock_guard lock(eventsMu);
  if (events || eventsClosed) return;
  events.emplace(kSSHRouteEventRoom);
}

void sshRoute::emit(sshtunnel::State state, SSHMode mode, std::string reason, base::Error err, base::Time at) {
  if (at.IsZero()) at = base::Now();
  SSHRouteEvent ev{.State = state, .Mode = mode, .Reason = std::move(reason), .Err = std::move(err), .Time = at};
  std::lock_guard lock(eventsMu);
  if (!events || eventsClosed) return;
  // Only emit and Close send, and always under eventsMu, so taking the
  // oldest out makes room that nobody else can fill first.
  while (base::Is(events->TrySend(ev), base::ErrWouldBlock)) (void)events->TryRecv();
}

void sshRoute::emitStdioReady(const std::string& reason, const base::Error& err) {
  emit(sshtunnel::StateReady, SSHModeStdio, reason, err);
}

SSHMode SSHRoute::Mode() const {
  std::lock_guard lock(route_->mu);
  return route_->stdio ? SSHModeStdio : SSHModeForward;
}

std::optional<sshtunnel::Addr> SSHRoute::Addr() const {
  std::lock_guard lock(route_->mu);
  if (route_->stdio) return std::nullopt;
  if (auto t = route_->tunnel()) return t->Addr();
  // Another route's tunnel carries this one.
  return sshtunnel::Addr{.Network = "unix", .Text = route_->shared};
}

std::string SSHRoute::RemoteSocket() const {
  std::lock_guard lock(route_->mu);
  return route_->socket();
}

base::Chan<SSHRouteEvent> SSHRoute::Events() const {
  std::lock_guard lock(route_->eventsMu);
  if (route_->events) return *route_->events;
  base::Chan<SSHRouteEvent> none(0);
  none.Close();
  return none;
}

base::Error SSHRoute::Close() {
  std::call_once(closeOnce_, [this] {
    if (auto w = route_->watch()) w->cancel({});
    forgetSSHRoute(route_.get());
    closeErr_ = route_->close();
    const SSHMode mode = Mode();
    // The closed event and the queue's end under one hold of the lock: the
    // tunnel's watch may still emit while the route closes, and nothing it
    // sends may come after the closed event or push it out.
    std::lock_guard lock(route_->eventsMu);
    if (route_->events && !route_->eventsClosed) {
      SSHRouteEvent ev{.State = sshtunnel::StateClosed, .Mode = mode, .Time = base::Now()};
      while (base::Is(route_->events->TrySend(ev), base::ErrWouldBlock)) (void)route_->events->TryRecv();
      route_->events->Close();
    }
    route_->eventsClosed = true;
  });
  return closeErr_;
}

base::Result<std::shared_ptr<SSHRoute>> OpenSSHRoute(const base::Context& ctx, bool autostart,
                                                     const Endpoint& endpoint) {
  if (!endpoint.IsSSH()) return base::Unexpected(base::Errorf("{} is not an ssh:// endpoint", endpoint.String()));
  auto r = routeFor(endpoint);
  r->subscribe();
  auto conn = dialSSHServer(ctx, autostart, {}, endpoint);
  if (!conn) {
    SSHRoute failed(r, autostart);
    (void)failed.Close();
    return base::Unexpected(conn.error());
  }
  // That connection only showed that the server answers.
  (void)conn->Control->Close(1000, "");
  r->startServerWatch(autostart);
  return std::make_shared<SSHRoute>(std::move(r), autostart);
}

}  // namespace internal::server::lifecycle
