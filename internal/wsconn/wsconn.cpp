#include "internal/wsconn/wsconn.h"

#include <fnmatch.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/sync/processthread.h"
#include "base/sync/signal.h"
#include "base/sync/select.h"
#include "base/text/format.h"

namespace internal::wsconn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

std::string CloseError::message() const {
  return fmt::format("websocket closed: status {} and reason {}", Status, base::Quote(Reason));
}

std::string ReadLimitError::message() const { return fmt::format("read limited at {} bytes", Limit); }

std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ParsedOrigin {
  std::string scheme;
  std::string hostport;
};

// "scheme://host[:port][/...]"; nothing for anything else.
std::optional<ParsedOrigin> parseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedOrigin p;
  p.scheme = std::string(origin.substr(0, sep));
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  p.hostport = std::string(rest.substr(0, end));
  if (p.hostport.empty()) return std::nullopt;
  for (char c : p.hostport) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '@') return std::nullopt;
  }
  return p;
}

}  // namespace

bool OriginPatternMatches(std::string_view pattern, std::string_view origin) {
  auto p = parseOrigin(origin);
  if (!p) return false;
  std::string target = pattern.find("://") != std::string_view::npos ? p->scheme + "://" + p->hostport : p->hostport;
  std::string pat = lower(pattern);
  target = lower(target);
  return ::fnmatch(pat.c_str(), target.c_str(), FNM_PATHNAME) == 0;
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  if (origin.empty()) return true;
  auto p = parseOrigin(origin);
  if (!p) return false;
  if (lower(p->hostport) == lower(host)) return true;
  for (const auto& pat : patterns) {
    if (OriginPatternMatches(pat, origin)) return true;
  }
  return false;
}

namespace {

// The one WebSocket I/O thread of the process. It is stopped at exit before
// the sentinel errors its handlers hand out are destroyed: a close posted
// just before exit would otherwise run against freed globals.
net::io_context& ioContext() {
  static auto* ioc = new net::io_context(1);
  static base::ProcessThread thread(
      [] {
        auto idle = net::make_work_guard(*ioc);  // runs until stopped, idle or not
        ioc->run();
      },
      [] { ioc->stop(); });
  return *ioc;
}

}  // namespace

namespace detail {

// The socket with the bytes read before the take-over served first, and
// every byte counted.
class CountingStream {
 public:
  using executor_type = Socket::executor_type;

