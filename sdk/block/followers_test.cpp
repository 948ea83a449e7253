#include "sdk/block/followers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sdk::block {
namespace {

// A watcher hears the state at once, then only the changes between none
// and some, in order, however many follow.
TEST(Followers, AWatcherHearsWhenTheFirstComesAndTheLastGoes) {
  // Watchers last as long as the process: this one owns what it fills.
  auto shared = std::make_shared<std::vector<bool>>();
  std::vector<bool>& heard = *shared;
  auto first = FollowEvents();
  WatchFollowers([shared](bool any) { shared->push_back(any); });
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  auto second = FollowEvents();
  first.reset();
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  second.reset();
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  {
    auto again = FollowEvents();
    auto copy = again;  // a copy is the same follower
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    again.reset();
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
  }
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace sdk::block
