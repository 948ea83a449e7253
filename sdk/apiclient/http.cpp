#include "sdk/apiclient/http.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/sync/chan.h"
#include "base/sync/processthread.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "sdk/apiclient/errors.h"

namespace sdk::apiclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

constexpr size_t kWritePiece = 8192;
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// The one I/O thread of the library. It is stopped at exit before OpenSSL's
// own cleanup and before the statics made ahead of it are destroyed: a
// connection torn down on this thread while the process exits would
// otherwise free its TLS context into a library that has already cleaned up.
net::io_context& ioContext() {
  // Initialised first, so that its exit handler runs after the thread's stop.
  static const bool ssl = OPENSSL_init_ssl(0, nullptr) == 1;
  static auto* ioc = new net::io_context(1);
  static base::ProcessThread thread(
      [] {
        auto idle = net::make_work_guard(*ioc);  // runs until stopped, idle or not
        ioc->run();
      },
      [] { ioc->stop(); });
  (void)ssl;
  return *ioc;
}

base::Error beastError(const beast::error_code& ec) { return base::New(ec.message()); }

// A one-shot completion a caller waits on.
struct Done {
  base::Signal sig;
  beast::error_code ec;
  void finish(beast::error_code e) {
    ec = e;
    sig.Close();
  }
};

std::string statusText(unsigned code, std::string_view reason) {
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(code));
  return fmt::format("{} {}", code, reason);
}

std::string hostHeader(const URL& u) { return u.Port.empty() ? u.Host : u.Host + ":" + u.Port; }

std::string target(const URL& u) {
  std::string t = u.Path.empty() ? "/" : u.Path;
  if (u.HasQuery) t += "?" + u.Query;
  return t;
}

bool secure(const URL& u) { return u.Scheme == "https" || u.Scheme == "wss"; }

Socket adopt(const Strand& strand, base::Fd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_INET;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  Socket s(strand);
  s.assign(net::generic::stream_protocol(family, SOCK_STREAM), fd.Release());
  return s;
}

// Waits for d or ctx; on ctx, runs cancel (which must make d finish) and
// waits for d before returning ctx's error.
base::Error waitOp(const base::Context& ctx, Done& d, const std::function<void()>& cancel) {
  if (base::WaitAny({d.sig, ctx}) == 1 && !d.sig.IsClosed()) {
    cancel();
    d.sig.Wait();
    return base::Cause(ctx);
  }
  return {};
}

}  // namespace

struct HTTPClient::Impl {
  DialFunc dial;
  std::optional<ssl::context> tls;
  base::Error tlsErr;

  ssl::context& tlsContext() { return *tls; }
};

HTTPClient::HTTPClient(DialFunc dial, TLSConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->dial = std::move(dial);
  impl_->tls.emplace(ssl::context::tls_client);
  beast::error_code ec;
  impl_->tls->set_verify_mode(ssl::verify_peer, ec);
  if (cfg.RootCAs.empty()) {
    impl_->tls->set_default_verify_paths(ec);
  } else {
    impl_->tls->add_certificate_authority(net::buffer(cfg.RootCAs), ec);
  }
  if (ec) impl_->tlsErr = base::Errorf("setting up TLS: {}", beastError(ec));
}

HTTPClient::~HTTPClient() = default;

namespace {

// Runs TLS's client handshake on s for host, with SNI and a host-name check.
template <class S>
void tlsHandshake(ssl::stream<S>& s, const std::string& host, std::function<void(beast::error_code)> done) {
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
    done(beast::error_code(int(::ERR_get_error()), net::error::get_ssl_category()));
    return;
  }
  s.set_verify_callback(ssl::host_name_verification(host));
  s.async_handshake(ssl::stream_base::client, std::move(done));
}

// The GET of the help document, over plain or TLS streams.
template <class Stream>
struct GetOp : std::enable_shared_from_this<GetOp<Stream>> {
  Strand strand;
  Stream stream;
  http::request<http::empty_body> req;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  Done headerDone, bodyDone;

