// `jov config check` and `reload`, `jov keymap` and `jov version`: what the
// configuration file makes, what the running server resolves from it, and
// which build and API revisions this program is.
//
//   root->Add(newConfigCommand(app));
//   renderConfigCheck(out, loader->Load(ctx));   // the report as text
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/cli/command/command.h"
#include "internal/version/version.h"

namespace sdk::apitypes {
struct ConfigDiagnostic;
struct ClientKeymapOutput;
struct KeymapMode;
}  // namespace sdk::apitypes
namespace internal::config {
struct State;
}
namespace internal::keymap {
struct Layer;
}
namespace internal::programresume::resumerules {
class Set;
}

namespace internal::cli {

class App;
class WorldEnv;

// The one error of a report that holds a problem of severity "error":
// printed after the report, status 1.
base::Error configHasErrors();
// Whether one of diags has the severity "error", exactly that text.
bool hasConfigErrors(std::span<const sdk::apitypes::ConfigDiagnostic> diags);

// `jov config` with `check` and `reload`.
std::unique_ptr<command::Command> newConfigCommand(App& app);
// PATH made absolute, else the account's own init.lua as world describes it.
base::Result<std::string> configCheckPath(const WorldEnv& world, std::span<const std::string> args);

base::Error renderConfigCheck(base::Writer& w, const config::State& st);
base::Error renderConfigCheckJSON(base::Writer& w, const config::State& st);
// "%s%s: %s" per problem: the severity as written, " source" when known,
// the message.
std::string formatConfigDiagnostics(std::span<const sdk::apitypes::ConfigDiagnostic> diags);
// The same lines written to w: "error demo.lua:3: message".
base::Error renderConfigDiagnostics(base::Writer& w, std::span<const sdk::apitypes::ConfigDiagnostic> diags);
std::string formatResumeRules(const programresume::resumerules::Set* set);
// Distinct mode names the layer uses; a removal of a whole mode names none.
int countModes(const keymap::Layer& layer);

// `jov keymap`.
std::unique_ptr<command::Command> newKeymapCommand(App& app);
// The request: "{}" without a file, all of in for "-", else the file.
base::Result<std::string> readKeymapRequest(base::Reader& in, const std::string& file);
base::Error renderKeymap(base::Writer& w, const sdk::apitypes::ClientKeymapOutput& reply);
// "-" for none; compacted JSON; the text as it came when it is not JSON.
std::string formatKeymapArgs(std::string_view args);

// `jov version`; rootName is the program's own name.
std::unique_ptr<command::Command> newVersionCommand(App& app, std::string rootName);
std::string renderVersion(std::string_view rootName, const version::Info& info);
base::Result<std::string> renderVersionJSON(const version::Info& info);

}  // namespace internal::cli
