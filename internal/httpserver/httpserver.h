// The server's own HTTP/1.1 server: every listener's connections are served
// through it, on a task per connection while it has bytes to handle. A
// connection that waits for its next bytes (a request to begin, or the rest
// of a head) holds no task: it waits on the process's I/O loop.
//
// Each connection gets its context from the ConnContext hook, which runs on
// the connection's own task, so a slow hook (a who-is lookup) never holds
// up the accept loop. The request head must arrive whole within the header
// timeout and fit in the header limit (431 and a close otherwise); between
// requests a connection may stay silent for the idle timeout. A handler
// reads a request's body only by ReadBody, up to a limit it names; a body
// left unread ends its connection after the answer. A handler's
// "Connection: close" ends the connection after its answer, and Abort ends
// it without any answer. Hijack hands the socket over together with the
// bytes already read past the head.
//
//   httpserver::Server srv({.Handler = mux.Handler()});
//   base::Go([&] { (void)srv.Serve(listener); });
//   ...
//   (void)srv.Shutdown(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace internal::httpserver {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kDefaultReadHeaderTimeout = 10s;
inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = 120s;
inline constexpr size_t kDefaultMaxHeaderBytes = 64 << 10;
// The pause after an accept that failed for want of descriptors or memory,
// doubled at each failure in a row up to the most.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin = 5ms;
inline constexpr std::chrono::milliseconds kAcceptBackoffMax = 500ms;
// The most a connection reads from its socket at once.
inline constexpr size_t kReadBuffer = 4096;

// Serve after Shutdown or Close.
inline constexpr base::Sentinel ErrServerClosed{"http: Server closed"};
inline constexpr base::Sentinel ErrHijacked{"http: connection has been hijacked"};
inline constexpr base::Sentinel ErrNotHijackable{"http: response writer does not support hijacking"};
inline constexpr base::Sentinel ErrBodyTooLarge{"http: request body too large"};
inline constexpr base::Sentinel ErrAborted{"http: request aborted"};

// Header fields in arrival (or setting) order, names as given.
struct Header {
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first value of name (compared without case), or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces every field named name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { Fields.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name);
};

struct Request {
  // The connection's context with the request's life: it ends when the
  // handler returns or the connection drops.
  base::Context Context;
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the target without its query
  int VersionMajor = 1;
  int VersionMinor = 1;
  std::string Host;
  std::string RemoteAddr;  // "@" for an unnamed Unix peer
  httpserver::Header Header;
  // The request announced a body (which is left unread).
  bool HasBody = false;
};

// The socket of a hijacked connection and the bytes read past the head.
struct Hijacked {
  base::Fd Conn;
  std::string Buffered;
  // While some copy of it is held, the server counts the connection among
  // its own, as it does while the handler runs: a handler that leaves the
  // connection to go on without it keeps this with the connection, and
  // the server's end waits for both.
  std::shared_ptr<void> Hold;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields, until the head is written.
  virtual httpserver::Header& Header() = 0;
  // Sets the status; the head goes out with the first body bytes, a Flush
  // or the handler's return. Later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Flush() = 0;
  // Takes the connection over; only before anything was written.
  virtual base::Result<Hijacked> Hijack() = 0;
  // The request's whole body (Content-Length or chunked), at most limit
  // bytes; ErrBodyTooLarge past it, and the connection then ends after the
  // answer. Empty for a request without one or once it was read.
  virtual base::Result<std::string> ReadBody(size_t limit) {
    (void)limit;
    return base::Unexpected(base::New("http: this response writer cannot read a request body"));
  }
  // Drops the connection without any response byte (nothing more is
  // written, even what was written before the head went out).
  virtual void Abort() {}
  // Closes when the client hangs up while the handler runs (for handlers
  // that wait long, such as a long poll); never closes by default.
  virtual base::SignalView PeerGone() { return {}; }
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// One request head, read from a connection's bytes as they arrive.
class HeadParser {
 public:
  explicit HeadParser(size_t max_header_bytes);
  ~HeadParser();
  HeadParser(const HeadParser&) = delete;
  HeadParser& operator=(const HeadParser&) = delete;

