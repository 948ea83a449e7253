// The tunnel creator, com.brindlewharf.tunnel: blocks that forward
// connections between the server's machine and the block's owner, one
// connection per data stream ("jov.data.bytes.v1", ref "conn:" and a name).
//
//   dial    like ssh -L: each stream the owner opens is connected to a fixed
//           host and port, or a Unix socket, on this machine;
//   listen  like ssh -R: the block listens and has the owner open a stream
//           for each connection it accepts.
//
// Only the block's owner may open its streams. A half-close on the stream is
// a TCP half-close, and a stream that ends with an error resets the
// connection.
//
//   tunnel::Creator c;
//   JOV_ASSIGN_OR_RETURN(auto b, c.Create(ctx, "dial", sdk::block::Options::JSON(R"({"host":"::1","port":22})")));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/net/addrport.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "blocks/tunnel/records.h"
#include "internal/agentsock/agentsock.h"
#include "internal/streamrelay/streamrelay.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/api/spec.h"
#include "sdk/block/actionqueue/actionqueue.h"
#include "sdk/block/block.h"
#include "sdk/block/data/data.h"

namespace blocks::tunnel {

inline constexpr std::string_view kCreatorName = "com.brindlewharf.tunnel";
inline constexpr std::string_view kSubprotocol = "jov.data.bytes.v1";
inline constexpr std::string_view kRefPrefix = "conn:";
inline constexpr size_t kMaxClientEnd = 255;

class Creator final : public sdk::block::Creator {
 public:
  // Absent when the server forwards no SSH agents; only ssh-agent listen
  // tunnels use it.
  ::internal::agentsock::Dir AgentSockets;

  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options) override;
  sdk::block::CreatorInfo Describe() override;
  sdk::block::api::Descriptor DescribeAPI() override;
  sdk::block::Flavors Flavors() override;
  // Tunnels keep no state: a restore makes the block again from its options.
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                           const sdk::block::Options& options,
                                                           sdk::fsx::ReadFS* saved) override;
};

// What both kinds of tunnel block offer; the method table is compiled once
// for this interface and bound to each block.
class tunnelBlock : public sdk::block::APIProvider, public sdk::block::DataProvider {
 public:
  sdk::block::api::API API() override;
  virtual base::Result<Info> infoAPI(const base::Context& ctx, InfoReq req) = 0;
};

// The compiled table: method info, event connection_requested. A table that
// does not compile stops the program.
const sdk::block::api::Compiled<tunnelBlock*>& MethodTable();

// A client_address or client_target over 255 bytes is an invalid request.
base::Error checkClientEnd(std::string_view name, std::string_view value);

// The name after "conn:" and the client that opened the stream.
struct streamCaller {
  std::string name;
  sdk::apitypes::ClientID client;
};
base::Result<streamCaller> checkStream(const base::Context& ctx, const sdk::block::data::Ref& ref);

// The close error of a stream whose caller is not the block's owner.
base::Error notOwnerError();

// What Data returns for a relay's result: nothing stays nothing, a closed
// block passes unchanged, anything else is an aborted close error.
base::Error relayError(base::Error err);

// A socket path option made absolute: "~/" is the home of the account the
// server runs as; cleaned lexically, links left alone.
base::Result<std::string> resolvePath(std::string_view name, std::string_view path);

// The owner and connection count a tunnel block shares with its flavor's
// code; guarded by mu.
struct ownerState {
  mutable std::mutex mu;
  sdk::apitypes::BlockID id;
  sdk::apitypes::ClientID owner;
  sdk::apitypes::ClientID lastOwner;
  int64_t connections = 0;

  // True only when there is an owner and it is client; a zero client never
  // passes.
  bool isOwner(const sdk::apitypes::ClientID& client) const;
  // Counts one more relayed connection; the returned step takes it off.
  std::function<void()> track();
};

// One data stream as the stream relay sees it: it signals its end, can have
// its reading cancelled and can be closed, but cannot be aborted.
class relayStream final : public ::internal::streamrelay::Stream,
                          public ::internal::streamrelay::Ender,
                          public ::internal::streamrelay::ReadCanceler,
                          public ::internal::streamrelay::Closer,
                          public std::enable_shared_from_this<relayStream> {
 public:
  ~relayStream() override;

  base::Error CloseWrite() override { return s_.CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return s_.Write(data); }

  base::SignalView Done() const override { return done_; }
  // Nothing until Done has fired; then why the stream's context ended, unless
  // the client closed it in order or the relay closed it first.
  base::Error Err() const override;
  void CancelRead(base::Error cause) override;
  // Once only; releases the stream. Always succeeds.
  base::Error Close() override;
  // Waits for the release and gives the first cancel cause.
  base::Error Wait();

 private:
  friend std::shared_ptr<relayStream> newRelayStream(const base::Context& ctx, sdk::block::data::Stream& stream);
  explicit relayStream(sdk::block::data::Stream& s) : s_(s) {}
  void ctxDone();

  sdk::block::data::Stream& s_;
  base::Context ctx_;
  mutable std::mutex mu_;
  base::Error cause_;
  bool closed_ = false;
  base::Error failed_;
  base::AfterFuncHandle stop_;
  base::Signal done_;
  base::Signal released_;
};

