// Restored blocks that wait to start: registered at once, started later,
// with the events that reach them meanwhile queued in order.
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/antithesis/antithesis.h"
#include "internal/session/session.h"

namespace internal::session {

namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Marker kWaitForRestoredStart = antithesis::Reachable("a call waits for a restored block to start");
const antithesis::Marker kCloseAbortsRestoredStart =
    antithesis::Reachable("a close cancels a restored block that is still starting");
const antithesis::Marker kKeptAfterFailedStart =
    antithesis::Reachable("a restored block that could not start for a passing reason is kept");

antithesis::DetailMap blockDetails(const SessionID& session, const BlockID& block) {
  return {{"session_id", session.String()}, {"block_id", block.String()}};
}

}  // namespace

// The caller holds mu_ exclusively, and has checked the creator name and that the session still
// accepts changes. No event is sent here, so announcing the block is the caller's task too.
base::Result<std::shared_ptr<Block>> Session::addPendingLocked(const std::string& creatorName, Label label,
                                                              const std::string& flavor, const std::string& hostID,
                                                              pendingOptions opts) {
  if (opts.id.IsZero()) opts.id = apitypes::NewBlockID();
  if (blocks_.contains(opts.id)) {
    return base::Unexpected(base::Errorf("block {} is already registered", opts.id.String()));
  }
  auto b = std::make_shared<Block>();
  b->id_ = opts.id;
  b->label_ = label.empty() ? defaultBlockLabel(opts.id) : std::move(label);
  // The session owns its blocks, so the way back is a weak pointer; a shared one would form a
  // cycle that keeps both alive.
  b->session_ = weak_from_this();
  b->creatorName_ = creatorName;
  b->flavor_ = flavor;
  b->hostID_ = hostID;
  b->options_ = std::move(opts.options);
  b->placementHold_ = opts.placementHold;
  b->ready_.emplace();
  // A non-null start_ is what marks the block as pending. Start, waitStartedLocked and
  // abortStartLocked all test it, and it is reset when the wait is over.
  b->start_ = std::make_unique<pendingStart>();
  b->start_->noCreator = opts.noCreator;
  auto [bctx, bcancel] = base::WithCancel(ctx_);
  b->ctx_ = bctx;
  b->ctxCancel_ = bcancel;
  b->attached_ = true;
  blocks_.emplace(b->id_, b);
  return b;
}

base::Result<std::shared_ptr<Block>> Session::registerPending(const std::string& creatorName, Label label,
                                                              const std::string& flavor, const std::string& hostID,
                                                              pendingOptions opts) {
  JOV_CHECK_ERR(mutationErr());
  if (!validCreatorName(creatorName)) {
    return base::Unexpected(base::Errorf("invalid creator name {}", base::Quote(creatorName)));
  }
  std::shared_ptr<Block> b;
  {
    std::unique_lock w(mu_);
    // Checked again under the lock, because the session may have begun to close since the first
    // check.
    JOV_CHECK_ERR(mutationErrLocked());
    JOV_ASSIGN_OR_RETURN(b, addPendingLocked(creatorName, std::move(label), flavor, hostID, std::move(opts)));
  }
  emitEvent(apitypes::BlockCreated{b->id_});
  return b;
}

// The result has one entry for each registration, in the same order, whether it succeeded or
// failed.
std::vector<base::Result<std::shared_ptr<Block>>> Session::registerPendingBatch(
    std::vector<pendingRegistration>& regs) {
  std::vector<base::Result<std::shared_ptr<Block>>> out;
  out.reserve(regs.size());
  // Each entry holds a block slot, which a failed one gives back.
  auto fail = [&](base::Error err) {
    release(blockLimiter_.get());
    out.push_back(base::Unexpected(std::move(err)));
  };
  bool alone;
  {
    std::shared_lock r(mu_);
    alone = blocks_.empty();
  }
  if (!alone) {
    // Blocks registered earlier get each new block's event on their own
    // road (a started one through its action loop).
    for (auto& reg : regs) {
      auto b = registerPending(reg.creatorName, std::move(reg.label), reg.flavor, reg.hostID, std::move(reg.opts));
      if (!b) {
        fail(b.error());
      } else {
        out.push_back(std::move(*b));
      }
    }
    return out;
  }
  std::vector<Block*> made;
  made.reserve(regs.size());
  {
    std::unique_lock w(mu_);
    base::Error closing = mutationErrLocked();
    for (auto& reg : regs) {
      if (closing) {
        fail(closing);
        continue;
      }
      if (!validCreatorName(reg.creatorName)) {
        fail(base::Errorf("invalid creator name {}", base::Quote(reg.creatorName)));
        continue;
      }
      auto b = addPendingLocked(reg.creatorName, std::move(reg.label), reg.flavor, reg.hostID, std::move(reg.opts));
      if (!b) {
        fail(b.error());
        continue;
      }
      // The event of this block's registration, which every block
      // registered before it queues, as emitEvent would have it.
      const event::Event created = event::BlockCreated{(*b)->id_};
      // This reproduces the order of single registrations. For A, B and C, A queues the events of
      // B and C, B queues that of C, and C queues none. A block without a creator queues nothing.
      for (Block* earlier : made) {
        if (!earlier->start_->noCreator) earlier->start_->events.push_back(created);
      }
      made.push_back(b->get());
      out.push_back(std::move(*b));
    }
  }
  {
    // Listeners are told after mu_ is released, in order of registration, but they run with
    // listenersMu_ held.
    std::lock_guard g(listenersMu_);
    for (Block* b : made) {
      const SessionEventPayload ev = apitypes::BlockCreated{b->id_};
      for (auto& [key, l] : listeners_) {
        if (l.deliver) l.deliver(ev);
      }
    }
  }
  return out;
}

