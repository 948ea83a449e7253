// A relay on 127.0.0.1 for tests and benchmarks, speaking the relay
// protocol with a certificate made for it, with knobs for the faults a real
// relay shows (delay, refusals, dropped links, stopping) and counters; and a
// loopback HTTPS server of relay-list documents.
//
//   relaytest::Relay relay(7);
//   relay::Region region = relay.Region();   // trusts the relay's certificate
//   relay.DropLinks();                        // every socket closes now
//   relay.Stop(); relay.Restart();           // the same port again
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/relay/relay.h"

namespace internal::pairing::relay::relaytest {

struct Cert {
  std::string CertPEM, KeyPEM;
};
// A self-signed certificate for 127.0.0.1 and "localhost", valid for a day.
Cert MakeCert();

class Relay {
 public:
  // Listens on 127.0.0.1 at port (0: any free port).
  explicit Relay(int id = 1, int port = 0);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  int ID() const;
  int Port() const;
  const std::string& RootsPEM() const;
  // The description a server end or device dials: one node, 127.0.0.1.
  relay::Region Region() const;

  // Waits this long before each frame it sends.
  void SetDelay(std::chrono::nanoseconds d);
  // Refuses every registration with this reason; empty accepts again.
  void SetRefuse(std::string reason);
  // A registration silent this long is dropped (default 90 s).
  void SetSilentAfter(std::chrono::nanoseconds d);
  // Closes every connection now; the relay keeps listening.
  void DropLinks();
  // Closes the links that have sent nothing but pings since their challenge
  // (a server end's spare link), and only those.
  void DropIdleLinks();
  int64_t IdleLinks() const;
  // Stops listening and closes every connection; waits for its tasks.
  void Stop();
  // Listens again on the same port.
  base::Error Restart();

  int64_t Registrations() const;
  int64_t Dials() const;
  int64_t Splices() const;
  // Connections open now (links of every kind).
  int64_t OpenLinks() const;
  bool Registered(const key::DiscoPublic& k) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// An HTTPS server on 127.0.0.1 answering GET of one path with a relay-list
// document, an ETag, and 304 to a matching If-None-Match.
class ListServer {
 public:
  ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;
  ~ListServer();

  void SetDocument(std::string body);
  // "https://127.0.0.1:<port>/relays".
  std::string URL() const;
  const std::string& RootsPEM() const;
  int64_t Requests() const;
  int64_t NotModified() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace internal::pairing::relay::relaytest
