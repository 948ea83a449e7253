// The listener kinds a server serves besides the Unix socket, the matching of
// sockets a service manager passed in to the configured endpoints, and the
// binding of the primary and extra listeners before anything is served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/httpserver/httpserver.h"
#include "internal/sdlisten/socket.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {

// How long claimEndpoint waits for another server's hold on the endpoint.
inline constexpr std::chrono::milliseconds kClaimLockWait{250};

// A NetListener bound to several addresses lists them all.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<std::string> Addrs() const = 0;
};

// --- Pairing: what the listener kind uses of a pairing server ---

// A paired device as the pairing handler records it for a request.
struct PairedDevice {
  std::string Key;  // "nodekey:" and 64 hex digits
  std::string Name;
  base::Time PairedAt;
};
// Where the pairing server's handler puts the device of a request.
inline const base::ContextKey<PairedDevice> pairingDeviceKey("pairing.device");

// The pairing server of device pairing, as its listener kind sees it.
class PairingServer {
 public:
  virtual ~PairingServer() = default;
  // The connections of paired devices through the relay tunnel.
  virtual std::unique_ptr<NetListener> Listener() = 0;
  // The connection's context with the connecting node's key, for device and
  // tunnel connections; others unchanged.
  virtual base::Context ConnContext(const base::Context& ctx, const base::Fd& conn) = 0;
  // next behind the pairing exchange: "/pair" is answered here, other
  // requests of paired devices get their device under pairingDeviceKey.
  virtual httpserver::Handler Handler(httpserver::Handler next) = 0;
};

// --- Listener kinds ---

class pipeListener final : public Listener {
 public:
  explicit pipeListener(::internal::server::lifecycle::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override;
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<identity::Principal> Identify(const Request& r) const override;
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override;

 private:
  ::internal::server::lifecycle::Endpoint endpoint_;
};

class anonymousListener final : public InheritedListener {
 public:
  explicit anonymousListener(::internal::server::lifecycle::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  base::Context Accept(const base::Context& conn_ctx, const base::Fd& /*conn*/) override { return conn_ctx; }
  sdk::apitypes::ServerListenerAdmission Admission() const override;
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<identity::Principal> Identify(const Request& r) const override;
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) override;
  base::Result<std::unique_ptr<NetListener>> ListenInherited(const base::Context& ctx, const base::Logger& logger,
                                                             const sdlisten::Socket& socket) override;
  sdk::apitypes::PrincipalTransport Transport() const override;

 private:
  ::internal::server::lifecycle::Endpoint endpoint_;
};

class pairingListener final : public Listener {
 public:
  explicit pairingListener(std::shared_ptr<PairingServer> srv) : srv_(std::move(srv)) {}
  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override { return {}; }
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return {}; }
  base::Result<identity::Principal> Identify(const Request& r) const override;
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override;

 private:
  std::shared_ptr<PairingServer> srv_;
};

// A paired device's principal: its name, or "paired device" without one.
identity::Principal devicePrincipal(const PairedDevice& device);

// An inheritable listener serving the socket a service manager passed in.
class inheritingListener final : public Listener {
 public:
  inheritingListener(std::shared_ptr<InheritedListener> inner, sdlisten::Socket socket)
      : inner_(std::move(inner)), socket_(std::move(socket)) {}
  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override {
    return inner_->Accept(conn_ctx, conn);
  }
  sdk::apitypes::ServerListenerAdmission Admission() const override { return inner_->Admission(); }
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return inner_->Endpoint(); }
  base::Result<identity::Principal> Identify(const Request& r) const override;
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override { return inner_->Transport(); }
  const std::shared_ptr<InheritedListener>& inner() const { return inner_; }

 private:
  std::shared_ptr<InheritedListener> inner_;
  sdlisten::Socket socket_;
};

std::shared_ptr<Listener> withInherited(std::shared_ptr<InheritedListener> listener, sdlisten::Socket socket);

// The listener for one endpoint; flag names the option it came from
// ("--listen", "--extra-listen").
base::Result<std::shared_ptr<Listener>> newEndpointListener(std::string_view flag, const Endpoint& endpoint,
                                                            const Config& cfg);
base::Error errAnonymousTCP(std::string_view flag, const Endpoint& endpoint);

// --- Matching passed sockets to endpoints ---

struct socketAssignment {
  std::optional<sdlisten::Socket> primary;
  std::map<size_t, sdlisten::Socket> extra;  // by index in ExtraListeners
};
base::Result<socketAssignment> assignSockets(const std::vector<sdlisten::Socket>& sockets,
                                             const std::vector<std::shared_ptr<Listener>>& extraListeners,
                                             const Endpoint& primary);
// For each socket in order, the index of the endpoint it went to.
base::Result<std::vector<size_t>> matchSockets(const std::vector<sdlisten::Socket>& sockets,
                                               const std::vector<Endpoint>& endpoints);
bool matchesAddr(const Endpoint& endpoint, const sdlisten::Socket& socket);
bool sameSocketPath(std::string_view endpointPath, std::string_view socketPath);
bool sameTCPAddr(std::string_view hostPort, std::string_view tcpAddress);
std::string describeSocket(const sdlisten::Socket& socket);
base::Error errUnmatchedSocket(const sdlisten::Socket& socket);
base::Error errSocketNotListening(const sdlisten::Socket& socket);

// --- Binding ---

struct boundListener {
  std::shared_ptr<Listener> source;
  std::shared_ptr<NetListener> bound;

  sdk::apitypes::ServerListenerStatus status(bool primary) const;
};

struct claimedEndpoint {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<NetListener> bound;
  std::function<base::Error(std::string_view instanceID)> commit;
  std::function<base::Error()> release;
};

// Binds the primary endpoint while holding its process lock
// ("<socket path>.lock" for a Unix socket), so that two servers started at
// once on one path cannot both get past the stale-socket check. release
// closes the listener, then drops the lock.
base::Result<claimedEndpoint> claimEndpoint(const base::Context& ctx, const std::optional<sdlisten::Socket>& inherited,
                                            const base::Logger& logger, const Config& cfg, const Endpoint& endpoint);

// Binds in order; on the first error, the ones bound so far and the error.
std::pair<std::vector<boundListener>, base::Error> bindListeners(const base::Context& ctx, const base::Logger& logger,
                                                                 const std::vector<std::shared_ptr<Listener>>& listeners);
// Last bound first; a listener closed already is no error.
base::Error closeListeners(const std::vector<boundListener>& bound);

// A NetListener on a TCP address ("127.0.0.1:7297", "[::1]:0", ":7297").
base::Result<std::unique_ptr<NetListener>> listenTCP(const base::Context& ctx, std::string_view hostPort);

}  // namespace internal::server::lifecycle
