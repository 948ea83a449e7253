/*
 * Runs a scripted HTTP and WebSocket server inside the test process. An accept thread gives each
 * connection a thread, which reads one request, answers it or upgrades it, and then runs the
 * registered handler with a Peer on that same thread. Under TLS that thread only carries bytes,
 * and a second one serves the far end of a socket pair as if it were a plain client. One mutex in
 * Impl guards the handlers, the lists of descriptors, connections and threads, and the stopping
 * flag. The destructor sets that flag, cuts every connection and joins the threads, so handlers
 * must end once their Peer fails.
 */
#include "internal/apitest/apitest.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/text/format.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apitypes/control.h"

namespace internal::apitest {

namespace {

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a vanished client into a false result instead of a SIGPIPE that would end the test
// process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Content-Length lets the client find the end of the body without waiting for the close. A failed
// write is ignored because the callers close the descriptor next anyway.
void answerHTTP(int fd, int status, std::string_view contentType, std::string_view body) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  if (!contentType.empty()) head += fmt::format("Content-Type: {}\r\n", contentType);
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  (void)writeAll(fd, head + std::string(body));
}

// The server side of one WebSocket over the shared WebSocket layer. Reading
// pauses whenever the handler is not inside Read, so pings then go
// unanswered, as they would on a blocking socket nobody reads.
class PeerImpl final : public Peer {
 public:
  PeerImpl(std::shared_ptr<wsconn::Conn> conn, std::string path, std::vector<std::string> offered)
      : conn_(std::move(conn)), path_(std::move(path)), offered_(std::move(offered)) {
    // The callback holds the queue itself, not this object, since the connection may still deliver
    // after the peer is destroyed. Returning false leaves reading paused until Read resumes it.
    conn_->Push([q = q_](base::Result<wsconn::Message> m) {
      std::lock_guard lock(q->mu);
      q->items.push_back(std::move(m));
      q->ready.Close();
      return false;
    });
  }

  const std::vector<std::string>& Offered() const override { return offered_; }
  const std::string& Path() const override { return path_; }

  base::Result<Message> Read() override {
    // The first failure sticks: later calls return it at once instead of waiting on a connection
    // that will deliver nothing more.
    if (err_) return base::Unexpected(err_);
    for (bool resumed = false;; resumed = true) {
      base::Signal ready;
      {
        std::lock_guard lock(q_->mu);
        if (!q_->items.empty()) {
          auto m = std::move(q_->items.front());
          q_->items.pop_front();
          if (!m) {
            // Only a close frame sets the status; a dropped connection leaves it at -1.
            if (auto* c = base::As<wsconn::CloseError>(m.error())) client_close_ = c->Status;
            err_ = m.error();
            return base::Unexpected(err_);
          }
          return Message{m->binary, std::move(m->data)};
        }
        // The new signal is installed under the same lock that found the queue empty. A message
        // arriving between the unlock and the Wait closes this very signal, so the wakeup can't be
        // lost.
        q_->ready = base::Signal();
        ready = q_->ready;
      }
      // Resuming only on the first pass makes one Read ask for one message.
      if (!resumed) conn_->ResumeRead();
      ready.Wait();
    }
  }
  base::Error WriteText(std::string_view data) override { return conn_->Write({}, false, std::string(data)); }
  base::Error WriteBinary(std::string_view data) override { return conn_->Write({}, true, std::string(data)); }
  base::Error Close(int status, std::string_view reason) override { return conn_->Close(status, reason); }
  void Drop() override { conn_->CloseNow(); }
  int ClientCloseStatus() const override { return client_close_; }

