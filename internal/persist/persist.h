// Persistence of the server's sessions: restore at start, the saver that
// follows the server's events and writes what changed, block-state
// snapshots into generations, the final save at close, and attach, which
// wires all of it into a server.
//
//   auto saver = persist::attach(ctx, srv, stateDir, logger, {}, openOpts);
//   if (!saver) return saver.error();          // locked, or start cancelled
//   (*saver)->Status().State;                  // "ok", "degraded" or "disabled"
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "base/time.h"
#include "internal/server/core/server.h"
#include "internal/session/restore.h"
#include "internal/session/session.h"
#include "internal/snapshot/generation.h"
#include "internal/snapshot/rows.h"
#include "internal/snapshot/store.h"

namespace internal::persist {

using SessionID = ::sdk::apitypes::SessionID;
using BlockID = ::sdk::apitypes::BlockID;
using GenerationPtr = std::shared_ptr<snapshot::Generation>;

inline constexpr base::Sentinel errNewerStore{"a newer version of Jov saved the sessions"};
inline constexpr base::Sentinel errSnapshotsStuck{"every block snapshot is stuck writing to disk"};

// A panic (an exception thrown where none is expected) inside the snapshot
// store, with the stack where it was caught.
class panicError final : public base::ErrorNode {
 public:
  panicError(std::string value, std::string stack) : value(std::move(value)), stack(std::move(stack)) {}
  std::string message() const override { return "the snapshot store panicked: " + value; }
  std::string value;
  std::string stack;
};
// The current exception as a panicError; call inside a catch block.
base::Error currentPanic();

// What the saver and the restore need of the snapshot store.
class store {
 public:
  virtual ~store() = default;
  virtual base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<GenerationPtr> NewGeneration(const base::Context& ctx, const BlockID& id) = 0;
  virtual base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& ctx) = 0;
  virtual base::Error Sweep(const base::Context& ctx) = 0;
  virtual base::Error Write(const base::Context& ctx, const std::function<base::Error(snapshot::Tx&)>& body) = 0;
  // Closes a store found damaged, writing nothing more into its file.
  virtual base::Error CloseUnchanged() { return Close(); }
};
std::shared_ptr<store> storeOf(std::shared_ptr<snapshot::Store> s);

// ---------------------------------------------------------------- restore

struct RestoreOptions {
  bool KeepMissingFlavors = false;
  int Concurrency = 0;               // 0: 8
  std::chrono::nanoseconds BlockTimeout{0};  // 0: 5 s
};

struct SkippedBlock {
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::SessionID SessionID;
  base::Error Err;
};
struct KeptBlock {
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::SessionID SessionID;
  std::string Flavor;
};

struct savedRows {
  std::vector<snapshot::Session> sessions;
  std::vector<snapshot::Block> blocks;
  std::vector<snapshot::RowError> bad;
};
base::Result<savedRows> readRows(const base::Context& ctx, store& s);

struct pendingBlock {
  SessionID sessionID;
  std::shared_ptr<session::PendingBlock> block;
};

struct RestoreResult {
  int Sessions = 0;
  int SkippedSessions = 0;
  std::vector<SkippedBlock> SkippedBlocks;
  std::vector<KeptBlock> KeptBlocks;
  std::string FromBuild;
  bool CleanShutdown = false;
  // The store held a run that never wrote its final save: the server that
  // wrote it stopped unexpectedly.
  bool UncleanShutdown = false;

  std::vector<pendingBlock> pending;
  std::optional<savedRows> saved;
  // The store the blocks' saved state is read from, held until they have
  // started, for a store no saver keeps open.
  std::shared_ptr<snapshot::Store> held;
  base::Logger log;
  int concurrency = 8;

  std::vector<SkippedBlock> StartBlocks(const base::Context& ctx) const;
};

base::Result<RestoreResult> Restore(const base::Context& ctx, server::Server& srv,
                                    const std::shared_ptr<snapshot::Store>& st, const base::Logger& logger,
                                    const RestoreOptions& opts, RestoreResult* partial = nullptr);
base::Error newerStoreError(const std::string& build);
std::vector<SkippedBlock> logRestoreResult(const base::Logger& log, const SessionID& id,
                                           const session::RestoreReport& report);

