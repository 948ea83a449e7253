#include "base/sync/task.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sync/signal.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A pool thread. It lives on its own thread's stack; while idle it is linked
// into the pool's idle list, and Go hands it a task under the pool's lock.
struct Worker {
  Worker* prev = nullptr;
  Worker* next = nullptr;
  std::condition_variable cv;
  std::atomic<bool> has_task{false};  // set under the pool's lock
  TaskFn task;
  std::string name;
};

struct Pool {
  std::mutex mu;
  Worker* idle_head = nullptr;  // most recently idle first
  int64_t threads = 0;
  int64_t idle = 0;
  int64_t threads_started = 0;
  int64_t tasks_started = 0;
  std::chrono::nanoseconds idle_timeout = 10s;

  void PushIdle(Worker* w) {
    w->prev = nullptr;
    w->next = idle_head;
    if (idle_head) idle_head->prev = w;
    idle_head = w;
    ++idle;
  }
  void RemoveIdle(Worker* w) {
    if (w->prev) w->prev->next = w->next;
    else idle_head = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
    --idle;
  }
};

// Never destroyed: detached pool threads may outlive static destruction.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// Points at the running task's name (owned by WorkerMain), or is null. A
// plain pointer: pool threads keep no heap memory in thread-local storage.
thread_local const std::string* current_task_name = nullptr;

constexpr const char* kThreadName = "jov-pool";

void SetThreadName(const std::string& name) {
  char buf[16];
  size_t n = name.copy(buf, sizeof buf - 1);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

[[noreturn]] void Fatal(const std::string& name, const char* what) {
  std::fprintf(stderr, "jov: task %s%s%s ended with an exception: %s\n", name.empty() ? "" : "\"",
               name.empty() ? "(unnamed)" : name.c_str(), name.empty() ? "" : "\"", what);
  std::fflush(stderr);
  std::terminate();
}

void RunTask(TaskFn& fn, std::string& name) {
  if (!name.empty()) {
    current_task_name = &name;
    SetThreadName(name);
  }
  try {
    fn();
    fn = nullptr;  // release what the task captured before going idle
  } catch (const std::exception& e) {
    Fatal(name, e.what());
  } catch (...) {
    Fatal(name, "unknown exception");
  }
  if (!name.empty()) {
    current_task_name = nullptr;
    SetThreadName(kThreadName);
    name = std::string();  // an idle thread holds no heap memory
  }
}

void WorkerMain(TaskFn fn, std::string name) {
  SetThreadName(kThreadName);
  Pool& pool = ThePool();
  Worker self;
  for (;;) {
    RunTask(fn, name);
    std::unique_lock lock(pool.mu);
    pool.PushIdle(&self);
    const auto idle_since = std::chrono::steady_clock::now();
    // Tasks often come in quick succession: look for one briefly before sleeping.
    lock.unlock();
    detail::SpinUntil([&] { return self.has_task.load(std::memory_order_acquire); });
    lock.lock();
    while (!self.has_task) {
      // Recomputed on each wake: SetTaskIdleTimeout wakes idle threads.
      const auto deadline = idle_since + pool.idle_timeout;
      if (std::chrono::steady_clock::now() >= deadline) break;
      self.cv.wait_until(lock, deadline);
    }
    if (!self.has_task) {
      pool.RemoveIdle(&self);
      --pool.threads;
      return;
    }
    // Go unlinked us and handed over the task.
    self.has_task.store(false, std::memory_order_relaxed);
    fn = std::move(self.task);
    name = std::move(self.name);
  }
}

}  // namespace

void Go(TaskFn fn) { Go(std::string(), std::move(fn)); }

void Go(std::string name, TaskFn fn) {
  if (!fn) return;
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    ++pool.tasks_started;
    if (Worker* w = pool.idle_head) {
      pool.RemoveIdle(w);
      w->task = std::move(fn);
      w->name = std::move(name);
      w->has_task.store(true, std::memory_order_release);
      w->cv.notify_one();
      return;
    }
    ++pool.threads;
    ++pool.threads_started;
  }
  try {
    std::thread(WorkerMain, std::move(fn), std::move(name)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "jov: cannot start a thread: %s\n", e.what());
    std::fflush(stderr);
    std::terminate();
  }
}

std::string_view CurrentTaskName() { return current_task_name ? std::string_view(*current_task_name) : std::string_view(); }

TaskPoolStats GetTaskPoolStats() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return {pool.threads, pool.idle, pool.threads_started, pool.tasks_started};
}

void SetTaskIdleTimeout(std::chrono::nanoseconds timeout) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.idle_timeout = timeout;
  for (Worker* w = pool.idle_head; w; w = w->next) w->cv.notify_one();
}

}  // namespace base
