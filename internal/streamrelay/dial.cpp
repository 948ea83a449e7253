// The dialing half: one connection to a fixed target per stream.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs/files.h"
#include "base/logctx.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/streamrelay/streamrelay.h"

namespace internal::streamrelay {
namespace {

struct resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Name resolution cannot be interrupted, so it runs on a task of its own
// and the dial stops waiting for it when the context ends.
base::Result<resolved> resolve(const base::Context& ctx, const std::string& host, uint16_t port) {
  if (auto ip = base::IPAddr::Parse(host)) {
    resolved r;
    r.addrs.emplace_back();
    r.lens.push_back(base::AddrPort(*ip, port).ToSockaddr(r.addrs.back()));
    return r;
  }
  base::Chan<base::Result<resolved>> out(1);
  base::Go("relay-resolve", [host, port, out] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      (void)out.TrySend(base::Unexpected(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc))));
      return;
    }
    resolved r;
    for (addrinfo* a = list; a; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      r.addrs.push_back(ss);
      r.lens.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(list);
    (void)out.TrySend(std::move(r));
  });
  auto got = out.Recv(ctx);
  if (!got) return base::Unexpected(got.error());
  return std::move(*got);
}

// Connects one socket, waiting for the handshake until ctx ends.
base::Result<base::Fd> connectOne(const base::Context& ctx, const sockaddr* sa, socklen_t len) {
  base::Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Unexpected(base::Errno(errno));
  if (::connect(fd.get(), sa, len) == 0) return fd;
  // A Unix socket whose backlog is full answers EAGAIN at once; only TCP
  // has a handshake to wait for.
  if (errno != EINPROGRESS) return base::Unexpected(base::Errno(errno));
  auto wake = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::AfterFuncHandle stop = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
  });
  for (;;) {
    // Without an eventfd (no descriptor was free) the context is looked at
    // now and then.
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
    int n = ::poll(fds, 2, *wake ? -1 : 50);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      stop.Stop();
      return base::Unexpected(base::Errno(errno));
    }
    if (ctx.IsDone() || fds[1].revents != 0) {
      stop.Stop();
      return base::Unexpected(base::Error(base::Cause(ctx)));
    }
    if (fds[0].revents != 0) break;
  }
  stop.Stop();
  int soerr = 0;
  socklen_t l = sizeof soerr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &l) != 0) soerr = errno;
  if (soerr != 0) return base::Unexpected(base::Errno(soerr));
  return fd;
}

}  // namespace

base::Result<Dialer> NewDialer(const std::string& host, uint16_t port, const std::string& path,
                               std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(0)) {
    return base::Unexpected(base::Errorf("streamrelay: negative dial timeout {}", base::FormatDuration(timeout)));
  }
  if (!path.empty() && (!host.empty() || port != 0)) {
    return base::Unexpected(base::New("streamrelay: dialer has both a path and a host or port"));
  }
  Dialer d;
  d.timeout_ = timeout == std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(kDefaultDialTimeout) : timeout;
  if (!path.empty()) {
    d.network_ = "unix";
    d.target_ = path;
    return d;
  }
  if (host.empty()) return base::Unexpected(base::New("streamrelay: dialer needs a host or a path"));
  if (port == 0) return base::Unexpected(base::New("streamrelay: dialer needs a port"));
  d.network_ = "tcp";
  d.host_ = host;
  d.port_ = port;
  d.target_ = base::JoinHostPort(host, port);
  return d;
}

base::Result<base::Fd> Dialer::dial(const base::Context& parent) const {
  auto [ctx, cancel] = base::WithTimeoutCause(parent, timeout_, ErrConnTimeout);
  auto fail = [&](base::Error err) {
    cancel();
    return base::Unexpected(base::Errorf("dial {} {}: {}", network_, target_, err));
  };
  if (network_ == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (target_.size() >= sizeof sa.sun_path) return fail(ErrPathTooLong);
    std::memcpy(sa.sun_path, target_.data(), target_.size());
    auto fd = connectOne(ctx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (!fd) return fail(fd.error());
    cancel();
    return fd;
  }
  auto addrs = resolve(ctx, host_, port_);
  if (!addrs) return fail(ctx.IsDone() ? base::Cause(ctx) : addrs.error());
  base::Error last = base::New("no addresses");
  for (size_t i = 0; i < addrs->addrs.size(); i++) {
    auto fd = connectOne(ctx, reinterpret_cast<sockaddr*>(&addrs->addrs[i]), addrs->lens[i]);
    if (fd) {
      cancel();
      return fd;
    }
    last = fd.error();
    if (ctx.IsDone()) break;
  }
  return fail(last);
}

base::Error Dialer::Serve(const base::Context& parent, const StreamPtr& s) const {
  base::Context ctx = base::WithLogFields(parent, {{"target", target_}});
  base::Logger log = base::LoggerFrom(ctx);
  auto [dialCtx, cancelDial] = base::WithCancel(ctx);

  // A stream that ends while the dial runs has nobody left to relay for;
  // even an orderly end counts as the stream going first.
  base::AfterFuncHandle watch;
  if (auto* e = dynamic_cast<const Ender*>(s.get())) {
    watch = base::AfterFunc(e->Done(), [cancelDial = cancelDial, e, s] {
      base::Error err = e->Err();
      cancelDial(err ? base::Errorf("streamrelay: stream ended: {}", err)
                     : base::New("streamrelay: stream closed before the connection finished"));
    });
  }
  auto fd = dial(dialCtx);
  watch.Stop();
  if (!fd) {
    base::Error cause = base::Cause(dialCtx);
    base::Error err = cause ? base::Errorf("streamrelay: dial {}: {}", target_, cause)
                            : base::Errorf("streamrelay: {}", fd.error());
    cancelDial();
    abortStream(s, err);
    log.Debug("relay dial failed", base::Err(err));
    return err;
  }
  cancelDial();
  log.Debug("relay dialed target");
  base::Error err = relay(ctx, std::make_shared<relayConn>(std::move(*fd)), s);
  log.Debug("relay ended", base::Err(err));
  return err;
}

}  // namespace internal::streamrelay
