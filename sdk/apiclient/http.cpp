#include "sdk/apiclient/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/net/operror.h"
#include "base/sync/chan.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/httpimpl.h"

namespace sdk::apiclient {

namespace wsconn = internal::wsconn;

namespace {

// The system's roots are the same for every client, and reading them costs
// more than a whole local connection: once per process.
base::Result<std::shared_ptr<wsconn::TLSClientConfig>> tlsConfigFor(const TLSConfig& cfg) {
  if (!cfg.RootCAs.empty()) return wsconn::NewTLSClientConfig(cfg.RootCAs);
  static const base::Result<std::shared_ptr<wsconn::TLSClientConfig>> system = wsconn::NewTLSClientConfig({});
  return system;
}

}  // namespace

base::Result<std::shared_ptr<wsconn::TLSClientConfig>> HTTPClient::Impl::tlsConfig() {
  std::call_once(tlsOnce, [this] {
    auto got = tlsConfigFor(cfg);
    if (got) {
      tls = std::move(*got);
    } else {
      tlsErr = got.error();
    }
  });
  if (tlsErr) return base::Unexpected(tlsErr);
  return tls;
}

HTTPClient::HTTPClient(DialFunc dial, TLSConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->dial = std::move(dial);
  impl_->cfg = std::move(cfg);
}

std::shared_ptr<HTTPClient> HTTPClient::Local(DialFunc dial) {
  auto c = std::make_shared<HTTPClient>(std::move(dial));
  c->impl_->local = true;
  return c;
}

void HTTPClient::PrepareTLS() const { (void)impl_->tlsConfig(); }

HTTPClient::~HTTPClient() = default;

// WebSocket connections.

namespace {

// A peer's close, as the library names it.
base::Error clientError(base::Error err) {
  if (auto* c = base::As<wsconn::CloseError>(err)) return base::MakeError<WebSocketCloseError>(c->Status, c->Reason);
  return err;
}

// How far the layer's reading runs ahead of the owner, in bytes of queued
// messages (each counted at least kMessageCost, so that a flood of empty
// messages is bounded too). Reading pauses past it and resumes once the
// owner has taken the queue down to half, which pushes back on the peer
// through the socket. A reader that keeps up then meets a queue that is
// rarely empty, and the I/O thread keeps reading while the reader copies,
// instead of the two taking turns and waking each other per message.
constexpr int64_t kReadAhead = int64_t(1) << 20;
constexpr int64_t kMessageCost = 256;

// The library's WebSocket over the shared WebSocket layer. Messages wait in
// a queue for Read, which takes all that wait at once: one lock per batch
// rather than per message, and a wake-up only when the reader found the
// queue empty and sleeps.
class WsConn final : public WebSocketConn, public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(std::shared_ptr<wsconn::Conn> c) : c_(std::move(c)) {}
  ~WsConn() override { c_->CloseNow(); }

  void start() {
    c_->Push([weak = weak_from_this()](base::Result<wsconn::Message> m) {
      auto self = weak.lock();
      return self && self->deliver(std::move(m));
    });
  }

  std::string Subprotocol() const override { return c_->Subprotocol(); }

