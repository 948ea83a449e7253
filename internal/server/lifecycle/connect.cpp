/*
 * Connects to the server of an endpoint and, where allowed, starts one in the background first.
 * Connect and ConnectLocal choose the endpoint and go through connectEndpoint, which dials before
 * it considers a start; RunDetached goes to startAndConnect directly. There a lock file puts
 * competing starters in a row, launch spawns the child, awaitReadiness takes its message from a
 * pipe, and a status call proves that the server answering is that child. When a step after the
 * spawn fails, the child is killed or asked to stop, and the error carries what it logged.
 */
#include "internal/server/lifecycle/connect.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fs/files.h"
#include "base/heap.h"
#include "base/io/io.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/processlock/processlock.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/elevation.h"
#include "internal/server/lifecycle/env.h"
#include "internal/server/lifecycle/log.h"
#include "base/fs/path.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/errors.h"

namespace internal::server::lifecycle {

using ControlPtr = std::shared_ptr<sdk::apiclient::ControlClient>;

// causes_ is built from the member Err, because the parameter err has been moved from by then.
// Members are initialised in the order of their declaration, so Err must stay declared before
// causes_. The same goes for the two error classes below.
AutostartDisabledError::AutostartDisabledError(::internal::server::lifecycle::Endpoint e, base::Error err)
    : Endpoint(std::move(e)), Err(std::move(err)), causes_{ErrNotRunning, ErrAutostartDisabled, Err} {}

std::string AutostartDisabledError::message() const {
  // The address a person would type, as for the other autostart texts: the
  // bare socket path rather than the canonical unix:// form.
  return "no Jov server is running at " + Endpoint.Address() + ", and autostart is disabled";
}

AutostartRefusedError::AutostartRefusedError(::internal::server::lifecycle::Endpoint e, std::string root,
                                             base::Error err)
    : Endpoint(std::move(e)), RuntimeRoot(std::move(root)), Err(std::move(err)),
      causes_{ErrNotRunning, ErrAutostartRefused, Err} {}

std::string AutostartRefusedError::message() const {
  return "no Jov server is running at " + Endpoint.String() + ", and Jov starts one on its own only below " +
         RuntimeRoot;
}

ServerElsewhereError::ServerElsewhereError(::internal::server::lifecycle::Endpoint e,
                                           ::internal::server::lifecycle::Endpoint elsewhere, std::string reason,
                                           base::Error err)
    : Endpoint(std::move(e)), Elsewhere(std::move(elsewhere)), Reason(std::move(reason)), Err(std::move(err)),
      causes_{ErrNotRunning, Err} {}

std::string ServerElsewhereError::message() const {
  std::string s = "no Jov server is running at " + Endpoint.String() + ", but one of yours is running at " +
                  Elsewhere.String() + ".";
  if (!Reason.empty()) s += " " + Reason;
  return s;
}

// Unset or empty means on. The spellings are matched exactly, so "yes" or "tRUE" gives an error
// together with false: a mistyped value turns autostart off, not on.
std::pair<bool, base::Error> ParseAutostartEnv(std::string_view value) {
  if (value.empty()) return {true, {}};
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (value == t) return {true, {}};
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (value == f) return {false, {}};
  }
  return {false, base::Errorf("{}={} is not true or false, so autostart is off", kAutostartEnv, base::Quote(value))};
}

// Compares cleaned text without touching the file system, and wants path strictly below root:
// /run/jov/s.sock is within /run/jov, while /run/jov itself and /run/jov/../s.sock are not. An
// absolute path is never within a relative root, nor the other way round.
bool pathWithin(std::string_view root_in, std::string_view path_in) {
  const std::string root = base::CleanPath(root_in);
  const std::string path = base::CleanPath(path_in);
  if (root.empty() || path.empty() || (root[0] == '/') != (path[0] == '/')) return false;
  if (path == root) return false;
  // Cleaned relative paths do not start with "./", so below "." means not climbing out of it. A
  // name such as "..data" still counts as inside.
  if (root == ".") return !(path == ".." || path.starts_with("../"));
  return base::PathBelow(root, path);
}

