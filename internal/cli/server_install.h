// The check of the server flags that jov server install puts into the
// command line of the server it installs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::cli {

// Checks words as the flags of "jov server <subcommand>", as the installed
// server would read them; the parser's errors are returned, never printed.
// warning, when set, says what --allow-anonymous opens on loopback listeners.
base::Error validateInstallServerArgs(std::string_view subcommand, const std::vector<std::string>& words,
                                      std::string* warning = nullptr);

}  // namespace internal::cli
