// `jov actions`, actions and raw API results as the command line shows them,
// and the calls that perform a client's action with their own wait.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"

namespace sdk::apitypes {
struct Action;
struct ClientPerformInput;
struct ClientPerformOutput;
struct TargetCandidate;
}  // namespace sdk::apitypes
namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient

namespace internal::cli {

class App;

// `jov actions`: the actions a targeted client declared, else the server's.
std::unique_ptr<command::Command> newActionsCommand(App& app);
base::Error actions(App& app, command::Command& cmd, bool jsonWanted);

// One line naming the arguments of an action's JSON Schema: required names
// sorted, then the optional ones sorted, each with "?" after it
// ("branch, layout?"); "object" for a schema without properties, empty for
// no schema.
std::string describeActionArgs(std::string_view schema);

// The NAME, TITLE, ARGS table in the order given; nothing at all for none.
// The cells are cleaned for one line of a terminal: clients declare these
// records, and a title must not reach the terminal as escape sequences.
base::Error renderActions(base::Writer& w, std::span<const sdk::apitypes::Action> actions);

// A method's raw result on one line, or indented two blanks per level, and a
// newline, in one write; a blank result prints nothing.
base::Error renderAPIJSON(base::Writer& w, std::string_view raw, bool indent);

// Refuses a blank method name and one holding a control character.
base::Error validateAPIMethodName(std::string_view name);

// Whether --timeout was given on this command line (not only defaulted).
bool timeoutGiven(const command::Command& cmd);

// method straight to the control client under a deadline of wait, outside
// the per-request limit: a passed deadline is "%s request timed out after
// %s; increase --timeout: %w" (status 1), other failures are classified as
// requests are (404: status 3).
base::Result<std::string> invokeRawTimeout(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                           std::string_view method, std::string_view args,
                                           std::chrono::nanoseconds wait);

// invokeRawTimeout with in encoded and the reply decoded into an Out
// ("decoding %s reply: %w").
template <class Out, class In>
base::Result<Out> invokeTimeout(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                std::string_view method, const In& in, std::chrono::nanoseconds wait) {
  auto args = base::json::Marshal(in);
  if (!args) return base::Unexpected(args.error());
  JOV_ASSIGN_OR_RETURN(std::string raw, invokeRawTimeout(ctx, control, method, *args, wait));
  Out out{};
  if (raw.empty()) return out;
  if (base::Error err = base::json::Unmarshal(raw, out)) {
    return base::Unexpected(base::Errorf("decoding {} reply: {}", method, err));
  }
  return out;
}

// client.perform with timeout_ms set to --timeout, waiting --timeout and two
// seconds more so that the client's own limit ends first and its answer
// still arrives.
base::Result<sdk::apitypes::ClientPerformOutput> clientPerform(App& app, const base::Context& ctx,
                                                               sdk::apiclient::ControlClient& control,
                                                               sdk::apitypes::ClientPerformInput in);

// A failed client.action or client.perform as a person reads it: a server
// too old for method, else the server's message with a status by its code
// (and 3 for any 404), and a pointer to the client's actions for one it
// does not support. client may be null.
base::Error actionError(App& app, const command::Command& cmd, base::Error err, std::string_view method,
                        const sdk::apitypes::TargetCandidate* client);

}  // namespace internal::cli