namespace {

std::string absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  // Without a working directory the path stays relative, and pathWithin then answers false for an
  // absolute socket path.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return base::CleanPath(std::string(cwd) + "/" + p);
}

// The whole path has to exist for this to succeed; nullopt stands for any failure.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

base::Error checkAutostartEndpoint(std::string_view runtimeDir, const base::Error& err, const Endpoint& endpoint,
                                   const DirEnv& env) {
  if (!endpoint.IsUnix()) return {};
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtimeDir, env));
  root = absPath(root);
  const std::string& sock = endpoint.Address();
  if (pathWithin(root, sock)) return {};
  // The text comparison fails when root and socket reach the same place through different links.
  // With /var/run linked to /run, the root /var/run/jov admits /run/jov/s.sock here. The socket
  // itself may not exist yet, so its directory is resolved and the file name put back on. If
  // either directory cannot be resolved, the start is refused.
  auto real_root = realPath(root);
  auto real_dir = realPath(base::Dir(sock));
  if (real_root && real_dir && pathWithin(*real_root, *real_dir + "/" + base::Base(sock))) return {};
  return base::MakeError<AutostartRefusedError>(endpoint, root, err);
}

// The order of the checks decides when a server may be started: each early return is a failure
// that a new local server would not cure. config is taken by value because the autostart branch
// changes it.
base::Result<Connection> connectEndpoint(const base::Context& ctx, Config config, const Endpoint& endpoint) {
  if (endpoint.IsSSH()) {
    return dialSSHServer(ctx, config.Autostart, config.ControlOptions, endpoint, config.SSHConnectTimeout);
  }
  auto conn = dialServer(ctx, config.Server, config.ControlOptions, endpoint);
  if (conn) return conn;
  const base::Error err = conn.error();
  // A server can be started on this machine only, so a failed dial to a remote endpoint is final.
  if (!endpoint.IsLocal()) return base::Unexpected(err);
  // A server answered, and refused (it has run out of descriptors, say):
  // its words are the answer, and starting another would not help.
  if (base::As<sdk::apiclient::ResponseError>(err) != nullptr) return base::Unexpected(err);
  // A socket this user may not open must not lead to a start, so this comes before the autostart
  // step. The elevated case gets an error of its own.
  if (base::Is(err, base::ErrPermission)) {
    if (deniedByElevation(endpoint)) return base::Unexpected(base::MakeError<AccessDeniedError>(endpoint, "", true, err));
    return base::Unexpected(err);
  }
  // With the context over, the failed dial says nothing about whether a server is there.
  if (ctx.IsDone()) return base::Unexpected(noAnswerError(ctx.Err(), endpoint));
  if (endpointReachable(ctx, kConnectProbe, endpoint)) {
    // Something listens now. It may be a server that another client started
    // between our dial and the probe (racing autostarts): one more dial tells
    // such a server from one that refuses the control connection.
    auto again = dialServer(ctx, config.Server, config.ControlOptions, endpoint);
    if (again) return again;
    return base::Unexpected(again.error());
  }
  if (!config.Autostart) return base::Unexpected(base::MakeError<AutostartDisabledError>(endpoint, err));
  JOV_CHECK_ERR(checkAutostartEndpoint(config.RuntimeDir, err, endpoint, config.Environment));
  // A server started on demand gets exit_empty through the command factory, whatever the caller
  // had set. RunDetached skips this function and keeps the caller's choice.
  config.ExitEmpty = true;
  return startAndConnect(ctx, config, endpoint);
}

base::Result<Connection> Connect(const base::Context& ctx, const Config& in) {
  const Config config = in.resolved();
  auto [cfg, used] = config.withServerEnv();
  JOV_ASSIGN_OR_RETURN(Endpoint ep, cfg.serverEndpoint());
  auto conn = connectEndpoint(ctx, cfg, ep);
  // Errors are marked only when the environment's address was used, so that the user learns where
  // the address came from.
  if (!conn && used) return base::Unexpected(WrapServerEnvError(conn.error()));
  return conn;
}