// Members are initialised in the order of their declaration, so BlockID_ must be declared before
// block_, whose initialiser moves b away.
PendingBlock::PendingBlock(std::shared_ptr<Session> s, std::shared_ptr<Block> b, restoreFunc restore, bool noCreator)
    : BlockID_(b->ID()), session_(std::move(s)), block_(std::move(b)), restore_(std::move(restore)),
      noCreator_(noCreator) {}

// The start is claimed under mu_, the restore runs without it, and the result is published under
// it again. The block's state is therefore checked a second time, as a close can come in between.
base::Result<PendingBlock::StartResult> PendingBlock::Start(const base::Context& ctx) {
  Session& s = *session_;
  Block& b = *block_;
  if (noCreator_ || !restore_) {
    return base::Unexpected(base::Errorf("{}: {}", ErrBlockFlavorNotFound, base::Quote(b.flavor_)));
  }
  auto [sctx, scancel] = base::WithCancel(ctx);
  // The context given to the restore is cancelled on every return, success included, so work meant
  // to outlast Start cannot depend on it.
  struct CancelOnExit {
    base::CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{scancel};
  {
    std::unique_lock w(s.mu_);
    if (!b.start_ || b.state_ != blockState::open) {
      return base::Unexpected(base::Errorf("{}: {}", ErrBlockNotFound, b.id_.String()));
    }
    if (b.start_->running) return base::Unexpected(base::Errorf("block {} is already starting", b.id_.String()));
    JOV_CHECK_ERR(s.mutationErrLocked());
    b.start_->running = true;
    // Stored so that abortStartLocked can interrupt the restore from another thread.
    b.start_->cancel = scancel;
  }
  base::Context rctx = blk::WithIdentity(sctx, blk::Identity{s.id_, b.id_});
  base::Result<restoredBlock> restored;
  try {
    restored = restore_(rctx);
  } catch (...) {
    restored = base::Unexpected(PanicFromCurrentException());
  }
  api::API table;
  bool hasAPI = false;
  if (restored && restored->block) {
    if (auto* p = dynamic_cast<blk::APIProvider*>(restored->block.get())) {
      table = p->API();
      hasAPI = true;
    }
  }
  {
    std::unique_lock w(s.mu_);
    if (b.state_ != blockState::open) {
      // The close aborted the start; the close path closes what the restore made.
      kCloseAbortsRestoredStart.Hit([&] { return blockDetails(s.id_, b.id_); });
      if (restored) b.impl_ = restored->block;
      b.start_.reset();
      w.unlock();
      b.ready_->Close();
      return base::Unexpected(base::Errorf("{}: {}", ErrBlockNotFound, b.id_.String()));
    }
    if (!restored || !restored->block) {
      // With running cleared, a later Start can try again, and a close drops the pending start
      // itself instead of cancelling one that has ended. If the caller's context is done, the
      // block simply stays pending.
      b.start_->running = false;
      b.start_->cancel = base::CancelFunc();
      base::Error err = restored ? base::New("restore made no block") : restored.error();
      if (ctx.IsDone()) return base::Unexpected(err);
      if (PassingStartFault(err)) {
        // Nothing is wrong with the saved block: keep it, rows and state,
        // for a later start. Events meanwhile are dropped, as for a block
        // that never starts; a start attaches it afresh.
        kKeptAfterFailedStart.Hit([&] { return blockDetails(s.id_, b.id_); });
        b.start_->failed = err;
        b.start_->events.clear();
        // The signal is copied while mu_ is held, because a close may reset start_ as soon as the
        // lock is free. Closing it wakes the waiters, which then find failed set.
        base::Signal tried = b.start_->tried;
        w.unlock();
        tried.Close();
        return base::Unexpected(base::MakeError<BlockNotRunningError>(b.id_, err));
      }
      // Any other error ends the block; the lock is released before the teardown begins.
      w.unlock();
      s.closeBlocksTeardown({b.id_});
      return base::Unexpected(err);
    }
    b.impl_ = restored->block;
    b.api_ = table;
    b.hasAPI_ = hasAPI;
    b.actions_ = base::Chan<action::Action>(0);
    // The action loop's context comes from the block, not from the caller's ctx, so the loop goes
    // on after Start returns.
    auto [stopCtx, stop] = base::WithCancel(b.ctx_);
    b.loopStop_ = stop;
    s.startBlockActions(block_, stopCtx);
  }
  if (auto* e = dynamic_cast<blk::Emitter*>(b.impl_.get())) e->SetEmitter(b.actions_);
  std::optional<action::Action> answer;
  try {
    // The block hears SessionAttached before any queued event. Its answer is held back until the
    // queue is drained and ready_ is closed.
    answer = b.impl_->Event(event::SessionAttached{s.id_, b.id_});
  } catch (...) {
    answer.reset();
  }
  // Events are taken in batches under the lock and delivered without it, so more may queue
  // meanwhile. If one arrives while three are delivered, a second pass brings it and a third finds
  // nothing. start_ is reset under the same lock that saw the queue empty, so no event falls in
  // between. A closed block's remaining events are dropped.
  for (;;) {
    std::vector<event::Event> events;
    std::unique_lock w(s.mu_);
    if (b.start_) events.swap(b.start_->events);
    if (events.empty() || b.state_ != blockState::open) {
      b.start_.reset();
      w.unlock();
      break;
    }
    w.unlock();
    for (const auto& ev : events) {
      try {
        (void)b.impl_->Event(ev);
      } catch (...) {
      }
    }
  }
  b.ready_->Close();
  if (answer) (void)s.Action(b.id_, std::move(*answer));
  StartResult out;
  // A state error does not fail the start; it is handed to the caller in fresh.
  if (restored->stateErr) out.fresh = FreshBlock{b.id_, restored->stateErr};
  out.slowTry = restored->slowTry;
  return out;
}

// The lock is held on entry and on return but released while waiting, so the caller must look
// again at anything it read before. No error means that the wait is over, which includes a block
// that has closed.
base::Error Session::waitStartedLocked(const base::Context& ctx, const std::shared_ptr<Block>& b,
                                       std::unique_lock<base::RWMutex>& lock) {
  for (;;) {
    if (!b->start_ || b->state_ != blockState::open) return {};
    if (b->start_->noCreator) return base::MakeError<BlockUnavailableError>(b->id_, b->flavor_);
    if (b->start_->failed) return base::MakeError<BlockNotRunningError>(b->id_, b->start_->failed);
    kWaitForRestoredStart.Hit([&] { return blockDetails(id_, b->id_); });
    // Both signals are copied, since start_ may be gone once the lock is released.
    base::Signal ready = *b->ready_;
    base::Signal tried = b->start_->tried;
    lock.unlock();
    int which = base::WaitAny({ready, tried, ctx});
    lock.lock();
    // Index 2 is the context. If a signal has closed as well, the loop goes round and judges the
    // block by its state instead of reporting the cancellation.
    if (which == 2 && !ready.IsClosed() && !tried.IsClosed()) return base::Cause(ctx);
  }
}

base::Error Session::WaitBlockStarted(const base::Context& ctx, const BlockID& id) {
  std::unique_lock w(mu_);
  auto it = blocks_.find(id);
  // An unknown ID gives no error, as there is nothing to wait for.
  if (it == blocks_.end()) return {};
  std::shared_ptr<Block> b = it->second;
  return waitStartedLocked(ctx, b, w);
}

void Session::abortStartLocked(Block& b) {
  if (!b.start_) return;
  // A running start is just cancelled here: Start itself resets start_ and closes ready_ when it
  // finds the block no longer open. Without a running start nobody else would do so, and it
  // happens below.
  if (b.start_->running) {
    b.start_->cancel();
    return;
  }
  b.start_.reset();
  b.ready_->Close();
}

}  // namespace internal::session
