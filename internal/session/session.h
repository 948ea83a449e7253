// One live workspace session in memory: its label and view revision, its
// listeners, the creators it offers and the blocks they made, its windows,
// and the one session task that carries out the blocks' actions in arrival
// order.
//
// Ownership: Session, Block and Window are shared-owned. Every task the
// session starts (its action task, each block's action task, each method
// call, each background close) holds a shared_ptr to it, so a session lives
// until Close has stopped them all and the last handle goes. A Block's
// pointer back to its session is non-owning: a block never outlives the
// session's Close.
//
// Lock order (the debug-build rank checker of base/sync/rwmutex.h asserts it):
//
//   (undo-stack operation lock)
//     -> clientConnectionMu or focusMu (never both)
//     -> mu (the session's reader-writer lock)
//     -> window locks, in ascending order of the window IDs' text, each once
//     -> listenersMu
//
// ownerDeliveryMu, the block limiter's lock and an undo manager's lock are
// never held together with a session lock. No lock is held across a block's
// Create, Restore, Event, Close or methods, nor across waits on leases,
// tasks or a block's ready signal; the only waits under mu are waits on
// placementCond, which release it. The one exception is clientConnectionMu,
// which UpdateClientConnection holds while it tells the blocks, so that the
// connection changes of one client reach them in the order they happened.
// An undo stack's operation lock is held while an undo runs, and the undo
// of a held close takes mu: every Register, Invalidate and dropUndo on such
// a stack therefore runs with no session lock held. Listeners only enqueue (they run under
// listenersMu, possibly with mu held); events mirrored to blocks and focus
// reconciliation come only after every lock is let go.
//
// A broken invariant that ordinary input cannot reach ("session: ...") is
// logged as an internal error and the operation backs off, so one faulty
// path cannot take every terminal of the process down with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/layout/layout.h"
#include "internal/session/errors.h"
#include "internal/session/readcanceler.h"
#include "internal/session/record.h"
#include "internal/undoredo/undoredo.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/session_events.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/api.h"
#include "sdk/block/block.h"
#include "sdk/block/data/data.h"
#include "sdk/block/event/event.h"

namespace internal::session {

namespace blk = ::sdk::block;
namespace action = ::sdk::block::action;
namespace event = ::sdk::block::event;
namespace api = ::sdk::block::api;

using apitypes::BlockID;
using apitypes::ClientID;
using apitypes::Label;
using apitypes::LayerID;
using apitypes::SessionEventPayload;
using apitypes::SessionID;
using apitypes::SplitID;
using apitypes::WindowID;

// Ranks of the session's locks.
inline constexpr base::LockRank kClientConnectionRank{20, "session.clientConnectionMu"};
inline constexpr base::LockRank kFocusRank{20, "session.focusMu"};
inline constexpr base::LockRank kSessionRank{30, "session.mu"};
inline constexpr base::LockRank kWindowRank{40, "window.mu", true};
inline constexpr base::LockRank kListenersRank{50, "session.listenersMu"};

class Session;
class Block;
struct blockPump;
class Window;
class ClosingBlocks;
struct closedTab;
class TransferredWindow;

enum class sessionState : uint8_t { open = 0, closing = 1, closed = 2 };
enum class blockState : uint8_t { open = 0, closing = 1, closed = 2 };
enum class blockPlacementState : uint8_t { detached = 0, inProgress = 1, placed = 2 };

// ---------------------------------------------------------------- creators

// One registered creator; never changed after registration.
class Creator {
 public:
  const std::string& Name() const { return name_; }
  blk::CreatorInfo Describe() const { return info_; }
  blk::Flavors Flavors() const { return flavors_; }
  api::Descriptor DescribeAPI() const { return api_; }

 private:
  friend class Session;
  std::string name_;
  blk::CreatorInfo info_;
  blk::Flavors flavors_;
  api::Descriptor api_;
};

struct sessionFlavor {
  std::shared_ptr<blk::Creator> creator;
  std::string creatorName;
  std::string localName;
  blk::Flavor flavor;
  std::string hostID;
};

// A creator's metadata, read and checked, ready to be installed in sessions.
struct preparedCreator {
  std::shared_ptr<const Creator> creator;
  std::vector<std::pair<std::string, sessionFlavor>> flavors;
};
bool validCreatorName(std::string_view name);
// Splits "<creator>.<local>" at the last dot; nothing when either part
// breaks its rule.
std::optional<std::pair<std::string, std::string>> splitQualifiedFlavor(std::string_view qualified);
api::Descriptor cloneCreatorAPIDescriptor(const api::Descriptor& d);

// ---------------------------------------------------------------- actions

// The one answer of an action: a value (possibly empty) or a failure.
struct ActionResult {
  api::Any value;
  base::Error err;
};

struct sessionAction {
  BlockID blockId;
  action::Action act;
  std::optional<base::Chan<ActionResult>> doneCh;
  blk::data::TicketIssuer ticketIssuer;
  std::optional<base::Context> waitCtx;
  bool callerWaits = false;
  bool textReply = false;
};

using ActionOption = std::function<void(sessionAction&)>;
ActionOption WithTicketIssuer(blk::data::TicketIssuer issuer);
ActionOption WithWaitContext(base::Context ctx);
// The caller will wait for the answer on its own task. A method call may
// then run on that task, when no earlier action is still on its way to the
// session task, and Action returns once it is answered; other actions are
// queued as usual.
ActionOption WithCallerWaiting();
// The caller sends a method call's result on as JSON text and reads nothing
// else of it (api::WithTextResult).
ActionOption WithTextReply();

// Serves method calls that blocks address to the session itself.
using APIHandler = std::function<base::Result<api::Any>(const base::Context&, const action::RawAPIAction&)>;

// Gives the block event a session event mirrors, and the block not to
// give it to (zero for none).
std::pair<std::optional<event::Event>, BlockID> blockEventMirror(const SessionEventPayload& ev);

// ---------------------------------------------------------------- blocks

struct BlockCreateReq {
  std::string Flavor;
  base::json::Raw Options;
  apitypes::Label Label;
  base::Error Validate() const;
  bool operator==(const BlockCreateReq&) const = default;
  JOV_JSON_FIELDS(field(&BlockCreateReq::Flavor, "flavor"), field(&BlockCreateReq::Options, "options", omitempty),
                  field(&BlockCreateReq::Label, "label", omitempty))
};

base::Error validateBlockFlavor(std::string_view flavor);

}  // namespace internal::session

#include "internal/session/arrange.h"

