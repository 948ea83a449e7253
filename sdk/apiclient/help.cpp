// The help document's GET and the plain GET whose body the caller reads:
// Beast's HTTP over the plain or TLS socket, on the WebSocket layer's I/O
// thread.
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

#include <algorithm>
#include <limits>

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

// Keeps the text and drops the code, so callers that care about a particular code, such as
// body_limit or need_buffer, compare the raw error_code before converting it.
base::Error beastError(const beast::error_code& ec) { return base::New(ec.message()); }

// A one-shot completion a caller waits on.
struct Done {
  base::Signal sig;
  beast::error_code ec;
  void finish(beast::error_code e) {
    // ec is stored before the signal closes, so a waiter woken by sig finds the final outcome in
    // ec.
    ec = e;
    sig.Close();
  }
};

// A server may send a status line with no reason phrase; Beast's table then fills it in, so 404
// with an empty reason still gives "404 Not Found".
std::string statusText(unsigned code, std::string_view reason) {
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(code));
  return fmt::format("{} {}", code, reason);
}

// Takes over a connected descriptor of whatever address family the dial function produced. Asio
// wants the family when it assigns a descriptor, so the kernel is asked for it, with AF_INET as
// the fallback. Release hands the descriptor to the socket, which closes it from then on. Because
// the socket is built on the strand, its completion handlers run there too.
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
  // Index 1 is ctx. If the operation finished as well by the time this runs, its result wins over
  // the context's end, and the caller goes on to read d.ec.
  if (base::WaitAny({d.sig, ctx}) == 1 && !d.sig.IsClosed()) {
    cancel();
    // The handlers still refer to d, and in PlainResponse::Read to the caller's buffer as well, so
    // returning before they have finished would leave them writing to dead memory.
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
  // The server name travels in the first handshake message, so it has to be set before the
  // handshake starts. If setting it fails, done runs at once, on the calling thread, with
  // OpenSSL's queued error.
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
  // Work on the stream is posted here from the calling thread, because Asio streams must not be
  // used by two threads at once.
  Strand strand;
  Stream stream;
  http::request<http::empty_body> req;
  // Shared by the header read and the body read: the header read may pull in the first body bytes,
  // and they wait here for the next read.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // One signal per phase, since a Done finishes once and the caller waits separately for the
  // header and for the body.
  Done headerDone, bodyDone;

  template <class... A>
  GetOp(Strand st, A&&... a) : strand(st), stream(std::forward<A>(a)...) {}
};

// The overload with an error_code doesn't throw, so closing a socket that is already closed or
// broken has no effect on the caller.
void closeLowest(Socket& s) {
  beast::error_code ec;
  s.close(ec);
}
// Peels off the TLS layer and closes the socket below it. No TLS shutdown is exchanged, so closing
// doesn't wait for the peer.
template <class S>
void closeLowest(ssl::stream<S>& s) {
  closeLowest(s.next_layer());
}

