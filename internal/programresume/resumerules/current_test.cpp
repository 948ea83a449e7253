#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "internal/programresume/resumerules/fixture_test.h"

namespace internal::programresume::resumerules {
namespace {

std::shared_ptr<const Set> setOf(std::string_view rule) {
  return Compile(settings::Resolved::Of({testing::UserRule(std::string(rule), R"({"command":["x"]})", 1)}), false, "");
}

TEST(Current, StoreLoadAndSubscribers) {
  Current current;
  EXPECT_EQ(current.Load(), nullptr);
  const auto first = setOf("a");
  std::vector<std::string> seen;
  std::thread::id ranOn;
  auto cancelA = current.Subscribe([&] {
    // The new set is visible by the time a subscriber runs.
    auto s = current.Load();
    seen.push_back("a:" + (s ? s->Rules()[0].Name : std::string("none")));
    ranOn = std::this_thread::get_id();
  });
  auto cancelB = current.Subscribe([&] { seen.push_back("b"); });
  current.Store(first);
  EXPECT_EQ(current.Load(), first);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a", "b"}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  seen.clear();
  cancelB();
  cancelB();  // twice does nothing more
  current.Store(setOf("c"));
  EXPECT_EQ(seen, std::vector<std::string>{"a:c"});
  cancelA();
  seen.clear();
  current.Store(nullptr);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(current.Load(), nullptr);
}

TEST(Current, SubscribersMayChangeSubscriptions) {
  // A subscriber that subscribes or cancels while it runs: the lock is not
  // held while subscribers are called.
  Current current;
  int later = 0;
  std::function<void()> cancelSelf;
  cancelSelf = current.Subscribe([&] {
    cancelSelf();
    current.Subscribe([&] { ++later; });
  });
  current.Store(setOf("a"));
  EXPECT_EQ(later, 0);
  current.Store(setOf("b"));
  EXPECT_EQ(later, 1);
}

TEST(Current, AbsentCurrentAndCancelAfterIt) {
  EXPECT_EQ(Load(nullptr), nullptr);
  bool called = false;
  auto cancel = Subscribe(nullptr, [&] { called = true; });
  cancel();
  cancel();
  EXPECT_FALSE(called);

  std::function<void()> late;
  {
    Current c;
    late = Subscribe(&c, [] {});
    EXPECT_EQ(Load(&c), nullptr);
  }
  late();  // the Current is gone: nothing to do, nothing touched
}

TEST(Current, QueueingSubscriberDuringReloads) {
  // What a terminal block does: its subscriber only queues, and its own
  // worker reads the set on its own time. Loads (under the server's load
  // lock) and the worker never wait for each other.
  Current current;
  std::mutex loadMu;  // stands for the server's configuration-load lock
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<int> queue;
  std::atomic<bool> done{false};
  auto cancel = current.Subscribe([&] {
    std::lock_guard lock(qmu);
    queue.push_back(1);
    qcv.notify_one();
  });
  std::atomic<int> handled{0};
  std::thread worker([&] {
    std::unique_lock lock(qmu);
    while (!done || !queue.empty()) {
      qcv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done || !queue.empty(); });
      while (!queue.empty()) {
        queue.pop_front();
        lock.unlock();
        // Re-reading under the load lock's nose, as a block would.
        auto s = current.Load();
        if (s) (void)s->Check(Record{.Command = {"x"}, .Launch = {"x"}});
        ++handled;
        lock.lock();
      }
    }
  });
  const int loads = 200;
  for (int i = 0; i < loads; ++i) {
    std::lock_guard lock(loadMu);
    current.Store(setOf("r" + std::to_string(i % 7)));
  }
  done = true;
  qcv.notify_one();
  worker.join();
  cancel();
  EXPECT_EQ(handled.load(), loads);
}

TEST(Current, RacingStoreLoadSubscribeAndCancel) {
  Current current;
  std::vector<std::shared_ptr<const Set>> sets;
  for (int i = 0; i < 4; ++i) sets.push_back(setOf("r" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) current.Store(sets[size_t(i) % sets.size()]);
    stop = true;
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto s = current.Load();
        if (s) { EXPECT_EQ(s->Rules().size(), 1u); }
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        auto cancel = current.Subscribe([&] { calls.fetch_add(1, std::memory_order_relaxed); });
        std::this_thread::yield();
        cancel();
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(current.Load(), nullptr);
}

}  // namespace
}  // namespace internal::programresume::resumerules
