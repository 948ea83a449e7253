#include "base/sync/task.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/sync/cpus.h"
#include "base/sync/ownthread.h"
#include "base/sync/signal.h"
#include "base/sync/stack.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A pool thread. It lives on its own thread's stack; while idle it is linked
// into the pool's idle list, and Go hands it a task under the pool's lock.
struct Worker {
  // The word a worker sleeps on. Go sets kTask and a timeout change sets
  // kPoke, both under the pool's lock; the worker alone sets kIdle and
  // kSleeping. Go wakes the worker only when it sleeps, and after leaving
  // the lock, so the worker never wakes into a lock that is still held.
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kTask = 1;
  static constexpr int32_t kPoke = 2;
  static constexpr int32_t kSleeping = -1;

  Worker* prev = nullptr;
  Worker* next = nullptr;
  std::atomic<int32_t> word{kIdle};
  TaskFn task;
  std::string name;
};

struct Pool {
  std::mutex mu;
  Worker* idle_head = nullptr;  // most recently idle first
  int64_t threads = 0;
  int64_t idle = 0;
  int64_t threads_started = 0;
  int64_t threads_ended = 0;
  int64_t tasks_started = 0;
  std::chrono::nanoseconds idle_timeout = 10s;
  // Idle threads that never time out: enough for the timers and requests
  // of an idling process to find one, so that it makes and ends no thread.
  int64_t idle_keep = DefaultIdleKeep();

  static int64_t DefaultIdleKeep() { return std::clamp<int64_t>(UsableCPUs(), 32, 64); }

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

[[noreturn]] void Fatal(const std::string& name, const char* what) {
  std::fprintf(stderr, "jov: task %s%s%s ended with an exception: %s\n", name.empty() ? "" : "\"",
               name.empty() ? "(unnamed)" : name.c_str(), name.empty() ? "" : "\"", what);
  std::fflush(stderr);
  std::terminate();
}

// The name the OS shows for a pool thread is set with a system call, so a
// worker remembers what it shows and changes it only when a task's name
// differs; a finished task's name is taken off a millisecond into idleness
// or before an unnamed task, not between two quick tasks of one name.
struct ShownName {
  char text[16] = {};

  void Show(std::string_view name) {
    char buf[16];
    size_t n = name.copy(buf, sizeof buf - 1);
    buf[n] = '\0';
    if (std::strcmp(buf, text) == 0) return;
    std::memcpy(text, buf, n + 1);
    pthread_setname_np(pthread_self(), text);
  }
  bool Is(std::string_view name) const { return name == text; }
};

constexpr auto kKeepNameFor = 1ms;
// An idle thread gives back the stack pages its tasks touched once it has
// waited this long: a thread that ran one deep task (a seal, a capture)
// would otherwise hold them until it ends, seconds later, and threads that
// take a task every few milliseconds keep theirs.
constexpr auto kKeepStackFor = 50ms;

void RunTask(TaskFn& fn, std::string& name, ShownName& shown) {
  shown.Show(name.empty() ? std::string_view(kThreadName) : std::string_view(name));
  if (!name.empty()) current_task_name = &name;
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
    name = std::string();  // an idle thread holds no heap memory
  }
}

