/*
 * Takes snapshots of session blocks in background tasks and commits them to the store. sweep and
 * snapshotAddedBlocks ask for a snapshot through startLocked; runSnapshot then waits for the
 * block's turn and a shared slot, writes a generation with snapshotBlock and hands it to commit.
 * Scheduling state in blocks_ is guarded by mu_, commits are serialized by writeMu_, and failure
 * streaks and the stuck count sit under statusMu_. Methods ending in Locked expect the caller to
 * hold the lock, and none of these locks is held while a block writes its snapshot.
 */
#include <algorithm>

#include "internal/persist/persist.h"
#include "internal/session/errors.h"

namespace internal::persist {

// An existing entry is returned as it stands; sid and b are used only when the block ID is new.
std::shared_ptr<blockState> Saver::stateLocked(const SessionID& sid, const std::shared_ptr<session::Block>& b) {
  auto& bs = blocks_[b->ID()];
  if (!bs) bs = std::make_shared<blockState>(blockState{.sessionID = sid, .block = b});
  return bs;
}

bool Saver::takeSlot(const base::Context& ctx) { return !sem_.Send(ctx, 1); }
void Saver::giveSlot() { (void)sem_.TryRecv(); }

void Saver::startLocked(const std::shared_ptr<blockState>& bs) {
  // Counted before the task exists, so a wait on snapshots_ cannot miss one that has yet to run.
  // The captured self keeps the Saver alive until Done.
  snapshots_.Add(1);
  auto self = shared_from_this();
  base::Go("persist-snapshot", [self, bs] {
    self->runSnapshot(bs);
    self->snapshots_.Done();
  });
}

bool Saver::takeTurn(const base::Context& ctx, blockState& bs) { return !bs.turn.Send(ctx, 1); }
void Saver::giveTurn(blockState& bs) { (void)bs.turn.TryRecv(); }

void Saver::runSnapshot(std::shared_ptr<blockState> bs) {
  // While it waits for the block's turn the task stays queued, so requests
  // meanwhile need no snapshot of their own.
  if (!takeTurn(ctx_, *bs)) {
    std::lock_guard g(mu_);
    bs->queued = false;
    return;
  }
  // Given back last, once the state below is settled for the next one.
  struct turnGuard {
    Saver& s;
    blockState& bs;
    ~turnGuard() { s.giveTurn(bs); }
  } turn{*this, *bs};
  if (!takeSlot(ctx_)) {
    std::lock_guard g(mu_);
    bs->queued = false;
    return;
  }
  std::optional<base::Clock::MonoTime> previous;
  {
    std::lock_guard g(mu_);
    bs->queued = false;
    bs->running = true;
    // last holds the start of a snapshot, not its end. The old value is kept because a block that
    // had not started must not count as saved just now.
    previous = bs->last;
    bs->last = clock_->Monotonic();
  }
  base::Error err;
  {
    auto [sctx, stop] = base::WithTimeout(ctx_, snapshotTimeout_, *clock_);
    auto gen = snapshotBlock(sctx, bs);
    // The time limit covers the snapshot alone; commit runs under ctx_.
    stop();
    if (!gen) {
      err = gen.error();
    } else {
      err = commit(bs, std::move(*gen));
    }
  }
  giveSlot();
  // An error after ctx_ is done comes with shutdown and is not counted as a failure.
  if (!err) {
    snapshotSucceeded();
  } else if (!ctx_.IsDone()) {
    snapshotFailed(err, bs->block->ID());
  }
  std::lock_guard g(mu_);
  bs->running = false;
  if (err && base::Is(err, session::ErrBlockNotStarted)) {
    bs->last = previous;
    armSweepLocked(previous ? *previous + sweepInterval_ : clock_->Monotonic());
  }
  if (err && base::Is(err, session::ErrBlockNotFound)) {
    auto it = blocks_.find(bs->block->ID());
    // Erased only if the map still holds this very state, so a newer entry under the same ID
    // survives.
    if (it != blocks_.end() && it->second == bs) blocks_.erase(it);
    return;
  }
  if (bs->rerun && !closed_) {
    bs->rerun = false;
    // A task already queued will serve the request, so a second one is not started.
    if (!bs->queued) {
      bs->queued = true;
      startLocked(bs);
    }
  }
}

// A disk step under the watchdog: it is counted as stuck once it has run
// past the snapshot limit, and never interrupted.
template <class F>
auto Saver::disk(F&& step) -> decltype(step()) {
  struct watch {
    bool fired = false;
    bool done = false;
  };
  // Shared with the timer callback, which may outlive this call. Both sides touch it under
  // statusMu_, so a late callback sees done and counts nothing, and each stuck_++ is matched by
  // one decrement. The caller must not hold statusMu_.
  auto w = std::make_shared<watch>();
  std::weak_ptr<Saver> weak = weak_from_this();
  base::Timer t = clock_->AfterFunc(snapshotTimeout_, [weak, w] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->statusMu_);
    if (w->done) return;
    w->fired = true;
    self->stuck_++;
    if (self->stuck_ == self->slots_ && !self->stuckLogged_) {
      self->stuckLogged_ = true;
      self->log_.Warn("every block snapshot is stuck writing to disk; saving has stopped until the disk responds",
                      base::Field("workers", self->stuck_));
    }
  });
  auto result = step();
  t.Stop();
  std::lock_guard g(statusMu_);
  w->done = true;
  if (w->fired) {
    stuck_--;
    if (stuck_ == 0 && stuckLogged_) {
      stuckLogged_ = false;
      log_.Info("block snapshots are writing to disk again");
    }
  }
  return result;
}

