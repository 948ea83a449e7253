// A block's own actions, queued in front of the session's emitter queue.
//
// The queue a session hands a block is unbuffered: a send waits until the
// session takes the action. Queue accepts actions at any time without
// blocking, keeps them in order and sends them from a task of its own; it
// lets an action count only as the newest of its kind (Latest), builds an
// action at sending time (Func), and follows the emitter when the session
// replaces it. Throttle lets at most one action of a kind through per
// interval and holds back the newest of the others.
//
//   actionqueue::Queue q;                       // in the block
//   q.SetEmitter(ch);                           // from the block's SetEmitter
//   q.Emit(actionqueue::Static(action::CheckpointAction{}), actionqueue::Latest());
//   q.Emit(actionqueue::Func<action::EventAction<Title>>([this] { return titleEvent(); }));
//   q.Close();                                  // in the block's Close
//
// What is emitted while there is no emitter is dropped, so a block emits its
// current state again after SetEmitter. The number of waiting actions is
// bounded (1024 unless set otherwise): once full, an entry that would merge
// into the tail still does, a CloseAction is always kept, and anything else is
// dropped, counted and reported in the log once per burst. A program that
// floods its terminal with notifications thus costs bounded memory.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "sdk/block/action/action.h"

namespace sdk::block::actionqueue {

using action::Action;

// Entry is one thing to send: a ready action, or a builder that makes the
// action when its turn comes. Its kind is the ready action's own type, or
// the builder's declared type.
class Entry {
 public:
  // An entry that sends nothing.
  Entry() = default;
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) noexcept = default;

  const std::type_info& kind() const { return *kind_; }

 private:
  template <class T, class F>
  friend Entry Func(F&& fn);
  friend Entry Static(Action a);
  friend class Queue;

  // The action to send now; none when a builder builds nothing.
  std::optional<Action> resolve();

  std::optional<Action> ready_;
  std::move_only_function<std::optional<Action>()> build_;
  const std::type_info* kind_ = &typeid(void);
};

// Static wraps a ready action.
Entry Static(Action a);

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
Action ToAction(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::derived_from<U, Action>) {
    return static_cast<Action&&>(v);
  } else {
    return Action(std::forward<T>(v));
  }
}
}  // namespace detail

// Func wraps a builder of declared kind T: fn() returns a T, or an optional
// T where none means nothing to send. T is an action record, an
// EventAction<P>, Action, or a kind of a block's own derived from Action.
// The entry's kind is T's, whatever fn returns, and equals the kind of a
// ready action of type T.
template <class T, class F>
Entry Func(F&& fn) {
  Entry e;
  e.kind_ = &typeid(T);
  e.build_ = [f = std::forward<F>(fn)]() mutable -> std::optional<Action> {
    auto out = f();
    if constexpr (detail::kIsOptional<decltype(out)>) {
      if (!out) return std::nullopt;
      return detail::ToAction(static_cast<T&&>(*out));
    } else {
      return detail::ToAction(static_cast<T&&>(out));
    }
  };
  return e;
}

struct Option {
  bool latest = false;
};

// Latest marks an entry as one of which only the newest counts: it replaces
// a waiting latest entry of the same kind at the queue's tail.
inline Option Latest() { return Option{true}; }

class Queue {
 public:
  static constexpr size_t kDefaultLimit = 1024;

  Queue() : Queue(kDefaultLimit) {}
  // limit: the most entries that wait at once (0 counts as 1); the logger
  // hears of dropped bursts.
  explicit Queue(size_t limit, base::Logger log = base::Logger());
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  // Queues the entry; never waits but for the queue's lock (and, when
  // nothing waits, the emitter's, to hand a ready action to a receiver that
  // is waiting already). Dropped when the queue is closed or has no emitter.
  template <class... O>
    requires(std::same_as<O, Option> && ...)
  void Emit(Entry e, O... opts) {
    emit(std::move(e), (false || ... || opts.latest));
  }

  // Replaces the emitter (none: drop what waits and what is emitted). A send
  // waiting on the old emitter moves to the new one.
  void SetEmitter(std::optional<base::Chan<Action>> ch);

  // Drops what waits, stops the sender and returns once it has ended; after
  // that nothing more reaches the emitter. Must not be called from a builder.
  void Close();

  // Entries waiting now, and entries dropped so far because the queue was full.
  size_t Waiting() const;
  uint64_t Dropped() const;
  // Whether the sender task runs: something waits or is being sent.
  bool Sending() const;

 private:
  struct Item {
    Entry entry;
    bool latest = false;
  };

  // The waiting items in order, kept in small fixed-size chunks: growing
  // moves no item, and a burst's memory is taken and given back in pieces
  // that the allocator keeps at hand, not in one large block.
  class Fifo {
   public:
    Fifo() = default;
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Item& back();
    void push_back(Item&& item);
    Item pop_front();
    // Exchanges the contents, so a whole queue can be destroyed outside the
    // lock.
    void swap(Fifo& other) noexcept;

   private:
    static constexpr size_t kChunkItems = 8;
    struct Chunk {
      Item items[kChunkItems];
      Chunk* next = nullptr;
    };

    Chunk* head_ = nullptr;  // the oldest item is head_->items[first_]
    Chunk* tail_ = nullptr;  // the newest is tail_->items[last_ - 1]
    size_t first_ = 0;
    size_t last_ = 0;
    size_t size_ = 0;
    Chunk* spare_ = nullptr;  // one emptied chunk kept for the next push
  };

  // The emitter as the sender last saw it.
  struct Target {
    std::optional<base::Chan<Action>> ch;
    base::Context ctx;
    uint64_t generation = 0;
  };

  void emit(Entry e, bool latest);
  void run();
  void send(Action& a, Target& to);
  // Brings to up to date with the emitter; copies only when it changed.
  void noteLocked(Target& to) const;

  mutable std::mutex mu_;
  std::optional<base::Chan<Action>> ch_;
  base::Context ch_ctx_;
  base::CancelFunc ch_cancel_;
  uint64_t generation_ = 1;  // changes with the emitter
  bool closed_ = false;
  Fifo items_;
  bool running_ = false;
  size_t limit_;
  uint64_t dropped_ = 0;
  bool dropping_ = false;  // in a burst of drops, already logged
  base::Logger log_;
  base::WaitGroup wg_;
};

// Throttle passes at most one entry of each kind per interval to its queue
// and holds back the newest of the others until the interval has passed. An
// interval of zero or less passes everything at once. Closing it drops what
// it holds; the queue stays open.
class Throttle {
 public:
  Throttle(Queue& queue, std::chrono::nanoseconds interval, base::Clock& clock = base::SystemClock());
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;
  ~Throttle();

  void Emit(Entry e);
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sdk::block::actionqueue
