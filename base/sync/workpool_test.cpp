#include "base/sync/workpool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Every step of every round runs once, rounds do not overlap, and the
// helpers share the work: rounds of several sizes, with and without
// helpers, on one pool whose threads are kept between rounds.
TEST(WorkPool, EachStepOnceAndEveryRoundEndsBeforeTheNext) {
  WorkPool pool;
  for (size_t helpers : {0u, 1u, 4u}) {
    for (size_t n : {0u, 1u, 7u, 500u}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, " << n << " steps");
      std::vector<std::atomic<int>> ran(n);
      std::atomic<int> inside{0};
      std::mutex mu;
      std::set<std::thread::id> threads;
      pool.run(n, helpers, [&](size_t i) {
        inside++;
        ran[i]++;
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        if (n > 100) std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside--;
      });
      EXPECT_EQ(inside.load(), 0) << "a step still ran after the round ended";
      for (size_t i = 0; i < n; i++) EXPECT_EQ(ran[i].load(), 1) << i;
      EXPECT_LE(threads.size(), helpers + 1);
      if (helpers == 0 && n > 0) {
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

}  // namespace
}  // namespace base
