/*
 * Runs OpenSSL over a nonblocking TCP socket and gives it the feel of a blocking stream. Dial and
 * Accept each make an SSL, wrap it in a TLSConn, put the socket under it and drive the handshake.
 * Read and Write then try the SSL call under sslMu_ and, when OpenSSL wants the socket ready, drop
 * that lock and sleep in wait, so a sleeping reader never holds up a writer. TryRead and TryWrite
 * make the same calls but hand the wanted poll event back. Close sets closed_ before it wakes the
 * sleepers, and the loops look at closed_ before they go on.
 */
#include "internal/pairing/relay/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/io/deadline.h"
#include "base/openssl/openssl.h"

namespace internal::pairing::relay {

namespace {

using Clock = TLSConn::Clock;

// Takes the oldest error of this thread's queue and drops the rest. The queue must be left empty
// because SSL_get_error looks at it too, and a stale entry would make a later call look failed.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The static runs the setup once, even with several threads arriving together. Both callers ask
// Loadable first.
void initOpenSSL() {
  static const bool ok = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ok;
}

// One client context per set of roots: loading the system's roots is the
// slow part of making one, and a relay link is made every few seconds at most.
base::Result<SSL_CTX*> clientContext(const std::string& rootsPEM) {
  // Held while the roots load as well, so two first dials with the same roots build one context
  // between them. The cache keeps ownership of what it returns; callers must not free it.
  static std::mutex mu;
  static std::map<std::string, SSL_CTX*>* cache = new std::map<std::string, SSL_CTX*>;
  std::lock_guard lock(mu);
  if (auto it = cache->find(rootsPEM); it != cache->end()) return it->second;
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kSsl, &why)) {
    return base::Unexpected(base::Errorf("setting up TLS: {}", why));
  }
  initOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops TCP without a TLS close_notify then reads as the end of the stream, which
  // sslError turns into ErrEOF.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Makes the client's handshake fail when the chain does not verify; handshake then asks for the
  // verify result to word the error.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ok = true;
  if (rootsPEM.empty()) {
    ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  } else {
    // Roots given by the caller replace the system's, they do not add to them.
    BIO* bio = BIO_new_mem_buf(rootsPEM.data(), int(rootsPEM.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // Ends at the first read that yields no certificate, which is also how the end of the text
    // shows. That last read leaves an error queued, hence the clearing below. The store takes its
    // own reference, so x is freed each time round.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, x) == 1;
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
    // One certificate added is enough; text with none is an error here rather than a puzzling
    // handshake failure later.
    ok = added > 0;
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return base::Unexpected(base::Errorf("setting up TLS: no usable root certificates"));
  }
  // With 17 contexts held, the next miss empties the table and stores only the new one.
  // Connections already made keep their context alive, since each SSL holds a reference to it.
  if (cache->size() > 16) {  // tests make a root each; keep the table small
    for (auto& [k, v] : *cache) SSL_CTX_free(v);
    cache->clear();
  }
  cache->emplace(rootsPEM, ctx);
  return ctx;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Turns a steady-clock count into a timeout for poll: -1 (no limit) for max(), 0 once it has
// passed. Rounding up matters: 0.3 ms left gives 1, where 0 would make wait spin until the
// deadline. The cap of 60000 ms is harmless because wait loops and computes the rest anew.
int pollTimeout(int64_t deadline) {
  if (deadline == Clock::time_point::max().time_since_epoch().count()) return -1;
  auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : int(ms);
}

bool pastDeadline(int64_t deadline) {
  return deadline != Clock::time_point::max().time_since_epoch().count() &&
         Clock::now() >= Clock::time_point(Clock::duration(deadline));
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; a relay or device that resets its connection must not end
// the process, whatever the program does with that signal. This one sends
// with MSG_NOSIGNAL and leaves everything else to the socket BIO.
int sendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  // A retry flag left from an earlier write would make a real failure look like
  // SSL_ERROR_WANT_WRITE.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, size_t(len), MSG_NOSIGNAL);
  // Only these errors are worth another try. Any other leaves the flag clear, so SSL_get_error
  // reports SSL_ERROR_SYSCALL and sslError reads errno.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(n);
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    // The descriptor type bit lets OpenSSL find this BIO when it looks for the one that holds a
    // socket.
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "jov socket");
    BIO_meth_set_write(meth, sendNoSignal);
    BIO_meth_set_read(meth, BIO_meth_get_read(sock));
    BIO_meth_set_puts(meth, BIO_meth_get_puts(sock));
    BIO_meth_set_ctrl(meth, BIO_meth_get_ctrl(sock));
    BIO_meth_set_create(meth, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(meth, BIO_meth_get_destroy(sock));
    return meth;
  }();
  return m;
}

// Puts the socket under ssl, read and written through socketMethod.
bool attach(SSL* ssl, int fd) {
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return false;
  // BIO_NOCLOSE because the descriptor belongs to TLSConn::fd_; freeing the SSL must not close it.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // Hands the BIO to ssl. One reference covers both directions when they are the same BIO, so
  // there is nothing to free here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// Nonblocking mode is what the whole class rests on: SSL calls run under sslMu_, and one that
// slept in the kernel would keep the other direction out. TCP_NODELAY sends small messages without
// waiting for earlier ones to be acknowledged.
void tuneSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Tries the addresses in the order getaddrinfo gives them, one after another, and reports the last
// failure if none connects. The socket comes back nonblocking and close-on-exec.
base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, int port) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(base::Errorf("looking up {}: {}", host, gai_strerror(rc)));
  }
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    base::Fd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = base::Errorf("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the usual answer of a nonblocking connect; 0 means it connected at once and
    // the wait below is skipped.
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::Errorf("connecting to {}:{}: {}", host, port, std::strerror(errno));
      continue;
    }
    if (rc != 0) {
      // Wait for the connection, waking every 50 ms to look at ctx: a dial
      // is rare enough that this costs nothing.
      int err = 0;
      for (;;) {
        if (ctx.IsDone()) {
          freeaddrinfo(res);
          return base::Unexpected(base::Cause(ctx));
        }
        pollfd p{fd.get(), POLLOUT, 0};
        int n = poll(&p, 1, 50);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          socklen_t len = sizeof err;
          // Being writable says only that the attempt is over. SO_ERROR tells how: 0 for
          // connected, or a code such as ECONNREFUSED, which moves on to the next address.
          getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
      if (err != 0) {
        last = base::Errorf("connecting to {}:{}: {}", host, port, std::strerror(err));
        continue;
      }
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  if (!last) last = base::Errorf("connecting to {}:{}: no address", host, port);
  return base::Unexpected(last);
}

// Takes ownership of both the socket and ssl. eventfd may fail here without failing the
// connection; wait makes up for it by polling in short turns.
TLSConn::TLSConn(base::Fd fd, SSL* ssl) : fd_(std::move(fd)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ssl_(ssl) {
  tuneSocket(fd_.get());
  // Reading ahead takes several records per read system call; a stream of
  // tunnel bytes is records back to back. Data read ahead is returned by the
  // next SSL_read, so a want-read still means the socket has nothing.
  SSL_set_read_ahead(ssl_, 1);
}

// ssl_ and its BIO go first, while fd_ is still open; the members are destroyed after this body.
TLSConn::~TLSConn() {
  if (ssl_) SSL_free(ssl_);
}

// The result is not cached as the client contexts are: the caller owns it and frees it with
// SSL_CTX_free.
base::Result<SSL_CTX*> TLSConn::ServerContext(const std::string& certPEM, const std::string& keyPEM) {
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kSsl, &why)) {
    return base::Unexpected(base::Errorf("setting up TLS: {}", why));
  }
  initOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  BIO* cb = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  // Reads the first certificate of certPEM and no further ones.
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes in before the key, so that OpenSSL can refuse a key that does not belong
  // to it.
  bool ok = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
  // The context holds its own references by now, and both free functions accept null, so this
  // serves the failed case too.
  X509_free(x);
  EVP_PKEY_free(k);
  if (!ok) {
    SSL_CTX_free(ctx);
    return base::Unexpected(base::Errorf("setting up TLS: the certificate or key is not usable: {}", opensslError()));
  }
  return ctx;
}

base::Result<std::shared_ptr<TLSConn>> TLSConn::Dial(const base::Context& ctx, const std::string& host, int port,
                                                     const std::string& rootsPEM) {
  // Made before connecting, so unusable roots fail without touching the network.
  JOV_ASSIGN_OR_RETURN(SSL_CTX * sctx, clientContext(rootsPEM));
  JOV_ASSIGN_OR_RETURN(base::Fd fd, DialTCP(ctx, host, port));
  SSL* ssl = SSL_new(sctx);
  if (!ssl) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  // A shared_ptr must own the connection before handshake runs, because CloseOnDone uses
  // weak_from_this. From here on it also cleans up on each early return.
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(fd), ssl));
  if (!attach(ssl, c->fd_.get())) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  bool ok;
  // The expected name or address must be set before the handshake, which is where it is checked.
  // An address is not sent as SNI, which carries host names only.
  if (isIPLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return base::Unexpected(base::Errorf("setting up TLS for {}: {}", host, opensslError()));
  if (auto err = c->handshake(ctx, true)) return base::Unexpected(base::Errorf("TLS with {}: {}", host, err));
  return c;
}