base::Result<Connection> ConnectLocal(const base::Context& ctx, const Config& in) {
  const Config config = in.resolved();
  auto [cfg, used] = config.withLocalServerEnv();
  JOV_ASSIGN_OR_RETURN(Endpoint ep, cfg.serverEndpoint());
  // withLocalServerEnv has already passed over a remote address from the environment, so a remote
  // endpoint here comes from the caller's own Server, and that is refused, not replaced.
  if (!ep.IsLocal()) return base::Unexpected(base::Errorf("{}: {}", ErrNeedLocalEndpoint, ep.String()));
  auto conn = connectEndpoint(ctx, cfg, ep);
  if (!conn && used) return base::Unexpected(WrapServerEnvError(conn.error()));
  return conn;
}

// ---------------------------------------------------------------- detached start

void childRights::apply(base::Cmd& cmd) const {
  if (elevated) cmd.env = appendOrReplaceEnv(cmd.env, "JOV_SERVER_ELEVATED", "1");
}

// No tokens here: the child runs with the caller's rights, or is marked to
// keep administrator rights (which this build's server refuses).
base::Result<childRights> newChildRights(bool elevated) { return childRights{elevated}; }

namespace {

// Reads the readiness pipe until its end, giving up when stop is set, so that
// cleanup never leaves the reader blocked on a pipe a grandchild kept open.
class pipeReader final : public base::Reader {
 public:
  // fd is borrowed: whoever owns it must keep it open until the last Read has returned.
  pipeReader(int fd, std::shared_ptr<std::atomic<bool>> stop) : fd_(fd), stop_(std::move(stop)) {}
  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      if (stop_->load()) return {0, base::ErrClosed};
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit exists for the stop flag: a quiet pipe would otherwise block without end.
      // After stop is set, a waiting Read gives up within about that time.
      const int rc = ::poll(&p, 1, 100);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return {0, base::Errno(errno)};
      if (rc == 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return {0, base::Errno(errno)};
      // End of file comes once every copy of the write end is closed, so a descendant that
      // inherited one delays it.
      if (n == 0) return {0, base::ErrEOF};
      return {static_cast<size_t>(n), {}};
    }
  }

 private:
  int fd_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The control client, except that a call the caller's connection already
// wrote behind its hello takes that call's answer: the check of a new server
// then shares the handshake's round trip, and the caller still gets the
// answer in its turn.
class earlyFirst final : public sdk::apiclient::Invoker {
 public:
  // Keeps a reference, so the control client must outlive this object.
  explicit earlyFirst(sdk::apiclient::ControlClient& control) : control_(control) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    if (auto answer = control_.EarlyAnswer(ctx, method, args)) return std::move(*answer);
    return control_.InvokeRaw(ctx, method, args);
  }

 private:
  sdk::apiclient::ControlClient& control_;
};

// A receive from exited that, like a receive from a closed Go channel, gives
// no error once the one result was taken.
base::Error recvExit(const base::Chan<base::Error>& exited, const base::Context& ctx) {
  auto got = exited.Recv(ctx);
  if (got) return *got;
  if (base::Is(got.error(), base::ErrChanClosed)) return {};
  return got.error();
}

}  // namespace

