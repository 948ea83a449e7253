/*
 * Brings saved sessions back from the snapshot store in two phases. Restore reads the rows,
 * decodes every layout, rebuilds each session and has the server adopt it, with its blocks left
 * pending. StartBlocks later starts those blocks with a pool of workers and retries the ones that
 * failed for a passing reason. The result of the first phase carries what the second needs: the
 * logger, the worker count and the pending blocks. It also keeps the rows that were read, so that
 * a saver can begin from them without a second read. A session or block that fails is logged and
 * counted while the rest carry on.
 */
#include <algorithm>
#include <atomic>

#include <boost/stacktrace.hpp>

#include "internal/persist/persist.h"
#include "internal/session/errors.h"

namespace internal::persist {

// Call this only from inside a catch handler: the bare throw below rethrows the exception being
// handled, and with none in flight it ends the process.
base::Error currentPanic() {
  std::string value;
  try {
    throw;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown exception";
  }
  // The stack is taken here, so it shows the handler that called this function and its callers,
  // not the point of the throw.
  return base::MakeError<panicError>(std::move(value), boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
}

namespace {

// Forwards each call unchanged, so that code written against the store interface can work on a
// snapshot store. The shared pointer keeps that store alive as long as the adapter.
class snapshotStore final : public store {
 public:
  explicit snapshotStore(std::shared_ptr<snapshot::Store> s) : s_(std::move(s)) {}
  base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& ctx) override { return s_->Blocks(ctx); }
  base::Error Close() override { return s_->Close(); }
  base::Error CloseUnchanged() override { return s_->CloseUnchanged(); }
  base::Result<GenerationPtr> NewGeneration(const base::Context& ctx, const BlockID& id) override {
    return s_->NewGeneration(ctx, id);
  }
  base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& ctx) override {
    return s_->Sessions(ctx);
  }
  base::Error Sweep(const base::Context& ctx) override { return s_->Sweep(ctx); }
  base::Error Write(const base::Context& ctx, const std::function<base::Error(snapshot::Tx&)>& body) override {
    return s_->Write(ctx, body);
  }

 private:
  std::shared_ptr<snapshot::Store> s_;
};

// The stack of a session core panic, for the log.
base::Field stackField(const base::Error& err) {
  if (const auto* p = base::As<session::PanicError>(err)) return base::Field("stack", p->Stack);
  return {};
}

}  // namespace

std::shared_ptr<store> storeOf(std::shared_ptr<snapshot::Store> s) {
  return std::make_shared<snapshotStore>(std::move(s));
}

// Gives both tables or an error, never half of them. Damaged rows are no error: those of both
// tables are gathered in bad, sessions first, for the callers to count, log or delete. An
// exception thrown by the store also comes back as an error.
base::Result<savedRows> readRows(const base::Context& ctx, store& s) {
  savedRows rows;
  try {
    auto sessions = s.Sessions(ctx);
    if (!sessions) return base::Unexpected(base::Errorf("reading saved sessions: {}", sessions.error()));
    auto blocks = s.Blocks(ctx);
    if (!blocks) return base::Unexpected(base::Errorf("reading saved blocks: {}", blocks.error()));
    rows.sessions = std::move(sessions->Good);
    rows.blocks = std::move(blocks->Good);
    rows.bad = std::move(sessions->Damaged);
    rows.bad.insert(rows.bad.end(), blocks->Damaged.begin(), blocks->Damaged.end());
  } catch (...) {
    return base::Unexpected(currentPanic());
  }
  return rows;
}

base::Error newerStoreError(const std::string& build) {
  // A store that names no build gets the message without the parentheses.
  std::string writer = build.empty() ? "a newer version of Jov" : fmt::format("a newer version of Jov ({})", build);
  return base::Errorf(
      "{}: the saved sessions were written by {}. Run that version again to get them back, or run 'jov server stop "
      "--discard' to delete them and start saving again",
      errNewerStore, writer);
}

