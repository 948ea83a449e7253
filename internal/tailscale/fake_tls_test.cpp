/*
 * Serves TLS on loopback inside a test and offers a client to talk to it. One TestCertificate goes
 * to both sides: the listener loads its certificate and key, and the client trusts that
 * certificate. Accept drives the handshake, hands its caller one end of a socket pair and starts a
 * thread that copies bytes between the other end and the TLS stream. Close marks the listener
 * closed, sets the stop flag and joins those threads. The tests run this path with a matching and
 * a mismatching host name.
 */
#include "internal/tailscale/fake_tls_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace internal::tailscale::testing {

namespace {

// The writer reports success with 1, as OpenSSL's PEM functions do; another result leaves the text
// empty. The bytes are copied before BIO_free because BIO_get_mem_data only lends a pointer into
// the BIO's buffer.
std::string pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (write(bio) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// ERR_get_error removes the oldest entry from the calling thread's queue, so this belongs on the
// thread whose OpenSSL call failed, and a second call reports the next entry.
std::string sslError(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Waits for fd to be ready for events, up to ms; false on time-out or stop.
bool waitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  // Hang-ups and errors count as ready too, since poll reports them unasked; the caller's next
  // operation on fd finds out which it was.
  return rc > 0;
}

// One TLS connection relayed to a socket pair.
void relay(SSL* ssl, int tcp, int plain, const std::atomic<bool>& stop) {
  char buf[16384];
  bool open = true;
  while (open && !stop.load()) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {plain, POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted do not make tcp readable, so poll is skipped while
    // some are pending; both revents then stay 0 and this pass serves only the TLS side. The 100
    // ms limit lets an idle relay notice stop.
    if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) <= 0) continue;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || SSL_pending(ssl) > 0) {
      // Drains the TLS side until OpenSSL would block. This relies on tcp being non-blocking, as
      // Accept makes it; on a blocking socket SSL_read would hang here and starve the plain side.
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (::send(plain, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
          continue;
        }
        int e = SSL_get_error(ssl, n);
        // The two WANT results only mean that the socket has nothing to give or take yet. Anything
        // else, the peer's close notice included, ends the relay.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
        break;
      }
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::read(plain, buf, sizeof buf);
      // Zero means that the holder of the other end closed it, which must end the TLS stream as
      // well.
      if (n <= 0) {
        open = false;
        break;
      }
      int done = 0;
      while (done < n && !stop.load()) {
        // After a WANT result OpenSSL expects the same buffer and length again. done moves only on
        // success, so the retry repeats its arguments exactly.
        int w = SSL_write(ssl, buf + done, static_cast<int>(n - done));
        if (w > 0) {
          done += w;
          continue;
        }
        int e = SSL_get_error(ssl, w);
        if (e == SSL_ERROR_WANT_WRITE) {
          waitFd(tcp, POLLOUT, 100);
        } else if (e == SSL_ERROR_WANT_READ) {
          waitFd(tcp, POLLIN, 100);
        } else {
          open = false;
          break;
        }
      }
    }
  }
  (void)SSL_shutdown(ssl);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves tcp open and it is closed
  // separately.
  SSL_free(ssl);
  ::close(tcp);
  ::shutdown(plain, SHUT_RDWR);
  ::close(plain);
}

// Owns the context and the listening descriptor it is given. mu_ makes adding a relay and closing
// exclude each other: a thread is added only while the listener is open, and Close takes the whole
// list under the same lock.
class loopbackTLSListener final : public server::lifecycle::NetListener {
 public:
  loopbackTLSListener(SSL_CTX* ctx, int fd, std::string addr) : ctx_(ctx), fd_(fd), addr_(std::move(addr)) {}
  ~loopbackTLSListener() override {
    (void)Close();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    for (;;) {
      if (closed_.IsClosed()) return base::Unexpected(base::New("use of closed network connection"));
      if (ctx.IsDone()) return base::Unexpected(ctx.Err());
      // Waiting in 50 ms slices lets the loop come back to check for Close and for the end of ctx.
      if (!waitFd(fd_, POLLIN, 50)) continue;
      // The flags apply to the new connection, not to fd_. Non-blocking mode lets the handshake
      // keep its deadline instead of hanging inside OpenSSL.
      int tcp = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (tcp < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, tcp);
      if (!handshake(ssl, tcp)) {
        SSL_free(ssl);
        ::close(tcp);
        continue;  // a client that failed the handshake is no listener failure
      }
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SSL_free(ssl);
        ::close(tcp);
        return base::Unexpected(base::New("socketpair failed"));
      }
      std::lock_guard lock(mu_);
      // Close may have run during the handshake. Without this second check under mu_, a thread
      // could join the list after Close had emptied it, and destroying a joinable std::thread
      // terminates the process.
      if (closed_.IsClosed()) {
        SSL_free(ssl);
        ::close(tcp);
        ::close(pair[0]);
        ::close(pair[1]);
        return base::Unexpected(base::New("use of closed network connection"));
      }
      // From here the relay releases ssl, tcp and pair[1] itself, while the caller owns pair[0].
      relays_.emplace_back([ssl, tcp, plain = pair[1], this] { relay(ssl, tcp, plain, stop_); });
      return base::Fd(pair[0]);
    }
  }

  base::Error Close() override {
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      // A repeated Close, such as the destructor's after an explicit one, succeeds without doing
      // anything.
      if (closed_.IsClosed()) return {};
      closed_.Close();
      stop_.store(true);
      // Moving the threads to a local list lets the joins run without mu_, so an Accept that needs
      // the lock meanwhile can see the closed state and return.
      relays.swap(relays_);
    }
    for (std::thread& t : relays) t.join();
    // The socket itself closes with the object, so that an Accept still
    // polling it never meets a reused descriptor.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  // The five seconds cover the whole handshake, not each step, and the 50 ms waits let Close cut
  // it short. Accept runs this itself, so the next client waits in the backlog until it ends.
  bool handshake(SSL* ssl, int tcp) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !closed_.IsClosed()) {
      int rc = SSL_accept(ssl);
      if (rc == 1) return true;
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_WANT_READ) {
        waitFd(tcp, POLLIN, 50);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        waitFd(tcp, POLLOUT, 50);
      } else {
        return false;
      }
    }
    return false;
  }

  SSL_CTX* ctx_;
  const int fd_;
  const std::string addr_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::atomic<bool> stop_{false};
  base::Signal closed_;
};

}  // namespace

