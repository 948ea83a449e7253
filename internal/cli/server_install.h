// `jov server install` and `uninstall`, and the check of the server flags
// that install puts into the command line of the server it installs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/cli/command/command.h"

namespace internal::cli {

class App;

// Checks words as the flags of "jov server <subcommand>", as the installed
// server would read them; the parser's errors are returned, never printed.
// warning, when set, says what --allow-anonymous opens on loopback listeners.
base::Error validateInstallServerArgs(std::string_view subcommand, const std::vector<std::string>& words,
                                      std::string* warning = nullptr);

// `jov server install` and `jov server uninstall`: on this machine
// through install::Apply and install::Remove.
std::unique_ptr<command::Command> newServerInstallCommand(App& app);
std::unique_ptr<command::Command> newServerUninstallCommand(App& app);

}  // namespace internal::cli
