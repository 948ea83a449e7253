// Where a connection to a server on another host is made: the route is set
// up on first use, the API control connection is dialled through it, and a
// refused forward, a vanished server or a silent close is recovered from at
// most twice.
#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/fs/files.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_login_wait.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "sdk/apiclient/http.h"

namespace internal::server::lifecycle {

using namespace std::chrono_literals;

namespace {

constexpr int kSSHMaxRecoveries = 2;

// What the control dial's transport made: the connection's owner tunnel and
// dial time, so an early end can be explained by the tunnel afterwards.
//
// The record rides in the dial's context, and a bridge connection keeps that
// context for its redials, so the record may hold the pump only while the
// dial runs: a pump left in it would keep itself, its bridge and the route
// alive through the bridge's own context long after all of them closed.
struct sshControlDial {
  std::mutex mu;
  bool open = true;                     // cleared once the dial returned; nothing is kept after
  std::unique_ptr<sshTunnelConn> conn;  // the last one made; its descriptor went to the client
  std::shared_ptr<sshStdioPump> pump;   // or the last bridge's pump
  std::atomic<bool> firstByte{false};
};

// Ends the record's part in the dial and gives back what it held.
std::pair<std::unique_ptr<sshTunnelConn>, std::shared_ptr<sshStdioPump>> EndRecord(sshControlDial& rec) {
  std::lock_guard lock(rec.mu);
  rec.open = false;
  return {std::move(rec.conn), std::move(rec.pump)};
}

inline constexpr base::ContextKey<std::shared_ptr<sshControlDial>> kSSHControlDialKey{"ssh control dial"};

// The control connection failed: when no answer came and the failure was
// not a deadline or our own close, the tunnel may say why.
base::Error ExplainEarlyEnd(const base::Context& ctx, const std::shared_ptr<sshControlDial>& rec, base::Error err) {
  auto [conn, pump] = EndRecord(*rec);
  if (rec->firstByte.load() || ctx.Err()) return err;
  // A bridge says why it ended in its own words, which the client could
  // only see as an end of the stream.
  if (pump) {
    if (auto why = pump->failure()) return why;
    return err;
  }
  if (!conn) return err;
  if (!conn->endedByPeer(err, false)) return err;
  if (auto why = conn->forwardFailure(err)) return why;
  return err;
}

// The control dial through the route, with the record and the trace that
// tell afterwards whether the server ever answered.
struct sshControlAttempt {
  std::shared_ptr<sshControlDial> record = std::make_shared<sshControlDial>();
  base::Result<std::shared_ptr<sdk::apiclient::ControlClient>> result = base::Unexpected(base::Error(base::ErrUnsupported));
};

sshControlAttempt DialControl(const base::Context& ctx, const std::vector<sdk::apiclient::ControlOption>& options,
                              const Endpoint& endpoint) {
  sshControlAttempt a;
  base::Context c = base::WithValue(ctx, kSSHControlDialKey, a.record);
  sdk::apiclient::ClientTrace trace;
  trace.GotFirstResponseByte = [rec = a.record] { rec->firstByte.store(true); };
  c = sdk::apiclient::WithClientTrace(c, std::move(trace));
  a.result = dial(c, options, endpoint);
  if (!a.result) {
    a.result = base::Unexpected(ExplainEarlyEnd(ctx, a.record, a.result.error()));
  } else {
    (void)EndRecord(*a.record);
  }
  return a;
}

}  // namespace

base::Error sshRoute::ensure(const base::Context& ctx, bool autostart) {
  std::lock_guard lock(mu);
  if (closed) return ErrSSHRouteClosed;
  if (stdio || tunnel() || !shared.empty()) return {};
  return open(ctx, autostart);
}

void sshRoute::noteAutostart(bool autostart) {
  std::lock_guard lock(mu);
  if (autostart) {
    startAllowed = true;
  } else {
    startDenied = true;
  }
}

base::Error sshRoute::open(const base::Context& ctx, bool autostart) {
  if (socket().empty()) {
    if (useRememberedStdio()) return {};
    noSocketCache none;
    SSHSocketCache& cache = opts.SocketCache ? *opts.SocketCache : static_cast<SSHSocketCache&>(none);
    auto [remembered_socket, ok] = cache.Load(endpoint.String());
    if (ok && validSocket(remembered_socket)) {
      setSocket(remembered_socket);
      source = sshSocketSource::kCache;
    } else {
      if (auto err = discover(ctx, autostart)) return err;
      if (stdio) return {};
    }
  }
  auto [at, recent] = recentRefusal();
  if (!recent) {
    auto opened = openTunnel(ctx, autostart);
    if (!opened) return opened.error();
    return {};
  }
  opts.Logger.Info("ssh host refused to forward before, using dial-stdio", {"endpoint", endpoint.String()},
                   {"refused_at", base::FromSysTime(at).Local().FormatRFC3339()});
  return useStdio(ctx, autostart, rememberedRefusalReason(at), {});
}

base::Result<base::Fd> dialSSH(const base::Context& ctx, const Endpoint& endpoint) {
  auto r = routeFor(endpoint);
  if (auto err = r->ensure(ctx, false)) return base::Unexpected(err);
  auto conn = r->dialWith(ctx, dialOptions{});
  if (!conn) return base::Unexpected(conn.error());
  const auto* rec = ctx.Value(kSSHControlDialKey);
  if (conn->stdio) {
    // The client gets a socket; the bridge stays behind the pump, which
    // keeps the bytes replayable until the host answers.
    auto pumped = sshStdioPump::Start(std::move(conn->stdio));
    if (!pumped) return base::Unexpected(pumped.error());
    if (rec) {
      std::lock_guard lock((*rec)->mu);
      if ((*rec)->open) {
        (*rec)->conn.reset();
        (*rec)->pump = pumped->second;
      }
    }
    return std::move(pumped->first);
  }
  sshTunnelConn& fc = *conn->forward;
  base::Fd fd = std::move(fc.conn);
  if (rec) {
    std::lock_guard lock((*rec)->mu);
    if ((*rec)->open) {
      (*rec)->pump.reset();
      (*rec)->conn = std::make_unique<sshTunnelConn>(base::Fd(), fc.route, fc.owner, fc.dialed);
    }
  }
  return fd;
}

base::Result<Connection> dialSSHServer(const base::Context& ctx, bool autostart,
                                       const std::vector<sdk::apiclient::ControlOption>& options,
                                       const Endpoint& endpoint, std::chrono::nanoseconds connectTimeout) {
  auto r = routeFor(endpoint);
  r->noteAutostart(autostart);
  // Only the connect and the host's greeting are bounded: a question ssh
  // asks comes after both, so it is never cut short by this.
  if (connectTimeout.count() > 0) r->limitConnectTimeout(connectTimeout);

  base::Context setup = ctx;
  base::Context dialCtx = ctx;
  base::Cancelable setupOwn{};
  base::Cancelable dialOwn{};
  std::optional<base::AfterFuncHandle> watch;
  bool ownSetup = false;
  bool ownDial = false;
  if (r->opts.questionsPossible()) {
    // A deadline that passes while ssh waits for a passphrase must not cut
    // the login short; a cancellation does.
    setupOwn = base::WithCancel(r->opts.PromptContext ? *r->opts.PromptContext : base::Background());
    ownSetup = true;
    setup = setupOwn.ctx;
    watch = base::AfterFunc(ctx, [ctx, cancel = setupOwn.cancel] {
      if (!base::Is(ctx.Err(), base::ErrDeadlineExceeded)) cancel(ctx.Err());
    });
    if (auto deadline = ctx.Deadline()) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - base::SystemClock().Now());
      r->setConnectTimeout(remaining);
      if (auto err = r->ensure(setup, autostart)) {
        watch->Stop();
        setupOwn.cancel({});
        return base::Unexpected(sshConnectError(err, endpoint));
      }
      std::shared_ptr<sshQuestionWatcher> qw = std::dynamic_pointer_cast<sshQuestionWatcher>(r->opts.Askpass);
      dialOwn = withTimeoutExcludingQuestions(setup, remaining, qw);
      ownDial = true;
      dialCtx = dialOwn.ctx;
    }
  }
  auto finish = [&] {
    if (ownDial) dialOwn.cancel({});
    if (watch) watch->Stop();
    if (ownSetup) setupOwn.cancel({});
  };

  if (auto err = r->ensure(setup, autostart)) {
    finish();
    return base::Unexpected(sshConnectError(err, endpoint));
  }
  auto attempt = DialControl(dialCtx, options, endpoint);
  forwardBackoff backoff;
  bool retried = false;
  int recoveries = 0;
  while (!attempt.result && recoveries < kSSHMaxRecoveries) {
    base::Error err = attempt.result.error();
    base::Error refusal = forwardRefusal(err);
    const auto* se = refusal ? base::As<sshtunnel::Error>(refusal) : nullptr;
    if (refusal && ((se && se->Kind == sshtunnel::KindForward) || retried) &&
        backoff.wait(dialCtx, r->tunnelReadyTime())) {
      r->opts.Logger.Debug("ssh forward refused soon after login, trying again", {"endpoint", endpoint.String()},
                           {"error", err.message()});
      attempt = DialControl(dialCtx, options, endpoint);
      continue;
    }
    bool again = false;
    base::Error replaced;
    if (refusal && se && se->Kind == sshtunnel::KindForward) {
      auto stopped = r->stopForwarding(setup, autostart, refusal);
      if (stopped) {
        again = *stopped;
      } else {
        replaced = stopped.error();
      }
    } else if (base::As<SSHNoServerError>(err) || base::As<sshSilentCloseError>(err)) {
      const bool noServer = base::As<SSHNoServerError>(err) != nullptr;
      std::lock_guard lock(r->mu);
      auto rd = r->rediscover(setup, autostart, retried, noServer);
      again = rd.again;
      retried = rd.retried;
      replaced = rd.err;
    } else {
      std::tie(again, replaced) = r->recoverStdio(setup, autostart, err);
    }
    if (replaced) attempt.result = base::Unexpected(replaced);
    if (!again) break;
    attempt = DialControl(dialCtx, options, endpoint);
    ++recoveries;
  }
  finish();
  if (!attempt.result) return base::Unexpected(sshConnectError(attempt.result.error(), endpoint));
  r->confirmForward();
  return Connection{endpoint, std::move(*attempt.result), false};
}

}  // namespace internal::server::lifecycle
