// Reader-writer locks that do not starve writers, a condition variable on
// the write side, and a debug-build checker of lock ranks.
//
// RWMutex lets many readers or one writer in. Once a writer waits, new
// readers wait behind it (glibc's default rwlock lets a steady stream of
// readers starve writers). So a thread must never take a read lock it
// already holds: with a writer waiting in between, the second read waits for
// the writer, which waits for the first read. The rank checker flags that.
//
//   base::RWMutex mu(base::LockRank(30, "session.mu"));
//   { std::shared_lock r(mu); ... }      // LockShared / UnlockShared
//   { std::unique_lock w(mu); ... }      // Lock / Unlock
//
// WriteCond waits with the write lock held: Wait releases it, sleeps until
// Broadcast (or a spurious wake), and takes it again before returning.
//
//   base::WriteCond placed;             // bound to mu at construction
//   while (!ready) placed.Wait(mu);     // mu write-locked by the caller
//
// Ranks: every lock that takes part gets a rank; a thread may only take a
// lock whose rank is above every rank it holds. Locks of one rank may be
// held together only when the rank says so (allow_peers), for classes of
// locks whose members are ordered some other way (window locks, by ID). In
// builds without NDEBUG the checker keeps a per-thread list of held locks
// and calls the violation handler on an inversion or a re-taken read lock;
// the default handler prints the two locks and aborts. With NDEBUG the
// checks compile to nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace base {

// A lock's place in the lock order. Rank 0 takes no part in checking.
struct LockRank {
  int rank = 0;
  const char* name = "";
  bool allow_peers = false;  // several locks of this rank may be held at once

  constexpr LockRank() = default;
  constexpr LockRank(int r, const char* n, bool peers = false) : rank(r), name(n), allow_peers(peers) {}
};

namespace lockrank {

// Whether the checker is compiled in.
#ifdef NDEBUG
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif

// A violation: the message names the lock being taken and the one held.
using Handler = std::function<void(const std::string& message)>;
// Replaces the handler (for tests); gives the previous one. A null handler
// restores the default (print and abort).
Handler SetHandler(Handler h);

// Called by the locks themselves; usable by other lock types.
void WillAcquire(const void* lock, const LockRank& rank, bool shared);
void Acquired(const void* lock, const LockRank& rank, bool shared);
void Released(const void* lock);
// The number of ranked locks this thread holds (for tests).
int HeldCount();

}  // namespace lockrank

// Mutex is std::mutex with a rank.
class Mutex {
 public:
  constexpr explicit Mutex(LockRank rank = {}) : rank_(rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mu_;
  LockRank rank_;
};

class WriteCond;

// RWMutex: writer-preferring reader-writer lock.
class RWMutex {
 public:
  explicit RWMutex(LockRank rank = {}) : rank_(rank) {}
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  friend class WriteCond;
  void lockLocked(std::unique_lock<std::mutex>& g);
  void unlockLocked();

  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // read locks held
  int writers_waiting_ = 0;  // writers blocked in lock()
  bool writer_ = false;      // the write lock is held
  LockRank rank_;
};

// WriteCond is a condition variable for the write side of one RWMutex.
class WriteCond {
 public:
  WriteCond() = default;
  WriteCond(const WriteCond&) = delete;
  WriteCond& operator=(const WriteCond&) = delete;

  // mu must be write-locked by this thread; it is released while waiting and
  // held again on return. Wakes on Broadcast; may wake spuriously, so wait
  // in a loop on the condition.
  void Wait(RWMutex& mu);
  // Wakes every waiter. May be called with or without the lock held.
  void Broadcast(RWMutex& mu);

 private:
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // guarded by the RWMutex's inner mutex
};

}  // namespace base
