// WorkPool: a few threads kept by one owner that run the steps of a round
// together with the caller, for rounds too short to pay for starting
// threads each time (a copy's file flushes, the checks of one directory's
// children):
//
//   base::WorkPool pool;
//   pool.run(files.size(), 8, [&](size_t i) { flush(files[i]); });
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  WorkPool() = default;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs step(i) for every i below n, on this thread and on up to helpers
  // others, and returns once every step has ended. Steps of one round must
  // not share anything they change.
  void run(size_t n, size_t helpers, const std::function<void(size_t)>& step) {
    while (threads_.size() < helpers) threads_.emplace_back([this] { work(); });
    next_ = 0;
    if (helpers > 0) {
      {
        std::lock_guard lock(mu_);
        step_ = &step;
        n_ = n;
        open_ = true;
        round_++;
      }
      start_.notify_all();
    }
    drain(step, n);
    if (helpers > 0) {
      std::unique_lock lock(mu_);
      open_ = false;
      end_.wait(lock, [&] { return active_ == 0; });
    }
  }

 private:
  void drain(const std::function<void(size_t)>& step, size_t n) {
    for (size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) step(i);
  }

  // A helper joins a round only while it is open, and the round does not
  // end before every helper that joined has left it.
  void work() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t)>* step;
      size_t n;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return stopping_ || (open_ && round_ != seen); });
        if (stopping_) return;
        seen = round_;
        step = step_;
        n = n_;
        active_++;
      }
      drain(*step, n);
      {
        std::lock_guard lock(mu_);
        active_--;
      }
      end_.notify_all();
    }
  }

  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable start_, end_;
  const std::function<void(size_t)>* step_ = nullptr;
  size_t n_ = 0;
  uint64_t round_ = 0;
  bool open_ = false, stopping_ = false;
  int active_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace base