// Starts the command and returns at once; two tasks then feed the child's channels, one with its
// exit and one with its readiness message. The caller must call cleanup in the end, or the reading
// task can stay on a pipe that some process keeps open.
base::Result<std::shared_ptr<detachedChild>> spawnChild(base::Cmd cmd,
                                                        const std::function<base::Result<base::Cmd>()>&,
                                                        bool elevated) {
  JOV_ASSIGN_OR_RETURN(childRights rights, newChildRights(elevated));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return base::Unexpected(base::Errorf("creating server readiness pipe: {}", base::Errno(errno)));
  }
  auto read_end = std::make_shared<base::Fd>(p[0]);
  base::Fd write_end(p[1]);
  PassReadiness(cmd, write_end.get());
  // A session of its own: the server outlives this client and its terminal.
  cmd.attr.setsid = true;
  rights.apply(cmd);
  if (base::Error err = cmd.Start()) return base::Unexpected(base::Errorf("starting server command: {}", err));
  rights.close();
  // The parent has to drop its own write end. While it is open, the read end never reaches end of
  // file, and a child that died without a message would go unnoticed by the reader.
  write_end.Reset();

  auto child = std::make_shared<detachedChild>();
  std::shared_ptr<base::Process> proc = cmd.process;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  base::Chan<base::Error> exited = child->exited;
  // This task is the one place that waits for the process. The result is sent before the channel
  // is closed, so the first receive gets it and later ones see a closed channel.
  base::Go("lifecycle.childWait", [proc, exited] {
    base::WaitStatus st = proc->Wait();
    (void)exited.TrySend(std::move(st.err));
    exited.Close();
  });
  base::Chan<readinessResult> readiness = child->readiness;
  base::Go("lifecycle.childReadiness", [read_end, stop, readiness] {
    pipeReader r(read_end->get(), stop);
    auto got = ReadReadiness(r);
    readinessResult res;
    if (got) {
      res.message = std::move(*got);
    } else {
      res.err = got.error();
    }
    (void)readiness.TrySend(std::move(res));
    read_end->Reset();
  });
  child->pid = [proc] { return static_cast<int>(proc->Pid()); };
  // Kills the child and waits until it has been reaped. A child that is already gone is no error.
  // The wait uses the background context because callers often arrive here with theirs expired,
  // and it returns without error if the exit result was taken before.
  child->abort = [proc, exited]() -> base::Error {
    base::Error kill = proc->Kill();
    if (base::Is(kill, base::ErrProcessDone)) kill = {};
    base::Error wait = recvExit(exited, base::Background());
    if (!kill) return wait;
    if (!wait) return kill;
    return base::Join(kill, wait);
  };
  // Ends the reading task but leaves the process alone, so it is right after a successful start as
  // well.
  child->cleanup = [stop] { stop->store(true); };
  return child;
}

// Waits for whichever comes first: the readiness message, the child's exit or the end of ctx. On
// success the child keeps running and the caller gets the means to abort it; on failure it is
// aborted or asked to stop first.
base::Result<launchedProcess> awaitReadiness(const base::Context& ctx, const std::shared_ptr<detachedChild>& child,
                                             const Config& config, const Endpoint& endpoint) {
  auto proceed = [&](const readinessResult& r, std::optional<base::Error> exit) -> base::Result<launchedProcess> {
    if (r.err) {
      // End of file without a message usually means that the child is ending, so its exit result
      // is fetched to name the cause. If ctx ends during that wait, the context's error is
      // returned instead.
      if (base::Is(r.err, base::ErrEOF)) {
        if (!exit) {
          auto got = child->exited.Recv(ctx);
          if (!got && !base::Is(got.error(), base::ErrChanClosed)) {
            (void)child->abort();
            return base::Unexpected(ctx.Err());
          }
          exit = got ? *got : base::Error();
        }
        (void)child->abort();
        base::Error cause = *exit ? *exit : base::New("server process exited successfully without reporting readiness");
        return base::Unexpected(base::Errorf("{}: {}", ErrChildExitedEarly, cause));
      }
      (void)child->abort();
      return base::Unexpected(r.err);
    }
    const ReadinessMessage& m = r.message;
    if (!m.Error.empty()) {
      (void)child->abort();
      return base::Unexpected(base::New(m.Error));
    }
    // The process that reports must be the one launched. A command that forks the server and
    // reports from the fork is turned away, because abort and the exit channel would refer to the
    // wrong process.
    if (m.PID != child->pid()) {
      (void)child->abort();
      return base::Unexpected(base::Errorf("ready child pid {} does not match launched pid {}", m.PID, child->pid()));
    }
    // The instance ID may not be empty: the later status check compares it, and stopChildIfIdle
    // takes an empty one as "not known".
    if (m.Endpoint != endpoint.String() || m.InstanceID.empty()) {
      (void)child->abort();
      return base::Unexpected(base::New("ready child reported invalid endpoint identity"));
    }
    return launchedProcess{m, child->abort, child->exited};
  };

  switch (base::WaitAny({child->readiness.Readable(), child->exited.Readable(), ctx})) {
    case 0: {
      auto r = child->readiness.TryRecv();
      if (r) return proceed(*r, std::nullopt);
      break;
    }
    case 1: {
      auto got = child->exited.TryRecv();
      base::Error exit = got ? *got : base::Error();
      // A child can write its message and exit before either is looked at, so the pipe's outcome
      // is still awaited and judged along with the exit result.
      auto r = child->readiness.Recv(ctx);
      if (!r) {
        (void)child->abort();
        return base::Unexpected(ctx.Err());
      }
      return proceed(*r, exit);
    }
    default: break;
  }
  // Reached when ctx ends. No message has arrived, so there is no instance ID to pass and the
  // server is recognised by its pid alone.
  base::Error stop = stopChildIfIdle(ctx, child->pid(), "", child->exited, child->abort, child->abort, config, endpoint);
  if (!stop) return base::Unexpected(ctx.Err());
  return base::Unexpected(base::Join(ctx.Err(), stop));
}

