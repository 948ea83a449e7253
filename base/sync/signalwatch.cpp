#include "base/sync/signalwatch.h"

#include <list>
#include <memory>
#include <mutex>

namespace base {

namespace {

struct watchers {
  std::mutex mu;  // held while a watcher runs, so removal waits for it
  std::list<std::shared_ptr<std::function<void(int)>>> fns;
};

watchers& all() {
  static auto* w = new watchers;  // outlives every task that signals
  return *w;
}

}  // namespace

std::function<void()> WatchStopSignals(std::function<void(int)> fn) {
  auto p = std::make_shared<std::function<void(int)>>(std::move(fn));
  watchers& w = all();
  {
    std::lock_guard lock(w.mu);
    w.fns.push_back(p);
  }
  return [p] {
    watchers& w = all();
    std::lock_guard lock(w.mu);
    w.fns.remove(p);
  };
}

void NotifyStopSignalWatchers(int sig) {
  watchers& w = all();
  std::lock_guard lock(w.mu);
  for (const auto& fn : w.fns) (*fn)(sig);
}

}  // namespace base