// Only skipped blocks are returned, since only they are lost. Blocks that came back fresh and
// windows that were skipped are just logged.
std::vector<SkippedBlock> logRestoreResult(const base::Logger& log, const SessionID& id,
                                           const session::RestoreReport& report) {
  std::vector<SkippedBlock> out;
  for (const auto& s : report.Skipped) {
    out.push_back(SkippedBlock{.BlockID = s.BlockID, .SessionID = id, .Err = s.Err});
    log.Warn("a saved block could not be restored and is lost", base::Field("session_id", id),
             base::Field("block_id", s.BlockID), base::Err(s.Err), stackField(s.Err));
  }
  for (const auto& f : report.Fresh) {
    log.Warn("a saved block came back without its saved state", base::Field("session_id", id),
             base::Field("block_id", f.BlockID), base::Err(f.Err), stackField(f.Err));
  }
  for (const auto& w : report.SkippedWindows) {
    log.Warn("a saved window could not be restored, so its blocks are detached", base::Field("session_id", id),
             base::Field("window_id", w.WindowID), base::Err(w.Err));
  }
  return out;
}

// An error means no session was adopted. In that case partial, if given, receives what was known
// by then, such as the build and shutdown state of the last run; on success it is left untouched.
base::Result<RestoreResult> Restore(const base::Context& ctx, server::Server& srv,
                                    const std::shared_ptr<snapshot::Store>& st, const base::Logger& logger,
                                    const RestoreOptions& opts, RestoreResult* partial) {
  RestoreResult res;
  res.log = logger.With(base::Field("component", "persist"));
  // Zero means the default of 8. A negative value passes through here and is raised to one worker
  // in StartBlocks.
  res.concurrency = opts.Concurrency == 0 ? 8 : opts.Concurrency;
  auto fail = [&](base::Error err) -> base::Result<RestoreResult> {
    if (partial) *partial = std::move(res);
    return base::Unexpected(std::move(err));
  };
  // With no earlier run neither flag is assigned, so a first start does not count as an unclean
  // shutdown.
  if (auto [run, had] = st->LastRun(); had) {
    res.FromBuild = run.Build;
    res.CleanShutdown = run.CleanShutdown;
    res.UncleanShutdown = !run.CleanShutdown;
  }
  auto adapter = storeOf(st);
  auto rows = readRows(ctx, *adapter);
  if (!rows) return fail(rows.error());

  // Every record is decoded first, so a newer one stops the restore before
  // any session comes back.
  std::vector<base::Result<session::Record>> records;
  // A record that fails to decode is pushed too, which keeps records[i] the partner of sessions[i]
  // in the loop below.
  records.reserve(rows->sessions.size());
  for (const auto& row : rows->sessions) {
    auto rec = session::DecodeRecord(row.Layout);
    if (!rec && base::Is(rec.error(), session::ErrNewerRecord)) return fail(newerStoreError(res.FromBuild));
    records.push_back(std::move(rec));
  }
  // Damaged session rows never reach the loop below, so they are counted here. With one damaged
  // row and three readable ones, of which one fails to decode, the result is 2 sessions and 2
  // skipped.
  for (const auto& b : rows->bad) {
    if (b.Table == "sessions") res.SkippedSessions++;
  }

  session::RestoreConfig cfg;
  cfg.Options = srv.Sessions()->SessionOptions();
  cfg.RunNumber = st->RunNumber();
  // The callback may live on in the config's users, so it holds the store weakly and does not keep
  // it alive. Once the store is gone, a block gets an empty state instead of an error.
  std::weak_ptr<snapshot::Store> weak = st;
  cfg.BlockState = [weak](const base::Context& c,
                          const session::BlockRecord& rec) -> base::Result<session::SavedBlockState> {
    auto s = weak.lock();
    if (!s) return session::SavedBlockState{};
    return s->GenerationFS(c, rec.BlockID);
  };
  cfg.BlockTimeout = opts.BlockTimeout.count() == 0 ? std::chrono::seconds(5) : opts.BlockTimeout;
  // Blocks are handed back in the report's Pending list instead of being started here; StartBlocks
  // starts them.
  cfg.DeferStart = true;
  cfg.KeepMissingFlavors = opts.KeepMissingFlavors;

  res.pending.reserve(rows->blocks.size());
  for (size_t i = 0; i < rows->sessions.size(); i++) {
    const snapshot::Session& row = rows->sessions[i];
    base::Error err;
    std::optional<session::RestoreResult> rebuilt;
    if (!records[i]) {
      err = records[i].error();
    } else {
      auto r = session::Restore(ctx, &*records[i], cfg);
      if (!r) {
        err = r.error();
      } else if (base::Error adopt = srv.Sessions()->Adopt(r->session)) {
        // The server did not take the session, so nothing else would close it.
        r->session->Close();
        err = adopt;
      } else {
        rebuilt = std::move(*r);
      }
    }
    // Failed decoding, rebuilding and adoption all end here, with err saying which.
    if (!rebuilt) {
      res.SkippedSessions++;
      res.log.Warn("a saved session could not be restored and is lost", base::Field("session_id", row.ID),
                   base::Field("label", row.Label), base::Err(err));
      // The row still goes out in res.saved. A saver started with those rows finds the session
      // saved but not live, and its first successful save deletes the row.
      continue;
    }
    res.Sessions++;
    auto skipped = logRestoreResult(res.log, row.ID, rebuilt->report);
    res.SkippedBlocks.insert(res.SkippedBlocks.end(), skipped.begin(), skipped.end());
    for (auto& p : rebuilt->report.Pending) {
      res.pending.push_back(pendingBlock{.sessionID = row.ID,
                                         .block = std::make_shared<session::PendingBlock>(std::move(p))});
    }
    for (const auto& k : rebuilt->report.Kept) {
      res.KeptBlocks.push_back(KeptBlock{.BlockID = k.BlockID, .SessionID = row.ID, .Flavor = k.Flavor});
      res.log.Warn(
          "keeping a saved block whose flavor is missing, because a block plugin failed to load. The block starts "
          "on the next run that loads its plugin",
          base::Field("session_id", row.ID), base::Field("block_id", k.BlockID), base::Field("flavor", k.Flavor));
    }
  }
  if (res.Sessions + res.SkippedSessions > 0) {
    res.log.Info("restored saved sessions", base::Field("sessions", res.Sessions),
                 base::Field("skipped_sessions", res.SkippedSessions),
                 base::Field("skipped_blocks", static_cast<int64_t>(res.SkippedBlocks.size())),
                 base::Field("kept_blocks", static_cast<int64_t>(res.KeptBlocks.size())),
                 base::Field("from_build", res.FromBuild), base::Field("clean_shutdown", res.CleanShutdown));
  }
  // This comes last because the loop above refers into these rows.
  res.saved = std::move(*rows);
  return res;
}

