// The server's end of the pairing tunnel: it waits at up to two relays under
// the identity kept in tunnel.json, checks about once a minute that they
// still answer and that the relay list still offers them, moves to others
// when it must, tells connected devices (port 81) which relays the address
// names now, and hands every API connection (port 80) to its listener.
//
//   JOV_ASSIGN_OR_RETURN(auto node, tunnel::NewNode({.StatePath = dir + "/tunnel.json",
//                                                    .Relays = source, .AllowDevice = paired}));
//   if (auto err = node->Start(ctx)) ...;       // waiting at the planned relays
//   auto addr = node->Address();                // what a pairing link carries
//   while (auto c = node->Listener()->Accept()) Serve(std::move(c->Fd), c->DeviceKey);
//   node->Close();
//
// Locks: startMu_ before mu_; mu_ is held only for short moments and never
// across calls into the relay library, the relay list, the file system or
// the log function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/net/closed.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relaylist/list.h"
#include "internal/pairing/relaylist/source.h"
#include "internal/pairing/tunnel/address/address.h"
#include "internal/pairing/tunnel/state/state.h"

namespace internal::pairing::tunnel {

inline constexpr base::Sentinel ErrRelayNotListed{"relay list has no relay with this number"};
inline constexpr base::Sentinel ErrRelayRetired{"relay is retired"};
inline constexpr base::Sentinel ErrNoAcceptingRelay{"the relay list has no relay that accepts new servers"};

// The tunnel ports: the API, and the stream of relay numbers.
inline constexpr uint16_t kAPIPort = 80;
inline constexpr uint16_t kRelayUpdatesPort = 81;
// The most one relay-update line may take to write.
inline constexpr std::chrono::seconds kUpdateWriteTimeout{10};
// The most the nearest-relay measurement may take.
inline constexpr std::chrono::seconds kMeasureTimeout{10};

// "relay %d: %v"; unwraps to Err.
class RelayError : public base::ErrorNode {
 public:
  RelayError(int id, base::Error err) : ID(id), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  int ID;
  base::Error Err;
};

// Where the relay list comes from (a relaylist::Source in the server).
class RelayList {
 public:
  virtual ~RelayList() = default;
  virtual base::Result<relaylist::Result> Get(const base::Context& ctx) = 0;
  virtual base::Result<relaylist::Result> Refresh(const base::Context& ctx) = 0;
};

// The relay library as the node uses it: a server end per relay, probes and
// the nearest-relay measurement. Tests put a fake in its place.
class relayServer {
 public:
  virtual ~relayServer() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  virtual bool DisconnectDevice(const key::NodePublic& device) = 0;
};
class relayLibrary {
 public:
  virtual ~relayLibrary() = default;
  virtual std::shared_ptr<relayServer> NewServer(relay::ServerConfig cfg) = 0;
  virtual base::Error Probe(const base::Context& ctx, const relay::Region& region,
                            std::chrono::nanoseconds timeout) = 0;
  virtual base::Result<int> Nearest(const base::Context& ctx, const std::vector<relay::Region>& regions,
                                    std::chrono::nanoseconds timeout) = 0;
};
// The real library (internal/pairing/relay).
std::shared_ptr<relayLibrary> defaultRelayLibrary();

// One relay of the list as the library dials it: region ID the relay's,
// code "jov" and the ID, one node named the ID and "a".
relay::Region RelayRegion(const relaylist::Relay& r);

struct NodeConfig {
  // tunnel.json; must not be empty.
  std::string StatePath;
  // Must be given.
  std::shared_ptr<RelayList> Relays;
  // The admission test; empty refuses every device.
  std::function<bool(const key::NodePublic&)> AllowDevice;
  // Lines as formatted by the node (and the relay library); empty drops them.
  std::function<void(std::string_view)> Logf;
  // Empty: RelayRegion. nullopt, or a region without a node: the relay
  // cannot be used.
  std::function<std::optional<relay::Region>(const relaylist::Relay&)> RelayRegion;
  // Mean time between checks; zero or less: 60 s.
  std::chrono::nanoseconds CheckInterval{0};
  // Limit of one relay probe; zero or less: 15 s.
  std::chrono::nanoseconds CheckTimeout{0};

