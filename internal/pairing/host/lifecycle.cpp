/*
 * Adapts a pairing Controller to the two interfaces the server uses. NewLifecycleController copies
 * a PairingSetup into a Config, builds the Controller with New and wraps it in one forwarding
 * object; ServerPairing returns a configuration whose NewController is that function. Resume and
 * Close go straight to the Controller, while the pairing calls go through a ControlAPI holding the
 * same Controller, so both sides act on one object.
 */
#include "internal/pairing/host/lifecycle.h"

#include <any>

#include "internal/pairing/host/controlapi.h"
#include "internal/pairing/host/controller.h"

namespace internal::pairing::host {

namespace {

namespace at = sdk::apitypes;

// One object for both holders: the run loop resumes and closes it, the
// server's pairing methods reach the control API through it.
class lifecycleController final : public server::lifecycle::PairingController, public server::PairingController {
 public:
  // c_ copies the pointer before api_ takes it by move. Members initialise in declaration order,
  // so c_ has to stay declared above api_; swapped, c_ would copy an emptied pointer.
  explicit lifecycleController(std::shared_ptr<Controller> c) : c_(c), api_(std::move(c)) {}

  void Resume() override { c_->Resume(); }
  base::Error Close() override { return c_->Close(); }

  base::Result<at::ServerPairingStatus> PairingClose(const base::Context& ctx) override {
    return api_.PairingClose(ctx);
  }
  base::Result<at::ServerPairingStatus> PairingConfirm(const base::Context& ctx, std::string_view id) override {
    return api_.PairingConfirm(ctx, id);
  }
  base::Result<at::ServerPairingOpenOutput> PairingOpen(const base::Context& ctx, std::string_view name) override {
    return api_.PairingOpen(ctx, name);
  }
  base::Result<at::ServerPairingStatus> PairingReject(const base::Context& ctx, std::string_view id) override {
    return api_.PairingReject(ctx, id);
  }
  base::Result<at::ServerPairingStatus> PairingRemove(const base::Context& ctx, std::string_view id) override {
    return api_.PairingRemove(ctx, id);
  }
  at::ServerPairingStatus PairingStatus() override { return api_.PairingStatus(); }

 private:
  std::shared_ptr<Controller> c_;
  ControlAPI api_;
};

}  // namespace

base::Result<std::shared_ptr<server::lifecycle::PairingController>> NewLifecycleController(
    server::lifecycle::PairingSetup setup) {
  Config cfg;
  cfg.Dir = setup.dir;
  cfg.RelayListURL = setup.relayListURL;
  // The pointer form of any_cast gives null instead of throwing when the std::any is empty or
  // holds another type, so cfg.Relays then keeps its default. The held type must match exactly; a
  // convertible one is passed over silently. The same goes for relayRegion below.
  if (const auto* r = std::any_cast<std::shared_ptr<tunnel::RelayList>>(&setup.relays)) cfg.Relays = *r;
  using regionFn = std::function<std::optional<relay::Region>(const relaylist::Relay&)>;
  if (const auto* f = std::any_cast<regionFn>(&setup.relayRegion)) cfg.RelayRegion = *f;
  cfg.Logger = setup.logger;
  // Wrapped only when set: a lambda around an empty serve would make cfg.Serve look set.
  if (setup.serve) {
    cfg.Serve = [serve = setup.serve](std::shared_ptr<RunServer> srv,
                                      std::function<void(base::Error)> fail) -> base::Result<StopFunc> {
      return serve(std::move(srv), std::move(fail));
    };
  }
  JOV_ASSIGN_OR_RETURN(auto c, New(setup.ctx, std::move(cfg)));
  return std::shared_ptr<server::lifecycle::PairingController>(std::make_shared<lifecycleController>(std::move(c)));
}

std::shared_ptr<server::lifecycle::PairingConfig> ServerPairing(std::string relayListURL) {
  auto cfg = std::make_shared<server::lifecycle::PairingConfig>();
  cfg->RelayListURL = std::move(relayListURL);
  cfg->NewController = NewLifecycleController;
  return cfg;
}

}  // namespace internal::pairing::host
