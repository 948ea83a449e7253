/*
 * Keeps an ssh process forwarding a local Unix socket to a remote one and starts another when it
 * dies. Tunnel::Open checks the spec, refuses a local end that already accepts connections, starts
 * ssh and polls the socket until it answers; a detached thread then runs supervise, which waits
 * for ssh to exit and retries with growing delays. Further threads read a child's stderr, wait for
 * its exit and, outside batch mode, probe the host. They are tied together by a tunnelCore held
 * through shared pointers: mu guards its state, closing tells the threads to stop, and done tells
 * Close that supervise has returned.
 */
#include "internal/sshtunnel/tunnel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <thread>

#include <fmt/format.h>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/text/format.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::sshtunnel {

using namespace std::chrono_literals;

namespace {

constexpr auto kTunnelReadyTimeout = 30s;
constexpr auto kTunnelMinRetry = 1s;
constexpr auto kTunnelMaxRetry = 30s;
constexpr auto kTunnelHostInterval = 15s;
constexpr auto kTunnelHostTimeout = 75s;
constexpr auto kTunnelPoll = 50ms;
constexpr auto kTunnelConnectLimit = 1s;
constexpr auto kTunnelStderrWait = 500ms;
// How long stop waits after its first Kill before it sends a second one and waits without limit.
constexpr auto kTunnelKillWait = 3s;
constexpr size_t kTunnelEvents = 32;
constexpr size_t kTunnelStderrChunk = 4096;
// An unfinished line longer than this makes readStderr discard the rest of that child's output.
constexpr size_t kTunnelStderrMaxLine = 65536;
constexpr const char* kNullDevice = "/dev/null";

bool TunnelHasControl(std::string_view s) {
  // Unsigned, so the bytes of UTF-8 text (128 and up) do not turn negative and pass for control
  // characters.
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// For the log only: words are not quoted, so the result cannot be split back reliably.
std::string TunnelJoined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace

std::string String(State s) {
  switch (s) {
    case StateStarting: return "starting";
    case StateReady: return "ready";
    case StateReconnecting: return "reconnecting";
    case StateClosed: return "closed";
  }
  // Reached only by a value outside the enum, for example State(9).
  return fmt::format("State({})", static_cast<int>(s));
}

void setHostCheck(Spec& s, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout) {
  s.internal_.hostCheckInterval = interval;
  s.internal_.hostCheckTimeout = timeout;
}

// The pointer is kept, not owned, so the clock must outlive the tunnel. Null makes Open use the
// system clock.
void setClock(Spec& s, base::Clock* clock) { s.internal_.clock = clock; }

base::Result<base::Fd> connectUnix(const std::string& path, std::chrono::nanoseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The check has to come before the copy, because sun_path is a fixed array.
  if (path.size() > kMaxSocketPath)
    return base::Unexpected(base::Errorf("dial unix {}: socket path is longer than {} bytes", path, kMaxSocketPath));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A new socket for each attempt, since POSIX leaves a socket's state unspecified after a
    // failed connect. At least one attempt is made, even with a limit of zero.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::Unexpected(base::Errorf("dial unix {}: socket: {}", path, base::Errno(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int e = errno;
    // A full backlog clears as the listener accepts; anything else is final.
    if ((e != EAGAIN && e != EINTR) || std::chrono::steady_clock::now() >= until)
      return base::Unexpected(base::Errorf("dial unix {}: connect: {}", path, base::Errno(e)));
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> tunnelWords(const Spec& s, const std::string& local, bool batch) {
  // -N runs no remote command and -T asks for no terminal. ExitOnForwardFailure makes ssh exit
  // when it cannot bind, so pollReady sees an exit instead of waiting on a socket that never
  // comes. StreamLocalBindUnlink clears a socket file left by an ssh that died, and the mask 0177
  // leaves the new one with mode 0600.
  std::vector<std::string> w = {"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes",
                                "-o", "StreamLocalBindMask=0177"};
  for (std::string& k : keepaliveArgs(!batch)) w.push_back(std::move(k));
  if (batch) {
    w.push_back("-o");
    w.push_back("BatchMode=yes");
  }
  // ssh keeps the first value it gets for most options, so the spec's options, coming later, do
  // not replace the ones set above.
  for (const std::string& o : s.Options) {
    w.push_back("-o");
    w.push_back(o);
  }
  w.push_back("-L");
  // ssh splits this word at the colon, which is why CheckSpec refuses a colon in the remote path.
  w.push_back(local + ":" + s.RemoteSocket);
  for (std::string& d : sshconfig::DestinationArgs(s.Destination)) w.push_back(std::move(d));
  return w;
}

// The spec checked, its defaults in place, ssh found and the local end named.
struct normalizedSpec {
  Spec spec;
  // Stays empty when NormalizeSpec is told not to look for ssh.
  std::string ssh;
  std::string local;
  std::chrono::nanoseconds hostCheckInterval{}, hostCheckTimeout{};
  base::Clock* clock = nullptr;
};

namespace {

base::Error CheckSpec(const Spec& s) {
  // Looks at the destination alone, so a bad one is reported ahead of a bad socket path. The call
  // at the end adds the options and the prompt.
  if (base::Error err = checkCommon(s.Destination, {}, NoPrompt{})) return err;
  if (!s.RemoteSocket.starts_with('/'))
    return base::Errorf("remote socket {} is not an absolute path", base::Quote(s.RemoteSocket));
  if (s.RemoteSocket.find(':') != std::string::npos || TunnelHasControl(s.RemoteSocket))
    return base::Errorf("remote socket {} contains a colon or a control character, which ssh cannot forward to",
                        base::Quote(s.RemoteSocket));
  return checkCommon(s.Destination, s.Options, s.Prompt);
}

// The program's runtime root for a spec that names no directory: the plain
// cases of the server's own rule (JOV_RUNTIME_DIR, else $XDG_RUNTIME_DIR/jov
// or /run/user/UID/jov). The route, which knows the server's directories
// (also those of a session without an XDG runtime directory), names
// RuntimeDir itself; this package stays below the server's packages.
base::Result<std::string> TunnelRuntimeRoot() {
  // An empty variable counts as unset.
  if (const char* v = std::getenv("JOV_RUNTIME_DIR"); v != nullptr && *v != '\0') return std::string(v);
  // A relative value is ignored and the search goes on.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') return std::string(v) + "/jov";
  const std::string fallback = "/run/user/" + std::to_string(::getuid());
  struct stat st {};
  // The per-user directory is only used when it already exists; it is not created here.
  if (::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fallback + "/jov";
  return base::Unexpected(base::New("no XDG runtime directory available"));
}

// The name depends only on the destination and the remote socket, so two tunnels for the same pair
// in the same directory get the same path, and Open can notice the second one.
base::Result<std::string> LocalPath(const Spec& s) {
  std::string dir = s.RuntimeDir;
  if (dir.empty()) {
    auto root = TunnelRuntimeRoot();
    if (!root) return base::Unexpected(base::Errorf("finding a directory for the ssh tunnel's socket: {}", root.error()));
    dir = *root + "/ssh";
  }
  std::string key = s.Destination;
  // The zero byte marks where the destination ends. Without it "h" with "/x/s" and "h/x" with "/s"
  // would hash alike.
  key.push_back('\0');
  key += s.RemoteSocket;
  // Sixteen hex digits keep 64 bits of the hash and give a file name of fixed length, 23
  // characters, whatever the destination's length.
  const std::string path = dir + "/t-" + base::HexEncode(base::Sha256(key)).substr(0, 16) + ".sock";
  if (path.size() > kMaxSocketPath)
    return base::Unexpected(base::Errorf("ssh tunnel socket path {} is longer than {} bytes", base::Quote(path), kMaxSocketPath));
  return path;
}

base::Result<normalizedSpec> NormalizeSpec(const Spec& in, bool find_ssh) {
  if (base::Error err = CheckSpec(in)) return base::Unexpected(err);
  normalizedSpec n;
  n.spec = in;
  Spec& s = n.spec;
  if (s.ReadyTimeout <= 0ns) s.ReadyTimeout = kTunnelReadyTimeout;
  if (s.MinRetryDelay <= 0ns) s.MinRetryDelay = kTunnelMinRetry;
  if (s.MaxRetryDelay <= 0ns) s.MaxRetryDelay = kTunnelMaxRetry;
  // Keeps the range in order: a minimum of 60s with the default maximum of 30s gives a maximum of
  // 60s.
  if (s.MaxRetryDelay < s.MinRetryDelay) s.MaxRetryDelay = s.MinRetryDelay;
  auto local = LocalPath(s);
  if (!local) return base::Unexpected(local.error());
  n.local = *local;
  // LocalAddr skips this step, so it can name the socket on a machine without ssh.
  if (find_ssh) {
    base::Error err;
    if (!s.SSHPath.empty()) {
      err = checkSSHPath(s.SSHPath);
      n.ssh = s.SSHPath;
    } else if (auto found = FindSSH()) {
      n.ssh = *found;
    } else {
      err = found.error();
    }
    if (err) {
      // The error is built again with the spec's destination; kind, detail, stderr and cause are
      // carried over.
      if (const auto* e = base::As<Error>(err))
        return base::Unexpected(NewError(e->Kind, s.Destination, e->Detail, e->Stderr, e->Err));
      return base::Unexpected(err);
    }
  }
  return n;
}

}  // namespace

base::Result<std::string> Spec::LocalAddr() const {
  // Takes the same steps as Open, so both name the same path as long as the spec and the
  // environment variables stay the same. Nothing is created.
  auto n = NormalizeSpec(*this, false);
  if (!n) return base::Unexpected(n.error());
  return n->local;
}

// One ssh process of a tunnel.
struct tunnelChild {
  std::unique_ptr<base::Process> proc;
  // Whether ssh was started in a process group of its own.
  bool group = false;
  bool batch = false;
  // This child's output only, used for its exit error. The core's ring of the same name collects
  // lines from successive children.
  ring lines;
  std::unique_ptr<loginWatch> watch;
  base::Signal exited;
  base::WaitStatus status;  // set before exited closes
  base::Signal stderrDone;
  // Set by watchHost before it kills ssh, so that exitError reports a silent host and not just a
  // killed process.
  std::atomic<bool> hostSilent{false};
};

// State shared by the Tunnel and its threads. The detached threads that use it hold a shared_ptr,
// so it outlives whichever of them ends last.
struct tunnelCore : std::enable_shared_from_this<tunnelCore> {
  normalizedSpec n;
  base::Logger log;
  base::Clock* clock = nullptr;
  ring lines;
  base::Chan<Event> events{kTunnelEvents};
  // Holds one entry, so failures that come before the reader looks merge into a single notice.
  base::Chan<bool> forwardFailed{1};
  base::Signal closing;
  base::Signal done;
  std::once_flag closeOnce;

  mutable std::mutex mu;
  State state = StateStarting;
  // A zero time unless the state is StateReady.
  base::Time ready;
  base::Error lastErr;
  // Set only when a tunnel that was ready loses its ssh. lastErr also takes refused channels and
  // failed reconnects.
  base::Error lastLoss;
  pid_t pid = 0;
  pid_t watcherPID = 0;
  std::atomic<int64_t> hostChecks{0};

  const std::string& destination() const { return n.spec.Destination; }

  void setState(State s, base::Error err) {
    const base::Time now = base::FromSysTime(clock->Now());
    {
      std::lock_guard lock(mu);
      state = s;
      ready = s == StateReady ? now : base::Time();
    }
    Event ev{s, err, now};
    // A full queue loses its oldest event: with 32 waiting, the 33rd pushes out the first. A
    // reader that is slow or absent therefore never blocks the tunnel.
    if (events.TrySend(ev) == base::ErrWouldBlock) {
      (void)events.TryRecv();
      (void)events.TrySend(std::move(ev));
    }
  }

  void recordError(const base::Error& err) {
    std::lock_guard lock(mu);
    lastErr = err;
  }

  // The start modes: batch, whose stdin, own group.
  bool batchFor(bool first) const {
    const Prompt& p = n.spec.Prompt;
    if (std::holds_alternative<NoPrompt>(p)) return true;
    // Only the first start may ask on the terminal; restarts happen in the background and run in
    // batch mode.
    if (std::holds_alternative<TerminalPrompt>(p)) return !first;
    // The first start may call askpass, and later ones only when EveryRun is set.
    return first ? false : !std::get<AskpassPrompt>(p).EveryRun;
  }

  std::vector<std::string> words(bool batch) const { return tunnelWords(n.spec, n.local, batch); }

  base::Result<std::shared_ptr<tunnelChild>> startChild(bool first) {
    auto c = std::make_shared<tunnelChild>();
    c->batch = batchFor(first);
    const bool terminal = std::holds_alternative<TerminalPrompt>(n.spec.Prompt);
    // An ssh that asks on the terminal must stay in the caller's process group, as a background
    // group that reads the terminal is stopped by SIGTTIN.
    c->group = c->batch || !terminal;
    const int null_fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
      return base::Unexpected(base::Errorf("opening {} for ssh: {}", kNullDevice, base::MakePathError("open", kNullDevice, errno)));
    const int in = terminal && !c->batch ? 0 : null_fd;
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(null_fd);
      return base::Unexpected(base::Errorf("creating ssh's stderr pipe: {}", base::Errno(e)));
    }
    const std::vector<std::string> w = words(c->batch);
    // The child gets its own copies of these descriptors. The parent must close its write end
    // afterwards, or the reader would never see the end of input once ssh exits.
    auto proc = startProcess(n.ssh, w, environ(n.spec.Prompt, base::Environ()), in, null_fd, errp[1], c->group);
    ::close(errp[1]);
    ::close(null_fd);
    if (!proc) {
      ::close(errp[0]);
      const int e = base::ErrnoOf(proc.error());
      // A missing or non-executable program is told apart from other start failures, so callers
      // can say that ssh is not installed.
      const Kind kind = e == ENOENT || e == EACCES ? KindNotInstalled : KindOther;
      return base::Unexpected(
          NewError(kind, destination(), "starting " + n.ssh + ": " + proc.error().message(), {}, proc.error()));
    }
    c->proc = std::move(*proc);
    const pid_t p = c->proc->Pid();
    log.Debug("ssh started", {"pid", p}, {"args", TunnelJoined(w)});
    {
      std::lock_guard lock(mu);
      pid = p;
    }
    auto watcher = startParentWatcher(*c->proc, c->group);
    if (!watcher) log.Warn("ssh may outlive this process", {"pid", p}, {"error", watcher.error()});
    {
      std::lock_guard lock(mu);
      watcherPID = 0;
    }
    // A batch run asks nothing, so there is no login to watch.
    if (n.spec.WatchLogin && !c->batch) {
      if (auto lw = n.spec.WatchLogin()) c->watch = std::make_unique<loginWatch>(std::move(lw));
    }
    // The reader thread takes over the pipe's read end and closes it.
    std::thread([self = shared_from_this(), c, fd = errp[0]] { self->readStderr(c, fd); }).detach();
    std::thread([c] {
      // The status must be stored before the signal closes, because others read it without a lock
      // once exited has fired.
      c->status = c->proc->Wait();
      c->exited.Close();
    }).detach();
    return c;
  }

  void readStderr(const std::shared_ptr<tunnelChild>& c, int fd) {
    std::string buf;
    char chunk[kTunnelStderrChunk];
    bool draining = false;
    auto emit = [&](std::string_view l) {
      while (l.ends_with('\r')) l.remove_suffix(1);
      if (l.empty()) return;
      c->lines.add(l);
      lines.add(l);
      log.Debug("ssh", {"line", l});
      line(c->watch.get(), l);
      // ssh keeps running after a refused channel, so this is recorded and signalled but does not
      // end the child.
      if (isChannelFailure(l)) {
        const Kind k = l.find("administratively prohibited") != std::string_view::npos ? KindForward : KindNoServer;
        recordError(NewError(k, destination(), std::string(l), {}, {}));
        (void)forwardFailed.TrySend(true);
      }
    };
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Reading goes on so that ssh does not block on a full pipe, but the bytes are dropped.
      if (draining) continue;
      buf.append(chunk, static_cast<size_t>(got));
      size_t start = 0;
      // Emits the complete lines and keeps the rest: after "a\nb" the line "a" goes out and "b"
      // waits for the next read.
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        emit(std::string_view(buf).substr(start, nl - start));
      buf.erase(0, start);
      if (buf.size() > kTunnelStderrMaxLine) draining = true;
    }
    // A last line without a newline still counts, as it may hold the reason for the exit.
    if (!draining && !buf.empty()) emit(buf);
    ::close(fd);
    c->stderrDone.Close();
  }

  base::Error exitError(const std::shared_ptr<tunnelChild>& c) {
    // Call this only after exited has closed, since it reads the status. The wait lets the final
    // lines arrive, but is bounded because another process that inherited stderr may hold the pipe
    // open.
    c->stderrDone.WaitFor(kTunnelStderrWait);
    std::vector<std::string> l = c->lines.snapshot();
    base::Error cause = c->status.err ? c->status.err : base::Errorf("exit status {}", c->status.code);
    if (c->hostSilent.load())
      return NewError(KindConnect, destination(),
                      fmt::format("the host stopped answering for {}", base::FormatDuration(n.hostCheckTimeout)),
                      std::move(l), cause);
    return classified(destination(), std::move(l), cause);
  }

  base::Error pollReady(const base::Context& ctx, const std::shared_ptr<tunnelChild>& c,
                        std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // ssh binds the local socket only after it has logged in, so a connection that succeeds
      // means the forward is in place.
      if (auto conn = connectUnix(n.local, kTunnelConnectLimit)) return {};
      std::chrono::nanoseconds wait = kTunnelPoll;
      // A limit of zero means no limit, which is used while a person may be typing a password.
      if (limit > 0ns) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ns)
          return NewError(KindTimeout, destination(),
                          fmt::format("ssh did not set up the forward within {}", base::FormatDuration(limit)),
                          c->lines.snapshot(), {});
        // Shortens the last pause to the time left: with 20ms to go it waits 20ms, not 50.
        wait = std::min<std::chrono::nanoseconds>(wait, left);
      }
      switch (base::WaitAny({closing, ctx, c->exited}, wait)) {
        case 0: return base::Error(ErrClosed);
        case 1: return Stopped(destination(), c->lines.snapshot(), ctx.Err());
        case 2: return exitError(c);
        default: break;
      }
    }
  }

  base::Error awaitReady(const base::Context& ctx, const std::shared_ptr<tunnelChild>& c,
                         std::chrono::nanoseconds limit) {
    base::Error err = pollReady(ctx, c, limit);
    // The login watch learns the outcome in every case; a tunnel being closed is passed on as a
    // cancellation.
    end(c->watch.get(), base::Is(err, ErrClosed) ? base::Error(base::ErrCanceled) : err);
    return err;
  }

  void stop(const std::shared_ptr<tunnelChild>& c) {
    if (!c->exited.IsClosed()) {
      // ssh may end between the check and the kill, so an already finished process is not worth a
      // log line.
      if (base::Error err = c->proc->Kill(); err && !base::Is(err, base::ErrProcessDone))
        log.Debug("stopping ssh", {"pid", c->proc->Pid()}, {"error", err});
      if (!c->exited.WaitFor(kTunnelKillWait)) {
        (void)c->proc->Kill();
        c->exited.Wait();
      }
    }
    // Gives the last stderr lines time to reach the rings before the caller goes on.
    c->stderrDone.WaitFor(kTunnelStderrWait);
  }

  // Whether the host still answers through the forward. Only a read that
  // runs out of time counts as silence: a refusal or an end of input
  // means ssh is still talking to the host.
  bool hostAnswers() {
    auto conn = connectUnix(n.local, kTunnelConnectLimit);
    if (!conn) return true;
    // Closing the write side sends an end of input through the forward. The remote side's reply,
    // data or its own close, makes the socket readable.
    if (::shutdown(conn->get(), SHUT_WR) != 0) return true;
    // Rounded up so that a timeout below a millisecond does not become 0, which would make poll
    // return at once. 1.5ms becomes 2.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(n.hostCheckTimeout).count();
    pollfd p{conn->get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    char b;
    (void)!::read(conn->get(), &b, 1);
    return true;
  }

  void watchHost(std::shared_ptr<tunnelChild> c) {
    std::thread([self = shared_from_this(), c] {
      for (;;) {
        // The interval follows the tunnel's clock, while the probe's own timeout is real time
        // inside poll.
        base::Timer t = self->clock->NewTimer(self->n.hostCheckInterval);
        const int i = base::WaitAny({self->closing, c->exited, t.Fired()});
        if (i != 2) {
          t.Stop();
          return;
        }
        if (self->hostAnswers()) {
          self->hostChecks.fetch_add(1);
          continue;
        }
        // ssh may have ended, or the tunnel may have begun closing, during the probe; silence then
        // says nothing about the host.
        if (c->exited.IsClosed() || self->closing.IsClosed()) return;
        self->log.Warn("ssh host stopped answering, stopping ssh", {"pid", c->proc->Pid()},
                       {"waited", base::FormatDuration(self->n.hostCheckTimeout)});
        c->hostSilent.store(true);
        // The next round sees exited close and ends this thread. supervise sees the same signal
        // and starts the reconnect.
        if (base::Error err = c->proc->Kill(); err && !base::Is(err, base::ErrProcessDone))
          self->log.Debug("stopping ssh", {"pid", c->proc->Pid()}, {"error", err});
      }
    }).detach();
  }

  // Runs on one thread for the tunnel's whole life and owns the current child. It returns only
  // once closing is set, with no ssh of its own left running.
  void supervise(std::shared_ptr<tunnelChild> c) {
    for (;;) {
      if (base::WaitAny({closing, c->exited}) == 0) {
        stop(c);
        return;
      }
      base::Error lost = exitError(c);
      log.Warn("ssh tunnel lost", {"error", lost});
      {
        std::lock_guard lock(mu);
        lastLoss = lost;
      }
      recordError(lost);
      setState(StateReconnecting, lost);
      // The delay starts again from the minimum after each loss, however long the previous outage
      // took.
      std::chrono::nanoseconds delay = n.spec.MinRetryDelay;
      std::shared_ptr<tunnelChild> next;
      for (;;) {
        base::Timer t = clock->NewTimer(delay);
        if (base::WaitAny({closing, t.Fired()}) == 0) {
          t.Stop();
          return;
        }
        base::Error err;
        auto started = startChild(false);
        if (started) {
          next = *started;
          const auto* a = std::get_if<AskpassPrompt>(&n.spec.Prompt);
          // With EveryRun someone may have to answer askpass again, so this start gets no time
          // limit.
          const auto limit = a && a->EveryRun ? 0ns : n.spec.ReadyTimeout;
          // The context given to Open covers only the first start, so reconnects use one that
          // never ends; closing still interrupts them.
          err = awaitReady(base::Background(), next, limit);
          // Comes before the ErrClosed check below, so a tunnel closed during a reconnect does not
          // leave the new ssh behind.
          if (err) stop(next);
        } else {
          err = started.error();
        }
        if (base::Is(err, ErrClosed)) return;
        if (!err) break;
        // With the default limits, failed attempts are followed by waits of 2, 4, 8, 16 and then
        // 30 seconds.
        delay = std::min(delay * 2, n.spec.MaxRetryDelay);
        log.Warn("ssh tunnel reconnect failed", {"error", err}, {"retry", base::FormatDuration(delay)});
        // Only this package's typed errors replace the last error; others still travel with the
        // event.
        if (base::As<Error>(err)) recordError(err);
        setState(StateReconnecting, err);
      }
      log.Info("ssh tunnel ready again");
      setState(StateReady, {});
      if (!next->batch) watchHost(next);
      c = std::move(next);
    }
  }
};

