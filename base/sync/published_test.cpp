#include "base/sync/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

// Readers racing a writer see whole values only, each at least as new as
// the last one they saw.
TEST(Published, ReadersSeeWholeValuesInOrder) {
  struct pair {
    int a, b;
  };
  Published<const pair> p(std::make_shared<const pair>(pair{0, 0}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        auto v = p.Load();
        ASSERT_EQ(v->a, v->b);
        ASSERT_GE(v->a, last);
        last = v->a;
      }
    });
  }
  for (int i = 1; i <= 2000; i++) {
    auto old = p.Swap(std::make_shared<const pair>(pair{i, i}));
    EXPECT_EQ(old->a, i - 1);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(p.Load()->a, 2000);
}

}  // namespace
}  // namespace base
