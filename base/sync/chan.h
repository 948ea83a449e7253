// Channels: typed queues between tasks, with Go's semantics.
//
// Chan<T> is a shared handle (copies are the same channel) to a queue of
// capacity N. With N = 0 it is a rendezvous: a send completes only when a
// receiver takes the value, and the value passes straight from sender to
// receiver. With N > 0 a send completes once the value is buffered.
//
//   base::Chan<Job> jobs(16);
//   base::Go([=] { while (auto job = jobs.Recv(ctx)) Run(*job); });   // ends on close or ctx
//   if (auto err = jobs.Send(ctx, Job{...})) return err;                // ctx's error, or ErrChanClosed
//   jobs.Close();
//
// Send and Recv block until they complete or ctx is done; then they return
// ctx.Err() and have had no effect: a cancelled send does not deliver its
// value, later or ever. An operation that can complete at once completes even
// when ctx is done already. Close is idempotent; receivers drain what is
// buffered and then get ErrChanClosed; senders (blocked or later) get
// ErrChanClosed, and their values are not delivered. TrySend and TryRecv
// never block: ErrWouldBlock when they would.
//
// Values are moved: Send(ctx, T&&) leaves its argument untouched unless the
// send succeeds (a blocked rendezvous send moves it to the receiver), so a
// failed send can be retried or the value used otherwise.
//
// For waiting on several channels or signals at once, see Readable(),
// Writable() and WaitAny (base/select.h).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/context.h"
#include "base/error.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace base {

// A send on a closed channel, or a receive on a closed and drained one.
inline constexpr Sentinel ErrChanClosed{"channel closed"};
// TrySend on a full channel, TryRecv on an empty one.
inline constexpr Sentinel ErrWouldBlock{"operation would block"};

// SlotQueue: a FIFO queue that costs no allocation while it holds at most
// one value. Most queues hold one value at a time, or none for most of their
// lives (a connection's queues while it is idle), so the first value waits
// in a slot of its own and a deque is made only for a second one, and freed
// again once it is drained. A channel's buffer is one.
template <class T>
class SlotQueue {
 public:
  size_t size() const { return (slot_ ? 1 : 0) + (more_ ? more_->size() : 0); }
  bool empty() const { return !slot_ && !more_; }
  void push_back(T&& v) {
    // The slot holds the oldest value, so it is filled only when nothing waits.
    if (!slot_ && !more_) {
      slot_.emplace(std::move(v));
      return;
    }
    if (!more_) more_ = std::make_unique<std::deque<T>>();
    more_->push_back(std::move(v));
  }
  T& front() { return slot_ ? *slot_ : more_->front(); }
  void pop_front() {
    if (slot_) {
      slot_.reset();
      return;
    }
    more_->pop_front();
    if (more_->empty()) more_.reset();
  }

 private:
  std::optional<T> slot_;
  std::unique_ptr<std::deque<T>> more_;
};

namespace detail {

enum class ChanWaitStatus { kWaiting, kDone, kClosed };

// A thread blocked in Send or Recv; changed under the channel's lock.
struct ChanWaiter : ListNode {
  Parker parker;
  ChanWaitStatus status = ChanWaitStatus::kWaiting;
};

// The part of a channel that does not depend on T.
class ChanCore {
 public:
  explicit ChanCore(size_t capacity) : cap_(capacity) {}
  virtual ~ChanCore() = default;

  size_t Cap() const { return cap_; }

  // Readiness, for WaitAny.
  class Side final : public ReadySource {
   public:
    Side(ChanCore* core, bool read) : core_(core), read_(read) {}
    bool Ready() override;
    bool Subscribe(Watch* w) override;
    void Unsubscribe(Watch* w) override;

   private:
    ChanCore* core_;
    bool read_;
  };

 protected:
  virtual size_t BufferedLocked() const = 0;
  bool ReadableLocked() const { return BufferedLocked() > 0 || !senders_.empty() || closed_; }
  bool WritableLocked() const { return closed_ || !receivers_.empty() || BufferedLocked() < cap_; }
  void NotifyReadable();  // under mu_
  void NotifyWritable();  // under mu_
  // Marks every blocked sender and receiver closed and wakes them (under mu_).
  bool CloseLocked();

  mutable std::mutex mu_;
  const size_t cap_;
  bool closed_ = false;
  List senders_;    // of the typed send waiters
  List receivers_;  // of the typed receive waiters
  List read_watches_;
  List write_watches_;

 public:
  Side read_side{this, true};
  Side write_side{this, false};
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // A channel of the given capacity (0: rendezvous).
  explicit Chan(size_t capacity = 0) : st_(std::make_shared<State>(capacity)) {}

  // Sends v, waiting for a receiver (capacity 0) or room. Nil once delivered
  // (or buffered); ctx.Err() or ErrChanClosed without effect otherwise.
  Error Send(const Context& ctx, T&& v) const;
  Error Send(const Context& ctx, const T& v) const {
    T copy(v);
    return Send(ctx, std::move(copy));
  }
  // Receives a value, waiting for one. ErrChanClosed once closed and
  // drained; ctx.Err() when ctx ends first (nothing is taken then).
  Result<T> Recv(const Context& ctx) const;

