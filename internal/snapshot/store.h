// The snapshot store: the server's saved sessions in one SQLite database,
// snapshot.db in the snapshot directory, used by one server at a time.
//
//   auto store = snapshot::Open(ctx, stateDir + "/snapshot", {.HostID = id, .Build = build});
//   if (!store && base::Is(store.error(), snapshot::ErrInUse)) ...  // another server has it
//   auto [last, had] = (*store)->LastRun();
//   ...
//   (*store)->Close();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/processlock/processlock.h"
#include "internal/snapshot/lock.h"
#include "internal/snapshot/rows.h"

namespace internal::session {
struct SavedBlockState;
}  // namespace internal::session

namespace internal::snapshot {

inline constexpr base::Sentinel ErrOtherHost{"snapshot was written by another host"};
inline constexpr base::Sentinel ErrNewerVersion{"snapshot was written by a newer version of Jov"};
inline constexpr base::Sentinel ErrDamaged{"snapshot database is damaged"};

inline constexpr std::string_view kDatabaseName = "snapshot.db";

// The schema version this program knows.
inline constexpr int64_t kSchemaVersion = 1;

struct Options {
  // Required: the host whose sessions the store holds.
  std::string HostID;
  // The running server's version text.
  std::string Build;
  // The clock of every timestamp; the system clock when empty.
  std::function<base::Time()> Now;
  // How long Open waits for the lock; 0 or less: 2 s.
  base::Duration LockTimeout{};
  // The host name of the lock's holder record; the system's when empty.
  std::string Hostname;
  // Where the store reports its own faults (a write started inside a write).
  base::Logger Logger;
};

// What the previous run recorded.
struct RunInfo {
  std::string Build;
  base::Time WrittenAt;
  bool CleanShutdown = false;
};

class Conn;
class Stmt;
class Generation;
class Tx;
struct StoreTestPeer;

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // A store dropped without Close is closed (and its error lost).
  ~Store();

  // The previous run's record, and whether there was a previous run.
  std::pair<RunInfo, bool> LastRun() const { return {last_, had_}; }
  uint64_t RunNumber() const { return runNumber_; }
  const std::string& Dir() const { return dir_; }
  // The path of snapshot.db.
  std::string DatabasePath() const;

  // Close folds the write-ahead log back into snapshot.db, closes the
  // database and releases the lock; every step runs even when one fails.
  base::Error Close();

  // A store that Open made anew has no database until something needs one:
  // until then it holds no rows, and reads say so at once. The first write,
  // generation or Close builds it, flushes it and puts it in place, and any
  // other waits for that; one that failed is tried again by the next. Placed
  // does the same and gives what building met. A sweep before then has
  // nothing to sweep.
  base::Error Placed() const;

  // Write runs fn in one write transaction: everything it did lands, with
  // written_at stamped, or nothing does (an error or an exception from fn
  // rolls back). Generations fn committed become their blocks' state.
  base::Error Write(const base::Context& ctx, const std::function<base::Error(Tx&)>& fn);
  // The saved sessions (by position, then ID) and blocks (by ID), with the
  // rows that could not be read; never under the write lock.
  base::Result<Rows<Session>> Sessions(const base::Context& ctx) const;
  base::Result<Rows<Block>> Blocks(const base::Context& ctx) const;

  // NewGeneration starts a generation of block's state.
  base::Result<std::shared_ptr<Generation>> NewGeneration(const base::Context& ctx, const sdk::apitypes::BlockID& block);
  // GenerationFS: the block's committed generation as a read-only tree;
  // Found is false when it has none.
  base::Result<session::SavedBlockState> GenerationFS(const base::Context& ctx,
                                                      const sdk::apitypes::BlockID& block) const;
  // Sweep deletes everything under blocks that no row and no live
  // generation refers to, and reports committed generations that are missing.
  base::Error Sweep(const base::Context& ctx);

  // Why the store is read only: the damage Salvage was given. None for a
  // store Open opened.
  const base::Error& Damaged() const { return damaged_; }
  // CloseUnchanged closes as Close does, but leaves the write-ahead log
  // beside the database instead of folding it in: for a store found
  // damaged after it opened, whose file nothing more may be written into.
  base::Error CloseUnchanged();

  std::string blockDir(const sdk::apitypes::BlockID& block) const;
  std::string genDir(int64_t number, const sdk::apitypes::BlockID& block) const;

 private:
  friend class Tx;
  friend class Generation;
  friend base::Result<std::shared_ptr<Store>> Open(const base::Context& ctx, const std::string& dir, Options opts);
  friend base::Result<std::shared_ptr<Store>> Salvage(const base::Context& ctx, const std::string& dir,
                                                      const Options& opts, base::Error damage);
  friend struct StoreTestPeer;
  Store(std::string dir, std::function<base::Time()> now);

  static base::Result<std::shared_ptr<Store>> openLocked(const base::Context& ctx, const std::string& dir,
                                                         std::function<base::Time()> now, const Options& opts);
  struct pending;
  // What init found of the runs before this one.
  struct runState {
    RunInfo last;
    bool had = false;
    uint64_t number = 0;
  };
  base::Error build(base::Fd file, const Options& opts);
  // A new store whose database is not made yet; unasked: nothing has
  // needed it yet either.
  bool placing() const;
  bool unasked() const;
  base::Error init(const base::Context& ctx, const Options& opts, runState* run);
  base::Error migrate(Conn& c);
  base::Error checkNewerSchema(Conn& c, int64_t version);
  std::string timestamp() const;
  base::Error reentered(std::string_view op) const;
  base::Result<Rows<Block>> blocksOn(Conn& c) const;
  void forget(Generation* g);
  base::Result<int64_t> stateGen(Conn& c, const sdk::apitypes::BlockID& block) const;