// Takes over fd but not sctx: the SSL holds its own reference and the caller keeps its own.
base::Result<std::shared_ptr<TLSConn>> TLSConn::Accept(const base::Context& ctx, SSL_CTX* sctx, base::Fd fd) {
  SSL* ssl = SSL_new(sctx);
  if (!ssl) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(fd), ssl));
  if (!attach(ssl, c->fd_.get())) return base::Unexpected(base::Errorf("setting up TLS: {}", opensslError()));
  JOV_CHECK_ERR(c->handshake(ctx, false));
  return c;
}

// Repeats SSL_connect or SSL_accept until it finishes, waiting between tries. When ctx ends,
// CloseOnDone closes the connection, which breaks the wait; ctx is therefore looked at before each
// error is returned, so the caller gets the cause and not ErrFileClosed.
base::Error TLSConn::handshake(const base::Context& ctx, bool client) {
  auto stop = CloseOnDone(ctx);
  for (;;) {
    int ret, err;
    {
      std::lock_guard lock(sslMu_);
      ret = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      // Must follow the SSL call on the same thread and under the same lock, as it reads the state
      // that call left in ssl_ and in the thread's error queue.
      err = SSL_get_error(ssl_, ret);
    }
    if (ret == 1) break;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto werr = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_)) {
        stop.Stop();
        if (ctx.IsDone()) return base::Cause(ctx);
        return werr;
      }
      continue;
    }
    stop.Stop();
    if (ctx.IsDone()) return base::Cause(ctx);
    if (client) {
      // Asked before the general error, to name the reason, such as an expired or self-signed
      // certificate.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return base::Errorf("the certificate is not trusted: {}", X509_verify_cert_error_string(v));
      }
    }
    return sslError(ret, err, "handshake");
  }
  stop.Stop();
  // ctx may have ended just as the handshake succeeded, with the callback closing the connection;
  // success must not be reported then.
  if (ctx.IsDone()) return base::Cause(ctx);
  return {};
}

