/*
 * Builds the keymap command, which sends a client.keymap request to the server and prints the
 * reply as JSON or as tables. newKeymapCommand ties the options to keymapRun, which has
 * readKeymapRequest load and check the request before it calls withControl, so a request that does
 * not parse never gets as far as the server. The decoded reply then goes to renderKeymap, or its
 * raw text to renderRawJSON. The diagnostics in the reply set the exit status only after the
 * output has been written.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/files.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/config.h"
#include "internal/cli/output.h"
#include "internal/cli/session_road.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/keymap.h"

namespace internal::cli {

namespace {

namespace apitypes = ::sdk::apitypes;

constexpr std::string_view kKeymapLong =
    "Show what each key does, as the server resolves it.\n"
    "\n"
    "The server combines three layers: the shortcuts recorded in the client's own settings first, then the config\n"
    "file's bindings, then the bindings the client ships with. Without --request the command sends no bindings or\n"
    "actions of its own, so the output is the config file's bindings alone, and a binding that names an action is\n"
    "not checked against any client's list of actions. Passing a client's own request shows the keymap that client\n"
    "receives, and a request that sets server_actions lists the same actions the client receives.\n"
    "\n"
    "Bindings are listed with the top of each key's stack first, the order a client tries them in. A binding in a\n"
    "mode is listed as the config file writes it, such as resize/left, and applies only while a client has that\n"
    "mode active. When there are modes, a table of them follows the bindings.\n"
    "\n"
    "The exit status is 1 if any problem is an error.\n"
    "\n"
    "Examples:\n"
    "  jov keymap\n"
    "  jov keymap --request client.json\n"
    "  jov keymap --json | jq '.bindings[] | select(.keys[0] == \"cmd+d\")'";

std::string keymapJoinKeys(const std::vector<std::string>& keys) { return fmt::format("{}", fmt::join(keys, " ")); }

// Keeps an empty value visible: a binding with no source shows "-" instead of a blank cell that
// would be hard to tell from a gap between columns.
std::string keymapOrDash(const std::string& s) { return s.empty() ? "-" : s; }

// Every failure on this path ends with status 1, whether it comes from the request, the call or
// the writer.
base::Error keymapRun(App& app, command::Command& cmd, const std::string& requestFile, bool jsonWanted) {
  JOV_ASSIGN_OR_RETURN(std::string request, readKeymapRequest(*app.Stdin, requestFile));
  return withControl(app, cmd.context(), [&](sdk::apiclient::ControlClient& control) -> base::Error {
    // Invoke gives back the reply both as raw text and decoded. The decoded value is needed even
    // with --json, because the check for config errors below reads its Diagnostics.
    auto reply = rawjson::Invoke<apitypes::ClientKeymapOutput>(cmd.context(), control.Api().invoker(),
                                                                "client.keymap", base::json::Raw{request});
    if (!reply) return withExitStatus(1, std::move(reply).error());
    base::Error err = jsonWanted ? renderRawJSON(*app.Stdout, reply->raw.text) : renderKeymap(*app.Stdout, reply->value);
    if (err) return withExitStatus(1, err);
    // Comes after rendering on purpose: a config with errors still shows its keymap and
    // diagnostics, and only then does the command report failure.
    return hasConfigErrors(reply->value.Diagnostics) ? configHasErrors() : base::Error{};
  });
}

}  // namespace

std::unique_ptr<command::Command> newKeymapCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("keymap", "Show what each key does");
  cmd->long_text = std::string(kKeymapLong);
  cmd->group = "server";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // The options write through these pointers after this function has returned, so both closures
  // share ownership. app is held by reference and has to outlive the command.
  auto request = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_options = [request, json](command::Command& self) {
    self.Options().String(request.get(), "request", 0, "",
                          "send the client.keymap request in `FILE` (\"-\" reads stdin)");
    self.Options().Bool(json.get(), "json", 0, false, "output the response as JSON");
  };
  cmd->run = [&app, request, json](command::Command& self, const command::Args&) {
    return keymapRun(app, self, *request, *json);
  };
  return cmd;
}

// An empty file name means --request was not given and yields "{}", a request with no bindings of
// its own. The reader is touched only for "-"; any other name is read as a file.
base::Result<std::string> readKeymapRequest(base::Reader& in, const std::string& file) {
  if (file.empty()) return std::string("{}");
  auto text = file == "-" ? base::ReadAll(in) : base::ReadFile(file);
  if (!text) return base::Unexpected(withExitStatus(1, base::Errorf("reading the request: {}", text.error())));
  // Only a value that parsed goes to the server; what it means is the
  // server's to check.
  if (base::TrimSpace(*text).empty() || !base::json::Compact(*text)) {
    return base::Unexpected(withExitStatus(
        1, base::New(fmt::format("decoding the request: {} is not valid JSON", file == "-" ? "standard input" : file))));
  }
  // The text goes on as it was read. The result of Compact above serves only as the parse test.
  return text;
}

// Never fails, so one odd value cannot stop the table: blank input gives "-", { "a": 1 } becomes
// {"a":1}, and text that does not parse is shown unchanged.
std::string formatKeymapArgs(std::string_view args) {
  if (base::TrimSpace(args).empty()) return "-";
  auto compact = base::json::Compact(args);
  return compact ? *compact : std::string(args);
}

// Writes the bindings, then the modes if there are some, then the config summary with its
// diagnostics. A failed write ends the output there and is returned.
base::Error renderKeymap(base::Writer& w, const apitypes::ClientKeymapOutput& reply) {
  static const std::vector<std::string> headers = {"key", "action", "args", "source"};
  JOV_CHECK_ERR(renderListTable<apitypes::KeymapBinding>(w, headers, reply.Bindings, [](const apitypes::KeymapBinding& b) {
    std::string key = keymapJoinKeys(b.Keys);
    // The mode goes once before the whole sequence, not before each key: mode resize with the keys
    // g and left gives "resize/g left".
    if (!b.Mode.empty()) key = b.Mode + "/" + key;
    return std::vector<std::string>{key, b.Action, formatKeymapArgs(b.Args.text), keymapOrDash(b.Source)};
  }));
  if (!reply.Modes.empty()) {
    JOV_CHECK_ERR(base::WriteString(w, "\n"));
    static const std::vector<std::string> modeHeaders = {"mode", "exclusive", "blocked"};
    JOV_CHECK_ERR(renderListTable<apitypes::KeymapMode>(w, modeHeaders, reply.Modes, [](const apitypes::KeymapMode& m) {
      std::vector<std::string> blocked;
      // Each blocked entry is itself a sequence of keys, so there are two levels of joining:
      // {{"g", "x"}, {"q"}} ends up as "g x, q".
      for (const auto& seq : m.Blocked) blocked.push_back(keymapJoinKeys(seq));
      return std::vector<std::string>{m.Name, m.Exclusive ? "yes" : "no", blocked.empty() ? "-" : fmt::format("{}", fmt::join(blocked, ", "))};
    }));
  }
  const apitypes::KeymapConfig& c = reply.Config;
  return base::WriteString(w, fmt::format("\nconfig: {} (exists: {}, generation: {})\ninstance: {}\nhash: {}\n",
                                          keymapOrDash(c.Path), c.Exists ? "yes" : "no", c.Generation, keymapOrDash(c.InstanceID),
                                          keymapOrDash(c.Hash)) +
                                  formatConfigDiagnostics(reply.Diagnostics));
}

}  // namespace internal::cli