namespace internal::session {

struct blockConfig {
  Label label;
  blk::Options options;
  bool placementHold = false;
};

using BlockOption = std::function<base::Error(blockConfig&)>;
BlockOption WithBlockLabel(std::string text);
BlockOption WithBlockOptions(blk::Options options);
BlockOption withPlacementHold();

struct pendingStart {
  bool running = false;
  base::CancelFunc cancel;
  std::vector<event::Event> events;
  bool noCreator = false;
  // Why the last start failed, when the fault lies outside the block's
  // saved data (the machine ran short of descriptors, say): the block stays
  // registered and pending, so its rows and saved state are kept, and a
  // later start may bring it up. Closed at the first such failure, so that
  // a call that waited for that start learns of it.
  base::Error failed;
  base::Signal tried;
};

// At most one data channel runs per client, block and reference.
struct dataChannelKey {
  ClientID clientID;
  BlockID blockID;
  blk::data::Ref ref;
  std::string text() const;  // the key of the channel table
};
struct dataChannel {
  dataChannelKey key;
  base::CancelFunc cancel;
  base::Signal done;  // closed once the channel ended and was removed
};

// ---------------------------------------------------------------- clients

// The server's object for one connected client, as the session needs it.
class Client {
 public:
  virtual ~Client() = default;
  virtual ClientID ID() const = 0;
  // How the transport identified the client, in its wire form.
  virtual apitypes::Principal Principal() const = 0;
  // What the client says about itself.
  virtual apitypes::ClientInfo Info() const = 0;
  // When the server noticed its connection drop; zero while it is up.
  virtual base::Time ConnectionLostAt() const = 0;
};

// One attached client.
struct ClientInfo {
  ClientID ID;
  apitypes::Principal Principal;
  base::Time ConnectedAt;
  base::Time ConnectionLostAt;
  std::shared_ptr<Client> client;
  apitypes::ClientInfo Description() const { return client ? client->Info() : apitypes::ClientInfo{}; }
};

struct ownerClaim {
  uint64_t take = 0;
  uint64_t request = 0;
};

struct blockOwnerState {
  ClientID owner;
  std::unique_ptr<std::unordered_map<ClientID, ownerClaim>> candidates;
  uint64_t changes = 0;
  ClientID lost;
  uint64_t lostChanges = 0;
  void setCandidate(const ClientID& c, ownerClaim claim) {
    if (!candidates) candidates = std::make_unique<std::unordered_map<ClientID, ownerClaim>>();
    (*candidates)[c] = claim;
  }
  ownerClaim claimOf(const ClientID& c) const {
    if (!candidates) return {};
    auto it = candidates->find(c);
    return it == candidates->end() ? ownerClaim{} : it->second;
  }
};

// The owner of one block after an ownership call.
struct SessionBlockOwner {
  apitypes::BlockID BlockID;
  ClientID Owner;
  bool operator==(const SessionBlockOwner&) const = default;
};

inline constexpr std::string_view kOwnModeTake = "take";
inline constexpr std::string_view kOwnModeRequest = "request";

class Block : public std::enable_shared_from_this<Block> {
 public:
  BlockID ID() const { return id_; }
  // The current owner; zero when none.
  ClientID Owner() const;
  Label GetLabel() const;
  const std::string& CreatorName() const { return creatorName_; }
  const std::string& Flavor() const { return flavor_; }
  const std::string& HostID() const { return hostID_; }
  // Waits, within ctx, for a restored block to start unless it never will.
  base::Result<api::Descriptor> DescribeAPI(const base::Context& ctx) const;
  // The method table DescribeAPI describes, once the block has one.
  base::Result<api::API> APITable(const base::Context& ctx) const;
  // The window that holds the block, or null.
  std::shared_ptr<Window> GetWindow() const;
  // True while a restored block waits for or runs its start.
  bool Pending() const;
  // Why a restored block is kept but not running: its start failed for a
  // passing reason, and it may be started again. Nil otherwise.
  base::Error StartError() const;

  // Calls into the block implementation that are in flight (the call gate).
  int64_t callsInFlight() const { return gateCalls_.load(); }

  // Has the block write its saved state through fs, once the calls inside
  // it have returned, holding new calls back meanwhile. fs is shared: when
  // ctx ends first the block's own Snapshot goes on with it, and the next
  // snapshot of the block waits for that.
  base::Error Snapshot(const base::Context& ctx, std::shared_ptr<::sdk::fsx::CreateFS> fs);

 private:
  friend class Session;
  friend struct blockPump;
  friend class ClosingBlocks;
  friend class PendingBlock;
  friend class Window;
  friend class TransferredWindow;
  friend class StagedPlacement;
  friend struct SessionTestAccess;

  base::Error detachPlacementErrLocked() const;
  void addLease();
  void dropLease();
  void waitLeases();

  // Weak: a block can outlive its session in whoever still holds it (a
  // snapshot queued when the session was destroyed, a caller's lookup), and
  // then it answers as a closed block instead of reaching a freed session.
  std::weak_ptr<Session> session_;
  std::shared_ptr<Session> session() const { return session_.lock(); }
  BlockID id_;
  Label label_;
  blockPlacementState placement_ = blockPlacementState::detached;
  bool placementHold_ = false;
  bool closePending_ = false;
  bool closeAsked_ = false;
  std::shared_ptr<blk::Block> impl_;
  std::optional<base::Signal> ready_;
  std::unique_ptr<pendingStart> start_;
  std::string creatorName_, flavor_, hostID_;
  std::string options_;
  blockState state_ = blockState::open;
  bool attached_ = false;
  blockOwnerState ownerState_;
  apitypes::BlockOwnerChanged setOwnerLocked(const ClientID& owner, apitypes::BlockOwnerReason reason);

  std::mutex leaseMu_;
  std::condition_variable leaseCv_;
  int64_t leases_ = 0;
  // The call gate. gateCalls_ and gateWaiting_ are sequentially consistent:
  // a snapshot stores waiting and then loads calls, a leaving call stores
  // calls and then loads waiting, so one of them always sees the other.
  std::atomic<int64_t> gateCalls_{0};
  std::atomic<bool> gateWaiting_{false};
  std::optional<base::Signal> gateSnapshot_;  // set while a snapshot is admitted; closes when it ends
  std::optional<base::Signal> gateDrained_;   // closed by the last call to leave
  std::optional<base::Signal> gateRunning_;   // closes when the snapshot task returns

  api::API api_;
  bool hasAPI_ = false;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  base::CancelFunc loopStop_;  // ends the forwarding of the block's actions
  base::Signal loopDone_;
  base::Chan<action::Action> actions_{0};
  std::shared_ptr<blockPump> pump_;  // the forwarding (session.cpp)
};

// A restored block whose start waits until the server is ready.
struct restoredBlock {
  std::shared_ptr<blk::Block> block;
  base::Error stateErr;
  std::chrono::nanoseconds slowTry{0};
};
using restoreFunc = std::function<base::Result<restoredBlock>(const base::Context&)>;

struct FreshBlock {
  apitypes::BlockID BlockID;
  base::Error Err;
};

struct pendingOptions {
  BlockID id;
  std::string options;
  bool placementHold = false;
  bool noCreator = false;
};

// One block of a restore that registers a session's pending blocks together.
struct pendingRegistration {
  std::string creatorName;
  Label label;
  std::string flavor;
  std::string hostID;
  pendingOptions opts;
  restoreFunc restore;
};

class PendingBlock {
 public:
  PendingBlock(std::shared_ptr<Session> s, std::shared_ptr<Block> b, restoreFunc restore, bool noCreator);
  struct StartResult {
    std::optional<FreshBlock> fresh;
    std::chrono::nanoseconds slowTry{0};
  };
  base::Result<StartResult> Start(const base::Context& ctx);
  BlockID ID() const { return BlockID_; }

