// Loopback TLS for the fake node: a certificate made in the test and a
// listener that terminates TLS on 127.0.0.1 and hands each connection's
// plain bytes out as a socket, as the node library's ListenTLS does.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/server/lifecycle/config.h"

namespace internal::tailscale::testing {

struct TestCertificate {
  std::string name;
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed P-256 certificate for the DNS name, valid for a day.
TestCertificate MakeTestCertificate(const std::string& name);

// Listens on 127.0.0.1 at a free port. Accept completes the handshake of
// the next connection (5 s at most) and returns one end of a socket pair;
// a relay task carries the bytes between it and the TLS connection until
// either side ends or the listener closes.
base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenLoopbackTLS(const TestCertificate& cert);

// A TLS client on 127.0.0.1 that trusts only the test certificate and
// checks the host name.
class tlsTestClient {
 public:
  tlsTestClient() = default;
  tlsTestClient(const tlsTestClient&) = delete;
  tlsTestClient& operator=(const tlsTestClient&) = delete;
  ~tlsTestClient();
  // True when the handshake with addr ("127.0.0.1:port") succeeded and the
  // certificate named host.
  bool dial(const std::string& addr, const TestCertificate& cert, const std::string& host);
  bool send(std::string_view data);
  // What one read gives, empty at the end or on error.
  std::string receive();

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// What one read of fd gives within 5 s, empty otherwise.
std::string readSome(int fd);

}  // namespace internal::tailscale::testing
