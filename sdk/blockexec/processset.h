// Several block-server programs started at once, each bound to a value of
// the caller's type (for plug-in loading: the loaded plug-in with its
// control connection and creators), and closed together.
//
//   auto set = blockexec::NewBound<Loaded>([](const base::Context& ctx, const std::shared_ptr<Process>& p)
//                                              -> base::Result<blockexec::Bound<Loaded>> { ... });
//   for (auto& cmd : cmds) set.Add(ctx, cmd, {blockexec::WithPIDValidation(false)});
//   set.Ready().Wait();                 // every start has finished
//   for (Loaded& l : set.Values()) ...; // the successful ones, in Add order
//   base::Error failed = set.Err();     // "blockexec: process 2: ..."
//   base::Error err = set.Close();      // all at once, errors last added first
//
// ProcessSet is a handle: copies share one set, and a default-constructed
// handle is a missing set, which every operation accepts (Add and Err give
// ErrProcessSetClosed, Ready a raised signal, lookups nothing, Remove and
// Close no error).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "sdk/blockexec/blockexec.h"

namespace sdk::blockexec {

// Names one entry of a set: 1, 2, 3 ... in the order of Add, never reused.
using ProcessID = uint64_t;

// What a bind function makes of a started program: the value and how to
// close it (may be empty).
template <class T>
struct Bound {
  T value;
  std::function<base::Error()> close;
};

template <class T>
using BindFunc = std::function<base::Result<Bound<T>>(const base::Context&, const std::shared_ptr<Process>&)>;

inline constexpr base::Sentinel ErrNilBindFunc{"blockexec: process set bind function is nil"};

template <class T>
class ProcessSet {
 public:
  // A missing set; sets are made with NewBound.
  ProcessSet() = default;

  // Registers an entry and starts the program on a task of its own; returns
  // at once. Start and bind failures stay with the entry (ProcessErr, Err).
  base::Result<ProcessID> Add(const base::Context& ctx, std::shared_ptr<base::Cmd> cmd,
                              std::vector<Option> options = {}) const {
    if (!s_) return base::Unexpected(ErrProcessSetClosed);
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Unexpected(ErrProcessSetClosed);
    auto e = std::make_shared<entry>();
    e->id = ++s_->nextID;
    auto [ectx, cancel] = base::WithCancel(ctx);
    e->cancel = cancel;
    s_->entries[e->id] = e;
    s_->order.push_back(e->id);
    base::Go("blockexec set start", [s = s_, e, ectx = ectx, cmd = std::move(cmd), options = std::move(options)]() mutable {
      auto started = Start(ectx, std::move(cmd), std::move(options));
      std::shared_ptr<blockexec::Process> proc;
      std::optional<T> value;
      std::function<base::Error()> closeValue;
      base::Error err;
      if (!started) {
        err = started.error();
      } else {
        proc = *started;
        if (!s->bind) {
          err = ErrNilBindFunc;
        } else if (auto bound = s->bind(ectx, proc)) {
          value.emplace(std::move(bound->value));
          closeValue = std::move(bound->close);
        } else {
          err = bound.error();
        }
      }
      std::lock_guard lock(s->mu);
      e->proc = std::move(proc);
      e->value = std::move(value);
      e->closeValue = std::move(closeValue);
      e->err = err;
      e->ready = true;
      e->done.Close();
      s->resolveWaitersLocked();
    });
    return e->id;
  }

  // Raised when every live entry's start has finished, or the set is closed.
  // Every call gets its own signal.
  base::SignalView Ready() const {
    base::Signal sig;
    if (!s_) {
      sig.Close();
      return sig;
    }
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->readyLocked()) {
      sig.Close();
    } else {
      s_->waiters.push_back(sig);
    }
    return sig;
  }

  // The bound value of a finished, successful entry.
  std::optional<T> Value(ProcessID id) const {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    auto e = s_->findLocked(id);
    if (!e || !e->ready || e->err) return std::nullopt;
    return e->value;
  }

  // The values of the finished, successful entries, in Add order.
  std::vector<T> Values() const {
    std::vector<T> out;
    if (!s_) return out;
    std::lock_guard lock(s_->mu);
    if (s_->closed) return out;
    for (ProcessID id : s_->order) {
      auto e = s_->findLocked(id);
      if (e && e->ready && !e->err && e->value) out.push_back(*e->value);
    }
    return out;
  }

  // The process of a successful entry.
  std::shared_ptr<blockexec::Process> Process(ProcessID id) const {
    if (!s_) return nullptr;
    std::lock_guard lock(s_->mu);
    auto e = s_->findLocked(id);
    if (!e || !e->proc || e->err) return nullptr;
    return e->proc;
  }