base::Result<std::unique_ptr<Tunnel>> Tunnel::Open(const base::Context& ctx, Spec spec) {
  auto n = NormalizeSpec(spec, true);
  if (!n) return base::Unexpected(n.error());
  auto core = std::make_shared<tunnelCore>();
  core->n = std::move(*n);
  core->n.hostCheckInterval = spec.internal_.hostCheckInterval > 0ns ? spec.internal_.hostCheckInterval : kTunnelHostInterval;
  core->n.hostCheckTimeout = spec.internal_.hostCheckTimeout > 0ns ? spec.internal_.hostCheckTimeout : kTunnelHostTimeout;
  core->clock = spec.internal_.clock ? spec.internal_.clock : &base::SystemClock();
  core->log = core->n.spec.Logger.With({"destination", core->n.spec.Destination});
  const std::string& local = core->n.local;
  // The directory of the local end, given or not, is made when missing.
  {
    // The path was built as a directory plus a slash and a name, so a slash is always found.
    const std::string dir = local.substr(0, local.rfind('/'));
    if (base::Error err = base::MkdirAll(dir, 0700))
      return base::Unexpected(base::Errorf("making the ssh tunnel's directory: {}", err));
  }
  // ssh unlinks whatever socket is at the local end before it binds its
  // own, so a tunnel already forwarding there (of this process or another)
  // would silently lose its socket.
  if (auto conn = connectUnix(local, kTunnelConnectLimit))
    return base::Unexpected(NewError(KindInUse, core->destination(),
                                     fmt::format("{} already accepts connections: another tunnel forwards there", local),
                                     {}, {}));
  core->setState(StateStarting, {});
  auto c = core->startChild(true);
  if (!c) return base::Unexpected(c.error());
  // A start that may prompt waits as long as the person needs; only the caller's context, or ssh
  // exiting, ends it early.
  const bool unlimited = !std::holds_alternative<NoPrompt>(core->n.spec.Prompt);
  if (base::Error err = core->awaitReady(ctx, *c, unlimited ? 0ns : core->n.spec.ReadyTimeout)) {
    // No supervisor runs yet, so a failed first start has to be stopped here.
    core->stop(*c);
    return base::Unexpected(err);
  }
  core->log.Info("ssh tunnel ready", {"address", local});
  core->setState(StateReady, {});
  if (!(*c)->batch) core->watchHost(*c);
  // This thread is the only place that closes done, so a Tunnel, whose Close waits for it, is
  // built only after this point is reached.
  std::thread([core, c = *c] {
    core->supervise(c);
    core->done.Close();
  }).detach();
  return std::unique_ptr<Tunnel>(new Tunnel(core));
}