// Runs the exchange in two waits, header and then body, while the I/O thread does the work. Each
// posted lambda holds op, so the state outlives this call if a handler is still queued. Error
// texts follow the phase: "fetching" up to the header and "reading" after it, except that an
// oversized body is a "reading" error even when the header reveals it.
template <class Stream>
base::Result<std::string> runGet(std::shared_ptr<GetOp<Stream>> op, const base::Context& ctx, const URL& url,
                                 int64_t limit, bool tls) {
  op->req = http::request<http::empty_body>(http::verb::get, requestTarget(url), 11);
  op->req.set(http::field::host, hostHeader(url));
  op->req.set(http::field::user_agent, "jov");
  op->parser.body_limit(uint64_t(limit));
  // Closing the socket makes the pending step complete with an error, which is what waitOp relies
  // on. The close is queued on the strand behind the step's start, so it can't run before there is
  // something to end.
  auto cancel = [op] { net::post(op->strand, [op] { closeLowest(op->stream); }); };
  net::post(op->strand, [op, tls, host = url.Hostname()]() mutable {
    // Serves both as the handshake's completion handler and as the direct start for a plain
    // socket. Each failing step finishes headerDone and stops the chain, so the waiter is woken
    // exactly once.
    auto send = [op](beast::error_code ec) {
      if (ec) return op->headerDone.finish(ec);
      http::async_write(op->stream, op->req, [op](beast::error_code ec, size_t) {
        if (ec) return op->headerDone.finish(ec);
        http::async_read_header(op->stream, op->buf, op->parser,
                                [op](beast::error_code ec, size_t) { op->headerDone.finish(ec); });
      });
    };
    // The branch is chosen at compile time because tlsHandshake doesn't compile for a bare socket.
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
  // Beast compares a declared Content-Length with the limit while it parses the header. With a
  // limit of 1000 and a Content-Length of 5000 the request ends here, before the body is read; a
  // chunked body has no declared length and is caught by the same check after the body read.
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
  // The connection serves one request, so it is closed before the outcome is looked at, which
  // covers the error returns below too. The close touches the stream and not the parser, so this
  // thread can go on reading the response.
  net::post(op->strand, [op] { closeLowest(op->stream); });
  if (op->bodyDone.ec == http::error::body_limit) {
    return base::Unexpected(base::Errorf("reading API help response: body exceeds {} bytes", limit));
  }
  if (op->bodyDone.ec) {
    return base::Unexpected(base::Errorf("reading API help response: {}", beastError(op->bodyDone.ec)));
  }
  auto& res = op->parser.get();
  unsigned code = res.result_int();
  // Redirects aren't followed, so a 302 is an error like a 404. The body read so far under the
  // limit goes into the ResponseError.
  if (code < 200 || code > 299) {
    return base::Unexpected(
        base::MakeError<ResponseError>(int(code), statusText(code, res.reason()), std::move(res.body())));
  }
  return std::move(res.body());
}

}  // namespace

namespace {

// A plain GET whose body is read piece by piece into the caller's buffer.
template <class Stream>
struct PlainGetOp {
  Strand strand;
  Stream stream;
  http::request<http::empty_body> req;
  beast::flat_buffer buf;
  // buffer_body stores nothing itself: it decodes into memory that Read points it at, so the body
  // is never held here as a whole.
  http::response_parser<http::buffer_body> parser;
  Done headerDone;

  template <class... A>
  PlainGetOp(Strand st, A&&... a) : strand(st), stream(std::forward<A>(a)...) {}
};

// Exists once the header has been parsed. Between reads no operation is pending on the parser,
// which lets the caller's thread look at it and repoint its body without a lock.
template <class Stream>
class PlainResponse final : public HTTPResponse {
 public:
  explicit PlainResponse(std::shared_ptr<PlainGetOp<Stream>> op) : op_(std::move(op)) {}
  ~PlainResponse() override { Close(); }

  base::Result<std::string> Read(const base::Context& ctx, size_t max) override {
    std::string out;
    if (closed_) return base::Unexpected(base::New("reading a closed response"));
    auto op = op_;
    auto cancel = [op] { net::post(op->strand, [op] { closeLowest(op->stream); }); };
    // Collects until max bytes are there or the message ends, so a short result means the end of
    // the body. A max of 0, or a body already finished, gives an empty string without touching the
    // socket.
    while (out.size() < max && !op->parser.is_done()) {
      size_t start = out.size();
      // Grows the result by at most 64 KiB a round rather than reserving max at once: a max of
      // 100000 asks for 65536 bytes and then 34464.
      size_t want = std::min(max - start, size_t(64 * 1024));
      out.resize(start + want);
      auto& body = op->parser.get().body();
      // Set again each round, after the resize, because growing out may move its storage and the
      // previous read has used up the old pointer and size.
      body.data = out.data() + start;
      body.size = want;
      body.more = true;
      // May live on the stack because waitOp doesn't return until finish has been called, even
      // when ctx ends.
      Done d;
      net::post(op->strand, [op, &d] {
        http::async_read(op->stream, op->buf, op->parser, [op, &d](beast::error_code ec, size_t) { d.finish(ec); });
      });
      if (base::Error err = waitOp(ctx, d, cancel)) {
        // waitOp's cancel has already closed the socket, so later reads are refused and Close has
        // nothing left to do. Bytes gathered in this call are dropped.
        closed_ = true;
        return base::Unexpected(err);
      }
      // Beast lowers body.size by what it wrote, so the difference is what arrived: with 65536
      // asked for and 65530 left over, 6 bytes are kept.
      out.resize(start + (want - body.size));
      // need_buffer just says that the chunk is full while the body goes on, and the loop then
      // offers another one.
      if (d.ec && d.ec != http::error::need_buffer) return base::Unexpected(beastError(d.ec));
    }
    return out;
  }

  void Close() override {
    // A second call, such as the destructor's after an explicit Close, does nothing. The flag is a
    // plain bool, so Read and Close must not run at the same time on different threads.
    if (std::exchange(closed_, true)) return;
    // The lambda needs its own reference, since the posted close may run after this object is
    // gone.
    auto op = op_;
    net::post(op->strand, [op] { closeLowest(op->stream); });
  }

 private:
  std::shared_ptr<PlainGetOp<Stream>> op_;
  bool closed_ = false;
};

// Follows runGet up to the header, then hands the open connection to a PlainResponse instead of
// reading the body. Errors are passed on without a prefix, and any status counts as success.
template <class Stream>
base::Result<std::unique_ptr<HTTPResponse>> runPlainGet(std::shared_ptr<PlainGetOp<Stream>> op,
                                                        const base::Context& ctx, const URL& url,
                                                        const HeaderFields& header) {
  op->req = http::request<http::empty_body>(http::verb::get, requestTarget(url), 11);
  op->req.set(http::field::host, hostHeader(url));
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [name, value] : header) op->req.insert(name, value);
  // The caller bounds what it reads.
  op->parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
  auto cancel = [op] { net::post(op->strand, [op] { closeLowest(op->stream); }); };
  net::post(op->strand, [op, host = url.Hostname()]() mutable {
    auto send = [op](beast::error_code ec) {
      if (ec) return op->headerDone.finish(ec);
      http::async_write(op->stream, op->req, [op](beast::error_code ec, size_t) {
        if (ec) return op->headerDone.finish(ec);
        http::async_read_header(op->stream, op->buf, op->parser,
                                [op](beast::error_code ec, size_t) { op->headerDone.finish(ec); });
      });
    };
    if constexpr (std::is_same_v<Stream, Socket>) {
      (void)host;
      send({});
    } else {
      tlsHandshake(op->stream, host, send);
    }
  });
  if (base::Error err = waitOp(ctx, op->headerDone, cancel)) return base::Unexpected(err);
  if (op->headerDone.ec) {
    net::post(op->strand, [op] { closeLowest(op->stream); });
    return base::Unexpected(beastError(op->headerDone.ec));
  }
  auto res = std::make_unique<PlainResponse<Stream>>(op);
  const auto& msg = op->parser.get();
  res->Status = int(msg.result_int());
  // Fields are copied one by one, so repeated names such as Set-Cookie stay separate and in order.
  for (const auto& f : msg.base()) res->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto n = op->parser.content_length()) res->ContentLength = *n;
  return std::unique_ptr<HTTPResponse>(std::move(res));
}

}  // namespace

