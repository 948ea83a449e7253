// The argument check that jov server install and uninstall share: an
// optional ssh:// endpoint, then the server flags after --.
//
//   auto split = install::splitInstallArgs(args, cmd.ArgsLenAtDash());
//   if (auto err = install::serverInstallArgs(install::Command::kInstall, user, args, cmd.ArgsLenAtDash())) ...
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::install {

struct installArgs {
  std::vector<std::string> positional;   // before --
  std::vector<std::string> serverFlags;  // after --
  bool dashGiven = false;
};

// Splits the operands at the position the parser saw "--" at (-1: none).
installArgs splitInstallArgs(std::span<const std::string> args, int lenAtDash);

enum class Command { kInstall, kUninstall };

// The checks of the operands, in order; a failure is a usage error.
base::Error serverInstallArgs(Command command, bool user, std::span<const std::string> args, int lenAtDash);

// Without an endpoint: the first of --package, --label, --channel and --yes
// that given says was on the command line (a flag given as false counts)
// makes "--NAME needs an ssh:// endpoint", a usage error.
base::Error needsEndpoint(const std::function<bool(std::string_view flag)>& given);

// --allow-anonymous in an installed unit holds from every boot on, so it is
// refused when an --extra-listen tcp (host:port) or http endpoint binds an
// address other machines can reach (an empty host binds them all). With
// loopback listeners only it is allowed and warning says what it opens.
// Endpoints that do not parse are left to the server flags' own check.
base::Error checkAnonymousListeners(bool allowAnonymous, std::span<const std::string> extraEndpoints,
                                    std::string* warning);

}  // namespace internal::install
