// The road every workspace command takes once its local checks passed:
// connect, act through the connection's control client, and close the
// connection with status 1000 on every way out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/run.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/server.h"

namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient

namespace internal::cli {

class App;

using controlBody = std::function<base::Error(sdk::apiclient::ControlClient&)>;
// Connects (its error unchanged), runs body, closes: the block commands'
// road (blockConnect) with the control client handed to body.
base::Error withControl(App& app, const base::Context& ctx, const controlBody& body);
// The same for a body whose first call is method with no arguments, a
// method that changes nothing (session.list, or terminalHostMatches's
// server.status): written right behind the hello, its answer comes with the
// welcome instead of taking a round trip of its own. It keeps the command
// on the CPU it runs on when the program asks (StayOnOneCPUWhenAsked).
base::Error withControlCallingFirst(App& app, const base::Context& ctx, std::string_view method,
                                   const controlBody& body);

// The target.resolve a body makes first, as App::resolveTargets,
// resolveTarget and resolveAnyTarget send it; no kinds: none.
struct firstResolve {
  std::vector<std::string> kinds;
  std::vector<std::string> queries;
  std::string_view session;
  std::string_view window;
  // The body attaches to the session of every target it resolves, reading
  // nothing of the attachment: App::attachOnResolve for the whole run.
  bool attach = false;
};
// withControl for a body whose first call is that resolution: it needs
// nothing the welcome says and changes nothing, so it is written right
// behind the hello (with server.status too when the body also asks the
// host, as terminalHostMatches does) and the body's calls take those
// answers instead of waiting for their own.
//
// A server older than attach ignores it, so the early resolution stands
// there too.
base::Error withControlResolving(App& app, const base::Context& ctx, const firstResolve& first,
                                 const controlBody& body, bool askingHost = false);

// session.attach through the connection's invoker, so under the per-request
// limit; a failure carries status 1 unless it has one (a 404 answer: 3). A
// vanished session matches ErrSessionGone.
base::Result<sdk::apitypes::SessionAttachOutput> attachSession(const base::Context& ctx,
                                                               sdk::apiclient::ControlClient& control,
                                                               const sdk::apitypes::SessionID& session);

// attachSession for a caller that reads nothing of the attachment: nothing
// when the resolution attached the session already (App::attachOnResolve).
base::Error attachResolvedSession(App& app, const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                  const sdk::apitypes::SessionID& session);

// The caller's environment and working directory, through the App's seams.
callerEnv appCallerEnv(App& app);

// Whether the server runs on this machine and account: server.status's
// host_id equals this machine's. A failed call carries status 1; a host
// identifier that cannot be read counts as remote. saving, when given,
// takes the status's saving record.
base::Result<bool> terminalHostMatches(App& app, const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                       sdk::apitypes::ServerSavingStatus* saving = nullptr);

}  // namespace internal::cli
