/*
 * Takes a server through one whole run: start-up checks, binding, construction, serving,
 * readiness, waiting and shutdown. Run pushes clean-up steps as it sets things up, and
 * deferredSteps takes them in reverse, whether start-up failed or the run ended normally. A
 * cancellable run context ties the parts together: a terminal hang-up, the activity tracker and
 * the caller's context end the run through it. stopRule turns a start-up failure that is nothing
 * but that cancellation into a clean end. Readiness is reported only after the serve tasks have
 * been started.
 */
#include "internal/server/lifecycle/serve/run.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/sync/chan.h"
#include "base/sync/ossignal.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/antithesis/antithesis.h"
#include "internal/hostid/hostid.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/clockjump/clockjump.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/elevation.h"
#include "internal/server/lifecycle/log.h"
#include "internal/server/lifecycle/readiness.h"
#include "internal/server/lifecycle/serve/groups.h"
#include "internal/server/lifecycle/serve/pairing.h"
#include "internal/server/lifecycle/serve/tailscale.h"
#include "internal/winenv/winenv.h"

namespace internal::server::lifecycle {
namespace {

// Guards both hooks below, which the functions in the testing namespace replace.
std::mutex g_hooks_mu;
std::function<void(std::string_view)> g_trace;
std::function<base::Result<std::unique_ptr<readinessReporter>>()> g_reporter;

void trace(std::string_view step) {
  // The hook is copied out and called without the lock, so it may itself call SetRunTrace.
  std::function<void(std::string_view)> t;
  {
    std::lock_guard lock(g_hooks_mu);
    t = g_trace;
  }
  if (t) t(step);
}

base::Result<std::unique_ptr<readinessReporter>> makeReporter() {
  {
    std::lock_guard lock(g_hooks_mu);
    // Unlike the trace hook, this one runs with g_hooks_mu held, so it must not call trace or
    // either setter: they would lock the same mutex again.
    if (g_reporter) return g_reporter();
  }
  return inheritedReadinessReporter();
}

// Reads and removes a variable of the process environment.
std::optional<std::string> takeEnv(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  std::optional<std::string> out;
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid. A variable
  // set to nothing gives an empty string, an unset one gives no value; the log relay check in Run
  // depends on that difference.
  if (v) out = v;
  ::unsetenv(n.c_str());
  return out;
}

std::string accountName(base::Error* err) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing account is not an error code here: getpwuid_r then returns 0 and leaves found null,
  // so both have to be checked.
  int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found);
  if (rc != 0 || !found) {
    *err = rc ? base::Errno(rc) : base::Errorf("no account for uid {}", ::getuid());
    return "";
  }
  // pw_name points into buf, so the name has to be copied into the returned string before buf goes
  // away.
  return pw.pw_name;
}

// The clean-up steps of one run, taken last set up first.
class deferredSteps {
 public:
  void push(std::string name, std::function<base::Error()> fn) { steps_.emplace_back(std::move(name), std::move(fn)); }
  // Runs every step, joining their errors into *result.
  void run(base::Error* result) {
    while (!steps_.empty()) {
      // Taken off the list before it is called, so each step runs once. A failing step does not
      // keep the remaining ones from running.
      auto [name, fn] = std::move(steps_.back());
      steps_.pop_back();
      if (!name.empty()) trace(name);
      if (base::Error err = fn()) *result = base::Join(*result, err);
    }
  }

 private:
  std::vector<std::pair<std::string, std::function<base::Error()>>> steps_;
};

}  // namespace

namespace testing {
void SetRunTrace(std::function<void(std::string_view)> t) {
  std::lock_guard lock(g_hooks_mu);
  g_trace = std::move(t);
}
void SetReadinessReporter(std::function<base::Result<std::unique_ptr<readinessReporter>>()> make) {
  std::lock_guard lock(g_hooks_mu);
  g_reporter = std::move(make);
}
}  // namespace testing

