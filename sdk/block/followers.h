// Whether some client follows the server's events.
//
// Some housekeeping of a block matters only to a client that would be told
// its outcome: a background look for changes that nothing hinted at, whose
// findings go out as events. Such work runs while a client follows the
// events and rests while none does, so that an idle server with no client
// wakes for nothing. A client that starts following asks for the current
// state anyway; the work then resumes.
//
//   auto following = sdk::block::FollowEvents();      // a client subscribes
//   following.reset();                                 // ... and leaves
//   sdk::block::WatchFollowers([](bool any) { w.SetObserved(any); });
#pragma once

#include <functional>
#include <memory>

namespace sdk::block {

// Counts one follower until the returned handle is dropped.
std::shared_ptr<void> FollowEvents();

// Calls fn with whether any client follows: once now, then whenever that
// changes. fn runs on the task that changed it, under this counter's lock and
// possibly under a lock of the follower's: it must be quick, take only a lock
// of its own that it never holds while calling out, and not follow or watch.
// Watchers last as long as the process.
void WatchFollowers(std::function<void(bool any)> fn);

}  // namespace sdk::block
