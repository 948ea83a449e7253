// The server's device-pairing controller: where its files live and how the
// server's API is served to paired devices through the pairing tunnel.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/lifecycle/controllers.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

// Dir, else "pairing" in the server's state directory for endpoint.
base::Result<std::string> pairingDir(const PairingConfig& cfg, const std::string& stateDir, const Endpoint& endpoint,
                                     const DirEnv& env = {});

base::Result<std::shared_ptr<PairingController>> newPairingController(const base::Context& ctx,
                                                                      const PairingConfig& cfg,
                                                                      const std::string& stateDir,
                                                                      httpserver::Handler handler,
                                                                      const base::Logger& logger,
                                                                      std::chrono::nanoseconds shutdownTimeout,
                                                                      const Endpoint& endpoint,
                                                                      const DirEnv& env = {});

}  // namespace internal::server::lifecycle