// Asks the server to stop, repeating a refusal with the code "conflict" every 20 ms for about a
// second; other errors are returned at once. If ctx ends during a pause, the last refusal is
// returned, as it tells more than the context's error.
base::Error stopIfIdle(const base::Context& ctx, sdk::apiclient::ControlClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  base::Error last;
  for (;;) {
    auto res = sdk::apiclient::ServerStop(ctx, client.Api(), sdk::apitypes::ServerStopInput{true});
    if (res) return {};
    last = res.error();
    if (base::CodeOf(last) != "conflict" || base::As<sdk::apitypes::StreamResponseError>(last) == nullptr) return last;
    if (std::chrono::steady_clock::now() >= deadline) return last;
    if (base::SystemClock().Sleep(ctx, std::chrono::milliseconds(20))) return last;
  }
}

base::Error stopChildIfIdle(const base::Context& ctx, int pid, std::string_view instanceID,
                            const base::Chan<base::Error>& exited, const std::function<base::Error()>& onExit,
                            const std::function<base::Error()>& onTimeout, const Config& config,
                            const Endpoint& endpoint) {
  // The caller's context may already be over, as it is when awaitReadiness gives up, so the stop
  // drops its cancellation and runs under ShutdownTimeout.
  base::Cancelable own = base::WithTimeout(base::WithoutCancel(ctx), config.resolved().ShutdownTimeout);
  struct canceler {
    base::CancelFunc c;
    ~canceler() { c(); }
  } cancel_own{own.cancel};
  // A connection to a child about to be stopped serves none of the caller's calls.
  std::vector<sdk::apiclient::ControlOption> options = config.ControlOptions;
  options.push_back(sdk::apiclient::WithoutEarlyCalls());
  auto control = dial(own.ctx, options, endpoint);
  if (!control) return onTimeout();
  auto status = rawjson::Invoke<sdk::apitypes::ServerStatusOutput>(own.ctx, **control, "server.status");
  // Another server may be answering at this endpoint. It must not be told to stop, so on a
  // mismatch onTimeout deals with the child directly.
  if (!status || status->value.PID != pid || (!instanceID.empty() && status->value.InstanceID != instanceID)) {
    (*control)->CloseNow();
    return onTimeout();
  }
  base::Error refused = stopIfIdle(own.ctx, **control);
  (*control)->CloseNow();
  // A server that declines to stop is left running, and neither callback is called.
  if (refused) return base::Errorf("left the new server (pid {}) running: {}", pid, refused);
  if (base::WaitAny({exited.Readable(), own.ctx}) == 0) return onExit();
  return onTimeout();
}