  base::Result<Message> Read(const base::Context& ctx) override {
    if (read_err_) return base::Unexpected(read_err_);
    while (taken_.empty()) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          taken_.swap(queue_);
          break;
        }
        waiting_ = true;
      }
      if (!doorbell_.Recv(ctx)) {
        {
          std::lock_guard lock(mu_);
          waiting_ = false;
        }
        Drop();
        read_err_ = base::Cause(ctx);
        return base::Unexpected(read_err_);
      }
    }
    base::Result<Message> got = std::move(taken_.front());
    taken_.pop_front();
    if (!got) {
      read_err_ = got.error();
      return base::Unexpected(read_err_);
    }
    if (got->direct) {
      if (asked_) {
        direct_ = true;
        return got;
      }
      // Moved for a reader that no longer reads directly: back it goes.
      c_->EndDirectRead();
      return Read(ctx);
    }
    taken(cost(*got));
    return got;
  }

  std::optional<size_t> ReadDirect(std::span<char> buf, std::string& rest) override {
    if (!direct_) {
      if (!asked_ && !read_err_) {
        asked_ = true;
        c_->RequestDirectRead([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->granted();
        });
      }
      return std::nullopt;
    }
    auto n = c_->ReadDirect(buf, rest);
    if (!n) direct_ = asked_ = false;
    return n;
  }

  void StopDirect() override {
    asked_ = false;
    if (!direct_) return;
    direct_ = false;
    c_->EndDirectRead();
  }

  void Recycle(std::string buf) override { c_->Recycle(std::move(buf)); }

  base::Error Write(const base::Context& ctx, bool binary, std::string_view data) override {
    return clientError(c_->WriteFrom(ctx, binary, data));
  }

  void WriteAsync(bool binary, std::string data, std::function<void(base::Error)> done) override {
    c_->StartWrite(binary, std::move(data), [done = std::move(done)](base::Error err) { done(clientError(std::move(err))); });
  }

  base::Error Close(int status, std::string_view reason) override { return c_->Close(status, reason); }

  base::Error Leave(int status, std::string_view reason) override { return c_->Leave(status, reason); }

  void Drop() override { c_->CloseNow(); }

  void SetReadLimit(int64_t n) override { c_->SetReadLimit(n); }

  void StartClose(int status, std::string_view reason) override { c_->StartClose(status, reason, nullptr); }

  void Push(std::function<void(base::Result<Message>)> deliver) override {
    // The owner stops reading here, so what it had taken goes first.
    auto early = std::make_shared<std::deque<base::Result<Message>>>(std::move(taken_));
    taken_.clear();
    c_->Post([self = shared_from_this(), early, deliver = std::move(deliver)]() mutable {
      {
        std::lock_guard lock(self->mu_);
        for (auto& m : self->queue_) early->push_back(std::move(m));
        self->queue_.clear();
        self->push_ = std::move(deliver);
      }
      // What arrived before is delivered first, in order.
      for (auto& m : *early) {
        if (!m.has_value()) return self->deliverLast(std::move(m));
        self->push_(std::move(m));
      }
      self->queued_.store(0);
      if (self->paused_.exchange(false)) self->c_->ResumeRead();
    });
  }

  void StartPing(std::move_only_function<void(base::Error)> done) override {
    // A ping given up on by its watcher makes way for the next.
    if (uint64_t prev = last_ping_.load()) c_->AbortPing(prev, base::New("ping superseded"));
    last_ping_.store(c_->StartPing(std::move(done)));
  }

 private:
  static int64_t cost(const Message& m) { return std::max(int64_t(m.data.size()), kMessageCost); }

  // The reader took a message of n bytes off the read-ahead.
  void taken(int64_t n) {
    int64_t left = queued_.fetch_sub(n) - n;
    if (left <= kReadAhead / 2 && paused_.load() && paused_.exchange(false)) c_->ResumeRead();
  }

  // On the layer's strand: the reading moved, after what was delivered.
  void granted() {
    bool ring = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Message{.direct = true});
      std::swap(ring, waiting_);
    }
    if (ring) (void)doorbell_.TrySend('m');
  }

  // On the layer's strand: the failure is the last delivery, and the
  // receiver goes with it. It holds its owner (a control client keeps
  // itself through it), which holds this connection: kept, it would keep
  // the client, this connection and the layer's for ever, one set for
  // every connection the process ever made.
  void deliverLast(base::Result<Message> failure) {
    auto last = std::exchange(push_, nullptr);
    last(std::move(failure));
  }

  // On the layer's strand; false pauses the layer's reading.
  bool deliver(base::Result<wsconn::Message> m) {
    base::Result<Message> got = base::Unexpected(base::Error());
    if (m) {
      got = Message{m->binary, std::move(m->data)};
    } else {
      got = base::Unexpected(clientError(m.error()));
    }
    if (push_) {
      if (!got) {
        deliverLast(std::move(got));
      } else {
        push_(std::move(got));
      }
      return true;
    }
    int64_t n = got ? cost(*got) : 0;
    bool ring = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(got));
      std::swap(ring, waiting_);
    }
    if (ring) (void)doorbell_.TrySend('m');
    if (queued_.fetch_add(n) + n < kReadAhead) return true;
    paused_.store(true);
    // The reader may have taken enough between the add and the store: look again.
    if (queued_.load() <= kReadAhead / 2 && paused_.exchange(false)) return true;
    return false;
  }

  std::shared_ptr<wsconn::Conn> c_;
  std::mutex mu_;
  std::deque<base::Result<Message>> queue_;  // under mu_, filled on the strand
  bool waiting_ = false;                     // under mu_: the reader sleeps on doorbell_
  base::Chan<char> doorbell_{1};
  std::atomic<int64_t> queued_{0};   // bytes read ahead and not yet taken by the reader
  std::atomic<bool> paused_{false};  // the layer's reading is paused, for the reader to resume
  std::function<void(base::Result<Message>)> push_;  // on the strand
  std::atomic<uint64_t> last_ping_{0};
  // The reader's.
  std::deque<base::Result<Message>> taken_;
  base::Error read_err_;
  bool asked_ = false;   // ReadDirect asked for the reading
  bool direct_ = false;  // and has it
};

}  // namespace