  template <class... A>
  GetOp(Strand st, A&&... a) : strand(st), stream(std::forward<A>(a)...) {}
};

void closeLowest(Socket& s) {
  beast::error_code ec;
  s.close(ec);
}
template <class S>
void closeLowest(ssl::stream<S>& s) {
  closeLowest(s.next_layer());
}

template <class Stream>
base::Result<std::string> runGet(std::shared_ptr<GetOp<Stream>> op, const base::Context& ctx, const URL& url,
                                 int64_t limit, bool tls) {
  op->req = http::request<http::empty_body>(http::verb::get, target(url), 11);
  op->req.set(http::field::host, hostHeader(url));
  op->req.set(http::field::user_agent, "jov");
  op->parser.body_limit(uint64_t(limit));
  auto cancel = [op] { net::post(op->strand, [op] { closeLowest(op->stream); }); };
  net::post(op->strand, [op, tls, host = url.Hostname()]() mutable {
    auto send = [op](beast::error_code ec) {
      if (ec) return op->headerDone.finish(ec);
      http::async_write(op->stream, op->req, [op](beast::error_code ec, size_t) {
        if (ec) return op->headerDone.finish(ec);
        http::async_read_header(op->stream, op->buf, op->parser,
                                [op](beast::error_code ec, size_t) { op->headerDone.finish(ec); });
      });
    };
    if constexpr (std::is_same_v<Stream, Socket>) {
      (void)tls;
      (void)host;
      send({});
    } else {
      tlsHandshake(op->stream, host, send);
    }
  });
  if (base::Error err = waitOp(ctx, op->headerDone, cancel)) {
    return base::Unexpected(base::Errorf("fetching API help: {}", err));
  }
  if (op->headerDone.ec == http::error::body_limit) {
    net::post(op->strand, [op] { closeLowest(op->stream); });
    return base::Unexpected(base::Errorf("reading API help response: body exceeds {} bytes", limit));
  }
  if (op->headerDone.ec) return base::Unexpected(base::Errorf("fetching API help: {}", beastError(op->headerDone.ec)));
  net::post(op->strand, [op] {
    http::async_read(op->stream, op->buf, op->parser, [op](beast::error_code ec, size_t) { op->bodyDone.finish(ec); });
  });
  if (base::Error err = waitOp(ctx, op->bodyDone, cancel)) {
    return base::Unexpected(base::Errorf("reading API help response: {}", err));
  }
  net::post(op->strand, [op] { closeLowest(op->stream); });
  if (op->bodyDone.ec == http::error::body_limit) {
    return base::Unexpected(base::Errorf("reading API help response: body exceeds {} bytes", limit));
  }
  if (op->bodyDone.ec) {
    return base::Unexpected(base::Errorf("reading API help response: {}", beastError(op->bodyDone.ec)));
  }
  auto& res = op->parser.get();
  unsigned code = res.result_int();
  if (code < 200 || code > 299) {
    return base::Unexpected(
        base::MakeError<ResponseError>(int(code), statusText(code, res.reason()), std::move(res.body())));
  }
  return std::move(res.body());
}

}  // namespace

base::Result<std::string> HTTPClient::GetHelp(const base::Context& ctx, const URL& url, int64_t limit) const {
  if (url.Host.empty()) return base::Unexpected(base::Errorf("building API request: {}", base::New("no host in URL")));
  auto fd = impl_->dial(ctx, url);
  if (!fd) return base::Unexpected(base::Errorf("fetching API help: {}", fd.error()));
  Strand strand = net::make_strand(ioContext());
  if (secure(url)) {
    if (impl_->tlsErr) return base::Unexpected(base::Errorf("fetching API help: {}", impl_->tlsErr));
    auto op = std::make_shared<GetOp<ssl::stream<Socket>>>(strand, adopt(strand, std::move(*fd)), impl_->tlsContext());
    return runGet(op, ctx, url, limit, true);
  }
  auto op = std::make_shared<GetOp<Socket>>(strand, adopt(strand, std::move(*fd)));
  return runGet(op, ctx, url, limit, false);
}