// Walks the error tree and holds only if every branch of a join comes down to a cancellation. Two
// joined cancellations give true; a cancellation joined with a bind failure gives false, so the
// real failure is not hidden. An empty error gives false.
bool onlyCanceled(const base::Error& err) {
  if (!err) return false;
  auto causes = err.causes();
  if (causes.size() > 1) {
    for (const auto& c : causes) {
      if (!onlyCanceled(c)) return false;
    }
    return true;
  }
  if (err == base::ErrCanceled) return true;
  if (err.node() && err.node()->is(base::ErrCanceled)) return true;
  // A single cause is a wrapper, such as the "constructing Jov server" message around a
  // cancellation, so the answer is that of the error inside.
  if (causes.size() == 1) return onlyCanceled(causes[0]);
  return false;
}

bool stoppedDuringStartup(const base::Context& ctx, const base::Error& err) {
  // The context must have been cancelled, not have run past a deadline: an expired deadline stays
  // a failure even when the error itself is a cancellation.
  return err && ctx.IsDone() && ctx.Err() == base::ErrCanceled && onlyCanceled(err);
}

namespace {

// Points descriptors 1 and 2 at a fresh open of path, the log a rotation
// tool has just renamed; when it cannot be opened, both stay as they were.
base::Error reopenLog(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(base::Fd fd, openLogFile(path));
  // dup3 swaps each descriptor at once, so no write lands in neither file.
  for (int target : {1, 2}) {
    // The flags are 0, so descriptors 1 and 2 stay open across an exec. They remain valid when fd
    // closes at the end of the function.
    if (::dup3(fd.get(), target, 0) < 0) {
      return base::Errorf("pointing descriptor {} at the new log: {}", target, base::Errno(errno));
    }
  }
  return {};
}

// The command that started a server without a log file read its standard
// error until now and is about to leave: what the server writes from here
// on goes nowhere, rather than into a pipe that nothing reads.
void leaveStartingCommand(const base::Logger& logger) {
  // Logged before the descriptors are swapped, so that this last line can still reach the starting
  // command.
  logger.Warn("the server has no log file, so it keeps no log from now on");
  base::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return;
  for (int target : {1, 2}) (void)::dup3(null.get(), target, 0);
}

}  // namespace

// Returns the function that removes the watch again. A process started with hang-ups ignored, as
// under nohup, keeps ignoring them and gets a function that does nothing.
std::function<void()> watchHangup(const base::Logger& logger, std::function<void()> cancel, std::string logPath) {
  if (base::HangupIgnoredAtStart()) return [] {};
  // Asked once now, because after the terminal has gone the answer could be different. A terminal
  // decides first: with one, a hang-up stops the run even if there is a log path.
  bool tty = base::HasControllingTerminal();
  return base::OnHangup([logger, cancel = std::move(cancel), tty, logPath = std::move(logPath)] {
    if (tty) {
      logger.Info("hang-up: the terminal closed; stopping");
      cancel();
    } else if (!logPath.empty()) {
      if (base::Error err = reopenLog(logPath)) {
        logger.Warn("could not reopen the server log; it keeps writing to the old file", base::Field("path", logPath),
                    base::Err(err));
        return;
      }
      logger.Info("reopened the server log", base::Field("path", logPath));
    } else {
      logger.Info("hang-up signal received; the server has no terminal and keeps running");
    }
  });
}

