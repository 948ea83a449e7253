// The built-in node's one listener: HTTPS on port 443 of the tailnet, each
// caller identified by a who-is lookup on the node. Binding waits until the
// node runs, so Listen returns a deferred listener at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/sync/signal.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/config.h"
#include "internal/tailscale/node.h"

namespace internal::tailscale {

// Stands in for the TLS listener until it is bound.
class deferredListener final : public server::lifecycle::NetListener {
 public:
  deferredListener();
  base::Result<base::Fd> Accept(const base::Context& ctx) override;
  base::Error Close() override;
  std::string Addr() const override { return "0.0.0.0:443"; }

  // True when it took l; false (and l untouched) once closed.
  bool adopt(std::unique_ptr<server::lifecycle::NetListener>& l);
  void fail(base::Error err);

 private:
  std::mutex mu_;
  std::unique_ptr<server::lifecycle::NetListener> real_;
  base::Error err_;
  bool closed_ = false;
  base::Signal bound_;
  base::Signal closedCh_;
};

class nodeListener final : public server::lifecycle::Listener {
 public:
  explicit nodeListener(Node* node) : node_(node) {}

  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override;
  server::lifecycle::Endpoint Endpoint() const override { return {}; }
  base::Result<server::identity::Principal> Identify(const server::lifecycle::Request& r) const override;
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> Listen(const base::Context& ctx,
                                                                       const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override {
    return sdk::apitypes::PrincipalTransportTailscale;
  }

  std::pair<server::identity::Principal, base::Error> identify(const server::lifecycle::Request& r) const;
  // The remote address's who-is, as Accept records it.
  base::Context acceptAddress(const base::Context& conn_ctx, const std::string& remote);

 private:
  void bind(std::shared_ptr<nodeGeneration> g, std::shared_ptr<deferredListener> d, base::Logger log);
  Node* node_;
};

}  // namespace internal::tailscale
