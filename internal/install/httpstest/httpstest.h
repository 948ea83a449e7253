// An HTTPS server on loopback with a certificate authority of its own, and
// Ed25519 signing, for tests of downloads that must be verified.
//
//   auto srv = httpstest::Server::Start();
//   ASSERT_TRUE(srv) << srv.error().message();
//   (*srv)->Handle("/jov/install.sh", {.body = "#!/bin/sh\n"});
//   ::setenv("SSL_CERT_FILE", (*srv)->CAFile().c_str(), 1);   // trust its CA
//   fetch((*srv)->URL("/jov/install.sh"));
//
// Certificates and keys are made with the openssl program in a private
// temporary directory that the destructor removes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace internal::install::httpstest {

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What a GET of path answers; paths without one answer 404 Not Found.
  void Handle(const std::string& path, Response r);
  // How many requests asked for path.
  int Requests(const std::string& path) const;

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return "https://" + HostPort() + std::string(path); }
  // The certificate authority's PEM certificate, for SSL_CERT_FILE.
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }

 private:
  Server() = default;
  void serve();
  void answer(int fd);

  std::string dir_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  void* ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// An Ed25519 key pair: the private key at privatePath, the public one at
// publicPath, both PEM.
base::Error GenerateSigningKey(const std::string& privatePath, const std::string& publicPath);
// The raw 64-byte Ed25519 signature of data under the PEM private key.
base::Result<std::string> Sign(const std::string& privatePath, std::string_view data);

}  // namespace internal::install::httpstest
