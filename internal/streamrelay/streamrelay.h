// Joining socket connections to data streams, byte for byte in both
// directions.
//
// A half-close on one side becomes a half-close on the other; a failure on
// either side aborts the stream and resets the connection, so neither end
// ever mistakes a broken relay for a finished one. Two halves:
//
//   - Listener accepts connections on a TCP address or a Unix socket and asks
//     an open function for one stream per connection (as ssh -R does);
//   - Dialer is handed one stream at a time and connects it to a fixed
//     target (as ssh -L does).
//
//   JOV_ASSIGN_OR_RETURN(auto l, streamrelay::Listen(addr, "", 64, {}, open));
//   base::Go([&] { (void)l->Serve(ctx); });
//   ...
//   (void)l->Close();
//
// The package knows nothing of blocks or tickets: a stream is anything that
// offers the Stream operations, and the optional capabilities below are
// found at run time with dynamic_cast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/net/addrport.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/session/readcanceler.h"

namespace internal::unixsocket {
class Listener;
}

namespace internal::streamrelay {

// The data-stream side of a relay. Reading and writing run on two tasks at
// once.
class Stream {
 public:
  virtual ~Stream() = default;
  // Half-closes the stream: the far end reads end of input after everything
  // written so far. base::ErrUnsupported when the stream cannot.
  virtual base::Error CloseWrite() = 0;
  // base::ErrEOF at the end of input (an ordinary end, not a failure).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Optional: a signal that fires once, when the stream has ended, and why
// (nil for an orderly end).
class Ender {
 public:
  virtual ~Ender() = default;
  virtual base::SignalView Done() const = 0;
  virtual base::Error Err() const = 0;
};

// Optional: abandons a read in progress, with the reason; the first step of
// every abort.
using ReadCanceler = ::internal::session::ReadCanceler;

// Optional: ends the stream abnormally.
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual base::Error Abort() = 0;
};

// Optional: ends the stream; used in an abort when there is no Abort, and
// after an orderly relay.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// The error of a Unix-socket path in a build without Unix sockets. Kept for
// the vocabulary callers share; this build never produces it. It matches
// base::ErrUnsupported.
class unsupportedError final : public base::ErrorNode {
 public:
  std::string message() const override { return "Unix sockets are not supported on Windows"; }
  bool is(const base::Error& target) const override;
};

// Unix-socket listening failures, tested with base::Is.
inline constexpr base::Sentinel ErrNotSocket{"the path exists and is not a socket"};
inline constexpr base::Sentinel ErrPathTooLong{"the socket path is too long"};
// An operation on a connection after it was closed or reset.
inline constexpr base::Sentinel ErrConnClosed{"use of closed network connection"};
// A connection operation that passed its deadline.
inline constexpr base::Sentinel ErrConnTimeout{"i/o timeout"};

// What a person reads of err where the forward it belongs to is named
// already: the cause a "streamrelay: %w" failure wraps ("listen tcp
// 127.0.0.1:80: permission denied"), whose own chain keeps the socket
// layer's error. Any other error comes back as it is.
base::Error Unprefixed(const base::Error& err);

inline constexpr std::chrono::seconds kDefaultOpenTimeout{30};
inline constexpr std::chrono::seconds kDefaultDialTimeout{30};

// The connection side of a relay: a connected TCP or Unix stream socket.
// Operations may run on several tasks at once; Close and Reset wake every
// blocked operation (which then fails with ErrConnClosed) before the
// descriptor goes, so its number is never reused under a reader.
class relayConn {
 public:
  // Takes a connected stream socket; makes it non-blocking.
  explicit relayConn(base::Fd fd);
  ~relayConn();
  relayConn(const relayConn&) = delete;
  relayConn& operator=(const relayConn&) = delete;

  // base::ErrEOF at the peer's end of input.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes everything or fails.
  base::Error Write(std::span<const uint8_t> data);
  // shutdown(SHUT_WR): the peer reads end of input (for TCP, a FIN).
  base::Error CloseWrite();
  base::Error Close();
  // Closes so that the peer sees a reset: for TCP a linger time of zero
  // first, so that the close sends RST and not FIN.
  void Reset();

