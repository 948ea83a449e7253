// The main of the server process: from the rights check through binding,
// building the server object and readiness to the ordered shutdown.
//
//   lifecycle::Config cfg;  // from the command line
//   base::Error err = lifecycle::Run(ctx, &logger, factory, cfg);
//
// Every stop is a cancellation of the run context: the caller's context
// (SIGINT, SIGTERM), server.stop through the activity tracker, the idle
// timer of exit-when-empty, or a listener group that stops serving. A stop
// before readiness is no error; the readiness record then says so.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/controllers.h"
#include "internal/server/lifecycle/tracker.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {

class tailnetController;
class readinessReporter;

inline constexpr std::string_view kElevatedEnv = "JOV_SERVER_ELEVATED";
inline constexpr std::string_view kStoppedBeforeReady = "the server was stopped before it was ready";

// The facts server.status reports of this run.
struct RuntimeFacts {
  int64_t PID = 0;
  std::string InstanceID;
  std::string HostID;
  base::Time StartedAt;
  bool ExitEmpty = false;
  std::string Account;
  std::vector<sdk::apitypes::ServerListenerStatus> Listeners;
};

// What the transport's HTTP server is built from, besides the server.
struct TransportSettings {
  std::vector<std::string> WebSocketOriginPatterns;
  base::Logger Logger;
  base::Context RunContext;
  std::function<base::Context(const base::Context&)> ControlOpened;
  std::function<void(const base::Context&)> ControlClosed;
  std::chrono::nanoseconds KeepaliveInterval{0};
  std::chrono::nanoseconds KeepaliveTimeout{0};
};

using StopControllerFunc = std::function<base::Error(const base::Context&, const sdk::apitypes::ServerStopInput&)>;

// The server object as the run loop uses it.
class ServerObject {
 public:
  virtual ~ServerObject() = default;
  // Completes and stores the facts: a PID below 1 becomes this process's,
  // an empty instance a fresh UUID, a zero start time now.
  virtual void SetRuntimeInfo(RuntimeFacts facts) = 0;
  virtual RuntimeFacts RuntimeInfo() const = 0;
  virtual std::shared_ptr<const ActivitySource> Sessions() = 0;
  virtual void SetStopController(StopControllerFunc stop) = 0;
  virtual void SetTailscaleController(std::shared_ptr<tailnetController> c) = 0;
  virtual void SetPairingController(std::shared_ptr<PairingController> c) = 0;
  virtual void MarkReady() = 0;
  virtual base::Error Close() = 0;
  // The transport's handler of every route over this server.
  virtual base::Result<httpserver::Handler> Transport(const TransportSettings& settings) = 0;
};

// What the factory gives: the server object (may come with an error), a
// clean-up function (may be absent) and an error.
struct BuiltServer {
  std::shared_ptr<ServerObject> server;
  std::function<base::Error()> cleanup;
  base::Error err;
};
// Called once, with a context carrying the start deadline.
using ServerFactory = std::function<BuiltServer(const base::Context& ctx, const base::Logger& logger)>;

base::Error Run(const base::Context& ctx, const base::Logger* logger, const ServerFactory& factory, Config cfg);

// Whether err means nothing but that a context was cancelled.
bool onlyCanceled(const base::Error& err);
// err is a stop: the run was cancelled and err says only that.
bool stoppedDuringStartup(const base::Context& ctx, const base::Error& err);

// The hang-up watch: a server started under nohup keeps ignoring SIGHUP,
// one with a controlling terminal stops, one given logPath (its standard
// output and error) opens that path again and points both at it, and any
// other logs the signal and keeps running. Gives the function that removes
// the watch.
std::function<void()> watchHangup(const base::Logger& logger, std::function<void()> cancel,
                                  std::string logPath = {});

namespace testing {
// Sees the name of each clean-up step Run takes on its way out, in order.
void SetRunTrace(std::function<void(std::string_view)> trace);
// Replaces the readiness pipe the server inherited.
void SetReadinessReporter(std::function<base::Result<std::unique_ptr<readinessReporter>>()> make);
}  // namespace testing

}  // namespace internal::server::lifecycle