 private:
  BlockID BlockID_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Block> block_;
  restoreFunc restore_;
  bool noCreator_ = false;
};

// ---------------------------------------------------------------- windows

struct FocusPlace {
  apitypes::WindowID WindowID;
  apitypes::BlockID BlockID;
  bool operator==(const FocusPlace&) const = default;
};

// Where an undone close landed: the session's active window afterwards and
// the block focused in it (either may be zero).
struct UndoCloseLanding {
  apitypes::SessionID SessionID;
  FocusPlace Place;
  bool operator==(const UndoCloseLanding&) const = default;
};

using UndoCloseStack = ::internal::undoredo::Manager<UndoCloseLanding>;
// Gives a client's undo-close stack, or null for a client without one.
using UndoCloseStacks = std::function<std::shared_ptr<UndoCloseStack>(const ClientID&)>;

// Carried by every undo entry a session records: it lets the session drop
// one client's entries for itself and no others.
struct undoToken {
  SessionID session;
  ClientID client;
  bool operator==(const undoToken&) const = default;
};

struct closeConfig {
  std::vector<FocusPlace> recent;
  ClientID undoClient;
};
using CloseOption = std::function<void(closeConfig&)>;
CloseOption WithCloseFocusHistory(std::vector<FocusPlace> recent);
CloseOption WithCloseUndo(ClientID client);

struct closedSplit {
  apitypes::AnchorID sibling;
  SplitID splitID;
  layout::SplitDirection direction = layout::SplitDirection::horizontal;
  double ratio = 0;
  layout::Side side = layout::Side::before;
};
struct closedLayer {
  LayerID layerID;
  bool tiled = false;
  layout::FloatingRect rect;
  layout::LayerState state = layout::LayerState::normal;
  LayerID below, above;
};
struct closedWindow {
  Label label;
  int index = 0;
  LayerID tiledLayerID;
};
struct closedPlace {
  WindowID windowID;
  std::optional<closedSplit> split;
  std::optional<closedLayer> layer;
  std::optional<closedWindow> window;
};

// A deep copy of a window's state.
struct windowSnapshot {
  Label label;
  std::map<layout::LayerID, LayerID> layerIDs;
  std::map<layout::SplitID, SplitID> splitIDs;
  std::map<layout::LayerID, BlockID> lastFocused;
  std::vector<layout::LayerID> recentLayers;
  layout::Layered<BlockID> layout;
  layout::PaneRef focused;
  BlockID tiledZoom;
  BlockID floatingZoom;
};

struct windowConfig {
  Label label;
  bool focus = true;
};
using WindowOption = std::function<base::Error(windowConfig&)>;
WindowOption WithLabel(std::string text);
WindowOption WithWindowFocus(bool focus);

class Window : public std::enable_shared_from_this<Window> {
 public:
  WindowID ID() const { return id_; }
  Label GetLabel() const;
  windowSnapshot snapshot() const;
  std::pair<BlockID, bool> FocusedBlock() const;
  bool closing() const { return closing_.load(); }

  // With the window's lock held.
  windowSnapshot snapshotLocked() const;
  std::pair<BlockID, bool> focusedBlockLocked() const;
  std::optional<layout::PaneRef> blockRefLocked(const BlockID& b) const;
  std::optional<layout::PaneRef> blockRefHintLocked(layout::PaneRef hint, const BlockID& b) const;
  bool removeBlockRefLocked(layout::PaneRef ref, std::span<layout::PaneRef* const> refs);
  // (emptied, removed)
  std::pair<bool, bool> removeBlockPlacementLocked(std::optional<layout::PaneRef> hint,
                                                   const std::vector<FocusPlace>& recent, const BlockID& b);
  closedPlace closedPlaceLocked(layout::PaneRef ref) const;
  void recordFocusLocked();
  std::optional<layout::PaneRef> recentFocusLocked(const std::vector<FocusPlace>& recent,
                                                   const std::function<bool(layout::PaneRef)>& accept) const;
  layout::PaneRef zoomVisibleFocusLocked(layout::PaneRef target, layout::PaneRef leaving) const;
  void settleZoomLocked();
  LayerID registerLayerLocked(layout::LayerID layer);
  void unregisterLayerLocked(layout::LayerID layer);
  void reconcileSplitIDsLocked();
  base::Error validatePaneLimitLocked(int adding) const;

  // Arranging panes: splits, floating layers, moves, focus and zoom. With
  // the window's write lock held (read lock for the lookups).
  std::optional<layout::PaneRef> splitRefLocked(const SplitID& id) const;
  std::optional<BlockID> neighboringBlockIDLocked(layout::PaneRef ref) const;
  bool restoreFocusLocked(const BlockID& b);
  base::Result<layout::PaneRef> insertLayoutLocked(layout::PaneRef at, const layout::Tiled<BlockID>& tree,
                                                   const Anchor* anchor, layout::SplitDirection d, layout::Side side,
                                                   double ratio);
  base::Result<layout::PaneRef> insertLayoutCheckedLocked(layout::PaneRef at, const layout::Tiled<BlockID>& tree,
                                                          const Anchor* anchor, layout::SplitDirection d,
                                                          layout::Side side, double ratio, bool focus);
  base::Result<layout::LayerID> addFloatingLocked(const layout::Tiled<BlockID>& tree, layout::FloatingRect rect);
  // (true, changed)
  std::pair<bool, bool> focusChangedLocked(layout::PaneRef ref);
  // (found, changed)
  std::pair<bool, bool> focusDirectionLocked(layout::Direction d, bool wrap);
  std::pair<bool, bool> focusNextLocked(bool wrap);
  std::pair<bool, bool> focusPreviousLocked(bool wrap);
  layout::PaneRef layerPaneLocked(const layout::ConstLayer<BlockID>& layer) const;
  std::optional<layout::PaneRef> recentPaneLocked(layout::LayerID excluded, bool includeMinimized) const;
  std::optional<layout::PaneRef> minimizedFocusLocked(layout::LayerID excluded) const;
  ZoomResult zoomBlockLocked(std::optional<bool> zoom, const BlockID& b);
  void restoreSnapshotLocked(const windowSnapshot& snap);
  bool removeFloatingLayerLocked(layout::LayerID layer, const std::vector<FocusPlace>& recent);
  bool minimizeLayerLocked(layout::LayerID layer);
  std::optional<layout::PaneRef> focusOutsideLayerLocked(layout::LayerID layer) const;
  std::optional<layout::LayerID> internalLayerLocked(const LayerID& id) const;
  LayerID publicLayerIDLocked(layout::LayerID layer) const;
  SplitID publicSplitIDLocked(layout::SplitID id) const;
  bool holdsPanesLocked() const { return layout_.Count() > 0; }
  // The panes of every layer, under the window's read lock.
  int PaneCount() const;