base::Result<GenerationPtr> Saver::snapshotBlock(const base::Context& ctx, const std::shared_ptr<blockState>& bs) {
  if (bs->block->Pending()) {
    return base::Unexpected(base::Errorf("{}: {}", session::ErrBlockNotStarted, bs->block->ID().String()));
  }
  if (base::Error bad = damage()) return base::Unexpected(bad);
  auto gen = disk([&] { return store_->NewGeneration(ctx, bs->block->ID()); });
  if (!gen) return base::Unexpected(gen.error());
  GenerationPtr g = std::move(*gen);
  // Close runs only after a good snapshot, and an error from either abandons the generation. What
  // is returned is closed but not yet committed.
  base::Error err = callSnapshot(ctx, bs, g);
  if (!err) err = disk([&] { return g->Close(); });
  if (err) {
    (void)g->Abandon();
    return base::Unexpected(err);
  }
  return g;
}

base::Error Saver::callSnapshot(const base::Context& ctx, const std::shared_ptr<blockState>& bs,
                                const GenerationPtr& fs) {
  base::Error err = bs->block->Snapshot(ctx, fs);
  if (err) {
    if (const auto* p = base::As<session::PanicError>(err)) {
      bool logged;
      {
        // A panic is logged once per blockState; later ones still return the error.
        std::lock_guard g(mu_);
        logged = bs->panicked;
        bs->panicked = true;
      }
      if (!logged) {
        log_.Error("block panicked while saving its state", base::Field("block_id", bs->block->ID()),
                   base::Field("panic", p->Value), base::Field("stack", p->Stack));
      }
    }
  }
  return err;
}

base::Error Saver::commit(const std::shared_ptr<blockState>& bs, GenerationPtr g) {
  // writeMu_ is taken before mu_; the opposite order elsewhere could deadlock.
  std::lock_guard w(writeMu_);
  {
    std::lock_guard l(mu_);
    // Requests made up to here are dropped; one that arrives during the save sets rerun again, and
    // runSnapshot starts another snapshot for it.
    bs->rerun = false;
  }
  if (storeClosed_) {
    (void)g->Abandon();
    return base::ErrCanceled;
  }
  std::set<SessionID> dirty{bs->sessionID};
  return saveLocked(ctx_, &dirty, {std::move(g)}, false);
}

void Saver::snapshotFailed(const base::Error& err, const BlockID& id) {
  if (base::Is(err, session::ErrBlockNotFound) || base::Is(err, session::ErrBlockNotStarted)) return;
  std::lock_guard g(statusMu_);
  // Said once already, when the store was found damaged.
  if (damaged_) return;
  snapshotStreak_.fail(log_, err, base::Field("block_id", id));
}

