// The help document's GET: Beast's HTTP over the plain or TLS socket, on
// the WebSocket layer's I/O thread.
#include "sdk/apiclient/http.h"

#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "internal/wsconn/native.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/httpimpl.h"

namespace sdk::apiclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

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
  op->req = http::request<http::empty_body>(http::verb::get, requestTarget(url), 11);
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
  Strand strand = net::make_strand(internal::wsconn::IOContext());
  if (secureScheme(url)) {
    auto tls = impl_->tlsConfig();
    if (!tls) return base::Unexpected(base::Errorf("fetching API help: {}", tls.error()));
    auto op = std::make_shared<GetOp<ssl::stream<Socket>>>(strand, adopt(strand, std::move(*fd)), internal::wsconn::NativeTLSContext(**tls));
    return runGet(op, ctx, url, limit, true);
  }
  auto op = std::make_shared<GetOp<Socket>>(strand, adopt(strand, std::move(*fd)));
  return runGet(op, ctx, url, limit, false);
}


}  // namespace sdk::apiclient