  // For tests. Library nullptr: the relay library. Clock nullptr: the
  // system clock. RandN (uniform in [0, n)) empty: a non-cryptographic
  // generator.
  std::shared_ptr<relayLibrary> Library;
  base::Clock* Clock = nullptr;
  std::function<uint64_t(uint64_t n)> RandN;
};

// A device connection as Accept gives it: one end of a Unix stream socket
// pair, the key of the device at the other end, and the tunnel's side of it
// (which outlives the descriptor's hand-over to an HTTP server).
struct Conn {
  base::Fd Fd;
  key::NodePublic DeviceKey;
  std::shared_ptr<relay::ConnEnd> End;
};

// The node's listener: connections pass only when Accept takes them.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next device connection; base::ErrNetClosed once the listener is
  // closed, or ctx's error.
  base::Result<Conn> Accept(const base::Context& ctx = base::Background());
  // Ends waiting Accepts and hand-offs; later calls do nothing.
  void Close();
  // "tunnel", for both the network and the text.
  std::string Network() const { return "tunnel"; }
  std::string Addr() const { return "tunnel"; }
  base::SignalView Closed() const { return closed_; }

 private:
  friend class Node;
  // Waits until Accept takes c, or closes c when the listener closes first.
  void hand(Conn c);

  base::Chan<Conn> conns_{0};
  std::once_flag closeOnce_;
  base::Signal closed_;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Reads or makes the state, plans, starts the slots and the watch task.
  // None once a call succeeded; base::ErrNetClosed after Close.
  base::Error Start(const base::Context& ctx);
  // A copy of the current address; zero until a Start set a state.
  tunnel::Address Address() const;
  // The relays of the running slots: those in use in order, then closing ones.
  std::vector<relaylist::Relay> Relays() const;
  std::shared_ptr<tunnel::Listener> Listener() const { return ln_; }
  // Drops the device's tunnel connections at every relay; true when any had it.
  bool DisconnectDevice(const key::NodePublic& device);
  // Closes the listener, ends the watch task and stops every slot. Always none.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<Node>> NewNode(NodeConfig cfg);
  friend struct nodeTestAccess;
  explicit Node(NodeConfig cfg);

  struct relaySlot {
    relaylist::Relay relay;
    std::shared_ptr<relayServer> server;
    base::Signal done;
  };
  using RelayPicker = tunnel::RelayPicker;

  void logf(const std::string& line) const;
  base::Result<relaylist::List> readRelayList(const base::Context& ctx, bool refresh,
                                              const std::vector<int>& known);
  void setState(const nodeState& st);
  base::Error updateServers(const base::Context& ctx, const relaylist::List& list);
  base::Result<std::shared_ptr<relaySlot>> startSlot(const base::Context& ctx, const relaylist::Relay& r);
  void stopSlot(int id, const std::shared_ptr<relaySlot>& slot, std::string_view reason);
  base::Result<relay::Region> regionFor(const relaylist::Relay& r) const;
  RelayPicker nearestPicker(const base::Context& ctx);
  void deliver(relay::Conn c);
  void serveRelayUpdates(const std::shared_ptr<relaySlot>& slot, relay::Conn c);
  void watch(base::Context ctx, base::Signal done);
  void check(const base::Context& ctx);
  std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);
  std::vector<int> wantedLocked() const;

  NodeConfig cfg_;
  std::shared_ptr<relayLibrary> lib_;
  base::Clock* clock_;
  std::shared_ptr<tunnel::Listener> ln_;

  std::mutex startMu_;
  mutable std::mutex mu_;
  nodeState state_;
  tunnel::Address addr_;
  std::map<int, std::shared_ptr<relaySlot>> slots_;
  bool started_ = false;
  bool closed_ = false;
  base::Signal addrChanged_;
  base::CancelFunc stopWatch_;
  std::optional<base::Signal> watchDone_;
  std::mutex randMu_;
  uint64_t randState_;
};

// Errors: "tunnel: NodeConfig.StatePath is empty", then
// "tunnel: NodeConfig.Relays is nil". Reads and starts nothing.
base::Result<std::shared_ptr<Node>> NewNode(NodeConfig cfg);

// A relaylist::Source as the node's RelayList.
std::shared_ptr<RelayList> SourceRelayList(std::shared_ptr<relaylist::Source> src);

}  // namespace internal::pairing::tunnel
