#include "base/sync/parked.h"

#include <atomic>
#include <memory>

#include "base/sync/task.h"

namespace base {
namespace {

struct parkedTask {
  struct watch : detail::Watch {
    parkedTask* task = nullptr;
    bool watched = false;  // put in place and not known to have left
  };

  std::string name;
  std::vector<Waitable> items;
  std::vector<watch> watches;  // one per item, never resized: sources point at them
  std::move_only_function<bool()> step;
  std::move_only_function<void()> ended;
  // Kicks since the running step's run looked: the first starts a run.
  // Raised for good once the task has ended, so nothing starts it again.
  std::atomic<int> kicks{0};
  std::shared_ptr<parkedTask> self;  // while the task lives: its watches point at it

  static void Notify(detail::Watch* w) { static_cast<watch*>(w)->task->kick(); }
  // Runs under a source's lock: it only hands the run to the pool.
  void kick() {
    if (kicks.fetch_add(1, std::memory_order_acq_rel) == 0) Go(name, [p = self] { p->run(); });
  }

  // Puts the missing watches in place; false when an item was ready
  // already, which a run must look at.
  bool watchAll() {
    bool quiet = true;
    for (size_t i = 0; i < items.size(); ++i) {
      detail::ReadySource* src = items[i].source();
      if (!src || watches[i].watched) continue;
      watches[i].watched = src->Subscribe(&watches[i]);
      quiet = quiet && watches[i].watched;
    }
    return quiet;
  }

  void run() {
    for (;;) {
      int seen = kicks.load(std::memory_order_acquire);
      if (!step()) break;
      // A signal drops its watch as it fires; its closed state shows here.
      if (!watchAll() || PollAny(items) != kTimedOut) continue;
      // Kicked meanwhile: look again; else the next kick starts a new run.
      if (kicks.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
    }
    // After these no watch fires, so nothing reads self any more.
    for (size_t i = 0; i < items.size(); ++i) {
      if (watches[i].watched) items[i].source()->Unsubscribe(&watches[i]);
    }
    step = nullptr;
    items.clear();
    auto fin = std::move(ended);
    std::shared_ptr<parkedTask> keep = std::move(self);  // the running task holds it still
    if (fin) fin();
  }
};

}  // namespace

void GoWhenReady(std::string name, std::vector<Waitable> items, std::move_only_function<bool()> step,
                 std::move_only_function<void()> ended) {
  auto t = std::make_shared<parkedTask>();
  t->name = std::move(name);
  t->items = std::move(items);
  t->watches.resize(t->items.size());
  for (auto& w : t->watches) {
    w.task = t.get();
    w.notify = &parkedTask::Notify;
  }
  t->step = std::move(step);
  t->ended = std::move(ended);
  t->self = t;
  // Raised while the watches go in place, so that one firing meanwhile
  // starts no run of its own: the decision below covers it.
  t->kicks.store(1);
  const bool quiet = t->watchAll() && PollAny(t->items) == kTimedOut;
  if (int one = 1; quiet && t->kicks.compare_exchange_strong(one, 0)) return;
  Go(t->name, [t] { t->run(); });
}

}  // namespace base