// Wraps stream, whose context is ctx. The stream must outlive the relay
// stream's use (Data holds it until the relay has ended).
std::shared_ptr<relayStream> newRelayStream(const base::Context& ctx, sdk::block::data::Stream& stream);

// A dial tunnel: for each stream its owner opens, a connection to the
// target.
class DialerBlock final : public tunnelBlock {
 public:
  base::Error Close() override { return {}; }
  std::optional<sdk::block::action::Action> Event(const sdk::block::event::Event& ev) override;
  base::Error Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& fs) override;
  base::Error Data(const base::Context& ctx, const sdk::block::data::Ref& ref,
                   sdk::block::data::Stream& stream) override;
  base::Result<Info> infoAPI(const base::Context& ctx, InfoReq req) override;

  const ::internal::streamrelay::Dialer& dialer() const { return dialer_; }

 private:
  friend base::Result<std::shared_ptr<DialerBlock>> newDialerBlock(const DialOptions& opts);
  explicit DialerBlock(::internal::streamrelay::Dialer d) : dialer_(std::move(d)) {}

  ::internal::streamrelay::Dialer dialer_;
  std::string target_;
  std::string requestedPath_;
  std::string clientAddress_;
  ownerState state_;
};

base::Result<std::shared_ptr<DialerBlock>> newDialerBlock(const DialOptions& opts);

// A listen tunnel: for each connection it accepts, connection_requested to
// its owner, who answers with a data stream for the event's ref.
class ListenerBlock final : public tunnelBlock, public sdk::block::Emitter {
 public:
  ~ListenerBlock() override;
  // Stops listening, resets every connection and returns after every relay
  // has ended; always succeeds.
  base::Error Close() override;
  std::optional<sdk::block::action::Action> Event(const sdk::block::event::Event& ev) override;
  void SetEmitter(base::Chan<sdk::block::action::Action> ch) override { actions_.SetEmitter(ch); }
  base::Error Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& fs) override;
  base::Error Data(const base::Context& ctx, const sdk::block::data::Ref& ref,
                   sdk::block::data::Stream& stream) override;
  base::Result<Info> infoAPI(const base::Context& ctx, InfoReq req) override;

 private:
  struct pendingConn {
    sdk::apitypes::ClientID owner;
    base::Chan<std::shared_ptr<relayStream>> streams{0};  // the hand-off, unbuffered
    base::Signal gone;                                    // the open stopped waiting
    base::Signal revoked;                                 // the owner changed first
    base::SignalView openDone;                            // the open's context ended
  };

  friend base::Result<std::shared_ptr<sdk::block::Block>> newListenerBlock(
      const base::Context& ctx, const ListenOptions& opts, const ::internal::agentsock::Dir& agentSockets);
  ListenerBlock() = default;
  base::Result<::internal::streamrelay::StreamPtr> open(const base::Context& ctx, base::AddrPort peer);

  std::unique_ptr<::internal::streamrelay::Listener> listener_;
  std::string clientTarget_;
  std::string requestedPath_;
  bool sshAgent_ = false;
  ::internal::agentsock::Dir agentSockets_;
  sdk::apitypes::SessionID agentSession_;
  base::CancelFunc stopServe_;
  base::Signal served_;
  sdk::block::actionqueue::Queue actions_;
  base::Logger logger_;
  std::once_flag closeOnce_;

  // Guarded by state_.mu.
  ownerState state_;
  bool ownerAway_ = false;
  std::map<std::string, std::shared_ptr<pendingConn>> pending_;
};

// The listen flavor's maker; ctx carries the block's identity.
base::Result<std::shared_ptr<sdk::block::Block>> newListenerBlock(const base::Context& ctx, const ListenOptions& opts,
                                                                  const ::internal::agentsock::Dir& agentSockets);

// A listening failure as the API reports it: a port or socket in use is a
// conflict; an address or path the system cannot use is an invalid request.
base::Error listenError(base::Error err);

// How long a connection waits for its owner's stream; tests shorten it.
void setOpenTimeoutForTest(std::chrono::nanoseconds d);

// PrepareFlavors makes the flavors' option schemas now; otherwise the first
// session of the process makes them.
void PrepareFlavors();

// The options schemas of the two flavors.
::internal::jsonschema::SchemaPtr DialOptionsSchema();
::internal::jsonschema::SchemaPtr ListenOptionsSchema();

}  // namespace blocks::tunnel
