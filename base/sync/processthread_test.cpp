/*
 * Checks that the destructor of ProcessThread both asks the loop to return and waits until it has.
 */
#include "base/sync/processthread.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/sync/signal.h"

namespace base {
namespace {

TEST(ProcessThread, TheEndStopsTheLoopAndWaitsForIt) {
  std::atomic<bool> ended{false};
  Signal release;
  {
    ProcessThread t(
        [&] {
          // Blocks until the destructor's stop closes release, so ended cannot be set earlier.
          release.Wait();
          ended = true;
        },
        [&] { release.Close(); });
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended) << "the loop had returned by the time the destructor did";
}

}  // namespace
}  // namespace base
