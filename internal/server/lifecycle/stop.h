// Stopping a local server from another process, and acting only while none
// runs.
//
// The stop is SIGTERM, delivered through a pidfd opened before the identity
// check, so a pid reused after the check is never signalled. The check: the
// process that listens on the endpoint (SO_PEERCRED of a fresh connection)
// runs as this user and is the pid server.status reports, or that pid's
// parent (a service manager that made the socket and started the server).
#pragma once

#include <functional>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

// Stops the server at the configured endpoint and waits, at most
// ShutdownTimeout, for its process to end. A server whose final save
// failed has stopped all the same; its report comes back as a
// FinalSaveError (final_save.h).
base::Error Stop(const base::Context& ctx, const Config& config);
// The same, only when the server is idle: a busy one answers "conflict".
base::Error StopIfIdle(const base::Context& ctx, const Config& config);
// Runs action only while no server answers at the local endpoint, holding
// the endpoint's start lock and its socket lock throughout, so that no
// server starts meanwhile.
base::Error WhileStopped(const base::Context& ctx, const std::function<base::Error()>& action, const Config& config);

// The error of a failed dial in Stop and StopIfIdle.
base::Error stopDialError(const base::Error& err, const Endpoint& endpoint);

// The parent of pid from /proc; 0 when it cannot be read.
int parentPid(int pid);

}  // namespace internal::server::lifecycle
