// The pieces of the foreground forward commands (jov forward new, open,
// share, ssh-agent): what their arguments name, where a forward is reached,
// the local URL opener, the choice among a terminal's listening ports, and
// the run that carries the forwards until it is interrupted.
//
//   JOV_ASSIGN_OR_RETURN(forwardTarget t, parseForwardTarget("postgres://db/app"));
//   at(t, "localhost", 53001)        // "postgres://localhost:53001/app"
//   isForwardBlockQuery("web")       // true: a terminal block, not a port
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/net/addrport.h"
#include "base/net/url.h"
#include "base/sync/context.h"
#include "blocks/terminal/records.h"
#include "internal/cli/tunnel/spec.h"
#include "sdk/apiclient/client.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apiclient {
class ControlClient;
}
namespace internal::server::lifecycle {
class Endpoint;
}
namespace internal::cli::command {
class Command;
}

namespace internal::cli {

class App;

// --- Targets (open and share) ---

// What one target argument names. url: the URL itself, or http://host:port
// for host:port and port; host without brackets.
struct forwardTarget {
  base::URL url;
  bool isURL = false;
  std::string host;
  uint16_t port = 0;
};

// A URL, host:port or port ("localhost" is the host of a bare port).
base::Result<forwardTarget> parseForwardTarget(std::string_view text);
// The URL branch: a lower-cased scheme, "localhost" for an empty host, and
// the scheme's usual port when the URL gives none.
base::Result<forwardTarget> parseForwardURL(std::string_view text);
// A decimal port from 1 to 65535, leading zeros allowed.
base::Result<uint16_t> parseTargetPort(std::string_view text);
// ParseBind's address, or "--bind: %w".
base::Result<base::IPAddr> parseForwardBind(std::string_view text);
// Whether an open argument names a block rather than a URL, host:port or
// port: "block:..." and anything that is not a port in its plain form.
bool isForwardBlockQuery(std::string_view text);
// The target's URL with its host part replaced by host:port.
std::string at(const forwardTarget& target, std::string_view host, uint16_t port);
// "localhost" for 127.0.0.1, 0.0.0.0 and ::; else the address's text.
std::string localForwardHost(const base::IPAddr& addr);
// Where others reach a forward listening on the server on addr: for an
// unspecified address, the server's host as the endpoint reached it.
std::string serverForwardHost(const base::IPAddr& addr, const server::lifecycle::Endpoint& endpoint);
// The port of the one address a tunnel's single forward listens on.
base::Result<uint16_t> forwardPort(const std::vector<std::string>& addrs);

// --- The local URL opener ---

// The commands to try in order, each a program and its arguments: for an
// http or https URL every piece of browsers (split at ";" on windows, ":"
// elsewhere), then the platform's own handler.
std::vector<std::vector<std::string>> urlOpenCommands(std::string_view platform, std::string_view browsers,
                                                      std::string_view url);
// Opens url with the first of urlOpenCommands found on PATH, or with the
// App's replacement opener. The program runs under ctx's values but not its
// cancellation, so that an interrupted forward leaves a starting browser be.
base::Error openURL(App& app, const base::Context& ctx, std::string_view url);

// --- Terminal blocks as targets ---

// One TCP port that programs in a terminal listen on.
struct blockListener {
  std::string host;
  uint16_t port = 0;
  std::string process;
  bool operator==(const blockListener&) const = default;
};

std::vector<blockListener> blockListeners(const blocks::terminal::PortsResp& ports);
// The host the server should connect to for a port bound to addresses.
std::string blockListenerHost(const std::vector<std::string>& addresses);
// The last element of script, else argv0, else name.
std::string processLabel(const blocks::terminal::ProcessInfo& process);
// The one listener; several or none are errors that say what to do.
base::Result<blockListener> chooseBlockListener(std::string_view query, const blocks::terminal::PortsResp& ports);
// The target a listener is opened as: always http.
forwardTarget target(const blockListener& listener);

// Whether a failure of a call about session means that the session has gone.
bool confirmSessionGone(const base::Context& ctx, sdk::apiclient::ControlClient& control, const base::Error& err,
                        const sdk::apitypes::SessionID& session);

// --- Runs ---

// "session …XXXXXX is gone, so its forwards stopped" (or "cannot start"),
// status 3.
base::Error forwardSessionGoneError(bool stopped, const sdk::apitypes::SessionID& session);
// The part of a host name before its first ".".
std::string forwardClientLabel(std::string_view hostname);
// The client description of forward and copy connections: clientInfo with
// this machine's short host name as its label (empty when unreadable).
sdk::apitypes::ClientInfo forwardClientInfo();
// The two control options of a forward connection, in order: the forward
// client description and the default keepalive.
std::vector<sdk::apiclient::ControlOption> forwardControlOptions();

// What the tunnel engine is given.
struct forwardConfig {
  std::shared_ptr<sdk::apiclient::ControlClient> Control;
  std::vector<sdk::apiclient::ControlOption> ControlOptions;
  sdk::apitypes::SessionID SessionID;
  std::vector<tunnel::Spec> Forwards;
  base::Logger Logger;
  std::chrono::nanoseconds RequestTimeout{};
  std::string Server;
};

// A started tunnel as a forward run drives it: Run until it returns, then
// Close.
class forwardTunnel {
 public:
  virtual ~forwardTunnel() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Where each forward listens, in the order of the forwards.
  virtual std::vector<std::string> Addrs() const = 0;
};

// Starts a tunnel; the real one is the tunnel engine's Start.
using forwardEngine =
    std::function<base::Result<std::unique_ptr<forwardTunnel>>(const base::Context& ctx, forwardConfig cfg)>;
forwardEngine tunnelEngine();

// The forwards of a run and the session that keeps their blocks.
struct forwardPlanned {
  std::vector<tunnel::Spec> forwards;
  sdk::apitypes::SessionID session;
};
using forwardPlan =
    std::function<base::Result<forwardPlanned>(const base::Context& ctx, sdk::apiclient::ControlClient& control)>;
// Runs after the tunnel started, before it runs; none for new and ssh-agent.
using forwardAfterStart =
    std::function<base::Error(forwardTunnel& tunnel, const server::lifecycle::Endpoint& endpoint)>;

// Connects, plans, starts, runs and closes one set of forwards; the error
// carries the run's exit status.
base::Error forwardRun(App& app, command::Command& cmd, const forwardPlan& plan, const forwardAfterStart& after,
                       const forwardEngine& engine);

// The forward group with its foreground commands on engine.
std::unique_ptr<command::Command> newForwardCommandWith(App& app, forwardEngine engine);

// How long a forward run waits for its blocks to close.
inline constexpr std::chrono::seconds kForwardCloseLimit{5};

}  // namespace internal::cli
