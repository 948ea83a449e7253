#include "internal/server/lifecycle/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "internal/processlock/processlock.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/elevation.h"
#include "internal/server/lifecycle/final_save.h"
#include "sdk/apiclient/api.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {
namespace {

struct prepared {
  Config cfg;
  bool used = false;  // JOV_SERVER chose the server
  Endpoint endpoint;
};

base::Result<prepared> prepare(const Config& config) {
  prepared p;
  auto [cfg, used] = config.resolved().withServerEnv();
  p.cfg = std::move(cfg);
  p.used = used;
  auto ep = p.cfg.serverEndpoint();
  if (!ep) {
    base::Error err = ep.error();
    addServerEnvPrefix(&err, used);
    return base::Unexpected(err);
  }
  if (!ep->IsLocal()) {
    base::Error err = ErrNeedLocalEndpoint;
    addServerEnvPrefix(&err, used);
    return base::Unexpected(err);
  }
  p.endpoint = *ep;
  return p;
}

// The process behind the endpoint, as its listening socket tells it.
struct listenerPeer {
  int pid = 0;
  uid_t uid = 0;
};

base::Result<listenerPeer> peerOf(const Endpoint& endpoint) {
  if (!endpoint.IsUnix()) {
    return base::Unexpected(base::Join(ErrNotRunning, base::Errorf("opening {}: {}", endpoint.String(),
                                                                   base::ErrUnsupported)));
  }
  auto raw = dialUnix(endpoint.Address());
  if (!raw) return base::Unexpected(base::Join(ErrNotRunning, raw.error()));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(raw->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Unexpected(base::Wrap(base::Errno(errno), "reading the server's credentials"));
  }
  return listenerPeer{cred.pid, cred.uid};
}

bool sameProcess(const listenerPeer& peer, int statusPid) {
  if (peer.uid != ::getuid() || statusPid <= 0) return false;
  return peer.pid == statusPid || peer.pid == parentPid(statusPid);
}

base::Result<base::Fd> openPidfd(int pid) {
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) {
    int e = errno;
    base::Error err = base::Wrap(base::Errno(e), "pidfd_open");
    if (e == ESRCH) return base::Unexpected(base::Join(ErrNotRunning, err));
    return base::Unexpected(err);
  }
  return fd;
}

// Waits for the process to end, at most timeout and never past ctx.
base::Error waitExit(const base::Context& ctx, const base::Fd& pidfd, std::chrono::nanoseconds timeout) {
  auto [wctx, stop] = base::WithTimeout(ctx, timeout);
  base::Error out;
  for (;;) {
    pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, 20);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
    if (wctx.IsDone()) {
      out = base::Errorf("waiting for Jov server shutdown: {}", wctx.Err());
      break;
    }
  }
  stop();
  return out;
}

struct statusOf {
  int pid = 0;
  std::string instance;
};

base::Result<statusOf> askStatus(const base::Context& ctx, sdk::apiclient::ControlClient& client) {
  JOV_ASSIGN_OR_RETURN(auto st, rawjson::Invoke<sdk::apitypes::ServerStatusOutput>(ctx, client, "server.status"));
  return statusOf{static_cast<int>(st.value.PID), st.value.InstanceID};
}

