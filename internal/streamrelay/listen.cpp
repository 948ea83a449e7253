// The listening half: accepting connections into a bounded number of slots
// and opening one stream for each.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "base/fs/files.h"
#include "base/logctx.h"
#include "base/sync/waitgroup.h"
#include "base/text/format.h"
#include "internal/streamrelay/streamrelay.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::streamrelay {

bool unsupportedError::is(const base::Error& target) const { return target == base::ErrUnsupported; }

// The listening socket, TCP or Unix. Accept fails with ErrConnClosed once
// Close ran, and Close wakes an Accept in progress.
class netListener {
 public:
  virtual ~netListener() = default;
  virtual base::Result<base::Fd> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual Addr Address() const = 0;
};

namespace {

class tcpListener final : public netListener {
 public:
  tcpListener(base::Fd fd, base::AddrPort addr)
      : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(addr) {}
  ~tcpListener() override { (void)Close(); }

  base::Result<base::Fd> Accept() override {
    for (;;) {
      std::shared_lock use(fd_mu_);
      if (closed_.load()) return base::Unexpected(base::Errorf("accept: {}", ErrConnClosed));
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Wrap(base::Errno(errno), "accept"));
      }
      if (closed_.load() || fds[1].revents != 0) continue;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return base::Fd(c);
      int e = errno;
      // A connection that went before it was taken, or a transient network
      // error on it, is no reason to stop listening.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN ||
          e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
          e == ENETUNREACH) {
        continue;
      }
      return base::Unexpected(base::Wrap(base::Errno(e), "accept"));
    }
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return closeErr_;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // The accepting task leaves the descriptor before it goes, so its
    // number cannot be reused under a poll.
    std::unique_lock gone(fd_mu_);
    if (::close(fd_.Release()) != 0 && errno != EINTR) closeErr_ = base::Wrap(base::Errno(errno), "close");
    return closeErr_;
  }

  Addr Address() const override { return Addr{addr_, ""}; }

 private:
  base::Fd fd_;
  base::Fd wake_;
  base::AddrPort addr_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::shared_mutex fd_mu_;
  base::Error closeErr_;
};

class unixListener final : public netListener {
 public:
  explicit unixListener(std::unique_ptr<unixsocket::Listener> l) : l_(std::move(l)) {}

  base::Result<base::Fd> Accept() override {
    auto fd = l_->Accept(base::Background());
    if (!fd && base::Is(fd.error(), unixsocket::ErrClosed)) {
      return base::Unexpected(base::Errorf("accept: {}", ErrConnClosed));
    }
    return fd;
  }
  base::Error Close() override { return l_->Close(); }
  Addr Address() const override { return Addr{{}, l_->Path()}; }

 private:
  std::unique_ptr<unixsocket::Listener> l_;
};

base::Result<std::unique_ptr<netListener>> listenTCP(base::AddrPort addr) {
  int family = addr.Addr().Is4() ? AF_INET : AF_INET6;
  base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Unexpected(base::Errorf("listen tcp {}: {}", addr.String(), base::Errno(errno)));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The IPv6 wildcard takes IPv4 clients too, whose peers come as mapped
  // addresses and are unmapped for the open function.
  int zero = 0;
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_storage ss;
  socklen_t len = addr.ToSockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Unexpected(base::Errorf("listen tcp {}: {}", addr.String(), base::Errno(errno)));
  }
  len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    addr = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  return std::unique_ptr<netListener>(std::make_unique<tcpListener>(std::move(fd), addr));
}

