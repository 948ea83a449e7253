// The relay tunnel: how a server end waits at a relay under its node key and
// takes device connections through it, and how a device dials one. The wire
// formats are in PROTOCOL.md.
//
//   relay::Server srv({.NodeKey = priv, .PresharedKey = psk, .Region = region,
//                      .AllowDevice = allow, .TCPPorts = {80, 81},
//                      .HandlerFor = [](uint16_t port) -> relay::Handler { ... }});
//   if (auto err = srv.Start(ctx)) ...;      // registered at the relay
//   ...                                      // handlers get relay::Conn{fd, device}
//   srv.Close();
//
//   base::Result<base::Fd> fd = relay::Dial(ctx, region, address, devicePriv, 80);
//   auto s = relay::DialStream(ctx, region, address, devicePriv, 80);  // no socket pair
//
// Relays see only the discovery key; node keys travel only inside the
// end-to-end handshake, which also checks the address's pre-shared key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/pairing/key/key.h"

namespace internal::pairing::tunnel {
class Address;
}
namespace internal::wsconn {
class FrameSink;
}

namespace internal::pairing::relay {

// One host of a relay.
struct RegionNode {
  std::string Name;
  int RegionID = 0;
  std::string HostName;
  int DERPPort = 0;
  int STUNPort = 0;  // carried; the tunnel has no UDP path
  // PEM certificates to trust instead of the system's roots. For tests: the
  // conversion from the relay list never fills it.
  std::string TestRootsPEM;
};

// A relay as the library dials it: its nodes are tried in order.
struct Region {
  int RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  std::vector<RegionNode> Nodes;
};

// The tunnel's side of a device connection: the end of the socket pair that
// the bridge holds. Whoever keeps track of a connection whose descriptor has
// gone to someone else (an HTTP server) ends it and learns of its end here.
class ConnEnd {
 public:
  // fd: the tunnel's end, which stays open until End.
  explicit ConnEnd(int fd) : fd_(fd) {}
  ConnEnd(const ConnEnd&) = delete;
  ConnEnd& operator=(const ConnEnd&) = delete;

  // Ends the connection from the tunnel's side: the handler's descriptor
  // reads the end of the stream and its writes fail. Nothing once ended.
  void Shutdown();
  // Runs fn once the tunnel's side has ended: at once, on this task, when it
  // has; else on the tunnel's task. fn must not block.
  void OnEnd(std::function<void()> fn);
  bool Ended() const;

  // For the tunnel's side: called before its descriptor closes, once both
  // directions have ended.
  void End();

  // Where a WebSocket connection over the handler's descriptor may write
  // its frames straight into the tunnel; null when the bridge has no such
  // way in, or is gone. Set before the connection is handed on, and held
  // weakly: the bridge holds this end.
  std::shared_ptr<wsconn::FrameSink> Sink() const { return sink_.lock(); }
  void SetSink(const std::shared_ptr<wsconn::FrameSink>& sink) { sink_ = sink; }

 private:
  mutable std::mutex mu_;
  int fd_;
  bool ended_ = false;
  std::vector<std::function<void()>> fns_;
  std::weak_ptr<wsconn::FrameSink> sink_;
};

// A device connection handed to a port's handler: one end of a Unix stream
// socket pair whose other end carries the bytes through the tunnel, and the
// device's public node key. Closing the descriptor ends the connection (once
// the device has ended its side too); End is the tunnel's side of it.
struct Conn {
  base::Fd Fd;
  key::NodePublic Device;
  uint16_t Port = 0;
  std::shared_ptr<ConnEnd> End;
};

using Handler = std::function<void(Conn)>;

// The address's pre-shared key, for the tunnel's two ends.
struct AddressKeys {
  static const key::PresharedKey& PresharedKey(const tunnel::Address& a);
  static void SetPresharedKey(tunnel::Address& a, const key::PresharedKey& psk);
};

struct ServerConfig {
  key::NodePrivate NodeKey;
  key::PresharedKey PresharedKey;
  // printf-style lines are formatted by the caller; empty drops them.
  std::function<void(std::string_view)> Logf;
  relay::Region Region;
  // Asked for each device whose first message authenticates; empty refuses
  // every device.
  std::function<bool(const key::NodePublic&)> AllowDevice;
  // The TCP ports served; a device naming another is closed.
  std::vector<uint16_t> TCPPorts;
  // The handler of a port, or an empty one: the connection is closed.
  std::function<Handler(uint16_t port)> HandlerFor;

  // Keep-alive of the registration: a ping this often, and a link silent
  // for DeadAfter is given up. Zero: 30 s and 90 s.
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds DeadAfter{0};
};

// The limits of the server end.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr int kMaxHandshakes = 64;
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLastRetry{30};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Registers at the relay within ctx; afterwards the registration is kept
  // (and renewed after a lost link) until Close.
  base::Error Start(const base::Context& ctx);
  // Ends the registration and every connection, and waits for the server
  // end's own tasks. Handlers see their descriptors end.
  void Close();
  // Closes the tunnel connections of this device; true when it had any.
  bool DisconnectDevice(const key::NodePublic& device);

  // Counters, for tests and the benchmark.
  int64_t Registrations() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The discovery key of a node key: a fixed function of it.
key::DiscoPublic DiscoveryKey(const key::NodePrivate& node);
key::Bytes32 DiscoveryPrivate(const key::NodePrivate& node);

// The device side: dials the server of address through region and opens
// the tunnel port. The descriptor is one end of a Unix stream socket pair.
base::Result<base::Fd> Dial(const base::Context& ctx, const Region& region, const tunnel::Address& address,
                            const key::NodePrivate& device, uint16_t port);

// A device's tunnel connection used on the caller's own threads: Write
// seals and sends, Read takes the next message and opens it. A device that
// speaks through it needs neither the socket pair of Dial nor the two tasks
// that carry bytes through it, so a request and its answer wake no thread of
// the device's but the caller's. One reader and one writer may run at once.
class Stream final : public base::Reader, public base::Writer {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // After the server's half close: {0, ErrEOF}. A message that does not
  // authenticate ends the connection both ways; its error stays.
  base::IOResult Read(std::span<char> buf) override;
  // Sealed in messages of at most kMaxPlaintext bytes.
  base::IOResult Write(std::string_view data) override;
  // Ends the device's direction; reading goes on.
  base::Error CloseWrite();
  // Ends the connection both ways, from any thread.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Stream>> DialStream(const base::Context&, const Region&,
                                                          const tunnel::Address&, const key::NodePrivate&, uint16_t);
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// Dial without the socket pair: the same connection as a Stream.
base::Result<std::unique_ptr<Stream>> DialStream(const base::Context& ctx, const Region& region,
                                                 const tunnel::Address& address, const key::NodePrivate& device,
                                                 uint16_t port);

// Connects to the relay and registers a throw-away key, within timeout.
base::Error Probe(const base::Context& ctx, const Region& region, std::chrono::nanoseconds timeout);

// Pings every region in parallel (best of three each) and names the one
// with the lowest round trip; fails when none answers within timeout.
base::Result<int> Nearest(const base::Context& ctx, const std::vector<Region>& regions,
                          std::chrono::nanoseconds timeout);

}  // namespace internal::pairing::relay
