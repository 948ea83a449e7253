// A scripted API server for tests: Beast on a real Unix socket in a temporary
// directory, serving /api/help, /api/control and /api/data.
//
//   apitest::Server srv;
//   srv.OnControl([](apitest::Peer& p) {
//     auto hello = p.Read();                      // what the client sent
//     p.WriteText(apitest::WelcomeJSON());
//     p.ServeCalls({{"server.version", R"({"version":"1"})"}});
//   });
//   auto http = apiclient::UnixSocketHTTPClient(srv.SocketPath());
//
// Every handler runs on a thread of its own connection; the server records
// every upgrade request and every message it receives, so a test can check
// what reached the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace internal::apitest {

struct Message {
  bool binary = false;
  std::string data;
};

// The server side of one WebSocket. Pings are answered only while the
// handler reads, so a handler that stops reading leaves pings unanswered.
class Peer {
 public:
  virtual ~Peer() = default;
  // The subprotocols the client offered, in order.
  virtual const std::vector<std::string>& Offered() const = 0;
  // The request path ("/api/control").
  virtual const std::string& Path() const = 0;
  // The next message; an error once the client closed or dropped (the
  // client's close status is then ClientCloseStatus()).
  virtual base::Result<Message> Read() = 0;
  virtual base::Error WriteText(std::string_view data) = 0;
  virtual base::Error WriteBinary(std::string_view data) = 0;
  // A close handshake with status and reason.
  virtual base::Error Close(int status, std::string_view reason) = 0;
  // Drops the connection without a close frame.
  virtual void Drop() = 0;
  // The status of the client's close frame; -1 when none came.
  virtual int ClientCloseStatus() const = 0;
  // Answers requests until the client goes: replies maps a method to its
  // result (raw JSON) or, with a leading '!', to an error object's JSON.
  // Methods without a reply get {"code":"method_not_found",...}.
  void ServeCalls(const std::map<std::string, std::string>& replies);
};

struct TLSCert {
  std::string CertPEM, KeyPEM;
};
// A certificate for host signed by its own key, valid for a day.
TLSCert SelfSignedCert(const std::string& host);

struct Options {
  // Serve TLS on loopback TCP (Port()) instead of the Unix socket.
  std::optional<TLSCert> TLS;
  // Picks the subprotocol to select from the offered ones; default: the first.
  std::function<std::string(const std::vector<std::string>&)> Select;
  bool Deflate = true;
  // Messages below it go uncompressed, as the real server sends them.
  size_t DeflateThreshold = 512;
  // Splits written messages into frames of 4096 bytes (Beast's default);
  // false sends each message as one frame.
  bool AutoFragment = true;
  // Answer every WebSocket upgrade with this HTTP status (such as 403) and
  // JSON body instead of accepting it.
  int RefuseUpgrade = 0;
  std::string RefuseBody;
  // Where the socket's own directory is made; default /tmp. A fake server
  // in a child process that is killed never removes it, so such a child
  // makes it inside its test's directory.
  std::string Dir;
};

class Server {
 public:
  explicit Server(Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& SocketPath() const { return path_; }
  // The TCP port when serving TLS.
  int Port() const { return port_; }

  // The help route's answer.
  void SetHelp(int status, std::string body);
  void OnControl(std::function<void(Peer&)> h);
  void OnData(std::function<void(Peer&)> h);

  // Upgrade requests seen, in order: path and offered subprotocols.
  struct Upgrade {
    std::string path;
    std::vector<std::string> offered;
    std::string extensions;  // the Sec-WebSocket-Extensions header as sent
  };
  std::vector<Upgrade> Upgrades() const;
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Handlers still running.
  int Running() const { return running_.load(); }

  struct Impl;

 private:
  std::string dir_, path_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> accepted_{0}, running_{0};
  int port_ = 0;
};

// A welcome: protocol jov.control.v1, limit max_bytes, revision rev for
// every revision member, and a client with the given reconnect token text.
std::string WelcomeJSON(int64_t max_bytes = 1 << 20, int rev = 36, std::string_view token = "");

}  // namespace internal::apitest
