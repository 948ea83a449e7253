// The server's side of one plug-in's block server: the current control
// connection, the calls made on it, and a pump that hands each event of the
// block server to the subscriptions of the hosted block it names.
//
//   auto c = blockremote::NewClient(control);
//   auto [sub, unsubscribe] = c->subscribe(hostedID);     // one per proxy
//   ... sub->events (8 places), sub->wake then sub->takeKept(), sub->done ...
//   c->RebindNewProcess(replacement);                      // hostGeneration() + 1
//   c->Close();
//
// Generations: gen tells the pumps of successive connections apart, so a
// pump of an earlier connection never marks a later one disconnected;
// hostGen tells block-server processes apart, and Close raises it too, so a
// proxy that compares it sees its hosted block as gone.
//
// Lock order: the proxy's lock, then the client's mu, then a subscription's
// mu. dispatch delivers under the client's mu, which is safe because deliver
// never waits; the calls run outside every lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/published.h"
#include "base/sync/signal.h"
#include "sdk/blockserver/apiclient/apiclient.h"
#include "sdk/blockserver/apitypes/apitypes.h"
#include "sdk/fsx/fsx.h"

namespace sdk::blockremote {

namespace bt = ::sdk::blockserver::apitypes;
namespace bc = ::sdk::blockserver::apiclient;

inline constexpr base::Sentinel ErrClientClosed{"blockremote: client closed"};
inline constexpr base::Sentinel ErrRemoteDisconnected{"blockremote: remote control disconnected"};
inline constexpr base::Sentinel ErrRebindNil{"blockremote: rebind control is nil"};

// Events recorded as bits instead of queued, so that none is lost to a full
// queue and repeats collapse until the subscriber takes them.
using keptEvents = uint8_t;
inline constexpr keptEvents keptCheckpoint = 1;
inline constexpr keptEvents keptClose = 2;
inline constexpr keptEvents keptClosed = 4;

inline constexpr size_t kSubscriptionPlaces = 8;

// What one subscriber (a hosted-block proxy) reads.
class subscription {
 public:
  // Ordinary events; one that finds no free place is dropped.
  base::Chan<bt::Event> events{kSubscriptionPlaces};
  // Something was added to the kept bits.
  base::Chan<char> wake{1};
  // Fires once, when the subscription leaves the client.
  base::Signal done;

  // Never waits.
  void deliver(const bt::Event& ev);
  keptEvents takeKept();

 private:
  std::mutex mu_;
  keptEvents kept_ = 0;
};

struct clientConfig {
  // Where scratch directories are made; empty for the system's temporary directory.
  std::string scratchDir;
  // The block server cannot see this system's files.
  bool noSharedFS = false;
};
using ClientOption = std::function<void(clientConfig&)>;
ClientOption WithScratchDir(std::string dir);
ClientOption WithoutSharedFS();

class Client;
std::shared_ptr<Client> NewClient(std::shared_ptr<bc::ControlClient> control, std::vector<ClientOption> options = {});

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaced whole; nothing is logged before the first one.
  void SetLogger(base::Logger logger);
  // Final; a second call does nothing. The connection is left to its owner.
  void Close();

  // Moves to another connection of the same block-server process: hosted
  // blocks stay valid. The old connection is left to its owner.
  base::Error Rebind(std::shared_ptr<bc::ControlClient> control);
  // Moves to a connection of a replacement process: the hosted blocks made
  // before are gone (hostGeneration rises).
  base::Error RebindNewProcess(std::shared_ptr<bc::ControlClient> control);
  // Nothing while calls can be made; else ErrClientClosed or ErrRemoteDisconnected.
  base::Error Err();

  // The block-server calls on the current connection.
  base::Result<std::vector<::sdk::apitypes::ListedBlockCreator>> CreatorList(const base::Context& ctx);
  base::Result<bt::BlockID> Create(const base::Context& ctx, const bt::CreateInput& in);
  base::Result<base::json::Raw> Method(const base::Context& ctx, const bt::MethodInput& in);
  base::Error Event(const base::Context& ctx, const bt::EventInput& in);
  base::Error CloseBlock(const base::Context& ctx, bt::BlockID id);

  // For the proxies and snapshots of this package.
  uint64_t hostGeneration();
  const clientConfig& config() const { return cfg_; }
  base::Result<std::shared_ptr<bc::ControlClient>> currentControl();
  // A subscription and its unsubscribe, which acts at most once. On a closed
  // client the subscription has already ended.
  std::pair<std::shared_ptr<subscription>, std::function<void()>> subscribe(bt::BlockID id);
  void warnUnknownOnce(std::string_view kind, std::string_view type);
  void dispatch(const bt::Event& ev);
  void markDisconnected(uint64_t gen, const std::shared_ptr<bc::ControlClient>& control);
  // The hosted blocks with at least one subscription (for tests).
  size_t subscribedBlocks();
  // Nothing before SetLogger.
  std::shared_ptr<const base::Logger> logger() const { return logger_.Load(); }

  // Snapshot and restore of hosted blocks, with files crossing through a
  // scratch directory both processes see (snapshot.cpp).
  base::Error snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS& sink, bt::BlockID id);
  base::Result<bt::BlockID> restore(const base::Context& ctx, ::sdk::fsx::ReadFS* saved, const bt::CreateInput& in);
  // A fresh directory "jov-block-<kind>-..." (0700) in scratchDir or the
  // system's temporary directory.
  base::Result<std::string> makeScratchDir(std::string_view kind) const;

  explicit Client(clientConfig cfg) : cfg_(std::move(cfg)) {}

 private:
  friend std::shared_ptr<Client> NewClient(std::shared_ptr<bc::ControlClient>, std::vector<ClientOption>);
  base::Error rebind(std::shared_ptr<bc::ControlClient> control, bool newProcess);
  base::Result<std::shared_ptr<bc::ControlClient>> currentLocked();
  void startPump(base::Context ctx, uint64_t gen, std::shared_ptr<bc::ControlClient> control);

  const clientConfig cfg_;

  std::mutex mu_;
  std::shared_ptr<bc::ControlClient> control_;
  base::CancelFunc cancel_;
  bool hasCancel_ = false;
  uint64_t gen_ = 1;
  uint64_t hostGen_ = 1;
  uint64_t next_ = 0;
  std::map<bt::BlockID, std::map<uint64_t, std::shared_ptr<subscription>>> subs_;
  bool closed_ = false;
  bool disconnected_ = false;

  base::Published<const base::Logger> logger_;
  std::mutex unknownMu_;  // guards unknownTypes_ only
  std::set<std::string, std::less<>> unknownTypes_;
};

}  // namespace sdk::blockremote
