// `jov do`: one action of the configuration file, a block or a connected
// client, named by a person and given KEY=VALUE words, carried out over one
// control connection; or a Lua script.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/target.h"

namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient

namespace internal::cli {

class App;
struct blockConn;

// The option values of one `jov do`.
struct doOptions {
  std::string blockQuery;
  scopeOptions scope;
  std::string args;
  std::string origin = "cli";
  bool json = false;
  std::string eval;
  std::string action;
  bool all = false;
  std::chrono::nanoseconds duration{};
  bool failFast = false;
};

std::unique_ptr<command::Command> newDoCommand(App& app);

// "-", a name ending in ".lua", or one holding "/" (and on Windows "\\").
bool isScriptArg(std::string_view word, std::string_view platform);
bool isScript(const std::vector<std::string>& words, bool evalGiven, std::string_view platform);

enum class doKind { none, lua, block, client };
struct routed {
  doKind kind = doKind::none;
  const sdk::apitypes::Action* action = nullptr;
};
// A listed name takes its kind; an unlisted dotted name is a block's when a
// listed block action shares everything before its last dot, else a
// client's.
routed routeAction(std::string_view name, const std::vector<sdk::apitypes::Action>& actions);

// One run of one action.
struct actionRun {
  App* app = nullptr;
  command::Command* cmd = nullptr;
  sdk::apiclient::ControlClient* control = nullptr;
  std::string name;
  std::vector<std::string> pairs;
  std::optional<std::string> rawArgs;
  doOptions options;

  struct target {
    sdk::apitypes::SessionID session;
    sdk::apitypes::BlockID block;
    std::string label;
  };

  // --args unchanged, else the words typed against schema (status 2).
  base::Result<std::optional<std::string>> encodeArgs(std::string_view schema) const;
  // The session and block of --block, --session, else the environment's;
  // the session is attached.
  base::Result<target> luaTarget() const;
  base::Result<std::string> attach(const sdk::apitypes::SessionID& session) const;
  base::Error printResult(std::string_view raw) const;

  base::Error runLua(const sdk::apitypes::Action& action) const;
  base::Error runBlock() const;
  base::Error runClient() const;
  // The method's input schema for KEY=VALUE words; a block action's fixed
  // arguments refuse them.
  base::Result<std::optional<std::string>> methodSchema(const sdk::apitypes::TargetCandidate& block) const;
  base::Error forwardClientActions(const std::vector<sdk::apitypes::ClientAction>& actions) const;
};

// client.action for a configuration-file action: no per-request limit, a
// deadline of --timeout only when it was given on this command line.
class luaActionInvoker final : public sdk::apiclient::Invoker {
 public:
  explicit luaActionInvoker(const actionRun& run) : run(run) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  const actionRun& run;
};

// "action %q did not finish within --timeout %s. ...", status 1.
base::Error actionTimeoutError(std::string_view name, std::chrono::nanoseconds limit);

// The client that receives queued client actions (do_client.h).
class targetedClient;

// Lists the current directory's .lua files starting with partial, as
// "name\tLua script".
std::vector<command::Candidate> completeScriptFiles(std::string_view partial);

// Called by the program, not by a process of tests (where one command's pin
// would carry over to the tests after it): from then on an action's run
// keeps itself on the CPU it starts on (see doAction in do.cpp).
void StayOnOneCPUForActions();
// Keeps the calling thread, and the threads it starts from then on, on the
// CPU it runs on, once StayOnOneCPUForActions was called; for a command that,
// like an action, is a few requests in a row.
void StayOnOneCPUWhenAsked();

}  // namespace internal::cli
