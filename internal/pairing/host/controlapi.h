// The pairing control API: what the server's local-only server.pairing.*
// methods and the pairing member of server.status call. It turns the
// controller's state into the API's records and its failures into coded
// errors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/pairing/host/controller.h"
#include "internal/pairing/key/key.h"
#include "internal/server/core/server.h"
#include "sdk/apitypes/pairing.h"
#include "sdk/apitypes/server_controls.h"

namespace internal::pairing::host {

// How long a window opened through the API stays open.
inline constexpr std::chrono::nanoseconds kWindowDuration = std::chrono::minutes(5);
// The most a window's opening may take, the tunnel's start included.
inline constexpr std::chrono::nanoseconds kOpenLimit = std::chrono::seconds(30);

// The two refusals of a device that is not there, made once.
const base::Error& errNotWaiting();
const base::Error& errNotPaired();

class ControlAPI final : public server::PairingController {
 public:
  // hostname: for tests; empty reads the machine's host name.
  explicit ControlAPI(std::shared_ptr<Controls> c, std::function<base::Result<std::string>()> hostname = {});

  base::Result<sdk::apitypes::ServerPairingStatus> PairingClose(const base::Context& ctx) override;
  base::Result<sdk::apitypes::ServerPairingStatus> PairingConfirm(const base::Context& ctx,
                                                                  std::string_view deviceID) override;
  base::Result<sdk::apitypes::ServerPairingOpenOutput> PairingOpen(const base::Context& ctx,
                                                                    std::string_view name) override;
  base::Result<sdk::apitypes::ServerPairingStatus> PairingReject(const base::Context& ctx,
                                                                 std::string_view deviceID) override;
  base::Result<sdk::apitypes::ServerPairingStatus> PairingRemove(const base::Context& ctx,
                                                                 std::string_view deviceID) override;
  sdk::apitypes::ServerPairingStatus PairingStatus() override;

  // The name given, else the host name up to its first "."; one clean line
  // of at most 64 bytes.
  std::string serverName(std::string_view name) const;

 private:
  std::shared_ptr<Controls> c_;
  std::function<base::Result<std::string>()> hostname_;
};

// "nodekey:" exactly, then 64 hex digits of either case; "bad_request" otherwise.
base::Result<key::NodePublic> parseDeviceID(std::string_view text);

}  // namespace internal::pairing::host
