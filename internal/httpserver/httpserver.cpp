/*
 * Accepts stream sockets, speaks HTTP/1.x on them and hands each parsed request to a handler.
 * Serve registers a connection in conns_ and starts serveConn, which gathers bytes in the
 * connection's buf, lets HeadParser cut off the head, and passes the handler a respWriter whose
 * body reads go through connIO and ChunkedReader. Bytes beyond one request stay in buf for the
 * next. A connection with nothing to read gives up its task through park and resumes later from
 * the state kept in conn. The mutex mu_ guards conns_, listeners_ and shutting_, while
 * active_loops_ counts whatever still needs the Server alive.
 */
#include "internal/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/fs/fdlimit.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/sync/task.h"
#include "internal/httpserver/idlewait.h"

namespace internal::httpserver {
namespace http = boost::beast::http;

namespace {

// Folds ASCII letters only, independent of the locale; bytes outside A-Z have to match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An eventfd takes writes of exactly eight bytes, hence the uint64_t. The result is dropped, as
// the callers have nothing to do about a failure.
void raiseFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Loops because send may accept only part of the data. When an error comes back, an unknown part
// of the data may already be with the peer, so the connection cannot be used for another answer.
base::Error sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap(base::Errno(errno), "write");
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Formats the peer as "ip:port", "[ip6]:port" or a Unix socket path. An unknown family or a
// failing getpeername gives an empty string.
std::string remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_UNIX: {
      auto* u = reinterpret_cast<sockaddr_un*>(&ss);
      // The kernel reports how much of sun_path it filled, and the path need not be
      // NUL-terminated, so strnlen is bounded by that size. An unnamed client has a len that ends
      // where sun_path begins: n is 0 and the result is "@". An abstract name starts with a NUL
      // and gives "@" too.
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(u->sun_path, strnlen(u->sun_path, n));
      return path.empty() ? "@" : path;
    }
    case AF_INET: {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
    }
    case AF_INET6: {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      // The brackets keep the port apart from the colons of the address, as in [::1]:8080.
      return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    default:
      return "";
  }
}

}  // namespace

// Returns a copy of the first match when a name occurs several times. nullopt means absent, which
// differs from a field that is present with an empty value.
std::optional<std::string> Header::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Replaces every field of that name, whatever its case, with a single one. The new field goes to
// the end, so the order in which fields are sent can change.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Fields.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(Fields, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kNew:
      return "new";
    case ConnState::kActive:
      return "active";
    case ConnState::kIdle:
      return "idle";
    case ConnState::kHijacked:
      return "hijacked";
    case ConnState::kClosed:
      return "closed";
  }
  return "";
}

// An empty result means the code is not in the table; writeHead then makes up a reason phrase from
// the number.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State of one connection, kept outside serveConn's stack so that a later task can carry on after
// a park. One task at a time works on it; what Shutdown and Close read from other threads is
// reached under mu_.
struct Server::conn {
  base::Fd fd;
  ConnState state = ConnState::kNew;
  // Its size is part of the server's buffered_ total, so whatever grows or shrinks it must report
  // the difference through addBuffered.
  std::string buf;  // read, not yet handled
  bool hijacked = false;
  // What serving keeps while the connection waits for bytes without a task.
  bool started = false;
  // True until the first head is begun. It exempts a new connection from the idle phase and from
  // restarting the header deadline.
  bool first = true;
  base::Context ctx;
  std::string remote;
  std::unique_ptr<HeadParser> parser;  // while a head is being read
  std::chrono::steady_clock::time_point deadline;  // of the head or of the idleness
  // The wait for bytes, under the server's mu; whether shutdown ends it.
  std::shared_ptr<IdleWait> wait;
  bool waitEndsAtShutdown = false;
};

namespace {

// The answer to one request.
class respWriter final : public ResponseWriter {
 public:
  // Holds a reference to the connection, so it must not outlive the serveConn call that created
  // it. The two callbacks keep the server's bookkeeping and the body state out of this class.
  respWriter(Server::conn& c, bool head_only, bool http10, std::function<std::shared_ptr<void>()> on_hijack,
             std::function<base::Result<std::string>(size_t)> read_body)
      : c_(c),
        head_only_(head_only),
        http10_(http10),
        on_hijack_(std::move(on_hijack)),
        read_body_(std::move(read_body)) {}

