// `jov server start` and `jov server status`, and the server status record
// they print: as text lines, or as the JSON document that other hosts read
// back over ssh (so its members are a wire format).
//
//   JOV_ASSIGN_OR_RETURN(auto status, readServerStatus(app, ctx));
//   JOV_CHECK_ERR(renderServerStatusJSON(out, std::nullopt, status));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/cli/server_command.h"
#include "internal/server/lifecycle/status.h"
#include "sdk/apitypes/server.h"

namespace internal::cli {

class App;

// The raw member when the server sent one; nothing when the member is left
// out; else the client's record in the wire form.
template <class T>
base::Result<std::optional<std::string>> relayedJSON(std::string_view raw, const T& value, bool leaveOut) {
  if (!base::json::TrimJSONSpace(raw).empty()) return std::optional<std::string>(std::string(raw));
  if (leaveOut) return std::optional<std::string>();
  JOV_ASSIGN_OR_RETURN(std::string encoded, base::json::Marshal(value));
  return std::optional<std::string>(std::move(encoded));
}

// Makes sure a server runs at the endpoint -S names (or the account's own)
// and prints where it runs.
base::Error serverStart(App& app, command::Command& cmd, const serverStartOptions& o);
// The status of the server -S, JOV_SERVER or the default names; never
// starts a server. A -S without ":", "/" or "\" is a host of the host list.
base::Result<server::lifecycle::ServerStatus> readServerStatus(App& app, const base::Context& ctx);
base::Error serverStatus(App& app, command::Command& cmd, bool json);

// The text form: "you:", "endpoint:", "listener:" lines and the rest.
base::Error renderServerStatus(base::Writer& w, std::string_view caller, const server::lifecycle::ServerStatus& s);
// The JSON document; started is set only for the output of a start.
base::Error renderServerStatusJSON(base::Writer& w, std::optional<bool> started,
                                   const server::lifecycle::ServerStatus& s);
// "ENDPOINT[ at ADDRESSES] (TRANSPORT[, ADMISSION][, primary])".
std::string formatServerListener(std::string_view endpoint, const std::vector<std::string>& addresses,
                                 std::string_view transport, std::string_view admission, bool primary);
// The "tailscale:" line and the indented lines under it.
base::Error writeTailscaleStatus(base::Writer& w, const sdk::apitypes::ServerTailscaleStatus& status);
// The "saving:" line and the indented lines under it.
base::Error writeSavingStatus(base::Writer& w, const sdk::apitypes::ServerSavingStatus& status);
// The warning a command that started the server prints once when the
// server does not save its sessions; empty when it does, or cannot say.
std::string savingWarning(const sdk::apitypes::ServerSavingStatus& status);
// The warning, or nothing, that the server before the one reported stopped
// unexpectedly: the changes of its last moments may be missing.
std::string uncleanShutdownNotice(const sdk::apitypes::ServerSavingStatus& status);
// The "config:" line and, after a failed load, its first error and what
// stays in force; nothing from a server too old to say.
base::Error writeConfigStatus(base::Writer& w, const sdk::apitypes::ServerConfigStatus& status);
// The warning a command that started the server prints when the
// configuration file did not load; empty when it did.
std::string configWarning(const sdk::apitypes::ServerConfigStatus& status);
// The warning of --env entries that a running server did not take.
void writeUnappliedEnvWarning(base::Writer& w, const std::vector<std::string>& env);

std::unique_ptr<command::Command> newServerStartCommand(App& app);
std::unique_ptr<command::Command> newServerStatusCommand(App& app);
// "__internal autostart-status": status --json, or start --json with the
// default start options when autostart is on.
std::unique_ptr<command::Command> newAutostartStatusCommand(App& app);
// "__internal dial-stdio": standard input and output joined to the server
// on this machine, for a client on another host that runs it through ssh.
std::unique_ptr<command::Command> newDialStdioCommand(App& app);
// "__internal ssh-tunnel": a desktop app's route to a server over ssh (ssh_tunnel.cpp).
std::unique_ptr<command::Command> newSSHTunnelCommand(App& app);

// Sets the options of the command line that words name and skips every
// other word, for commands that must run whatever a newer caller passes.
base::Error applyKnownOptions(command::Command& self, const command::Args& words);
// Whether those words asked for the command's help (-h or --help).
bool helpAsked(const command::Command& self);

}  // namespace internal::cli