  CountingStream(Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : sock_(std::move(sock)), prefix_(std::move(prefix)), meter_(std::move(meter)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& bufs, Handler&& handler) {
    if (!prefix_.empty()) {
      size_t n = net::buffer_copy(bufs, net::buffer(prefix_));
      prefix_.erase(0, n);
      if (meter_) meter_->received += int64_t(n);
      net::post(sock_.get_executor(), [h = std::forward<Handler>(handler), n]() mutable { h(beast::error_code{}, n); });
      return;
    }
    sock_.async_read_some(bufs, [m = meter_, h = std::forward<Handler>(handler)](beast::error_code ec, size_t n) mutable {
      if (m) m->received += int64_t(n);
      h(ec, n);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& bufs, Handler&& handler) {
    sock_.async_write_some(beast::buffers_prefix(kWritePiece, bufs),
                           [m = meter_, h = std::forward<Handler>(handler)](beast::error_code ec, size_t n) mutable {
                             if (m) m->sent += int64_t(n);
                             h(ec, n);
                           });
  }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    if (!prefix_.empty()) {
      size_t n = net::buffer_copy(bufs, net::buffer(prefix_));
      prefix_.erase(0, n);
      return n;
    }
    return sock_.read_some(bufs, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, beast::error_code& ec) {
    size_t n = sock_.write_some(beast::buffers_prefix(kWritePiece, bufs), ec);
    if (meter_) meter_->sent += int64_t(n);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Socket sock_;
  std::string prefix_;
  std::shared_ptr<Meter> meter_;
};

void teardown(beast::role_type, CountingStream& s, beast::error_code& ec) {
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.socket().close(ec);
  ec = {};
}

inline void beast_close_socket(CountingStream& s) {
  beast::error_code ec;
  s.socket().close(ec);
}

// The close handshake is over once the close frames crossed: the socket is
// closed at once rather than read until the peer closes its end, which a
// peer that stopped reading would never do.
template <class Handler>
void async_teardown(beast::role_type, CountingStream& s, Handler&& h) {
  beast::error_code ec;
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.socket().close(ec);
  net::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable { h(beast::error_code{}); });
}

}  // namespace detail

namespace {

base::Error beastError(const beast::error_code& ec) { return base::New(ec.message()); }

class ServerConn final : public Conn, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(Strand strand, Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : strand_(strand), ws_(std::move(sock), std::move(prefix), meter), meter_(std::move(meter)),
        close_timer_(strand) {}

  base::Error accept(const UpgradeRequest& r, const AcceptOptions& o) {
    http::request<http::empty_body> req;
    req.method_string(r.Method);
    req.target(r.Target);
    req.version(11);
    for (const auto& [k, v] : r.Headers) req.insert(k, v);

    std::string chosen;
    std::vector<std::string> offered;
    {
      std::string list = r.Header("Sec-WebSocket-Protocol");
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto b = part.find_first_not_of(" \t");
        auto e = part.find_last_not_of(" \t");
        if (b != std::string::npos) offered.push_back(part.substr(b, e - b + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    if (o.Subprotocols.empty()) {
      if (!offered.empty()) chosen = offered.front();
    } else {
      for (const auto& want : o.Subprotocols) {
        for (const auto& got : offered) {
          if (got == want) {
            chosen = want;
            break;
          }
        }
        if (!chosen.empty()) break;
      }
    }
    subprotocol_ = chosen;

    websocket::permessage_deflate pmd;
    pmd.server_enable = o.Deflate;
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.msg_size_threshold = o.DeflateThreshold;
    ws_.set_option(pmd);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(0);  // counted here, after inflation
    ws_.auto_fragment(false);
    limit_ = o.ReadLimit;
    ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));

    auto self = shared_from_this();
    auto sig = std::make_shared<base::Signal>();
    auto ecp = std::make_shared<beast::error_code>();
    net::post(strand_, [self, sig, ecp, req = std::move(req)]() mutable {
      self->ws_.async_accept(req, [sig, ecp](beast::error_code ec) {
        *ecp = ec;
        sig->Close();
      });
    });
    if (!sig->WaitFor(kCloseTimeout + std::chrono::seconds(1))) {
      CloseNow();
      sig->Wait();
    }
    if (*ecp) {
      CloseNow();
      return base::MakeError<AcceptError>(400, fmt::format("accepting websocket: {}", ecp->message()));
    }
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) s->answerPing({});
    });
    return {};
  }

  std::string Subprotocol() const override { return subprotocol_; }

  void SetReadLimit(int64_t n) override {
    net::post(strand_, [self = shared_from_this(), n] { self->limit_ = n; });
  }

  void Push(std::function<bool(base::Result<Message>)> deliver) override {
    net::post(strand_, [self = shared_from_this(), deliver = std::move(deliver)]() mutable {
      self->deliver_ = std::move(deliver);
      self->startRead();
    });
  }

  void ResumeRead() override {
    net::post(strand_, [self = shared_from_this()] {
      if (!self->paused_) return;
      self->paused_ = false;
      self->startRead();
    });
  }

  void StartWrite(bool binary, std::string data, std::move_only_function<void(base::Error)> done) override {
    auto w = std::make_shared<Pending>(Pending{binary, std::move(data), std::move(done)});
    net::post(strand_, [self = shared_from_this(), w]() mutable {
      self->writes_.push_back(std::move(w));
      if (!self->writing_) self->writeNext();
    });
  }

  base::Error Write(const base::Context& ctx, bool binary, std::string data) override {
    auto sig = std::make_shared<base::Signal>();
    auto err = std::make_shared<base::Error>();
    StartWrite(binary, std::move(data), [sig, err](base::Error e) {
      *err = std::move(e);
      sig->Close();
    });
    if (base::WaitAny({*sig, ctx}) == 1 && !sig->IsClosed()) {
      CloseNow();
      sig->Wait();
      return base::Cause(ctx);
    }
    return *err;
  }

  uint64_t StartPing(std::move_only_function<void(base::Error)> done) override {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    uint64_t id = ++ping_ids_;
    net::post(strand_, [self = shared_from_this(), fn, id] {
      if (self->closed_) return (*fn)(ErrClosed);
      if (self->ping_) return (*fn)(base::New("websocket: a ping is already outstanding"));
      self->ping_ = std::move(*fn);
      self->ping_id_ = id;
      if (self->meter_ && self->meter_->on_ping_frame) self->meter_->on_ping_frame();
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        if (ec) self->answerPing(beastError(ec));
      });
    });
    return id;
  }