  httpserver::Header& Header() override { return hdr_; }
  void WriteHeader(int status) override {
    // The first status wins; later calls have no effect. Nothing is sent yet, so headers can still
    // be changed until the head goes out.
    if (status_ == 0 && !hijacked_) status_ = status;
  }
  // Small answers collect in pending_ so that the head can carry an exact Content-Length. Once a
  // write would push pending_ past kReadBuffer, the head and the pending bytes go out, and this
  // and later writes go straight to the socket.
  base::Error Write(std::string_view data) override {
    if (hijacked_) return ErrHijacked;
    if (aborted_) return ErrAborted;
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed()) return base::New("http: request method or response status code does not allow body");
    if (!head_sent_ && pending_.size() + data.size() <= kReadBuffer) {
      pending_.append(data);
      return {};
    }
    if (!head_sent_) writeHead(false);
    return body(data);
  }
  // Commits the head before the body's size is known, so an answer without its own Content-Length
  // becomes chunked, or on HTTP/1.0 ends with the connection. After that pending_ stays empty and
  // there is nothing left to push.
  base::Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (aborted_) return ErrAborted;
    if (status_ == 0) status_ = 200;
    if (!head_sent_) writeHead(false);
    return err_;
  }
  // Hands the socket and the bytes already read from it to the caller. It is refused once a head
  // has gone out; a status or body still held back is dropped, because finish sends nothing after
  // a hijack.
  base::Result<Hijacked> Hijack() override {
    if (hijacked_) return base::Unexpected(ErrHijacked);
    if (aborted_) return base::Unexpected(ErrAborted);
    if (head_sent_) return base::Unexpected(base::New("http: Hijack after the response head was written"));
    hijacked_ = true;
    // Must run before the moves below: the callback reads the descriptor number and the size of
    // buf, and takes the connection out of conns_ while the descriptor is still owned here.
    std::shared_ptr<void> hold = on_hijack_();
    Hijacked h{.Conn = std::move(c_.fd), .Buffered = std::move(c_.buf), .Hold = std::move(hold)};
    c_.buf.clear();
    return h;
  }

  base::Result<std::string> ReadBody(size_t limit) override {
    if (hijacked_) return base::Unexpected(ErrHijacked);
    return read_body_(limit);
  }
  void Abort() override { aborted_ = true; }
  // Starts the watch on the first call and shares it with later calls for the same request. The
  // task holds its own reference to the watch, and its result is a signal that closes when the
  // peer hangs up.
  base::SignalView PeerGone() override {
    if (hijacked_) return {};
    if (!watch_) {
      base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      // Without a descriptor to end the watch with, there is no watch: the
      // handler waits as if the client stayed.
      if (!stop) return {};
      watch_ = std::make_shared<peerWatch>();
      watch_->stop = std::move(stop);
      int fd = c_.fd.get();
      base::Go("http-peer-watch", [fd, w = watch_] {
        // Only the hang-up: bytes of a next request are no concern here.
        pollfd fds[2] = {{fd, POLLRDHUP, 0}, {w->stop.get(), POLLIN, 0}};
        // Repeats only when a signal interrupts the poll. On another failure revents stays zero,
        // so gone is not raised, but done still is, and stopWatch does not hang.
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) w->gone.Close();
        w->done.Close();
      });
    }
    return watch_->gone;
  }
  // Ends the watch before the descriptor can close (and its number be reused).
  void stopWatch() {
    if (!watch_) return;
    raiseFd(watch_->stop.get());
    watch_->done.Wait();
    watch_.reset();
  }

  // Ends the answer; false when the connection cannot carry another.
  bool finish() {
    if (hijacked_ || aborted_) return false;
    if (status_ == 0) status_ = 200;
    // The handler is finished and nothing has been sent, so pending_ is the whole body and its
    // length is known. This also covers a handler that wrote nothing: it answers 200 with length
    // 0.
    if (!head_sent_) {
      writeHead(true);
    } else if (chunked_ && !err_) {
      err_ = sendAll(c_.fd.get(), "0\r\n\r\n");
    }
    return !err_ && !close_;
  }
  // Before the head is sent this also adds "Connection: close" to it; afterwards it only makes
  // finish return false.
  void closeAfter() { close_ = true; }
  bool hijacked() const { return hijacked_; }

 private:
  // These statuses are defined to have no body, so Write refuses data for them and writeHead adds
  // no length or chunking.
  bool bodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  // Fixes how the body is delimited, then sends head and pending_ in one go. final says that
  // pending_ is the complete body. A Content-Length set by the handler is kept as it is, without
  // comparing it to the bytes written.
  void writeHead(bool final) {
    head_sent_ = true;
    bool has_length = hdr_.Get("Content-Length").has_value();
    if (bodyAllowed() && !has_length) {
      if (final) {
        hdr_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (http10_) {
        // HTTP/1.0 has no chunked encoding, so a body of unknown length is delimited by closing
        // the connection.
        close_ = true;
      } else {
        hdr_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (auto v = hdr_.Get("Connection"); v && equalFold(*v, "close")) close_ = true;
    if (close_ || http10_) hdr_.Set("Connection", "close");
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    std::string_view text = StatusText(status_);
    // A status outside the table still gets a phrase: 418 yields "HTTP/1.1 418 status 418".
    head += text.empty() ? "status " + std::to_string(status_) : std::string(text);
    head += "\r\n";
    for (const auto& [k, v] : hdr_.Fields) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    if (!head_only_ && !pending_.empty()) {
      std::string p = std::move(pending_);
      pending_.clear();
      if (chunked_) {
        // A chunk is its size in hex, CRLF, the data, CRLF: 26 pending bytes are framed as "1a",
        // the bytes and a final CRLF. Length and chunking were settled above, so chunked_ is
        // already right here.
        head += fmt::format("{:x}\r\n", p.size());
        head += p;
        head += "\r\n";
      } else {
        head += p;
      }
    }
    pending_.clear();
    err_ = sendAll(c_.fd.get(), head);
  }

  base::Error body(std::string_view data) {
    if (err_) return err_;
    // Empty data must not reach the framing below: a chunk of size 0 marks the end of the body,
    // and the client would take later chunks for something else.
    if (head_only_ || data.empty()) return {};
    if (chunked_) {
      std::string frame = fmt::format("{:x}\r\n", data.size());
      frame.append(data);
      frame += "\r\n";
      err_ = sendAll(c_.fd.get(), frame);
    } else {
      err_ = sendAll(c_.fd.get(), data);
    }
    return err_;
  }

  Server::conn& c_;
  bool head_only_;
  bool http10_;
  std::function<std::shared_ptr<void>()> on_hijack_;
  std::function<base::Result<std::string>(size_t)> read_body_;
  httpserver::Header hdr_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  struct peerWatch {
    base::Fd stop;
    base::Signal gone, done;
  };
  std::shared_ptr<peerWatch> watch_;
  std::string pending_;
  // Keeps the first send failure. Later writes return it without touching the socket, and finish
  // reports the connection as unusable.
  base::Error err_;
};

enum class readResult { kOK, kTimeout, kClosed };

}  // namespace

// The socket reads of one connection: one that does not wait, and one that
// waits until a deadline (for a body, while its handler runs).
struct connIO {
  Server& srv;
  Server::conn& c;

  // Waits for bytes until deadline; appends one read's worth.
  readResult readSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return readResult::kTimeout;
      pollfd pfd = {c.fd.get(), POLLIN, 0};
      // The cast above rounds down, so one is added to avoid waking just short of the deadline:
      // with 2.7 ms left, count is 2 and poll waits 3. The cap keeps a distant deadline within
      // poll's int argument.
      int n = ::poll(&pfd, 1, int(std::min<int64_t>(left.count() + 1, INT32_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return readResult::kClosed;
      }
      if (n == 0) continue;
      char tmp[kReadBuffer];
      ssize_t got = ::recv(c.fd.get(), tmp, sizeof tmp, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the peer finished sending, which is treated like an error: no further bytes
      // will come.
      if (got <= 0) return readResult::kClosed;
      c.buf.append(tmp, size_t(got));
      srv.addBuffered(got);
      return readResult::kOK;
    }
  }

  // One read that does not wait: kTimeout when there was nothing to read.
  readResult readNow() {
    for (;;) {
      char tmp[kReadBuffer];
      ssize_t got = ::recv(c.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readResult::kTimeout;
      if (got <= 0) return readResult::kClosed;
      c.buf.append(tmp, size_t(got));
      srv.addBuffered(got);
      return readResult::kOK;
    }
  }

  // Reads until buf holds at least n bytes.
  base::Error fill(size_t n, std::chrono::steady_clock::time_point deadline) {
    while (c.buf.size() < n) {
      switch (readSome(deadline)) {
        case readResult::kOK:
          break;
        case readResult::kTimeout:
          return base::New("http: timeout reading the request body");
        default:
          return base::New("http: unexpected end of the request body");
      }
    }
    return {};
  }
  void addBuffered(int64_t n) { srv.addBuffered(n); }
  // Call it only after fill(n) succeeded. With fewer than n bytes in buf the result would be
  // shorter, yet the full n would still be taken off the buffered total.
  std::string take(size_t n) {
    std::string out = c.buf.substr(0, n);
    c.buf.erase(0, n);
    srv.addBuffered(-int64_t(n));
    return out;
  }
};

// How far a request's body has been read.
struct bodyState {
  bool chunked = false;
  uint64_t length = 0;  // without chunking
  // Set only after a complete read, or at once when there is no body. While it is false, the
  // stream position is not at the next request, and serveConn closes the connection after the
  // answer.
  bool consumed = false;
};

// Returns the whole body, or an empty string when it was read before. The timeout covers the
// entire body rather than each read, so a slow trickle does not prolong it.
base::Result<std::string> readBody(connIO& io, bodyState& b, size_t limit, std::chrono::nanoseconds timeout) {
  if (b.consumed) return std::string();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!b.chunked) {
    // Checked against the announced length before anything is read, so an oversized body costs no
    // memory.
    if (b.length > limit) return base::Unexpected(ErrBodyTooLarge);
    if (auto err = io.fill(size_t(b.length), deadline)) return base::Unexpected(err);
    b.consumed = true;
    return io.take(size_t(b.length));
  }
  ChunkedReader reader(limit);
  for (;;) {
    size_t before = io.c.buf.size();
    ChunkedReader::State st = reader.Feed(io.c.buf);
    // Feed removes what it parsed from buf directly, so the total is corrected by the difference,
    // here a negative number or zero.
    io.addBuffered(int64_t(io.c.buf.size()) - int64_t(before));
    if (st == ChunkedReader::State::kDone) break;
    if (st == ChunkedReader::State::kTooLarge) return base::Unexpected(ErrBodyTooLarge);
    if (st == ChunkedReader::State::kBad) return base::Unexpected(base::New("http: malformed chunked encoding"));
    // Asking for one byte more than is held means any new data will do; the chunk framing does not
    // tell in advance how much is missing.
    if (auto err = io.fill(io.c.buf.size() + 1, deadline)) return base::Unexpected(err);
  }
  b.consumed = true;
  return reader.Body();
}

struct HeadParser::impl {
  http::request_parser<http::empty_body> p;
  size_t limit;
};

HeadParser::HeadParser(size_t max_header_bytes) : impl_(std::make_unique<impl>()) {
  impl_->limit = max_header_bytes;
  // header_limit takes 32 bits, so a larger setting is capped instead of wrapping around to a
  // small one.
  impl_->p.header_limit(uint32_t(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  // The body is never read, so its announced size is no concern here.
  impl_->p.body_limit(boost::none);
}

HeadParser::~HeadParser() = default;

// Can be called again with more bytes until it stops returning kNeedMore. It erases what the
// parser consumed, and bytes after the head stay in buf, where the body or the next request
// begins.
HeadParser::State HeadParser::Feed(std::string& buf) {
  if (impl_->p.is_header_done()) return State::kDone;
  boost::beast::error_code ec;
  size_t used = impl_->p.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
  buf.erase(0, used);
  if (ec == http::error::header_limit) return State::kTooLarge;
  // need_more only says that the head is incomplete; other errors mean it is malformed.
  if (ec && ec != http::error::need_more) return State::kBad;
  if (impl_->p.is_header_done()) return State::kDone;
  // The parser keeps an unfinished head in buf; past the limit it is refused.
  if (buf.size() > impl_->limit) return State::kTooLarge;
  return State::kNeedMore;
}

// Valid once Feed has returned kDone. Repeated header fields are all kept, in the order received.
Request HeadParser::Take() {
  auto& msg = impl_->p.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  // Cuts the query off: "/a?b=1" gives "/a". Without a '?' find returns npos and substr keeps the
  // whole target.
  req.Path = req.Target.substr(0, req.Target.find('?'));
  // Beast stores the version as one number, so 11 splits into major 1 and minor 1.
  req.VersionMajor = int(msg.version() / 10);
  req.VersionMinor = int(msg.version() % 10);
  for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
  auto length = impl_->p.content_length();
  req.HasBody = impl_->p.chunked() || (length && *length > 0);
  return req;
}

// A state machine over size line, data, CRLF and trailer. phase_, left_ and body_ survive between
// calls, so the input may be split at any byte. Parsed bytes are erased from buf, and those after
// the final empty line are left there.
ChunkedReader::State ChunkedReader::Feed(std::string& buf) {
  constexpr size_t kMaxLine = 4096;
  // One line without its CRLF, or nullopt while it is unfinished.
  auto line = [&](bool& bad) -> std::optional<std::string> {
    size_t end = buf.find("\r\n");
    if (end == std::string::npos || end > kMaxLine) {
      // Without a CRLF in sight, 4097 bytes are still acceptable: a line of 4096 whose last byte
      // so far is the CR. One more and the line cannot fit.
      bad = end != std::string::npos || buf.size() > kMaxLine + 1;
      return std::nullopt;
    }
    std::string l = buf.substr(0, end);
    buf.erase(0, end + 2);
    return l;
  };
  for (;;) {
    bool bad = false;
    switch (phase_) {
      case phase::kSize: {
        auto l = line(bad);
        if (!l) return bad ? State::kBad : State::kNeedMore;
        // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26.
        std::string_view digits = std::string_view(*l).substr(0, l->find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        // Fifteen hex digits are at most 60 bits, so the multiplication below cannot overflow
        // uint64_t.
        if (digits.empty() || digits.size() > 15) return State::kBad;
        uint64_t size = 0;
        for (char ch : digits) {
          int v = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                           : -1;
          if (v < 0) return State::kBad;
          size = size * 16 + uint64_t(v);
        }
        if (size == 0) {
          phase_ = phase::kTrailer;
        } else if (size > limit_ - body_.size()) {
          return State::kTooLarge;
        } else {
          left_ = size;
          phase_ = phase::kData;
        }
        break;
      }
      case phase::kData: {
        size_t n = size_t(std::min<uint64_t>(left_, buf.size()));
        body_.append(buf, 0, n);
        buf.erase(0, n);
        left_ -= n;
        // With a chunk of 26 and 10 bytes at hand, those 10 are appended, left_ becomes 16 and the
        // next call continues here.
        if (left_ > 0) return State::kNeedMore;
        phase_ = phase::kDataEnd;
        break;
      }
      case phase::kDataEnd:
        // A lone CR may be the first half of the CRLF and is worth waiting for; another byte is
        // already wrong.
        if (buf.size() < 2) return buf.empty() || buf[0] == '\r' ? State::kNeedMore : State::kBad;
        if (buf[0] != '\r' || buf[1] != '\n') return State::kBad;
        buf.erase(0, 2);
        phase_ = phase::kSize;
        break;
      case phase::kTrailer: {
        auto l = line(bad);
        if (!l) return bad ? State::kBad : State::kNeedMore;
        // Trailer fields are read and discarded; the empty line ends the message.
        if (l->empty()) phase_ = phase::kDone;
        break;
      }
      case phase::kDone:
        return State::kDone;
    }
  }
}

// HTTP/1.0 connections are not kept open, even when the client asks for it.
bool HeadParser::WantsKeepAlive() const {
  const auto& msg = impl_->p.get();
  return msg.keep_alive() && msg.version() >= 11;
}

bool HeadParser::Chunked() const { return impl_->p.chunked(); }

std::optional<uint64_t> HeadParser::ContentLength() const {
  auto length = impl_->p.content_length();
  if (!length) return std::nullopt;
  return uint64_t(*length);
}

// Stricter than WantsKeepAlive: a request with a body also counts as not keeping the connection.
bool HeadParser::KeepAlive() const {
  const auto& msg = impl_->p.get();
  auto length = impl_->p.content_length();
  bool body = impl_->p.chunked() || (length && *length > 0);
  return msg.keep_alive() && !body && msg.version() >= 11;
}

// base_ reads cfg_ because config has been moved from by then, which requires cfg_ to be declared
// before base_. Zero or negative timeouts and a zero header size select the defaults.
Server::Server(Config config) : cfg_(std::move(config)), base_(base::WithCancel(cfg_.BaseContext)) {
  if (cfg_.ReadHeaderTimeout <= std::chrono::nanoseconds::zero()) cfg_.ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  if (cfg_.IdleTimeout <= std::chrono::nanoseconds::zero()) cfg_.IdleTimeout = kDefaultIdleTimeout;
  if (cfg_.MaxHeaderBytes == 0) cfg_.MaxHeaderBytes = kDefaultMaxHeaderBytes;
}

// Tasks and hijack holds use this object, so destruction blocks until all have let go. A handler
// that does not return, or a Hold that is kept, keeps it waiting.
Server::~Server() {
  (void)Close();
  while (active_loops_.load() > 0) std::this_thread::sleep_for(1ms);
}

size_t Server::Connections() const {
  std::lock_guard l(mu_);
  return conns_.size();
}

// Adds n, which may be negative, and raises the recorded peak if needed. A failed exchange reloads
// max, so the loop stops as soon as another thread has stored a higher peak.
void Server::addBuffered(int64_t n) {
  int64_t now = buffered_.fetch_add(n) + n;
  int64_t max = max_buffered_.load();
  while (now > max && !max_buffered_.compare_exchange_weak(max, now)) {
  }
}

// Call it without mu_ held, as the callers here do: the hook is foreign code and may call back
// into the server, for instance Connections.
void Server::setState(conn& c, ConnState s) {
  c.state = s;
  if (cfg_.ConnStateHook) cfg_.ConnStateHook(c.fd.get(), s);
}

// Blocks in the accept loop until shutdown or a lasting error. Testing shutting_ and registering
// the listener happen under one lock, so a shutdown either finds the listener in the list or is
// noticed here.
base::Error Server::Serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard l(mu_);
    if (shutting_) {
      (void)listener->Close();
      return ErrServerClosed;
    }
    listeners_.push_back(listener);
  }
  // A failure that passes (no descriptor or memory free) is waited out with
  // a growing pause, so the loop never spins on it, and logged once for the
  // whole burst; the connections already open are served meanwhile.
  auto backoff = kAcceptBackoffMin;
  int failures = 0;
  std::chrono::steady_clock::time_point failingSince;
  for (;;) {
    auto fd = listener->Accept(base_.ctx);
    {
      std::lock_guard l(mu_);
      if (shutting_) return ErrServerClosed;
    }
    if (!fd) {
      int e = base::ErrnoOf(fd.error());
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        if (failures++ == 0) {
          failingSince = std::chrono::steady_clock::now();
          // Counting the open files takes a descriptor too: at the limit
          // there is none, and the count is left out.
          const int open = base::OpenFileCount();
          cfg_.Logger.Error("accepting connections failed; retrying until it works again", {"err", fd.error()},
                            open >= 0 ? base::Field("open_files", int64_t(open)) : base::Field(),
                            {"limit", base::OpenFileLimit()});
        }
        if (base_.ctx.Done().WaitFor(backoff)) continue;  // the loop head sees the shutdown
        // Doubles after each failed attempt up to kAcceptBackoffMax, and a successful accept
        // resets it.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      return fd.error();
    }
    if (failures > 0) {
      cfg_.Logger.Info("accepting connections again", {"failed_accepts", int64_t(failures)},
                       {"for", std::chrono::steady_clock::now() - failingSince});
      failures = 0;
    }
    backoff = kAcceptBackoffMin;
    auto c = std::make_shared<conn>();
    c->fd = std::move(*fd);
    {
      std::lock_guard l(mu_);
      conns_[c.get()] = c;
    }
    // Counted before the task starts, so the destructor cannot see zero while a task is about to
    // run. endConn or the hijack path takes the count back.
    active_loops_.fetch_add(1);
    setState(*c, ConnState::kNew);
    base::Go("http-conn", [this, c]() mutable { serveConn(std::move(c)); });
  }
}

// Returns true when the wait has been set up; the caller must then return without touching the
// connection, since another task may already be serving it. On false the caller still owns the
// connection and has to end it.
bool Server::park(const std::shared_ptr<conn>& c, bool endsAtShutdown) {
  // Held until c->wait is stored. The callback locks mu_ first, so a wait that ends at once cannot
  // clear the field before it is set.
  std::lock_guard l(mu_);
  if (endsAtShutdown && shutting_) return false;
  c->waitEndsAtShutdown = endsAtShutdown;
  auto wait = WaitReadable(c->fd.get(), c->deadline, [this, c](WaitEnd why) mutable {
    {
      std::lock_guard l(mu_);
      c->wait.reset();
    }
    if (why == WaitEnd::kReadable) {
      serveConn(std::move(c));
    } else {
      endConn(*c);
    }
  });
  // Without a loop to wait on, the connection ends rather than hold a task.
  if (!wait) return false;
  c->wait = std::move(wait);
  return true;
}

// The caller needs its own shared_ptr to the connection, because erasing the entry drops the one
// in conns_.
void Server::endConn(conn& c) {
  {
    std::lock_guard l(mu_);
    addBuffered(-int64_t(c.buf.size()));
    c.buf.clear();
    c.parser.reset();
    // Comes before the descriptor is closed: Close calls shutdown on the descriptors in conns_,
    // and a closed number could by then belong to another file.
    conns_.erase(&c);
  }
  setState(c, ConnState::kClosed);
  c.fd.Reset();
  // Has to be last: once the count reaches zero the destructor may finish, and this object is
  // gone.
  active_loops_.fetch_sub(1);
}

// Serves the connection's requests until it ends, or until it has to wait
// for bytes: then it parks (park) and this task ends, and the wait's end
// comes back here on a new one.
void Server::serveConn(std::shared_ptr<conn> c) {
  if (!c->started) {
    c->started = true;
    c->ctx = cfg_.ConnContext ? cfg_.ConnContext(base_.ctx, c->fd) : base_.ctx;
    c->remote = remoteAddr(c->fd.get());
    c->deadline = std::chrono::steady_clock::now() + cfg_.ReadHeaderTimeout;
  }
  connIO io{*this, *c};
  for (;;) {
    if (!c->parser) {
      // Between requests the connection may stay silent for the idle
      // timeout; once a request begins, its whole head must come within
      // the header timeout.
      if (!c->first && c->buf.empty()) {
        // Coming back from a park the state is already idle, so the deadline is left alone and a
        // wake-up without data does not prolong the idle time.
        if (c->state != ConnState::kIdle) {
          setState(*c, ConnState::kIdle);
          c->deadline = std::chrono::steady_clock::now() + cfg_.IdleTimeout;
        }
        const readResult r = io.readNow();
        if (r == readResult::kClosed) break;
        if (r == readResult::kTimeout) {
          // The read comes before this test, so bytes that have already arrived are served even if
          // the deadline has just passed.
          if (std::chrono::steady_clock::now() >= c->deadline || !park(c, true)) break;
          return;
        }
      }
      {
        std::lock_guard l(mu_);
        // Requests already in buf are not begun once the server shuts down, except for a
        // connection's first.
        if (shutting_ && !c->first) break;
      }
      // The first head keeps the deadline set when serving started, so time spent silent after
      // connecting counts against it.
      if (!c->first) c->deadline = std::chrono::steady_clock::now() + cfg_.ReadHeaderTimeout;
      c->first = false;
      c->parser = std::make_unique<HeadParser>(cfg_.MaxHeaderBytes);
    }
    bool failed = false;
    bool parked = false;
    int refuse = 0;
    for (;;) {
      size_t before = c->buf.size();
      // After a park the parser still holds its progress, so this loop simply continues the same
      // head under the same deadline.
      HeadParser::State st = c->buf.empty() ? HeadParser::State::kNeedMore : c->parser->Feed(c->buf);
      addBuffered(int64_t(c->buf.size()) - int64_t(before));
      if (st == HeadParser::State::kDone) break;
      if (st == HeadParser::State::kTooLarge || st == HeadParser::State::kBad) {
        refuse = st == HeadParser::State::kTooLarge ? 431 : 400;
        break;
      }
      const readResult r = io.readNow();
      if (r == readResult::kOK) continue;
      // A wait with nothing unparsed ends with the server's shutdown.
      if (r == readResult::kClosed || std::chrono::steady_clock::now() >= c->deadline || !park(c, c->buf.empty())) {
        failed = true;
      } else {
        parked = true;
      }
      break;
    }
    if (parked) return;
    if (refuse != 0) {
      setState(*c, ConnState::kActive);
      std::string text = std::to_string(refuse) + " " + std::string(StatusText(refuse));
      (void)sendAll(c->fd.get(), "HTTP/1.1 " + text +
                                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text);
      break;
    }
    if (failed) break;
    setState(*c, ConnState::kActive);

    // Moving it out leaves c->parser null, which is how the next round knows that a new request
    // begins.
    std::unique_ptr<HeadParser> parser = std::move(c->parser);
    Request req = parser->Take();
    req.Host = req.Header.Get("Host").value_or("");
    req.RemoteAddr = c->remote;
    bool keep = parser->WantsKeepAlive();
    bodyState body{.chunked = parser->Chunked(), .length = parser->ContentLength().value_or(0)};
    body.consumed = !req.HasBody;
    // Released before the handler runs, so a long request does not hold on to it; everything
    // needed from it was copied above.
    parser.reset();
    auto rctx = base::WithCancel(c->ctx);
    req.Context = rctx.ctx;

    respWriter w(*c, req.Method == "HEAD", req.VersionMajor == 1 && req.VersionMinor == 0, [this, c = c.get()] {
      {
        std::lock_guard l(mu_);
        c->hijacked = true;
        addBuffered(-int64_t(c->buf.size()));
        conns_.erase(c);
      }
      if (cfg_.ConnStateHook) cfg_.ConnStateHook(c->fd.get(), ConnState::kHijacked);
      // The hold gets a count of its own, added before serveConn gives up the connection's, so the
      // total does not touch zero in between. The pointer owns nothing; its deleter just takes the
      // count back when the last copy goes.
      active_loops_.fetch_add(1);
      return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { active_loops_.fetch_sub(1); });
    }, [&](size_t limit) { return readBody(io, body, limit, cfg_.IdleTimeout); });
    if (!keep) w.closeAfter();
    if (cfg_.Handler) cfg_.Handler(w, req);
    w.stopWatch();
    rctx.cancel();
    // A body the handler left unread stands between this request and the next.
    if (!body.consumed) w.closeAfter();
    // endConn is skipped because the hijack callback already removed the connection and its
    // descriptor has a new owner.
    if (w.hijacked()) {
      active_loops_.fetch_sub(1);
      return;
    }
    if (!w.finish()) break;
  }
  endConn(*c);
}

// Lets running requests finish and waits until conns_ is empty. Hijacked connections are not
// waited for, as they have left conns_. If ctx ends first, its error is returned and the remaining
// connections are left running.
base::Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard l(mu_);
    shutting_ = true;
    ls.swap(listeners_);
    // Connections waiting for a request to begin end now.
    for (auto& [p, c] : conns_) {
      if (c->wait && c->waitEndsAtShutdown) c->wait->Cancel();
    }
  }
  base::Error err;
  for (auto& l : ls) err = base::Join(err, l->Close());
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (conns_.empty()) return err;
    }
    if (ctx.Done().WaitFor(5ms)) return ctx.Err();
  }
}