 private:
  struct Queue {
    std::mutex mu;
    std::deque<base::Result<wsconn::Message>> items;
    base::Signal ready;  // closed when items were added
  };
  std::shared_ptr<wsconn::Conn> conn_;
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::string path_;
  std::vector<std::string> offered_;
  // Set by Read alone, so a handler that stops reading never learns the client's status.
  int client_close_ = -1;
  base::Error err_;
};

// Carries a TLS connection's bytes to and from a plain socket, which is
// then served like any other: the server's WebSocket and HTTP code never
// sees TLS.
void pumpTLS(SSL* ssl, int tcp, int local) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {local, POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted are invisible to poll, which could then sleep with
    // data in hand. While some are pending, poll is skipped, revents stays 0 for both sockets, and
    // only the TLS side is read in that round.
    if (SSL_pending(ssl) == 0 && ::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Testing for any event, not just POLLIN, lets a hangup or error reach the read, which then
    // ends the loop.
    if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // A record without application data was consumed. Going back to poll loses nothing,
        // because data waiting on the local side is reported again.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      if (!writeAll(local, std::string_view(buf, size_t(n)))) break;
    }
    if (p[1].revents != 0) {
      ssize_t n = ::read(local, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (SSL_write(ssl, buf, int(n)) <= 0) break;
    }
  }
  ::shutdown(local, SHUT_RDWR);
  ::shutdown(tcp, SHUT_RDWR);
}

SSL_CTX* serverContext(const TLSCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* b = BIO_new_mem_buf(cert.CertPEM.data(), int(cert.CertPEM.size()));
  // SSL_CTX_use_certificate takes its own reference, so x is freed here.
  // SSL_CTX_add_extra_chain_cert takes over the one it is given, so the extra certificates must
  // not be.
  if (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    SSL_CTX_use_certificate(ctx, x);
    X509_free(x);
    while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
  }
  BIO_free(b);
  // Reading until no certificate is left ends in an expected error; clearing it keeps it from
  // being taken for a later call's failure on this thread.
  ERR_clear_error();
  b = BIO_new_mem_buf(cert.KeyPEM.data(), int(cert.KeyPEM.size()));
  if (EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)) {
    SSL_CTX_use_PrivateKey(ctx, k);
    EVP_PKEY_free(k);
  }
  BIO_free(b);
  return ctx;
}

}  // namespace

void Peer::ServeCalls(const std::map<std::string, std::string>& replies) {
  for (;;) {
    auto m = Read();
    if (!m) return;
    sdk::apitypes::StreamRequest req;
    // A message that doesn't parse as a request is skipped without a reply; only a failed read or
    // write ends the loop.
    if (base::json::Unmarshal(m->data, req)) continue;
    std::string out;
    auto it = replies.find(req.Method);
    if (it == replies.end()) {
      out = fmt::format(
          R"({{"type":"response","id":{},"error":{{"code":"method_not_found","message":"no method {}","status":404}}}})",
          base::Quote(req.ID), req.Method);
    } else if (!it->second.empty() && it->second[0] == '!') {
      // The text after the '!' goes in as raw JSON: a reply of !{"code":"x"} is sent as
      // "error":{"code":"x"}. It must be valid JSON itself, as must the payload below.
      out = fmt::format(R"({{"type":"response","id":{},"error":{}}})", base::Quote(req.ID), it->second.substr(1));
    } else if (it->second.empty()) {
      // An empty reply means success without a payload member, which differs from a method missing
      // in the map.
      out = fmt::format(R"({{"type":"response","id":{}}})", base::Quote(req.ID));
    } else {
      out = fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), it->second);
    }
    if (WriteText(out)) return;
  }
}

struct Server::Impl {
  // opts, listenFd and tls are set before the accept thread starts and then only read, so they
  // need no lock.
  Options opts;
  int listenFd = -1;
  std::thread acceptThread;
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<int> fds;  // open connections, for shutting them down at the end
  // Weak, so the list doesn't keep a finished connection alive.
  std::vector<std::weak_ptr<wsconn::Conn>> conns;
  int helpStatus = 200;
  std::string helpBody = "{}";
  std::function<void(Peer&)> onControl, onData;
  std::vector<Upgrade> upgrades;
  bool stopping = false;
  SSL_CTX* tls = nullptr;

  void serve(Server* srv, int fd);
  void serveTLS(Server* srv, int tcp);
};

