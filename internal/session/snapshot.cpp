// Block snapshots and the call gate that keeps them apart from calls.

#include <boost/stacktrace.hpp>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/session/session.h"

namespace internal::session {

base::Error Block::Snapshot(const base::Context& ctx, std::shared_ptr<::sdk::fsx::CreateFS> fs) {
  // Held for the whole snapshot: a session can be destroyed while one of its
  // blocks waits to be saved, and its block then answers as a closed one.
  auto s = session();
  if (!s) return base::Errorf("{}: {}", ErrBlockNotFound, id_.String());
  return s->snapshotBlock(shared_from_this(), ctx, std::move(fs));
}

// Returns true with the lock held, the block attached and no other snapshot gate up. False means
// the block is not open or ctx has ended, and the caller tells them apart by looking at ctx. Both
// waits give up the lock, so the loop starts its checks afresh after each.
bool Session::admitSnapshotLocked(const base::Context& ctx, Block& b, std::unique_lock<base::RWMutex>& lock) {
  std::optional<base::AfterFuncHandle> wake;
  struct StopWake {
    std::optional<base::AfterFuncHandle>& h;
    ~StopWake() {
      if (h) h->Stop();
    }
  } stopWake{wake};
  for (;;) {
    if (b.state_ != blockState::open || ctx.Done().IsClosed()) return false;
    if (!b.attached_) {
      // placementCond knows nothing of ctx: have its end wake the wait. The
      // wake-up takes the lock, so it cannot fall between our check and our wait.
      if (!wake) {
        // Holds the session weakly, so a pending wake-up does not keep it alive. StopWake cancels
        // it on every return.
        wake = base::AfterFunc(ctx, [weak = weak_from_this()] {
          if (auto s = weak.lock()) {
            std::unique_lock w(s->mu_);
            s->placementCond_.Broadcast(s->mu_);
          }
        });
      }
      placementCond_.Wait(mu_);
      continue;
    }
    if (!b.gateSnapshot_) return true;
    // A copy shares the signal's state and stays usable after endSnapshotGate resets the field.
    base::Signal gate = *b.gateSnapshot_;
    lock.unlock();
    base::WaitAny({gate, ctx});
    lock.lock();
  }
}

void Session::waitSnapshotLocked(Block& b, std::unique_lock<base::RWMutex>& lock) {
  // Loops because another snapshot may raise a new gate before this thread has the lock back.
  while (b.gateSnapshot_) {
    base::Signal gate = *b.gateSnapshot_;
    lock.unlock();
    gate.Wait();
    lock.lock();
  }
}

void Session::endSnapshotGate(Block& b) {
  std::unique_lock w(mu_);
  // The fields are cleared under the lock before the signal closes, so a woken waiter does not
  // find the old gate still set.
  std::optional<base::Signal> gate = std::move(b.gateSnapshot_);
  b.gateSnapshot_.reset();
  b.gateDrained_.reset();
  b.gateWaiting_.store(false);
  if (gate) gate->Close();
}

base::Error Session::snapshotBlock(const std::shared_ptr<Block>& b, const base::Context& ctx,
                                   std::shared_ptr<::sdk::fsx::CreateFS> fs) {
  if (ctx.Done().IsClosed()) return base::Cause(ctx);
  const std::string id = b->id_.String();
  std::unique_lock w(mu_);
  std::optional<base::Signal> drained;
  for (;;) {
    if (b->start_ && b->state_ == blockState::open) return base::Errorf("{}: {}", ErrBlockNotStarted, id);
    if (!admitSnapshotLocked(ctx, *b, w)) {
      if (ctx.Done().IsClosed()) return base::Cause(ctx);
      return base::Errorf("{}: {}", ErrBlockNotFound, id);
    }
    // Still open when an earlier caller gave up on a snapshot that has not returned. No gate is up
    // during this wait, so calls go on. The lock was dropped, hence the full recheck afterwards.
    if (b->gateRunning_ && !b->gateRunning_->IsClosed()) {
      base::Signal running = *b->gateRunning_;
      w.unlock();
      base::WaitAny({running, ctx});
      if (!running.IsClosed()) return base::Errorf("{}: {}: {}", ErrSnapshotPending, id, base::Cause(ctx));
      w.lock();
      continue;
    }
    b->gateSnapshot_.emplace();
    b->gateDrained_.emplace();
    // Raised before the count is read, so a call ending after that read can see that a snapshot
    // waits. With no calls inside, there is nothing to drain and both are undone.
    b->gateWaiting_.store(true);
    if (b->gateCalls_.load() == 0) {
      b->gateWaiting_.store(false);
      b->gateDrained_.reset();
    } else {
      drained = *b->gateDrained_;
    }
    break;
  }
  w.unlock();

  if (drained) {
    base::WaitAny({*drained, ctx});
    if (!drained->IsClosed()) {
      endSnapshotGate(*b);
      return base::Cause(ctx);
    }
  }

  base::Signal running;
  // Capacity 1: the task never waits for a reader that has gone.
  base::Chan<base::Error> result(1);
  w.lock();
  b->gateRunning_ = running;
  std::shared_ptr<blk::Block> impl = b->impl_;
  w.unlock();

  // Owns its references by value because it may outlive this call once ctx ends.
  base::Go("block-snapshot", [impl, ctx, fs, running, result]() mutable {
    base::Error err;
    try {
      err = impl->Snapshot(ctx, *fs);
    } catch (...) {
      base::Error p = PanicFromCurrentException();
      const auto* pe = base::As<PanicError>(p);
      err = base::MakeError<PanicError>(pe ? pe->Value : p.message(),
                                        boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
    }
    (void)result.TrySend(std::move(err));
    running.Close();
  });

  base::Waitable readable = result.Readable();
  // A result that is already there wins over an ended ctx.
  if (base::WaitAny({readable, ctx}) == 0 || result.Len() > 0) {
    base::Result<base::Error> r = result.TryRecv();
    running.Wait();
    endSnapshotGate(*b);
    return r ? *r : base::Error();
  }
  // The gate drops although the task may still run; gateRunning_ stays open and holds back the
  // next snapshot.
  endSnapshotGate(*b);
  return base::Cause(ctx);
}

}  // namespace internal::session
