// Naming sessions, windows, blocks and clients: local checks of what a
// person typed, the scope options, and the error of a name the server did
// not resolve (status 3, with the candidates of an ambiguous name).
//
//   scopeOptions scope;
//   blockScopeFlags(*cmd, &scope);
//   ... if (auto err = scope.validate()) return err;         // before connecting
//   JOV_ASSIGN_OR_RETURN(auto block, app.resolveTarget(ctx, *conn.Control, "block", arg,
//                                                      scope.session, scope.window));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/cli/command/command.h"
#include "internal/cli/errors.h"
#include "sdk/apitypes/target.h"

namespace sdk::apiclient {
struct EarlyCall;
}  // namespace sdk::apiclient

namespace internal::cli {

class App;

struct scopeOptions {
  std::string session;
  std::string window;

  // "invalid session scope: %w" / "invalid window scope: %w".
  base::Error validate() const;
};

// Adds -s/--session.
void scopeFlags(command::Command& cmd, scopeOptions* scope);
// Adds -s/--session and -w/--window.
void blockScopeFlags(command::Command& cmd, scopeOptions* scope);

// "target must not be empty", "target %q contains a control character".
base::Error checkTarget(std::string_view text);
// "target", "a", "a or b", "a, b, or c".
std::string formatTargetKinds(const std::vector<std::string>& kinds);

// Appends to calls the resolution of block query in that scope, as the
// block commands make it, to be written behind the hello (App::connect).
// An early answer is taken only for the very same call, so the two are
// made from the same input.
void appendBlockResolve(App& app, std::vector<sdk::apiclient::EarlyCall>& calls, std::string_view query,
                        std::string_view session, std::string_view window);

// A query the server did not resolve to exactly one thing: status 3.
class targetError final : public base::ErrorNode, public exitStatuser {
 public:
  targetError(std::string kind, sdk::apitypes::TargetResult result)
      : kind(std::move(kind)), result(std::move(result)) {}
  std::string message() const override;
  int ExitStatus() const override { return 3; }

  std::string kind;
  sdk::apitypes::TargetResult result;
  // Said in place of "<kind> target" when set, for commands whose things
  // are a kind of block ("forward"); next is appended to a not-found
  // message to say where to look.
  std::string noun;
  std::string next;
};

}  // namespace internal::cli