base::Error TLSConn::sslError(int ret, int err, const char* what) {
  if (err == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
  if (err == SSL_ERROR_SYSCALL) {
    // Saved first, since later calls may overwrite errno.
    int e = errno;
    ERR_clear_error();
    // A peer that resets or vanishes counts as the end of the stream. The same errors follow from
    // our own Close, and closed_ tells the two apart.
    if (ret == 0 || e == 0 || e == EPIPE || e == ECONNRESET) return closed_ ? base::Error(base::ErrFileClosed) : base::Error(base::ErrEOF);
    return base::Errorf("TLS {}: {}", what, std::strerror(e));
  }
  if (closed_) {
    ERR_clear_error();
    return base::ErrFileClosed;
  }
  return base::Errorf("TLS {}: {}", what, opensslError());
}

// Returns without error when the socket deserves another SSL call, which may still want more. The
// deadline comes by reference and is loaded on each pass, so a change is picked up by a loop
// already running.
base::Error TLSConn::wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_) return base::ErrFileClosed;
    int64_t d = deadline.load();
    if (pastDeadline(d)) return base::ErrIOTimeout;
    // Made while the process had no descriptor free, the connection has no
    // eventfd for Close to wake it with: it looks at closed_ now and then.
    int timeout = pollTimeout(d);
    if (!wake_ && (timeout < 0 || timeout > 50)) timeout = 50;
    // Nobody reads the eventfd, so after Close it stays readable and wakes a reader and a writer
    // alike.
    pollfd p[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: {}", std::strerror(errno));
    }
    // Checked before the socket's events, because the shutdown in Close makes the socket ready as
    // well.
    if (closed_) return base::ErrFileClosed;
    // POLLERR and POLLHUP count too; the SSL call that follows turns them into an error.
    if (n > 0 && p[0].revents) return {};
  }
}