  // A reader connection lent for fn; made on demand, at most kMaxReaders.
  base::Error withReader(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn) const;
  base::Result<std::unique_ptr<Conn>> borrowReader(const base::Context& ctx) const;
  void returnReader(std::unique_ptr<Conn> c) const;

  static constexpr size_t kMaxReaders = 4;

  std::string dir_;
  std::function<base::Time()> now_;
  std::optional<processlock::Lock> lock_;
  // The holder record's flush and a new database's placing, when they run
  // on tasks; set by Open before the store is handed out, then only read.
  std::unique_ptr<pending> pending_;
  RunInfo last_;
  bool had_ = false;
  uint64_t runNumber_ = 0;

  // The writer connection, used only under writeMu_ (which serialises write
  // transactions, the sweep and Close).
  std::mutex writeMu_;
  std::unique_ptr<Conn> writer_;
  // Set under writeMu_, read by readers too.
  std::atomic<bool> closed_{false};
  // snapshot.db as the last commit left it, under writeMu_ (or before any
  // write can run): SQLite never shrinks a database that does not vacuum,
  // so a smaller or another file is one cut short or replaced under us.
  int64_t fileSize_ = -1;
  uint64_t fileIno_ = 0;
  void noteFile();
  base::Error fileChanged() const;

  base::Logger logger_;

  // A salvaged store's rows, read once from a copy of the damaged file;
  // everything it gives comes from here, and nothing reaches the file.
  struct salvaged {
    Rows<Session> sessions;
    Rows<Block> blocks;
    // Each block's committed generation, by the block's ID text.
    std::map<std::string, int64_t> gens;
  };
  std::shared_ptr<const salvaged> salvaged_;
  base::Error damaged_;
  // Set by CloseUnchanged: the log stays as it is.
  std::atomic<bool> keepLog_{false};

  // The generations made and not yet forgotten; the sweep keeps them.
  std::mutex genMu_;
  std::set<Generation*> live_;

  mutable std::mutex readMu_;
  mutable std::condition_variable readFree_;
  mutable std::vector<std::unique_ptr<Conn>> idleReaders_;
  mutable size_t readers_ = 0;  // made and not closed, lent or idle
};

struct committedGen {
  std::shared_ptr<Generation> g;
  int64_t previous = 0;
};

// Tx: one write transaction, lent to the function given to Write and usable
// only until it returns.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Error PutSession(const base::Context& ctx, const Session& s);
  base::Error DeleteSession(const base::Context& ctx, const sdk::apitypes::SessionID& id);
  base::Error PutBlock(const base::Context& ctx, const Block& b);
  base::Error DeleteBlock(const base::Context& ctx, const sdk::apitypes::BlockID& id);
  // DetachBlock points a block's row at no session and keeps its state, so
  // that deleting the session it left does not take the row with it.
  base::Error DetachBlock(const base::Context& ctx, const sdk::apitypes::BlockID& id);
  // CommitGeneration makes a closed generation its block's state once the
  // transaction commits; the previous generation goes after the commit.
  base::Error CommitGeneration(const base::Context& ctx, const std::shared_ptr<Generation>& g);
  base::Error SetCleanShutdown(const base::Context& ctx, bool clean);
  // DeleteRow drops a row a read reported as damaged.
  base::Error DeleteRow(const base::Context& ctx, const RowError& row);

 private:
  friend class Store;
  Tx(Store* s, Conn* c) : s_(s), c_(c) {}
  void finish(bool committed);

  Store* s_;
  Conn* c_;
  std::vector<committedGen> committed_;
  std::vector<sdk::apitypes::BlockID> removed_;
};

// Open opens (making it when missing) the snapshot store in dir, waiting for
// its lock as opts.LockTimeout says; ctx bounds the wait and the opening
// transaction.
base::Result<std::shared_ptr<Store>> Open(const base::Context& ctx, const std::string& dir, Options opts);

// IsDamage: err is SQLite finding the database corrupt, or no database at all.
bool IsDamage(const base::Error& err);

// Salvage reads what can still be read of the damaged store in dir (damage
// says how Open found it) and never writes to it: a copy of the database and
// its log is read table by table, each row that still reads is kept, and a
// page that no longer reads loses only the rows on it. The store it gives is
// read only: it serves those rows, and each block's committed generation, to
// a restore; writes, generations and sweeps are refused.
base::Result<std::shared_ptr<Store>> Salvage(const base::Context& ctx, const std::string& dir, const Options& opts,
                                             base::Error damage);

// Discard deletes the store in dir and its lock file; a directory that has
// files but no snapshot.db is refused, so a wrong path deletes nothing.
base::Error Discard(const std::string& dir);

// Internals the tests reach.
base::Error readMeta(Conn& c, std::map<std::string, std::string>* out);
base::Error setMeta(Conn& c, std::string_view key, std::string_view value);
// removeTree removes path and everything below it; a symbolic link is
// removed, never followed.
base::Error removeTree(const std::string& path);
// checkPermissions refuses a snapshot directory or database files that
// another account could have written.
base::Error checkPermissions(const std::string& dir);

}  // namespace internal::snapshot