// WebSocket connections.

namespace {

// Whether a finished upgrade saw any of the server's answer: success, or a
// failure of the HTTP or WebSocket layer over what arrived (not a dropped
// or cancelled connection, nor a stream that ended before any answer).
bool answered(const beast::error_code& ec) {
  if (!ec) return true;
  if (ec == http::error::end_of_stream) return false;
  return ec.category() == http::make_error_code(http::error::bad_version).category() ||
         ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
}

template <class Next>
class WsConn final : public WebSocketConn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  template <class... A>
  explicit WsConn(Strand strand, A&&... a) : strand_(strand), ws_(std::forward<A>(a)...) {}

  std::string Subprotocol() const override { return subprotocol_; }

  base::Error Open(const base::Context& ctx, const URL& url, const UpgradeOptions& o) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = o.Deflate;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    pmd.msg_size_threshold = o.DeflateThreshold;
    ws_.set_option(pmd);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(size_t(o.ReadLimit));
    ws_.auto_fragment(false);
    std::string protocols;
    for (const auto& p : o.Subprotocols) {
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      req.set(http::field::user_agent, "jov");
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    auto self = this->shared_from_this();
    Done d;
    const ClientTrace* trace = ContextClientTrace(ctx);
    net::post(strand_, [self, &d, trace, host = url.Hostname(), hostport = hostHeader(url), tgt = target(url)] {
      auto upgrade = [self, &d, trace, hostport, tgt](beast::error_code ec) {
        if (ec) return d.finish(ec);
        if (trace && trace->GotConn) trace->GotConn();
        self->ws_.async_handshake(self->res_, hostport, tgt, [self, &d, trace](beast::error_code ec) {
          if (trace && trace->GotFirstResponseByte && answered(ec)) trace->GotFirstResponseByte();
          d.finish(ec);
        });
      };
      if constexpr (std::is_same_v<Next, Socket>) {
        (void)host;
        upgrade({});
      } else {
        if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
        tlsHandshake(self->ws_.next_layer(), host, [trace, upgrade](beast::error_code ec) {
          if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(ec ? beastError(ec) : base::Error());
          upgrade(ec);
        });
      }
    });
    if (base::Error err = waitOp(ctx, d, [self] { self->Drop(); })) return err;
    if (d.ec) {
      if (res_.result_int() != 0 && res_.result_int() != 101) {
        std::string body = res_.body().substr(0, 4096);
        Drop();
        return base::MakeError<ResponseError>(int(res_.result_int()), statusText(res_.result_int(), res_.reason()),
                                              std::move(body));
      }
      Drop();
      return beastError(d.ec);
    }
    subprotocol_ = std::string(res_[http::field::sec_websocket_protocol]);
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->answerPing({});
    });
    net::post(strand_, [self] { self->startRead(); });
    return {};
  }

  base::Result<Message> Read(const base::Context& ctx) override {
    if (read_err_) return base::Unexpected(read_err_);
    auto got = incoming_.Recv(ctx);
    if (!got) {
      Drop();
      read_err_ = base::Cause(ctx);
      return base::Unexpected(read_err_);
    }
    if (!got->has_value()) {
      read_err_ = got->error();
      return base::Unexpected(read_err_);
    }
    resumeRead();
    return std::move(**got);
  }

  base::Error Write(const base::Context& ctx, bool binary, std::string_view data) override {
    auto self = this->shared_from_this();
    auto w = std::make_shared<WriteState>();
    w->data.assign(data.data(), data.size());
    w->binary = binary;
    net::post(strand_, [self, w] { self->queueWrite(w); });
    if (base::Error err = waitOp(ctx, w->done, [self] { self->Drop(); })) return err;
    if (w->done.ec) return closedError(w->done.ec);
    return {};
  }

  void WriteAsync(bool binary, std::string data, std::function<void(base::Error)> done) override {
    auto self = this->shared_from_this();
    auto w = std::make_shared<WriteState>();
    w->data = std::move(data);
    w->binary = binary;
    w->then = [self, done = std::move(done)](beast::error_code ec) {
      done(ec ? self->closedError(ec) : base::Error());
    };
    net::post(strand_, [self, w] { self->queueWrite(w); });
  }

  base::Error Close(int status, std::string_view reason) override {
    auto self = this->shared_from_this();
    auto d = std::make_shared<Done>();
    websocket::close_reason cr(websocket::close_code(uint16_t(status)), beast::string_view(reason.data(), reason.size()));
    net::post(strand_, [self, d, cr] {
      if (self->dropped_) return d->finish(net::error::not_connected);
      self->ws_.async_close(cr, [self, d](beast::error_code ec) {
        closeLowest(beast::get_lowest_layer(self->ws_));
        d->finish(ec);
      });
    });
    d->sig.Wait();
    if (d->ec && d->ec != websocket::error::closed && d->ec != net::error::operation_aborted) return beastError(d->ec);
    return {};
  }

  void Drop() override {
    net::post(strand_, [self = this->shared_from_this()] {
      self->dropped_ = true;
      closeLowest(beast::get_lowest_layer(self->ws_));
      self->answerPing(base::New("connection dropped"));
    });
  }

  void SetReadLimit(int64_t n) override {
    net::post(strand_, [self = this->shared_from_this(), n] { self->ws_.read_message_max(size_t(n)); });
  }

  void StartClose(int status, std::string_view reason) override {
    websocket::close_reason cr(websocket::close_code(uint16_t(status)), beast::string_view(reason.data(), reason.size()));
    net::post(strand_, [self = this->shared_from_this(), cr] {
      if (self->dropped_) return;
      self->ws_.async_close(cr, [self](beast::error_code) { closeLowest(beast::get_lowest_layer(self->ws_)); });
    });
  }

  void Push(std::function<void(base::Result<Message>)> deliver) override {
    net::post(strand_, [self = this->shared_from_this(), deliver = std::move(deliver)]() mutable {
      self->push_ = std::move(deliver);
      // What arrived before is delivered first, in order.
      while (auto m = self->incoming_.TryRecv()) {
        bool failed = !m->has_value();
        self->push_(std::move(*m));
        if (failed) {
          self->push_ = nullptr;
          return;
        }
      }
      self->startRead();
    });
  }

  void StartPing(std::move_only_function<void(base::Error)> done) override {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    net::post(strand_, [self = this->shared_from_this(), fn] {
      if (self->dropped_) return (*fn)(base::New("connection dropped"));
      self->ping_ = std::move(*fn);
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        if (ec) self->answerPing(beastError(ec));
      });
    });
  }

 private:
  struct WriteState {
    std::string data;
    size_t off = 0;
    bool binary = false;
    Done done;
    // In place of done, for a write nobody waits for; runs on the strand.
    std::function<void(beast::error_code)> then;
  };

  base::Error closedError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      return base::MakeError<WebSocketCloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
    }
    return beastError(ec);
  }

  // On the strand.
  void answerPing(base::Error err) {
    if (!ping_) return;
    auto fn = std::move(ping_);
    ping_ = nullptr;
    fn(std::move(err));
  }

  // On the strand. Beast takes one message write at a time; the rest wait
  // here in order.
  void queueWrite(std::shared_ptr<WriteState> w) {
    writes_.push_back(std::move(w));
    if (writes_.size() == 1) writeNext(writes_.front());
  }

  void finishWrite(const std::shared_ptr<WriteState>& w, beast::error_code ec) {
    writes_.pop_front();
    if (w->then) {
      w->then(ec);
    } else {
      w->done.finish(ec);
    }
    if (!writes_.empty()) writeNext(writes_.front());
  }

  void writeNext(std::shared_ptr<WriteState> w) {
    ws_.binary(w->binary);
    auto self = this->shared_from_this();
    if (w->data.size() <= kWritePiece) {
      ws_.async_write(net::buffer(w->data), [self, w](beast::error_code ec, size_t) { self->finishWrite(w, ec); });
      return;
    }
    size_t n = std::min(kWritePiece, w->data.size() - w->off);
    bool fin = w->off + n == w->data.size();
    ws_.async_write_some(fin, net::buffer(w->data.data() + w->off, n),
                         [self, w, n, fin](beast::error_code ec, size_t) {
                           if (ec || fin) return self->finishWrite(w, ec);
                           w->off += n;
                           self->writeNext(w);
                         });
  }

  // Starts the next read unless one is pending; any thread.
  void resumeRead() {
    if (read_pending_.exchange(true)) return;
    net::post(strand_, [self = this->shared_from_this()] { self->startRead(); });
  }

  // On the strand. One read is pending while at most one message waits for
  // the owner: the next read starts as soon as one completes, so a reader
  // that keeps up pays no hand-over to this thread per message; once two
  // wait, the owner starts it again when it takes one (resumeRead).
  void startRead() {
    if (reading_ || failed_) return;
    if (!push_ && incoming_.Len() >= 2) {
      // The owner may take one between the check and this store: look again.
      read_pending_.store(false);
      if (incoming_.Len() >= 2 || read_pending_.exchange(true)) return;
    }
    reading_ = true;
    read_pending_.store(true);
    rd_.clear();
    rd_buf_.emplace(rd_);
    ws_.async_read(*rd_buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      base::Result<Message> got = base::Unexpected(base::Error());
      if (ec) {
        base::Error err;
        if (ec == websocket::error::closed) {
          auto r = self->ws_.reason();
          err = base::MakeError<WebSocketCloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
        } else {
          err = beastError(ec);
        }
        self->failed_ = true;
        self->answerPing(err);
        got = base::Unexpected(err);
      } else {
        // The message was read straight into its own string.
        Message m;
        m.binary = self->ws_.got_binary();
        m.data = std::move(self->rd_);
        self->rd_ = std::string();
        got = std::move(m);
      }
      if (self->push_) {
        self->push_(std::move(got));
        if (self->failed_) {
          self->push_ = nullptr;
          return;
        }
        self->startRead();
        return;
      }
      // Never full: a read starts only while fewer than two wait.
      (void)self->incoming_.TrySend(std::move(got));
      self->startRead();
    });
  }

  Strand strand_;
  websocket::stream<Next> ws_;
  websocket::response_type res_;
  std::string rd_;  // on the strand: the message being read
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rd_buf_;
  std::deque<std::shared_ptr<WriteState>> writes_;  // on the strand; the first is being written
  std::string subprotocol_;
  bool dropped_ = false;  // on the strand
  std::move_only_function<void(base::Error)> ping_;  // on the strand
  // At most one message waits for the owner, plus one the chained read may
  // complete before the woken owner took the first.
  base::Chan<base::Result<Message>> incoming_{2};
  std::atomic<bool> read_pending_{false};  // a read is pending or about to start
  bool reading_ = false;              // on the strand
  bool failed_ = false;               // on the strand
  std::function<void(base::Result<Message>)> push_;  // on the strand
  base::Error read_err_;  // the reader's
};

}  // namespace

base::Result<std::shared_ptr<WebSocketConn>> HTTPClient::Upgrade(const base::Context& ctx, const URL& url,
                                                                 const UpgradeOptions& opts) const {
  JOV_ASSIGN_OR_RETURN(auto fd, impl_->dial(ctx, url));
  Strand strand = net::make_strand(ioContext());
  if (secure(url)) {
    if (impl_->tlsErr) return base::Unexpected(impl_->tlsErr);
    auto c = std::make_shared<WsConn<ssl::stream<Socket>>>(strand, adopt(strand, std::move(fd)), impl_->tlsContext());
    JOV_CHECK_ERR(c->Open(ctx, url, opts));
    return std::shared_ptr<WebSocketConn>(std::move(c));
  }
  auto c = std::make_shared<WsConn<Socket>>(strand, adopt(strand, std::move(fd)));
  JOV_CHECK_ERR(c->Open(ctx, url, opts));
  return std::shared_ptr<WebSocketConn>(std::move(c));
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
  if (port.empty()) port = secure(url) ? "443" : "80";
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
