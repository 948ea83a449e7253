#include "sdk/block/actionqueue/actionqueue.h"

#include <algorithm>

namespace sdk::block::actionqueue {

Entry Static(Action a) {
  Entry e;
  e.kind_ = &action::KindOf(a);
  e.ready_.emplace(std::move(a));
  return e;
}

std::optional<Action> Entry::resolve() {
  if (ready_) return std::move(ready_);
  if (build_) return build_();
  return std::nullopt;
}

// ---------------------------------------------------------------- Fifo

Queue::Fifo::~Fifo() {
  for (Chunk* c = head_; c;) {
    Chunk* next = c->next;
    delete c;
    c = next;
  }
  delete spare_;
}

Queue::Item& Queue::Fifo::back() { return tail_->items[last_ - 1]; }

void Queue::Fifo::push_back(Item&& item) {
  if (!tail_ || last_ == kChunkItems) {
    Chunk* c = spare_ ? spare_ : new Chunk;
    spare_ = nullptr;
    if (tail_) {
      tail_->next = c;
    } else {
      head_ = c;
      first_ = 0;
    }
    tail_ = c;
    last_ = 0;
  }
  tail_->items[last_++] = std::move(item);
  ++size_;
}

Queue::Item Queue::Fifo::pop_front() {
  Item out = std::move(head_->items[first_]);
  head_->items[first_] = Item{};
  ++first_;
  --size_;
  if (size_ == 0) {
    // The only chunk left starts over.
    first_ = last_ = 0;
  } else if (first_ == kChunkItems) {
    Chunk* done = head_;
    head_ = done->next;
    first_ = 0;
    done->next = nullptr;
    if (spare_) {
      delete done;
    } else {
      spare_ = done;
    }
  }
  return out;
}

void Queue::Fifo::swap(Fifo& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(first_, other.first_);
  std::swap(last_, other.last_);
  std::swap(size_, other.size_);
  std::swap(spare_, other.spare_);
}

// ---------------------------------------------------------------- Queue

Queue::Queue(size_t limit, base::Logger log) : limit_(std::max<size_t>(limit, 1)), log_(std::move(log)) {}

Queue::~Queue() { Close(); }

void Queue::emit(Entry e, bool latest) {
  bool log_drop = false;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ch_) return;
    size_t waiting = items_.size();
    if (latest && waiting > 0) {
      Item& tail = items_.back();
      if (tail.latest && tail.entry.kind() == e.kind()) {
        std::swap(tail.entry, e);  // the old value is destroyed outside the lock
        return;
      }
    }
    // Nothing waits and nothing is on its way (the sender runs whenever
    // something waits): a receiver waiting already takes a ready action
    // from here, which saves starting the sender for it.
    if (!running_ && e.ready_) {
      base::Error err = ch_->TrySend(std::move(*e.ready_));
      // Taken, or the session closed its end and nobody will take it.
      if (err != base::ErrWouldBlock) return;
    }
    if (waiting >= limit_ && e.kind() != typeid(action::CloseAction)) {
      ++dropped_;
      log_drop = !dropping_;
      dropping_ = true;
    } else {
      if (waiting < limit_) dropping_ = false;
      items_.push_back(Item{std::move(e), latest});
      if (!running_) {
        running_ = true;
        wg_.Add(1);
        start = true;
      }
    }
  }
  if (log_drop) {
    log_.Warn("block action queue is full; dropping actions until it drains",
              base::Field("limit", int64_t(limit_)));
  }
  if (start) base::Go("block-actions", [this] { run(); });
}

void Queue::noteLocked(Target& to) const {
  if (to.generation == generation_) return;
  to.ch = ch_;
  to.ctx = ch_ctx_;
  to.generation = generation_;
}

void Queue::run() {
  {
    Target to;
    for (;;) {
      Entry e;
      {
        // Freed after the lock: a queue that went quiet keeps no chunk of
        // items (4 KiB for each block, which mostly emits nothing for long).
        Fifo spent;
        std::lock_guard lock(mu_);
        if (closed_ || items_.empty()) {
          running_ = false;
          if (items_.empty()) items_.swap(spent);
          break;
        }
        e = std::move(items_.pop_front().entry);
        // Noted with the item, under the same lock; a change after this
        // cancels the noted token, and the send looks again.
        noteLocked(to);
      }
      // Built outside the lock: a builder may emit.
      std::optional<Action> a = e.resolve();
      if (a) send(*a, to);
    }
  }
  wg_.Done();
}

