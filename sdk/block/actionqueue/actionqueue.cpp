#include "sdk/block/actionqueue/actionqueue.h"

#include <algorithm>
#include <iterator>

#include "base/sync/task.h"

namespace sdk::block::actionqueue {
namespace {

// An emptied array up to this size is kept for the next burst; a larger one
// is given back.
constexpr size_t kKeptCapacity = 16;

}  // namespace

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

// ---------------------------------------------------------------- Queue

Queue::Queue(size_t limit, base::Logger log) : limit_(std::max<size_t>(limit, 1)), log_(std::move(log)) {}

Queue::~Queue() { Close(); }

void Queue::emit(Entry e, bool latest) {
  bool log_drop = false;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ch_) return;
    size_t waiting = items_.size() - head_;
    if (latest && waiting > 0) {
      Item& tail = items_.back();
      if (tail.latest && tail.entry.kind() == e.kind()) {
        std::swap(tail.entry, e);  // the old value is destroyed outside the lock
        return;
      }
    }
    if (waiting >= limit_ && e.kind() != typeid(action::CloseAction)) {
      ++dropped_;
      log_drop = !dropping_;
      dropping_ = true;
    } else {
      if (waiting < limit_) dropping_ = false;
      if (head_ > 0 && items_.size() == items_.capacity()) {
        std::move(items_.begin() + std::ptrdiff_t(head_), items_.end(), items_.begin());
        items_.resize(waiting);
        head_ = 0;
      }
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

void Queue::run() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      if (closed_ || head_ == items_.size()) {
        std::vector<Item> old;
        resetLocked(old);
        running_ = false;
        lock.unlock();
        old.clear();
        wg_.Done();
        return;
      }
      e = std::move(items_[head_].entry);
      items_[head_] = Item{};
      ++head_;
    }
    send(std::move(e));
  }
}

void Queue::send(Entry e) {
  std::optional<Action> a = e.resolve();
  if (!a) return;
  for (;;) {
    std::optional<base::Chan<Action>> ch;
    base::Context ctx;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !ch_) return;
      ch = ch_;
      ctx = ch_ctx_;
    }
    // A token cancelled already means the emitter moved on while this send
    // was being prepared: look again rather than offer it to the old one.
    if (ctx.IsDone()) continue;
    // A receiver already waiting takes it at once, without watching the token.
    base::Error err = ch->TrySend(std::move(*a));
    if (err == base::ErrWouldBlock) err = ch->Send(ctx, std::move(*a));
    if (!err) return;
    // The session closed its end: nobody will take this action.
    if (err == base::ErrChanClosed) return;
    // The token was cancelled: the emitter changed or the queue closed.
  }
}

void Queue::SetEmitter(std::optional<base::Chan<Action>> ch) {
  std::lock_guard lock(mu_);
  if (closed_ || ch_ == ch) return;
  ch_cancel_();
  ch_ = std::move(ch);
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
  std::vector<Item> old;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      ch_cancel_();
      resetLocked(old);
    }
  }
  old.clear();
  wg_.Wait();
}

void Queue::resetLocked(std::vector<Item>& out) {
  if (items_.capacity() > kKeptCapacity) {
    out = std::move(items_);
    items_ = std::vector<Item>();
  } else {
    out.reserve(items_.size() - head_);
    std::move(items_.begin() + std::ptrdiff_t(head_), items_.end(), std::back_inserter(out));
    items_.clear();
  }
  head_ = 0;
}

size_t Queue::Waiting() const {
  std::lock_guard lock(mu_);
  return items_.size() - head_;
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
