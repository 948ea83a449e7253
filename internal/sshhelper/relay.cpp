// The relay of a stdio-mode helper: a private Unix socket the app connects
// to, each of whose connections is copied both ways over a new connection
// through the route. It listens on a socket only this account can open,
// where a loopback port would let any local account reach the host's
// server as this user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/net/closed.h"
#include "base/random.h"
#include "base/sync/task.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/sshhelper/sshhelper.h"

namespace internal::sshhelper {

// The callback runs before the bytes go back to the caller, so a report made in it precedes their
// delivery. Reads that give nothing, failed or at the end, leave notified false, which serveConn
// later uses to tell a remote that never answered.
base::IOResult readNotifier::Read(std::span<char> buf) {
  base::IOResult res = reader.Read(buf);
  if (res.n > 0 && !notified) {
    notified = true;
    if (first) first();
  }
  return res;
}

namespace {

// The socket's directory must be ours alone, as the askpass bridge's in the
// same directory is.
base::Error checkDir(const std::string& dir) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link put in the directory's place fails the
  // S_ISDIR check below even when it points at a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::MakePathError("lstat", dir, errno);
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
    // Looked up again so that the checks below judge what is really there now, whoever created it.
    if (::lstat(dir.c_str(), &st) != 0) return base::MakePathError("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a directory", base::Quote(dir));
  if (st.st_uid != ::getuid()) return base::Errorf("{} belongs to another account", base::Quote(dir));
  // The mask keeps the group and other bits: 0700 & 077 is 0, while 0755 & 077 is 055 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("{} is open to other accounts (mode {:04o}); make it 0700", base::Quote(dir),
                        st.st_mode & 07777);
  }
  return {};
}

base::Result<localListener> listenUnix() {
  JOV_ASSIGN_OR_RETURN(std::string root, lc::RuntimeRoot(""));
  const std::string dir = root + "/ssh";
  JOV_CHECK_ERR(checkDir(dir));
  // The random part keeps names apart when one process starts several relays or a process id comes
  // round again.
  const std::string path = fmt::format("{}/relay-{}-{}.sock", dir, ::getpid(), base::RandomBase32(16));
  JOV_ASSIGN_OR_RETURN(auto l, unixsocket::Listen(path, 0600));
  std::shared_ptr<unixsocket::Listener> shared(std::move(l));
  // Close removes the socket file while it is still the one made here.
  return localListener{shared, [shared] { (void)shared->Close(); }};
}

// The local end of one relayed connection.
class fdStream final : public base::Reader, public base::Writer {
 public:
  // Borrows the descriptor and never closes it. The conn owns it, and both copies in serveConn
  // wrap the same number.
  explicit fdStream(int fd) : fd_(fd) {}
  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EINTR) continue;
      return {0, base::Errorf("read: {}", base::Errno(errno))};
    }
  }
  base::IOResult Write(std::string_view data) override {
    size_t done = 0;
    // send may take only part of the data: of 10 bytes it may take 6, and the next turn sends the
    // other 4. On an error, done tells how many went out.
    while (done < data.size()) {
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
      // default ends the whole process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::Errorf("write: {}", base::Errno(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

struct remoteReader final : base::Reader {
  explicit remoteReader(remoteConn& c) : c(c) {}
  base::IOResult Read(std::span<char> buf) override { return c.Read(buf); }
  remoteConn& c;
};

struct copyResult {
  size_t copied = 0;
  base::Error err;  // none at the end of the source
};

// Bytes are written before the read's error is looked at, so data that arrives together with an
// error or the end is still passed on. ErrEOF is the normal end and leaves err empty.
copyResult copyTo(base::Reader& src, const std::function<base::IOResult(std::string_view)>& write) {
  std::string buf(32 * 1024, '\0');
  copyResult out;
  for (;;) {
    base::IOResult r = src.Read(std::span<char>(buf.data(), buf.size()));
    if (r.n > 0) {
      base::IOResult w = write(std::string_view(buf.data(), r.n));
      out.copied += w.n;
      if (w.err) {
        out.err = w.err;
        return out;
      }
    }
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) out.err = r.err;
      return out;
    }
  }
}

}  // namespace

base::Result<localListener> listenLocal(const base::Logger& log) {
  (void)log;
  auto l = listenUnix();
  if (!l) return base::Unexpected(base::Errorf("listening for connections to the host: {}", l.error()));
  return l;
}