// Blocks until ssh has been stopped.
Tunnel::~Tunnel() { (void)Close(); }

sshtunnel::Addr Tunnel::Addr() const { return {"unix", core_->n.local}; }

base::Result<base::Fd> Tunnel::Dial(const base::Context& ctx) const {
  // The context is looked at once, before connecting; the connect itself is bounded by
  // kTunnelConnectLimit.
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  return connectUnix(core_->n.local, kTunnelConnectLimit);
}

sshtunnel::State Tunnel::State() const {
  std::lock_guard lock(core_->mu);
  return core_->state;
}

base::Chan<Event> Tunnel::Events() const { return core_->events; }

base::Time Tunnel::ReadyTime() const {
  std::lock_guard lock(core_->mu);
  return core_->ready;
}

base::Error Tunnel::LastError() const {
  std::lock_guard lock(core_->mu);
  return core_->lastErr;
}

base::Error Tunnel::LastLoss() const {
  std::lock_guard lock(core_->mu);
  return core_->lastLoss;
}

base::Chan<bool> Tunnel::ForwardFailed() const { return core_->forwardFailed; }

std::vector<std::string> Tunnel::Stderr() const { return core_->lines.snapshot(); }

pid_t Tunnel::pid() const {
  std::lock_guard lock(core_->mu);
  return core_->pid;
}

int64_t Tunnel::hostChecks() const { return core_->hostChecks.load(); }

void Tunnel::setState(sshtunnel::State s, base::Error err) { core_->setState(s, std::move(err)); }

base::Error Tunnel::Close() {
  // A second caller that arrives during the first Close waits here until it has finished.
  std::call_once(core_->closeOnce, [&] {
    core_->closing.Close();
    // supervise must be done first, so that no later state can follow StateClosed and nothing is
    // sent by it after the queue closes.
    core_->done.Wait();
    core_->setState(StateClosed, {});
    core_->log.Info("ssh tunnel closed");
    core_->events.Close();
  });
  return {};
}

}  // namespace internal::sshtunnel
