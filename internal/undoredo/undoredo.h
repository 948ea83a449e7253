// A generic undo and redo manager.
//
// Two stacks of entries; each entry undoes (or redoes) one change and answers
// a T. Entries may carry a display name, a deadline after which they expire,
// tokens by which a set of them is invalidated at once, and a release
// callback that frees what the entry holds when it is thrown away unrun.
// Registrations made while a group, an undo or a redo runs are gathered in a
// frame and folded into one entry.
//
//   auto m = Manager<Landing>::New(WithLimit(32));
//   m->Register([=] { return Reopen(held); }, WithName("Close Pane"),
//               ExpiresAfter(60s), WithTokens(key), WithRelease([=] { Free(held); }));
//   base::Result<Landing> r = m->Undo();
//
// Locks: opMu_ (one undo, redo or group at a time, held while the handler
// runs), then mu_ (short sections only). Release callbacks and the change
// callback always run with neither held, so they may call back in.
// Deadlines are on the clock's monotonic time: a wall-clock jump neither
// expires entries nor keeps them.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"

namespace internal::undoredo {

// The one failure of Undo and Redo when nothing live is there to run.
extern const base::Sentinel ErrNothingToUndo;

// Keep wraps err so that a handler answering it has its entry put back on
// the stack it came from (for a later try) instead of consumed. The caller of
// Undo or Redo receives err itself. Keep of no error is no error.
base::Error Keep(base::Error err);

namespace detail {
// The failure a kept failure wraps, or nullptr when err is not one.
const base::Error* KeptInner(const base::Error& err);
}  // namespace detail

// Token is any equality-comparable value, type-tested: two tokens match when
// they hold the same type and equal values. A default Token is null and is
// refused by Register.
class Token {
 public:
  Token() = default;
  template <class V>
    requires(!std::same_as<std::decay_t<V>, Token> && std::equality_comparable<std::decay_t<V>>)
  explicit Token(V&& v)
      : h_(std::make_shared<const Holder<std::decay_t<V>>>(std::forward<V>(v))) {}

  bool IsNull() const { return h_ == nullptr; }
  friend bool operator==(const Token& a, const Token& b) {
    if (!a.h_ || !b.h_) return a.h_ == b.h_;
    return a.h_->type() == b.h_->type() && a.h_->equals(*b.h_);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& type() const = 0;
    virtual bool equals(const Base& other) const = 0;
  };
  template <class V>
  struct Holder final : Base {
    explicit Holder(V v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(V); }
    bool equals(const Base& other) const override { return value == static_cast<const Holder&>(other).value; }
    V value;
  };
  std::shared_ptr<const Base> h_;
};

// ---------------------------------------------------------------- options

struct Config {
  int64_t limit = 0;                  // most entries per stack; 0 or less: no limit
  std::function<void()> onChange;     // after the visible stacks changed
  base::Clock* clock = nullptr;       // nullptr: the system clock
  base::Logger logger;                // refused registrations are logged here
};
using ManagerOption = std::function<void(Config&)>;

inline ManagerOption WithLimit(int64_t n) {
  return [n](Config& c) { c.limit = n; };
}
inline ManagerOption WithClock(base::Clock& clock) {
  return [&clock](Config& c) { c.clock = &clock; };
}
inline ManagerOption WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](Config& c) { c.logger = logger; };
}
inline ManagerOption WithOnChange(std::function<void()> fn) {
  return [fn = std::move(fn)](Config& c) { c.onChange = fn; };
}

struct EntryConfig {
  std::string name;
  std::chrono::nanoseconds ttl{0};
  std::vector<Token> tokens;
  std::function<void()> release;
};
using EntryOption = std::function<void(EntryConfig&)>;

inline EntryOption WithName(std::string name) {
  return [name = std::move(name)](EntryConfig& c) { c.name = name; };
}
inline EntryOption ExpiresAfter(std::chrono::nanoseconds ttl) {
  return [ttl](EntryConfig& c) { c.ttl = ttl; };
}
template <class... V>
EntryOption WithTokens(V&&... tokens) {
  std::vector<Token> list{Token(std::forward<V>(tokens))...};
  return [list = std::move(list)](EntryConfig& c) { c.tokens.insert(c.tokens.end(), list.begin(), list.end()); };
}
inline EntryOption WithRelease(std::function<void()> fn) {
  return [fn = std::move(fn)](EntryConfig& c) { c.release = fn; };
}

// ---------------------------------------------------------------- manager

template <class T>
class Manager : public std::enable_shared_from_this<Manager<T>> {
  struct PassKey {};