// ---------------------------------------------------------------- saver

struct Status {
  std::string State;  // "ok", "degraded" or "disabled"
  base::Error Err;
  base::Time LastSavedAt;
};

struct Overrides {
  std::chrono::nanoseconds CloseTimeout{0};
  std::chrono::nanoseconds Coalesce{0};
  std::chrono::nanoseconds CheckpointInterval{0};
  std::chrono::nanoseconds SweepInterval{0};
  std::chrono::nanoseconds SnapshotTimeout{0};
  int SnapshotSlots = 0;
  std::function<std::shared_ptr<store>(std::shared_ptr<store>)> WrapStore;
  base::Clock* Clock = nullptr;
  // The snapshot directory, named where a person is told what to do with it.
  std::string Dir;
};

struct streak {
  std::string what;
  int failures = 0;
  base::Error err;
  void fail(const base::Logger& log, const base::Error& e, base::Field extra = {});
  void succeed(const base::Logger& log);
};

struct savedSession {
  int64_t position = -1;
  std::set<BlockID> blocks;
};
struct sessionRows {
  int64_t position = 0;
  snapshot::Session session;
  std::vector<snapshot::Block> blocks;
  std::set<BlockID> ids;
};
struct addedBlock {
  std::shared_ptr<session::Session> sess;
  BlockID id;
};

struct blockState {
  SessionID sessionID;
  std::shared_ptr<session::Block> block;
  std::optional<base::Clock::MonoTime> last;
  bool queued = false;
  base::Timer timer;
  bool timerArmed = false;
  bool running = false;
  bool rerun = false;
  bool panicked = false;
  // Held by one snapshot of the block from its generation to its commit.
  // Two that overlapped could commit in either order, and an older state
  // would replace a newer one, whose files the commit then deletes.
  base::Chan<int> turn{1};
};

class Saver final : public server::Persister, public std::enable_shared_from_this<Saver> {
 public:
  ~Saver() override;

  void Checkpoint(const SessionID& session, const std::shared_ptr<session::Block>& block) override;
  base::Error Close(const base::Context& ctx) override;
  ::internal::persist::Status Status() const;

  // Starts the restored blocks once ready closes (or never, when the saver
  // closes first).
  void startBlocksWhenReady(RestoreResult result, base::SignalView ready);

  // What a person is told while saving is off: the warning attach logged
  // for the reason. A saver that waits for its store to open changes it
  // when the wait ends.
  void setOffMessage(std::string message) {
    std::lock_guard g(offMu_);
    offMessage_ = std::move(message);
  }
  // The same, also for a store that was damaged while the server ran.
  std::string offMessage() const;

  // Whether the run before this one stopped without its final save.
  void setUncleanShutdown(bool unclean) { unclean_.store(unclean); }
  bool uncleanShutdown() const;

  // Called once with the result of the final save and the time of the last
  // write that succeeded, as the close ends. Set before the server serves.
  using FinalSaveHook = std::function<void(const base::Error&, base::Time)>;
  void setFinalSaveHook(FinalSaveHook hook) { finalSaveHook_ = std::move(hook); }

  // For tests: the number of running loop and snapshot tasks.
  int64_t runningTasks() const { return loops_.Count() + snapshots_.Count(); }
  // For tests: the tick the sweep is armed for; none while nothing can be due.
  std::optional<base::Clock::MonoTime> nextSweep() const {
    std::lock_guard g(mu_);
    return sweepAt_;
  }

 private:
  friend base::Result<std::shared_ptr<Saver>> Start(std::shared_ptr<store>, std::shared_ptr<server::Server>,
                                                   const base::Logger&, Overrides, std::optional<savedRows>);
  friend std::shared_ptr<Saver> newDisabledSaver(const std::shared_ptr<server::Server>&, RestoreResult,
                                                 base::Error);
  friend std::shared_ptr<Saver> newDisabledSaverUninstalled(base::Error);
  friend class storeWaiter;
  Saver() = default;

  // The saver that took over once the store opened, for one that waited for it.
  std::shared_ptr<Saver> inner() const {
    std::lock_guard g(innerMu_);
    return inner_;
  }

