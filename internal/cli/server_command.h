// The server command line: the command an autostarted or started server
// runs, from the options of `server start`.
//
//   auto factory = serverCommandFactory(app.Verbose, opts);
//   JOV_ASSIGN_OR_RETURN(base::Cmd cmd, factory(endpoint, /*exit_empty=*/true));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/cli/command/command.h"
#include "internal/cli/modeflag/modeflag.h"
#include "internal/server/lifecycle/config.h"

namespace internal::cli {

struct serverLimits {
  int64_t Sessions = 0;
  int64_t Blocks = 0;
  int64_t WindowsPerSession = 0;
  int64_t PanesPerWindow = 0;
};

// The options of `server start`, from which a server's command line is built.
struct serverStartOptions {
  std::vector<std::string> extraEndpoints;
  modeflag::SocketMode socketMode;
  bool allowAnonymous = false;
  bool tailnetAllowIdentified = false;
  std::string tailscaledSocket;
  std::vector<std::string> webSocketOriginPatterns;
  std::vector<std::string> blockDirs;
  bool blockPluginReload = false;
  std::string stateDir;
  bool noRestore = false;
  std::string configPath;
  bool tailscale = false;
  std::string tailscaleHostname;
  std::string tailscaleControlURL;
  bool tailscaleAllowTailnetMembers = false;
  std::string tailscaleAuthKeyFile;
  std::vector<std::string> tailscaleAdvertiseTags;
  std::string logFormat;
  std::string logLevel;
  int64_t logMaxSize = 0;
  serverLimits limits;
  bool elevated = false;
  std::vector<std::string> env;
  bool json = false;

  // The first option that cannot start a server, worded for the person.
  base::Error validate() const;
};

// The arguments after argument zero of a server run with opts at endpoint.
std::vector<std::string> serverArgs(int verbosity, const serverStartOptions& opts, const std::string& endpoint,
                                    bool exitEmpty);
// A factory over its own copy of opts; the command runs this executable as "jov".
server::lifecycle::CommandFactory serverCommandFactory(int verbosity, serverStartOptions opts);
// The defaults of every start: server start, autostart and the internal
// autostart-status (text logs, 50 MiB, 64/1024/64/64, hostname "jov").
serverStartOptions defaultServerStartOptions();
// Registers the start flags on options, in help order, over o; --restore
// sets *restore, which the caller turns into o->noRestore after parsing.
void addServerStartFlags(command::OptionSet& options, serverStartOptions* o, bool* restore);

}  // namespace internal::cli