  // Send and Recv that never block: ErrWouldBlock instead.
  Error TrySend(T&& v) const;
  Error TrySend(const T& v) const {
    T copy(v);
    return TrySend(std::move(copy));
  }
  Result<T> TryRecv() const;

  // Closes the channel; true for the call that closed it.
  bool Close() const { return st_->Close(); }
  bool IsClosed() const { return st_->IsClosed(); }
  // Values buffered now.
  size_t Len() const { return st_->Len(); }
  size_t Cap() const { return st_->Cap(); }

  // Ready when Recv would not block (a value is buffered, a sender is
  // blocked, or the channel is closed).
  Waitable Readable() const { return Waitable(std::shared_ptr<detail::ReadySource>(st_, &st_->read_side)); }
  // Ready when Send would not block (a receiver is blocked, there is room,
  // or the channel is closed).
  Waitable Writable() const { return Waitable(std::shared_ptr<detail::ReadySource>(st_, &st_->write_side)); }

  friend bool operator==(const Chan& a, const Chan& b) { return a.st_ == b.st_; }

 private:
  struct SendWaiter : detail::ChanWaiter {
    T* value = nullptr;
  };
  struct RecvWaiter : detail::ChanWaiter {
    std::optional<T> slot;
  };

  class State final : public detail::ChanCore {
   public:
    explicit State(size_t capacity) : ChanCore(capacity) {}

    Error Send(const Context& ctx, T& v) {
      std::unique_lock lock(mu_);
      if (Error err = TrySendLocked(v); err != ErrWouldBlock) return err;
      if (ctx.IsDone()) return ctx.Err();
      SendWaiter w;
      w.value = &v;
      senders_.PushBack(&w);
      NotifyReadable();
      lock.unlock();
      detail::ParkUntilDone(w.parker, ctx);
      lock.lock();
      if (w.status == detail::ChanWaitStatus::kDone) return {};
      if (w.status == detail::ChanWaitStatus::kClosed) return ErrChanClosed;
      senders_.Remove(&w);  // withdrawn: nobody can take the value now
      return ctx.Err();
    }

    Result<T> Recv(const Context& ctx) {
      std::unique_lock lock(mu_);
      if (auto r = TryRecvLocked(); r || r.error() != ErrWouldBlock) return r;
      if (ctx.IsDone()) return Unexpected(ctx.Err());
      RecvWaiter w;
      receivers_.PushBack(&w);
      NotifyWritable();
      lock.unlock();
      detail::ParkUntilDone(w.parker, ctx);
      lock.lock();
      if (w.status == detail::ChanWaitStatus::kDone) return std::move(*w.slot);
      if (w.status == detail::ChanWaitStatus::kClosed) return Unexpected(ErrChanClosed);
      receivers_.Remove(&w);
      return Unexpected(ctx.Err());
    }

    Error TrySend(T& v) {
      std::lock_guard lock(mu_);
      return TrySendLocked(v);
    }
    Result<T> TryRecv() {
      std::lock_guard lock(mu_);
      return TryRecvLocked();
    }
    bool Close() {
      std::lock_guard lock(mu_);
      return CloseLocked();
    }
    bool IsClosed() const {
      std::lock_guard lock(mu_);
      return closed_;
    }
    size_t Len() const {
      std::lock_guard lock(mu_);
      return buf_.size();
    }

   private:
    size_t BufferedLocked() const override { return buf_.size(); }

    Error TrySendLocked(T& v) {
      if (closed_) return ErrChanClosed;
      if (auto* r = static_cast<RecvWaiter*>(receivers_.PopFront())) {
        r->slot.emplace(std::move(v));
        r->status = detail::ChanWaitStatus::kDone;
        r->parker.Unpark();
        return {};
      }
      if (buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        NotifyReadable();
        return {};
      }
      return ErrWouldBlock;
    }

    Result<T> TryRecvLocked() {
      if (!buf_.empty()) {
        Result<T> v(std::move(buf_.front()));
        buf_.pop_front();
        if (auto* s = static_cast<SendWaiter*>(senders_.PopFront())) {
          buf_.push_back(std::move(*s->value));
          s->status = detail::ChanWaitStatus::kDone;
          s->parker.Unpark();
        } else {
          NotifyWritable();
        }
        return v;
      }
      if (auto* s = static_cast<SendWaiter*>(senders_.PopFront())) {
        Result<T> v(std::move(*s->value));
        s->status = detail::ChanWaitStatus::kDone;
        s->parker.Unpark();
        return v;
      }
      if (closed_) return Unexpected(ErrChanClosed);
      return Unexpected(ErrWouldBlock);
    }

    SlotQueue<T> buf_;
  };

  std::shared_ptr<State> st_;
};

template <class T>
Error Chan<T>::Send(const Context& ctx, T&& v) const {
  return st_->Send(ctx, v);
}

template <class T>
Result<T> Chan<T>::Recv(const Context& ctx) const {
  return st_->Recv(ctx);
}

template <class T>
Error Chan<T>::TrySend(T&& v) const {
  return st_->TrySend(v);
}

template <class T>
Result<T> Chan<T>::TryRecv() const {
  return st_->TryRecv();
}

}  // namespace base