base::Error Run(const base::Context& ctx, const base::Logger* loggerp, const ServerFactory& factory, Config in) {
  // 1, 2.
  Config cfg = in.resolved();
  JOV_ASSIGN_OR_RETURN(Endpoint primary, ParseListenEndpoint(cfg.Listen));
  if (base::Error err = primary.ValidatePrimary()) return err;
  // 3.
  if (!factory) return base::New("server factory is required");
  // The logger is a pointer only so that its absence can be refused here; below it is used as a
  // reference.
  if (!loggerp) return base::New("server logger is required");
  const base::Logger& logger = *loggerp;
  // 4, 11, 12, 14: every variable this run reads is read and removed before
  // any task starts, because unsetenv races getenv on other threads.
  auto elevatedVar = std::getenv(std::string(kElevatedEnv).c_str());
  // Set to an empty value counts as not elevated. The flag is passed to the Tailscale controller
  // and keeps pairing off.
  const bool elevated = elevatedVar && *elevatedVar;
  // 5 (reads and removes the rights variables).
  if (base::Error err = checkServerRights()) return err;
  std::string deadlineText = takeEnv(kStartDeadlineEnv).value_or("");
  // A server that jov server start launched writes to this file, and opens
  // it again on SIGHUP for a rotation tool.
  std::string logPath = takeEnv(kLogPathEnv).value_or("");
  const bool logRelayed = takeEnv(kLogRelayEnv).has_value();
  auto reporterOr = makeReporter();
  if (!reporterOr) return reporterOr.error();
  std::shared_ptr<readinessReporter> reporter = std::move(*reporterOr);

  // Shared by the lambdas below through references. That is sound because the deferred steps run
  // before Run returns, while these locals still exist.
  base::Error result;
  bool stopped = false;
  bool announced = false;
  deferredSteps deferred;

  // 7.
  if (base::Error err = winenv::Snapshot()) {
    logger.Warn("new terminals will get the server's environment, not the registry's", base::Err(err));
  }
  // 8.
  {
    // Both limits start at zero and are read only for the log line; a failed read does not stop
    // the run.
    struct rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    base::RaiseOpenFileLimit();
    struct rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    logger.Debug("raised the open-file limit", {"previous", static_cast<uint64_t>(before.rlim_cur)},
                 {"max", static_cast<uint64_t>(after.rlim_cur)});
  }
  // 9.
  auto assertions = antithesis::Start();
  if (!assertions) {
    logger.Warn("continuing without Antithesis assertions", base::Err(assertions.error()));
  } else if (*assertions) {
    logger.Info("writing Antithesis assertions", {"path", antithesis::OutputPath()});
    auto stopClock = clockjump::watchClock(ctx, logger);
    deferred.push("stop clock watcher", [stopClock] {
      stopClock();
      return base::Error();
    });
  }
  // 10.
  cfg.TestTimers.Warn(logger);
  // 11.
  const base::Time deadline = startupDeadlineFromEnv(base::Now(), deadlineText);
  // 12.
  if (reporter) {
    // Pushed early so that it runs late: by then result also holds the errors of the clean-up
    // steps before it, and they are part of what is reported. Only the clock watcher is stopped
    // after it.
    deferred.push("final readiness report", [&result, &stopped, reporter] {
      if (result) {
        reporter->failure(result);
      } else if (stopped) {
        reporter->failure(base::New(std::string(kStoppedBeforeReady)));
      }
      return reporter->Close();
    });
  }
  // 13.
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  deferred.push("cancel run context", [cancelRun = cancelRun] {
    cancelRun();
    return base::Error();
  });

  // The stop rule: a start-up failure that only says the run was cancelled
  // ends the run cleanly.
  auto stopRule = [&](base::Error err) -> base::Error {
    if (!stoppedDuringStartup(runCtx, err)) return err;
    // The rule can be applied more than once in a run, but the stop is announced only the first
    // time.
    if (!announced) {
      announced = true;
      antithesis::Reachable("the server is stopped before it is ready").Hit();
      logger.Info("stopping before the server is ready");
    }
    stopped = true;
    return {};
  };
  // Every early return from here on goes through this, since a plain return would skip the
  // clean-up steps. Their errors are joined to err.
  auto finish = [&](base::Error err) {
    result = err;
    deferred.run(&result);
    return result;
  };

  // 15.
  auto removeHangup = watchHangup(logger, [cancelRun = cancelRun] { cancelRun(); }, logPath);
  deferred.push("remove hang-up watch", [removeHangup] {
    removeHangup();
    return base::Error();
  });
  // 16, 17.
  auto assigned = assignSockets(cfg.InheritedSockets, cfg.ExtraListeners, primary);
  if (!assigned) return finish(base::Errorf("jov server run: {}", assigned.error()));
  // A copy, so that putting inherited sockets into their slots leaves the caller's listener list
  // as it was. Each index is a position in this list.
  std::vector<std::shared_ptr<Listener>> extras = cfg.ExtraListeners;
  for (auto& [index, socket] : assigned->extra) {
    extras[index] = withInherited(std::dynamic_pointer_cast<InheritedListener>(extras[index]), socket);
  }
  // 18.
  auto claimed = claimEndpoint(runCtx, assigned->primary, logger, cfg, primary);
  if (!claimed) return finish(stopRule(claimed.error()));
  // Pushed as soon as the claim holds, so that every later failure gives the endpoint up again.
  deferred.push("release primary listener", claimed->release);
  // 19.
  auto [bound, bindErr] = bindListeners(runCtx, logger, extras);
  auto boundPtr = std::make_shared<std::vector<boundListener>>(std::move(bound));
  // Pushed before bindErr is looked at: a failed call can still have bound some listeners, and
  // those have to be closed. The number in the message below is how many are in that list, so 2 if
  // two were bound.
  deferred.push("close extra listeners", [boundPtr] { return closeListeners(*boundPtr); });
  if (bindErr) {
    return finish(stopRule(base::Errorf("binding extra listener {}: {}", boundPtr->size(), bindErr)));
  }
  // 20.
  if (runCtx.IsDone()) return finish(stopRule(runCtx.Err()));
  // 21.
  BuiltServer built = factory(withStartupDeadline(runCtx, deadline), logger);
  if (built.err) {
    // The factory can fail and still hand back a server or a cleanup. No step covers them yet, so
    // they are ended here by hand. Their errors are reported even if stopRule drops the
    // construction error.
    base::Error err = stopRule(base::Errorf("constructing Jov server: {}", built.err));
    base::Error closeErr = built.server ? built.server->Close() : base::Error();
    base::Error cleanErr = built.cleanup ? built.cleanup() : base::Error();
    return finish(base::Join(err, base::Join(closeErr, cleanErr)));
  }
  if (!built.server) {
    base::Error cleanErr = built.cleanup ? built.cleanup() : base::Error();
    return finish(base::Join(base::New("constructing Jov server: factory returned a nil server"), cleanErr));
  }
  std::shared_ptr<ServerObject> server = built.server;
  deferred.push("close server", [server, cleanup = built.cleanup] {
    // The server is closed before cleanup runs. One step does both, so the order cannot change and
    // a failing Close does not skip cleanup.
    base::Error err = server->Close();
    trace("clean up");
    if (cleanup) err = base::Join(err, cleanup());
    return err;
  });
  // 22, 23.
  RuntimeFacts facts;
  facts.PID = ::getpid();
  facts.StartedAt = base::Now().UTC();
  facts.ExitEmpty = cfg.ExitEmpty;
  // The primary comes first and is the only one marked true; the extra listeners follow in the
  // order they were bound.
  facts.Listeners.push_back(boundListener{claimed->listener, claimed->bound}.status(true));
  for (const auto& b : *boundPtr) facts.Listeners.push_back(b.status(false));
  if (auto root = ResolveStateRoot(cfg.StateDir, cfg.Environment)) {
    auto id = hostid::ID(root->Root);
    if (id) {
      facts.HostID = *id;
    } else {
      logger.Warn("continuing without host identity", base::Err(id.error()));
    }
  } else {
    logger.Warn("continuing without host identity", base::Err(root.error()));
  }
  base::Error accountErr;
  facts.Account = accountName(&accountErr);
  if (accountErr) logger.Debug("continuing without account name", base::Err(accountErr));
  server->SetRuntimeInfo(std::move(facts));
  // Read back from the server because facts carries no instance ID. The commit of the claim and
  // the readiness message both use it.
  const std::string instanceID = server->RuntimeInfo().InstanceID;
  // 24.
  auto tracker = std::make_shared<activityTracker>(server->Sessions(), [cancelRun = cancelRun] { cancelRun(); },
                                                   base::Signal());
  // On a normal stop beginShutdown has already been called further down, so it has to put up with
  // a second call.
  deferred.push("begin tracker shutdown", [tracker] {
    tracker->beginShutdown();
    return base::Error();
  });
  server->SetStopController(
      [tracker](const base::Context& c, const sdk::apitypes::ServerStopInput& i) { return tracker->Stop(c, i); });
  // 25.
  base::WaitGroup watchers;
  if (cfg.ExitEmpty) {
    watchers.Add(1);
    base::Go("watch-sessions", [tracker, runCtx = runCtx, &watchers] {
      tracker->watchSessions(runCtx);
      watchers.Done();
    });
    // Cancels before it waits: on an early failure nothing else may have ended the run context
    // yet, and the watcher would keep this waiting. The empty name keeps the step out of the
    // trace.
    deferred.push("", [&watchers, cancelRun = cancelRun] {
      cancelRun();
      watchers.Wait();
      return base::Error();
    });
  }
  // 26.
  TransportSettings ts{.WebSocketOriginPatterns = cfg.WebSocketOriginPatterns,
                       .Logger = logger,
                       .RunContext = runCtx,
                       .ControlOpened = [tracker](const base::Context& c) { return tracker->controlOpened(c); },
                       .ControlClosed = [tracker](const base::Context& c) { tracker->controlClosed(c); },
                       .KeepaliveInterval = cfg.TestTimers.KeepaliveInterval,
                       .KeepaliveTimeout = cfg.TestTimers.KeepaliveTimeout};
  auto handler = server->Transport(ts);
  if (!handler) return finish(stopRule(handler.error()));
  // 27.
  std::vector<listenerGroup> groups;
  groups.push_back(newListenerGroup(*handler, claimed->listener, claimed->bound, logger));
  for (const auto& b : *boundPtr) groups.push_back(newListenerGroup(*handler, b.source, b.bound, logger));
  // 28.
  if (cfg.Tailscale) {
    sdk::apitypes::ServerTailscaleStatus off;
    off.State = sdk::apitypes::TailscaleStateDisabled;
    auto ts_ctl = std::make_shared<tailnetController>(cfg.Tailscale, *handler, logger, runCtx, cfg.ShutdownTimeout,
                                                      elevated, off);
    // Installed even when Enabled is false; in that case the controller just starts out with the
    // disabled status.
    server->SetTailscaleController(ts_ctl);
    // Pushed before the enable call, so a failed attempt is closed too.
    deferred.push("close tailscale", [ts_ctl] { return ts_ctl->close(); });
    if (cfg.Tailscale->Enabled) {
      TailscaleEnableInput ein{.Hostname = "",
                               .AllowTailnetMembers = cfg.Tailscale->AllowTailnetMembers,
                               .AuthKey = cfg.Tailscale->AuthKey,
                               .AdvertiseTags = cfg.Tailscale->AdvertiseTags,
                               .ControlURL = ""};
      auto [st, err] = ts_ctl->TailscaleEnable(runCtx, ein);
      if (err) return finish(stopRule(base::Errorf("enabling tailscale: {}", err)));
      // The key is used once; the caller's record forgets it too.
      cfg.Tailscale->AuthKey.clear();
    }
  }
  // 29.
  if (cfg.Pairing && !elevated) {
    auto pc = newPairingController(runCtx, *cfg.Pairing, cfg.StateDir, *handler, logger, cfg.ShutdownTimeout, primary,
                                   cfg.Environment);
    if (!pc) {
      // Unlike a failure to enable Tailscale, this does not end the run: the server goes on
      // without pairing.
      logger.Warn("pairing is off", base::Err(pc.error()));
    } else {
      std::shared_ptr<PairingController> controller = *pc;
      deferred.push("close pairing", [controller] { return controller->Close(); });
      server->SetPairingController(controller);
      controller->Resume();
      if (cfg.Pairing->controllerReady) cfg.Pairing->controllerReady(controller);
    }
  }
  // 30.
  base::Chan<base::Error> results(groups.size());
  for (const auto& g : groups) {
    base::Go("serve", [g, results] { (void)results.TrySend(g.Serve()); });
  }
  // 31: the stop of another process is SIGTERM, which ends the caller's
  // context; there is no stop object of this run to make or close.
  deferred.push("stop signal", [] { return base::Error(); });
  // 32.
  if (runCtx.IsDone()) {
    // Serving began: shut the groups down as on any stop.
    base::Error err = stopRule(runCtx.Err());
    // Based on Background because runCtx is already done; a timeout derived from it would be over
    // at once.
    auto [sctx, stop] = base::WithTimeout(base::Background(), cfg.ShutdownTimeout);
    err = base::Join(err, shutdownGroups(sctx, logger, groups));
    stop();
    return finish(err);
  }
  base::Error startErr;
  // 33.
  if (base::Error err = claimed->commit(instanceID)) {
    startErr = err;
  } else if (cfg.Ready) {
    // 34.
    if (base::Error err = cfg.Ready(runCtx)) startErr = stopRule(base::Errorf("reporting readiness: {}", err));
  }
  if (!startErr && !stopped && reporter) {
    // 35.
    startErr = reporter->success(ReadinessMessage{.PID = ::getpid(), .Endpoint = primary.String(),
                                                  .InstanceID = instanceID, .Error = ""});
  }
  if (startErr || stopped) {
    auto [sctx, stop] = base::WithTimeout(base::Background(), cfg.ShutdownTimeout);
    // Cancelled before the groups are shut down, so that work bound to the run context can end
    // instead of using up the timeout.
    cancelRun();
    base::Error err = base::Join(startErr, shutdownGroups(sctx, logger, groups));
    stop();
    return finish(err);
  }
  // 36, 37, 38.
  if (cfg.ExitEmpty) tracker->enableIdleShutdown(cfg.IdleGrace);
  server->MarkReady();
  logger.Info("Jov server ready", {"endpoint", primary.String()}, {"instance_id", instanceID},
              {"exit_empty", cfg.ExitEmpty});
  if (logRelayed) leaveStartingCommand(logger);

  // Waiting.
  size_t outstanding = groups.size();
  base::Waitable items[] = {results.Readable(), runCtx};
  // Index 0 means that a group stopped serving, 1 that the run was cancelled. One failed group is
  // enough to take the whole server down.
  if (base::WaitAny(items) == 0) {
    auto got = results.TryRecv();
    if (got) {
      // This result will not arrive again. With three groups the drain below then waits for two;
      // after a cancellation it waits for all three.
      outstanding--;
      if (*got && !base::Is(*got, httpserver::ErrServerClosed)) {
        result = base::Errorf("serving Jov HTTP endpoint: {}", *got);
      }
    }
  }
  // Shutdown.
  tracker->beginShutdown();
  cancelRun();
  auto [sctx, stopShutdown] = base::WithTimeout(base::Background(), cfg.ShutdownTimeout);
  base::Error shutErr = shutdownGroups(sctx, logger, groups);
  // Shares the deadline with shutdownGroups, so the control connections get only the time which
  // that left over.
  if (int open = tracker->waitForControls(sctx); open > 0) {
    logger.Warn("shutdown timeout ended with control connections still open", {"connections", open});
  }
  // Waits without a deadline: the groups have been shut down or closed by now, so each Serve is
  // expected to return. No serve task is left running when the deferred steps close the server.
  for (; outstanding > 0; outstanding--) {
    auto got = results.Recv(base::Background());
    if (got && *got && !base::Is(*got, httpserver::ErrServerClosed)) {
      result = base::Join(result, base::Errorf("serving Jov HTTP endpoint: {}", *got));
    }
  }
  stopShutdown();
  // Serving errors come first, then those of the shutdown, and the deferred steps add theirs last.
  result = base::Join(result, shutErr);
  deferred.run(&result);
  return result;
}

}  // namespace internal::server::lifecycle
