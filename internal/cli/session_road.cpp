/*
 * Connects to the server and lends the control client to a body, optionally writing the body's
 * first requests together with the hello. Those early requests are built to match what the body
 * sends later, so a change to one side needs the same change on the other. The App carries the
 * attachment state between the two: a flag set before connecting, and the list of sessions the
 * resolution has attached. The remaining helpers attach sessions, expose the caller's environment
 * and compare host identifiers.
 */
#include "internal/cli/session_road.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/connect.h"
#include "internal/cli/do.h"
#include "internal/hostid/hostid.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/dirs.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/invoke.h"

namespace internal::cli {

// The connection belongs to c and lasts until body has returned, so body must not keep the client
// for later. When connecting fails, body is not run.
base::Error withControl(App& app, const base::Context& ctx, const controlBody& body) {
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  return body(*c->conn.Control);
}

base::Error withControlCallingFirst(App& app, const base::Context& ctx, std::string_view method,
                                   const controlBody& body) {
  // `jov new` and `jov ls` are each a few round trips, every one a hand-off
  // between this thread, the connection's I/O thread and the server, as in
  // an action's run: on one CPU a hand-off is a switch there rather than a
  // wake-up of the other, and the exit has no other CPU to flush.
  StayOnOneCPUWhenAsked();
  // The arguments as the typed calls and rawjson::Invoke send none, so the
  // call in its turn takes this answer.
  auto args = sdk::apiclient::detail::EncodeArgs(sdk::apiclient::NoArgs{});
  std::vector<sdk::apiclient::EarlyCall> early;
  // Arguments that fail to encode are not an error here: nothing is sent early, and the body's own
  // call makes the round trip.
  if (args) early.push_back({std::string(method), std::move(*args)});
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx, std::move(early)));
  return body(*c->conn.Control);
}

base::Error withControlResolving(App& app, const base::Context& ctx, const firstResolve& first,
                                 const controlBody& body, bool askingHost) {
  StayOnOneCPUWhenAsked();
  std::vector<sdk::apiclient::EarlyCall> early;
  // Set before the resolve input is built and before body runs, so both see the same flag. Nothing
  // here clears it again.
  if (first.attach) app.attachOnResolve = true;
  if (!first.kinds.empty()) {
    auto resolve =
        rawjson::detail::EncodeArgs(app.targetResolveInput(first.kinds, first.queries, first.session, first.window));
    // With kinds given and askingHost set, target.resolve is queued first and server.status
    // second.
    if (resolve) early.push_back({"target.resolve", std::move(*resolve), first.attach});
  }
  if (askingHost) {
    auto none = sdk::apiclient::detail::EncodeArgs(sdk::apiclient::NoArgs{});
    if (none) early.push_back({"server.status", std::move(*none)});
  }
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx, std::move(early)));
  return body(*c->conn.Control);
}

base::Result<sdk::apitypes::SessionAttachOutput> attachSession(const base::Context& ctx,
                                                               sdk::apiclient::ControlClient& control,
                                                               const sdk::apitypes::SessionID& session) {
  auto out = rawjson::Invoke<sdk::apitypes::SessionAttachOutput>(ctx, control.Api().invoker(), "session.attach",
                                                                 sdk::apitypes::SessionAttachInput{session});
  if (!out) return base::Unexpected(withExitStatus(1, std::move(out).error()));
  return std::move(out->value);
}

base::Error attachResolvedSession(App& app, const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                  const sdk::apitypes::SessionID& session) {
  const auto& done = app.attachedByResolve;
  // A session already on the list costs no request. Other sessions are attached in the ordinary
  // way and are not added to the list here, so a second call for one would attach again.
  if (std::find(done.begin(), done.end(), session.String()) != done.end()) return {};
  auto out = attachSession(ctx, control, session);
  return out ? base::Error() : out.error();
}

callerEnv appCallerEnv(App& app) {
  callerEnv env;
  // Both closures hold the App by reference, so it must outlive the returned value.
  env.lookup = [&app](std::string_view name) { return app.world().LookupEnv(name); };
  env.getwd = [&app]() -> base::Result<std::string> {
    if (app.getwdFunc) return app.getwdFunc();
    // A path that does not fit in 4096 bytes with its ending zero makes getcwd fail, and the
    // caller gets the errno text as an error.
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Unexpected(base::New(std::strerror(errno)));
    // Cuts the buffer at the ending zero: /home/a leaves 7 characters, not 4096.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  };
  return env;
}

namespace {

base::Result<std::string> sessionRoadLocalHostID(App& app) {
  if (app.hostIDFunc) return app.hostIDFunc();
  JOV_ASSIGN_OR_RETURN(auto root, server::lifecycle::ResolveStateRoot(""));
  return hostid::ID(root.Root);
}

}  // namespace

base::Result<bool> terminalHostMatches(App& app, const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                       sdk::apitypes::ServerSavingStatus* saving) {
  auto status = sdk::apiclient::ServerStatus(ctx, control.Api());
  if (!status) return base::Unexpected(withExitStatus(1, std::move(status).error()));
  // Filled before the host is compared, so the caller has the record even when the answer is
  // false. A failed call leaves it untouched.
  if (saving) *saving = status->Saving;
  // An empty identifier on either side means no match, so two unknown hosts do not compare as
  // equal.
  if (status->HostID.empty()) return false;
  auto local = sessionRoadLocalHostID(app);
  if (!local || local->empty()) return false;
  return *local == status->HostID;
}

}  // namespace internal::cli
