// Forward mode: the route's connections go through one supervised `ssh -L`
// tunnel to the server's socket on the host, or through another route's
// tunnel to the same socket. A host that will not forward is remembered for
// a day and reached through stdio mode instead.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/io/deadline.h"
#include "base/io/socketwriter.h"
#include "base/sync/task.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtunnel/errors.h"

namespace internal::server::lifecycle {

using namespace std::chrono_literals;

namespace {

// forwardFailure polls the tunnel's last error for this long, once per kForwardLookEvery, so an
// early end that nothing explains holds its caller for about 50 looks.
constexpr auto kForwardLookBack = 1s;
constexpr auto kForwardLookEvery = 20ms;
constexpr auto kForwardFirstDelay = 100ms;
constexpr auto kForwardMaxDelay = 1s;
constexpr auto kRouteMaxRetryDelay = 2s;
constexpr std::string_view kNoForwardReason = "the host does not allow forwarding to the server's socket";

base::Result<base::Fd> DialUnixUnder(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  return sshtunnel::connectUnix(path, 5s);
}

}  // namespace

// Built afresh on each call from the route's current destination, socket and options. openInUse
// relies on two routes with the same destination and socket getting the same LocalAddr from it. If
// RuntimeRoot fails, RuntimeDir stays unset.
sshtunnel::Spec sshRoute::spec() const {
  sshtunnel::Spec s;
  s.Destination = destination();
  s.RemoteSocket = socket();
  s.Prompt = opts.effectivePrompt();
  s.Options = options();
  s.SSHPath = opts.SSHPath;
  s.Logger = opts.Logger;
  s.WatchLogin = opts.watchLogin(s.Destination, s.Prompt);
  // A lost ssh connection is tried again at most this far apart: whatever
  // runs over the route (a forward, a long event stream) waits for it, and
  // a host that is back should be used within seconds, not half a minute.
  s.MaxRetryDelay = kRouteMaxRetryDelay;
  // The tunnel's socket goes where this process's other runtime files go,
  // also in a session without an XDG runtime directory.
  if (auto root = RuntimeRoot("")) s.RuntimeDir = *root + "/ssh";
  return s;
}

// Returns true once the route has a way to the server: its own tunnel, another route's address in
// shared, or stdio mode. It takes no lock although it changes fields that other methods read under
// mu, so the caller must hold mu.
base::Result<bool> sshRoute::openTunnel(const base::Context& ctx, bool autostart) {
  sshtunnel::Spec sp = spec();
  auto opened = sshtunnel::Tunnel::Open(ctx, sp);
  base::Result<std::shared_ptr<sshtunnel::Tunnel>> t =
      opened ? base::Result<std::shared_ptr<sshtunnel::Tunnel>>(std::shared_ptr<sshtunnel::Tunnel>(std::move(*opened)))
             : base::Unexpected(opened.error());
  // A refused forward gets one more try before it counts. The in-use check comes after this, so it
  // also catches a second try that finds the address taken.
  if (!t && base::Is(t.error(), sshtunnel::ErrForward)) {
    auto again = sshtunnel::Tunnel::Open(ctx, sp);
    t = again ? base::Result<std::shared_ptr<sshtunnel::Tunnel>>(std::shared_ptr<sshtunnel::Tunnel>(std::move(*again)))
              : base::Unexpected(again.error());
  }
  if (!t && base::Is(t.error(), sshtunnel::ErrInUse)) t = openInUse(ctx, sp);
  if (t) {
    // The task started below holds shared pointers to both the route and the tunnel, so dropping
    // the route's handle does not end it; the tunnel has to be closed.
    setTunnel(*t);
    // Ends when the tunnel closes; without a handle it only drains the
    // tunnel's events.
    base::Go([self = shared_from_this(), t = *t] { self->watchTunnel(t); });
    return true;
  }
  // openInUse reports a tunnel of this process as ErrInUse with shared filled in. Here that is
  // success, so this test must come before the error is returned.
  if (!shared.empty()) return true;
  if (!base::Is(t.error(), sshtunnel::ErrForward)) return base::Unexpected(t.error());
  opts.Logger.Info("ssh forward refused, using dial-stdio", {"endpoint", endpoint.String()},
                   {"error", t.error().message()});
  if (auto err = useStdio(ctx, autostart, std::string(kNoForwardReason), t.error())) return base::Unexpected(err);
  return true;
}

// Takes the spec by value because the second case changes its RuntimeDir, and with it the local
// address, so that the new tunnel does not meet the one in use.
base::Result<std::shared_ptr<sshtunnel::Tunnel>> sshRoute::openInUse(const base::Context& ctx, sshtunnel::Spec sp) {
  if (sameProcessTunnel(sp)) {
    auto addr = sp.LocalAddr();
    if (!addr) return base::Unexpected(addr.error());
    shared = *addr;
    return base::Unexpected(base::Error(sshtunnel::ErrInUse));
  }
  // Another process runs this tunnel: ours goes beside it, in a directory
  // only this process uses, removed when the route closes.
  std::string base_dir = sp.RuntimeDir;
  if (base_dir.empty()) {
    auto root = RuntimeRoot("");
    if (!root) return base::Unexpected(base::Errorf("creating ssh tunnel directory: {}", root.error()));
    base_dir = *root + "/ssh";
  }
  // Process 4242 gets a directory named p4242 under the usual one.
  const std::string dir = base_dir + "/p" + std::to_string(::getpid());
  if (auto err = base::MkdirAll(dir, 0700)) return base::Unexpected(base::Errorf("creating ssh tunnel directory: {}", err));
  // Recorded before the open, so the directory is known for removal even when the open fails. A
  // non-empty value also keeps sameProcessTunnel from offering this tunnel to other routes.
  privateDir = dir;
  sp.RuntimeDir = dir;
  auto t = sshtunnel::Tunnel::Open(ctx, std::move(sp));
  if (!t) return base::Unexpected(t.error());
  return std::shared_ptr<sshtunnel::Tunnel>(std::move(*t));
}

// Private tunnels do not match, because they listen at another address than sp.LocalAddr().
bool sshRoute::sameProcessTunnel(const sshtunnel::Spec& sp) const {
  for (const auto& r : otherSSHRoutes(this)) {
    // Waiting here with our own mu held could deadlock with a route that is looking at us in the
    // same way. A busy route counts as no match, and openInUse then opens a private tunnel.
    if (!r->mu.try_lock()) continue;
    const bool match = r->tunnel() && r->privateDir.empty() && r->destination() == sp.Destination &&
                       r->socket() == sp.RemoteSocket;
    r->mu.unlock();
    if (match) return true;
  }
  return false;
}

std::shared_ptr<sshtunnel::Tunnel> sshRoute::sharedOwner() const { return sshTunnelOfOtherRoute(this); }

// Gives the time of the stored refusal and whether it still counts. An expired one comes back with
// its time and false, while no cache or no entry gives an empty time and false.
std::pair<std::chrono::system_clock::time_point, bool> sshRoute::recentRefusal() const {
  if (!opts.ForwardCache) return {{}, false};
  auto [at, ok] = opts.ForwardCache->LoadRefused(endpoint.String());
  if (!ok) return {{}, false};
  return {at, std::chrono::system_clock::now() - at < kSSHRefusalMemory};
}

std::string sshLocalMinute(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return std::string(buf, n);
}

std::string rememberedRefusalReason(std::chrono::system_clock::time_point at) {
  return fmt::format(
      "the host did not allow forwarding to the server's socket at {}, so Jov tries again after a day, or when jov "
      "hosts check runs",
      sshLocalMinute(at));
}

// Forgets a stored refusal at most once per route, with forwardConfirmed as the latch. A route in
// stdio mode, or one with no mode yet, has proved nothing and leaves the cache alone. The cache is
// called after mu is released, so it does not hold up dials.
void sshRoute::confirmForward() {
  {
    std::lock_guard lock(mu);
    if (forwardConfirmed || stdio || (!tunnel() && shared.empty()) || !opts.ForwardCache) return;
    forwardConfirmed = true;
  }
  opts.ForwardCache->DeleteRefused(endpoint.String());
}

// False without an error means there was no forward to give up. When several connections report
// the same refusal, the first switches the route and the later ones get false.
base::Result<bool> sshRoute::stopForwarding(const base::Context& ctx, bool autostart, const base::Error& refusal) {
  std::lock_guard lock(mu);
  if (closed || stdio || (!tunnel() && shared.empty())) return false;
  return stopForwardingLocked(ctx, autostart, refusal);
}

// The caller holds mu. The forward is taken down and the refusal stored before stdio mode is
// tried, so if useStdio fails the route is left without a forward and the refusal stays
// remembered.
base::Result<bool> sshRoute::stopForwardingLocked(const base::Context& ctx, bool autostart,
                                                  const base::Error& refusal) {
  opts.Logger.Info("ssh host refused the forward, using dial-stdio", {"endpoint", endpoint.String()},
                   {"error", refusal.message()});
  if (auto t = tunnel()) {
    (void)t->Close();
    setTunnel(nullptr);
  }
  // A route that rode on another's tunnel just drops the address; that tunnel keeps running for
  // its owner.
  shared.clear();
  if (opts.ForwardCache) {
    auto at = std::chrono::system_clock::now();
    // The day counts from when the refusal happened, if the error carries a time, and otherwise
    // from now.
    if (const auto* se = base::As<sshtunnel::Error>(refusal); se && !se->Time.IsZero()) at = se->Time.ToSysTime();
    opts.ForwardCache->StoreRefused(endpoint.String(), at);
    // Said once per refusal remembered: the commands after this one go
    // straight to the bridge, and are not held up by the forward again.
    if (opts.Warn) {
      opts.Warn(fmt::format(
          "{} does not allow forwarding to the server's socket, so Jov reaches that server through a bridge over "
          "ssh's standard streams instead, and tries forwarding again after a day, or when jov hosts check runs",
          destination()));
    }
  }
  if (auto err = useStdio(ctx, autostart, std::string(kNoForwardReason), refusal)) return base::Unexpected(err);
  return true;
}

// Fills either stdio or forward in the result. The mode is read under mu but the dial runs without
// it, so a slow dial does not block the route. If the forward is given up in between, dialForward
// finds neither address nor tunnel and returns ErrSSHRouteClosed.
base::Result<sshRouteConn> sshRoute::dialWith(const base::Context& ctx, dialOptions o) {
  bool inStdio = false;
  {
    std::lock_guard lock(mu);
    inStdio = stdio;
  }
  sshRouteConn out;
  if (inStdio) {
    auto c = dialStdio(ctx, o);
    if (!c) return base::Unexpected(c.error());
    out.stdio = std::move(*c);
    return out;
  }
  auto c = dialForward(ctx);
  if (!c) return base::Unexpected(c.error());
  out.forward.emplace(std::move(*c));
  return out;
}

base::Result<sshTunnelConn> sshRoute::dialForward(const base::Context& ctx) {
  std::shared_ptr<sshtunnel::Tunnel> t;
  std::string sharedAddr;
  {
    std::lock_guard lock(mu);
    t = tunnel();
    sharedAddr = shared;
  }
  if (!sharedAddr.empty()) {
    auto fd = DialUnixUnder(ctx, sharedAddr);
    if (!fd) return base::Unexpected(fd.error());
    // The owner is looked up at each dial. If it is null, endedByPeer leaves the connection's
    // errors as they are.
    return sshTunnelConn(std::move(*fd), shared_from_this(), sharedOwner(), base::Now());
  }
  if (!t) return base::Unexpected(base::Error(ErrSSHRouteClosed));
  // Taken before the dial, because forwardFailure skips tunnel errors older than this and one may
  // arrive while the dial runs.
  const base::Time at = base::Now();
  auto fd = t->Dial(ctx);
  if (!fd) {
    if (t->State() == sshtunnel::StateReconnecting) {
      if (auto last = t->LastError()) {
        return base::Unexpected(base::Errorf("{} (the ssh connection is down and reconnecting: {})", fd.error(), last));
      }
    }
    return base::Unexpected(fd.error());
  }
  return sshTunnelConn(std::move(*fd), shared_from_this(), t, at);
}

// A zero time means closed or no tunnel, and forwardBackoff::wait answers it with false.
base::Time sshRoute::tunnelReadyTime() {
  std::shared_ptr<sshtunnel::Tunnel> t;
  bool isShared = false;
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    t = tunnel();
    isShared = !shared.empty();
  }
  if (!t && isShared) t = sharedOwner();
  return t ? t->ReadyTime() : base::Time{};
}

