// The helper's run: open the route, say where to connect, follow the
// route, and end with one "exit".
#include <sys/socket.h>

#include "base/logctx.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/sshhelper/sshhelper.h"

namespace internal::sshhelper {

namespace {

// A connection through the forward: a socket, shut down to end the reads
// and writes blocked on it.
class forwardRemote final : public remoteConn {
 public:
  explicit forwardRemote(lc::sshTunnelConn c) : c_(std::move(c)) {}
  base::IOResult Read(std::span<char> buf) override { return c_.Read(buf); }
  base::IOResult Write(std::string_view data) override { return c_.Write(data); }
  bool LoggedIn() const override { return true; }
  // Only shut down, not closed: the descriptor stays with c_ until the object is destroyed, so a
  // copy still in Read or Write cannot meet a number that has been reused.
  void Close() override { ::shutdown(c_.conn.get(), SHUT_RDWR); }

 private:
  lc::sshTunnelConn c_;
};

// A connection over a new dial-stdio bridge.
class stdioRemote final : public remoteConn {
 public:
  explicit stdioRemote(std::shared_ptr<lc::sshStdioConn> c) : c_(std::move(c)) {}
  // Closes again even after the relay called Close, so a bridge dropped before any copy began is
  // ended too.
  ~stdioRemote() override { (void)c_->Close(); }
  base::IOResult Read(std::span<char> buf) override { return c_->Read(buf); }
  base::IOResult Write(std::string_view data) override { return c_->Write(data); }
  bool LoggedIn() const override { return c_->LoggedIn(); }
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<lc::sshStdioConn> c_;
};

// Puts the real route behind the helperRoute interface, which is also what openRouteForTest
// returns, so the rest of the run is the same with either.
class sshRouteHandle final : public helperRoute {
 public:
  explicit sshRouteHandle(std::shared_ptr<lc::SSHRoute> h) : h_(std::move(h)) {}
  lc::SSHMode Mode() const override { return h_->Mode(); }
  std::optional<sshtunnel::Addr> Addr() const override { return h_->Addr(); }
  std::string RemoteSocket() const override { return h_->RemoteSocket(); }
  base::Chan<lc::SSHRouteEvent> Events() const override { return h_->Events(); }
  base::Error Close() override { return h_->Close(); }
  base::Result<std::unique_ptr<remoteConn>> dial(const base::Context& ctx) override {
    // The dial itself settles which kind of connection comes back, and the two checks below take
    // whichever is set. With neither, the caller gets an error and not a null connection.
    auto c = h_->route()->dialWith(ctx, lc::dialOptions{.recover = true, .autostart = h_->autostart()});
    if (!c) return base::Unexpected(c.error());
    if (c->stdio) return std::make_unique<stdioRemote>(std::move(c->stdio));
    if (c->forward) return std::make_unique<forwardRemote>(std::move(*c->forward));
    return base::Unexpected(base::New("the route gave no connection"));
  }