  // Putting a reopened pane back; window write lock held.
  base::Error reopenBesideLocked(const Session& s, const closedSplit& split, const BlockID& b);
  base::Error reopenLayerLocked(const closedLayer& layer, const BlockID& b);

 private:
  friend struct ArrangeTestAccess;
  friend class Session;
  friend struct SessionTestAccess;
  friend struct closedTab;
  void setFocusLocked(layout::PaneRef ref);

  std::atomic<bool> closing_{false};
  mutable base::RWMutex mu_{kWindowRank};
  WindowID id_;
  int maxPanes_ = 0;
  std::map<layout::LayerID, LayerID> layerIDs_;
  std::map<layout::SplitID, SplitID> splitIDs_;
  std::map<layout::LayerID, BlockID> lastFocused_;
  std::vector<layout::LayerID> recentLayers_;
  Label label_;
  layout::Layered<BlockID> layout_;
  layout::PaneRef focused_;
  BlockID tiledZoom_;
  BlockID floatingZoom_;
};

std::map<layout::LayerID, LayerID> newWindowLayerIDs(const layout::Layered<BlockID>& l);
std::map<layout::SplitID, SplitID> newWindowSplitIDs(const layout::Layered<BlockID>& l);

// ---------------------------------------------------------------- placement

// A staged placement: rolls back when it goes out of scope uncommitted.
// The first of Commit, Rollback and commitLocked acts; the rest do nothing.
class StagedPlacement {
 public:
  StagedPlacement() = default;
  StagedPlacement(std::shared_ptr<Session> s, std::vector<BlockID> ids)
      : sess_(std::move(s)), ids_(std::move(ids)), done_(false) {}
  StagedPlacement(StagedPlacement&& o) noexcept;
  StagedPlacement& operator=(StagedPlacement&& o) noexcept;
  ~StagedPlacement();

  void Commit() { finish(false); }
  void Rollback() { finish(true); }
  // For a caller that holds the session's write lock.
  void commitLocked();
  const std::vector<BlockID>& ids() const { return ids_; }

 private:
  void finish(bool rollback);
  void finishLocked(bool rollback);
  std::shared_ptr<Session> sess_;
  std::vector<BlockID> ids_;
  std::atomic<bool> done_{true};  // the run-once guard: an empty stage has nothing to do
  friend class Session;
};

// ---------------------------------------------------------------- closing

struct closingBlock {
  std::shared_ptr<Block> sb;
  bool started = false;
  std::optional<closedPlace> place;
};

class ClosingBlocks : public std::enable_shared_from_this<ClosingBlocks> {
 public:
  explicit ClosingBlocks(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // Returns when every block is freed.
  void free();
  // Returns at once; the blocks are freed on a background task.
  void freeAsync();
  std::shared_ptr<ClosingBlocks> split(const std::function<bool(const closingBlock&)>& keep);
  const std::vector<closingBlock>& blocks() const { return blocks_; }
  bool counted() const { return counted_; }

 private:
  friend class Session;
  bool settle();
  std::shared_ptr<Session> s_;
  std::vector<closingBlock> blocks_;
  bool counted_ = false;
  std::atomic<bool> settled_{false};
};

// Puts the blocks of a held set back, with the session's write lock held.
using reopenPlaceFunc = std::function<base::Error(ClosingBlocks&)>;

// Runs fn(i) for i in [0, count), at most bound at once, and waits for all.
void forEachBounded(int count, int bound, const std::function<void(int)>& fn);

// ---------------------------------------------------------------- session

// Restoring from a record (restore.h).
struct RestoreConfig;
struct recordIDs;
struct restoredEntry;
struct restoreSets;

using Option = std::function<base::Error(Session&)>;
Option WithCreators(std::map<std::string, std::shared_ptr<blk::Creator>> creators);
Option WithBlockLimiter(std::shared_ptr<BlockLimiter> limiter);
Option WithMaxPanesPerWindow(int n);
Option WithMaxWindowsPerSession(int n);
Option WithSessionLabel(std::string text);
Option WithDefaultSessionLabel(Label label);
Option WithAPIHandler(std::function<APIHandler(Session&)> factory);
Option WithBlockCheckpoint(std::function<void(const std::shared_ptr<Block>&)> fn);
Option WithUndoCloseStacks(UndoCloseStacks stacks);
// Where internal errors are logged (standard error by default).
Option WithLogger(base::Logger logger);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static base::Result<std::shared_ptr<Session>> New(std::vector<Option> options = {});
  ~Session();

  SessionID ID() const { return id_; }
  Label GetLabel() const;
  base::Result<uint64_t> SetLabel(std::string_view text);
  uint64_t currentViewRevision() const;
  base::Error mutationErr() const;
  base::Error mutationErrLocked() const;
  uint64_t markViewChangedLocked();
  void emitSessionViewChanged(uint64_t revision);

  // Listeners. Each gives its remove function.
  std::function<void()> EventListener(base::Chan<SessionEventPayload> queue);
  std::function<void()> EventListenerFunc(std::function<void(const SessionEventPayload&)> fn);
  std::function<void()> addListener(std::function<void(const SessionEventPayload&)> deliver,
                                    std::function<void()> close);
  void emitToListeners(const SessionEventPayload& ev);
  // Never with mu held: a mirrored event calls into blocks.
  void emitEvent(const SessionEventPayload& ev);

  void Close();

  // Actions.
  base::Chan<ActionResult> Action(const BlockID& blockID, std::optional<action::Action> act,
                                  std::vector<ActionOption> options = {});
  void syncActions();
  base::Error DispatchBlockEvent(const base::Context& ctx, const BlockID& blockID, const event::Event& ev);
  void emitEventToBlocksExcept(const event::Event& ev, const BlockID& except);

  // Creators.
  base::Error RegisterCreator(const std::string& name, std::shared_ptr<blk::Creator> creator);
  static base::Result<std::shared_ptr<const preparedCreator>> prepareCreator(
      const std::string& name, const std::shared_ptr<blk::Creator>& creator);
  base::Error installCreator(const preparedCreator& p);
  std::vector<std::shared_ptr<const Creator>> Creators() const;
  std::vector<std::shared_ptr<const Creator>> creatorsSnapshot() const;

  // Blocks.
  struct NewBlockResult {
    BlockID id;
    uint64_t revision = 0;
  };
  base::Result<NewBlockResult> NewBlock(const base::Context& ctx, std::string_view flavor,
                                        std::vector<BlockOption> options = {});
  BlockID RegisterBlock(const std::string& creatorName, std::shared_ptr<blk::Block> impl);
  std::shared_ptr<Block> GetBlock(const BlockID& id) const;
  std::vector<std::shared_ptr<Block>> Blocks() const { return blocksSnapshot(); }
  std::vector<std::shared_ptr<Block>> blocksSnapshot() const;
  std::vector<std::shared_ptr<Block>> blocksSnapshotLocked() const;
  void checkClosingBlocksLeftOutLocked(const ::internal::session::Record& rec) const;
  bool WithBlock(const BlockID& id, const std::function<void(blk::Block&)>& fn);
  base::Result<uint64_t> SetBlockLabel(const BlockID& id, std::string_view text);