base::IOResult sshTunnelConn::Read(std::span<char> buf) {
  base::IOResult r = base::FdReader(conn.get()).Read(buf);
  // Marked before the check below, so an error that arrives together with bytes is passed on
  // unexamined.
  if (r.n > 0) markReceived();
  if (endedByPeer(r.err, received())) {
    if (auto why = forwardFailure(r.err)) return {r.n, why};
  }
  return r;
}

base::IOResult sshTunnelConn::Write(std::string_view data) {
  base::IOResult r = base::SocketWriter(conn.get()).Write(data);
  if (endedByPeer(r.err, received())) {
    if (auto why = forwardFailure(r.err)) return {r.n, why};
  }
  return r;
}

// Picks out ends that the far side may have caused before sending a byte. Timeouts and our own
// closes are local, and once a byte has arrived the forward is known to work.
bool sshTunnelConn::endedByPeer(const base::Error& err, bool got) const {
  if (!err || got || !owner) return false;
  return !base::Is(err, base::ErrIOTimeout) && !base::Is(err, base::ErrDeadlineExceeded) &&
         !base::Is(err, base::ErrFileClosed) && !base::Is(err, ErrSSHConnClosed);
}

// ssh's message about a failed forward can arrive after the connection has ended, so this blocks
// and polls for it. An empty result tells Read and Write to return the original error.
base::Error sshTunnelConn::forwardFailure(const base::Error& err) const {
  if (!owner) return {};
  const auto until = std::chrono::steady_clock::now() + kForwardLookBack;
  for (;;) {
    base::Error last = owner->LastError();
    // Older errors belong to earlier connections over the same tunnel.
    if (const auto* se = base::As<sshtunnel::Error>(last); se && !se->Time.Before(dialed)) {
      if (se->Kind == sshtunnel::KindForward) return base::MakeError<sshForwardRefusedError>(last);
      if (se->Kind == sshtunnel::KindNoServer) {
        std::string sock;
        if (route) {
          std::lock_guard lock(route->mu);
          sock = route->socket();
        }
        return base::MakeError<SSHNoServerError>(route ? route->endpoint : Endpoint{}, sock, "", last);
      }
    }
    if (std::chrono::steady_clock::now() >= until) break;
    ::usleep(std::chrono::duration_cast<std::chrono::microseconds>(kForwardLookEvery).count());
  }
  // With the tunnel still up and no message, the close came without an explanation. If the tunnel
  // is not ready, its own loss explains the end and the plain error stands.
  if (owner->State() == sshtunnel::StateReady) return base::MakeError<sshSilentCloseError>(err);
  return {};
}