void WorkerMain(TaskFn fn, std::string name) {
  Pool& pool = ThePool();
  Worker self;
  ShownName shown;
  detail::SpinBudget spin_budget;
  // Now, while the thread starts its first task, not when it is idle.
  LookUpThreadStack();
  for (;;) {
    RunTask(fn, name, shown);
    std::unique_lock lock(pool.mu);
    pool.PushIdle(&self);
    const auto idle_since = std::chrono::steady_clock::now();
    bool stack_kept = true;
    lock.unlock();
    // Tasks often come in quick succession: look for one briefly before sleeping.
    detail::Spinner spin(&spin_budget);
    const bool spun = spin.Spin([&] { return self.word.load(std::memory_order_acquire) == Worker::kTask; });
    bool has_task = false;
    for (;;) {
      if (self.word.load(std::memory_order_acquire) == Worker::kTask) {
        has_task = true;
        break;
      }
      lock.lock();
      // Recomputed on each wake: SetTaskIdleTimeout and SetTaskIdleKeep
      // poke idle threads.
      const auto deadline = idle_since + pool.idle_timeout;
      // A thread leaves at its time only while more than the kept number
      // are idle; while no more are, it sleeps until a task comes, with no
      // time to wake for. A thread that goes idle later, over the number,
      // then leaves at its own time instead.
      const bool kept = pool.idle <= pool.idle_keep;
      const bool past = std::chrono::steady_clock::now() >= deadline;
      if (past && !kept) {
        // Go hands over under the lock, so the word is settled here.
        if (self.word.load(std::memory_order_acquire) != Worker::kTask) break;
        has_task = true;
        break;
      }
      lock.unlock();
      // The last task's name stays on for a moment, in case the next task
      // has the same one; then the idle thread shows it is idle.
      std::optional<std::chrono::steady_clock::time_point> wake_at;
      if (!past && !kept) wake_at = deadline;
      auto sooner = [&](std::chrono::steady_clock::time_point t) {
        if (!wake_at || t < *wake_at) wake_at = t;
      };
      if (!shown.Is(kThreadName)) {
        const auto unname_at = idle_since + kKeepNameFor;
        if (std::chrono::steady_clock::now() >= unname_at) shown.Show(kThreadName);
        else sooner(unname_at);
      }
      if (stack_kept) {
        const auto release_at = idle_since + kKeepStackFor;
        if (std::chrono::steady_clock::now() >= release_at) {
          ReleaseUnusedStack();
          stack_kept = false;
        } else {
          sooner(release_at);
        }
      }
      int32_t seen = Worker::kIdle;
      if (self.word.compare_exchange_strong(seen, Worker::kSleeping, std::memory_order_acq_rel)) {
        detail::FutexWait(&self.word, Worker::kSleeping, wake_at ? &*wake_at : nullptr);
        seen = Worker::kSleeping;
        self.word.compare_exchange_strong(seen, Worker::kIdle, std::memory_order_acq_rel);
      }
      // A poke (seen now or left while sleeping) only asks to look again.
      seen = Worker::kPoke;
      self.word.compare_exchange_strong(seen, Worker::kIdle, std::memory_order_acq_rel);
    }
    if (!has_task) {
      pool.RemoveIdle(&self);
      --pool.threads;
      ++pool.threads_ended;
      return;
    }
    if (lock.owns_lock()) lock.unlock();
    if (!spun) spin.Slept();
    // Go unlinked us and handed over the task.
    self.word.store(Worker::kIdle, std::memory_order_relaxed);
    fn = std::move(self.task);
    name = std::move(self.name);
  }
}

// A thread that runs body and ends with it. A process that cannot start
// one cannot go on with its work, so it stops with the reason.
template <class F>
void startDetached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "jov: cannot start a thread: %s\n", e.what());
    std::fflush(stderr);
    std::terminate();
  }
}

}  // namespace

// The lowest address of this thread's stack and the page size, once looked
// up; plain values, so reading them runs no initializer.
static thread_local bool stack_known = false;
static thread_local uintptr_t stack_low = 0;
static thread_local uintptr_t stack_page = 0;

void LookUpThreadStack() {
  if (stack_known) return;
  stack_known = true;
  stack_page = uintptr_t(::sysconf(_SC_PAGESIZE));
  // The main thread's stack bounds are a guess from its limit, and other
  // mappings may lie inside them: it is left alone.
  if (::gettid() == ::getpid()) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) stack_low = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
}

void ReleaseUnusedStack() {
  if (!stack_known) LookUpThreadStack();
  // The page under the caller's frame stays too: the system call's own
  // frame lies in it.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t keep_from = (frame & ~(stack_page - 1)) - stack_page;
  if (stack_low == 0 || keep_from <= stack_low) return;
  (void)::madvise(reinterpret_cast<void*>(stack_low), keep_from - stack_low, MADV_DONTNEED);
}

void Go(TaskFn fn) { Go(std::string(), std::move(fn)); }