  // withBlockOrQueue runs fn on the block outside every lock, holding a
  // lease and the call gate, which it gives back on every exit; for a block
  // still starting it queues ev (when given) instead.
  template <class F>
  base::Error withBlockOrQueue(const base::Context& ctx, const event::Event* ev, F&& fn, const BlockID& id);

  // Data channels.
  base::Error ValidateData(const blk::data::Ref& ref, const ClientID& client, const BlockID& id) const;
  base::Error ServeData(const base::Context& ctx, const blk::data::Ref& ref, uint64_t nonce, blk::data::Stream& stream,
                        const ClientID& client, const BlockID& id);

  // Pending blocks.
  base::Result<std::shared_ptr<Block>> registerPending(const std::string& creatorName, Label label,
                                                       const std::string& flavor, const std::string& hostID,
                                                       pendingOptions opts);
  // Under mu_: a pending block made and entered in blocks_, or why not.
  base::Result<std::shared_ptr<Block>> addPendingLocked(const std::string& creatorName, Label label,
                                                        const std::string& flavor, const std::string& hostID,
                                                        pendingOptions opts);
  // Registers them in order as registerPending would one by one, with one
  // lock and one turn of events for all; an entry's error stands for it alone.
  std::vector<base::Result<std::shared_ptr<Block>>> registerPendingBatch(std::vector<pendingRegistration>& regs);
  base::Error WaitBlockStarted(const base::Context& ctx, const BlockID& id);

  // Placement.
  base::Result<StagedPlacement> stageSeq(const std::vector<BlockID>& ids);
  base::Error RefSeq(const std::vector<BlockID>& ids);
  void UnrefSeq(const std::vector<BlockID>& ids);
  base::Result<StagedPlacement> stageDetachedBlock(const BlockID& id);
  base::Result<uint64_t> DetachBlock(const BlockID& id, std::vector<CloseOption> options = {});
  struct Placement {
    std::shared_ptr<Window> window;
    layout::PaneRef ref;
  };
  std::optional<Placement> blockPlacement(const BlockID& id) const;

  // Closing.
  base::Result<uint64_t> CloseBlock(const BlockID& id, std::vector<CloseOption> options = {});
  void closeBlocksTeardown(const std::vector<BlockID>& ids);
  struct CloseResult {
    std::shared_ptr<ClosingBlocks> set;
    uint64_t revision = 0;
  };
  base::Result<CloseResult> closeBlocks(const std::vector<BlockID>& ids, bool strict, bool mustExist,
                                        bool askClose, const std::vector<FocusPlace>& recent);

  // The session's saved form; shares nothing with the session.
  ::internal::session::Record Record() const;

  // Restoring from a record (restore.cpp).
  static base::Result<std::shared_ptr<Session>> newRestored(const SessionID& id, std::vector<Option> options,
                                                            bool lazyActions = false);
  void restoreLabels(const ::internal::session::Record& rec, uint64_t runNumber);
  base::Result<restoredEntry> restoreBlock(const base::Context& ctx, bool placed, const RestoreConfig& cfg,
                                           const BlockRecord& rec, std::vector<pendingRegistration>* batch = nullptr);
  base::Result<std::shared_ptr<Window>> restoreWindow(const restoreSets& sets, recordIDs& ids, const WindowRecord& rec,
                                                      std::vector<BlockID>& placed);
  void releaseRestoreHolds(const std::vector<BlockID>& ids);

  // Holding closes for undo. None of these may run with a session lock
  // held: undo entries are released by freeing their blocks, which takes mu.
  base::Result<UndoCloseLanding> reopenBlocks(const std::shared_ptr<ClosingBlocks>& set, const reopenPlaceFunc& place,
                                              const ClientID& client);
  std::shared_ptr<UndoCloseStack> undoCloseStack(const ClientID& client) const;
  bool undoRecordable(const ClientID& client) const;
  void recordUndo(const std::shared_ptr<UndoCloseStack>& stack, UndoCloseStack::Handler handler,
                  std::vector<::internal::undoredo::EntryOption> options, const ClientID& client);
  void dropUndo(const ClientID& client);
  bool holdClosingBlock(const std::shared_ptr<ClosingBlocks>& set, const ClientID& client);
  base::Result<UndoCloseLanding> undoClose(const std::shared_ptr<ClosingBlocks>& set, const ClientID& client);

  // Clients and block owners.
  base::Result<std::function<void()>> RegisterClient(std::shared_ptr<Client> client);
  void UpdateClientConnection(const ClientID& client);
  void Suspend(const ClientID& keeper);
  void Resume();
  bool deregisterClient(const ClientID& client);
  bool HasClient(const ClientID& client) const;
  std::vector<ClientInfo> Clients() const { return clientsSnapshot(); }
  std::vector<ClientInfo> clientsSnapshot() const;
  base::Result<std::vector<SessionBlockOwner>> OwnBlocks(const ClientID& client, const std::vector<BlockID>& ids,
                                                         std::string_view mode);
  base::Result<std::vector<SessionBlockOwner>> DisownBlocks(const ClientID& client, const std::vector<BlockID>& ids);
  void claimCreatedBlock(const BlockID& id, const ClientID& creator);

  // Windows.
  std::vector<std::shared_ptr<Window>> Windows() const { return windowsSnapshot(); }
  // Closes a window (zero: the active one) and every block in it; held for
  // undo when the options name a client that can record one.
  base::Result<uint64_t> CloseWindow(std::vector<CloseOption> options, const WindowID& id);
  // Moves a window to just before another (zero: to the end).
  base::Result<uint64_t> MoveWindow(const WindowID& id, const WindowID& before);

  // Transfers between sessions, in the registry's calling order: PaneCount
  // of the window, CheckAdoptWindow on the destination, ReleaseWindow here,
  // AdoptWindow there; on a failure not already final, ReturnWindow here,
  // and Close of the value when that fails too. No step holds the locks of
  // two sessions.
  struct ReleasedWindow {
    std::shared_ptr<TransferredWindow> window;
    uint64_t revision = 0;
  };
  base::Result<ReleasedWindow> ReleaseWindow(const WindowID& id);
  base::Error CheckAdoptWindow(int paneCount, const WindowID& before) const;
  struct AdoptedWindow {
    std::shared_ptr<Window> window;
    uint64_t revision = 0;
  };
  base::Result<AdoptedWindow> AdoptWindow(const std::shared_ptr<TransferredWindow>& tw, bool focus,
                                          const WindowID& before, const ClientID& client);
  base::Error ReturnWindow(const std::shared_ptr<TransferredWindow>& tw);
  std::vector<std::shared_ptr<Window>> windowsSnapshot() const;
  std::shared_ptr<Window> GetWindow(const WindowID& id) const;
  std::shared_ptr<Window> FocusedWindow() const;
  struct NewWindowResult {
    std::shared_ptr<Window> window;
    uint64_t revision = 0;
  };
  base::Result<NewWindowResult> NewWindow(const layout::Tiled<BlockID>& tiled, std::vector<WindowOption> options = {});
  base::Result<uint64_t> publishWindow(const std::shared_ptr<Window>& w, bool focus, const WindowID& before);
  base::Error mutateWindows(const std::vector<std::shared_ptr<Window>>& windows, const std::function<base::Error()>& change);
  base::Error mutateWindowsLocked(const std::vector<std::shared_ptr<Window>>& windows,
                                  const std::function<base::Error()>& change);
  bool removeWindowLocked(const std::shared_ptr<Window>& w);
  bool removeWindowForCloseLocked(const std::shared_ptr<Window>& w, const std::vector<FocusPlace>& recent);
  void emitActiveWindowChangedLocked();
  base::Error windowLimitErrLocked() const;
  void reconcileFocus();
  void reconcileFocusAndEmitViewChange(uint64_t revision);
  // The block last told it has the focus.
  base::Result<BlockID> FocusedBlock();
  FocusPlace FocusedPlace() const;