base::Result<std::shared_ptr<relay>> startRelay(const base::Context& ctx, relayDialFunc dial,
                                                std::shared_ptr<stateReporter> status, base::Logger log) {
  auto l = listenLocal(log);
  if (!l) return base::Unexpected(l.error());
  std::shared_ptr<relay> r(new relay(ctx, std::move(*l), std::move(dial), std::move(status), std::move(log)));
  // Counted before the task starts, so a close right after startRelay waits for serve.
  r->wg_.Add(1);
  base::Go("ssh-tunnel relay", [r] {
    r->serve();
    r->wg_.Done();
  });
  return r;
}

void relay::serve() {
  for (;;) {
    // The context given here never ends; only closing the listener stops the loop.
    auto fd = listener_->Accept(base::Background());
    if (!fd) return;  // the listener was closed
    auto c = std::make_shared<conn>(conn{std::move(*fd)});
    if (!track(c)) return;  // closing: c's descriptor closes with it
    // This task still holds its own count, so the group cannot fall to zero between track and Add
    // while close waits.
    wg_.Add(1);
    base::Go("ssh-tunnel relay connection", [self = shared_from_this(), c] {
      self->serveConn(c);
      self->untrack(c);
      self->wg_.Done();
    });
  }
}

// An empty optional means the relay is closing, unlike an empty set, which means no connections
// yet. It catches a connection accepted just before the listener closed.
bool relay::track(const std::shared_ptr<conn>& c) {
  std::lock_guard lock(mu_);
  if (!conns_) return false;
  conns_->insert(c);
  return true;
}

void relay::untrack(const std::shared_ptr<conn>& c) {
  std::lock_guard lock(mu_);
  if (conns_) conns_->erase(c);
}

void relay::serveConn(const std::shared_ptr<conn>& local) {
  connReport report = status_->startConn();
  auto dialed = dial_(ctx_);
  if (!dialed) {
    log_.Warn("could not connect to the host's server", {"error", dialed.error()});
    report.failed(dialed.error());
    return;
  }
  std::shared_ptr<remoteConn> remote(std::move(*dialed));
  std::atomic<bool> closing{false};
  // Ends both copies: a shut-down socket wakes a read blocked on it, where
  // closing the descriptor would not.
  auto closeBoth = [&] {
    closing.store(true);
    ::shutdown(local->fd.get(), SHUT_RDWR);
    remote->Close();
  };
  // Room for both tokens, so neither copy needs a receiver waiting when it ends.
  base::Chan<int> done(2);
  const int fd = local->fd.get();

  // The captured references are to serveConn's locals, valid because it returns only after both
  // tokens. done is copied because serveConn may return while the last TrySend is still finishing.
  base::Go("ssh-tunnel relay copy out", [&, remote, done] {
    fdStream src(fd);
    (void)copyTo(src, [&](std::string_view d) { return remote->Write(d); });
    (void)done.TrySend(1);
  });
  base::Go("ssh-tunnel relay copy in", [&, remote, done] {
    fdStream dst(fd);
    remoteReader rr(*remote);
    readNotifier in(rr, [&] { report.answered(remote->LoggedIn()); });
    copyResult res = copyTo(in, [&](std::string_view d) { return dst.Write(d); });
    // Reported as a failure only if the remote gave no byte and neither the relay's context nor
    // closeBoth ended the connection. A clean end before any byte leaves err empty and is not
    // reported.
    if (res.err && res.copied == 0 && !in.notified && !ctx_.IsDone() && !closing.load() &&
        !base::Is(res.err, base::ErrNetClosed)) {
      log_.Warn("the connection to the host's server ended before it answered", {"error", res.err});
      report.failed(res.err);
    }
    (void)done.TrySend(2);
  });
  (void)done.Recv(base::Background());
  // The end of either direction ends the connection: this wakes the other copy, whose token the
  // next receive waits for.
  closeBoth();
  (void)done.Recv(base::Background());
}

void relay::close() {
  std::call_once(closeOnce_, [this] {
    (void)listener_->Close();
    std::optional<std::set<std::shared_ptr<conn>>> taken;
    {
      std::lock_guard lock(mu_);
      // Taking the set makes track refuse newcomers. The references in taken keep the descriptors
      // open during the shutdowns below, so none of the numbers can have been reused.
      taken.swap(conns_);
    }
    if (taken) {
      // Shutting down the local end is enough: it ends the copy out, and serveConn then closes the
      // remote.
      for (const auto& c : *taken) ::shutdown(c->fd.get(), SHUT_RDWR);
    }
    wg_.Wait();
    if (cleanup_) cleanup_();
  });
}

}  // namespace internal::sshhelper