  void AbortPing(uint64_t id, base::Error err) override {
    net::post(strand_, [self = shared_from_this(), id, err = std::move(err)] {
      if (self->ping_id_ == id) self->answerPing(err);
    });
  }

  base::Error Close(int status, std::string_view reason) override {
    auto sig = std::make_shared<base::Signal>();
    auto ecp = std::make_shared<beast::error_code>();
    websocket::close_reason cr(websocket::close_code(uint16_t(status)),
                               beast::string_view(reason.data(), reason.size()));
    net::post(strand_, [self = shared_from_this(), sig, ecp, cr] {
      if (self->closed_ || self->close_started_) {
        *ecp = net::error::not_connected;
        sig->Close();
        return;
      }
      self->close_started_ = true;
      // A peer that stops reading leaves the close frame behind a stuck
      // write; the bound then drops the socket and ends both.
      self->close_timer_.expires_after(kCloseTimeout);
      self->close_timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->dropNow();
      });
      self->ws_.async_close(cr, [self, sig, ecp](beast::error_code ec) {
        self->close_timer_.cancel();
        self->dropNow();
        *ecp = ec;
        sig->Close();
      });
    });
    sig->Wait();
    if (*ecp && *ecp != websocket::error::closed && *ecp != net::error::operation_aborted &&
        *ecp != net::error::not_connected) {
      return beastError(*ecp);
    }
    return {};
  }

  void CloseNow() override {
    net::post(strand_, [self = shared_from_this()] { self->dropNow(); });
  }

  void Post(std::function<void()> fn) override { net::post(strand_, std::move(fn)); }

 private:
  struct Pending {
    bool binary;
    std::string data;
    std::move_only_function<void(base::Error)> done;
  };

  void dropNow() {
    if (!closed_) {
      closed_ = true;
      beast::error_code ec;
      ws_.next_layer().socket().shutdown(Socket::shutdown_both, ec);
      ws_.next_layer().socket().close(ec);
    }
    answerPing(ErrClosed);
  }

  void answerPing(base::Error err) {
    if (!ping_) return;
    auto fn = std::move(ping_);
    ping_ = nullptr;
    fn(std::move(err));
  }

  base::Error readError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      return base::MakeError<CloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
    }
    if (ec == websocket::error::bad_frame_payload) return ErrInvalidUTF8;
    if (closed_ && (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)) return ErrClosed;
    return beastError(ec);
  }

  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto w = writes_.front();
    writes_.pop_front();
    if (closed_) {
      w->done(ErrClosed);
      return writeNext();
    }
    ws_.binary(w->binary);
    ws_.async_write(net::buffer(w->data), [self = shared_from_this(), w](beast::error_code ec, size_t) {
      base::Error err;
      if (ec) {
        if (self->closed_ || ec == net::error::broken_pipe || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed) {
          err = base::Errorf("writing websocket message: {}: {}", ErrClosed, beastError(ec));
        } else {
          err = beastError(ec);
        }
      }
      w->done(std::move(err));
      self->writeNext();
    });
  }

  // One read is pending unless the owner paused reading or the connection failed.
  void startRead() {
    if (reading_ || failed_ || paused_ || !deliver_) return;
    reading_ = true;
    readPiece();
  }

  void readPiece() {
    size_t room = limit_ > 0 ? size_t(limit_) - std::min(size_t(limit_), buf_.size()) + 1 : 65536;
    size_t chunk = std::min<size_t>(65536, room);
    ws_.async_read_some(buf_, chunk, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail(self->readError(ec));
      if (self->limit_ > 0 && int64_t(self->buf_.size()) > self->limit_) {
        // Counted after inflation, so a small compressed frame cannot
        // grow a message past the limit.
        base::Error err = base::MakeError<ReadLimitError>(self->limit_);
        std::string reason = err.message();
        self->close_started_ = true;
        self->close_timer_.expires_after(kCloseTimeout);
        self->close_timer_.async_wait([self](beast::error_code e) {
          if (!e) self->dropNow();
        });
        self->ws_.async_close(websocket::close_reason(websocket::close_code::too_big, reason),
                              [self](beast::error_code) {
                                self->close_timer_.cancel();
                                self->dropNow();
                              });
        return self->fail(err);
      }
      if (!self->ws_.is_message_done()) return self->readPiece();
      Message m;
      m.binary = self->ws_.got_binary();
      m.data = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->reading_ = false;
      if (!self->deliver_(std::move(m))) {
        self->paused_ = true;
        return;
      }
      self->startRead();
    });
  }

  void fail(base::Error err) {
    reading_ = false;
    failed_ = true;
    answerPing(err);
    if (deliver_) deliver_(base::Unexpected(std::move(err)));
  }

  Strand strand_;
  websocket::stream<detail::CountingStream> ws_;
  std::shared_ptr<Meter> meter_;
  net::steady_timer close_timer_;
  beast::flat_buffer buf_;
  std::string subprotocol_;
  // On the strand.
  int64_t limit_ = 32768;
  std::function<bool(base::Result<Message>)> deliver_;
  bool reading_ = false, paused_ = false, failed_ = false;
  bool closed_ = false, close_started_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<Pending>> writes_;
  std::move_only_function<void(base::Error)> ping_;
  uint64_t ping_id_ = 0;
  std::atomic<uint64_t> ping_ids_{0};
};

