// The pairing controller: decides when the pairing tunnel runs. It brings
// the tunnel up when the server starts with paired devices or when a person
// opens a pairing window, keeps trying with a growing wait while the tunnel
// cannot come online, takes it down once nothing is left to serve, brings it
// back after serving fails, and ends it with the server.
//
//   JOV_ASSIGN_OR_RETURN(auto c, host::New(ctx, {.Dir = dir, .Serve = serve}));
//   c->Resume();                                  // starts when devices are paired
//   auto win = c->OpenWindow(ctx, "desk", 5min);  // starts the tunnel first if needed
//   auto [state, err] = c->Status();
//   c->Close();
//
// Each time the tunnel comes up the controller makes a fresh pairing server
// with its own tunnel node: a run. While no run exists it reads and edits
// devices.json itself.
//
// Locks: the operation lock (opMu_) before the state lock (mu_); mu_ is held
// only briefly and never across the pairing server, the device list or the
// serve function. Every task joins one group that Close cancels and waits for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "base/time.h"
#include "internal/pairing/devices.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relaylist/list.h"
#include "internal/pairing/server.h"
#include "internal/pairing/tunnel/node.h"
#include "internal/server/lifecycle/claim.h"

namespace internal::pairing::host {

// Where the relay list comes from unless the configuration names another
// place. No relay list is run for this program yet, so the default names a
// host that cannot resolve: opening a window then fails and says why.
inline constexpr std::string_view kDefaultRelayListURL = "https://relays.jov.invalid/v1/relays.json";

inline constexpr base::Sentinel ErrShuttingDown{"pairing: the server is shutting down"};

inline constexpr std::chrono::nanoseconds kRetryMin = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kRetryMax = std::chrono::seconds(120);
// The longest a start may take before it counts as failed.
inline constexpr std::chrono::nanoseconds kStartLimit = std::chrono::seconds(30);

enum class State { kOff, kStarting, kOn };
// "off", "starting", "on".
std::string_view StateText(State s);

struct Status {
  host::State State = State::kOff;
  // Why pairing failed to come online; nil otherwise.
  base::Error Err;
};

// What the controller uses of a run's pairing server: pairing::Server in
// service, a fake in tests. The lifecycle's view lets the serve function
// serve it.
class RunServer : public server::lifecycle::PairingServer {
 public:
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::SignalView Changed() const = 0;
  virtual base::Result<pairing::Window> OpenWindow(std::string_view serverName, std::chrono::nanoseconds duration) = 0;
  virtual void CloseWindow() = 0;
  virtual std::optional<pairing::Window> Window() const = 0;
  virtual std::optional<pairing::Request> Waiting() const = 0;
  virtual base::Result<pairing::Device> Allow(const key::NodePublic& device) = 0;
  virtual base::Error Refuse(const key::NodePublic& device) = 0;
  virtual std::vector<pairing::Device> Devices() const = 0;
  virtual bool Connected(const key::NodePublic& device) const = 0;
  virtual bool Visiting() const = 0;
  virtual base::Result<bool> Remove(const key::NodePublic& device) = 0;
  virtual base::Error Close() = 0;
};

// The stop function of a serving run: stops serving and gives its error.
using StopFunc = std::function<base::Error()>;
// Serves a run's device connections; calls fail at most once, from a task
// of its own, when serving ends by itself with an error.
using ServeFunc =
    std::function<base::Result<StopFunc>(std::shared_ptr<RunServer> srv, std::function<void(base::Error)> fail)>;

// What the control API uses of the controller; a fake in its tests.
class Controls {
 public:
  virtual ~Controls() = default;
  virtual host::Status Status() const = 0;
  virtual std::optional<pairing::Window> Window() const = 0;
  virtual std::optional<pairing::Request> Waiting() const = 0;
  virtual base::Result<std::vector<pairing::Device>> Devices() const = 0;
  virtual bool Connected(const key::NodePublic& device) const = 0;
  virtual base::Result<pairing::Window> OpenWindow(const base::Context& ctx, std::string_view serverName,
                                                   std::chrono::nanoseconds duration) = 0;
  virtual void CloseWindow() = 0;
  virtual base::Result<pairing::Device> Allow(const key::NodePublic& device) = 0;
  virtual base::Error Refuse(const key::NodePublic& device) = 0;
  virtual base::Result<bool> Remove(const key::NodePublic& device) = 0;
  virtual base::Clock& clock() const = 0;
};

struct Config {
  // The pairing directory: devices.json, tunnel.json, relay-list.json. Required.
  std::string Dir;
  // Empty: kDefaultRelayListURL.
  std::string RelayListURL;
  // Empty: a relay-list Source made from RelayListURL and Dir.
  std::shared_ptr<tunnel::RelayList> Relays;
  // Passed to the tunnel node unchanged; empty: its own conversion.
  std::function<std::optional<relay::Region>(const relaylist::Relay&)> RelayRegion;
  // Required.
  ServeFunc Serve;
  // A default Logger discards everything.
  base::Logger Logger;

