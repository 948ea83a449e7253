// Device pairing as the server's run loop makes it: the controller behind
// the lifecycle's PairingController (Resume, Close), which also gives the
// server its control API.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "internal/server/lifecycle/controllers.h"

namespace internal::pairing::host {

// The lifecycle's NewController: a Controller over the setup, with its
// control API.
base::Result<std::shared_ptr<server::lifecycle::PairingController>> NewLifecycleController(
    server::lifecycle::PairingSetup setup);

// The pairing configuration of an ordinary server: the default directory
// and relay list, or relayListURL when it is not empty (tests).
std::shared_ptr<server::lifecycle::PairingConfig> ServerPairing(std::string relayListURL = "");

}  // namespace internal::pairing::host