  std::vector<std::shared_ptr<blockexec::Process>> Processes() const {
    std::vector<std::shared_ptr<blockexec::Process>> out;
    if (!s_) return out;
    std::lock_guard lock(s_->mu);
    if (s_->closed) return out;
    for (ProcessID id : s_->order) {
      auto e = s_->findLocked(id);
      if (e && e->proc && !e->err) out.push_back(e->proc);
    }
    return out;
  }

  // The entry's start or bind error; nil for an unknown ID or a success.
  base::Error ProcessErr(ProcessID id) const {
    if (!s_) return {};
    std::lock_guard lock(s_->mu);
    auto it = s_->entries.find(id);
    return it == s_->entries.end() ? base::Error() : it->second->err;
  }

  // Every failed entry's error, "blockexec: process %d: %w" each, joined.
  base::Error Err() const {
    if (!s_) return ErrProcessSetClosed;
    std::lock_guard lock(s_->mu);
    if (s_->closed) return ErrProcessSetClosed;
    std::vector<base::Error> errs;
    for (ProcessID id : s_->order) {
      auto e = s_->findLocked(id);
      if (e && e->err) errs.push_back(base::Errorf("blockexec: process {}: {}", id, e->err));
    }
    return base::Join(errs);
  }

  // Takes one entry out: its start is abandoned if it is still waiting for
  // the record, and once the start has finished its value and its process
  // are closed, in that order.
  base::Error Remove(ProcessID id) const {
    if (!s_) return {};
    std::shared_ptr<entry> e;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->entries.find(id);
      if (it == s_->entries.end()) return {};
      e = it->second;
      s_->entries.erase(it);
      s_->order.erase(std::remove(s_->order.begin(), s_->order.end(), id), s_->order.end());
      e->cancel();
      s_->resolveWaitersLocked();
    }
    return closeEntry(*e);
  }

  // Closes every entry, all at the same time, each with its own stop
  // time-out, and returns once all are closed: their errors joined last
  // added first (once; later calls return the first result).
  base::Error Close() const {
    if (!s_) return {};
    std::call_once(s_->closeOnce, [s = s_.get()] {
      std::vector<std::shared_ptr<entry>> entries;
      {
        std::lock_guard lock(s->mu);
        s->closed = true;
        for (auto it = s->order.rbegin(); it != s->order.rend(); ++it) {
          auto e = s->findLocked(*it);
          if (!e) continue;
          e->cancel();
          entries.push_back(std::move(e));
        }
        s->entries.clear();
        s->order.clear();
        for (auto& w : s->waiters) w.Close();
        s->waiters.clear();
      }
      std::vector<std::function<base::Error()>> closers;
      for (auto& e : entries) closers.push_back([e] { return closeEntry(*e); });
      s->closeErr = CloseTogether(std::move(closers));
    });
    return s_->closeErr;
  }

 private:
  template <class U>
  friend ProcessSet<U> NewBound(BindFunc<U> bind);

  struct entry {
    ProcessID id = 0;
    base::CancelFunc cancel;
    base::Signal done;
    bool ready = false;
    std::shared_ptr<blockexec::Process> proc;
    std::optional<T> value;
    std::function<base::Error()> closeValue;
    base::Error err;
  };

  struct state {
    std::mutex mu;
    ProcessID nextID = 0;
    std::vector<ProcessID> order;
    std::map<ProcessID, std::shared_ptr<entry>> entries;
    std::vector<base::Signal> waiters;
    bool closed = false;
    BindFunc<T> bind;
    std::once_flag closeOnce;
    base::Error closeErr;

    std::shared_ptr<entry> findLocked(ProcessID id) const {
      auto it = entries.find(id);
      return it == entries.end() ? nullptr : it->second;
    }
    bool readyLocked() const {
      for (ProcessID id : order) {
        auto e = findLocked(id);
        if (e && !e->ready) return false;
      }
      return true;
    }
    void resolveWaitersLocked() {
      if (waiters.empty() || !(closed || readyLocked())) return;
      for (auto& w : waiters) w.Close();
      waiters.clear();
    }
  };

  // Waits for the entry's start, then closes its value and its process.
  static base::Error closeEntry(entry& e) {
    e.done.Wait();
    base::Error valueErr = e.closeValue ? e.closeValue() : base::Error();
    base::Error procErr = e.proc ? e.proc->Close() : base::Error();
    return base::Join(valueErr, procErr);
  }

  explicit ProcessSet(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// An empty set with its bind function (which may be empty: every start then
// fails with ErrNilBindFunc).
template <class T>
ProcessSet<T> NewBound(BindFunc<T> bind) {
  auto s = std::make_shared<typename ProcessSet<T>::state>();
  s->bind = std::move(bind);
  return ProcessSet<T>(std::move(s));
}

}  // namespace sdk::blockexec
