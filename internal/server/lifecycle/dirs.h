// The runtime and state roots, the per-endpoint paths below them, the
// account's default endpoint and the JOV_SERVER choice. The path operations
// are pure: they create nothing, except the private runtime directory a
// session without an XDG runtime directory gets (RuntimeRoot), which has to
// exist to be checked.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

inline constexpr base::Sentinel ErrNotRunning{"jov server is not running"};
inline constexpr base::Sentinel ErrEndpointInUse{"server endpoint is already in use"};

// What the directory rules read of the process, replaceable in tests.
struct DirEnv {
  std::function<std::optional<std::string>(std::string_view)> getenv;  // null: the process's
  std::optional<std::string> run_user;                                  // unset: "/run/user"
  std::optional<uint32_t> uid;                                          // unset: getuid()
  std::function<std::string()> machine_key;                             // null: machineid::Key()
  std::function<std::string(const std::string&)> group_owner;          // null: the directory's group
  std::optional<std::string> system_socket;                             // unset: kSystemSocketPath

  std::string SystemSocket() const;

  std::optional<std::string> Get(std::string_view name) const;
  std::string RunUser() const { return run_user ? *run_user : std::string("/run/user"); }
  uint32_t Uid() const;
};

// dir, else JOV_RUNTIME_DIR, cleaned; else the XDG runtime directory + "/jov".
// Without XDG_RUNTIME_DIR that directory is /run/user/UID when it is the
// account's own with mode 0700; else the root is TMPDIR (or /tmp) +
// "/jov-UID", made 0700 when missing and refused, with the reason and what
// to do, when it is a link, another account's or open to others.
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

// A dial refused for lack of permission.
class AccessDeniedError final : public base::ErrorNode {
 public:
  AccessDeniedError(::internal::server::lifecycle::Endpoint e, std::string group, bool elevated, base::Error err)
      : Endpoint(std::move(e)), SharedGroup(std::move(group)), ElevatedServer(elevated), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }

  ::internal::server::lifecycle::Endpoint Endpoint;
  std::string SharedGroup;
  bool ElevatedServer = false;
  base::Error Err;
};

// The personal server does not answer, but a shared system server exists.
// Identity tests find both ErrNotRunning and the dial error.
class NoPersonalServerError final : public base::ErrorNode {
 public:
  std::string message() const override;
  std::span<const base::Error> causes() const override { return causes_; }

  ::internal::server::lifecycle::Endpoint Endpoint;
  ::internal::server::lifecycle::Endpoint Shared;
  std::string SharedDir;
  std::string SharedGroup;
  bool SharedDenied = false;
  base::Error Err;

 private:
  friend base::Error findSharedServer(const base::Error&, const ::internal::server::lifecycle::Endpoint&,
                                      const DirEnv&);
  std::array<base::Error, 2> causes_;
};

// The shared-server explanation of a failed personal dial, or a nil Error.
base::Error findSharedServer(const base::Error& err, const Endpoint& endpoint, const DirEnv& env = {});
// What a person sees when dialing the local server failed. names_server: the
// configuration named its server, so the shared server is not suggested.
base::Error unreachableError(const base::Error& err, bool names_server, const Endpoint& endpoint,
                             const DirEnv& env = {});

// JOV_SERVER's text and endpoint when it is set and parses; else nullopt.
std::optional<std::pair<std::string, Endpoint>> serverEnvEndpoint(const DirEnv& env = {});
// "JOV_SERVER: " and err, for errors about the server the variable chose.
base::Error WrapServerEnvError(base::Error err);

}  // namespace internal::server::lifecycle