  // Arranging windows: labels, focus and zoom, splits, floating layers,
  // moves and the view. Targets are found under read locks and the change
  // is made inside mutateWindows after a recheck.
  base::Error mutateChosenWindow(const std::function<base::Result<std::shared_ptr<Window>>()>& choose,
                                 const std::function<base::Error(Window&)>& change);
  base::Result<uint64_t> SetWindowLabel(std::string_view text, const WindowID& id);
  base::Result<uint64_t> FocusWindow(const WindowID& id);
  struct FocusMoveResult {
    bool changed = false;
    uint64_t revision = 0;
  };
  FocusMoveResult FocusNextWindow(bool wrap);
  FocusMoveResult FocusPreviousWindow(bool wrap);
  base::Result<FocusMoveResult> FocusDirection(layout::Direction d, bool wrap);
  base::Result<FocusMoveResult> FocusNextPane(bool wrap);
  base::Result<FocusMoveResult> FocusPreviousPane(bool wrap);
  base::Result<uint64_t> FocusBlock(const BlockID& id);
  struct ZoomOutcome {
    ZoomResult result;
    uint64_t revision = 0;
  };
  base::Result<ZoomOutcome> ZoomBlock(const BlockID& block, const WindowID& window, std::optional<bool> zoom);

  base::Result<layout::Tiled<BlockID>> NewBlockTiled(const base::Context& ctx, const LayoutReq& req);
  void CloseBlockTiled(const layout::Tiled<BlockID>& tree);
  base::Result<std::shared_ptr<Window>> AnchorWindow(const Anchor& anchor) const;
  std::shared_ptr<Window> windowWithSplit(const SplitID& id) const;
  struct NewSplitResult {
    std::vector<SplitID> splitIDs;
    uint64_t revision = 0;
  };
  base::Result<NewSplitResult> NewSplit(const layout::Tiled<BlockID>& tree, std::vector<SplitOption> options = {});
  base::Result<uint64_t> ResizeSplit(layout::SplitDirection d, double ratio, const BlockID& before,
                                     const BlockID& after);

  struct NewLayerResult {
    LayerID layerID;
    uint64_t revision = 0;
  };
  base::Result<NewLayerResult> NewLayer(const layout::Tiled<BlockID>& tree, double x, double y, double w, double h,
                                        std::vector<LayerOption> options = {});
  base::Result<uint64_t> CloseLayer(std::vector<CloseOption> options, const LayerID& layer);
  base::Result<uint64_t> ResizeLayer(double x, double y, double w, double h, const LayerID& layer);
  base::Result<uint64_t> RaiseLayer(const LayerID& layer, const LayerID& relative);
  base::Result<uint64_t> LowerLayer(const LayerID& layer, const LayerID& relative);
  base::Result<uint64_t> SetLayerState(std::string_view state, bool focus, const LayerID& layer);

  struct MoveBlockOutcome {
    MoveBlockResult result;
    uint64_t revision = 0;
  };
  base::Result<MoveBlockOutcome> MoveBlock(std::vector<MoveBlockOption> options, const BlockID& block,
                                           const BlockID& anchor);
  base::Result<NewLayerResult> FloatBlock(double x, double y, double w, double h, const BlockID& block);
  base::Result<uint64_t> SwapBlocks(const BlockID& block, const BlockID& other);

  // The whole session as clients draw it.
  apitypes::SessionView View() const;

  // Internal errors logged so far (the program's stops made survivable).
  int64_t internalErrors() const { return internalErrors_.load(); }

 private:
  friend class Block;
  friend struct blockPump;
  friend class PendingBlock;
  friend class StagedPlacement;
  friend class ClosingBlocks;
  friend struct SessionTestAccess;
  friend Option WithCreators(std::map<std::string, std::shared_ptr<blk::Creator>>);
  friend Option WithBlockLimiter(std::shared_ptr<BlockLimiter>);
  friend Option WithMaxPanesPerWindow(int);
  friend Option WithMaxWindowsPerSession(int);
  friend Option WithSessionLabel(std::string);
  friend Option WithDefaultSessionLabel(Label);
  friend Option WithAPIHandler(std::function<APIHandler(Session&)>);
  friend Option WithBlockCheckpoint(std::function<void(const std::shared_ptr<Block>&)>);
  friend Option WithLogger(base::Logger);
  friend Option WithUndoCloseStacks(UndoCloseStacks);

  Session();
  void internalError(std::string_view text, const BlockID& block = {});

  // Action loop: takes what the channel offers, in order; false once the
  // session's context has ended or the channel closed.
  bool takeActions();
  void startActionLoop();
  // Forwards the block's actions to the session loop until stopCtx ends.
  void startBlockActions(const std::shared_ptr<Block>& b, base::Context stopCtx);
  void processAction(sessionAction sa);
  void processRawAPIAction(sessionAction sa);
  void runCall(const sessionAction& sa, const action::RawAPIAction& call);
  bool callOnCaller(const sessionAction& sa);
  void deliverAPIResult(base::Result<api::Any> result, const sessionAction& sa, const action::RawAPIAction& call);
  base::Error wrapClosing(base::Error err) const;
  void finishAction(const sessionAction& sa, ActionResult r);
  void startTask(std::string name, base::TaskFn fn);
  static base::Result<std::shared_ptr<Session>> make(std::vector<Option> options, bool lazyActions);
  // Starts the action loop of a session made with lazyActions, once; every
  // sender to actionCh_ calls it first.
  void ensureActionLoop();

  // Blocks.
  base::Result<BlockID> registerBlock(std::shared_ptr<Block> b, const ClientID& creatingClient);
  struct registerRest {
    BlockID id;
    std::string hostID;
    std::string options;
    bool placementHold = false;
    ClientID creatingClient;
  };
  base::Result<BlockID> registerImpl(const std::string& creatorName, std::shared_ptr<blk::Block> impl, Label label,
                                     const std::string& flavor, registerRest rest);
  // The non-template steps of withBlockOrQueue: enter (lease and gate
  // taken, or an error / queued), then leave.
  enum class enterOutcome { run, queued, failed };
  enterOutcome enterBlock(const base::Context& ctx, const event::Event* ev, const BlockID& id,
                          std::shared_ptr<Block>& out, base::Error& err);
  void leaveBlock(Block& b);

