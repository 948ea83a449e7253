// Once-closed signals, and the waiting machinery under the concurrency kit.
//
// A Signal is an event that happens once: it starts open and is closed by
// Close(); closing is idempotent and cannot be undone. Any number of threads
// can wait for it, poll it, wait with a timeout, wait for the first of several
// things (WaitAny, base/select.h), or have a function run once when it closes
// (AfterFunc). Signal and SignalView are cheap shared handles: copies refer to
// the same event.
//
// SignalView is the read-only side: it can be waited on but not closed. A
// Signal converts to it, and a Context's Done() is one. A default-constructed
// SignalView never closes (like a nil channel in Go): waiting on it blocks
// until the timeout, polling it gives false.
//
//   base::Signal stop;
//   base::Go([stop] { ...; stop.Close(); });
//   if (!stop.WaitFor(std::chrono::seconds(5))) ...  // timed out
//
// The detail namespace holds the parts the other primitives share: an
// intrusive list, Watch (a callback registered on a source, for WaitAny and
// context trees) and Parker (one blocked thread that anyone may wake).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace base {

namespace detail {

// ListNode is a link of an intrusive doubly linked list; a node is in at most
// one list at a time, and the list's owner guards it with its own lock.
struct ListNode {
  ListNode* prev = nullptr;
  ListNode* next = nullptr;
  bool linked() const { return prev != nullptr; }
};

class List {
 public:
  List() { head_.prev = head_.next = &head_; }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  bool empty() const { return head_.next == &head_; }
  void PushBack(ListNode* n) {
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
  }
  // Unlinks n; a node that is not linked is left alone.
  void Remove(ListNode* n) {
    if (!n->linked()) return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = nullptr;
  }
  // Unlinks and returns the first node, or nullptr.
  ListNode* PopFront() {
    if (empty()) return nullptr;
    ListNode* n = head_.next;
    Remove(n);
    return n;
  }
  ListNode* front() const { return empty() ? nullptr : head_.next; }
  // Calls f(node) for each node; f must not unlink other nodes.
  template <class F>
  void ForEach(F&& f) {
    for (ListNode* n = head_.next; n != &head_;) {
      ListNode* next = n->next;
      f(n);
      n = next;
    }
  }

 private:
  ListNode head_;
};

// Watch is a callback registered on a ReadySource. The source calls notify
// under its own lock when it becomes ready, so notify must be quick, must not
// block and must not call back into that source. A signal unlinks its
// watches as it fires them (each fires once); a channel keeps them and
// notifies on every change to ready until they are removed.
struct Watch : ListNode {
  void (*notify)(Watch*) = nullptr;
};

// ReadySource is anything WaitAny can wait for.
class ReadySource {
 public:
  virtual ~ReadySource() = default;
  // Whether the source is ready now.
  virtual bool Ready() = 0;
  // Registers w, or returns false (w not registered) when the source is
  // ready already.
  virtual bool Subscribe(Watch* w) = 0;
  // Removes w; after it returns, w's notify is not running and will not run.
  // A no-op when w is not registered (any more).
  virtual void Unsubscribe(Watch* w) = 0;
};

// SignalState is the shared state of a Signal.
class SignalState final : public ReadySource {
 public:
  SignalState() = default;
  ~SignalState() override;

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the signal and fires its watches; true for the call that closed.
  // A call that finds the signal closed returns only after the closing call
  // has fired every watch.
  bool Close();
  void Wait();
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  bool Ready() override { return IsClosed(); }
  bool Subscribe(Watch* w) override;
  void Unsubscribe(Watch* w) override;

  // Watches registered now (for tests: context children, AfterFuncs, waiters).
  size_t WatchCount();