// Gives a copy. A field that is present but empty looks the same as one that is absent.
std::string HTTPResponse::HeaderValue(std::string_view name) const {
  for (const auto& [n, v] : Header) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view StatusText(int code) {
  // The registered codes only: Beast's table also names unofficial ones
  // (599 and the like), which a message should not pretend are standard.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes left out of the list, such as 306, end here with an empty view.
    default: return {};
  }
}

// Dials on the caller's thread and then moves the connected socket to the shared I/O context under
// a new strand. Dial, TLS setup and I/O context errors come back unchanged.
base::Result<std::unique_ptr<HTTPResponse>> HTTPClient::Get(const base::Context& ctx, const URL& url,
                                                            const HeaderFields& header) const {
  if (url.Host.empty()) return base::Unexpected(base::New("no host in URL"));
  auto fd = impl_->dial(ctx, url);
  if (!fd) return base::Unexpected(fd.error());
  JOV_ASSIGN_OR_RETURN(net::io_context * ioc, internal::wsconn::IOContext());
  Strand strand = net::make_strand(*ioc);
  if (secureScheme(url)) {
    auto tls = impl_->tlsConfig();
    if (!tls) return base::Unexpected(tls.error());
    // The arguments after the strand are forwarded to the stream's constructor: the adopted socket
    // becomes the TLS stream's lower layer.
    auto op = std::make_shared<PlainGetOp<ssl::stream<Socket>>>(strand, adopt(strand, std::move(*fd)),
                                                                internal::wsconn::NativeTLSContext(**tls));
    return runPlainGet(op, ctx, url, header);
  }
  auto op = std::make_shared<PlainGetOp<Socket>>(strand, adopt(strand, std::move(*fd)));
  return runPlainGet(op, ctx, url, header);
}

base::Result<std::string> HTTPClient::GetHelp(const base::Context& ctx, const URL& url, int64_t limit) const {
  if (url.Host.empty()) return base::Unexpected(base::Errorf("building API request: {}", base::New("no host in URL")));
  auto fd = impl_->dial(ctx, url);
  if (!fd) return base::Unexpected(base::Errorf("fetching API help: {}", fd.error()));
  // Unwrapped by hand rather than with the macro Get uses, so that the error can carry the
  // "fetching API help" prefix.
  auto ioc = internal::wsconn::IOContext();
  if (!ioc) return base::Unexpected(base::Errorf("fetching API help: {}", ioc.error()));
  Strand strand = net::make_strand(**ioc);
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
