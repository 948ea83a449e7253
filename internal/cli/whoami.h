// `jov whoami`: how the server sees the caller, which server answered and
// where in the system the command runs.
//
//   JOV_ASSIGN_OR_RETURN(whoamiReport report, inspectWhoami(app, ctx, conn));
//   JOV_CHECK_ERR(json ? whoamiJSON(out, report) : renderWhoami(out, report));
#pragma once

#include <memory>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/status.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/target.h"

namespace internal::server::lifecycle {
struct Connection;
}
namespace sdk::apiclient {
class ControlClient;
}

namespace internal::cli {

class App;

struct whoamiReport {
  sdk::apitypes::ServerWhoamiOutput whoami;
  // The server.whoami reply as the server wrote it.
  rawjson::Raw whoamiRaw;
  server::lifecycle::ServerStatus status;
  // Empty when the command runs in no terminal of this server.
  sdk::apitypes::TargetCandidate location;
};

// server.whoami, the status and the location, in that order; a failure
// carries status 1 unless it has one.
base::Result<whoamiReport> inspectWhoami(App& app, const base::Context& ctx, server::lifecycle::Connection& conn);
// The caller's terminal as the server knows it; empty outside one, or when
// the server no longer knows it.
base::Result<sdk::apitypes::TargetCandidate> inspectWhoamiLocation(App& app, const base::Context& ctx,
                                                                   sdk::apiclient::ControlClient& control);

// The status text with "you:" first, then the session, window and block lines.
base::Error renderWhoami(base::Writer& w, const whoamiReport& report);
// The JSON report; the members of the server.whoami reply come out as sent.
base::Error whoamiJSON(base::Writer& w, const whoamiReport& report);

std::unique_ptr<command::Command> newWhoamiCommand(App& app);

}  // namespace internal::cli