// Collects what a server without a log file writes on its standard error
// while it starts, the last kStartupLogTailBytes of it.
class logRelay {
 public:
  explicit logRelay(base::Fd in) : in_(std::move(in)) {}
  // The task holds a reference to the relay, which keeps the pipe and the buffer alive until it
  // has finished.
  void start(const std::shared_ptr<logRelay>& self) {
    base::Go("lifecycle.logRelay", [self] {
      self->run();
      self->done_.Close();
    });
  }
  // Needs start to have been called, as done_ is closed by that task. A running server can hold
  // the pipe open, so the end of input is awaited for the given time and the reader is then
  // stopped; the lines collected so far are returned.
  std::string finish(std::chrono::milliseconds wait) {
    (void)done_.WaitFor(wait);
    stop_->store(true);
    done_.Wait();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void run() {
    pipeReader r(in_.get(), stop_);
    char buf[4096];
    for (;;) {
      base::IOResult got = r.Read(buf);
      if (got.n > 0) {
        std::lock_guard lock(mu_);
        lines_.append(buf, got.n);
        // Drops the oldest bytes: with the buffer 100 bytes short of the limit and 4096 arriving,
        // the first 3996 go.
        if (int64_t(lines_.size()) > kStartupLogTailBytes) lines_.erase(0, lines_.size() - kStartupLogTailBytes);
      }
      if (got.err) return;
    }
  }

  base::Fd in_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  base::Signal done_;
  std::mutex mu_;
  std::string lines_;
};

std::string startLog::lines(std::chrono::milliseconds wait) const { return relay ? relay->finish(wait) : ""; }

base::Result<launchedProcess> launch(const base::Context& ctx, const Config& config, const Endpoint& endpoint,
                                     const std::string& logPath, startLog* out) {
  // A log that cannot be opened (a read-only state directory) leaves the
  // server without one rather than without a server: its terminals matter
  // more. What it writes while it starts comes here, for the command to show.
  base::Fd log;
  bool relayed = false;
  if (auto opened = openLogFile(logPath)) {
    log = std::move(*opened);
  } else {
    int p[2];
    // Without a place for the relay, or without a pipe, the reason reported is still the log file
    // that did not open.
    if (out == nullptr || ::pipe2(p, O_CLOEXEC) != 0) return base::Unexpected(opened.error());
    // log owns the write end and closes it when launch returns, so from then on the relay's end of
    // input depends on the child's side.
    log.Reset(p[1]);
    out->unopened = opened.error();
    out->relay = std::make_shared<logRelay>(base::Fd(p[0]));
    out->relay->start(out->relay);
    relayed = true;
  }
  auto null_fd = base::Open("/dev/null", O_RDONLY);
  if (!null_fd) return base::Unexpected(base::Errorf("opening null input: {}", null_fd.error()));
  base::Fd null_in(*null_fd);

  auto build = [&]() -> base::Result<base::Cmd> {
    if (!config.CommandFactory) return base::Unexpected(base::New("server lifecycle command factory is not configured"));
    auto made = config.CommandFactory(endpoint, config.ExitEmpty);
    if (!made) return base::Unexpected(base::Errorf("constructing server command: {}", made.error()));
    base::Cmd cmd = std::move(*made);
    if (cmd.path.empty()) return base::Unexpected(base::New("constructing server command: command path is empty"));
    const EnvList caller = base::Environ();
    // An environment set by the factory is taken as it is; otherwise the caller's is filtered.
    // config.Env is added to either, and the lifecycle variables are set last so that they replace
    // earlier values.
    EnvList env = cmd.env ? *cmd.env : allowedEnv(caller);
    auto added = addEnv(env, caller, config.Env);
    if (!added) return base::Unexpected(base::Errorf("constructing server environment: {}", added.error()));
    std::optional<EnvList> e = std::move(*added);
    e = relayed ? appendOrReplaceEnv(e, kLogRelayEnv, "1") : appendOrReplaceEnv(e, kLogPathEnv, logPath);
    if (auto dl = ctx.Deadline()) {
      e = appendOrReplaceEnv(e, kStartDeadlineEnv, startupDeadlineToEnv(base::FromSysTime(*dl)));
    }
    // Pins the child to the endpoint chosen here, whatever address the caller's environment names.
    e = appendOrReplaceEnv(e, kServerEnv, endpoint.String());
    // The server would otherwise start itself a second time for this
    // setting, which the first command waits out.
    base::HandOverSmallThreadCaches(*e, kServerThreadCacheBytes);
    cmd.env = std::move(e);
    // The command refers to these descriptors by number, so null_in and log must stay open until
    // spawnChild has started it.
    cmd.stdin_ = base::Stream::FromFd(null_in.get());
    cmd.stdout_ = base::Stream::FromFd(log.get());
    cmd.stderr_ = base::Stream::FromFd(log.get());
    return cmd;
  };
  JOV_ASSIGN_OR_RETURN(base::Cmd cmd, build());
  JOV_ASSIGN_OR_RETURN(auto child, spawnChild(std::move(cmd), build, config.Elevated));
  struct cleanup {
    std::shared_ptr<detachedChild> c;
    // Runs on success and failure alike, so that the reading task does not outlive the launch by
    // long.
    ~cleanup() { c->cleanup(); }
  } clean{child};
  return awaitReadiness(ctx, child, config, endpoint);
}

// Returns a connection to a server that was already there, with Started false, or to the child it
// launched and verified. Dialing comes before the lock, so the common case of a running server
// waits for no one.
base::Result<Connection> startAndConnect(const base::Context& ctx, Config config, const Endpoint& endpoint) {
  if (!endpoint.IsLocal()) return base::Unexpected(ErrNeedLocalEndpoint);
  config = config.resolved();
  // One limit covers the dials, the lock and the child's start. Stopping a failed child uses ctx
  // instead, with a time limit of its own.
  base::Cancelable start = base::WithTimeout(ctx, config.StartupTimeout);
  struct canceler {
    base::CancelFunc c;
    ~canceler() { c(); }
  } cancel_start{start.cancel};
  const base::Context& sctx = start.ctx;
  auto reached = [&endpoint](ControlPtr c, bool started) { return Connection{endpoint, std::move(c), started}; };

  if (auto c = dial(sctx, config.ControlOptions, endpoint)) return reached(std::move(*c), false);
  if (sctx.IsDone()) return base::Unexpected(noAnswerError(sctx.Err(), endpoint));
  JOV_ASSIGN_OR_RETURN(RuntimePaths paths, runtimePathsFor(config.RuntimeDir, endpoint, config.Environment));
  JOV_ASSIGN_OR_RETURN(std::string logPath, logPathFor(config.StateDir, endpoint, config.Environment));

  // The lock stays in scope until this function returns, so a competing starter waits until the
  // new server has been checked.
  auto lock = processlock::Acquire(sctx, paths.start_lock, kStartLockPoll);
  if (!lock) return base::Unexpected(base::Errorf("acquiring server startup lock: {}", lock.error()));
  if (sctx.IsDone()) return base::Unexpected(base::Errorf("acquiring server startup lock: {}", sctx.Err()));

  // Whoever held the lock before may have started the server meanwhile. Without this second dial,
  // two clients racing for one endpoint would both launch.
  if (auto c = dial(sctx, config.ControlOptions, endpoint)) return reached(std::move(*c), false);
  if (sctx.IsDone()) return base::Unexpected(noAnswerError(sctx.Err(), endpoint));
  // Something listens but does not complete the handshake; a server launched now would compete
  // with it for the address.
  if (endpointReachable(sctx, kOccupiedProbe, endpoint)) {
    return base::Unexpected(base::Errorf(
        "endpoint {} is occupied by a service that did not complete the Jov handshake", endpoint.String()));
  }
  if (!config.CommandFactory) return base::Unexpected(base::New("server lifecycle command factory is not configured"));
  if (sctx.IsDone()) return base::Unexpected(base::Errorf("starting a server at {}: {}", endpoint.String(), sctx.Err()));

  // Only this start's lines explain its failure, not older servers'.
  const int64_t logStart = logSize(logPath);
  startLog relayed;
  // The log is read when the error is built, not earlier. Where stopChild is an argument, it has
  // run by then, so the child's last lines are included.
  auto startupError = [&](base::Error err) -> base::Error {
    if (relayed.relay) return base::MakeError<StartupError>(std::move(err), relayed.lines(kRelayDrain));
    return base::MakeError<StartupError>(std::move(err), logTail(logPath, kStartupLogTailBytes, logStart));
  };
  auto launched = launch(sctx, config, endpoint, logPath, &relayed);
  if (!launched) {
    // A child may exit because another server took the endpoint first. If one answers now, the
    // caller has what it wanted and the child's failure is dropped.
    if (base::Is(launched.error(), ErrChildExitedEarly)) {
      if (auto c = dial(sctx, config.ControlOptions, endpoint)) return reached(std::move(*c), false);
    }
    return base::Unexpected(startupError(launched.error()));
  }
  const ReadinessMessage ready = launched->ready;
  auto stopChild = [&] {
    return stopChildIfIdle(ctx, static_cast<int>(ready.PID), ready.InstanceID, launched->exited, launched->abort,
                           launched->abort, config, endpoint);
  };
  auto control = dial(sctx, config.ControlOptions, endpoint);
  if (!control) {
    return base::Unexpected(startupError(base::Join(base::Errorf("dialing ready child: {}", control.error()), stopChild())));
  }
  // Lets the check use an answer that already came with the handshake; otherwise it makes an
  // ordinary call.
  earlyFirst checked(**control);
  auto status = rawjson::Invoke<sdk::apitypes::ServerStatusOutput>(sctx, checked, "server.status");
  if (!status) {
    (*control)->CloseNow();
    return base::Unexpected(
        startupError(base::Join(base::Errorf("validating ready child: {}", status.error()), stopChild())));
  }
  // The pid alone could belong to another instance, so both values from the readiness message must
  // match before the connection counts as started here.
  if (status->value.PID == ready.PID && status->value.InstanceID == ready.InstanceID) {
    Connection conn = reached(std::move(*control), true);
    conn.StartedSaving = std::move(status->value.Saving);
    conn.StartedConfig = std::move(status->value.Config);
    // The server is up but has no log file, so what it wrote while starting goes to the user as a
    // notice.
    if (relayed.relay) {
      std::string lines = relayed.lines(kRelayDrain);
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
      conn.StartNotice = fmt::format(
          "warning: the server runs without a log file, because {}. What it logged as it started:\n{}",
          relayed.unopened, lines);
    }
    return conn;
  }
  (*control)->CloseNow();
  (void)launched->abort();
  // The server that answered is not the child, so its connection is closed and the child is killed
  // directly, without a polite stop through the endpoint.
  return base::Unexpected(startupError(base::Errorf(
      "validating ready child: ready child identity changed: got pid={} instance={}, want pid={} instance={}",
      status->value.PID, base::Quote(status->value.InstanceID), ready.PID, base::Quote(ready.InstanceID))));
}

// Makes sure that a server runs and returns its status, with true if this call started it. Unlike
// Connect it does not consult Autostart, since starting is the purpose.
base::Result<std::pair<ServerStatus, bool>> RunDetached(const base::Context& ctx, const Config& in) {
  // The server every other command would use: JOV_SERVER counts as it does
  // for them, so the status reported is the one of the server started.
  auto [config, byEnv] = in.resolved().withServerEnv();
  auto ep = config.serverEndpoint();
  if (!ep) {
    base::Error err = ep.error();
    addServerEnvPrefix(&err, byEnv);
    return base::Unexpected(err);
  }
  if (!ep->IsLocal()) return base::Unexpected(ErrNeedLocalEndpoint);
  if (config.Elevated) JOV_CHECK_ERR(checkElevatedStart(*ep));
  JOV_ASSIGN_OR_RETURN(Connection conn, startAndConnect(ctx, config, *ep));
  // A server that was already running may lack the rights asked for, so it is examined before its
  // status is reported as a success.
  if (config.Elevated && !conn.Started) {
    if (base::Error err = checkExistingElevated(ctx, *ep)) {
      (void)conn.Close();
      return base::Unexpected(err);
    }
  }
  // The connection that proved the server is the one that reports on it.
  auto status = conn.Status(ctx, config.StateDir);
  (void)conn.Close();
  if (!status) return base::Unexpected(status.error());
  status->StartNotice = std::move(conn.StartNotice);
  return std::pair{std::move(*status), conn.Started};
}

}  // namespace internal::server::lifecycle