base::Result<std::shared_ptr<WebSocketConn>> HTTPClient::Upgrade(const base::Context& ctx, const URL& url,
                                                                 const UpgradeOptions& opts) const {
  JOV_ASSIGN_OR_RETURN(auto fd, impl_->dial(ctx, url));
  wsconn::DialOptions d;
  d.Host = hostHeader(url);
  d.Target = requestTarget(url);
  d.Subprotocols = opts.Subprotocols;
  d.UserAgent = "jov";
  d.Deflate = opts.Deflate && !impl_->local;
  d.DeflateThreshold = opts.DeflateThreshold;
  d.ReadLimit = opts.ReadLimit;
  if (secureScheme(url)) {
    JOV_ASSIGN_OR_RETURN(d.TLS, impl_->tlsConfig());
    d.ServerName = url.Hostname();
  }
  wsconn::DialTrace trace;
  if (const ClientTrace* t = ContextClientTrace(ctx)) {
    trace.TLSHandshakeStart = t->TLSHandshakeStart;
    trace.TLSHandshakeDone = t->TLSHandshakeDone;
    trace.GotConn = t->GotConn;
    trace.GotFirstResponseByte = t->GotFirstResponseByte;
    d.Trace = &trace;
  }
  auto c = wsconn::Dial(ctx, std::move(fd), d);
  if (!c) {
    if (auto* r = base::As<wsconn::RefusedError>(c.error())) {
      return base::Unexpected(base::MakeError<ResponseError>(r->Status, r->StatusText, r->Body));
    }
    return base::Unexpected(c.error());
  }
  auto ws = std::make_shared<WsConn>(std::move(*c));
  ws->start();
  return std::shared_ptr<WebSocketConn>(std::move(ws));
}

// Tracing.

namespace {
inline constexpr base::ContextKey<ClientTrace> kClientTraceKey{"apiclient.trace"};
}  // namespace

base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace) {
  return base::WithValue(ctx, kClientTraceKey, std::move(trace));
}

const ClientTrace* ContextClientTrace(const base::Context& ctx) { return ctx.Value(kClientTraceKey); }

// Dialling.

namespace {

base::Error errnoError(std::string_view op, int e) { return base::Errorf("{}: {}", op, base::SystemErrno(e)); }

// How often a connect that is under way looks at its context.
constexpr int kConnectPollMillis = 20;

// connect(2) that gives up when ctx ends, which a host that drops every
// packet would otherwise make wait for the kernel's retries (minutes). The
// descriptor is blocking again afterwards, as a plain connect leaves it.
// 0, or the errno of the failure; ctx's end is -1.
int connectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc < 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    for (;;) {
      if (ctx.IsDone()) return -1;
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, kConnectPollMillis);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        err = errno;
        break;
      }
      if (rc == 0) continue;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      break;
    }
  }
  if (err == 0 && ::fcntl(fd, F_SETFL, flags) < 0) err = errno;
  return err;
}

}  // namespace

base::Result<base::Fd> DialTCP(const base::Context& ctx, const URL& url) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  std::string host = url.Hostname();
  std::string port = url.Port;
  if (port.empty()) port = secureScheme(url) ? "443" : "80";
  const std::string hostPort = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(
        base::MakeError<base::OpError>("dial", "tcp", hostPort, base::MakeError<base::DNSError>(rc, host, errno)));
  }
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = errnoError("socket", errno);
      continue;
    }
    const int err = connectWithin(ctx, fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (err == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (err < 0) {
      ::freeaddrinfo(res);
      return base::Unexpected(base::MakeError<base::OpError>("dial", "tcp", hostPort, base::Cause(ctx)));
    }
    last = base::MakeError<base::OpError>("dial", "tcp", hostPort, base::SystemErrno(err));
  }
  ::freeaddrinfo(res);
  return base::Unexpected(last ? last : base::Errorf("dial tcp {}: no address", hostPort));
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static std::shared_ptr<HTTPClient> c = std::make_shared<HTTPClient>(DialTCP);
  return c;
}

base::Result<base::Fd> DialUnixSocket(const base::Context& ctx, const std::string& path) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Unexpected(base::Errorf("dial unix {}: path too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Unexpected(errnoError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Unexpected(base::MakeError<base::OpError>("dial", "unix", path, base::SystemErrno(errno)));
  }
  return fd;
}

std::shared_ptr<HTTPClient> UnixSocketHTTPClient(std::string path) {
  return HTTPClient::Local(
      [path = std::move(path)](const base::Context& ctx, const URL&) { return DialUnixSocket(ctx, path); });
}

}  // namespace sdk::apiclient