// Whether something answers on the socket at path: ECONNREFUSED says the
// socket is stale (its listener went without removing it).
base::Result<bool> socketLive(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Unexpected(base::Errno(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  int e = errno;
  if (e == ECONNREFUSED) return false;
  if (e == EAGAIN) return true;  // a live listener with a full backlog
  return base::Unexpected(base::Errno(e));
}

base::Result<std::unique_ptr<netListener>> listenUnix(const std::string& path) {
  auto fail = [&](base::Error err) {
    return base::Unexpected(base::Errorf("listen unix {}: {}", path, err));
  };
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(ErrPathTooLong);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(ErrNotSocket);
    auto live = socketLive(path);
    if (!live) return fail(live.error());
    if (*live) return fail(base::Errno(EADDRINUSE));
    // Only the stale socket goes; a file that took its place meanwhile is
    // left for unixsocket::Listen to refuse.
    struct stat again;
    if (::lstat(path.c_str(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
      ::unlink(path.c_str());
    }
  }
  auto l = unixsocket::Listen(path, 0600);
  if (!l) {
    if (base::Is(l.error(), base::ErrExist)) return fail(base::Errno(EADDRINUSE));
    return fail(l.error());
  }
  return std::unique_ptr<netListener>(std::make_unique<unixListener>(std::move(*l)));
}

// A relay of one accepted connection holds one slot; giving it back lets
// the next connection out of the backlog.
void releaseSlot(const base::Chan<bool>& slots) { (void)slots.TryRecv(); }

}  // namespace

Listener::~Listener() { (void)Close(); }

Addr Listener::Address() const { return ln_->Address(); }

base::Result<std::unique_ptr<Listener>> Listen(base::AddrPort addr, const std::string& path, int maxConns,
                                               std::chrono::nanoseconds openTimeout, OpenFunc open) {
  if (!addr.IsValid() && path.empty()) {
    return base::Unexpected(base::New("streamrelay: listener needs an address or a path"));
  }
  if (addr.IsValid() && !path.empty()) {
    return base::Unexpected(base::New("streamrelay: listener has both an address and a path"));
  }
  if (maxConns <= 0) {
    return base::Unexpected(base::Errorf("streamrelay: max connections must be at least 1, not {}", maxConns));
  }
  if (openTimeout < std::chrono::nanoseconds(0)) {
    return base::Unexpected(base::Errorf("streamrelay: negative open timeout {}", base::FormatDuration(openTimeout)));
  }
  if (!open) return base::Unexpected(base::New("streamrelay: listener needs an open function"));
  if (openTimeout == std::chrono::nanoseconds(0)) openTimeout = kDefaultOpenTimeout;

  auto ln = path.empty() ? listenTCP(addr) : listenUnix(path);
  if (!ln) return base::Unexpected(base::Errorf("streamrelay: {}", ln.error()));
  std::unique_ptr<Listener> l(new Listener());
  l->ln_ = std::move(*ln);
  l->open_ = std::move(open);
  l->openTimeout_ = openTimeout;
  l->timedOut_ = base::Errorf("timed out after {}: {}", base::FormatDuration(openTimeout), base::ErrDeadlineExceeded);
  l->slots_ = base::Chan<bool>(static_cast<size_t>(maxConns));
  return l;
}

base::Error Listener::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.Close();
    closeErr_ = ln_->Close();
  });
  return closeErr_;
}

base::Error Listener::Serve(const base::Context& parent) {
  if (served_.exchange(true)) return base::New("streamrelay: Serve called more than once");
  base::Context logged = base::WithLogFields(parent, {{"listen", AddrString()}});
  auto [ctx, cancel] = base::WithCancel(logged);

  // The watcher: the serving context's end closes the listener, and a close
  // by anyone ends the serving context.
  base::WaitGroup watchers;
  watchers.Add(2);
  base::AfterFunc(ctx, [this, &watchers] {
    (void)Close();
    watchers.Done();
  });
  base::AfterFunc(closed_, [cancel, &watchers] {
    cancel();
    watchers.Done();
  });

  base::WaitGroup conns;
  base::Error result;
  for (;;) {
    if (base::Error err = slots_.Send(ctx, true)) break;  // the context ended
    auto fd = ln_->Accept();
    if (!fd) {
      releaseSlot(slots_);
      if (!ctx.IsDone() && !base::Is(fd.error(), ErrConnClosed) && !closed_.IsClosed()) {
        result = base::Errorf("streamrelay: accept: {}", fd.error());
      }
      break;
    }
    auto conn = std::make_shared<relayConn>(std::move(*fd));
    conns.Go([this, ctx, conn] {
      handle(ctx, conn);
      releaseSlot(slots_);
    });
  }
  cancel();
  conns.Wait();
  // Both watchers run once the context has ended: it has now, and it closed
  // the listener, whose close in turn fires the other.
  watchers.Wait();
  return result;
}

void Listener::handle(const base::Context& serving, std::shared_ptr<relayConn> conn) {
  base::AddrPort peer;
  base::Context ctx = serving;
  if (conn->IsTCP()) {
    base::AddrPort remote = conn->RemoteAddr();
    if (remote.IsValid()) {
      peer = base::AddrPort(remote.Addr().Unmap(), remote.Port());
      ctx = base::WithLogFields(ctx, {{"peer", peer.String()}});
    }
  }
  base::Logger log = base::LoggerFrom(ctx);

  struct result {
    StreamPtr s;
    base::Error err;
  };
  auto [openCtx, cancelOpen] = base::WithTimeoutCause(ctx, openTimeout_, timedOut_);
  base::Chan<result> results(1);
  base::Go("relay-open", [open = open_, openCtx = openCtx, peer, results] {
    auto r = open(openCtx, peer);
    result res;
    if (r) {
      res.s = std::move(*r);
    } else {
      res.err = r.error();
    }
    (void)results.TrySend(std::move(res));
  });

  auto got = results.Recv(openCtx);
  if (!got) {
    base::Error err = base::Errorf("streamrelay: open stream: {}", base::Cause(openCtx));
    cancelOpen();
    conn->Reset();
    log.Debug("relay open failed", base::Err(err));
    // The open may still deliver a stream; nobody will relay it.
    auto late = results.Recv(base::Background());
    if (late && late->s) abortStream(late->s, err);
    return;
  }
  cancelOpen();
  if (!got->s && !got->err) got->err = base::New("no stream");
  if (got->err) {
    base::Error err = base::Errorf("streamrelay: open stream: {}", got->err);
    if (got->s) abortStream(got->s, err);
    conn->Reset();
    log.Debug("relay open failed", base::Err(err));
    return;
  }
  log.Debug("relay opened stream");
  base::Error err = relay(ctx, conn, got->s);
  log.Debug("relay ended", base::Err(err));
}

}  // namespace internal::streamrelay