  // Pending.
  base::Error waitStartedLocked(const base::Context& ctx, const std::shared_ptr<Block>& b,
                                std::unique_lock<base::RWMutex>& lock);
  void abortStartLocked(Block& b);

  // Snapshots.
  base::Error snapshotBlock(const std::shared_ptr<Block>& b, const base::Context& ctx,
                            std::shared_ptr<::sdk::fsx::CreateFS> fs);
  bool admitSnapshotLocked(const base::Context& ctx, Block& b, std::unique_lock<base::RWMutex>& lock);
  void waitSnapshotLocked(Block& b, std::unique_lock<base::RWMutex>& lock);
  void endSnapshotGate(Block& b);

  // Data channels.
  std::vector<std::shared_ptr<dataChannel>> cancelDataChannelsLocked(
      const std::function<bool(const dataChannelKey&)>& match, base::Error cause);
  bool clientAttachedLocked(const ClientID& client) const;

  // Placement.
  base::Result<std::vector<BlockID>> placeSeqLocked(const std::vector<BlockID>& ids, blockPlacementState target);
  void releasePlacementHoldLocked(Block& b);
  base::Error detachBlockStateErrLocked(const BlockID& id) const;
  std::pair<uint64_t, base::Error> detachBlockState(const BlockID& id) const;
  base::Result<uint64_t> detachBlockRaceResult(base::Error err, const BlockID& id) const;
  std::pair<std::optional<closedPlace>, uint64_t> removeBlockFromWindowsLocked(const std::vector<FocusPlace>& recent,
                                                                             const BlockID& id);

  // Closing.
  base::Result<std::vector<std::shared_ptr<Block>>> selectClosingLocked(const std::vector<BlockID>& ids, bool strict,
                                                                        bool mustExist, bool askClose,
                                                                        std::unique_lock<base::RWMutex>& lock);
  std::shared_ptr<ClosingBlocks> closeBlocksLocked(const std::vector<std::shared_ptr<Block>>& blocks,
                                                   const std::vector<FocusPlace>& recent,
                                                   std::unique_lock<base::RWMutex>& lock);
  bool markClosingLocked(Block& b);
  void freeBlock(const std::shared_ptr<Block>& b);

  // Undo of closes: the reopen order of a held pane.
  base::Error reopenBlockLocked(const closedPlace& place, const BlockID& b);
  base::Error reopenInPlaceLocked(const closedPlace& place, const BlockID& b);
  base::Error reopenInWindowLocked(const Label& label, int index, const std::optional<closedLayer>& layer,
                                   const BlockID& b, const WindowID& windowID, const LayerID& tiledLayerID);
  void focusReopenedBlockLocked(const BlockID& b);
  void insertWindowLocked(const std::shared_ptr<Window>& w, int index);

  // Closed tabs.
  struct takenWindow {
    std::shared_ptr<Window> window;
    std::shared_ptr<windowSnapshot> snapshot;
    int index = 0;
    bool wasActive = false;
    std::shared_ptr<ClosingBlocks> set;
    uint64_t revision = 0;
  };
  using takeCheck = std::function<base::Error(const windowSnapshot&)>;
  base::Result<takenWindow> takeWindow(const std::vector<FocusPlace>& recent, const takeCheck& check,
                                       const WindowID& id);
  void holdClosedTab(const std::shared_ptr<UndoCloseStack>& stack, takenWindow taken, const ClientID& client);
  std::shared_ptr<closedTab> newClosedTab(const Window& w, int index, std::shared_ptr<ClosingBlocks> set,
                                          const windowSnapshot& snap);
  base::Result<UndoCloseLanding> undoCloseWindow(const std::shared_ptr<closedTab>& tab, const ClientID& client);

  // Transfers.
  friend class TransferredWindow;
  base::Error checkAdoptWindowLocked(int paneCount, const WindowID& before) const;
  void focusOutHeld(const ClosingBlocks& set, const BlockID& focused);
  void releaseHeld(TransferredWindow& tw);
  std::shared_ptr<Block> handOverBlock(const std::shared_ptr<Block>& b);
  base::Error abandonAdoption(TransferredWindow& tw, size_t k, base::Error cause);

  struct testHooksConfig {
    // Runs in CloseWindow once the window is taken, before its blocks are
    // held or freed.
    std::function<void()> beforeCloseWindowBlocks;
    // Runs in AdoptWindow before the block at the index registers; an error
    // fails that registration.
    std::function<base::Error(size_t)> beforeAdoptRegister;
    // Runs in AdoptWindow before the window is published; an error fails it.
    std::function<base::Error()> beforeAdoptPublish;
  };
  testHooksConfig testHooks_;

  // Owners.
  struct ownerBatch {
    std::vector<apitypes::BlockOwnerChanged> changes;
    uint64_t ticket = 0;
    uint64_t revision = 0;
  };
  ownerBatch emitOwnerChangesLocked(std::vector<apitypes::BlockOwnerChanged> changes);
  void deliverOwnerChanges(const ownerBatch& batch);
  void sendOwnerChangesToBlocks(const ownerBatch& batch);
  ClientID nextOwnerLocked(const blockOwnerState& st) const;
  base::Result<std::vector<std::shared_ptr<Block>>> ownerTargetsLocked(const std::vector<BlockID>& ids,
                                                                       const ClientID& caller) const;
  std::vector<SessionBlockOwner> ownersLocked(const std::vector<std::shared_ptr<Block>>& targets) const;
  std::vector<apitypes::BlockOwnerChanged> clientLostLocked(const ClientID& client);
  std::vector<apitypes::BlockOwnerChanged> clientReconnectedLocked(const ClientID& client);
  std::vector<apitypes::BlockOwnerChanged> clientLeftLocked(const ClientID& client);

  // Windows.
  std::shared_ptr<Window> activeWindowLocked() const;

