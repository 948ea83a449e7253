#include "sdk/apiclient/http.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/sync/chan.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/httpimpl.h"

namespace sdk::apiclient {

namespace wsconn = internal::wsconn;

HTTPClient::HTTPClient(DialFunc dial, TLSConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->dial = std::move(dial);
  auto tls = wsconn::NewTLSClientConfig(cfg.RootCAs);
  if (tls) {
    impl_->tls = std::move(*tls);
  } else {
    impl_->tlsErr = tls.error();
  }
}

HTTPClient::~HTTPClient() = default;

// WebSocket connections.

namespace {

// A peer's close, as the library names it.
base::Error clientError(base::Error err) {
  if (auto* c = base::As<wsconn::CloseError>(err)) return base::MakeError<WebSocketCloseError>(c->Status, c->Reason);
  return err;
}

// The library's WebSocket over the shared WebSocket layer. Messages wait in
// a small queue for Read: one read stays pending while at most one message
// waits, and the layer's reading pauses once two do, until the owner takes
// one; so a reader that keeps up pays no hand-over to the I/O thread per
// message.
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
    auto got = incoming_.Recv(ctx);
    if (!got) {
      Drop();
      read_err_ = base::Cause(ctx);
      return base::Unexpected(read_err_);
    }
    if (paused_.exchange(false)) c_->ResumeRead();
    if (!got->has_value()) {
      read_err_ = got->error();
      return base::Unexpected(read_err_);
    }
    return std::move(**got);
  }

  base::Error Write(const base::Context& ctx, bool binary, std::string_view data) override {
    return clientError(c_->Write(ctx, binary, std::string(data)));
  }

  void WriteAsync(bool binary, std::string data, std::function<void(base::Error)> done) override {
    c_->StartWrite(binary, std::move(data), [done = std::move(done)](base::Error err) { done(clientError(std::move(err))); });
  }

  base::Error Close(int status, std::string_view reason) override { return c_->Close(status, reason); }

  void Drop() override { c_->CloseNow(); }

  void SetReadLimit(int64_t n) override { c_->SetReadLimit(n); }

  void StartClose(int status, std::string_view reason) override { c_->StartClose(status, reason, nullptr); }

  void Push(std::function<void(base::Result<Message>)> deliver) override {
    c_->Post([self = shared_from_this(), deliver = std::move(deliver)]() mutable {
      self->push_ = std::move(deliver);
      // What arrived before is delivered first, in order.
      while (auto m = self->incoming_.TryRecv()) {
        bool failed = !m->has_value();
        self->push_(std::move(*m));
        if (failed) return;
      }
      if (self->paused_.exchange(false)) self->c_->ResumeRead();
    });
  }

  void StartPing(std::move_only_function<void(base::Error)> done) override {
    // A ping given up on by its watcher makes way for the next.
    if (uint64_t prev = last_ping_.load()) c_->AbortPing(prev, base::New("ping superseded"));
    last_ping_.store(c_->StartPing(std::move(done)));
  }

 private:
  // On the layer's strand.
  bool deliver(base::Result<wsconn::Message> m) {
    base::Result<Message> got = base::Unexpected(base::Error());
    if (m) {
      got = Message{m->binary, std::move(m->data)};
    } else {
      got = base::Unexpected(clientError(m.error()));
    }
    if (push_) {
      push_(std::move(got));
      return true;
    }
    // Never full: reading pauses once two messages wait, and a failure is last.
    (void)incoming_.TrySend(std::move(got));
    if (incoming_.Len() < 2) return true;
    paused_.store(true);
    // The owner may have taken one between the check and the store: look again.
    if (incoming_.Len() < 2 && paused_.exchange(false)) return true;
    return false;
  }

  std::shared_ptr<wsconn::Conn> c_;
  // Two messages and the final failure.
  base::Chan<base::Result<Message>> incoming_{3};
  std::atomic<bool> paused_{false};  // the layer's reading is paused, for the owner to resume
  std::function<void(base::Result<Message>)> push_;  // on the strand
  std::atomic<uint64_t> last_ping_{0};
  base::Error read_err_;  // the reader's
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
  d.Deflate = opts.Deflate;
  d.DeflateThreshold = opts.DeflateThreshold;
  d.ReadLimit = opts.ReadLimit;
  if (secureScheme(url)) {
    if (impl_->tlsErr) return base::Unexpected(impl_->tlsErr);
    d.TLS = impl_->tls;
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

base::Error errnoError(std::string_view op, int e) { return base::Errorf("{}: {}", op, std::strerror(e)); }

}  // namespace

base::Result<base::Fd> DialTCP(const base::Context& ctx, const URL& url) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  std::string host = url.Hostname();
  std::string port = url.Port;
  if (port.empty()) port = secureScheme(url) ? "443" : "80";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(base::Errorf("dial tcp {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = errnoError("socket", errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = base::Errorf("dial tcp {}:{}: {}", host, port, std::strerror(errno));
  }
  ::freeaddrinfo(res);
  return base::Unexpected(last ? last : base::Errorf("dial tcp {}:{}: no address", host, port));
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static std::shared_ptr<HTTPClient> c = std::make_shared<HTTPClient>(DialTCP);
  return c;
}

std::shared_ptr<HTTPClient> UnixSocketHTTPClient(std::string path) {
  return std::make_shared<HTTPClient>([path](const base::Context& ctx, const URL&) -> base::Result<base::Fd> {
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
      return base::Unexpected(base::Errorf("dial unix {}: {}", path, std::strerror(errno)));
    }
    return fd;
  });
}

}  // namespace sdk::apiclient
