// Stdio mode: when ssh cannot forward to the host's server, every
// connection is one ssh session that runs `jov __internal dial-stdio` on the
// host, whose standard streams carry the bytes. Bridges that fail before
// they answer are recovered once, shared by every connection that failed
// together; hosts that can only be reached this way are remembered for a
// day.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/io/deadline.h"
#include "base/sync/task.h"
#include "internal/server/lifecycle/ssh_route.h"

namespace internal::server::lifecycle {

using namespace std::chrono_literals;

namespace {

constexpr size_t kStdioPumpBuffer = 64 * 1024;

bool BridgePrintedErrorLine(const sshtunnel::RemoteError& re) {
  return std::any_of(re.Stderr.begin(), re.Stderr.end(),
                     [](const std::string& l) { return std::string_view(l).starts_with("Error: "); });
}

bool IsCandidateProgram(std::string_view program) {
  return std::find(std::begin(kSSHJovCandidates), std::end(kSSHJovCandidates), program) !=
         std::end(kSSHJovCandidates);
}

sshAutostartMode AutostartModeFromText(std::string_view s) {
  if (s == "script") return sshAutostartMode::kScript;
  if (s == "autostart-status") return sshAutostartMode::kAutostartStatus;
  if (s == "status") return sshAutostartMode::kStatus;
  return sshAutostartMode::kUnknown;
}

// The dial operation of one bridge command.
sshDialFunc BridgeDial(sshtunnel::Command cmd, const sshRetrySeams& seams) {
  return [cmd = std::move(cmd), dial = seams.dial](const base::Context& ctx)
             -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
    if (dial) return dial(ctx, cmd);
    return cmd.Dial(ctx);
  };
}

// A connection through the forward as a LoginConn, for a bridge recovery
// that took the route back to forward mode.
class forwardLoginConn final : public sshtunnel::LoginConn, public sshtunnel::HalfCloser {
 public:
  explicit forwardLoginConn(base::Fd fd) : fd_(std::move(fd)) {}

  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      if (auto err = wait(POLLIN, readDeadline())) return {0, err};
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EAGAIN || errno == EINTR) continue;
      return {0, closed() ? base::Error(ErrSSHConnClosed) : base::MakePathError("read", "ssh forward", errno)};
    }
  }
  base::IOResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (auto err = wait(POLLOUT, writeDeadline())) return {done, err};
      const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return {done, closed() ? base::Error(ErrSSHConnClosed) : base::MakePathError("write", "ssh forward", errno)};
      }
    }
    return {done, {}};
  }
  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // Wakes blocked calls; the descriptor goes with the object.
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }
  base::Error CloseWrite() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return base::MakePathError("shutdown", "ssh forward", errno);
    return {};
  }
  sshtunnel::Addr LocalAddr() const override { return {"unix", "ssh forward"}; }
  sshtunnel::Addr RemoteAddr() const override { return {"unix", "ssh forward"}; }
  bool LoggedIn() const override { return true; }
  base::Error SetDeadline(sshtunnel::Deadline t) override {
    std::lock_guard lock(mu_);
    read_ = write_ = t;
    return {};
  }
  base::Error SetReadDeadline(sshtunnel::Deadline t) override {
    std::lock_guard lock(mu_);
    read_ = t;
    return {};
  }
  base::Error SetWriteDeadline(sshtunnel::Deadline t) override {
    std::lock_guard lock(mu_);
    write_ = t;
    return {};
  }

 private:
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  sshtunnel::Deadline readDeadline() const {
    std::lock_guard lock(mu_);
    return read_;
  }
  sshtunnel::Deadline writeDeadline() const {
    std::lock_guard lock(mu_);
    return write_;
  }
  // Polls in short steps, so a deadline set meanwhile is seen.
  base::Error wait(short events, sshtunnel::Deadline dl) const {
    for (;;) {
      if (closed()) return ErrSSHConnClosed;
      int ms = 100;
      if (dl != sshtunnel::Deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(dl - std::chrono::steady_clock::now()).count();
        if (left <= 0) return base::ErrIOTimeout;
        ms = static_cast<int>(std::min<long long>(left, ms));
      }
      pollfd p{fd_.get(), events, 0};
      if (::poll(&p, 1, ms) > 0) return {};
    }
  }

  base::Fd fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
  sshtunnel::Deadline read_{}, write_{};
};

}  // namespace

