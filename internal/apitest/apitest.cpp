#include "internal/apitest/apitest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "sdk/apitypes/control.h"

namespace internal::apitest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = net::local::stream_protocol;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;
using TLSStream = ssl::stream<tcp::socket>;

namespace {

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

base::Error beastError(const beast::error_code& ec) { return base::New(ec.message()); }

template <class Next>
class PeerImpl final : public Peer {
 public:
  PeerImpl(websocket::stream<Next>& ws, std::string path, std::vector<std::string> offered)
      : ws_(ws), path_(std::move(path)), offered_(std::move(offered)) {}

  const std::vector<std::string>& Offered() const override { return offered_; }
  const std::string& Path() const override { return path_; }

  base::Result<Message> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      if (ec == websocket::error::closed) client_close_ = int(ws_.reason().code);
      return base::Unexpected(beastError(ec));
    }
    return Message{ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }
  base::Error WriteText(std::string_view data) override { return write(false, data); }
  base::Error WriteBinary(std::string_view data) override { return write(true, data); }
  base::Error Close(int status, std::string_view reason) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(websocket::close_code(uint16_t(status)),
                                      beast::string_view(reason.data(), reason.size())),
              ec);
    if (ec) return beastError(ec);
    // Wait for the client's answering close, so the handshake completes.
    beast::flat_buffer buf;
    while (!ec) ws_.read(buf, ec);
    return {};
  }
  void Drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(net::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }
  int ClientCloseStatus() const override { return client_close_; }

 private:
  base::Error write(bool binary, std::string_view data) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    if (ec) return beastError(ec);
    return {};
  }

  websocket::stream<Next>& ws_;
  std::string path_;
  std::vector<std::string> offered_;
  int client_close_ = -1;
};

}  // namespace

void Peer::ServeCalls(const std::map<std::string, std::string>& replies) {
  for (;;) {
    auto m = Read();
    if (!m) return;
    sdk::apitypes::StreamRequest req;
    if (base::json::Unmarshal(m->data, req)) continue;
    std::string out;
    auto it = replies.find(req.Method);
    if (it == replies.end()) {
      out = fmt::format(
          R"({{"type":"response","id":{},"error":{{"code":"method_not_found","message":"no method {}","status":404}}}})",
          base::Quote(req.ID), req.Method);
    } else if (!it->second.empty() && it->second[0] == '!') {
      out = fmt::format(R"({{"type":"response","id":{},"error":{}}})", base::Quote(req.ID), it->second.substr(1));
    } else if (it->second.empty()) {
      out = fmt::format(R"({{"type":"response","id":{}}})", base::Quote(req.ID));
    } else {
      out = fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), it->second);
    }
    if (WriteText(out)) return;
  }
}

struct Server::Impl {
  Options opts;
  net::io_context ioc;
  local::acceptor acc{ioc};
  std::thread acceptThread;
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<int> fds;  // open connections, for shutting them down at the end
  int helpStatus = 200;
  std::string helpBody = "{}";
  std::function<void(Peer&)> onControl, onData;
  std::vector<Upgrade> upgrades;
  bool stopping = false;
  std::optional<ssl::context> tls;
  tcp::acceptor tcpAcc{ioc};

  template <class Stream>
  void serve(Server* srv, Stream sock, int fd);
};