  // Arranging windows.
  friend class blockAnchor;
  friend class splitAnchor;
  friend struct ArrangeTestAccess;
  // Runs between finding a change's targets and committing it; tests race
  // other requests in there.
  std::function<void(std::string_view)> beforeCommit_;
  void beforeCommit(std::string_view op) {
    if (beforeCommit_) beforeCommit_(op);
  }
  base::Result<std::shared_ptr<Window>> activeWindowOrErrLocked() const;
  FocusMoveResult focusRelativeWindow(int step, bool wrap);
  base::Result<FocusMoveResult> focusRelativePane(const std::function<std::pair<bool, bool>(Window&)>& step);
  struct placedBlock {
    std::shared_ptr<Window> window;
    uint64_t revision = 0;
  };
  base::Result<placedBlock> focusPlacedBlock(const BlockID& id);
  bool blockPlacedLocked(const BlockID& id) const;
  base::Result<uint64_t> commitNewSplit(const std::shared_ptr<Window>& w, const layout::Tiled<BlockID>& tree,
                                        const splitConfig& cfg, StagedPlacement& staged, std::vector<SplitID>& ids);
  struct resolvedLayer {
    std::shared_ptr<Window> window;
    layout::LayerID layer = 0;
  };
  std::optional<resolvedLayer> resolveLayer(const LayerID& id) const;
  base::Error withResolvedLayerMutation(const resolvedLayer& r, const LayerID& id,
                                        const std::function<base::Error(Window&, layout::LayerID)>& change);
  base::Result<std::shared_ptr<Window>> newLayerWindow(const WindowID& id) const;
  base::Result<uint64_t> stackLayer(layerStackDirection d, const LayerID& layer, const LayerID& relative);
  bool focusLayerLocked(Window& w, layout::LayerID layer);
  struct blockCount {
    std::shared_ptr<Window> window;
    layout::PaneRef ref;
    int count = 0;
  };
  std::pair<blockCount, blockCount> countPlacements(const BlockID& block, const BlockID& anchor) const;
  base::Result<MoveBlockResult> commitBlockMoveLocked(const std::shared_ptr<Window>& src, layout::PaneRef srcHint,
                                                      const std::shared_ptr<Window>& dst, layout::PaneRef anchorHint,
                                                      const splitConfig& cfg, const BlockID& block,
                                                      const BlockID& anchor);
  base::Result<MoveBlockResult> commitDetachedBlockMoveLocked(const std::shared_ptr<Window>& dst,
                                                              layout::PaneRef anchorHint, const splitConfig& cfg,
                                                              StagedPlacement& staged, const BlockID& block,
                                                              const BlockID& anchor);
  // A broken invariant met inside a change: the window goes back to snap
  // when restore is set; the text is logged and answered as an internal error.
  base::Error invariantBroken(std::string_view text, Window* w = nullptr, const windowSnapshot* snap = nullptr);

  // Fields, in the order of the session's data model.
  SessionID id_;
  Label label_;
  Label defaultLabel_;
  uint64_t viewRevision_ = 0;
  std::shared_ptr<BlockLimiter> blockLimiter_;
  mutable base::RWMutex mu_{kSessionRank};
  sessionState state_ = sessionState::open;
  std::unordered_map<BlockID, std::shared_ptr<Block>> blocks_;
  int maxPanesPerWindow_ = 0;
  int maxWindowsPerSession_ = 0;
  base::Mutex clientConnectionMu_{kClientConnectionRank};
  std::vector<std::shared_ptr<Window>> windows_;
  int active_ = -1;
  WindowID publishedActiveWindowID_;
  std::map<std::string, std::shared_ptr<const Creator>> creators_;
  std::unordered_map<std::string, sessionFlavor> flavorIndex_;
  base::WriteCond placementCond_;
  APIHandler apiHandler_;
  std::function<void(const std::shared_ptr<Block>&)> blockCheckpoint_;
  base::Mutex listenersMu_{kListenersRank};
  struct eventListener {
    std::function<void(const SessionEventPayload&)> deliver;
    std::function<void()> close;
  };
  std::unordered_map<uint64_t, eventListener> listeners_;
  uint64_t nextListenerKey_ = 1;
  base::Chan<sessionAction> actionCh_{0};
  // Actions sent towards the session task and not yet handled by it.
  std::atomic<int64_t> actionsOnTheWay_{0};
  base::WaitGroup wg_;
  // False while the action loop of a lazily started session has not been
  // started; it counts in wg_ from the start all the same.
  std::atomic<bool> actionLoopStarted_{true};
  base::WaitGroup backgroundCloses_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  base::Mutex focusMu_{kFocusRank};
  BlockID focusedBlockID_;
  std::unordered_map<std::string, std::shared_ptr<dataChannel>> dataChannels_;
  std::unordered_map<ClientID, ClientInfo> clients_;
  bool suspended_ = false;
  ClientID undoKeeper_;
  UndoCloseStacks undoCloseStacks_;
  uint64_t ownerClock_ = 0;
  uint64_t ownerTickets_ = 0;
  // Never held together with a session lock.
  std::mutex ownerDeliveryMu_;
  uint64_t ownerDelivered_ = 0;
  std::condition_variable ownerDeliveryCond_;
  // The reopen step of a held pane; tests put their own in.
  reopenPlaceFunc reopenStep_;

  base::Logger logger_;
  std::atomic<int64_t> internalErrors_{0};
  // Reused lists of block IDs for event delivery.
  std::mutex idPoolMu_;
  std::vector<std::vector<BlockID>> idPool_;
};

// ---------------------------------------------------------------- closed tabs and transfers

// A closed window held privately with its running blocks, for an undo or
// for a transfer. Its window is in no session's list until an undo or a
// return puts it there.
struct closedTab {
  std::shared_ptr<Window> window;
  int index = 0;
  std::shared_ptr<ClosingBlocks> blocks;
  // Takes out the panes whose blocks are no longer held.
  void dropPanesNotHeld();
};

// A window on its way from one session to another. One caller drives it
// through the phases; it is not shared, so it has no lock. Once spent (placed
// or closed) every further call refuses or does nothing.
class TransferredWindow {
 public:
  WindowID ID() const { return id_; }
  // The window that followed it in the source when it left; zero when last.
  WindowID Next() const { return next_; }
  bool WasActive() const { return wasActive_; }
  bool Done() const { return done_; }
  // Frees whatever the value still holds; does nothing once spent.
  void Close();
  // A window dropped unspent (a caller's early return, an exception) would
  // otherwise keep its source's count of background closes up for good, and
  // that session's Close would wait for ever.
  ~TransferredWindow() { Close(); }
  TransferredWindow() = default;
  // A copy would close the blocks the other still holds.
  TransferredWindow(const TransferredWindow&) = delete;
  TransferredWindow& operator=(const TransferredWindow&) = delete;

 private:
  friend class Session;
  std::shared_ptr<Session> from_;
  std::shared_ptr<closedTab> held_;
  std::vector<std::shared_ptr<Block>> blocks_;
  std::shared_ptr<BlockLimiter> limiter_;
  WindowID id_;
  std::shared_ptr<windowSnapshot> snapshot_;
  WindowID next_;
  bool wasActive_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------- template bodies

template <class F>
base::Error Session::withBlockOrQueue(const base::Context& ctx, const event::Event* ev, F&& fn, const BlockID& id) {
  std::shared_ptr<Block> b;
  base::Error err;
  switch (enterBlock(ctx, ev, id, b, err)) {
    case enterOutcome::queued:
      return {};
    case enterOutcome::failed:
      return err;
    case enterOutcome::run:
      break;
  }
  struct Leave {
    Session* s;
    Block* b;
    ~Leave() { s->leaveBlock(*b); }
  } leave{this, b.get()};
  fn(*b);
  return {};
}

}  // namespace internal::session