std::string sshStdioError::message() const {
  const auto* re = base::As<sshtunnel::RemoteError>(Remote);
  return fmt::format("jov __internal dial-stdio on {} failed: {}", host, re ? remoteMessage(*re) : Remote.message());
}

std::string rememberedNamedPipeReason(std::chrono::system_clock::time_point at) {
  return fmt::format(
      "the host's server listens only on a named pipe, as on Windows, which ssh cannot forward to. Jov found this at "
      "{}, and asks the host again after a day, or when jov hosts check runs",
      sshLocalMinute(at));
}

base::Error sshRoute::useStdio(const base::Context& ctx, bool autostart, const std::string& reason,
                               const base::Error& err) {
  if (jovProgram.empty()) {
    // The bridge runs the program that answers; what else the status says
    // is the first bridge's to report.
    auto status = remoteStatus(ctx, autostart);
    if (!status && (base::As<SSHJovNotFoundError>(status.error()) || base::As<sshtunnel::Error>(status.error()))) {
      return status.error();
    }
  }
  stdio = true;
  emitStdioReady(reason, err);
  return {};
}

bool sshRoute::bridgeNoAutostart() const {
  return (startDenied && !startAllowed) || (namedPipe && autostartMode != sshAutostartMode::kStatus);
}

sshtunnel::Command sshRoute::bridgeCommand() {
  const int n = stdioDials++;
  std::vector<std::string> words{jovProgram.empty() ? std::string("jov") : jovProgram};
  if (const std::string s = socket(); !s.empty()) {
    words.emplace_back("-S");
    words.push_back(sshtunnel::QuoteArg(s));
  }
  words.emplace_back("__internal");
  words.emplace_back("dial-stdio");
  if (bridgeNoAutostart()) words.emplace_back("--autostart=false");
  return command(n == 0, jovCommandAfter("", words));
}

base::Result<std::shared_ptr<sshStdioConn>> sshRoute::dialStdio(const base::Context& ctx, dialOptions o) {
  sshtunnel::Command cmd;
  int seen = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return base::Unexpected(base::Error(ErrSSHRouteClosed));
    cmd = bridgeCommand();
    seen = recoveries;
  }
  sshRecoverFunc recover;
  if (o.recover) {
    // Weak: the connection lives in the route's set.
    recover = [weak = weak_from_this(), ctx, autostart = o.autostart,
               seen](const base::Error& failure) -> base::Result<sshDialFunc> {
      auto self = weak.lock();
      if (!self) return sshDialFunc{};
      return self->recoverBridge(ctx, autostart, seen, failure);
    };
  }
  const std::string destination = cmd.Destination;
  auto c = dialSSHWithRetry(ctx, destination, nullptr, opts.Logger, BridgeDial(std::move(cmd), seams),
                            std::move(recover), seams);
  if (!c) return base::Unexpected(c.error());
  std::shared_ptr<sshtunnel::LoginConn> underlying(std::move(*c));
  auto conn = std::make_shared<sshStdioConn>(underlying, shared_from_this());
  {
    std::lock_guard lock(mu);
    if (!closed) {
      stdioConns.insert(underlying);
      return conn;
    }
  }
  (void)underlying->Close();
  return base::Unexpected(base::Error(ErrSSHRouteClosed));
}

base::Result<sshDialFunc> sshRoute::recoverBridge(const base::Context& ctx, bool autostart, int seen,
                                                  const base::Error& failure) {
  if (!base::As<sshtunnel::RemoteError>(failure)) return sshDialFunc{};
  const base::Error err = stdioError(failure, false);
  std::lock_guard lock(mu);
  const auto now = std::chrono::system_clock::now();
  const bool recentFailed =
      recoveries > 0 && !lastRecovery.retry && now - lastRecovery.at < kSSHBridgeRecoveryPause;
  if (seen == recoveries && !recentFailed) {
    auto [retry, rerr] = recoverStdioLocked(ctx, autostart, err);
    ++recoveries;
    lastRecovery = {retry, rerr, std::chrono::system_clock::now()};
  }
  if (!lastRecovery.retry || closed) {
    if (lastRecovery.err) return base::Unexpected(lastRecovery.err);
    return sshDialFunc{};
  }
  if (stdio) return BridgeDial(bridgeCommand(), seams);
  return sshDialFunc([weak = weak_from_this()](const base::Context& c)
                         -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
    auto self = weak.lock();
    if (!self) return base::Unexpected(base::Error(ErrSSHRouteClosed));
    auto conn = self->dialWith(c, dialOptions{});
    if (!conn) return base::Unexpected(conn.error());
    if (conn->stdio) return std::unique_ptr<sshtunnel::LoginConn>(std::make_unique<sshStdioConn>(
        conn->stdio->underlying(), self));
    return std::unique_ptr<sshtunnel::LoginConn>(std::make_unique<forwardLoginConn>(std::move(conn->forward->conn)));
  });
}