Socket adopt(const Strand& strand, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_UNIX;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  Socket s(strand);
  s.assign(net::generic::stream_protocol(family, SOCK_STREAM), fd);
  return s;
}

void answerRefusal(int fd, int status, std::string_view text) {
  std::string body = fmt::format("{{\"error\":{}}}", base::Quote(text));
  std::string res = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      status == 403 ? "Forbidden" : "Bad Request", body.size(), body);
  size_t off = 0;
  while (off < res.size()) {
    ssize_t n = ::send(fd, res.data() + off, res.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Accept(base::Fd fd, std::string buffered, const UpgradeRequest& request,
                                           const AcceptOptions& opts) {
  std::string origin = request.Header("Origin");
  if (!OriginAllowed(origin, request.Header("Host"), opts.OriginPatterns)) {
    std::string text = fmt::format("request Origin {} is not authorized for Host {}", base::Quote(origin),
                                   base::Quote(request.Header("Host")));
    answerRefusal(fd.get(), 403, text);
    return base::Unexpected(base::MakeError<AcceptError>(403, text));
  }
  Strand strand = net::make_strand(ioContext());
  auto c = std::make_shared<ServerConn>(strand, adopt(strand, fd.Release()), std::move(buffered), opts.meter);
  JOV_CHECK_ERR(c->accept(request, opts));
  return std::shared_ptr<Conn>(std::move(c));
}

base::Result<std::shared_ptr<Conn>> AcceptFd(base::Fd fd, const AcceptOptions& opts) {
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  net::io_context local;
  Socket s(local);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_UNIX;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  int raw = ::dup(fd.get());
  s.assign(net::generic::stream_protocol(family, SOCK_STREAM), raw);
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  beast::error_code ec;
  http::read(s, buf, req, ec);
  timeval none{0, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (ec) {
    answerRefusal(fd.get(), 400, "reading the upgrade request: " + ec.message());
    return base::Unexpected(base::MakeError<AcceptError>(400, "reading the upgrade request: " + ec.message()));
  }
  UpgradeRequest r;
  r.Method = std::string(req.method_string());
  r.Target = std::string(req.target());
  for (const auto& f : req) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::string rest = beast::buffers_to_string(buf.data());
  return Accept(std::move(fd), std::move(rest), r, opts);
}

}  // namespace internal::wsconn