  void onEvent(const sdk::apitypes::Event& ev);
  void markDirty(const SessionID& id);
  void forgetBlock(const BlockID& id);
  void disarmLocked(blockState& bs);
  void forgetSession(const SessionID& id);
  void postWake();
  void loop();
  void flush();
  base::Error saveLocked(const base::Context& ctx, const std::set<SessionID>* dirty,
                         std::vector<GenerationPtr> gens, bool final);
  static base::Result<sessionRows> recordRows(const session::Record& rec, int64_t position);

  // Block state.
  std::shared_ptr<blockState> stateLocked(const SessionID& sid, const std::shared_ptr<session::Block>& b);
  void startLocked(const std::shared_ptr<blockState>& bs);
  void runSnapshot(std::shared_ptr<blockState> bs);
  base::Result<GenerationPtr> snapshotBlock(const base::Context& ctx, const std::shared_ptr<blockState>& bs);
  base::Error callSnapshot(const base::Context& ctx, const std::shared_ptr<blockState>& bs,
                           const GenerationPtr& fs);
  template <class F>
  auto disk(F&& step) -> decltype(step());
  base::Error commit(const std::shared_ptr<blockState>& bs, GenerationPtr g);
  void snapshotFailed(const base::Error& err, const BlockID& id);
  void snapshotSucceeded();
  void snapshotAddedBlocks(const std::vector<addedBlock>& added, const std::vector<GenerationPtr>& committed);
  // The sweep runs on the ticks of its interval counted from the start, but
  // only on those where some block may be due: armSweepLocked makes sure a
  // tick at or after due (and after now) wakes it.
  void armSweepLocked(base::Clock::MonoTime due);
  void sweepTick(uint64_t arming);
  void sweep();

  base::Error close(const base::Context& ctx);
  std::vector<GenerationPtr> finalSnapshots(const base::Context& ctx);
  bool takeSlot(const base::Context& ctx);
  void giveSlot();
  bool takeTurn(const base::Context& ctx, blockState& bs);
  void giveTurn(blockState& bs);