 private:
  std::shared_ptr<lc::SSHRoute> h_;
};

std::string modeText(lc::SSHMode m) { return lc::String(m); }

// Where the app connects: the relay in stdio mode, the forward's local end
// otherwise.
base::Result<Ready> ready(const base::Context& ctx, const std::shared_ptr<helperRoute>& route,
                          const std::shared_ptr<stateReporter>& reporter, const base::Logger& log,
                          const std::string& host, std::shared_ptr<relay>* started) {
  Ready msg{.Mode = modeText(route->Mode()), .Host = host, .RemoteSocket = route->RemoteSocket()};
  if (route->Mode() == lc::SSHModeStdio) {
    // The relay keeps the dial function for its whole life. A weak pointer there means the relay
    // does not keep the route alive, and a dial after the route is gone fails with an error.
    std::weak_ptr<helperRoute> weak = route;
    JOV_ASSIGN_OR_RETURN(*started, startRelay(
                                       ctx,
                                       [weak](const base::Context& c) -> base::Result<std::unique_ptr<remoteConn>> {
                                         // The locked pointer holds the route for the length of
                                         // this one dial.
                                         auto r = weak.lock();
                                         if (!r) return base::Unexpected(base::New("ssh connections are closed"));
                                         return r->dial(c);
                                       },
                                       reporter, log));
    msg.Network = "unix";
    msg.Socket = (*started)->path();
    return msg;
  }
  std::optional<sshtunnel::Addr> addr = route->Addr();
  // Outside stdio mode this address is all the app could connect to, so there is nothing to
  // announce without it.
  if (!addr) return base::Unexpected(base::New("the ssh tunnel has no local address"));
  msg.Network = addr->Network;
  msg.Socket = addr->Text;
  return msg;
}

}  // namespace

base::Result<std::shared_ptr<helperRoute>> openRoute(const base::Context& ctx, bool autostart,
                                                     const lc::Endpoint& endpoint) {
  if (openRouteForTest) return openRouteForTest(ctx, autostart, endpoint);
  JOV_ASSIGN_OR_RETURN(std::shared_ptr<lc::SSHRoute> h, lc::OpenSSHRoute(ctx, autostart, endpoint));
  return std::make_shared<sshRouteHandle>(std::move(h));
}

// Decides whether the address given in ready still works, and is only asked when that was a
// forward's. An app holding a forward's address cannot be sent to a relay, so a route now in stdio
// mode always ends the run.
std::optional<Exit> movedExit(helperRoute& route, const Ready& announced) {
  const std::string now = route.RemoteSocket();
  if (route.Mode() == lc::SSHModeStdio) {
    return Exit{.Reason = fmt::format("the Jov server on the host moved to {}, and the host does not allow "
                                      "forwarding to it",
                                      now),
                .ErrorKind = "no_server"};
  }
  std::optional<sshtunnel::Addr> addr = route.Addr();
  // Only the local end counts: if the server moved but the forward still listens at the announced
  // address, the app notices nothing and the run goes on. A changed address gives an Exit naming
  // the old and new remote sockets.
  if (addr && addr->Network == announced.Network && addr->Text == announced.Socket) return std::nullopt;
  return Exit{.Reason = fmt::format("the Jov server on the host moved from {} to {}", announced.RemoteSocket, now),
              .ErrorKind = "no_server"};
}

// Turns the route's events into state messages until the context ends, which gives nullopt, or the
// announced address stops working, which gives the Exit to send.
std::optional<Exit> watch(const base::Context& ctx, helperRoute& route, stateReporter& reporter,
                          const Ready& announced, const base::Logger& log) {
  base::Chan<lc::SSHRouteEvent> events = route.Events();
  bool open = true;
  for (;;) {
    // With the events finished, the context is the only thing left to wait for; going on polling
    // the channel would bring nothing more.
    if (!open) {
      ctx.Done().Wait();
      return std::nullopt;
    }
    // 0 is the context's place in the list.
    if (base::WaitAny({ctx, events.Readable()}) == 0) return std::nullopt;
    auto ev = events.TryRecv();
    if (!ev) {
      // A wake-up without an event does not by itself mean the end: the channel must be closed and
      // have nothing queued.
      if (events.IsClosed() && events.Len() == 0) open = false;
      continue;
    }
    // Not passed on as a state, since the app learns of the end from the exit message.
    if (ev->State == sshtunnel::StateClosed) continue;
    // The app was given the relay's socket, and dial serves the relay with whichever kind of
    // connection the route yields, so a change to forward mode is nothing to tell it.
    if (ev->Mode == lc::SSHModeForward && announced.Mode == modeText(lc::SSHModeStdio)) continue;
    // Every state but reconnecting is told as ready. The reason is the event's own text, or else
    // its error's message, or else empty.
    State s{.State = ev->State == sshtunnel::StateReconnecting ? "reconnecting" : "ready",
            .Mode = modeText(ev->Mode),
            .Reason = !ev->Reason.empty() ? ev->Reason : (ev->Err ? ev->Err.message() : std::string()),
            .ErrorKind = errorKind(ev->Err)};
    // Checked before the state is set, so the app is not told "ready" about an address that no
    // longer leads to the server.
    if (announced.Mode == modeText(lc::SSHModeForward)) {
      if (std::optional<Exit> exit = movedExit(route, announced)) {
        log.Warn("the socket in ready no longer reaches the server", {"reason", exit->Reason});
        return exit;
      }
    }
    reporter.set(s);
  }
}

// Returns 0 when the run was stopped and 1 when the endpoint is invalid, the route could not be
// opened or announced, or the server moved away. Each way out closes the line writer with one
// Exit.
int Run(const base::Context& ctx, base::Reader& in, base::Writer& output, RunOptions opts) {
  auto out = std::make_shared<lineWriter>(output);
  const base::Logger log = opts.Logger ? *opts.Logger : base::LoggerFrom(ctx);

  auto ep = lc::ParseEndpoint(opts.Endpoint);
  // A valid endpoint of another kind is turned into an error here, so both cases share the exit
  // below. Nothing has been started yet that would need undoing.
  if (ep && !ep->IsSSH()) ep = base::Unexpected(base::Errorf("{} is not an ssh:// endpoint", opts.Endpoint));
  if (!ep) {
    out->close(Exit{.Reason = ep.error().message(), .ErrorKind = "invalid_endpoint"});
    return 1;
  }
  if (opts.UseLoginPath) useLoginPath(ctx, log);

  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto r = std::make_shared<runner>(out, log, cancel);
  // The hook holds the runner weakly, so it does not keep it alive and does nothing once the
  // runner is gone.
  base::AfterFuncHandle interrupted = base::AfterFunc(ctx, [weak = std::weak_ptr<runner>(r)] {
    if (auto r = weak.lock()) r->stop("the helper was interrupted");
  });
  std::function<void()> unsignal = handleSignals(r);
  // Runs on every return below. It is declared after the things it refers to and so is destroyed
  // before them.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } atExit{[&] {
    interrupted.Stop();
    unsignal();
    cancel();
  }};

  auto p = std::make_shared<prompter>(out, sshaskpass::ProcessRunning);
  // The reader blocks on the app's input until it ends, which may be after
  // the run; it holds what it uses.
  base::Go("ssh-tunnel input", [&in, r, p] { readMessages(in, r, p); });

  lc::SSHOptions o;
  o.Prompt = sshtunnel::NoPrompt{};
  o.PromptContext = runCtx;
  o.SocketCache = opts.SocketCache;
  o.ForwardCache = opts.ForwardCache;
  o.StdioHostCache = opts.StdioHostCache;
  o.SSHPath = opts.SSHPath;
  o.Options = opts.Options;
  o.Logger = log;
  o.ShareConnections = true;
  if (!opts.NoPrompt) {
    // Failing to set this up does not end the run: the route is still opened, without askpass or
    // login-wait messages, and a login that needs no question can still succeed.
    auto server = newAskpass(runCtx, opts.AskpassProgram, p);
    if (!server) {
      log.Warn("ssh cannot ask questions", {"error", server.error()});
    } else {
      o.Askpass = lc::NewSSHAskpass(std::shared_ptr<sshaskpass::Server>(std::move(*server)));
      o.LoginWait = [out](lc::SSHLoginWait n) { out->send(loginWaitMessage(n)); };
    }
  }
  // Set before the route is opened below, as the options do not travel through openRoute's
  // arguments.
  lc::SetSSHOptions(std::move(o));

  base::Result<std::shared_ptr<helperRoute>> opened = [&] {
    // A timeout of zero or less means no limit. Otherwise the limit covers the opening alone: the
    // route is used under runCtx afterwards, which the timeout does not end.
    if (opts.Timeout.count() <= 0) return openRoute(runCtx, opts.Autostart, *ep);
    auto [octx, ocancel] = base::WithTimeout(runCtx, opts.Timeout);
    auto res = openRoute(octx, opts.Autostart, *ep);
    ocancel();
    return res;
  }();
  // The hook on the caller's context may not have run yet when the run's
  // own context already ended with it.
  auto stopReason = [&] {
    if (ctx.IsDone()) r->stop("the helper was interrupted");
    return r->stopReason();
  };
  if (!opened) {
    (void)lc::CloseSSHTunnels();
    auto [reason, stopping] = stopReason();
    // A stop that arrives while the route is opening makes the opening fail too. It counts as a
    // normal end, with status 0 and no error kind, and the opening's own error is left out.
    if (stopping) {
      out->close(Exit{.Reason = reason});
      return 0;
    }
    out->close(Exit{.Reason = opened.error().message(), .ErrorKind = errorKind(opened.error())});
    return 1;
  }
  std::shared_ptr<helperRoute> route = std::move(*opened);

  auto reporter = std::make_shared<stateReporter>(out, State{.State = "ready", .Mode = modeText(route->Mode())});
  std::shared_ptr<relay> rel;
  auto announced = ready(runCtx, route, reporter, log, opts.Endpoint, &rel);
  if (!announced) {
    (void)route->Close();
    (void)lc::CloseSSHTunnels();
    out->close(Exit{.Reason = announced.error().message(), .ErrorKind = "other"});
    return 1;
  }
  // The relay already listens by now, but the app learns its path only from this message. Route
  // events are read after it, so the states they bring follow ready.
  out->send(*announced);

  std::optional<Exit> exit = watch(runCtx, *route, *reporter, *announced, log);

  // The relay goes first: its close waits for its connections to end, so none is still copying
  // over the route when the route is closed.
  if (rel) rel->close();
  (void)route->Close();
  (void)lc::CloseSSHTunnels();
  // Only a moved server leaves an exit here. Without one, the run's context ended, and the reason
  // comes from whoever stopped it.
  if (exit) {
    out->close(*exit);
    return 1;
  }
  out->close(Exit{.Reason = stopReason().first});
  return 0;
}

}  // namespace internal::sshhelper
