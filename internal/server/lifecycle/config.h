// The one configuration record of the server lifecycle, shared by the
// server's run loop and every client operation (connect, autostart, status,
// logs), and the listener interfaces every endpoint kind implements.
//
//   lifecycle::Config cfg;
//   cfg.Autostart = true;
//   cfg.CommandFactory = serverCommandFactory;
//   JOV_ASSIGN_OR_RETURN(auto conn, lifecycle::Connect(ctx, cfg));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/sdlisten/socket.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/testtimers/testtimers.h"
#include "sdk/apiclient/client.h"
#include "sdk/apitypes/server.h"

// The caller record of the API transport; the listeners that produce it
// include its definition.
namespace internal::server::identity {
struct Principal;
}

namespace internal::server::lifecycle {

inline constexpr std::chrono::nanoseconds kDefaultStartupTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::nanoseconds kDefaultShutdownTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultIdleGrace = std::chrono::seconds(10);
inline constexpr mode_t kDefaultSocketMode = 0600;

inline constexpr std::string_view kStartDeadlineEnv = "JOV_SERVER_START_DEADLINE";
inline constexpr std::string_view kLogPathEnv = "JOV_SERVER_LOG_PATH";
// Set for a server whose standard error is a pipe to the command that
// starts it, because its log file could not be opened: once ready, the
// server no longer writes there, as that command is about to leave.
inline constexpr std::string_view kLogRelayEnv = "JOV_SERVER_LOG_RELAYED";
inline constexpr std::string_view kServerEnv = "JOV_SERVER";
inline constexpr std::string_view kAutostartEnv = "JOV_AUTOSTART";

// A socket that accepts connections, as a listener's Listen opens it.
class NetListener {
 public:
  virtual ~NetListener() = default;
  // The next connection; an error once the listener is closed.
  virtual base::Result<base::Fd> Accept(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  // The bound address as text ("/run/user/1000/jov/server.sock", "127.0.0.1:7297").
  virtual std::string Addr() const = 0;
};

// What a listener reads of one HTTP request to tell who sent it.
struct Request {
  // The connection's context as Accept returned it, with the request's values.
  base::Context Context;
  std::string RemoteAddr;
  std::string Method;
  std::string Target;
  std::string Host;
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> Header;

  // The first value of the field named name (compared without case), or nullopt.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// One endpoint kind a server listens on: it opens the socket, tags every
// accepted connection with what the system says about the peer, and turns
// each request into the caller's principal or refuses it.
class Listener {
 public:
  virtual ~Listener() = default;
  // Once per accepted connection, before any request on it; the result is
  // the context the connection's requests inherit.
  virtual base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) = 0;
  // Which callers get in; empty when it cannot be told.
  virtual sdk::apitypes::ServerListenerAdmission Admission() const = 0;
  virtual ::internal::server::lifecycle::Endpoint Endpoint() const = 0;
  // Who sent the request; an error refuses it.
  virtual base::Result<identity::Principal> Identify(const Request& r) const = 0;
  // Opens the socket; called once.
  virtual base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) = 0;
  // How callers are identified ("unix", "tcp", "tailscale", "pairing").
  virtual sdk::apitypes::PrincipalTransport Transport() const = 0;
};

// A listener that can also serve a socket a service manager passed in.
class InheritedListener : public Listener {
 public:
  virtual base::Result<std::unique_ptr<NetListener>> ListenInherited(const base::Context& ctx,
                                                                     const base::Logger& logger,
                                                                     const sdlisten::Socket& socket) = 0;
};

// The settings of the Tailscale and pairing controllers, defined with them.
struct TailscaleConfig;
struct PairingConfig;

// Builds the command that runs a server for endpoint: program, arguments,
// environment and standard streams.
using CommandFactory = std::function<base::Result<base::Cmd>(const Endpoint& endpoint, bool exit_empty)>;

struct Config {
  std::string Server;
  std::string Listen;
  mode_t SocketMode = 0;
  bool AllowAnonymous = false;
  std::vector<std::shared_ptr<Listener>> ExtraListeners;
  std::vector<sdlisten::Socket> InheritedSockets;
  std::shared_ptr<TailscaleConfig> Tailscale;
  std::shared_ptr<PairingConfig> Pairing;
  bool Autostart = false;
  bool ExitEmpty = false;
  lifecycle::CommandFactory CommandFactory;
  std::vector<std::string> Env;
  bool Elevated = false;
  std::string RuntimeDir;
  std::string StateDir;
  int64_t LogLines = 0;
  std::vector<std::string> WebSocketOriginPatterns;
  std::chrono::nanoseconds StartupTimeout{0};
  std::chrono::nanoseconds ShutdownTimeout{0};
  std::chrono::nanoseconds IdleGrace{0};
  std::function<base::Error(const base::Context&)> Ready;
  std::vector<sdk::apiclient::ControlOption> ControlOptions;
  // For an ssh endpoint: how long ssh may take to reach the host (its
  // connect and the host's greeting, not the login) before it gives up;
  // zero leaves that to the context.
  std::chrono::nanoseconds SSHConnectTimeout{0};
  testtimers::Settings TestTimers;
  // What the directory rules read of the process (JOV_SERVER, XDG_*, the
  // uid); replaced in tests.
  DirEnv Environment;

  // A copy with every zero timeout and socket mode at its default.
  Config resolved() const;
  // Server parsed, else the default endpoint for RuntimeDir.
  base::Result<::internal::server::lifecycle::Endpoint> serverEndpoint() const;
  // A copy whose empty Server takes JOV_SERVER when it parses; true when it did.
  std::pair<Config, bool> withServerEnv() const;
  // The same, only for a JOV_SERVER that names a local endpoint.
  std::pair<Config, bool> withLocalServerEnv() const;
  // withServerEnv, then serverEndpoint: whether JOV_SERVER chose, the endpoint.
  base::Result<std::pair<bool, ::internal::server::lifecycle::Endpoint>> chooseServer() const;
};

// When used and *err holds an error, *err becomes WrapServerEnvError(*err).
void addServerEnvPrefix(base::Error* err, bool used);

// The start deadline a launching client hands the server it starts.
base::Context withStartupDeadline(const base::Context& ctx, base::Time deadline);
std::pair<base::Time, bool> StartupDeadline(const base::Context& ctx);
// Unix milliseconds in decimal.
std::string startupDeadlineToEnv(base::Time t);
// The deadline for a server that started at now with text from
// JOV_SERVER_START_DEADLINE: that time less 2 s, else now + 10 s.
base::Time startupDeadlineFromEnv(base::Time now, std::string_view text);

}  // namespace internal::server::lifecycle