namespace {

// The waits between the tries of restored blocks that could not start for a
// passing reason: 1 s doubling to a minute.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{60};

}  // namespace

// Returns the blocks that are lost, not those still waiting for another try. Retries can go on
// until ctx ends, so startBlocksWhenReady runs this in a task of its own.
std::vector<SkippedBlock> RestoreResult::StartBlocks(const base::Context& ctx) const {
  if (pending.empty()) return {};
  const int workers = std::max(1, concurrency);
  log.Info("starting restored blocks", base::Field("blocks", static_cast<int64_t>(pending.size())),
           base::Field("workers", workers));
  const auto started = std::chrono::steady_clock::now();
  struct shared {
    std::mutex mu;
    std::vector<SkippedBlock> skipped;
    int fresh = 0;
    // Indexes of blocks kept after a start that failed for a passing
    // reason, to be tried again.
    std::vector<size_t> kept;
  };
  auto sh = std::make_shared<shared>();
  // One start of pending[i] and what it says; tries counts this one. Gives
  // whether the block is kept for another try.
  auto startOne = [this, sh, ctx](size_t i, int tries) {
    const pendingBlock& p = pending[i];
    auto r = p.block->Start(ctx);
    // Read after the start returns, so that a failure caused by the server stopping is not
    // reported as a lost block.
    const bool ended = ctx.IsDone();
    if (!r) {
      // The block or its session went away in the meantime, so there is nothing to retry and no
      // loss to report.
      if (ended || base::Is(r.error(), session::ErrBlockNotFound) ||
          base::Is(r.error(), session::ErrSessionClosing)) {
        return false;
      }
      if (const auto* kept = base::As<session::BlockNotRunningError>(r.error())) {
        // Only the first failure is a warning; later ones go to debug, so a long shortage does not
        // fill the log.
        if (tries == 1) {
          log.Warn("a saved block could not start, and is kept with its saved state; the server tries again",
                   base::Field("session_id", p.sessionID), base::Field("block_id", p.block->ID()),
                   base::Err(kept->Cause()));
        } else {
          log.Debug("a saved block could not start again", base::Field("session_id", p.sessionID),
                    base::Field("block_id", p.block->ID()), base::Field("tries", tries), base::Err(kept->Cause()));
        }
        return true;
      }
      // Any other error is final. A report with one entry gives it the same log line as a block
      // skipped in Restore.
      session::RestoreReport rep;
      rep.Skipped.push_back(session::SkippedBlock{.BlockID = p.block->ID(), .Err = r.error()});
      auto s = logRestoreResult(log, p.sessionID, rep);
      std::lock_guard g(sh->mu);
      sh->skipped.insert(sh->skipped.end(), s.begin(), s.end());
      return false;
    }
    if (ended) return false;
    if (tries > 1) {
      log.Info("a saved block that could not start has started", base::Field("session_id", p.sessionID),
               base::Field("block_id", p.block->ID()), base::Field("tries", tries));
    }
    // Without a fresh entry the block came back with its saved state; a slowTry above zero means
    // that took a second try.
    if (!r->fresh) {
      if (r->slowTry.count() > 0) {
        log.Warn("a saved block ran out of time on its first try and was restored from its saved state on its "
                 "second",
                 base::Field("session_id", p.sessionID), base::Field("block_id", p.block->ID()),
                 base::Field("first_try", r->slowTry));
      }
      return false;
    }
    session::RestoreReport rep;
    rep.Fresh.push_back(*r->fresh);
    (void)logRestoreResult(log, p.sessionID, rep);
    std::lock_guard g(sh->mu);
    sh->fresh++;
    return false;
  };
  // Each worker takes the next pending block as it finishes one, so a
  // start waits for no other task to be scheduled: on a loaded machine a
  // task handed out per block waited twice for a wake-up (the handing task
  // and the new one) for every block.
  std::atomic<size_t> next{0};
  base::WaitGroup wg;
  // No more workers than blocks: 3 pending blocks with 8 workers allowed start 3.
  const size_t count = std::min(pending.size(), static_cast<size_t>(workers));
  for (size_t w = 0; w < count; w++) {
    // next and startOne are captured by reference, which holds only because the Wait below
    // outlasts every worker.
    wg.Go([this, sh, ctx, &next, &startOne] {
      for (;;) {
        if (ctx.IsDone()) return;
        // Each index goes to one worker. The counter runs past the end, once per worker: 10 blocks
        // and 8 workers can leave it at 18, so it must not be read as a count of blocks started.
        const size_t i = next.fetch_add(1);
        if (i >= pending.size()) return;
        if (startOne(i, 1)) {
          std::lock_guard g(sh->mu);
          sh->kept.push_back(i);
        }
      }
    });
  }
  wg.Wait();
  std::vector<size_t> waiting;
  {
    std::lock_guard g(sh->mu);
    if (ctx.IsDone()) {
      log.Info("stopped starting restored blocks, which the next start restores", base::Err(ctx.Err()));
      return sh->skipped;
    }
    log.Info("started restored blocks", base::Field("blocks", static_cast<int64_t>(pending.size())),
             base::Field("skipped_blocks", static_cast<int64_t>(sh->skipped.size())),
             base::Field("not_running", static_cast<int64_t>(sh->kept.size())),
             base::Field("fresh_blocks", sh->fresh),
             base::Field("duration", std::chrono::steady_clock::now() - started));
    // Copied so that the lock ends with this scope: startOne takes the same mutex during the
    // retries and would deadlock if it were still held.
    waiting = sh->kept;
  }
  // What ran short (descriptors, memory) may come back while the server
  // runs: the kept blocks are tried again, one at a time, less and less
  // often, until they start or the server stops. A block kept at the stop
  // is saved as it was read.
  std::sort(waiting.begin(), waiting.end());
  // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the limit.
  std::chrono::nanoseconds delay = kFirstRetry;
  // The workers made try 1, so the count goes on from 2; startOne relies on that to tell a retry
  // from a first start.
  for (int tries = 2; !waiting.empty(); tries++) {
    // Anything but a timeout means ctx has ended.
    if (base::WaitAny({ctx}, delay) != base::kTimedOut) break;
    std::vector<size_t> still;
    for (size_t i : waiting) {
      if (ctx.IsDone()) break;
      if (startOne(i, tries)) still.push_back(i);
    }
    if (ctx.IsDone()) break;
    waiting = std::move(still);
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kLongestRetry);
  }
  std::lock_guard g(sh->mu);
  return sh->skipped;
}

}  // namespace internal::persist