void Server::Impl::serve(Server* srv, int fd) {
  auto got = wsconn::ReadRequest(fd, std::chrono::seconds(10));
  // Callers drop the number from the list before closing it. Once closed, the system may hand the
  // same number to something else, and the destructor would shut that down instead.
  auto forget = [&] {
    std::lock_guard lock(mu);
    std::erase(fds, fd);
  };
  if (!got) {
    forget();
    ::close(fd);
    return;
  }
  const wsconn::UpgradeRequest& req = got->Request;
  std::string path = req.Target;
  if (!wsconn::IsUpgrade(req)) {
    int status;
    std::string body;
    {
      std::lock_guard lock(mu);
      status = helpStatus;
      body = helpBody;
    }
    // What SetHelp stores applies to this one path; any other plain request gets 404.
    if (path != "/api/help") {
      status = 404;
      body = "no such route";
    }
    answerHTTP(fd, status, "application/json", body);
    forget();
    ::close(fd);
    return;
  }
  auto offered = wsconn::SplitHeaderList(req.Header("Sec-WebSocket-Protocol"));
  std::function<void(Peer&)> handler;
  {
    std::lock_guard lock(mu);
    // Recorded before any refusal, so Upgrades also lists refused requests and unknown paths. The
    // handler is copied out under the lock and later runs without it.
    upgrades.push_back({path, offered, req.Header("Sec-WebSocket-Extensions")});
    handler = path == "/api/control" ? onControl : path == "/api/data" ? onData : nullptr;
  }
  // A refusal needs a registered handler for the path; without one the client gets the 404 below
  // instead.
  if (handler && opts.RefuseUpgrade != 0) {
    answerHTTP(fd, opts.RefuseUpgrade, "application/json", opts.RefuseBody);
    forget();
    ::close(fd);
    return;
  }
  if (!handler) {
    answerHTTP(fd, 404, "", R"({"error":"no such route"})");
    forget();
    ::close(fd);
    return;
  }
  wsconn::AcceptOptions ao;
  ao.Select = [sel = opts.Select](const std::vector<std::string>& offered) {
    // Without a Select function the first offer wins: {"a", "b"} selects "a", and an empty offer
    // selects the empty string.
    return sel ? sel(offered) : (offered.empty() ? std::string() : offered[0]);
  };
  ao.Deflate = opts.Deflate;
  ao.DeflateThreshold = opts.DeflateThreshold;
  ao.ReadLimit = 64 << 20;
  ao.AutoFragment = opts.AutoFragment;
  // The fd stays open under the connection until it ends; the list keeps
  // its number only for the shutdown at the end.
  auto conn = wsconn::Accept(base::Fd(fd), std::move(got->Buffered), req, ao);
  if (!conn) {
    forget();
    return;
  }
  {
    std::lock_guard lock(mu);
    // The connection moves from the descriptor list to conns under one lock, so the destructor
    // finds it in one or the other. If stopping is already set, the destructor has made its pass
    // and the connection must be closed here.
    std::erase(fds, fd);
    if (stopping) {
      (*conn)->CloseNow();
      return;
    }
    conns.push_back(*conn);
  }
  PeerImpl peer(*conn, path, offered);
  srv->running_++;
  handler(peer);
  srv->running_--;
  // The connection is cut as soon as the handler returns. A handler that wants a closing handshake
  // has to call Close itself.
  peer.Drop();
}

void Server::Impl::serveTLS(Server* srv, int tcp) {
  SSL* ssl = SSL_new(tls);
  SSL_set_fd(ssl, tcp);
  // Records that carry no data come back as "read again", so the other
  // direction is never held up behind them.
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  int pair[2];
  // A failed handshake skips socketpair, so tcp is the only descriptor left to close on this path.
  // SSL_free doesn't close it, because SSL_set_fd leaves ownership with the caller.
  if (SSL_accept(ssl) != 1 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    SSL_free(ssl);
    ERR_clear_error();
    {
      std::lock_guard lock(mu);
      std::erase(fds, tcp);
    }
    ::close(tcp);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(pair[0]);
      ::close(pair[1]);
      // Marks that no thread serves the pair, so the pump is skipped and neither end is closed
      // twice.
      pair[1] = -1;
    } else {
      fds.push_back(pair[1]);
      // pair[1] now belongs to serve, which closes it, while pair[0] stays with this thread.
      // Adding the thread under the lock, with stopping still false, guarantees that the
      // destructor joins it.
      threads.emplace_back([this, srv, fd = pair[1]] { serve(srv, fd); });
    }
  }
  if (pair[1] >= 0) pumpTLS(ssl, tcp, pair[0]);
  SSL_free(ssl);
  ERR_clear_error();
  if (pair[1] >= 0) ::close(pair[0]);
  {
    std::lock_guard lock(mu);
    std::erase(fds, tcp);
  }
  ::close(tcp);
}

