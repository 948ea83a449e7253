// The client that receives the client actions a configuration-file action
// or a script queued: resolved on first need (or at once, when the command
// line names one), then kept for every later action.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/do.h"
#include "internal/cli/errors.h"
#include "internal/cli/requests.h"
#include "internal/cli/targets.h"
#include "internal/script/exec/calls.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {

// Sends queued client actions to one client over the run's control connection. Perform uses the
// cached candidate and calls resolve when there is none; a failed resolve leaves the cache empty,
// so the next Perform tries again. The run is held by reference and must outlive this object.
class targetedClient final : public script::exec::Client {
 public:
  explicit targetedClient(const actionRun& run) : target(run) {}

  ::sdk::apitypes::ClientID ID() override { return client ? client->ClientID : ::sdk::apitypes::ClientID{}; }

  base::Error resolve(const base::Context& ctx) {
    auto got = target.app->resolveClient(ctx, *target.control);
    if (!got) {
      base::Error err = std::move(got).error();
      // With an empty client query a target error becomes the -C hint with exit status 1. With a
      // query such as studio the target error itself goes on, so the user reads which name was not
      // found.
      if (base::As<targetError>(err) != nullptr && target.app->clientQuery().empty()) {
        return withExitStatus(1, base::New("no client is targeted. Use -C."));
      }
      return tooOldError(std::move(err), target.cmd->CommandPath(), "target.resolve client");
    }
    client = std::move(*got);
    return {};
  }

  base::Error Perform(const base::Context& ctx, const ::sdk::apitypes::ClientAction& action) override {
    if (!client) JOV_CHECK_ERR(resolve(ctx));
    ::sdk::apitypes::ClientPerformInput in;
    in.ClientID = client->ClientID;
    in.Action = action.Action;
    in.Args = action.Args;
    in.Origin = target.options.origin;
    auto out = clientPerform(*target.app, ctx, *target.control, std::move(in));
    if (!out) return actionError(*target.app, *target.cmd, std::move(out).error(), "client.perform", &*client);
    return {};
  }

  const actionRun& target;
  // Empty until resolve succeeds; ID returns a default id until then.
  std::optional<::sdk::apitypes::TargetCandidate> client;
};

}  // namespace internal::cli
