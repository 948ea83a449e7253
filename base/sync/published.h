// Published holds an immutable value that a writer replaces whole and any
// number of readers take without waiting for the writer's work: the value is
// built first, and the handle alone changes hands under a lock held for the
// copy of one pointer.
//
//   base::Published<const Config> current(std::make_shared<const Config>());
//   std::shared_ptr<const Config> c = current.Load();        // any task
//   auto old = current.Swap(std::make_shared<const Config>(next));
//
// std::atomic<std::shared_ptr> would say the same, but libstdc++ 12 builds it
// on a spin lock whose reader releases it with relaxed order: a data race
// that TSan reports, and on weakly ordered processors one that can pair a
// new pointer with the old count. The lock here costs what that spin lock
// does and is sound.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> v) : v_(std::move(v)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard l(mu_);
    return v_;
  }
  // Publishes v and gives the value it replaced, which the caller releases
  // outside the lock.
  std::shared_ptr<T> Swap(std::shared_ptr<T> v) {
    std::lock_guard l(mu_);
    v_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace base