// Ends connections without waiting for their requests, and returns before their tasks are done;
// the destructor does that waiting. Request contexts derived from base_ are cancelled as well.
base::Error Server::Close() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard l(mu_);
    shutting_ = true;
    ls.swap(listeners_);
    // shutdown wakes tasks blocked on the socket but leaves the descriptor open, so its number
    // stays valid until the owning task closes it in endConn.
    for (auto& [p, c] : conns_) {
      ::shutdown(c->fd.get(), SHUT_RDWR);
      if (c->wait) c->wait->Cancel();
    }
  }
  base_.cancel();
  base::Error err;
  for (auto& l : ls) err = base::Join(err, l->Close());
  return err;
}

// "GET /x" is split at the first space into method and path; a pattern without a space, such as
// "/x", accepts every method.
void Mux::Handle(std::string_view pattern, Handler h) {
  size_t sp = pattern.find(' ');
  route r;
  if (sp == std::string_view::npos) {
    r.path = std::string(pattern);
  } else {
    r.method = std::string(pattern.substr(0, sp));
    r.path = std::string(pattern.substr(sp + 1));
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

// Paths are compared exactly and the first matching route in order of registration wins. A path
// that matches only under other methods gives 405 with those methods listed, for example "GET,
// POST"; an unknown path gives 404.
void Mux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::vector<std::string> allowed;
  for (const auto& rt : routes_) {
    if (rt.path != r.Path) continue;
    if (rt.method.empty() || rt.method == r.Method) {
      rt.handler(w, r);
      return;
    }
    allowed.push_back(rt.method);
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    WriteJSONError(w, 405, "method " + r.Method + " is not allowed on " + r.Path + ": use " + allow);
    return;
  }
  WriteJSONError(w, 404, "no route for " + r.Path);
}

// The text passes through AppendString because it can contain parts of the request, such as its
// path. Headers and status are set before Write, which may send the head; if a status was set
// earlier, that one stays.
void WriteJSONError(ResponseWriter& w, int status, std::string_view text) {
  std::string body = "{\"error\":";
  base::json::AppendString(body, text);
  body += "}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace internal::httpserver
