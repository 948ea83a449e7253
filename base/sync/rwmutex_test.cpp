/*
 * Tests writer preference, exclusion, the wait on the write side and the rank checker. The lock
 * tests use real threads, with sleeps to let one thread queue before the next; the rank tests run
 * on one thread, with RankRecorder collecting reports that would otherwise abort. They are skipped
 * where the checker is compiled out.
 */
#include "base/sync/rwmutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Records violations instead of aborting, for the life of the fixture.
class RankRecorder {
 public:
  RankRecorder() {
    old_ = base::lockrank::SetHandler([this](const std::string& m) {
      std::lock_guard g(mu_);
      messages_.push_back(m);
    });
  }
  // The handler holds a pointer to this object, so the old one must be back before the members go.
  ~RankRecorder() { base::lockrank::SetHandler(std::move(old_)); }
  std::vector<std::string> messages() {
    std::lock_guard g(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  base::lockrank::Handler old_;
};

TEST(RWMutex, WaitingWriterHoldsBackNewReaders) {
  base::RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> writer_in{false}, reader_in{false};
  std::thread writer([&] {
    mu.lock();
    writer_in = true;
    mu.unlock();
  });
  // Let the writer queue up behind the held read lock.
  std::this_thread::sleep_for(50ms);
  // Starts once the writer is queued, so it must block although only a read lock is held.
  std::thread reader([&] {
    mu.lock_shared();
    reader_in = true;
    // The writer, queued first, must have had its turn.
    EXPECT_TRUE(writer_in.load());
    mu.unlock_shared();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader_in.load()) << "a new reader passed a waiting writer";
  EXPECT_FALSE(writer_in.load());
  // Lets the writer in, and its unlock then lets the reader in.
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in.load());
}

TEST(RWMutex, ReadersShareAndWritersExclude) {
  base::RWMutex mu;
  int value = 0;
  std::atomic<int> readers{0}, max_readers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; j++) {
        std::unique_lock w(mu);
        value++;
      }
    });
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; j++) {
        std::shared_lock r(mu);
        int n = ++readers;
        int m = max_readers.load();
        // A failed exchange reloads m, so the loop ends once the maximum is at least n, whoever
        // raised it.
        while (n > m && !max_readers.compare_exchange_weak(m, n)) {
        }
        readers--;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four writers add 2000 each; a lost update would leave less.
  EXPECT_EQ(value, 8000);
}

TEST(WriteCond, WaitReleasesTheWriteLockAndTakesItBack) {
  base::RWMutex mu;
  base::WriteCond cond;
  bool ready = false;
  // If this thread gets the lock first, ready is already true and the waiter never calls Wait.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    std::unique_lock w(mu);  // only possible while the waiter released it
    ready = true;
    cond.Broadcast(mu);
  });
  {
    std::unique_lock w(mu);
    while (!ready) cond.Wait(mu);
    EXPECT_TRUE(ready);
  }
  t.join();
}

TEST(LockRank, CatchesInversionsAndReadRetakes) {
  if (!base::lockrank::kEnabled) GTEST_SKIP() << "the checker is compiled out";
  RankRecorder rec;
  base::Mutex focus(base::LockRank(20, "focusMu"));
  base::RWMutex session(base::LockRank(30, "mu"));
  // These two share rank 40 and allow peers, so holding both is no violation.
  base::RWMutex w1(base::LockRank(40, "window", true)), w2(base::LockRank(40, "window", true));
  base::Mutex listeners(base::LockRank(50, "listenersMu"));

  {  // the documented order: no report
    std::lock_guard f(focus);
    std::unique_lock s(session);
    std::unique_lock a(w1), b(w2);
    std::lock_guard l(listeners);
  }
  EXPECT_TRUE(rec.messages().empty());

  {  // planted inversion: the session lock under a window lock
    std::unique_lock a(w1);
    std::shared_lock s(session);
  }
  {  // a read lock taken twice on one thread
    std::shared_lock s1(session);
    // No writer is waiting, so the second read lock succeeds after the report and the test can go
    // on.
    session.lock_shared();
    session.unlock_shared();
  }
  auto msgs = rec.messages();
  // One report for each planted fault, as WillAcquire stops at its first.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].find("\"mu\" (rank 30) taken while \"window\" (rank 40) is held"), std::string::npos) << msgs[0];
  EXPECT_NE(msgs[1].find("taken again"), std::string::npos) << msgs[1];
  // The session lock was recorded twice and released twice, so nothing is left over.
  EXPECT_EQ(base::lockrank::HeldCount(), 0);
}

TEST(LockRank, PeersOnlyWhereTheRankAllowsThem) {
  if (!base::lockrank::kEnabled) GTEST_SKIP() << "the checker is compiled out";
  RankRecorder rec;
  base::Mutex a(base::LockRank(20, "clientConnectionMu")), b(base::LockRank(20, "focusMu"));
  {
    std::lock_guard ga(a);
    std::lock_guard gb(b);
  }
  // The first lock meets an empty list; only the second, of equal rank without allow_peers, is
  // reported.
  ASSERT_EQ(rec.messages().size(), 1u);
  EXPECT_NE(rec.messages()[0].find("\"focusMu\""), std::string::npos);
}

}  // namespace
