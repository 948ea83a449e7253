// The runtime and state roots, the per-endpoint paths below them, the
// account's default endpoint and the JOV_SERVER choice. The path operations
// are pure: they create nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

inline const base::Error ErrNotRunning = base::Sentinel("jov server is not running");
inline const base::Error ErrEndpointInUse = base::Sentinel("server endpoint is already in use");

// What the directory rules read of the process, replaceable in tests.
struct DirEnv {
  std::function<std::optional<std::string>(std::string_view)> getenv;  // null: the process's
  std::function<bool(const std::string&)> is_dir;                       // null: stat
  std::optional<uint32_t> uid;                                          // unset: getuid()
  std::function<std::string()> machine_key;                             // null: machineid::Key()
  std::function<std::string(const std::string&)> group_owner;          // null: the directory's group

  std::optional<std::string> Get(std::string_view name) const;
  bool IsDir(const std::string& path) const;
  uint32_t Uid() const;
};

// dir, else JOV_RUNTIME_DIR, cleaned; else the XDG runtime directory + "/jov".
base::Result<std::string> RuntimeRoot(std::string_view dir, const DirEnv& env = {});
// unix:// the runtime root + "/server.sock": each runtime root has its own server.
base::Result<Endpoint> defaultEndpoint(std::string_view runtime_dir, const DirEnv& env = {});

struct RuntimePaths {
  std::string runtime_file, start_lock, ready_fifo;
};
base::Result<RuntimePaths> runtimePathsFor(std::string_view runtime_dir, const Endpoint& endpoint,
                                           const DirEnv& env = {});
base::Result<std::string> AgentSocketDir(std::string_view runtime_dir, const Endpoint& endpoint,
                                         const DirEnv& env = {});
// stateDir made absolute, else $XDG_STATE_HOME/jov, else ~/.local/state/jov.
base::Result<std::string> sharedStateRoot(std::string_view state_dir, const DirEnv& env = {});

struct StateRootInfo {
  std::string Root;
  std::string Shared;
  bool Guest = false;
  friend bool operator==(const StateRootInfo&, const StateRootInfo&) = default;
};

// The state root of this process: the shared root, or shared/"machines"/KEY
// when another machine owns it. Decided once per {shared, key}.
base::Result<StateRootInfo> ResolveStateRoot(std::string_view state_dir, const DirEnv& env = {});
// Claims shared for key by hard-linking an owner file; the owner that won.
base::Result<std::string> claimStateRoot(const std::string& shared, const std::string& key);
// The first line of shared/"machine-owner", trimmed.
base::Result<std::string> readMachineOwner(const std::string& shared);
base::Result<std::string> ServerStateDir(std::string_view state_dir, const Endpoint& endpoint, const DirEnv& env = {});
base::Result<std::string> logPathFor(std::string_view state_dir, const Endpoint& endpoint, const DirEnv& env = {});

// The system-wide server's socket on this platform.
inline constexpr std::string_view kSystemSocketPath = "/run/jov/server.sock";
// The group owning dir, asked on a task and awaited 250 ms; else "jov".
std::string sharedServerGroup(const std::string& dir, const DirEnv& env = {});

// JOV_SERVER's text and endpoint when it is set and parses; else nullopt.
std::optional<std::pair<std::string, Endpoint>> serverEnvEndpoint(const DirEnv& env = {});
// "JOV_SERVER: " and err, for errors about the server the variable chose.
base::Error WrapServerEnvError(base::Error err);

}  // namespace internal::server::lifecycle
