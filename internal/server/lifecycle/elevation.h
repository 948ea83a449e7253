// Rights checks. This build has no elevated tokens: a server started to keep
// administrator rights is refused, and the elevated-start checks are
// unsupported.
#pragma once

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

// Reads and removes JOV_SERVER_SUPERVISED, _REDUCED_RIGHTS and _ELEVATED.
base::Error checkServerRights();
base::Error checkElevatedStart(const Endpoint& endpoint);
base::Error checkExistingElevated(const base::Context& ctx, const Endpoint& endpoint);
base::Result<bool> pidElevated(int pid);
// Whether a permission failure on endpoint is explained by an elevated server.
bool deniedByElevation(const Endpoint& endpoint);

}  // namespace internal::server::lifecycle