void Saver::snapshotSucceeded() {
  std::lock_guard g(statusMu_);
  snapshotStreak_.succeed(log_);
}

void Saver::snapshotAddedBlocks(const std::vector<addedBlock>& added, const std::vector<GenerationPtr>& committed) {
  if (added.empty()) return;
  std::set<BlockID> fresh;
  for (const auto& g : committed) fresh.insert(g->BlockID());
  for (const auto& a : added) {
    // The commit already carries a generation for this block.
    if (fresh.contains(a.id)) continue;
    auto b = a.sess->GetBlock(a.id);
    if (!b) continue;
    std::lock_guard g(mu_);
    if (closed_) return;
    auto bs = stateLocked(a.sess->ID(), b);
    if (bs->running) {
      // A second task is not started beside a running one; runSnapshot looks at rerun when it
      // finishes.
      bs->rerun = true;
    } else if (bs->timerArmed) {
      if (bs->timer.Stop()) {
        bs->timerArmed = false;
        bs->timer = base::Timer();
        startLocked(bs);
      }
    } else if (!bs->queued) {
      bs->queued = true;
      startLocked(bs);
    }
  }
}

void Saver::armSweepLocked(base::Clock::MonoTime due) {
  if (closed_) return;
  // The first tick after now, or the first at or after due when that is later.
  const int64_t every = sweepInterval_.count();
  const int64_t passed = (clock_->Monotonic() - started_).count();
  const int64_t wanted = (due - started_).count();
  // Ticks lie at whole intervals from started_. With an interval of 10 and 25 passed, the next
  // tick is 3; due at 40 gives (40 + 9) / 10 = 4, so the timer is set for 40, while due at 12
  // gives 2 and tick 3 wins.
  const int64_t k = std::max(passed / every + 1, wanted <= 0 ? int64_t(0) : (wanted + every - 1) / every);
  const base::Clock::MonoTime tick = started_ + std::chrono::nanoseconds(k * every);
  // An earlier or equal tick already armed is enough, as that sweep arms the next one.
  if (sweepAt_ && *sweepAt_ <= tick) return;
  sweepTimer_.Stop();
  sweepAt_ = tick;
  // Stop cannot recall a callback that has already begun; its old number makes sweepTick ignore
  // it.
  const uint64_t arming = ++sweepArming_;
  std::weak_ptr<Saver> weak = weak_from_this();
  sweepTimer_ = clock_->AfterFunc(tick - clock_->Monotonic(), [weak, arming] {
    if (auto self = weak.lock()) self->sweepTick(arming);
  });
}

void Saver::sweepTick(uint64_t arming) {
  {
    std::lock_guard g(mu_);
    if (closed_ || arming != sweepArming_) return;
    // Cleared before sweep, or armSweepLocked would take the past tick for one still to come and
    // never arm again.
    sweepAt_.reset();
    sweepTimer_ = base::Timer();
  }
  sweep();
}

void Saver::sweep() {
  // When the next block is due, of those seen here; a snapshot queued or
  // running now starts no earlier than now.
  std::optional<base::Clock::MonoTime> next;
  for (const auto& sess : liveSessions()) {
    for (const auto& b : sess->Blocks()) {
      // Locked per block, so other work on the Saver can go on between blocks.
      std::lock_guard g(mu_);
      if (closed_) return;
      auto bs = stateLocked(sess->ID(), b);
      const auto now = clock_->Monotonic();
      if (!bs->queued && !bs->running && (!bs->last || now - *bs->last >= sweepInterval_)) {
        bs->queued = true;
        startLocked(bs);
      }
      const auto due = bs->queued || bs->running ? now + sweepInterval_ : *bs->last + sweepInterval_;
      if (!next || due < *next) next = due;
    }
  }
  std::lock_guard g(mu_);
  // With no blocks seen, next is empty and no timer is armed here.
  if (next) armSweepLocked(*next);
}

}  // namespace internal::persist