std::pair<bool, base::Error> sshRoute::recoverStdio(const base::Context& ctx, bool autostart, const base::Error& err) {
  std::lock_guard lock(mu);
  return recoverStdioLocked(ctx, autostart, err);
}

std::pair<bool, base::Error> sshRoute::recoverStdioLocked(const base::Context& ctx, bool autostart,
                                                          const base::Error& err) {
  if (closed || !stdio || !namedPipe) return {false, {}};
  if (base::As<SSHJovNotFoundError>(err)) {
    if (!remembered) return {false, {}};
    opts.Logger.Info("ssh host did not run jov as remembered, asking it again", {"endpoint", endpoint.String()});
    forgetStdioHost();
    if (auto e = open(ctx, autostart)) return {false, e};
    return {true, {}};
  }
  if (base::As<sshStdioError>(err) && autostart && bridgeNoAutostart()) {
    const sshAutostartMode before = autostartMode;
    auto status = remoteStatus(ctx, true);
    if (autostartMode != before) rememberStdioHost();
    if (!status) {
      if (base::As<startUnsupportedError>(status.error())) {
        opts.Logger.Info("ssh host's jov cannot start its server when asked, letting dial-stdio start it",
                         {"endpoint", endpoint.String()});
        return {true, {}};
      }
      if (const auto* re = base::As<sshtunnel::RemoteError>(status.error())) return {false, hostFailure("", *re)};
      return {false, status.error()};
    }
    if (parseStatusStarted(*status)) {
      opts.Logger.Info("ssh host started its server", {"endpoint", endpoint.String()});
      return {true, {}};
    }
  }
  return {false, {}};
}

base::Error sshRoute::stdioError(const base::Error& err, bool received) {
  if (!err) return err;
  if (base::As<SSHNoServerError>(err) || base::As<SSHJovNotFoundError>(err)) return err;
  const auto* re = base::As<sshtunnel::RemoteError>(err);
  if (re == nullptr) return err;
  if (re->ExitCode == 127 || (!received && re->ExitCode == 1 && !BridgePrintedErrorLine(*re))) {
    std::lock_guard lock(mu);
    return base::MakeError<SSHJovNotFoundError>(endpoint, noSh || namedPipe, false, err);
  }
  return base::MakeError<sshStdioError>(host(), err);
}

base::IOResult sshStdioConn::Read(std::span<char> buf) {
  base::IOResult r = conn_->Read(buf);
  if (r.n > 0) received_.store(true);
  if (r.err) r.err = route_->stdioError(r.err, received_.load());
  return r;
}

base::IOResult sshStdioConn::Write(std::string_view data) {
  base::IOResult r = conn_->Write(data);
  if (r.err) r.err = route_->stdioError(r.err, received_.load());
  return r;
}

base::Error sshStdioConn::Close() {
  {
    std::lock_guard lock(route_->mu);
    route_->stdioConns.erase(conn_);
  }
  return conn_->Close();
}

base::Error sshStdioConn::CloseWrite() {
  auto* hc = dynamic_cast<sshtunnel::HalfCloser*>(conn_.get());
  if (hc == nullptr) return base::Error(base::ErrUnsupported);
  return hc->CloseWrite();
}

sshRoute::rememberedStdio sshRoute::rememberedStdioHost() const {
  if (!opts.StdioHostCache || !endpoint.Address().empty()) return {};
  auto [h, ok] = opts.StdioHostCache->LoadStdioHost(endpoint.String());
  if (!ok || !IsCandidateProgram(h.Program)) return {};
  return {h.Program, h.Autostart, h.FoundAt, std::chrono::system_clock::now() - h.FoundAt < kSSHStdioHostMemory};
}

