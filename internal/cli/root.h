// Commands that are listed in help but not built: their specs and the
// command made from one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command/command.h"

namespace internal::cli {

struct commandSpec {
  std::string use;
  std::string short_text;
  std::string group;
  std::vector<std::string> aliases;
  std::vector<commandSpec> children;
};

const std::vector<commandSpec>& commandSpecs();
// The spec whose use text starts with name; a name the table lacks is a
// fault of the program and stops it with "missing command spec: NAME".
const commandSpec& mustCommandSpec(std::string_view name);
// A command from a spec, its children built the same way; running it fails
// with commandUnavailable.
std::unique_ptr<command::Command> newCommand(const commandSpec& spec);

// `server run` under use ("run", or "serve" for the hidden top-level
// form); verbose is the global -v count, read when it runs.
std::unique_ptr<command::Command> newServerRunCommand(const int* verbose, std::string use);

// `login-server` with its hidden `session`: flags and checks only, since
// this build has no login server.
std::unique_ptr<command::Command> newLoginServerCommand();

}  // namespace internal::cli
