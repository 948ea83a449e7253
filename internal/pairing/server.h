// The pairing server: which devices may reach this server through the
// pairing tunnel. It owns the tunnel node, the paired-device list
// (devices.json), at most one pairing window with at most one device
// waiting for the person's answer, and the registry of open device
// connections.
//
//   JOV_ASSIGN_OR_RETURN(auto srv, pairing::NewServer({.Tunnel = {.StatePath = dir + "/tunnel.json",
//                                                                 .Relays = relays}}));
//   if (auto err = srv->Start(ctx)) ...;              // devices.json read, node waiting at relays
//   auto win = srv->OpenWindow("Office PC", 5min);    // win->Link.String() goes to the device
//   base::Go([&] { (void)srv->Serve(api); });         // "/pair" here, paired devices reach api
//   auto sig = srv->Changed();                        // take the signal, read, then wait
//   if (auto req = srv->Waiting()) srv->Allow(req->DeviceKey);
//   srv->Close();
//
// Locks: the server's lock and the registry's are never held together, and
// neither is held while a change callback runs; devices.json is written
// under the server's lock, so writes never overlap and memory never runs
// ahead of the file. Every timer runs on the configured clock and checks
// under the lock that the window or request it was armed for is current.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/time.h"
#include "internal/httpserver/httpserver.h"
#include "internal/pairing/conns.h"
#include "internal/pairing/devices.h"
#include "internal/pairing/exchange/exchange.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/link/link.h"
#include "internal/pairing/tunnel/node.h"
#include "internal/server/lifecycle/claim.h"

namespace internal::pairing {

using namespace std::chrono_literals;

inline constexpr base::Sentinel ErrNotWaiting{"that device is not waiting to pair"};

// A waiting request is dropped once this long passes without a poll.
inline constexpr std::chrono::nanoseconds kAbandonAfter = 15s;
// After a window closes, its visitors without open connections go first,
// then all of them.
inline constexpr std::chrono::nanoseconds kGentleSweepAfter = 250ms;
inline constexpr std::chrono::nanoseconds kForcedSweepAfter = 2s;
// The longest a GET of "/pair" waits for a change.
inline constexpr std::chrono::nanoseconds kLongPoll = 25s;
// Serve's time limit for a request's header.
inline constexpr std::chrono::nanoseconds kServeReadHeaderTimeout = 15s;

struct Config {
  // The tunnel node's configuration; AllowDevice must be empty (the server
  // admits devices itself) and StatePath must be given.
  tunnel::NodeConfig Tunnel;
  // Empty: devices.json beside Tunnel.StatePath.
  std::string DevicesPath;
  // Whole lines, each beginning "pairing: "; empty drops them.
  std::function<void(std::string_view)> Logf;
  // For tests; nullptr: Tunnel.Clock, else the system clock.
  base::Clock* Clock = nullptr;
};

// The open window as callers see it.
struct Window {
  link::Link Link;
  base::Time Expires;
};

// A device waiting for the person's answer.
struct Request {
  key::NodePublic DeviceKey;
  std::string Name;  // as the device sent it, cleaned
  std::string Code;  // six digits
  base::Time AskedAt;
};

// Where ConnContext puts a tunnel connection's device key.
inline const base::ContextKey<key::NodePublic> connContextKey("pairing.conn");
// Handler puts the paired device of a request where the lifecycle's
// identifier reads it.
inline const base::ContextKey<server::lifecycle::PairedDevice>& deviceContextKey = server::lifecycle::pairingDeviceKey;

class Server final : public server::lifecycle::PairingServer, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads devices.json on the first call, then starts the node (each call).
  // base::ErrNetClosed after Close.
  base::Error Start(const base::Context& ctx);
  const std::shared_ptr<tunnel::Node>& Node() const { return node_; }
  // The current change signal: take it, read the state, then wait for it.
  base::SignalView Changed() const;

  base::Result<pairing::Window> OpenWindow(std::string_view serverName, std::chrono::nanoseconds duration);
  void CloseWindow();
  // The open window; nullopt when none is open (one past its expiry counts
  // as closed before its timer runs).
  std::optional<pairing::Window> Window() const;
  std::optional<pairing::Request> Waiting() const;
  // ErrNotWaiting unless the open window's waiting request has this key.
  base::Result<pairing::Device> Allow(const key::NodePublic& device);
  base::Error Refuse(const key::NodePublic& device);
  std::vector<pairing::Device> Devices() const;
  std::optional<pairing::Device> Device(const key::NodePublic& device) const;
  bool Connected(const key::NodePublic& device) const;
  bool Visiting() const;
  base::Result<bool> Remove(const key::NodePublic& device);
  // The HTTP server of Serve, the connections and the node, in that order;
  // their errors joined.
  base::Error Close();

  // The lifecycle's view.
  std::unique_ptr<server::lifecycle::NetListener> Listener() override;
  base::Context ConnContext(const base::Context& ctx, const base::Fd& conn) override;
  httpserver::Handler Handler(httpserver::Handler next) override;
  // Serves the tunnel's connections with an HTTP server of its own until it
  // stops; httpserver::ErrServerClosed after Close.
  base::Error Serve(httpserver::Handler next);

  // The tunnel node's admission test.
  bool allowDevice(const key::NodePublic& device);
  // The exchange's three steps.
  std::pair<int, exchange::Reply> ask(std::string_view token, std::string_view name, const key::NodePublic& device);
  exchange::Reply wait(const base::Context& ctx, std::chrono::nanoseconds limit, const key::NodePublic& device);
  exchange::Reply withdraw(const key::NodePublic& device);
  void serveExchange(httpserver::ResponseWriter& w, const httpserver::Request& r, const key::NodePublic& device);

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(Config cfg);
  friend struct serverTestAccess;
  explicit Server(Config cfg);

  struct request {
    pairing::Request req;
    int polls = 0;
    base::Timer abandon;
  };
  struct window {
    std::string token;
    link::Link link;
    base::Time expires;
    base::Timer timer;
    std::set<key::Bytes32> visitors;
    std::shared_ptr<request> waiting;
    std::set<key::Bytes32> refused;
  };

  void logf(const std::string& line) const;
  base::Time now() const;
  void signal();
  void signalLocked();
  bool windowOpenLocked() const;
  void closeWindowLocked();
  void dropWaitingLocked();
  void armAbandonLocked(const std::shared_ptr<window>& win, const std::shared_ptr<request>& req);
  void rebuildPairedLocked();
  exchange::Reply stateLocked(const key::NodePublic& device) const;
  void sweep(const std::vector<key::Bytes32>& keys, bool forced);

  Config cfg_;
  base::Clock* clock_;
  std::shared_ptr<tunnel::Node> node_;
  std::shared_ptr<deviceConns> conns_;

  mutable std::mutex mu_;
  deviceList list_;
  std::map<key::Bytes32, pairing::Device> paired_;
  std::shared_ptr<window> win_;
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<httpserver::Server> httpSrv_;
  base::Signal changed_;
};

// Errors: "pairing: Config.Tunnel.AllowDevice must be nil", then
// "pairing: Config.Tunnel.StatePath is empty"; the node's own unchanged.
base::Result<std::shared_ptr<Server>> NewServer(Config cfg);

}  // namespace internal::pairing