void Queue::send(Action& a, Target& to) {
  for (;;) {
    if (!to.ch) return;
    // A token cancelled already means the emitter moved on while this send
    // was being prepared: look again rather than offer it to the old one.
    if (!to.ctx.IsDone()) {
      // Send hands the action to a receiver that waits already under one
      // lock; only a send that has to wait watches the token.
      base::Error err = to.ch->Send(to.ctx, std::move(a));
      // Taken, or the session closed its end and nobody will take it.
      if (!err || err == base::ErrChanClosed) return;
    }
    // The token was cancelled: the emitter changed or the queue closed.
    std::lock_guard lock(mu_);
    if (closed_) return;
    noteLocked(to);
  }
}

void Queue::SetEmitter(std::optional<base::Chan<Action>> ch) {
  std::lock_guard lock(mu_);
  if (closed_ || ch_ == ch) return;
  ch_cancel_();
  ch_ = std::move(ch);
  ++generation_;
  if (ch_) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ch_ctx_ = std::move(ctx);
    ch_cancel_ = std::move(cancel);
  } else {
    ch_ctx_ = base::Context();
    ch_cancel_ = base::CancelFunc();
  }
}

void Queue::Close() {
  {
    Fifo old;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        ch_cancel_();
        old.swap(items_);
      }
    }
  }
  wg_.Wait();
}

size_t Queue::Waiting() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool Queue::Sending() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t Queue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---------------------------------------------------------------- Throttle

struct Throttle::Impl : std::enable_shared_from_this<Impl> {
  struct Throttled {
    // Unset until an entry of the kind has passed, so a kind's first entry
    // never waits, however the clock's epoch lies.
    std::optional<base::Clock::MonoTime> sent;
    std::optional<Entry> held;
    base::Timer timer;
  };

  Impl(Queue& q, std::chrono::nanoseconds i, base::Clock& c) : queue(&q), interval(i), clock(&c) {}

  void release(std::type_index kind) {
    std::optional<Entry> e;
    std::lock_guard lock(mu);
    if (closed) return;
    auto it = kinds.find(kind);
    if (it == kinds.end() || !it->second.held) return;
    Throttled& k = it->second;
    e = std::move(k.held);
    k = Throttled{};
    k.sent = clock->Monotonic();
    queue->Emit(std::move(*e), Latest());
  }

  std::mutex mu;  // taken before the queue's lock, never after it
  Queue* queue;
  std::chrono::nanoseconds interval;
  base::Clock* clock;
  std::map<std::type_index, Throttled> kinds;
  bool closed = false;
};

Throttle::Throttle(Queue& queue, std::chrono::nanoseconds interval, base::Clock& clock)
    : impl_(std::make_shared<Impl>(queue, interval, clock)) {}

Throttle::~Throttle() { Close(); }

void Throttle::Emit(Entry e) {
  std::type_index kind(e.kind());
  Impl& t = *impl_;
  std::lock_guard lock(t.mu);
  if (t.closed) return;
  Impl::Throttled& k = t.kinds[kind];
  if (k.held) {
    std::swap(*k.held, e);
    return;
  }
  auto now = t.clock->Monotonic();
  if (k.sent) {
    auto remaining = t.interval - (now - *k.sent);
    if (remaining > std::chrono::nanoseconds::zero()) {
      k.held.emplace(std::move(e));
      std::weak_ptr<Impl> weak = impl_;
      k.timer = t.clock->AfterFunc(remaining, [weak, kind] {
        if (auto s = weak.lock()) s->release(kind);
      });
      return;
    }
  }
  k.sent = now;
  t.queue->Emit(std::move(e));
}

void Throttle::Close() {
  std::map<std::type_index, Impl::Throttled> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    for (auto& [kind, k] : impl_->kinds) k.timer.Stop();
    dropped.swap(impl_->kinds);
  }
}

}  // namespace sdk::block::actionqueue
