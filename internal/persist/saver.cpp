#include <algorithm>
#include <variant>

#include "base/json/json.h"
#include "base/sync/ownthread.h"
#include "internal/persist/persist.h"
#include "internal/session/errors.h"

namespace internal::persist {

namespace apitypes = ::sdk::apitypes;

// The first failing step ends the transaction body with its error.
#define SAVE_STEP(...)                          \
  do {                                          \
    if (::base::Error e_ = (__VA_ARGS__)) return e_; \
  } while (0)

void streak::fail(const base::Logger& log, const base::Error& e, base::Field extra) {
  failures++;
  err = e;
  if (failures == 1) {
    log.Warn(what + " failed; keeping what was saved before and trying again", extra, base::Err(e));
  } else {
    log.Debug(what + " failed again", extra, base::Err(e), base::Field("failures", failures));
  }
}

void streak::succeed(const base::Logger& log) {
  if (failures > 0) log.Info(what + " works again", base::Field("failures", failures));
  failures = 0;
  err = {};
}

Saver::~Saver() = default;

base::Result<std::shared_ptr<Saver>> Start(std::shared_ptr<store> st, std::shared_ptr<server::Server> srv,
                                           const base::Logger& logger, Overrides o, std::optional<savedRows> rows) {
  if (o.WrapStore) st = o.WrapStore(std::move(st));
  std::shared_ptr<Saver> s(new Saver());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->store_ = std::move(st);
  s->sessions_ = srv->Sessions();
  s->log_ = logger.With(base::Field("component", "persist"));
  if (o.Clock) s->clock_ = o.Clock;
  if (o.CloseTimeout.count() > 0) s->closeTimeout_ = o.CloseTimeout;
  if (o.Coalesce.count() > 0) s->coalesce_ = o.Coalesce;
  if (o.CheckpointInterval.count() > 0) s->checkpointInterval_ = o.CheckpointInterval;
  if (o.SweepInterval.count() > 0) s->sweepInterval_ = o.SweepInterval;
  if (o.SnapshotTimeout.count() > 0) s->snapshotTimeout_ = o.SnapshotTimeout;
  if (o.SnapshotSlots > 0) s->slots_ = o.SnapshotSlots;
  s->dir_ = o.Dir;
  s->sem_ = base::Chan<int>(static_cast<size_t>(s->slots_));

  if (!rows) {
    auto read = readRows(s->ctx_, *s->store_);
    if (!read) {
      s->cancel_();
      return base::Unexpected(read.error());
    }
    rows = std::move(*read);
  }
  for (const auto& row : rows->sessions) s->saved_[row.ID] = savedSession{};
  for (const auto& b : rows->blocks) {
    auto it = s->saved_.find(b.SessionID);
    if (it != s->saved_.end()) {
      it->second.blocks.insert(b.ID);
    } else {
      s->orphans_.push_back(b.ID);
    }
  }
  if (!s->orphans_.empty()) {
    s->log_.Warn("saved blocks belong to no saved session and will be deleted",
                 base::Field("blocks", static_cast<int64_t>(s->orphans_.size())));
  }
  s->bad_ = rows->bad;
  for (const auto& b : s->bad_) {
    s->log_.Warn("a saved row is damaged and will be deleted", base::Field("table", b.Table),
                 base::Field("rowid", b.RowID), base::Err(b.Err));
  }

  std::weak_ptr<Saver> weak = s;
  s->removeListener_ = srv->Listen([weak](const apitypes::Event& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  {
    auto live = s->liveSessions();
    const bool blocks = std::any_of(live.begin(), live.end(), [](const auto& sess) { return !sess->Blocks().empty(); });
    std::lock_guard g(s->mu_);
    s->started_ = s->clock_->Monotonic();
    for (const auto& sess : live) s->dirty_.insert(sess->ID());
    // Restored blocks have no snapshot since the start: the first tick is theirs.
    if (blocks) s->armSweepLocked(s->started_);
  }
  s->postWake();

  s->loops_.Add(2);
  base::Go("persist-save", [s] {
    s->loop();
    s->loops_.Done();
  });
  // Nothing waits for the sweep but the saves behind it, and at a start it
  // runs as the first client's requests come: it yields the cores to them.
  // A stop does not wait for the rest of a slowed walk: it ends at the next
  // entry once the context does. It starts no tasks.
  base::GoLowPriority("persist-cleanup", [s] {
    try {
      base::Error err = s->store_->Sweep(s->ctx_);
      if (err && !s->ctx_.IsDone()) s->log_.Warn("cleaning up saved sessions", base::Err(err));
    } catch (...) {
      base::Error p = currentPanic();
      const auto* pe = base::As<panicError>(p);
      s->log_.Error("cleaning up saved sessions panicked", base::Field("panic", pe->value),
                    base::Field("stack", pe->stack));
    }
    s->loops_.Done();
  });
  return s;
}

std::vector<std::shared_ptr<session::Session>> Saver::liveSessions() const {
  auto reg = sessions_.lock();
  return reg ? reg->All() : std::vector<std::shared_ptr<session::Session>>{};
}

void Saver::postWake() { (void)wake_.TrySend(1); }

void Saver::onEvent(const apitypes::Event& ev) {
  if (const auto* c = std::get_if<apitypes::SessionCreated>(&ev)) {
    markDirty(c->Session.SessionID);
  } else if (const auto* d = std::get_if<apitypes::SessionDestroyed>(&ev)) {
    forgetSession(d->SessionID);
    postWake();
  } else if (std::holds_alternative<apitypes::SessionMoved>(ev)) {
    postWake();
  } else if (const auto* se = std::get_if<apitypes::SessionEvent>(&ev)) {
    if (!se->Event) return;
    const auto& p = *se->Event;
    if (const auto* bc = std::get_if<apitypes::BlockClosed>(&p)) {
      forgetBlock(bc->BlockID);
      // A block handed over to another session has not closed: a save
      // before it arrives there detaches its row instead of deleting it.
      if (!bc->HandedOver) {
        std::lock_guard g(mu_);
        closedBlocks_.insert(bc->BlockID);
      }
      markDirty(se->SessionID);
    } else if (std::holds_alternative<apitypes::WindowCreated>(p) ||
               std::holds_alternative<apitypes::WindowClosed>(p) ||
               std::holds_alternative<apitypes::WindowLabelChanged>(p) ||
               std::holds_alternative<apitypes::ActiveWindowChanged>(p) ||
               std::holds_alternative<apitypes::SessionLabelChanged>(p) ||
               std::holds_alternative<apitypes::SessionViewChanged>(p)) {
      markDirty(se->SessionID);
    } else if (const auto* bn = std::get_if<apitypes::BlockCreated>(&p)) {
      // A block that comes in from another session was seen closing there.
      {
        std::lock_guard g(mu_);
        closedBlocks_.erase(bn->BlockID);
        // A new block has no snapshot yet: the next tick may be its.
        armSweepLocked(clock_->Monotonic());
      }
      markDirty(se->SessionID);
    }
  }
}

void Saver::markDirty(const SessionID& id) {
  {
    std::lock_guard g(mu_);
    dirty_.insert(id);
  }
  postWake();
}

// The timer's function holds its blockState, so a timer kept after the
// state is dropped would keep both alive.
void Saver::disarmLocked(blockState& bs) {
  if (!bs.timerArmed) return;
  bs.timer.Stop();
  bs.timerArmed = false;
  bs.timer = base::Timer();
}

void Saver::forgetBlock(const BlockID& id) {
  std::lock_guard g(mu_);
  auto it = blocks_.find(id);
  if (it == blocks_.end()) return;
  disarmLocked(*it->second);
  blocks_.erase(it);
}

void Saver::forgetSession(const SessionID& id) {
  std::lock_guard g(mu_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second->sessionID == id) {
      disarmLocked(*it->second);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Saver::loop() {
  for (;;) {
    if (base::WaitAny({wake_.Readable(), stop_}) == 1 || stop_.IsClosed()) return;
    (void)wake_.TryRecv();
    std::chrono::nanoseconds wait = coalesce_;
    {
      std::lock_guard g(mu_);
      if (retryAt_) wait = std::max(wait, std::chrono::nanoseconds(*retryAt_ - clock_->Monotonic()));
    }
    if (base::WaitAny({stop_}, wait, *clock_) == 0) return;
    flush();
  }
}

void Saver::flush() {
  std::set<SessionID> taken;
  {
    std::lock_guard g(mu_);
    taken.swap(dirty_);
  }
  base::Error err;
  {
    std::lock_guard w(writeMu_);
    if (!storeClosed_) err = saveLocked(ctx_, &taken, {}, false);
  }
  std::lock_guard g(mu_);
  // A damaged store is not tried again: the next start reads what is left.
  if (!err || ctx_.IsDone() || damage()) {
    backoff_ = std::chrono::nanoseconds(0);
    retryAt_.reset();
    return;
  }
  dirty_.insert(taken.begin(), taken.end());
  backoff_ = std::clamp<std::chrono::nanoseconds>(backoff_ * 2, std::chrono::seconds(1), std::chrono::seconds(60));
  retryAt_ = clock_->Monotonic() + backoff_;
  postWake();
}

base::Result<sessionRows> Saver::recordRows(const session::Record& rec, int64_t position) {
  auto text = base::json::Marshal(rec);
  if (!text) return base::Unexpected(text.error());
  sessionRows out;
  out.position = position;
  out.session.ID = rec.SessionID;
  out.session.Position = position;
  out.session.Label = std::string(rec.Label.String());
  out.session.LabelIsDefault = rec.Label.String() == rec.DefaultLabel.String();
  out.session.ViewRevision = rec.ViewRevision;
  out.session.ActiveWindowID = rec.ActiveWindowID;
  out.session.Layout = std::move(*text);
  // The last place visited wins: windows in order, the tiled layer before
  // the floating ones, before parts before after parts.
  std::map<BlockID, std::string> placements;
  for (const auto& w : rec.Windows) {
    const std::string where = w.WindowID.String();
    auto add = [&](const session::TreeRecord& t) {
      session::walkTree(t, [&](const session::NodeRecord& n) {
        if (!n.Split && !n.BlockID.IsZero()) placements[n.BlockID] = where;
        return true;
      });
    };
    add(w.Tiled.Root);
    for (const auto& f : w.Floating) add(f.Root);
  }
  for (const auto& b : rec.Blocks) {
    snapshot::Block row;
    row.ID = b.BlockID;
    row.SessionID = rec.SessionID;
    row.CreatorName = b.CreatorName;
    row.Flavor = b.Flavor;
    row.Label = std::string(b.Label.String());
    row.HostID = b.HostID;
    if (!b.Options.empty()) row.Options = b.Options.text;
    auto it = placements.find(b.BlockID);
    row.Placement = it == placements.end() ? "detached" : it->second;
    out.ids.insert(b.BlockID);
    out.blocks.push_back(std::move(row));
  }
  return out;
}

base::Error Saver::saveLocked(const base::Context& ctx, const std::set<SessionID>* dirty,
                              std::vector<GenerationPtr> gens, bool final) {
  if (base::Error bad = damage()) {
    for (auto& g : gens) (void)g->Abandon();
    return bad;
  }
  std::set<SessionID> live;
  std::vector<sessionRows> collected;
  std::set<BlockID> written;
  std::vector<addedBlock> added;
  auto all = liveSessions();
  for (size_t i = 0; i < all.size(); i++) {
    const auto& sess = all[i];
    const SessionID id = sess->ID();
    live.insert(id);
    auto sv = saved_.find(id);
    if (dirty && !dirty->contains(id) && sv != saved_.end() && sv->second.position == static_cast<int64_t>(i)) {
      continue;
    }
    session::Record rec = sess->Record();
    // A session that has begun to close is taken apart window by window: its
    // record would bring back a husk after a crash. Its rows stay as they
    // were until its destruction deletes them.
    if (sess->mutationErr()) continue;
    auto rows = recordRows(rec, static_cast<int64_t>(i));
    if (!rows) {
      log_.Warn("not saving session", base::Field("session_id", id), base::Err(rows.error()));
      continue;
    }
    for (const auto& b : rows->ids) {
      written.insert(b);
      if (sv == saved_.end() || !sv->second.blocks.contains(b)) added.push_back(addedBlock{.sess = sess, .id = b});
    }
    collected.push_back(std::move(*rows));
  }
  std::vector<SessionID> gone;
  for (const auto& [id, _] : saved_) {
    if (!live.contains(id)) gone.push_back(id);
  }
  std::vector<GenerationPtr> kept;
  for (auto& g : gens) {
    if (written.contains(g->BlockID())) {
      kept.push_back(std::move(g));
    } else {
      (void)g->Abandon();
    }
  }
  // A block that moved to another session keeps its ID; deleting its row
  // under the old session would lose the state the new one now owns.
  std::map<BlockID, SessionID> owner;
  for (const auto& c : collected) {
    for (const auto& b : c.ids) owner[b] = c.session.ID;
  }
  auto ownedElsewhere = [&](const BlockID& b, const SessionID& from) {
    if (owner.contains(b)) return true;  // written in this save, for another session
    for (const auto& [sid, sv] : saved_) {
      if (sid != from && sv.blocks.contains(b)) return true;
    }
    return false;
  };

  // A block that left a session without closing is on its way to another
  // one: its row, and the state the row names, wait for that session's
  // write. The row is detached from the session it left, which may be
  // destroyed before the block lands. Rows of blocks that left that way and
  // have closed since go now.
  std::set<BlockID> closed;
  {
    std::lock_guard g(mu_);
    closed = closedBlocks_;
  }
  std::vector<BlockID> dropped, leaving, landed;
  for (const auto& c : collected) {
    auto sv = saved_.find(c.session.ID);
    if (sv == saved_.end()) continue;
    for (const auto& b : sv->second.blocks) {
      if (c.ids.contains(b) || ownedElsewhere(b, c.session.ID)) continue;
      (closed.contains(b) ? dropped : leaving).push_back(b);
    }
  }
  // A destroyed session's closed blocks go with its row; one that has not
  // closed may be on its way to another session.
  for (const auto& id : gone) {
    for (const auto& b : saved_.at(id).blocks) {
      if (!closed.contains(b) && !ownedElsewhere(b, id)) leaving.push_back(b);
    }
  }
  for (const auto& b : transit_) {
    if (owner.contains(b)) {
      landed.push_back(b);
    } else if (closed.contains(b)) {
      dropped.push_back(b);
      landed.push_back(b);
    }
  }
  if (collected.empty() && gone.empty() && kept.empty() && bad_.empty() && orphans_.empty() && dropped.empty() &&
      !final) {
    return {};
  }

  base::Error err = store_->Write(ctx, [&](snapshot::Tx& tx) -> base::Error {
    for (const auto& b : bad_) SAVE_STEP(tx.DeleteRow(ctx, b));
    for (const auto& b : orphans_) SAVE_STEP(tx.DeleteBlock(ctx, b));
    for (const auto& b : dropped) SAVE_STEP(tx.DeleteBlock(ctx, b));
    for (const auto& c : collected) SAVE_STEP(tx.PutSession(ctx, c.session));
    for (const auto& c : collected) {
      for (const auto& b : c.blocks) SAVE_STEP(tx.PutBlock(ctx, b));
    }
    for (const auto& b : leaving) SAVE_STEP(tx.DetachBlock(ctx, b));
    // After the rows above, so that a block a destroyed session gave away
    // in this same save already names its new session and keeps its state.
    for (const auto& id : gone) SAVE_STEP(tx.DeleteSession(ctx, id));
    for (const auto& g : kept) SAVE_STEP(tx.CommitGeneration(ctx, g));
    if (final) SAVE_STEP(tx.SetCleanShutdown(ctx, true));
    return {};
  });
  if (err && snapshot::IsDamage(err)) {
    markDamaged(err);
  } else {
    std::lock_guard g(statusMu_);
    if (!err) {
      writeStreak_.succeed(log_);
      lastSaved_ = base::FromSysTime(clock_->Now());
    } else if (!ctx.IsDone()) {
      writeStreak_.fail(log_, err);
    }
  }
  if (err) {
    for (const auto& g : kept) (void)g->Abandon();
    return err;
  }
  bad_.clear();
  orphans_.clear();
  transit_.insert(leaving.begin(), leaving.end());
  for (const auto& b : landed) transit_.erase(b);
  for (const auto& id : gone) saved_.erase(id);
  for (const auto& c : collected) {
    // A block row moved here is no longer the old session's.
    for (const auto& b : c.ids) {
      for (auto& [sid, sv] : saved_) {
        if (sid != c.session.ID) sv.blocks.erase(b);
      }
    }
    saved_[c.session.ID] = savedSession{.position = c.position, .blocks = c.ids};
  }
  {
    // A closed block is remembered only while a saved session still lists it.
    std::lock_guard g(mu_);
    for (const auto& b : closed) {
      bool listed = transit_.contains(b);
      for (const auto& [sid, sv] : saved_) listed = listed || sv.blocks.contains(b);
      if (!listed) closedBlocks_.erase(b);
    }
  }
  if (!final) snapshotAddedBlocks(added, kept);
  return {};
}

// ---------------------------------------------------------------- checkpoint, close, status

void Saver::Checkpoint(const SessionID& sid, const std::shared_ptr<session::Block>& block) {
  if (auto in = inner()) return in->Checkpoint(sid, block);
  if (disabled_ || !block) return;
  std::lock_guard g(mu_);
  if (closed_) return;
  // The snapshot this asks for starts no earlier than now.
  armSweepLocked(clock_->Monotonic() + sweepInterval_);
  auto bs = stateLocked(sid, block);
  if (bs->queued) return;
  bs->queued = true;
  if (bs->last) {
    auto wait = std::chrono::nanoseconds(*bs->last + checkpointInterval_ - clock_->Monotonic());
    if (wait.count() > 0) {
      std::weak_ptr<Saver> weak = weak_from_this();
      bs->timerArmed = true;
      bs->timer = clock_->AfterFunc(wait, [weak, bs] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard l(self->mu_);
        if (self->closed_ || !bs->timerArmed) return;
        bs->timerArmed = false;
        bs->timer = base::Timer();
        self->startLocked(bs);
      });
      return;
    }
  }
  startLocked(bs);
}

base::Error Saver::Close(const base::Context& ctx) {
  if (disabled_) {
    cancel_();
    auto [wctx, stop] = base::WithTimeout(ctx, std::chrono::seconds(3));
    (void)loops_.Wait(wctx);
    stop();
    std::shared_ptr<Saver> in;
    {
      std::lock_guard g(innerMu_);
      innerClosed_ = true;
      in = inner_;
    }
    std::call_once(closeOnce_, [&] {
      if (in) {
        closeErr_ = in->Close(ctx);
        if (finalSaveHook_) finalSaveHook_(closeErr_, in->Status().LastSavedAt);
      } else if (waitingForStore_ && finalSaveHook_) {
        // The store never opened: nothing made since the start was saved.
        finalSaveHook_(base::Errorf("the saved sessions never opened: {}", disabled_), base::Time());
      }
    });
    return closeErr_;
  }
  std::call_once(closeOnce_, [&] {
    closeErr_ = close(ctx);
    if (finalSaveHook_) {
      base::Time last;
      {
        std::lock_guard g(statusMu_);
        last = lastSaved_;
      }
      finalSaveHook_(closeErr_, last);
    }
  });
  return closeErr_;
}

bool Saver::uncleanShutdown() const {
  if (auto in = inner()) return in->uncleanShutdown();
  return unclean_.load();
}

base::Error Saver::close(const base::Context& ctx) {
  auto [closeCtx, stopClose] = base::WithTimeout(ctx, closeTimeout_, *clock_);
  auto inner = std::max(closeTimeout_ - std::chrono::seconds(1), closeTimeout_ / 2);
  auto [innerCtx, stopInner] = base::WithTimeout(closeCtx, inner, *clock_);
  {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& [_, bs] : blocks_) disarmLocked(*bs);
    sweepTimer_.Stop();
    sweepTimer_ = base::Timer();
    sweepAt_.reset();
  }
  if (removeListener_) removeListener_();
  cancel_();
  stop_.Close();
  (void)loops_.Wait(innerCtx);
  (void)snapshots_.Wait(innerCtx);
  std::vector<GenerationPtr> gens = finalSnapshots(innerCtx);
  stopInner();

  base::Chan<base::Error> done(1);
  auto self = shared_from_this();
  base::Go("persist-final", [self, gens = std::move(gens), done, closeCtx]() mutable {
    std::lock_guard w(self->writeMu_);
    if (self->storeClosed_) {
      for (auto& g : gens) (void)g->Abandon();
      (void)done.TrySend(base::Error());
      return;
    }
    // Once running, the final write is not cut short: a Close that stops
    // waiting leaves it to finish, and the store still ends clean.
    base::Error err = self->saveLocked(base::WithoutCancel(closeCtx), nullptr, std::move(gens), true);
    if (err) err = base::Errorf("writing final snapshot: {}", err);
    self->storeClosed_ = true;
    // A damaged file keeps its log too: folding it in writes into the file.
    err = base::Join(err, self->damage() ? self->store_->CloseUnchanged() : self->store_->Close());
    (void)done.TrySend(std::move(err));
  });
  auto got = done.Recv(closeCtx);
  if (got) {
    stopClose();
    return *got;
  }
  log_.Warn("saving sessions did not finish before the server stopped; the next start will report an unclean shutdown",
            base::Field("timeout", closeTimeout_));
  base::Error err = base::Errorf("writing final snapshot: {}", closeCtx.Err());
  stopClose();
  return err;
}

std::vector<GenerationPtr> Saver::finalSnapshots(const base::Context& ctx) {
  struct list {
    std::mutex mu;
    std::vector<GenerationPtr> gens;
    bool done = false;
  };
  auto out = std::make_shared<list>();
  auto tasks = std::make_shared<base::WaitGroup>();
  auto self = shared_from_this();
  for (const auto& sess : liveSessions()) {
    for (const auto& b : sess->Blocks()) {
      std::shared_ptr<blockState> bs;
      {
        std::lock_guard g(mu_);
        bs = stateLocked(sess->ID(), b);
      }
      // The wait below can end with its context while snapshots still run:
      // each task keeps the group alive until its own Done has returned.
      tasks->Add(1);
      base::Go([self, bs, out, ctx, tasks] {
        struct done {
          base::WaitGroup& g;
          ~done() { g.Done(); }
        } leaving{*tasks};
        // A background snapshot of the block that still runs commits first;
        // this one waits for it within the close's bound.
        if (!self->takeTurn(ctx, *bs)) return;
        if (!self->takeSlot(ctx)) {
          self->giveTurn(*bs);
          return;
        }
        auto [sctx, stop] = base::WithTimeout(ctx, self->snapshotTimeout_, *self->clock_);
        auto g = self->snapshotBlock(sctx, bs);
        stop();
        self->giveSlot();
        // The saver is closed: no snapshot of the block starts after this one.
        self->giveTurn(*bs);
        if (!g) {
          self->snapshotFailed(g.error(), bs->block->ID());
          return;
        }
        self->snapshotSucceeded();
        std::lock_guard l(out->mu);
        if (out->done) {
          (void)(*g)->Abandon();
        } else {
          out->gens.push_back(std::move(*g));
        }
      });
    }
  }
  (void)tasks->Wait(ctx);
  std::lock_guard l(out->mu);
  out->done = true;
  return out->gens;
}

void Saver::startBlocksWhenReady(RestoreResult result, base::SignalView ready) {
  loops_.Add(1);
  auto self = shared_from_this();
  base::Go("persist-start-blocks", [self, result = std::move(result), ready] {
    base::WaitAny({ready, self->ctx_});
    if (ready.IsClosed() && !self->ctx_.IsDone()) (void)result.StartBlocks(self->ctx_);
    self->loops_.Done();
  });
}

base::Error Saver::damage() const {
  std::lock_guard g(statusMu_);
  return damaged_;
}

// Once, when a write first finds the file damaged: saving is off from then
// on, and nothing touches the file again, so that what a person may still
// recover from it stays as it is.
void Saver::markDamaged(const base::Error& err) {
  std::lock_guard g(statusMu_);
  if (damaged_) return;
  damaged_ = base::Is(err, snapshot::ErrDamaged) ? err : base::Errorf("{}: {}", snapshot::ErrDamaged, err);
  damagedMessage_ = damagedWhileRunningMessage(dir_);
  log_.Warn(damagedMessage_, base::Field("dir", dir_), base::Err(err));
}

std::string Saver::offMessage() const {
  if (auto in = inner()) return in->offMessage();
  {
    std::lock_guard g(statusMu_);
    if (damaged_) return damagedMessage_;
  }
  std::lock_guard g(offMu_);
  return offMessage_;
}

::internal::persist::Status Saver::Status() const {
  if (auto in = inner()) return in->Status();
  if (disabled_) return {.State = "disabled", .Err = disabled_, .LastSavedAt = {}};
  std::lock_guard g(statusMu_);
  if (damaged_) return {.State = "disabled", .Err = damaged_, .LastSavedAt = {}};
  ::internal::persist::Status st{.State = "ok", .Err = {}, .LastSavedAt = lastSaved_};
  if (writeStreak_.failures > 0) {
    st.State = "degraded";
    st.Err = writeStreak_.err;
  } else if (snapshotStreak_.failures > 0) {
    st.State = "degraded";
    st.Err = snapshotStreak_.err;
  } else if (stuckLogged_) {
    st.State = "degraded";
    st.Err = errSnapshotsStuck;
  }
  return st;
}

std::shared_ptr<Saver> newDisabledSaverUninstalled(base::Error reason) {
  std::shared_ptr<Saver> s(new Saver());
  s->disabled_ = std::move(reason);
  return s;
}

std::shared_ptr<Saver> newDisabledSaver(const std::shared_ptr<server::Server>& srv, RestoreResult result,
                                        base::Error reason) {
  std::shared_ptr<Saver> s(new Saver());
  s->disabled_ = std::move(reason);
  // Read only to tell which restored blocks are not running.
  s->sessions_ = srv->Sessions();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  srv->SetPersister(s);
  s->startBlocksWhenReady(std::move(result), srv->Ready());
  return s;
}

}  // namespace internal::persist