template <class Stream>
void Server::Impl::serve(Server* srv, Stream sock, int fd) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(sock, buf, req, ec);
  if (ec) return;
  std::string path(req.target());
  if (!websocket::is_upgrade(req)) {
    int status;
    std::string body;
    {
      std::lock_guard lock(mu);
      status = helpStatus;
      body = helpBody;
    }
    http::response<http::string_body> res(http::int_to_status(unsigned(status)), 11);
    if (path != "/api/help") {
      res.result(http::status::not_found);
      body = "no such route";
    }
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.prepare_payload();
    http::write(sock, res, ec);
    return;
  }
  auto offered = splitList(std::string_view(req[http::field::sec_websocket_protocol]));
  std::function<void(Peer&)> handler;
  {
    std::lock_guard lock(mu);
    upgrades.push_back({path, offered, std::string(req[http::field::sec_websocket_extensions])});
    handler = path == "/api/control" ? onControl : path == "/api/data" ? onData : nullptr;
  }
  if (!handler) {
    http::response<http::string_body> res(http::status::not_found, 11);
    res.body() = R"({"error":"no such route"})";
    res.prepare_payload();
    http::write(sock, res, ec);
    return;
  }
  std::string selected = opts.Select ? opts.Select(offered) : (offered.empty() ? "" : offered[0]);
  websocket::stream<Stream> ws(std::move(sock));
  websocket::permessage_deflate pmd;
  pmd.server_enable = opts.Deflate;
  pmd.client_enable = opts.Deflate;
  pmd.msg_size_threshold = opts.DeflateThreshold;
  ws.set_option(pmd);
  ws.read_message_max(64 << 20);
  ws.auto_fragment(opts.AutoFragment);
  ws.set_option(websocket::stream_base::decorator([selected](websocket::response_type& res) {
    if (!selected.empty()) res.set(http::field::sec_websocket_protocol, selected);
  }));
  ws.accept(req, ec);
  if (ec) return;
  PeerImpl<Stream> peer(ws, path, offered);
  srv->running_++;
  handler(peer);
  srv->running_--;
  {
    std::lock_guard lock(mu);
    std::erase(fds, fd);
  }
  peer.Drop();
}

Server::Server(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(o);
  char tmpl[] = "/tmp/apitest-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
  path_ = dir_ + "/api.sock";
  if (impl_->opts.TLS) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(impl_->opts.TLS->CertPEM));
    impl_->tls->use_private_key(net::buffer(impl_->opts.TLS->KeyPEM), ssl::context::pem);
    impl_->tcpAcc.open(tcp::v4());
    impl_->tcpAcc.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    impl_->tcpAcc.listen();
    port_ = impl_->tcpAcc.local_endpoint().port();
  } else {
    impl_->acc.open(local());
    impl_->acc.bind(local::endpoint(path_));
    impl_->acc.listen();
  }
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      if (impl_->tls) {
        tcp::socket sock(impl_->ioc);
        impl_->tcpAcc.accept(sock, ec);
        if (ec) return;
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping) return;
        accepted_++;
        int fd = sock.native_handle();
        impl_->fds.push_back(fd);
        impl_->threads.emplace_back([this, fd, s = std::move(sock)]() mutable {
          TLSStream stream(std::move(s), *impl_->tls);
          beast::error_code hec;
          stream.handshake(ssl::stream_base::server, hec);
          if (hec) return;
          impl_->serve(this, std::move(stream), fd);
        });
        continue;
      }
      local::socket sock(impl_->ioc);
      impl_->acc.accept(sock, ec);
      if (ec) return;
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return;
      accepted_++;
      int fd = sock.native_handle();
      impl_->fds.push_back(fd);
      impl_->threads.emplace_back([this, fd, s = std::move(sock)]() mutable { impl_->serve(this, std::move(s), fd); });
    }
  });
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->tls ? impl_->tcpAcc.native_handle() : impl_->acc.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ec;
  impl_->acc.close(ec);
  impl_->tcpAcc.close(ec);
  std::error_code fec;
  std::filesystem::remove_all(dir_, fec);
}

void Server::SetHelp(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->helpStatus = status;
  impl_->helpBody = std::move(body);
}

void Server::OnControl(std::function<void(Peer&)> h) {
  std::lock_guard lock(impl_->mu);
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
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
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
  std::string san = "DNS:" + host;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, size_t(n));
    BIO_free(bio);
    return s;
  };
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string WelcomeJSON(int64_t max_bytes, int rev, std::string_view token) {
  std::string client;
  if (!token.empty()) {
    client = fmt::format(R"(,"client":{{"id":"client:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","reconnect_token":"{}"}})",
                         token);
  }
  return fmt::format(
      R"({{"type":"welcome","protocol":"jov.control.v1","limits":{{"max_message_bytes":{}}}{},"api_revision":{},"api_server_revision":{},"api_min_revision":0}})",
      max_bytes, client, rev, rev);
}

}  // namespace internal::apitest
