// The help texts and option values that `server run` shares with the
// commands that start a server for later (`server start`, `server install`):
// one string each, so that a flag reads the same wherever it is offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/cli/command/value.h"

namespace internal::cli::serverflag {

inline constexpr std::string_view kExtraListen =
    "also listen on unix, http, tailnet, tailnet-serve, or login-server `ENDPOINT` (repeatable, but not "
    "tailnet-serve or login-server on Windows)";
inline constexpr std::string_view kAllowAnonymous =
    "admit anonymous callers on plain TCP listeners (every connection gets full access)";
inline constexpr std::string_view kTailnetAllowIdentified =
    "admit every identified caller through the host's tailscaled (default: node owner)";
inline constexpr std::string_view kTailscaledSocket =
    "use the tailscaled LocalAPI socket at `PATH` (default: platform socket)";
inline constexpr std::string_view kTailscaleAllowTailnetMembers =
    "allow any tailnet member permitted by ACLs to reach Jov";
inline constexpr std::string_view kWebSocketOriginPattern =
    "allow browser WebSockets from cross-origin `PATTERN` (repeatable)";
inline constexpr std::string_view kBlockDir = "discover executable block plugins in `DIR` (repeatable)";
inline constexpr std::string_view kBlockPluginReload = "reload block plugins after source changes";
inline constexpr std::string_view kStateDir = "store persistent server state below `DIR`";
inline constexpr std::string_view kRestore =
    "restore the saved sessions (false starts without them and saves nothing)";
inline constexpr std::string_view kConfig =
    "read the config file at `PATH` (default: JOV_CONFIG, else jov/init.lua in the config directory)";
inline constexpr std::string_view kMaxSessions = "refuse new sessions once the server holds `N` (0 for no limit)";
inline constexpr std::string_view kMaxBlocks =
    "refuse new blocks once the server holds `N` across all sessions (0 for no limit)";
inline constexpr std::string_view kMaxWindows = "refuse new windows once a session holds `N` (0 for no limit)";
inline constexpr std::string_view kMaxPanes = "refuse new panes once a window holds `N` (0 for no limit)";
inline constexpr std::string_view kTailscale = "also serve the API over the tailnet as an embedded Tailscale node";
inline constexpr std::string_view kTailscaleHostname = "tailnet device `NAME` for --tailscale";
inline constexpr std::string_view kTailscaleControlURL =
    "register the tailnet node with the control server at `URL`, such as Headscale";
inline constexpr std::string_view kTailscaleAdvertiseTag =
    "advertise ACL `TAG` (tag:name) when --tailscale enrolls the node (repeatable)";
inline constexpr std::string_view kLogFormat = "write server logs as `FORMAT`: text or json";
inline constexpr std::string_view kLogLevel =
    "log at `LEVEL` and above: debug, info, warn, or error (default info, or debug if -v is given without this "
    "flag)";

// What this build's server refuses of options that parse, worded as
// server run words it, so that a start can refuse them before it launches
// anything.
inline constexpr std::string_view kNoTailscaleNode =
    "--tailscale: this build has no embedded Tailscale node (unsupported operation); serve over the host's "
    "tailscaled with --extra-listen tailnet://... instead";
// "invalid --max-sessions -1: want 0 (no limit) or a positive count", and so on.
base::Error checkLimitFlags(int64_t sessions, int64_t blocks, int64_t windows, int64_t panes);

// --log-format: "text" or "json"; shows "text" while empty.
std::unique_ptr<command::Value> newLogFormatValue(std::string* target);
// --log-level: debug, info, warn or error in any case, stored in lower case.
std::unique_ptr<command::Value> newLogLevelValue(std::string* target);

}  // namespace internal::cli::serverflag