 public:
  using Handler = std::function<base::Result<T>()>;
  using Clock = base::Clock;
  using MonoTime = Clock::MonoTime;

  template <class... O>
  static std::shared_ptr<Manager> New(O&&... options) {
    Config config;
    (std::invoke(std::forward<O>(options), config), ...);
    return std::make_shared<Manager>(PassKey{}, std::move(config));
  }

  Manager(PassKey, Config config)
      : config_(std::move(config)), clock_(config_.clock ? *config_.clock : base::SystemClock()) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() { Close(); }

  template <class... O>
  void Register(Handler handler, O&&... options) {
    EntryConfig cfg;
    (std::invoke(std::forward<O>(options), cfg), ...);
    auto e = std::make_shared<Entry>();
    e->name = std::move(cfg.name);
    e->tokens = std::move(cfg.tokens);
    e->release = std::move(cfg.release);
    e->handler = std::move(handler);
    // A bad registration is the caller's bug, but aborting would take the
    // server down with it: refuse it, free what it holds and say so.
    const char* refusal = nullptr;
    if (!e->handler) {
      refusal = "undoredo: Register called with a nil handler";
    } else if (std::any_of(e->tokens.begin(), e->tokens.end(), [](const Token& t) { return t.IsNull(); })) {
      refusal = "undoredo: entry tokens must be comparable and non-nil";
    }
    if (refusal) {
      config_.logger.Error("internal error", {"error", std::string(refusal)}, {"entry", e->name});
      releaseAll(e);
      return;
    }
    Pending p;
    {
      std::unique_lock l(mu_);
      if (closed_ || suppress_ > 0) {
        l.unlock();
        releaseAll(e);
        return;
      }
      if (cfg.ttl > std::chrono::nanoseconds::zero()) e->deadline = clock_.Monotonic() + cfg.ttl;
      if (frame_) {
        frame_->entries.push_back(std::move(e));
        return;
      }
      undo_.push_back(std::move(e));
      trimLocked(undo_, p);
      clearRedoLocked(p);
      p.changed = true;
      rearmLocked();
    }
    flush(p);
  }

  base::Result<T> Undo() { return exec(kUndo); }
  base::Result<T> Redo() { return exec(kRedo); }

  std::string UndoName() const { return topName(undo_); }
  std::string RedoName() const { return topName(redo_); }
  bool CanUndo() const { return hasLive(undo_); }
  bool CanRedo() const { return hasLive(redo_); }

  // Runs fn so that everything it registers becomes one undo entry.
  base::Error Group(std::string name, const std::function<base::Error()>& fn) {
    {
      std::unique_lock l(mu_);
      if (closed_ || frame_) {
        l.unlock();
        return fn();
      }
    }
    std::unique_lock op(opMu_);
    std::shared_ptr<Frame> f;
    {
      std::unique_lock l(mu_);
      if (closed_ || frame_) {
        l.unlock();
        return fn();
      }
      f = std::make_shared<Frame>();
      f->name = std::move(name);
      f->phase = kGroup;
      f->explicit_ = true;
      frame_ = f;
    }
    base::Error err;
    try {
      err = fn();
    } catch (...) {
      abort(f);
      throw;
    }
    if (err) {
      abort(f);
      return err;
    }
    commit(f);
    return {};
  }

  // Runs fn while every registration, from any task, is released at once.
  base::Error WithoutRegistration(const std::function<base::Error()>& fn) {
    {
      std::lock_guard l(mu_);
      ++suppress_;
    }
    struct Lower {
      Manager* m;
      ~Lower() {
        std::lock_guard l(m->mu_);
        --m->suppress_;
      }
    } lower{this};
    return fn();
  }