  // For tests. Clock nullptr: the system clock. NewServer empty: a
  // pairing::Server.
  base::Clock* Clock = nullptr;
  std::function<base::Result<std::shared_ptr<RunServer>>(pairing::Config)> NewServer;
};

class Controller final : public Controls {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Reads devices.json and asks for a start when a device is paired.
  void Resume();
  // Ends the controller for good: cancels every task, stops the run, waits.
  base::Error Close();

  // Readers; none takes the operation lock.
  host::Status Status() const override;
  base::SignalView Changed() const;
  // The current run's pairing server, or nullptr.
  std::shared_ptr<RunServer> Server() const;
  std::optional<pairing::Window> Window() const override;
  std::optional<pairing::Request> Waiting() const override;
  // The run's devices while it is on; else devices.json.
  base::Result<std::vector<pairing::Device>> Devices() const override;
  bool Connected(const key::NodePublic& device) const override;

  // Starts the tunnel if needed, then opens a window on the run's server.
  base::Result<pairing::Window> OpenWindow(const base::Context& ctx, std::string_view serverName,
                                           std::chrono::nanoseconds duration) override;
  void CloseWindow() override;
  // pairing::ErrNotWaiting without a run.
  base::Result<pairing::Device> Allow(const key::NodePublic& device) override;
  base::Error Refuse(const key::NodePublic& device) override;
  // Unpairs a device whether or not a run exists; false for one not paired.
  base::Result<bool> Remove(const key::NodePublic& device) override;

  base::Clock& clock() const override { return *clock_; }

 private:
  friend base::Result<std::shared_ptr<Controller>> New(const base::Context& ctx, Config cfg);
  friend struct controllerTestAccess;
  explicit Controller(Config cfg, const base::Context& ctx);

  struct run {
    std::shared_ptr<RunServer> srv;
    StopFunc stopServing;
    base::Signal stop;
    base::Clock::MonoTime servingSince{};
  };

  void go(std::function<void()> fn);
  base::Result<std::shared_ptr<tunnel::RelayList>> newRelays() const;
  void retry(std::chrono::nanoseconds wait);
  void retryLoop();
  void keepStarting(std::chrono::nanoseconds first);
  bool sleep(std::chrono::nanoseconds d);
  base::Error start();
  base::Error startLocked(const base::Context& ctx);
  base::Result<std::shared_ptr<run>> newRun();
  void watch(std::shared_ptr<run> r);
  bool stopIfIdle(const std::shared_ptr<run>& r);
  void restart(const std::shared_ptr<run>& r, const base::Error& err);
  base::Error stopLocked(State state, const base::Error& err);
  std::shared_ptr<run> current() const;
  void setStatus(State state, const base::Error& err);
  void setState(State state);
  void signal();
  void signalLocked();
  void stopIfIdleLocked(const base::Error& err);
  void removedLocked();
  bool idle(const std::shared_ptr<run>& r) const;

  Config cfg_;
  base::Logger logger_;
  base::Clock* clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::chrono::nanoseconds retryMin_ = kRetryMin;
  std::chrono::nanoseconds retryMax_ = kRetryMax;
  base::Chan<std::chrono::nanoseconds> retries_{1};
  std::chrono::nanoseconds restartDelay_{0};  // under opMu_

  std::mutex opMu_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<run> run_;
  host::Status status_;
  base::Signal changed_;
  bool retryLoopStarted_ = false;

  base::WaitGroup tasks_;
};

// Errors: "pairing: Config.Dir is empty", then "pairing: Config.Serve is nil".
// Starts nothing and touches no file.
base::Result<std::shared_ptr<Controller>> New(const base::Context& ctx, Config cfg);

// The parents of path, then path itself, with mode 0700; a directory that
// exists keeps its rights.
base::Error makePrivateDir(const std::string& path);

}  // namespace internal::pairing::host