  base::Error disabled_;
  mutable std::mutex offMu_;
  std::string offMessage_;
  std::atomic<bool> unclean_{false};
  FinalSaveHook finalSaveHook_;
  // A disabled saver whose store could not open for a passing fault (a
  // full disk, no descriptors left) retries the open; once it works, the
  // saver it starts does the work, and this one hands every call to it.
  mutable std::mutex innerMu_;
  std::shared_ptr<Saver> inner_;
  bool innerClosed_ = false;
  bool waitingForStore_ = false;
  // A write found the store damaged: nothing more is written to it.
  base::Error damage() const;
  void markDamaged(const base::Error& err);
  std::string dir_;
  std::shared_ptr<store> store_;
  // Weak: the registry keeps the saver through its checkpoint hook.
  std::weak_ptr<server::Sessions> sessions_;
  friend sdk::apitypes::ServerSavingStatus SavingStatus(const Saver& saver);
  std::vector<std::shared_ptr<session::Session>> liveSessions() const;
  base::Logger log_;
  base::Clock* clock_ = &base::SystemClock();
  std::chrono::nanoseconds coalesce_{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds checkpointInterval_{std::chrono::seconds(1)};
  std::chrono::nanoseconds sweepInterval_{std::chrono::minutes(10)};
  std::chrono::nanoseconds snapshotTimeout_{std::chrono::seconds(10)};
  std::chrono::nanoseconds closeTimeout_{std::chrono::seconds(3)};
  int slots_ = 4;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal stop_;
  base::WaitGroup loops_;
  base::WaitGroup snapshots_;
  base::Chan<int> sem_{4};
  server::RemoveFunc removeListener_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
  base::Chan<int> wake_{1};

  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<SessionID> dirty_;
  // Blocks that closed, until a save has dropped their rows.
  std::set<BlockID> closedBlocks_;
  std::map<BlockID, std::shared_ptr<blockState>> blocks_;
  std::optional<base::Clock::MonoTime> retryAt_;
  std::chrono::nanoseconds backoff_{0};
  base::Clock::MonoTime started_{};
  // The tick the sweep timer is armed for, if any, and that arming's number.
  std::optional<base::Clock::MonoTime> sweepAt_;
  uint64_t sweepArming_ = 0;
  base::Timer sweepTimer_;

  std::mutex writeMu_;
  bool storeClosed_ = false;
  std::map<SessionID, savedSession> saved_;
  std::vector<snapshot::RowError> bad_;
  std::vector<BlockID> orphans_;
  // Blocks that left a session without closing, such as those of a window
  // between its release and its adoption by another session: their rows,
  // naming no session, stay until another session writes them or they close.
  std::set<BlockID> transit_;

  mutable std::mutex statusMu_;
  streak writeStreak_{.what = "saving sessions"};
  streak snapshotStreak_{.what = "saving block state"};
  base::Time lastSaved_;
  int stuck_ = 0;
  bool stuckLogged_ = false;
  base::Error damaged_;
  std::string damagedMessage_;
};

base::Result<std::shared_ptr<Saver>> Start(std::shared_ptr<store> st, std::shared_ptr<server::Server> srv,
                                           const base::Logger& logger, Overrides overrides = {},
                                           std::optional<savedRows> saved = std::nullopt);
std::shared_ptr<Saver> newDisabledSaver(const std::shared_ptr<server::Server>& srv, RestoreResult result,
                                        base::Error reason);

// A disabled saver that holds nothing but the reason: the store never opened.
std::shared_ptr<Saver> newDisabledSaverUninstalled(base::Error reason);

// What server.status says of saving: the state and, when it is not ok, the
// error and what a person can do about it.
sdk::apitypes::ServerSavingStatus SavingStatus(const Saver& saver);

// ---------------------------------------------------------------- attach

using OpenFunc = std::function<base::Result<std::shared_ptr<snapshot::Store>>(const base::Context&,
                                                                               const std::string&, snapshot::Options)>;
using StartFunc = std::function<base::Result<std::shared_ptr<Saver>>(
    std::shared_ptr<store>, std::shared_ptr<server::Server>, const base::Logger&, Overrides, std::optional<savedRows>)>;

// Opens the store in stateDir/snapshot, restores, starts the saver and
// installs it. An error means the server must not start.
base::Result<std::shared_ptr<Saver>> attach(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                                            const std::string& stateDir, const base::Logger& logger,
                                            RestoreOptions restore, snapshot::Options open, OpenFunc openFn = nullptr,
                                            StartFunc startFn = nullptr);
base::Result<std::shared_ptr<snapshot::Store>> openWhenUnlocked(const base::Context& ctx, const std::string& dir,
                                                                const OpenFunc& open, const base::Logger& log,
                                                                snapshot::Options opts);
base::Result<std::shared_ptr<snapshot::Store>> openStore(const base::Context& ctx, const std::string& dir,
                                                         const OpenFunc& open, snapshot::Options opts);
std::string waitingMessage(const std::optional<snapshot::LockHolder>& holder);
std::string lockedMessage(const std::optional<snapshot::LockHolder>& holder, std::chrono::nanoseconds waited);
// The warnings that say why saving is off and what to do: logged at the
// start, and shown to people by server.status.
std::string openErrorMessage(const base::Error& err, const std::string& dir = "");
// Whether an open error is a fault of the machine that passes (a full disk,
// an I/O error, no descriptors or memory left) rather than of the saved
// sessions: the store is retried until it opens.
bool passingOpenError(const base::Error& err);
// What a person is told while the server waits for such a store, in dir,
// to open.
std::string waitingOpenMessage(const base::Error& err, const std::string& dir = "");
std::string readErrorMessage(std::string_view prefix);
// What a person is told of a damaged store in dir: at a start, and when a
// write finds it damaged while the server runs.
std::string damagedMessage(const std::string& dir);
std::string damagedWhileRunningMessage(const std::string& dir);
void logOpenError(const base::Logger& log, const std::string& dir, const base::Error& err);
void logReadError(const base::Logger& log, std::string_view prefix, const std::string& dir, const base::Error& err);

// Deletes the saved sessions of a server's state directory; false when there
// were none.
base::Result<bool> Discard(const std::string& stateDir);

}  // namespace internal::persist
