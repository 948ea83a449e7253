// The Tailscale Serve listener: a Unix socket only the host's Tailscale
// daemon may connect to, whose callers are named by the headers Serve
// forwards and confirmed by the daemon's own who-is answer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/config.h"
#include "internal/tailscale/tailscaled/tailscaled.h"

namespace internal::tailscale::serve {

inline constexpr std::string_view kHeaderFunnel = "Tailscale-Funnel-Request";
inline constexpr std::string_view kHeaderUserLogin = "Tailscale-User-Login";
inline constexpr std::string_view kHeaderForwardedFor = "X-Forwarded-For";

class listener final : public server::lifecycle::InheritedListener {
 public:
  listener(std::shared_ptr<const tailscaled::Client> client, server::lifecycle::Endpoint endpoint,
           tailscaled::Admission admission)
      : client_(std::move(client)), endpoint_(std::move(endpoint)), admission_(admission) {}

  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override { return admission_.ListenerAdmission(); }
  server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<server::identity::Principal> Identify(const server::lifecycle::Request& r) const override;
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> Listen(const base::Context& ctx,
                                                                       const base::Logger& logger) override;
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenInherited(
      const base::Context& ctx, const base::Logger& logger, const sdlisten::Socket& socket) override;
  sdk::apitypes::PrincipalTransport Transport() const override {
    return sdk::apitypes::PrincipalTransportTailscale;
  }

  // The caller and the decision together: a refused caller still comes with
  // its principal, so the refusal can be logged with who it was.
  std::pair<server::identity::Principal, base::Error> identify(const server::lifecycle::Request& r) const;

  // For tests: the daemon's uid as preparing would have read it.
  void setDaemonUID(uid_t uid) { daemon_uid_ = uid; }

 private:
  base::Error prepare(const base::Context& ctx, const base::Logger& logger);

  std::shared_ptr<const tailscaled::Client> client_;
  server::lifecycle::Endpoint endpoint_;
  tailscaled::Admission admission_;
  uid_t daemon_uid_ = uid_t(-1);
};

}  // namespace internal::tailscale::serve
