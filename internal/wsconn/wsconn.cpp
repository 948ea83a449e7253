#include "internal/wsconn/wsconn.h"

#include "internal/wsconn/native.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <deque>
#include <mutex>

#include <array>
#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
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
namespace ssl = net::ssl;
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

// The one WebSocket I/O thread of the process, for both sides. It is
// stopped at exit before the sentinel errors its handlers hand out are
// destroyed (a close posted just before exit would otherwise run against
// freed globals), and before OpenSSL's own cleanup: a TLS connection torn
// down on this thread while the process exits would otherwise free its
// state into a library that has already cleaned up.
net::io_context& ioContext() {
  // Initialised first, so that its exit handler runs after the thread's stop.
  static const bool ssl = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ssl;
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

// What a read or write of the socket layer completes with. Beast's many
// handler types are erased here, so the socket's and TLS's operations are
// compiled once rather than once per Beast operation.
using IoHandler = std::move_only_function<void(beast::error_code, size_t)>;

// Up to a few buffers of one write, at most kWritePiece bytes in all.
struct Gather {
  std::array<net::const_buffer, 8> bufs;
  size_t n = 0;
  const net::const_buffer* begin() const { return bufs.data(); }
  const net::const_buffer* end() const { return bufs.data() + n; }
};

// The socket, TLS over it when asked, with the bytes read before the
// take-over served first, and every byte counted.
class CountingStream {
 public:
  using executor_type = Socket::executor_type;

  CountingStream(Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : sock_(std::move(sock)), prefix_(std::move(prefix)), meter_(std::move(meter)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }
  void startTLS(ssl::context& ctx) { tls_ = std::make_unique<ssl::stream<Socket&>>(sock_, ctx); }
  ssl::stream<Socket&>* tls() { return tls_.get(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& bufs, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    readSome(first, IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& bufs, Handler&& handler) {
    Gather g;
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      if (g.n == g.bufs.size() || total == kWritePiece) break;
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      size_t take = std::min(b.size(), kWritePiece - total);
      g.bufs[g.n++] = net::const_buffer(b.data(), take);
      total += take;
    }
    writeSome(g, IoHandler(std::forward<Handler>(handler)));
  }

  void readSome(net::mutable_buffer b, IoHandler h);
  void writeSome(const Gather& g, IoHandler h);

  // Blocking reads for the server's own upgrade-request read (plain only).
  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    if (in_pos_ < in_end_) {
      size_t n = net::buffer_copy(bufs, net::buffer(in_.get() + in_pos_, in_end_ - in_pos_));
      in_pos_ += n;
      return n;
    }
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
  // Bytes received past what a read asked for, served to the next reads.
  static constexpr size_t kReadAhead = 64 << 10;
  size_t takeAhead(net::mutable_buffer b) {
    size_t n = net::buffer_copy(b, net::buffer(in_.get() + in_pos_, in_end_ - in_pos_));
    in_pos_ += n;
    return n;
  }

  Socket sock_;
  std::unique_ptr<ssl::stream<Socket&>> tls_;
  std::string prefix_;
  std::shared_ptr<Meter> meter_;
  std::unique_ptr<char[]> in_;  // the read-ahead, made on the first read
  size_t in_pos_ = 0, in_end_ = 0;
};

void CountingStream::readSome(net::mutable_buffer b, IoHandler h) {
  if (!prefix_.empty()) {
    size_t n = net::buffer_copy(b, net::buffer(prefix_));
    prefix_.erase(0, n);
    if (meter_) meter_->received += int64_t(n);
    net::post(sock_.get_executor(), [h = std::move(h), n]() mutable { h(beast::error_code{}, n); });
    return;
  }
  if (in_pos_ < in_end_ || b.size() == 0) {
    size_t n = b.size() == 0 ? 0 : takeAhead(b);
    net::post(sock_.get_executor(), [h = std::move(h), n]() mutable { h(beast::error_code{}, n); });
    return;
  }
  if (tls_) {
    auto done = [m = meter_, h = std::move(h)](beast::error_code ec, size_t n) mutable {
      if (m) m->received += int64_t(n);
      h(ec, n);
    };
    tls_->async_read_some(b, IoHandler(std::move(done)));
    return;
  }
  // One receive fills the caller's buffer and, past it, the read-ahead:
  // the WebSocket layer asks for a frame header into a small buffer of its
  // own, then for the payload, and a message then costs one system call
  // rather than two, while the payload still goes straight to the caller.
  if (!in_) in_ = std::make_unique<char[]>(kReadAhead);
  std::array<net::mutable_buffer, 2> bufs{b, net::mutable_buffer(in_.get(), kReadAhead)};
  size_t want = b.size();
  auto done = [this, want, m = meter_, h = std::move(h)](beast::error_code ec, size_t n) mutable {
    if (m) m->received += int64_t(n);
    if (n > want) {
      in_pos_ = 0;
      in_end_ = n - want;
      n = want;
    }
    h(ec, n);
  };
  sock_.async_read_some(bufs, IoHandler(std::move(done)));
}

void CountingStream::writeSome(const Gather& g, IoHandler h) {
  auto done = [m = meter_, h = std::move(h)](beast::error_code ec, size_t n) mutable {
    if (m) m->sent += int64_t(n);
    h(ec, n);
  };
  if (tls_) {
    tls_->async_write_some(g, IoHandler(std::move(done)));
  } else {
    sock_.async_write_some(g, IoHandler(std::move(done)));
  }
}

void teardown(beast::role_type, CountingStream& s, beast::error_code& ec) {
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.socket().close(ec);
  ec = {};
}

inline void beast_close_socket(CountingStream& s) {
  beast::error_code ec;
  s.socket().close(ec);
}

// The dialling side's end of a close: no more bytes from here, then what
// the server still sends is read and dropped until it closes its end, at
// most for the close bound. Closing at once would leave the server's
// answering close frame to a closed socket, whose write fails.
void drainThenClose(CountingStream& s, std::move_only_function<void()> done) {
  struct Drain {
    net::steady_timer timer;
    std::array<char, 4096> buf;
    std::move_only_function<void()> done;
    explicit Drain(Socket::executor_type ex) : timer(ex) {}
  };
  beast::error_code ec;
  s.socket().shutdown(Socket::shutdown_send, ec);
  auto d = std::make_shared<Drain>(s.get_executor());
  d->done = std::move(done);
  Socket* sock = &s.socket();
  d->timer.expires_after(kCloseTimeout);
  d->timer.async_wait([sock](beast::error_code e) {
    if (e) return;
    beast::error_code ignored;
    sock->close(ignored);
  });
  struct Loop {
    std::shared_ptr<Drain> d;
    Socket* sock;
    void operator()(beast::error_code e, size_t) {
      if (!e) return sock->async_read_some(net::buffer(d->buf), IoHandler(Loop{d, sock}));
      d->timer.cancel();
      beast::error_code ignored;
      sock->shutdown(Socket::shutdown_both, ignored);
      sock->close(ignored);
      auto fn = std::move(d->done);
      fn();
    }
  };
  sock->async_read_some(net::buffer(d->buf), IoHandler(Loop{d, sock}));
}

// The close handshake is over once the close frames crossed. The accepting
// side closes the socket at once rather than read until the peer closes its
// end, which a peer that stopped reading would never do.
template <class Handler>
void async_teardown(beast::role_type role, CountingStream& s, Handler&& h) {
  if (role == beast::role_type::client) {
    auto fn = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
    drainThenClose(s, [fn]() mutable { (*fn)(beast::error_code{}); });
    return;
  }
  beast::error_code ec;
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.socket().close(ec);
  net::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable { h(beast::error_code{}); });
}

}  // namespace detail

namespace {

base::Error beastError(const beast::error_code& ec) { return base::New(ec.message()); }

std::string statusText(unsigned code, std::string_view reason) {
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(code));
  return fmt::format("{} {}", code, reason);
}

// Whether a finished upgrade saw any of the server's answer: success, or a
// failure of the HTTP or WebSocket layer over what arrived (not a dropped
// or cancelled connection, nor a stream that ended before any answer).
bool answered(const beast::error_code& ec) {
  if (!ec) return true;
  if (ec == http::error::end_of_stream) return false;
  return ec.category() == http::make_error_code(http::error::bad_version).category() ||
         ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
}

class TLSClientConfigImpl final : public TLSClientConfig {
 public:
  ssl::context ctx{ssl::context::tls_client};
};

class Connection final : public Conn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : strand_(strand), ws_(std::move(sock), std::move(prefix), meter), meter_(std::move(meter)),
        close_timer_(strand) {}

  base::Error dial(const base::Context& ctx, const DialOptions& o) {
    client_ = true;
    configure(o.Deflate, o.DeflateThreshold, o.ReadLimit, false);
    std::string protocols;
    for (const auto& p : o.Subprotocols) {
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws_.set_option(websocket::stream_base::decorator([protocols, ua = o.UserAgent](websocket::request_type& req) {
      if (!ua.empty()) req.set(http::field::user_agent, ua);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    auto* tlsConfig = static_cast<TLSClientConfigImpl*>(o.TLS.get());
    if (tlsConfig) ws_.next_layer().startTLS(tlsConfig->ctx);

    struct Done {
      base::Signal sig;
      beast::error_code ec;
      websocket::response_type res;
    };
    auto d = std::make_shared<Done>();
    auto self = shared_from_this();
    const DialTrace* trace = o.Trace;
    net::post(strand_, [self, d, trace, host = o.Host, target = o.Target, name = o.ServerName] {
      auto finish = [d](beast::error_code ec) {
        d->ec = ec;
        d->sig.Close();
      };
      auto upgrade = [self, d, trace, host, target, finish](beast::error_code ec) {
        if (ec) return finish(ec);
        if (trace && trace->GotConn) trace->GotConn();
        self->ws_.async_handshake(d->res, host, target, [trace, finish](beast::error_code ec) {
          if (trace && trace->GotFirstResponseByte && answered(ec)) trace->GotFirstResponseByte();
          finish(ec);
        });
      };
      auto* tls = self->ws_.next_layer().tls();
      if (!tls) return upgrade({});
      if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
      auto tlsDone = [trace, upgrade](beast::error_code ec) {
        if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(ec ? beastError(ec) : base::Error());
        upgrade(ec);
      };
      if (!SSL_set_tlsext_host_name(tls->native_handle(), name.c_str())) {
        return tlsDone(beast::error_code(int(::ERR_get_error()), net::error::get_ssl_category()));
      }
      tls->set_verify_mode(ssl::verify_peer);
      tls->set_verify_callback(ssl::host_name_verification(name));
      tls->async_handshake(ssl::stream_base::client, [tlsDone](beast::error_code ec) { tlsDone(ec); });
    });
    if (base::WaitAny({d->sig, ctx}) == 1 && !d->sig.IsClosed()) {
      CloseNow();
      d->sig.Wait();
      return base::Cause(ctx);
    }
    if (d->ec) {
      unsigned code = d->res.result_int();
      CloseNow();
      // Only an answer that was read is a refusal: a connection that failed
      // midway leaves a status Beast filled in itself.
      if (answered(d->ec) && code != 0 && code != 101) {
        return base::MakeError<RefusedError>(int(code), statusText(code, d->res.reason()), d->res.body().substr(0, 4096));
      }
      return beastError(d->ec);
    }
    subprotocol_ = std::string(d->res[http::field::sec_websocket_protocol]);
    watchPongs();
    return {};
  }

  base::Error accept(const UpgradeRequest& r, const AcceptOptions& o) {
    http::request<http::empty_body> req;
    req.method_string(r.Method);
    req.target(r.Target);
    req.version(11);
    for (const auto& [k, v] : r.Headers) req.insert(k, v);

    std::string chosen;
    std::vector<std::string> offered = SplitHeaderList(r.Header("Sec-WebSocket-Protocol"));
    if (o.Select) {
      chosen = o.Select(offered);
    } else if (o.Subprotocols.empty()) {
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

    configure(o.Deflate, o.DeflateThreshold, o.ReadLimit, o.AutoFragment);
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
    watchPongs();
    return {};
  }

  // What both sides set before the handshake: deflate without context
  // takeover either way, the handshake and close bound, no idle pings, and
  // the read limit counted here, after inflation.
  void configure(bool deflate, size_t threshold, int64_t limit, bool autoFragment) {
    websocket::permessage_deflate pmd;
    (client_ ? pmd.client_enable : pmd.server_enable) = deflate;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    pmd.msg_size_threshold = threshold;
    ws_.set_option(pmd);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(0);
    ws_.auto_fragment(autoFragment);
    limit_ = limit;
  }

  // A ping is done when its pong comes.
  void watchPongs() {
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) s->answerPing({});
    });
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

  void Recycle(std::string buf) override {
    if (buf.capacity() < kFirstPiece || buf.capacity() > kPooledMax) return;
    buf.clear();
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(buf));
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
    auto err = std::make_shared<base::Error>();
    StartClose(status, reason, [sig, err](base::Error e) {
      *err = std::move(e);
      sig->Close();
    });
    sig->Wait();
    return *err;
  }

  void StartClose(int status, std::string_view reason, std::move_only_function<void(base::Error)> done) override {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    websocket::close_reason cr(websocket::close_code(uint16_t(status)),
                               beast::string_view(reason.data(), reason.size()));
    net::post(strand_, [self = shared_from_this(), fn, cr] {
      auto finish = [fn](const beast::error_code& ec) {
        if (!*fn) return;
        base::Error err;
        if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted &&
            ec != net::error::not_connected) {
          err = beastError(ec);
        }
        (*fn)(std::move(err));
      };
      if (self->closed_ || self->close_started_) return finish(net::error::not_connected);
      self->close_started_ = true;
      // A peer that stops reading leaves the close frame behind a stuck
      // write; the bound then drops the socket and ends both.
      self->close_timer_.expires_after(kCloseTimeout);
      self->close_timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->dropNow();
      });
      self->ws_.async_close(cr, [self, finish](beast::error_code ec) {
        self->close_timer_.cancel();
        self->dropNow();
        finish(ec);
      });
    });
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
      if (ec && self->client_ && ec == websocket::error::closed) {
        // The peer's close came first: the writer learns its status.
        auto r = self->ws_.reason();
        err = base::MakeError<CloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
      } else if (ec) {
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

  // Reads the next piece of the message straight into its own string,
  // which grows without being zero-filled first. A message starts in a
  // recycled buffer when there is one, else in a small one: the first piece
  // holds at most what came with the frame's header.
  void readPiece() {
    size_t at = rd_.size();
    size_t room = limit_ > 0 ? size_t(limit_) - std::min(size_t(limit_), at) + 1 : 65536;
    size_t want = std::min<size_t>(65536, room);
    if (at == 0 && rd_.capacity() < kFirstPiece) {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        rd_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    size_t need = at + (at == 0 ? std::min(want, kFirstPiece) : want);
    if (rd_.capacity() < need) rd_.reserve(std::max(need, at == 0 ? need : 2 * rd_.capacity()));
    size_t chunk = std::min(want, rd_.capacity() - at);
    rd_.resize_and_overwrite(at + chunk, [](char*, size_t n) { return n; });
    ws_.async_read_some(net::buffer(rd_.data() + at, chunk), [self = shared_from_this(), at](beast::error_code ec,
                                                                                             size_t n) {
      self->rd_.resize(at + n);
      if (ec) return self->fail(self->readError(ec));
      if (self->limit_ > 0 && int64_t(self->rd_.size()) > self->limit_) {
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
      m.data = std::move(self->rd_);
      self->rd_ = std::string();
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
  std::string rd_;  // the message being read
  // Recycled message buffers: a few, of the sizes a data stream's messages
  // have, so that an idle connection holds little.
  static constexpr size_t kFirstPiece = 4096;
  static constexpr size_t kPooledMax = 256 << 10;
  static constexpr size_t kPoolSize = 8;
  std::mutex pool_mu_;
  std::vector<std::string> pool_;
  std::string subprotocol_;
  bool client_ = false;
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
  auto c = std::make_shared<Connection>(strand, adopt(strand, fd.Release()), std::move(buffered), opts.meter);
  JOV_CHECK_ERR(c->accept(request, opts));
  return std::shared_ptr<Conn>(std::move(c));
}

base::Result<std::shared_ptr<Conn>> AcceptFd(base::Fd fd, const AcceptOptions& opts) {
  auto got = ReadRequest(fd.get(), std::chrono::seconds(10));
  if (!got) {
    std::string text = got.error().message();
    answerRefusal(fd.get(), 400, text);
    return base::Unexpected(base::MakeError<AcceptError>(400, text));
  }
  return Accept(std::move(fd), std::move(got->Buffered), got->Request, opts);
}

net::io_context& IOContext() { return ioContext(); }

ssl::context& NativeTLSContext(TLSClientConfig& c) { return static_cast<TLSClientConfigImpl&>(c).ctx; }

base::Result<std::shared_ptr<TLSClientConfig>> NewTLSClientConfig(std::string_view rootCAs) {
  ioContext();  // OpenSSL is set up before anything of it is made
  auto c = std::make_shared<TLSClientConfigImpl>();
  beast::error_code ec;
  c->ctx.set_verify_mode(ssl::verify_peer, ec);
  if (rootCAs.empty()) {
    c->ctx.set_default_verify_paths(ec);
  } else {
    c->ctx.add_certificate_authority(net::buffer(rootCAs.data(), rootCAs.size()), ec);
  }
  if (ec) return base::Unexpected(base::Errorf("setting up TLS: {}", beastError(ec)));
  return std::shared_ptr<TLSClientConfig>(std::move(c));
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, base::Fd fd, const DialOptions& opts) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  Strand strand = net::make_strand(ioContext());
  auto c = std::make_shared<Connection>(strand, adopt(strand, fd.Release()), std::string(), opts.meter);
  JOV_CHECK_ERR(c->dial(ctx, opts));
  return std::shared_ptr<Conn>(std::move(c));
}

}  // namespace internal::wsconn
