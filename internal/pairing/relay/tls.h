// A TLS stream over a TCP socket that one thread may read while another
// writes, and that any thread may close to wake both. The relay links of the
// server end and the device, and the test relay, all stand on it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/sync/context.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace internal::pairing::relay {

class TLSConn final : public base::Reader, public base::Writer, public std::enable_shared_from_this<TLSConn> {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port and checks the certificate: an IP literal against
  // the certificate's IP addresses, a name against its names (and sent as
  // SNI). rootsPEM empty: the system's roots, which honour SSL_CERT_FILE.
  static base::Result<std::shared_ptr<TLSConn>> Dial(const base::Context& ctx, const std::string& host, int port,
                                                     const std::string& rootsPEM);
  // The server side of an accepted socket, handshake included.
  static base::Result<std::shared_ptr<TLSConn>> Accept(const base::Context& ctx, SSL_CTX* sctx, base::Fd fd);
  // An SSL_CTX for a server with this certificate and key (PEM).
  static base::Result<SSL_CTX*> ServerContext(const std::string& certPEM, const std::string& keyPEM);

  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;
  ~TLSConn() override;

  // At the end of the stream: {0, ErrEOF}; after Close: ErrFileClosed; past
  // the read deadline: ErrIOTimeout.
  base::IOResult Read(std::span<char> buf) override;
  // Whole writes; concurrent writers are serialised.
  base::IOResult Write(std::string_view data) override;

  // One attempt that never waits, for a caller with its own readiness loop:
  // want is POLLIN or POLLOUT when the call must be made again, with the
  // same bytes for a write, once the socket is ready for it.
  struct Attempt {
    size_t n = 0;
    short want = 0;
    base::Error err;
  };
  Attempt TryRead(std::span<char> buf);
  // Whether TLS holds bytes read from the socket and not yet given out (a
  // record, or the start of one); when it holds none, the next read waits
  // for the socket.
  bool Buffered();
  Attempt TryWrite(std::string_view data);
  // Readable once Close has been called; the caller must not read it.
  int closeFd() const { return wake_.get(); }

  // A read still waiting at t fails with ErrIOTimeout; max() clears it.
  void SetReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point t) { writeDeadline_.store(t.time_since_epoch().count()); }

  // Ends the stream at once: blocked reads and writes return, the peer sees
  // the end. Any thread, any number of times.
  void Close();
  bool Closed() const { return closed_.load(); }
  // Closed once Close has been called.
  base::SignalView ClosedSignal() const { return closedSig_; }

  // Closes the stream when ctx ends before the returned handle is stopped.
  base::AfterFuncHandle CloseOnDone(const base::Context& ctx);

  int fd() const { return fd_.get(); }

 private:
  TLSConn(base::Fd fd, SSL* ssl);
  // Waits for the socket to be ready (events of poll) or the stream to close.
  base::Error wait(short events, const std::atomic<int64_t>& deadline);
  base::Error handshake(const base::Context& ctx, bool client);
  base::Error sslError(int ret, int err, const char* what);

  base::Fd fd_;
  base::Fd wake_;  // an eventfd written by Close
  SSL* ssl_;
  std::mutex sslMu_;    // each SSL call
  std::mutex writeMu_;  // each whole Write
  std::atomic<bool> closed_{false};
  base::Signal closedSig_;
  std::atomic<int64_t> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<int64_t> writeDeadline_{Clock::time_point::max().time_since_epoch().count()};
};

// Connects TCP to host:port within ctx (the first address that answers).
base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, int port);

}  // namespace internal::pairing::relay