void Go(std::string name, TaskFn fn) {
  if (!fn) return;
  Pool& pool = ThePool();
  {
    std::unique_lock lock(pool.mu);
    ++pool.tasks_started;
    if (Worker* w = pool.idle_head) {
      pool.RemoveIdle(w);
      w->task = std::move(fn);
      w->name = std::move(name);
      const bool sleeping = w->word.exchange(Worker::kTask, std::memory_order_acq_rel) == Worker::kSleeping;
      lock.unlock();
      // The worker may have run the task and gone by now; a wake-up on its
      // word's address is harmless then (see Parker::Unpark).
      if (sleeping) detail::FutexWakeOne(&w->word);
      return;
    }
    ++pool.threads;
    ++pool.threads_started;
  }
  startDetached([fn = std::move(fn), name = std::move(name)]() mutable { WorkerMain(std::move(fn), std::move(name)); });
}

void GoOwnThread(std::string name, TaskFn fn) {
  if (!fn) return;
  startDetached([fn = std::move(fn), name = std::move(name)]() mutable {
    ShownName shown;
    RunTask(fn, name, shown);
  });
}

void GoLowPriority(std::string name, TaskFn fn) {
  if (!fn) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, ::gettid());
  const int lower = std::min(errno == 0 ? nice + 10 : 10, 19);
  startDetached([fn = std::move(fn), name = std::move(name), lower]() mutable {
    // A refusal (a sandbox without the call) leaves the task at the caller's.
    (void)::setpriority(PRIO_PROCESS, ::gettid(), lower);
    ShownName shown;
    RunTask(fn, name, shown);
  });
}

std::string_view CurrentTaskName() { return current_task_name ? std::string_view(*current_task_name) : std::string_view(); }

TaskPoolStats GetTaskPoolStats() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return {pool.threads, pool.idle, pool.threads_started, pool.threads_ended, pool.tasks_started};
}

namespace {
// Under the pool's lock: every idle thread looks at its time again.
void PokeIdleLocked(Pool& pool) {
  for (Worker* w = pool.idle_head; w; w = w->next) {
    int32_t seen = w->word.load(std::memory_order_relaxed);
    while (seen != Worker::kTask && !w->word.compare_exchange_weak(seen, Worker::kPoke, std::memory_order_acq_rel)) {
    }
    if (seen == Worker::kSleeping) detail::FutexWakeOne(&w->word);
  }
}
}  // namespace

void SetTaskIdleTimeout(std::chrono::nanoseconds timeout) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.idle_timeout = timeout;
  PokeIdleLocked(pool);
}

void SetTaskIdleKeep(int64_t threads) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.idle_keep = threads < 0 ? Pool::DefaultIdleKeep() : threads;
  PokeIdleLocked(pool);
}

namespace {
std::atomic<int> usable_cpus{0};  // 0 until first asked
// Written once, before stayed is set.
cpu_set_t affinity_before_stay;
std::atomic<bool> stayed{false};
}  // namespace

int UsableCPUs() {
  if (int n = usable_cpus.load(std::memory_order_relaxed); n > 0) return n;
  int n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
  else n = std::max(1, int(std::thread::hardware_concurrency()));
  int unset = 0;
  usable_cpus.compare_exchange_strong(unset, n, std::memory_order_relaxed);
  return usable_cpus.load(std::memory_order_relaxed);
}

bool StayOnThisCPU() {
  // One caller at a time, so the CPUs kept for children are the first ones.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (UsableCPUs() <= 1) return false;
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t before;
  if (sched_getaffinity(0, sizeof before, &before) != 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
  usable_cpus.store(1, std::memory_order_relaxed);
  if (!stayed.load(std::memory_order_acquire)) {
    affinity_before_stay = before;
    stayed.store(true, std::memory_order_release);
  }
  return true;
}

bool AffinityBeforeStay(cpu_set_t& out) {
  if (!stayed.load(std::memory_order_acquire)) return false;
  out = affinity_before_stay;
  return true;
}

bool LongSpinsPay() { return UsableCPUs() >= 4; }

}  // namespace base