// Unwraps the tunnel's own error from a refusal, or returns an empty one. SSHNoServerError counts
// only when it wraps a KindNoServer tunnel error; a silent close does not count.
base::Error forwardRefusal(const base::Error& err) {
  if (const auto* fr = base::As<sshForwardRefusedError>(err)) return fr->Err;
  if (const auto* ns = base::As<SSHNoServerError>(err)) {
    if (const auto* se = base::As<sshtunnel::Error>(ns->Err); se && se->Kind == sshtunnel::KindNoServer) return ns->Err;
  }
  return {};
}

// Sleeps before the next try and returns false when there should be none: no login time, grace
// used up, or context cancelled. With a grace of 5 s, tries made at once after each wait fall at
// 0.1, 0.3, 0.7, 1.5, 2.5, 3.5 and 4.5 s after login.
bool forwardBackoff::wait(const base::Context& ctx, base::Time ready) {
  if (ready.IsZero()) return false;
  const auto left = kSSHForwardGrace - base::Since(ready);
  if (left <= 0ns) return false;
  if (delay_ <= 0ns) delay_ = kForwardFirstDelay;
  // The extra 100ms puts the last try just past the window: at 4.5 s, 0.5 s is left, so the wait
  // is 0.6 s and ends at 5.1 s.
  const auto d = std::min<std::chrono::nanoseconds>(delay_, left + 100ms);
  if (base::SystemClock().Sleep(ctx, d)) return false;
  delay_ = std::min<std::chrono::nanoseconds>(delay_ * 2, kForwardMaxDelay);
  return true;
}

}  // namespace internal::server::lifecycle