Server::Server(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(o);
  const std::string parent = impl_->opts.Dir.empty() ? "/tmp" : impl_->opts.Dir;
  std::string tmpl = parent + "/apitest-XXXXXX";
  // Without a directory of its own there is nothing the destructor may
  // remove: the parent is not the fake's.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("apitest: cannot make a socket directory in " + parent + ": " + std::strerror(errno));
  }
  dir_ = tmpl;
  path_ = dir_ + "/api.sock";
  if (impl_->opts.TLS) {
    // OpenSSL writes its alerts with write(2): a client that gave up on the
    // handshake must give this fake EPIPE, as the program's own main ignores
    // SIGPIPE, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->tls = serverContext(*impl_->opts.TLS);
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left 0, so the system picked a free one; getsockname is how it becomes known.
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  } else {
    impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed last byte keeps the path terminated. Options.Dir must be short enough for the
    // whole socket path to fit in sun_path.
    std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof addr.sun_path - 1));
    ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::listen(impl_->listenFd, 128);
  // Started last, since the thread reads the listening descriptor and the TLS context without a
  // lock.
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      int fd = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // ECONNABORTED concerns one client that left before it was accepted. Other errors end the
        // thread, including the one caused by the destructor's shutdown.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(impl_->mu);
      // Checked under the lock that also guards the lists, so no connection is added after the
      // destructor has walked them.
      if (impl_->stopping) {
        ::close(fd);
        return;
      }
      accepted_++;
      impl_->fds.push_back(fd);
      if (impl_->tls) {
        impl_->threads.emplace_back([this, fd] { impl_->serveTLS(this, fd); });
      } else {
        impl_->threads.emplace_back([this, fd] { impl_->serve(this, fd); });
      }
    }
  });
}

Server::~Server() {
  std::vector<std::shared_ptr<wsconn::Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shut down, not closed: this wakes threads blocked on the socket, while each descriptor is
    // still closed by the thread that owns it.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  // Called without the lock, which connection threads need on their way out.
  for (auto& c : conns) c->CloseNow();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      // The threads are taken out under the lock but joined without it, because a thread may need
      // the same lock to finish. A handler waiting on something other than its Peer holds up the
      // destructor here.
      threads.swap(impl_->threads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ::close(impl_->listenFd);
  // Freed only after the joins, as connection threads create their sessions from it.
  if (impl_->tls) SSL_CTX_free(impl_->tls);
  std::error_code fec;
  // The error_code form doesn't throw on failure, which matters in a destructor.
  std::filesystem::remove_all(dir_, fec);
}

void Server::SetHelp(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->helpStatus = status;
  impl_->helpBody = std::move(body);
}

void Server::OnControl(std::function<void(Peer&)> h) {
  std::lock_guard lock(impl_->mu);
  // Looked up when an upgrade arrives, so a change affects later connections only. Connections on
  // the same path run copies of the handler at the same time, so state it captures by reference
  // needs its own locking.
  impl_->onControl = std::move(h);
}

void Server::OnData(std::function<void(Peer&)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->onData = std::move(h);
}

std::vector<Server::Upgrade> Server::Upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

TLSCert SelfSignedCert(const std::string& host) {
  TLSCert out;
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against this extension rather than the common name, and it is entered
  // as a DNS name.
  std::string san = "DNS:" + host;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers everything set above.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own memory, so the text is copied before the BIO is
    // freed.
    std::string s(data, size_t(n));
    BIO_free(bio);
    return s;
  };
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  // Written without a cipher, so serverContext can read the key back with no password.
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string WelcomeJSON(int64_t max_bytes, int rev, std::string_view token) {
  std::string client;
  // An empty token leaves out the whole client member, not just the token. A given token is
  // inserted as it stands, so it must already be valid inside a JSON string.
  if (!token.empty()) {
    client = fmt::format(R"(,"client":{{"id":"client:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","reconnect_token":"{}"}})",
                         token);
  }
  return fmt::format(
      R"({{"type":"welcome","protocol":"jov.control.v1","limits":{{"max_message_bytes":{}}}{},"api_revision":{},"api_server_revision":{},"api_min_revision":0}})",
      max_bytes, client, rev, rev);
}

}  // namespace internal::apitest
