// jov api: one raw request by method name, and the methods the connected
// server lists in its help document.
//
//   root->Add(newAPICommand(app));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "internal/cli/command/command.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newAPICommand(App& app);
std::unique_ptr<command::Command> newAPICallCommand(App& app);
std::unique_ptr<command::Command> newAPIListCommand(App& app);
std::unique_ptr<command::Command> newAPIDescribeCommand(App& app);

// The top-level session_id of a call's arguments, when there is one:
// "decoding JSON argument: %w", "session_id must be a string: %w",
// "invalid session_id: %w".
base::Result<std::optional<sdk::apitypes::SessionID>> sessionIDFromAPIArgs(std::string_view args);
// args with session_id set to id, every member written again in name order
// and their values unchanged.
base::Result<std::string> addSessionIDToAPIArgs(std::string_view args, const sdk::apitypes::SessionID& id);

// One method of the help document, as describe shows it.
struct apiMethodEntry {
  std::string method;  // the name a request carries (invoke.method)
  std::string description;
  bool local = false;
  base::json::Raw inputSchema;
  base::json::Raw outputSchema;
  std::string requestExample;
  std::string responseExample;
  std::vector<std::string> validationNotes;
  // The record as the document has it, for --json.
  std::variant<sdk::apitypes::HelpMethod, sdk::apitypes::HelpBlockMethod> record;
};

// The first server method, then block method, whose invoke.method is name.
std::optional<apiMethodEntry> findAPIMethod(std::string_view name, const sdk::apitypes::HelpDoc& doc);
base::Error renderAPIDescription(base::Writer& w, const apiMethodEntry& entry);
// The METHOD/DESCRIPTION table, "\nBlock methods:" and the CREATOR/METHOD/
// DESCRIPTION table; cells cleaned to one line.
base::Error renderAPIList(base::Writer& w, const sdk::apitypes::HelpDoc& doc);
// Every method's invoke.method, one per line: server methods, then block methods.
base::Error renderAPIListNames(base::Writer& w, const sdk::apitypes::HelpDoc& doc);

}  // namespace internal::cli
