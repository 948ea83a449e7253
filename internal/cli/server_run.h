// `jov server run`'s options and the steps that turn them into a running
// server, shared with the commands that check or launch a server for later
// (`server install`, `server start`, `server tailscale on`).
//
//   serverRunOptions o;
//   addServerRunFlags(cmd.Options(), &o);
//   JOV_ASSIGN_OR_RETURN(auto cfg, lifecycleConfig(o, cmd.In()));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/command/command.h"
#include "internal/cli/modeflag/modeflag.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {
struct TailscaleConfig;
}

namespace internal::cli {

// The parsed flags of `server run`.
struct serverRunOptions {
  std::string listen;
  std::vector<std::string> extraEndpoints;
  modeflag::SocketMode mode;
  bool allowAnonymous = false;
  bool tailnetAllowIdentified = false;
  std::string tailscaledSocket;
  bool exitEmpty = false;
  std::vector<std::string> webSocketOriginPatterns;
  std::vector<std::string> blockDirs;
  bool blockPluginReload = false;
  std::string stateDir;
  bool restore = true;
  bool noFS = false;
  std::string configPath;
  int64_t maxSessions = 64;
  int64_t maxBlocks = 1024;
  int64_t maxWindows = 64;
  int64_t maxPanes = 64;
  bool tailscale = false;
  std::string tailscaleHostname = "jov";
  std::string tailscaleControlURL;
  bool tailscaleAllowTailnetMembers = false;
  std::string tailscaleAuthKeyFile;
  std::vector<std::string> tailscaleAdvertiseTags;
  std::string logFormat;
  std::string logLevel;
  byteflag::Size logMaxSize;

  // The --block-dir directories, else the default plug-in directories.
  std::vector<std::string> resolvedBlockDirs() const;
};

// The log limit of a server that its supervisor runs, unless --log-max-size
// says otherwise.
inline constexpr int64_t kSupervisedLogMaxBytes = 50 * 1024 * 1024;

// The flags of server run, in help order, on any option set.
void addServerRunFlags(command::OptionSet& f, serverRunOptions* o);

// The lifecycle configuration the options ask for; reads a Tailscale auth
// key from in when --tailscale-auth-key-file is "-". Errors carry status 1
// only where the cause is the machine, not the options.
base::Result<server::lifecycle::Config> lifecycleConfig(const serverRunOptions& o, base::Reader* in);

// The Tailscale settings, made even without --tailscale so that the node
// can be turned on later; a node cannot be made in this build.
base::Result<std::shared_ptr<server::lifecycle::TailscaleConfig>> tailscaleConfig(const serverRunOptions& o,
                                                                                   base::Reader* in);

// A one-time auth key from path, "-" for in, trimmed; never logged.
base::Result<std::string> readTailscaleAuthKey(base::Reader* in, const std::string& path);

// The login-server account endpoint a server on primary would listen on
// by default, unless an --extra-listen names its address.
std::optional<server::lifecycle::Endpoint> defaultAccountEndpoint(const serverRunOptions& o,
                                                                  const server::lifecycle::Endpoint& primary);

// --log-level (lower-cased) and -v as a level: debug when unset and verbose.
base::Level serverLogLevel(std::string_view level, int verbose);

// Levelled lines with local "2006/01/02 15:04:05" stamps, JSON lines when
// format is "json", each with command = commandPath.
base::Logger newServerLogger(base::Writer& w, std::string_view format, base::Level level,
                             std::string_view commandPath);

// Adds --socket-mode.
void socketModeFlag(command::OptionSet& options, modeflag::SocketMode* mode);
// What a server on platform cannot have: a socket mode on Windows, an
// --extra-listen that does not parse or that needs a Unix socket there.
base::Error validateServerPlatform(std::string_view platform, bool socketModeSet,
                                   const std::vector<std::string>& extraEndpoints);

}  // namespace internal::cli
