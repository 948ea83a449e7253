/*
 * Serves canned HTTPS answers on a loopback port from one background thread, and makes and uses
 * Ed25519 keys for signing. Start finishes all the setup before it launches the thread, so serve
 * and answer read the descriptors and the TLS context without a lock. After that only the route
 * and count maps change, and mu_ guards both. Connections are handled one at a time, from accept
 * to close. The destructor wakes the thread through a pipe and joins it before it releases what
 * the thread uses.
 */
#include "internal/install/httpstest/httpstest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace internal::install::httpstest {

namespace {

// A file that cannot be opened gives an empty string, so a failure message built from the log
// still forms without it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs an openssl command line in dir; its diagnostics go to dir/openssl.log.
base::Error openssl(const std::string& dir, const std::string& args) {
  // The cd lets relative names in args, and openssl.log itself, resolve inside dir. The log is
  // appended to, so a failure message shows the output of the earlier commands too.
  const std::string line = "cd '" + dir + "' && openssl " + args + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    return base::New("openssl " + args + " failed: " + readText(dir + "/openssl.log"));
  }
  return {};
}

base::Error makeCertificates(const std::string& dir) {
  std::ofstream(dir + "/leaf.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n";
  if (auto err = openssl(dir, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=jov-test-ca -keyout ca.key -out ca.pem "
                              "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"))
    return err;
  if (auto err = openssl(dir, "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
                              "-keyout leaf.key -out leaf.csr"))
    return err;
  return openssl(dir, "x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
                      "-out leaf.pem");
}

// Stops silently when a write fails or times out; the client then sees a shortened answer and the
// caller is not told.
void writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), int(data.size()));
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start() {
  // Owned from the start, so each early return below runs the destructor, which skips whatever
  // still has its initial -1, null or empty value.
  std::unique_ptr<Server> s(new Server());
  char t[] = "/tmp/jovhttps.XXXXXX";
  if (::mkdtemp(t) == nullptr) return base::Unexpected(base::New("mkdtemp failed"));
  s->dir_ = t;
  if (auto err = makeCertificates(s->dir_)) return base::Unexpected(err);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  s->ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, (s->dir_ + "/leaf.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (s->dir_ + "/leaf.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Unexpected(base::New("loading the test certificate failed"));
  }
  s->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then overwrites addr with the
  // port chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s->listen_ < 0 || ::bind(s->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_, 64) != 0 || ::getsockname(s->listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Unexpected(base::New("listening on 127.0.0.1 failed"));
  }
  s->port_ = ntohs(addr.sin_port);
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return base::Unexpected(base::New("pipe failed"));
  // Must come last, as the thread uses the fields set above. The raw pointer stays good when the
  // unique_ptr is moved, since the Server itself stays where it is on the heap.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

Server::~Server() {
  // The thread is not joinable when Start failed before launching it. Otherwise one byte ends its
  // poll, and only after the join may the descriptors be closed.
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void Server::Handle(const std::string& path, Response r) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(r);
}

int Server::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void Server::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over a connection that is still
    // waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ten seconds for each receive or send, so a client that goes silent does not hold up the only
    // thread, and the join in the destructor, without end.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(fd);
    ::close(fd);
  }
}

void Server::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that refuses the certificate ends here, before anything is counted.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the headers. The size is tested before each read, so the
  // request can pass 65536 by less than one buffer.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  std::string path;
  // Takes what lies between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", query
  // included. The method is not looked at, and a request without a space counts under the empty
  // path.
  if (size_t sp = request.find(' '); sp != std::string::npos) {
    size_t end = request.find(' ', sp + 1);
    path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  Response r{.status = 404, .reason = "Not Found", .body = "not found\n"};
  {
    std::lock_guard lock(mu_);
    ++counts_[path];
    // Copied under the lock, so the slow writes below run without it and Handle may replace the
    // route meanwhile.
    if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  writeAll(ssl, head);
  writeAll(ssl, r.body);
  // Sends the closing alert without waiting for the client's. SSL_free leaves the descriptor open;
  // serve closes it.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

base::Error GenerateSigningKey(const std::string& privatePath, const std::string& publicPath) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return base::New("generating an Ed25519 key failed");
  FILE* priv = std::fopen(privatePath.c_str(), "w");
  FILE* pub = std::fopen(publicPath.c_str(), "w");
  // The && chain writes nothing unless both files opened. The private key is written without a
  // passphrase, so Sign can read it back without one.
  bool ok = priv != nullptr && pub != nullptr &&
            PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_PUBKEY(pub, key) == 1;
  if (priv != nullptr) std::fclose(priv);
  if (pub != nullptr) std::fclose(pub);
  EVP_PKEY_free(key);
  return ok ? base::Error() : base::New("writing the Ed25519 key failed");
}

base::Result<std::string> Sign(const std::string& privatePath, std::string_view data) {
  FILE* f = std::fopen(privatePath.c_str(), "r");
  if (f == nullptr) return base::Unexpected(base::New("opening " + privatePath + " failed"));
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return base::Unexpected(base::New("reading " + privatePath + " failed"));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest stays null and the data goes in with one call. len
  // holds the room in sig beforehand and the signature's length afterwards.
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return base::Unexpected(base::New("signing failed"));
  sig.resize(len);
  return sig;
}

}  // namespace internal::install::httpstest