bool sshRoute::useRememberedStdio() {
  const rememberedStdio h = rememberedStdioHost();
  if (!h.fresh) return false;
  jovProgram = h.program;
  autostartMode = AutostartModeFromText(h.autostart);
  posixSh = autostartMode == sshAutostartMode::kScript;
  namedPipe = true;
  remembered = true;
  stdio = true;
  opts.Logger.Info("ssh host is remembered as listening only on a named pipe, using dial-stdio",
                   {"endpoint", endpoint.String()}, {"found_at", base::FromSysTime(h.foundAt).Local().FormatRFC3339()});
  emitStdioReady(rememberedNamedPipeReason(h.foundAt), {});
  return true;
}

void sshRoute::forgetStdioHost() {
  if (opts.StdioHostCache) opts.StdioHostCache->DeleteStdioHost(endpoint.String());
  stdio = false;
  namedPipe = false;
  remembered = false;
  jovProgram.clear();
  autostartMode = sshAutostartMode::kUnknown;
  posixSh = false;
}

// The pump: the client's socket on one side, the bridge on the other.

struct sshStdioPump::state {
  std::shared_ptr<sshStdioConn> conn;
  base::Fd peer;  // the pump's end of the pair
  mutable std::mutex mu;
  base::Error failure;
  bool ending = false;  // a failure or the end of both copies closed the bridge
  int running = 2;

  // A failure on either side ends both; only the bridge's own is kept,
  // not the end of a bridge that this process closed (the route closing).
  void fail(const base::Error& bridgeErr) {
    const bool ours = base::Is(bridgeErr, base::ErrFileClosed) || base::Is(bridgeErr, ErrSSHConnClosed);
    {
      std::lock_guard lock(mu);
      if (ending) return;
      ending = true;
      if (bridgeErr && !ours) failure = bridgeErr;
    }
    ::shutdown(peer.get(), SHUT_RDWR);
    (void)conn->Close();
  }
  // The last copy to end closes the bridge and lets go of it: a pump kept
  // for its failure must not keep the bridge, and through it the route.
  void finished() {
    std::shared_ptr<sshStdioConn> last;
    {
      std::lock_guard lock(mu);
      if (--running == 0) {
        ending = true;
        last = std::move(conn);
      }
    }
    if (last) (void)last->Close();
  }

  // Client to bridge: the client's end of input becomes the end of the
  // bridge's standard input.
  void up() {
    std::string buf(kStdioPumpBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(peer.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail({});
        break;
      }
      if (n == 0) {
        (void)conn->CloseWrite();
        break;
      }
      base::IOResult w = conn->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (w.err) {
        fail(w.err);
        break;
      }
    }
    finished();
  }

  // Bridge to client: the bridge's end of output becomes the client's end
  // of input.
  void down() {
    std::string buf(kStdioPumpBuffer, '\0');
    for (;;) {
      base::IOResult r = conn->Read(std::span<char>(buf.data(), buf.size()));
      size_t done = 0;
      bool clientGone = false;
      while (done < r.n) {
        const ssize_t n = ::send(peer.get(), buf.data() + done, r.n - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          clientGone = true;
          break;
        }
        done += static_cast<size_t>(n);
      }
      if (clientGone) {
        fail({});
        break;
      }
      if (!r.err) continue;
      if (base::Is(r.err, base::ErrEOF)) {
        ::shutdown(peer.get(), SHUT_WR);
        break;
      }
      fail(r.err);
      break;
    }
    finished();
  }
};

base::Result<std::pair<base::Fd, std::shared_ptr<sshStdioPump>>> sshStdioPump::Start(
    std::shared_ptr<sshStdioConn> conn) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    const int e = errno;
    (void)conn->Close();
    return base::Unexpected(base::Errorf("making the socket pair for an ssh bridge: {}", base::Errno(e)));
  }
  auto p = std::make_shared<sshStdioPump>();
  p->st_ = std::make_shared<state>();
  p->st_->conn = std::move(conn);
  p->st_->peer = base::Fd(sv[1]);
  base::Go("ssh-bridge-up", [st = p->st_] { st->up(); });
  base::Go("ssh-bridge-down", [st = p->st_] { st->down(); });
  return std::pair<base::Fd, std::shared_ptr<sshStdioPump>>{base::Fd(sv[0]), std::move(p)};
}

base::Error sshStdioPump::failure() const {
  std::lock_guard lock(st_->mu);
  return st_->failure;
}

bool sshStdioPump::done() const {
  std::lock_guard lock(st_->mu);
  return st_->running == 0;
}

}  // namespace internal::server::lifecycle
