// The contract between the script host and the Lua libraries a script can
// use. A library is installed into one script, reaches that script only
// through its Runtime, and adds members to the script's jov table.
//
//   base::Error Install(lualib::Runtime& rt) override {
//     lua::LState* L = rt.State();
//     rt.Set("sleep", lua::LValue(L->NewFunction(sleep)));
//     return {};
//   }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/overlay/overlay.h"
#include "lua/state.h"
#include "sdk/apitypes/config.h"

namespace internal::script::lualib {

class Runtime;

class Library {
 public:
  virtual ~Library() = default;
  // Installs the library into the script whose runtime is given; called
  // once, on the script's task, before any source of it loads.
  virtual base::Error Install(Runtime& rt) = 0;
};

// A library with background work (timers, child processes) that must end
// with its script. Stop is called at most once per script.
class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual void Stop() = 0;
};

// A wait a library function hands to the host when it suspends the action
// body that called it.
class Suspension {
 public:
  virtual ~Suspension() = default;
  // Blocks until the awaited thing is ready (true) or ctx ends first (false);
  // called once, on a task of its own.
  virtual bool Await(const base::Context& ctx) = 0;
  // The values the suspended call returns to Lua; called at most once, on
  // the script's task, only after Await gave true.
  virtual std::vector<lua::Pinned> Resume(lua::LState* L) = 0;
};

// A suspension that waits for a person: the body's time limit is paused
// while it lasts.
class PersonWait : public Suspension {
 public:
  bool Await(const base::Context& ctx) override = 0;
  std::vector<lua::Pinned> Resume(lua::LState* L) override = 0;
  virtual void WaitsForPerson() = 0;
};

// The services a library gets from its script's host.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs fn as a run of its own under the dispatch limit, with the action
  // context table made for name; on the script's task only. No error when fn
  // ran to its end, the script was stopped or is closing.
  virtual base::Error Call(const lua::LValue& fn, std::string_view name) = 0;
  // The innermost Lua caller that has a file and a line; zero when none has.
  virtual overlay::Source CallSite() = 0;
  virtual bool CanSuspend(lua::LState* L) = 0;
  // Fires once, when the script closes.
  virtual base::SignalView Done() = 0;
  // Pushes nil and the message and returns 2, for the library function to
  // return; while a script loads, also a warning at the call site.
  virtual int Fail(lua::LState* L, std::string_view function, std::string_view message) = 0;
  virtual bool Loading() = 0;
  virtual base::Logger Logger() = 0;
  // Queues fn to run on the script's task; any task, never blocks; dropped
  // when the script closes first.
  virtual void Post(std::move_only_function<void()> fn) = 0;
  // Records a diagnostic while the script loads; ignored afterwards.
  virtual void Report(::sdk::apitypes::ConfigDiagnostic diagnostic) = 0;
  // jov.<name> = value, unless name is taken: then the install fails with
  // "jov.<name> is already set, so a library cannot set it".
  virtual void Set(std::string_view name, const lua::LValue& value) = 0;
  virtual lua::LState* State() = 0;
  // Stops the script with an exit code where it has a stop hook, raising
  // "script stopped" in L; false, doing nothing, where it has none.
  virtual bool Stop(lua::LState* L, int code) = 0;
  virtual int Suspend(lua::LState* L, std::shared_ptr<Suspension> s) = 0;
  // A warning at the call site: a diagnostic while loading, a log record after.
  virtual void Warn(std::string_view message) = 0;
  // Runs fn with the main state under the dispatch limit and the script's
  // stop; on the script's task only.
  virtual base::Error Work(std::function<base::Error(lua::LState*)> fn) = 0;
  // The cancellation context of the work in progress.
  virtual base::Context WorkContext(lua::LState* L) = 0;
};

// The largest duration, what CheckSeconds gives for a span too long to count.
inline constexpr std::chrono::nanoseconds kMaxDuration = std::chrono::nanoseconds::max();

// Reads a time span in seconds: a number, zero or more. A wrong value raises
// "<function>: <argument> must be ..." in L; ok is false only on that path,
// which does not return.
std::pair<std::chrono::nanoseconds, bool> CheckSeconds(lua::LState* L, std::string_view function,
                                                       std::string_view argument, const lua::LValue& value);

// The n-th argument of the running call, or nil when fewer were passed.
lua::LValue OptValue(lua::LState* L, int n);

// Raises err's text as a Lua error with the caller's position.
[[noreturn]] void RaiseContextError(lua::LState* L, const base::Error& err);

}  // namespace internal::script::lualib