  enum class State { kNeedMore, kDone, kTooLarge, kBad };
  // Takes from the front of buf what belongs to the head; what is left is
  // not the head's (the body or the next request) once kDone. buf never
  // holds more than the limit and one more read while kNeedMore.
  State Feed(std::string& buf);
  // After kDone: the request's method, target, path, version, header and
  // HasBody (Context, Host and RemoteAddr are the caller's to set).
  Request Take();
  // After kDone: whether the connection may carry another request.
  bool KeepAlive() const;
  // After kDone: the request's own wish to keep the connection (HTTP/1.1
  // and no "Connection: close"), whatever its body.
  bool WantsKeepAlive() const;
  // After kDone: the body's framing.
  bool Chunked() const;
  std::optional<uint64_t> ContentLength() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A chunked request body, read as a connection's bytes arrive.
class ChunkedReader {
 public:
  explicit ChunkedReader(size_t limit) : limit_(limit) {}
  enum class State { kNeedMore, kDone, kTooLarge, kBad };
  // Takes from the front of buf what belongs to the body (framing and
  // trailer included); once kDone what is left is not the body's. A size
  // line or trailer line longer than 4096 bytes is kBad.
  State Feed(std::string& buf);
  // The data read so far: at most the limit.
  const std::string& Body() const { return body_; }

 private:
  enum class phase { kSize, kData, kDataEnd, kTrailer, kDone };
  size_t limit_;
  phase phase_ = phase::kSize;
  uint64_t left_ = 0;
  std::string body_;
};

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };
std::string_view ConnStateName(ConnState s);

// What a server accepts connections from.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<base::Fd> Accept(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
};

struct Config {
  httpserver::Handler Handler;
  // Per connection, on its own task, before its first request.
  std::function<base::Context(const base::Context& ctx, const base::Fd& conn)> ConnContext;
  // Every change of a connection's state; the int is the descriptor.
  std::function<void(int fd, ConnState state)> ConnStateHook;
  std::chrono::nanoseconds ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  std::chrono::nanoseconds IdleTimeout = kDefaultIdleTimeout;
  size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;
  // The parent of every connection's context; Close ends it.
  base::Context BaseContext;
  base::Logger Logger;
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails or the server shuts down; then
  // ErrServerClosed. The server closes the listener when it shuts down.
  base::Error Serve(std::shared_ptr<Listener> listener);
  // Closes the listeners and idle connections and waits until the active
  // ones end, or gives ctx's error when it ends first.
  base::Error Shutdown(const base::Context& ctx);
  // Closes the listeners and every connection at once.
  base::Error Close();

  // Bytes that connections hold read but not yet handled, now and at most.
  int64_t BufferedBytes() const { return buffered_.load(); }
  int64_t MaxBufferedBytes() const { return max_buffered_.load(); }
  // Live connections (hijacked ones excluded).
  size_t Connections() const;

  struct conn;

 private:
  void serveConn(std::shared_ptr<conn> c);
  // Waits for c's next bytes without a task, until c's deadline; false
  // (and no wait) when the wait would end at shutdown and that has begun.
  bool park(const std::shared_ptr<conn>& c, bool endsAtShutdown);
  void endConn(conn& c);
  void setState(conn& c, ConnState s);
  void addBuffered(int64_t n);
  friend struct connIO;

  Config cfg_;
  base::Cancelable base_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<conn*, std::shared_ptr<conn>> conns_;
  bool shutting_ = false;
  std::atomic<int64_t> buffered_{0};
  std::atomic<int64_t> max_buffered_{0};
  std::atomic<int> active_loops_{0};
};

// Routes by exact path; each route names its method ("GET /api/help").
// A known path with another method answers 405 with Allow; an unknown path
// 404 with a JSON error body.
class Mux {
 public:
  void Handle(std::string_view pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<route> routes_;
};

// Answers status with {"error": text} as application/json.
void WriteJSONError(ResponseWriter& w, int status, std::string_view text);
// The reason phrase of a status ("Not Found"); "status N" when unknown.
std::string_view StatusText(int status);

}  // namespace internal::httpserver