  void Invalidate(const Token& token) {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      filterLocked(undo_, token, p);
      filterLocked(redo_, token, p);
      if (frame_) {
        auto& es = frame_->entries;
        std::vector<std::shared_ptr<Entry>> kept;
        for (auto& e : es) {
          if (hasToken(*e, token)) {
            p.discard(std::move(e));
          } else {
            kept.push_back(std::move(e));
          }
        }
        es = std::move(kept);
        if (frame_->running && hasToken(*frame_->running, token)) frame_->dropped = true;
      }
      rearmLocked();
    }
    flush(p);
  }

  void Clear() {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      dropAllLocked(p);
      rearmLocked();
    }
    flush(p);
  }

  void Close() {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      dropAllLocked(p);
      if (timer_) timer_->Stop();
      timerWhen_ = MonoTime{};
    }
    flush(p);
  }

 private:
  enum Phase : uint8_t { kGroup = 0, kUndo = 1, kRedo = 2 };

  struct Entry {
    std::string name;
    MonoTime deadline{};  // zero: never expires
    std::vector<Token> tokens;
    Handler handler;
    std::function<void()> release;
    std::vector<std::shared_ptr<Entry>> members;  // non-empty: a composite
    bool composite() const { return !members.empty(); }
  };
  using List = std::vector<std::shared_ptr<Entry>>;

  struct Frame {
    std::string name;
    Phase phase = kGroup;
    bool explicit_ = false;
    List entries;
    std::shared_ptr<Entry> running;
    bool dropped = false;
  };

  struct Pending {
    List releases;
    bool changed = false;
    void drop(std::shared_ptr<Entry> e) {
      releases.push_back(std::move(e));
      changed = true;
    }
    void discard(std::shared_ptr<Entry> e) { releases.push_back(std::move(e)); }
  };

  base::Result<T> exec(Phase phase) {
    std::unique_lock op(opMu_);
    Pending p;
    std::shared_ptr<Entry> e;
    std::shared_ptr<Frame> f;
    {
      std::unique_lock l(mu_);
      sweepLocked(clock_.Monotonic(), p);
      List& stack = phase == kUndo ? undo_ : redo_;
      if (stack.empty()) {
        rearmLocked();
        l.unlock();
        flush(p);
        return base::Unexpected(ErrNothingToUndo);
      }
      e = std::move(stack.back());
      stack.pop_back();
      p.changed = true;
      f = std::make_shared<Frame>();
      f->name = e->name;
      f->phase = phase;
      f->running = e;
      frame_ = f;
      rearmLocked();
    }
    flush(p);

    base::Result<T> r = base::Unexpected(ErrNothingToUndo);
    try {
      r = run(*e);
    } catch (...) {
      commit(f);
      throw;
    }
    if (!r) {
      base::Error err = r.error();
      if (const base::Error* inner = detail::KeptInner(err)) {
        err = *inner;
        if (!e->composite()) putBack(*f, std::move(e));
      }
      commit(f);
      return base::Unexpected(std::move(err));
    }
    commit(f);
    return r;
  }

  base::Result<T> run(Entry& e) {
    if (!e.composite()) return e.handler();
    base::Result<T> r = base::Unexpected(ErrNothingToUndo);
    for (size_t i = e.members.size(); i-- > 0;) {
      r = run(*e.members[i]);
      if (!r) {
        for (size_t j = i; j-- > 0;) releaseAll(e.members[j]);
        return r;
      }
    }
    return r;
  }

  void commit(const std::shared_ptr<Frame>& f) {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (frame_ == f) frame_ = nullptr;
      std::shared_ptr<Entry> folded = fold(*f);
      if (folded) {
        if (closed_) {
          p.discard(std::move(folded));
        } else {
          switch (f->phase) {
            case kUndo:
              redo_.push_back(std::move(folded));
              trimLocked(redo_, p);
              break;
            case kRedo:
              undo_.push_back(std::move(folded));
              trimLocked(undo_, p);
              break;
            case kGroup:
              undo_.push_back(std::move(folded));
              trimLocked(undo_, p);
              clearRedoLocked(p);
              break;
          }
          p.changed = true;
        }
      }
      rearmLocked();
    }
    flush(p);
  }

  static std::shared_ptr<Entry> fold(Frame& f) {
    if (f.entries.empty()) return nullptr;
    if (f.entries.size() == 1) {
      auto e = std::move(f.entries.front());
      f.entries.clear();
      if (f.explicit_ && !f.name.empty()) e->name = f.name;
      return e;
    }
    auto c = std::make_shared<Entry>();
    c->name = f.name;
    for (auto& m : f.entries) {
      if (m->deadline != MonoTime{} && (c->deadline == MonoTime{} || m->deadline < c->deadline)) {
        c->deadline = m->deadline;
      }
    }
    c->members = std::move(f.entries);
    f.entries.clear();
    return c;
  }

  void abort(const std::shared_ptr<Frame>& f) {
    List taken;
    {
      std::lock_guard l(mu_);
      if (frame_ == f) frame_ = nullptr;
      taken = std::move(f->entries);
      f->entries.clear();
    }
    for (auto& e : taken) releaseAll(e);
  }

  void putBack(const Frame& f, std::shared_ptr<Entry> e) {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (closed_ || f.dropped) {
        p.discard(std::move(e));
      } else {
        (f.phase == kRedo ? redo_ : undo_).push_back(std::move(e));
        rearmLocked();
        p.changed = true;
      }
    }
    flush(p);
  }

  void expire() {
    Pending p;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      sweepLocked(clock_.Monotonic(), p);
      timerWhen_ = MonoTime{};
      rearmLocked();
    }
    flush(p);
  }

  // ------------------------------------------------ under mu_

  void trimLocked(List& stack, Pending& p) {
    if (config_.limit <= 0) return;
    size_t limit = static_cast<size_t>(config_.limit);
    if (stack.size() <= limit) return;
    size_t n = stack.size() - limit;
    for (size_t i = 0; i < n; ++i) p.drop(std::move(stack[i]));
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void clearRedoLocked(Pending& p) {
    for (auto& e : redo_) p.drop(std::move(e));
    redo_.clear();
  }

  void dropAllLocked(Pending& p) {
    for (auto& e : undo_) p.drop(std::move(e));
    for (auto& e : redo_) p.drop(std::move(e));
    undo_.clear();
    redo_.clear();
  }

  void filterLocked(List& stack, const Token& token, Pending& p) {
    List kept;
    for (auto& e : stack) {
      if (hasToken(*e, token)) {
        p.drop(std::move(e));
      } else {
        kept.push_back(std::move(e));
      }
    }
    stack = std::move(kept);
  }

  static bool expired(const Entry& e, MonoTime now) { return e.deadline != MonoTime{} && e.deadline <= now; }

  void sweepLocked(MonoTime now, Pending& p) {
    for (List* stack : {&undo_, &redo_}) {
      List kept;
      for (auto& e : *stack) {
        if (expired(*e, now)) {
          p.drop(std::move(e));
        } else {
          kept.push_back(std::move(e));
        }
      }
      *stack = std::move(kept);
    }
  }

  void rearmLocked() {
    if (closed_) return;
    MonoTime earliest{};
    for (const List* stack : {&undo_, &redo_}) {
      for (const auto& e : *stack) {
        if (e->deadline != MonoTime{} && (earliest == MonoTime{} || e->deadline < earliest)) earliest = e->deadline;
      }
    }
    if (earliest == timerWhen_) return;
    timerWhen_ = earliest;
    if (earliest == MonoTime{}) {
      if (timer_) timer_->Stop();
      return;
    }
    auto delay = std::max(std::chrono::nanoseconds::zero(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - clock_.Monotonic()));
    if (timer_) {
      timer_->Reset(delay);
    } else {
      std::weak_ptr<Manager> weak = this->weak_from_this();
      timer_ = clock_.AfterFunc(delay, [weak] {
        if (auto m = weak.lock()) m->expire();
      });
    }
  }

  const Entry* liveTopLocked(const List& stack) const {
    MonoTime now = clock_.Monotonic();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (!expired(**it, now)) return it->get();
    }
    return nullptr;
  }
  std::string topName(const List& stack) const {
    std::lock_guard l(mu_);
    const Entry* e = liveTopLocked(stack);
    return e ? e->name : std::string();
  }
  bool hasLive(const List& stack) const {
    std::lock_guard l(mu_);
    return liveTopLocked(stack) != nullptr;
  }

  // ------------------------------------------------ no lock held

  // Composites nest as undo and redo fold frames into frames, so these walk
  // with a stack of their own rather than recursing.
  static bool hasToken(const Entry& root, const Token& token) {
    std::vector<const Entry*> todo{&root};
    while (!todo.empty()) {
      const Entry* e = todo.back();
      todo.pop_back();
      if (e->composite()) {
        for (const auto& m : e->members) todo.push_back(m.get());
      } else if (std::find(e->tokens.begin(), e->tokens.end(), token) != e->tokens.end()) {
        return true;
      }
    }
    return false;
  }

  // Releases a plain entry, or a composite's members in registration order.
  static void releaseAll(const std::shared_ptr<Entry>& root) {
    std::vector<const Entry*> todo{root.get()};
    while (!todo.empty()) {
      const Entry* e = todo.back();
      todo.pop_back();
      if (e->composite()) {
        for (auto it = e->members.rbegin(); it != e->members.rend(); ++it) todo.push_back(it->get());
      } else if (e->release) {
        e->release();
      }
    }
  }

  void flush(Pending& p) {
    for (auto& e : p.releases) releaseAll(e);
    p.releases.clear();
    if (p.changed && config_.onChange) config_.onChange();
  }

  const Config config_;
  Clock& clock_;
  std::mutex opMu_;
  mutable std::mutex mu_;
  List undo_;
  List redo_;
  std::shared_ptr<Frame> frame_;
  int64_t suppress_ = 0;
  bool closed_ = false;
  std::optional<base::Timer> timer_;
  MonoTime timerWhen_{};
};

}  // namespace internal::undoredo
