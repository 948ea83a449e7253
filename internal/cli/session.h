// The session commands (new, ls, kill, the session group) and the pieces
// every list command shares: which sessions it covers, a session that went
// away meanwhile, and the wording of ages and callers.
//
//   JOV_ASSIGN_OR_RETURN(auto chosen, selectListSessions(app, cmd, *control, scope.session, all, json));
//   for (const listSession& s : chosen.sessions) ...
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "internal/cli/command/command.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/view.h"

namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient
namespace sdk::apitypes {
struct Principal;
struct SessionListClientsOutput;
}  // namespace sdk::apitypes

namespace internal::cli {

class App;

// One session a list command covers.
struct listSession {
  sdk::apitypes::Label label;
  sdk::apitypes::SessionView view;
  // The view as the server sent it; only when one session was chosen.
  base::json::Raw viewJSON;
};

struct listSessions {
  std::vector<listSession> sessions;
  bool all = false;  // every session was listed
};

// The sessions of a list command: the one query names, or every session when
// all is set or an empty query is ambiguous (then --json fails instead).
// The connection ends attached to what was chosen.
base::Result<listSessions> selectListSessions(App& app, const command::Command& cmd,
                                              sdk::apiclient::ControlClient& control, std::string_view query,
                                              bool all, bool json);

// A gone session while listing all: skip, no error; asked for by query: the
// target error "the session was destroyed" (status 3). Any other error comes
// back unchanged with skip false.
struct skipDecision {
  bool skip = false;
  base::Error err;
};
skipDecision skipGoneSession(base::Error err, bool listingAll, std::string_view query);

// "%s --json requires one session. Pass -s SESSION", status 2.
base::Error listJSONSessionError(const command::Command& cmd);

// "%ds ago", "%dm ago", "%dh ago" or "%dd ago"; a negative age counts as 0.
std::string describeAge(std::chrono::nanoseconds age);

// One line describing a caller: display name, transport, path, origin.
std::string describePrincipal(const sdk::apitypes::Principal& principal);

// The text and the JSON of session inspect.
std::string renderSessionInspect(base::Time now, const sdk::apitypes::SessionView& view,
                                 const sdk::apitypes::SessionListClientsOutput& clients);
base::Result<std::string> renderSessionInspectJSON(std::string_view rawView, std::string_view rawClients);

// The commands.
std::unique_ptr<command::Command> newSessionCommand(App& app);
std::unique_ptr<command::Command> newSessionCreateCommand(App& app);
std::unique_ptr<command::Command> newSessionListCommand(App& app);
std::unique_ptr<command::Command> newSessionKillCommand(App& app);
std::unique_ptr<command::Command> newSessionInspectCommand(App& app);
std::unique_ptr<command::Command> newSessionRenameCommand(App& app);
std::unique_ptr<command::Command> newSessionMoveCommand(App& app);

// The argument rules of new and window new, by the position of "--".
base::Error validateNewArgs(const command::Command& cmd, const command::Args& args);
struct newArgs {
  std::string label;
  std::vector<std::string> command;
};
newArgs splitNewArgs(const command::Args& args, int argsLenAtDash);

}  // namespace internal::cli
