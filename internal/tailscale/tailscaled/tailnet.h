// The listener on the host's own tailnet addresses (tailnet://address:port
// or tailnet://:port): plain TCP, each caller identified by the daemon's
// who-is answer and admitted by an Admission.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/server/lifecycle/config.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/tcppeer/tcppeer.h"

namespace internal::tailscale::tailscaled {

// Finds the user that owns the other end of a local connection.
using PeerUIDFunc = std::function<base::Result<uid_t>(const tcppeer::Endpoint& local, const tcppeer::Endpoint& remote)>;

// Listens for TCP on "address:port" (an IPv6 address without brackets).
base::Result<std::unique_ptr<server::lifecycle::NetListener>> listenTCP(const std::string& address,
                                                                         const std::string& port);
// One listener over several: a connection of any of them goes to the next
// Accept; Close closes them all and leaves no accepted connection unowned.
std::unique_ptr<server::lifecycle::NetListener> fanIn(std::vector<std::unique_ptr<server::lifecycle::NetListener>> ls);

class tailnetListener final : public server::lifecycle::Listener {
 public:
  tailnetListener(std::shared_ptr<const Client> client, server::lifecycle::Endpoint endpoint, tailscaled::Admission admission,
                  PeerUIDFunc peerUID = tcppeer::PeerUID)
      : client_(std::move(client)), endpoint_(std::move(endpoint)), admission_(admission), peer_uid_(std::move(peerUID)) {}

  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override { return admission_.ListenerAdmission(); }
  server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<server::identity::Principal> Identify(const server::lifecycle::Request& r) const override;
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> Listen(const base::Context& ctx,
                                                                       const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override {
    return sdk::apitypes::PrincipalTransportTailscale;
  }

  // The principal together with the admission decision.
  std::pair<server::identity::Principal, base::Error> identify(const server::lifecycle::Request& r) const;

  bool forwarded() const { return userspace_; }

 private:
  std::shared_ptr<const Client> client_;
  server::lifecycle::Endpoint endpoint_;
  tailscaled::Admission admission_;
  PeerUIDFunc peer_uid_;
  Self self_;
  bool userspace_ = false;
  uid_t daemon_uid_ = uid_t(-1);
};

}  // namespace internal::tailscale::tailscaled