// Subject and issuer are the same name and the key signs its own certificate, so a client needs
// just this one certificate in its trust store.
TestCertificate MakeTestCertificate(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero: 2 means version 3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts a minute in the past, so the certificate is already valid when a test uses it
  // at once.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  // The DNS entry is what the client's host name check matches; CA:TRUE marks the certificate as
  // one that may issue, here itself.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so ext still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  TestCertificate out{name, pemOf([x](BIO* b) { return PEM_write_bio_X509(b, x); }),
                      pemOf([key](BIO* b) {
                        return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                      })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenLoopbackTLS(const TestCertificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = x != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to both objects, so these are dropped on success and
  // failure alike; both free functions accept null.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) {
    std::string why = sslError("loading the test certificate");
    SSL_CTX_free(ctx);
    return base::Unexpected(base::New(why));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
    return base::Unexpected(base::New("listening on 127.0.0.1 failed"));
  }
  return std::make_unique<loopbackTLSListener>(ctx, fd, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
}


tlsTestClient::~tlsTestClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Call it once per object, since what it creates is released by the destructor. A failure may
// leave later members unset, which the destructor allows for.
bool tlsTestClient::dial(const std::string& addr, const TestCertificate& cert, const std::string& host) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  BIO* b = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), x);
  X509_free(x);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, host.c_str());
  // The line above merely tells the server which name is wanted. This one makes verification
  // compare the name with the certificate, and with SSL_VERIFY_PEER a mismatch fails the
  // handshake.
  SSL_set1_host(ssl_, host.c_str());
  return SSL_connect(ssl_) == 1;
}

bool tlsTestClient::send(std::string_view data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// One read gives at most 4096 bytes, so a longer message takes several calls.
std::string tlsTestClient::receive() {
  char buf[4096];
  int n = SSL_read(ssl_, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string readSome(int fd) {
  if (!waitFd(fd, POLLIN, 5000)) return "";
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---------------------------------------------------------------- the fake's own tests

namespace {

TEST(LoopbackTLS, RelaysPlainBytesOfAVerifiedConnection) {
  const TestCertificate cert = MakeTestCertificate("studio.tail.ts.net");
  auto ln = ListenLoopbackTLS(cert);
  ASSERT_TRUE(ln) << ln.error().message();
  // Accept needs its own thread because dial blocks until the server side has done its part of the
  // handshake.
  auto accepted = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto fd = (*ln)->Accept(ctx);
    cancel();
    return fd;
  });
  tlsTestClient client;
  ASSERT_TRUE(client.dial((*ln)->Addr(), cert, cert.name));
  ASSERT_TRUE(client.send("ping\n"));
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(readSome(conn->get()), "ping\n");
  ASSERT_EQ(::write(conn->get(), "pong\n", 5), 5);
  EXPECT_EQ(client.receive(), "pong\n");
  // The plain side's end reaches the client as the end of the stream.
  conn->Reset();
  EXPECT_EQ(client.receive(), "");
  EXPECT_FALSE((*ln)->Close());
}

TEST(LoopbackTLS, AClientExpectingAnotherNameRefusesTheCertificate) {
  const TestCertificate cert = MakeTestCertificate("studio.tail.ts.net");
  auto ln = ListenLoopbackTLS(cert);
  ASSERT_TRUE(ln) << ln.error().message();
  // The refused handshake is no accepted connection: Accept goes on
  // waiting until the listener closes.
  auto waiting = std::async(std::launch::async, [&] { return (*ln)->Accept(base::Background()); });
  tlsTestClient client;
  EXPECT_FALSE(client.dial((*ln)->Addr(), cert, "other.tail.ts.net"));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Accept was given a context without a deadline, so Close has to come before waiting.get(),
  // which would otherwise block.
  EXPECT_FALSE((*ln)->Close());
  EXPECT_FALSE(waiting.get());
}

}  // namespace

}  // namespace internal::tailscale::testing