 private:
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  List watches_;
};

// What a Spinner learns, kept by the waiter's owner (per thread or per
// waiter) from one wait to the next.
struct SpinBudget {
  // The spin's length.
  int64_t ns = 10'000;
  // Waits in a row that outlasted any spin by far (counted up to a few).
  int32_t long_waits = 0;
  // Waits since the last one that spun.
  uint32_t skipped = 0;
};

// Spinner is the short spin a waiter does before it sleeps, when the
// hand-over it waits for usually comes within microseconds: a spin that
// succeeds costs no sleep and no wake-up system call. Its length is bounded
// (10 to 20 microseconds, none on one core) and learns from the waits it
// serves, per thread or per waiter: waits that end soon after the spin gave
// up lengthen it; waits much longer than any spin shorten it again. It never
// goes below 10 microseconds: on a loaded machine (and in virtual machines)
// a sleep and its wake-up cost tens of microseconds, so a waiter that gave
// up its spin sooner paid more than it saved (measured: round trips slowed
// several times when the spin shrank under load).
//
// Where the last few waits all outlasted any spin by far (a thread that
// serves one short command now and then, whose next hand-over is a
// command's whole round trip away), the waiter sleeps at once: every such
// spin ran its full length for nothing. One wait in eight still spins, and
// any wait that ends within a spin's reach, spun or not, brings the spin
// back, so a waiter whose hand-overs quicken again (a stream of requests)
// spins again within a few waits.
class Spinner {
 public:
  explicit Spinner(SpinBudget* budget) : budget_(budget) {}
  // Spins until ready() holds (true) or the budget is spent (false).
  template <class F>
  bool Spin(F&& ready) {
    using Fn = std::remove_reference_t<F>;
    return SpinImpl([](void* f) { return bool((*static_cast<Fn*>(f))()); },
                    const_cast<void*>(static_cast<const void*>(&ready)));
  }
  // After a spin that failed: the wait has now ended (served or given up).
  void Slept();

  // What a new budget's length starts at.
  static constexpr int64_t kInitialNs = SpinBudget{}.ns;
  // Long waits in a row after which a waiter sleeps without its spin, and
  // how often it spins all the same (one wait in so many).
  static constexpr int32_t kLongWaitsToSleep = 3;
  static constexpr uint32_t kProbeEvery = 8;

 private:
  bool SpinImpl(bool (*ready)(void*), void* arg);

  SpinBudget* budget_;
  int64_t start_ns_ = 0;
};

// Futex calls on a word private to this process. FutexWait sleeps while
// *word holds expected, until a wake on the word or the deadline (null: none);
// it may also return early, for a signal or for no reason, so callers look
// at the word again. FutexWakeOne wakes one thread sleeping on the word.
void FutexWait(std::atomic<int32_t>* word, int32_t expected, const std::chrono::steady_clock::time_point* deadline);
void FutexWakeOne(std::atomic<int32_t>* word);

// Parker is one blocked thread that any other thread may wake. Unpark before
// Park is not lost. The object may be destroyed as soon as Park returns.
// Park spins for a moment before it sleeps: a hand-over that comes within a
// few microseconds then costs no sleep and wake-up. The state is one futex
// word, so Unpark enters the kernel only when the thread sleeps, and neither
// side ever waits for a lock the other holds.
class Parker {
 public:
  void Unpark();
  void Park();
  // False when the deadline passed first.
  bool ParkUntil(std::chrono::steady_clock::time_point deadline);

 private:
  static constexpr int32_t kEmpty = 0;
  static constexpr int32_t kWoken = 1;
  static constexpr int32_t kSleeping = -1;

  // True when Unpark came while spinning or just after; otherwise the word
  // now says the thread sleeps.
  bool SpinOrPrepare(Spinner& spin);

  std::atomic<int32_t> state_{kEmpty};
};

// The calling thread's own spin budget, for waits that have no better home
// for one.
SpinBudget* ThreadSpinBudget();

}  // namespace detail

// SignalView waits on a signal but cannot close it. Default: never closes.
class SignalView {
 public:
  SignalView() = default;

  bool IsClosed() const { return state_ && state_->IsClosed(); }
  // Blocks until the signal closes (forever for a signal that never closes).
  void Wait() const;
  // True when the signal closed within the timeout (or was closed already).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Whether this view can ever close (false for the default view).
  bool CanClose() const { return state_ != nullptr; }
  // Identity: views of one signal are equal.
  friend bool operator==(const SignalView& a, const SignalView& b) { return a.state_ == b.state_; }

  // For the kit's own use (WaitAny, contexts).
  const std::shared_ptr<detail::SignalState>& state() const { return state_; }
  explicit SignalView(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}

 protected:
  std::shared_ptr<detail::SignalState> state_;
};

// Signal is a once-closed event that its holders may close.
class Signal : public SignalView {
 public:
  // A new open signal.
  Signal();
  // Closes the signal, waking every waiter; true for the call that closed it.
  // Safe to call from any thread, any number of times.
  bool Close() const;
};

// AfterFuncHandle controls a function registered with AfterFunc.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Stops the function from running. True when this call stopped it; false
  // when it has already been started (or stopped). It does not wait for a
  // started function to finish.
  bool Stop() const;

  struct State;
  explicit AfterFuncHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// AfterFunc runs fn once on a task of its own (base::Go) when sig closes;
// at once when it is closed already; never for a view that never closes.
// The registration keeps the signal alive until fn starts or is stopped.
AfterFuncHandle AfterFunc(const SignalView& sig, std::move_only_function<void()> fn);

}  // namespace base
