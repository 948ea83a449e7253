// Client connect: choosing the server, dialing it and, when nothing listens
// at a local endpoint and autostart is on, starting a detached server under
// the endpoint's start lock and accepting it only when it proves to be the
// process that was started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/readiness.h"
#include "internal/server/lifecycle/status.h"

namespace internal::server::lifecycle {

inline constexpr base::Sentinel ErrAutostartDisabled{"jov server autostart is disabled"};
inline constexpr base::Sentinel ErrAutostartRefused{"jov server autostart is refused outside the runtime root"};
inline constexpr base::Sentinel ErrChildExitedEarly{"server process exited before readiness"};

inline constexpr std::chrono::nanoseconds kStartLockPoll = std::chrono::milliseconds(50);
inline constexpr std::chrono::nanoseconds kOccupiedProbe = std::chrono::milliseconds(200);
inline constexpr std::chrono::nanoseconds kConnectProbe = std::chrono::milliseconds(250);
inline constexpr int64_t kStartupLogTailBytes = 65536;
// How long a start waits for the last lines of a server without a log file.
inline constexpr std::chrono::milliseconds kRelayDrain{2000};

// No server answers at a local endpoint and autostart is off.
class AutostartDisabledError final : public base::ErrorNode {
 public:
  AutostartDisabledError(::internal::server::lifecycle::Endpoint e, base::Error err);
  std::string message() const override;
  std::span<const base::Error> causes() const override { return causes_; }
  ::internal::server::lifecycle::Endpoint Endpoint;
  base::Error Err;

 private:
  std::array<base::Error, 3> causes_;
};

// No server answers at a Unix socket outside the runtime root.
class AutostartRefusedError final : public base::ErrorNode {
 public:
  AutostartRefusedError(::internal::server::lifecycle::Endpoint e, std::string root, base::Error err);
  std::string message() const override;
  std::span<const base::Error> causes() const override { return causes_; }
  ::internal::server::lifecycle::Endpoint Endpoint;
  std::string RuntimeRoot;
  base::Error Err;

 private:
  std::array<base::Error, 3> causes_;
};

// No server at the asked endpoint, but the person's own one runs elsewhere.
class ServerElsewhereError final : public base::ErrorNode {
 public:
  ServerElsewhereError(::internal::server::lifecycle::Endpoint e, ::internal::server::lifecycle::Endpoint elsewhere,
                       std::string reason, base::Error err);
  std::string message() const override;
  std::span<const base::Error> causes() const override { return causes_; }
  ::internal::server::lifecycle::Endpoint Endpoint;
  ::internal::server::lifecycle::Endpoint Elsewhere;
  std::string Reason;
  base::Error Err;

 private:
  std::array<base::Error, 2> causes_;
};

base::Result<Connection> Connect(const base::Context& ctx, const Config& config);
// Connect restricted to local endpoints.
base::Result<Connection> ConnectLocal(const base::Context& ctx, const Config& config);
// When err ended a connection through one of this process's ssh routes
// because the route's ssh lost the host: an error that says so (and that
// the server there may still run), with err among its causes. Nil when no
// route lost its host; it waits a moment for the route to notice.
base::Error LostSSHConnection(const base::Error& err);
// The meaning of a JOV_AUTOSTART value: empty is on; no boolean is off, with an error.
std::pair<bool, base::Error> ParseAutostartEnv(std::string_view value);

base::Result<Connection> connectEndpoint(const base::Context& ctx, Config config, const Endpoint& endpoint);
base::Error checkAutostartEndpoint(std::string_view runtimeDir, const base::Error& err, const Endpoint& endpoint,
                                   const DirEnv& env = {});
bool pathWithin(std::string_view root, std::string_view path);

// A started child, before its readiness is known.
struct detachedChild {
  base::Chan<base::Error> exited{1};
  base::Chan<readinessResult> readiness{1};
  std::function<int()> pid;
  std::function<base::Error()> abort;
  std::function<void()> cleanup;
};

// A child that reported itself ready for the right endpoint.
struct launchedProcess {
  ReadinessMessage ready;
  std::function<base::Error()> abort;
  base::Chan<base::Error> exited;
};

struct childRights {
  bool elevated = false;
  void apply(base::Cmd& cmd) const;
  void close() {}
};
base::Result<childRights> newChildRights(bool elevated);

// Makes sure a server runs at the configured local endpoint; true when this
// call started it.
base::Result<std::pair<ServerStatus, bool>> RunDetached(const base::Context& ctx, const Config& config);
base::Result<Connection> startAndConnect(const base::Context& ctx, Config config, const Endpoint& endpoint);
// What a server wrote while it started, when its log file could not be
// opened and its standard error came here instead.
class logRelay;
struct startLog {
  base::Error unopened;  // why the log file could not be opened
  std::shared_ptr<logRelay> relay;
  // The server's lines so far, waiting up to wait for the end of its
  // writing (it leaves the pipe once ready, or by exiting).
  std::string lines(std::chrono::milliseconds wait) const;
};
base::Result<launchedProcess> launch(const base::Context& ctx, const Config& config, const Endpoint& endpoint,
                                     const std::string& logPath, startLog* log = nullptr);
// No breakaway here, so rebuild is never called; it is kept for the callers' shape.
base::Result<std::shared_ptr<detachedChild>> spawnChild(base::Cmd cmd,
                                                        const std::function<base::Result<base::Cmd>()>& rebuild,
                                                        bool elevated);
base::Result<launchedProcess> awaitReadiness(const base::Context& ctx, const std::shared_ptr<detachedChild>& child,
                                             const Config& config, const Endpoint& endpoint);
base::Error stopChildIfIdle(const base::Context& ctx, int pid, std::string_view instanceID,
                            const base::Chan<base::Error>& exited, const std::function<base::Error()>& onExit,
                            const std::function<base::Error()>& onTimeout, const Config& config,
                            const Endpoint& endpoint);
base::Error stopIfIdle(const base::Context& ctx, sdk::apiclient::ControlClient& client);

}  // namespace internal::server::lifecycle
