/*
 * Implements the rank checker and the locks that report to it. A blocking lock call checks ranks
 * before it can block and records the lock once it is held; an unlock drops the record first and
 * then releases. RWMutex keeps its state under an inner mutex, which WriteCond shares to give up
 * the write lock and start waiting in one step.
 */
#include "base/sync/rwmutex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace base {

namespace lockrank {
namespace {

struct Held {
  const void* lock;
  LockRank rank;
  bool shared;
};

// Per thread, so it needs no lock.
thread_local std::vector<Held> t_held;

std::mutex& handlerMu() {
  static std::mutex mu;
  return mu;
}
Handler& handler() {
  static Handler h;
  return h;
}

void report(const std::string& message) {
  // Called from a copy with handlerMu released, so a handler may itself call SetHandler.
  Handler h;
  {
    std::lock_guard g(handlerMu());
    h = handler();
  }
  if (h) {
    h(message);
    return;
  }
  std::fprintf(stderr, "lock rank violation: %s\n", message.c_str());
  std::abort();
}

}  // namespace

Handler SetHandler(Handler h) {
  std::lock_guard g(handlerMu());
  Handler old = std::move(handler());
  handler() = std::move(h);
  return old;
}

void WillAcquire(const void* lock, const LockRank& rank, bool shared) {
  if constexpr (!kEnabled) return;
  if (rank.rank == 0) return;
  // Comes before the order check, which would report a re-taken lock without allow_peers as a mere
  // rank conflict.
  for (const Held& h : t_held) {
    if (h.lock == lock) {
      report(fmt::format("{} lock of {:?} taken again on a thread that holds it ({})", shared ? "read" : "write",
                         rank.name, h.shared ? "read" : "write"));
      return;
    }
  }
  for (const Held& h : t_held) {
    // Taking 30 under 40 is reported; 40 under 40 is too, unless the lock being taken allows
    // peers.
    if (h.rank.rank > rank.rank || (h.rank.rank == rank.rank && !rank.allow_peers)) {
      report(fmt::format("{:?} (rank {}) taken while {:?} (rank {}) is held", rank.name, rank.rank, h.rank.name,
                         h.rank.rank));
      return;
    }
  }
}

void Acquired(const void* lock, const LockRank& rank, bool shared) {
  if constexpr (!kEnabled) return;
  if (rank.rank == 0) return;
  t_held.push_back(Held{lock, rank, shared});
}

void Released(const void* lock) {
  if constexpr (!kEnabled) return;
  // Newest first, so a lock listed twice loses its latest entry; locks may be released in any
  // order.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

int HeldCount() { return int(t_held.size()); }

}  // namespace lockrank

void Mutex::lock() {
  lockrank::WillAcquire(this, rank_, false);
  mu_.lock();
  lockrank::Acquired(this, rank_, false);
}

void Mutex::unlock() {
  lockrank::Released(this);
  mu_.unlock();
}

// Skips the rank check, as it never blocks, but records the lock so that later ones are checked
// against it.
bool Mutex::try_lock() {
  if (!mu_.try_lock()) return false;
  lockrank::Acquired(this, rank_, false);
  return true;
}

void RWMutex::lockLocked(std::unique_lock<std::mutex>& g) {
  // Counted before waiting: this is what holds new readers back.
  ++writers_waiting_;
  writers_cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void RWMutex::unlockLocked() {
  writer_ = false;
  if (writers_waiting_ > 0) writers_cv_.notify_one();
  // Readers woken while a writer still waits go back to sleep.
  readers_cv_.notify_all();
}

void RWMutex::lock() {
  lockrank::WillAcquire(this, rank_, false);
  {
    std::unique_lock g(mu_);
    lockLocked(g);
  }
  lockrank::Acquired(this, rank_, false);
}

void RWMutex::unlock() {
  lockrank::Released(this);
  std::lock_guard g(mu_);
  unlockLocked();
}

void RWMutex::lock_shared() {
  lockrank::WillAcquire(this, rank_, true);
  {
    std::unique_lock g(mu_);
    readers_cv_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  lockrank::Acquired(this, rank_, true);
}

void RWMutex::unlock_shared() {
  lockrank::Released(this);
  std::lock_guard g(mu_);
  // Only the last reader out can let a writer in.
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

void WriteCond::Wait(RWMutex& mu) {
  // The rank entry stays: the thread gets the lock back before it runs
  // anything else, and the order check must not fire on the re-take.
  std::unique_lock g(mu.mu_);
  // Read before the lock is released, so a Broadcast right after the release still changes it and
  // is not missed.
  uint64_t gen = generation_;
  mu.unlockLocked();
  cv_.wait(g, [&] { return generation_ != gen; });
  mu.lockLocked(g);
}

void WriteCond::Broadcast(RWMutex& mu) {
  {
    std::lock_guard g(mu.mu_);
    ++generation_;
  }
  // Notifies after the inner mutex is released, so woken waiters need not block on this thread.
  cv_.notify_all();
}

}  // namespace base
