#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blocks/terminal/internal/resumestore/fixture_test.h"

namespace blocks::terminal::internal::resumestore {
namespace {

using testing::Harness;
using testing::Proc;

// Reports, the store's own timer, detection, picks and listings all at
// once, with owners coming and going, and a Stop in the middle. What this
// checks is what the sanitizers see: no race, no deadlock, and the bounds.
TEST(Concurrency, ReportsRaceTheTimerDetectPickAndStop) {
  Harness h(Harness::Options{.clock = &base::SystemClock(), .exitWait = std::chrono::milliseconds(1)});
  for (int pid = 101; pid <= 120; ++pid) h.facts.Put(pid, Proc(100, "/usr/bin/tool", {"tool"}));
  for (int pid = 130; pid <= 135; ++pid) h.facts.Put(pid, Proc(100, "/usr/bin/srv", {"srv", "serve"}));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const int pid = 101 + i % 20;
      h.store->Apply(h.Payload(pid, {"tool"}), base::Now());
      if (i % 3 == 0) h.store->Apply(h.Payload(pid, {}, 0, "", true), base::Now());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const int pid = 101 + i % 20;
      if (i % 2) {
        h.facts.Remove(pid);
      } else {
        h.facts.Put(pid, Proc(100, "/usr/bin/tool", {"tool"}, std::to_string(i)));
      }
      h.store->CheckOwners();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) h.store->Detect(130 + i % 6, base::Now());
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      (void)h.store->Pick(i % 2 ? 130 : 0);
      auto [list, picked] = h.store->List(101);
      EXPECT_LE(list.size(), kMaxRecords);
      h.store->CheckBackgroundOwners(101);
      (void)h.store->HasDetected();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  h.store->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(h.store->Len(), kMaxRecords);
  EXPECT_LE(StoreTestAccess::reportTimes(*h.store), kMaxReportTimes);
  // Stopped: nothing changes any more.
  const size_t n = h.store->Len();
  h.store->Apply(h.Payload(101, {"tool"}), base::Now());
  h.store->CheckOwners();
  EXPECT_EQ(h.store->Len(), n);
}

}  // namespace
}  // namespace blocks::terminal::internal::resumestore