bool TLSConn::Buffered() {
  std::lock_guard lock(sslMu_);
  return SSL_has_pending(ssl_) == 1;
}

base::IOResult TLSConn::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  // A stream of messages that each answer the last is read a record at a
  // time, and the next has usually not come yet: with nothing held back,
  // waiting first spares each message a read that only says "not yet".
  if (!Buffered()) {
    if (auto werr = wait(POLLIN, readDeadline_)) return {0, werr};
  }
  for (;;) {
    if (closed_) return {0, base::ErrFileClosed};
    size_t n = 0;
    int ret, err;
    {
      std::lock_guard lock(sslMu_);
      ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
    }
    if (ret == 1) return {n, {}};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A read may want to write, and a write to read, when TLS has messages of its own to
      // exchange. The event follows err, but the deadline stays that of the caller's direction.
      if (auto werr = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_)) return {0, werr};
      continue;
    }
    return {0, sslError(ret, err, "read")};
  }
}

// Holds writeMu_ from first byte to last, waits included, so that two callers' data never mix. On
// failure n tells how many bytes OpenSSL had accepted. Empty data makes no SSL call.
base::IOResult TLSConn::Write(std::string_view data) {
  std::lock_guard wlock(writeMu_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return {done, base::ErrFileClosed};
    size_t n = 0;
    int ret, err;
    {
      std::lock_guard lock(sslMu_);
      // After a want, done has not moved, so the repeat passes the same pointer and length, as
      // OpenSSL demands of a retried write.
      ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
    }
    if (ret == 1) {
      done += n;
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto werr = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeDeadline_)) return {done, werr};
      continue;
    }
    return {done, sslError(ret, err, "write")};
  }
  return {done, {}};
}

// Three outcomes: n bytes read; want set and nothing read; or err set.
TLSConn::Attempt TLSConn::TryRead(std::span<char> buf) {
  if (closed_) return {0, 0, base::ErrFileClosed};
  size_t n = 0;
  int ret, err;
  {
    std::lock_guard lock(sslMu_);
    ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
  }
  if (ret == 1) return {n, 0, {}};
  if (err == SSL_ERROR_WANT_READ) return {0, POLLIN, {}};
  if (err == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, {}};
  return {0, 0, sslError(ret, err, "read")};
}

// Does not take writeMu_. Between an attempt that returned want and its repeat, the caller must
// let no other write in, or the repeat would not match what OpenSSL has pending.
TLSConn::Attempt TLSConn::TryWrite(std::string_view data) {
  if (closed_) return {0, 0, base::ErrFileClosed};
  size_t n = 0;
  int ret, err;
  {
    std::lock_guard lock(sslMu_);
    ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
  }
  if (ret == 1) return {n, 0, {}};
  if (err == SSL_ERROR_WANT_READ) return {0, POLLIN, {}};
  if (err == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, {}};
  return {0, 0, sslError(ret, err, "write")};
}

void TLSConn::Close() {
  // Only the first call goes on. The flag is set before anything is woken, so whoever wakes finds
  // it set.
  if (closed_.exchange(true)) return;
  // The socket is shut down but not closed: its descriptor number stays taken until the
  // destructor, so a thread still polling it cannot meet a reused one. No lock is needed, so Close
  // never waits for a reader or writer.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  ::shutdown(fd_.get(), SHUT_RDWR);
  closedSig_.Close();
}

base::AfterFuncHandle TLSConn::CloseOnDone(const base::Context& ctx) {
  // A weak reference, so that a pending callback does not keep an abandoned connection alive.
  std::weak_ptr<TLSConn> weak = weak_from_this();
  return base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) c->Close();
  });
}

}  // namespace internal::pairing::relay
