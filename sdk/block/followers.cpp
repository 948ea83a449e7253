#include "sdk/block/followers.h"

#include <mutex>
#include <vector>

namespace sdk::block {
namespace {

struct followers {
  // Serialises the count and the calls, so that watchers see the changes in
  // the order they happened.
  std::mutex mu;
  long count = 0;
  std::vector<std::function<void(bool)>> watchers;

  void change(long by) {
    std::lock_guard l(mu);
    const bool before = count > 0;
    count += by;
    const bool now = count > 0;
    if (before != now)
      for (auto& fn : watchers) fn(now);
  }
};

// Never destroyed: handles may be dropped while the process exits.
followers& theFollowers() {
  static followers* f = new followers;
  return *f;
}

}  // namespace

std::shared_ptr<void> FollowEvents() {
  followers& f = theFollowers();
  f.change(1);
  return std::shared_ptr<void>(static_cast<void*>(&f), [](void* p) { static_cast<followers*>(p)->change(-1); });
}

void WatchFollowers(std::function<void(bool any)> fn) {
  followers& f = theFollowers();
  std::lock_guard l(f.mu);
  fn(f.count > 0);
  f.watchers.push_back(std::move(fn));
}

}  // namespace sdk::block