  // Invalid for a Unix socket.
  base::AddrPort LocalAddr() const;
  base::AddrPort RemoteAddr() const;
  bool IsTCP() const { return tcp_; }
  // Operations that start after the deadline, or wait past it, fail with
  // ErrConnTimeout; a zero time point removes it. An operation already
  // waiting keeps the deadline it started with.
  void SetDeadline(std::chrono::steady_clock::time_point t);

 private:
  base::Error wait(short events);
  base::Error closeWith(bool reset);

  base::Fd fd_;
  base::Fd wake_;  // eventfd raised by Close and Reset
  bool tcp_ = false;
  base::AddrPort local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};  // steady clock, 0 for none
  std::mutex close_mu_;
  std::atomic<int> users_{0};  // operations inside the descriptor
  std::condition_variable_any idle_;
  std::mutex idle_mu_;
};

// The open function of a Listener: one stream for the connection from peer
// (the zero AddrPort for a Unix socket).
using OpenFunc = std::function<base::Result<StreamPtr>(const base::Context& ctx, base::AddrPort peer)>;

// What a listener is bound to: an address or a socket path.
struct Addr {
  base::AddrPort ip;  // invalid for a Unix socket
  std::string path;   // empty for TCP
  std::string String() const { return ip.IsValid() ? ip.String() : path; }
};

class netListener;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Addr Address() const;
  std::string AddrString() const { return Address().String(); }
  // Accepts and relays until ctx ends, Close runs or accepting fails; once
  // only. Returns after every connection it accepted has finished, with the
  // listener closed.
  base::Error Serve(const base::Context& ctx);
  // Closes the listening socket once; every call returns the first result.
  // Closing while Serve runs aborts every relay and every pending open.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(base::AddrPort addr, const std::string& path, int maxConns,
                                                        std::chrono::nanoseconds openTimeout, OpenFunc open);
  Listener() = default;
  void handle(const base::Context& ctx, std::shared_ptr<relayConn> conn);

  std::unique_ptr<netListener> ln_;
  OpenFunc open_;
  std::chrono::nanoseconds openTimeout_{};
  base::Error timedOut_;
  base::Chan<bool> slots_{1};
  std::atomic<bool> served_{false};
  std::once_flag closeOnce_;
  base::Signal closed_;
  base::Error closeErr_;
};

// Listens on addr (TCP, exactly that address; port 0 picks one) or on the
// Unix socket path; exactly one of them. openTimeout 0 is 30 seconds.
//
// A path: missing parents are made 0700 and the socket is 0600 from the
// start; a stale socket (nothing listens) is replaced; a live one fails with
// EADDRINUSE; any other file fails with ErrNotSocket and is left alone; a
// path too long for a socket fails with ErrPathTooLong. The socket file is
// removed at close while it is still this listener's.
base::Result<std::unique_ptr<Listener>> Listen(base::AddrPort addr, const std::string& path, int maxConns,
                                               std::chrono::nanoseconds openTimeout, OpenFunc open);

class Dialer {
 public:
  // Dials the target for this one stream and relays until both sides have
  // ended. A failed dial aborts the stream and returns the failure. Any
  // number of calls may run at once.
  base::Error Serve(const base::Context& ctx, const StreamPtr& s) const;

  const std::string& Network() const { return network_; }
  // "host:port" ("[::1]:22"), or the socket path.
  const std::string& Target() const { return target_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  friend base::Result<Dialer> NewDialer(const std::string& host, uint16_t port, const std::string& path,
                                        std::chrono::nanoseconds timeout);
  base::Result<base::Fd> dial(const base::Context& ctx) const;

  std::string network_;  // "tcp" or "unix"
  std::string target_;
  std::string host_;
  uint16_t port_ = 0;
  std::chrono::nanoseconds timeout_{};
};

// A dialer for host and port, or for a Unix socket path; timeout 0 is 30
// seconds. Nothing is dialed yet, so the target need not listen.
base::Result<Dialer> NewDialer(const std::string& host, uint16_t port, const std::string& path,
                               std::chrono::nanoseconds timeout);

// Relays between conn and s until both directions have ended, or until the
// first failure, which resets conn and aborts s. Nil after an orderly end.
base::Error relay(const base::Context& ctx, std::shared_ptr<relayConn> conn, StreamPtr s);

// Aborts a stream: CancelRead(err) when offered, then Abort, or else Close.
void abortStream(const StreamPtr& s, const base::Error& err);

}  // namespace internal::streamrelay