base::Error stopServer(const base::Context& ctx, const prepared& p, bool ifIdle) {
  auto control = dial(ctx, {}, p.endpoint);
  if (!control) return stopDialError(control.error(), p.endpoint);
  struct closer {
    std::shared_ptr<sdk::apiclient::ControlClient> c;
    ~closer() {
      if (c) c->CloseNow();
    }
  } close_control{*control};
  JOV_ASSIGN_OR_RETURN(statusOf st, askStatus(ctx, **control));
  base::Fd pidfd;
  if (!ifIdle) {
    // Opened before the check: once the check passes, this descriptor can
    // only ever signal the process that was checked.
    JOV_ASSIGN_OR_RETURN(pidfd, openPidfd(st.pid));
  }
  JOV_ASSIGN_OR_RETURN(listenerPeer peer, peerOf(p.endpoint));
  if (!sameProcess(peer, st.pid) || (!ifIdle && st.instance.empty())) {
    return base::Errorf("refusing to {} server: runtime identity does not match endpoint {}", ifIdle ? "stop" : "signal",
                        p.endpoint.String());
  }
  // Made before the stop, so that a server whose final save fails finds it.
  FinalSaveListener report = FinalSaveListener::Listen(st.instance);
  if (ifIdle) {
    auto fd = openPidfd(st.pid);
    if (fd) pidfd = std::move(*fd);  // a process that cannot be watched counts as gone
    auto res = sdk::apiclient::ServerStop(ctx, (*control)->Api(), sdk::apitypes::ServerStopInput{true});
    (void)close_control.c->Leave(1000, "");
    close_control.c.reset();
    if (!res) return res.error();
  } else {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
      int e = errno;
      base::Error err = base::Errorf("signalling server: {}", base::Errno(e));
      if (e == ESRCH) return base::Join(ErrNotRunning, err);
      return err;
    }
    // No client of this command is left for the server to wait for. A
    // close frame first: a connection that just ends reads to the server as
    // lost, and it logged the stop's own connection as an unexpected end.
    (void)close_control.c->Leave(1000, "");
    close_control.c.reset();
  }
  if (!pidfd) return {};
  if (base::Error err = waitExit(ctx, pidfd, p.cfg.ShutdownTimeout)) return err;
  // The server has stopped either way; what it could not save is said.
  return report.Take(st.pid);
}

}  // namespace

int parentPid(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return 0;
  size_t at = close + 4;  // past ") S "
  return std::atoi(stat->c_str() + at);
}

base::Error stopDialError(const base::Error& err, const Endpoint& endpoint) {
  if (base::Is(err, base::ErrPermission)) {
    return base::MakeError<AccessDeniedError>(endpoint, "", deniedByElevation(endpoint), err);
  }
  return base::Join(ErrNotRunning, err);
}

base::Error Stop(const base::Context& ctx, const Config& config) {
  JOV_ASSIGN_OR_RETURN(prepared p, prepare(config));
  base::Error err = stopServer(ctx, p, false);
  addServerEnvPrefix(&err, p.used);
  return err;
}

base::Error StopIfIdle(const base::Context& ctx, const Config& config) {
  JOV_ASSIGN_OR_RETURN(prepared p, prepare(config));
  base::Error err = stopServer(ctx, p, true);
  addServerEnvPrefix(&err, p.used);
  return err;
}

base::Error WhileStopped(const base::Context& ctx, const std::function<base::Error()>& action, const Config& config) {
  JOV_ASSIGN_OR_RETURN(prepared p, prepare(config));
  auto fail = [&](base::Error err) {
    addServerEnvPrefix(&err, p.used);
    return err;
  };
  std::vector<processlock::Lock> held;
  struct releaser {
    std::vector<processlock::Lock>* locks;
    ~releaser() {
      for (auto it = locks->rbegin(); it != locks->rend(); ++it) (void)it->Close();
    }
  } release{&held};
  if (p.endpoint.IsUnix()) {
    // An autostart in progress holds the start lock until its server is
    // ready: wait for it, then find the server it started.
    auto paths = runtimePathsFor(p.cfg.RuntimeDir, p.endpoint, p.cfg.Environment);
    if (!paths) return fail(paths.error());
    auto start = processlock::Acquire(ctx, paths->start_lock, std::chrono::milliseconds(20));
    if (!start) return fail(start.error());
    held.push_back(std::move(*start));
    // A running server holds its socket lock for as long as it lives.
    auto [lctx, stop] = base::WithTimeout(ctx, kClaimLockWait);
    auto sock = processlock::Acquire(lctx, p.endpoint.Address() + ".lock", std::chrono::milliseconds(10));
    stop();
    if (!sock) {
      if (ctx.IsDone()) return fail(ctx.Err());
      if (base::Is(sock.error(), base::ErrDeadlineExceeded)) return fail(ErrEndpointInUse);
      return fail(sock.error());
    }
    held.push_back(std::move(*sock));
  }
  auto control = dial(ctx, {}, p.endpoint);
  if (control) {
    (*control)->CloseNow();
    return fail(ErrEndpointInUse);
  }
  return action();
}

}  // namespace internal::server::lifecycle
