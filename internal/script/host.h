// The inside of the script host: the state a Script shares with its task,
// the requests of the queue, and the host record that owns the Lua state on
// the script's task.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/keymap/keymap.h"
#include "internal/overlay/overlay.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "lua/state.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/ids.h"

namespace internal::script {

class request {
 public:
  virtual ~request() = default;
  // The request will never run: deliver err to whoever waits for it.
  virtual void cancel(const base::Error& err) = 0;
  // Runs on the script's task.
  virtual void run(luaHost& host) = 0;
};

using requestPtr = std::shared_ptr<request>;

// What a Script shares with its task.
struct scriptCore {
  scriptCore(int queueSize, std::chrono::nanoseconds dispatch, std::chrono::nanoseconds action);

  base::Context rootCtx;
  base::CancelFunc cancel;
  base::Chan<requestPtr> reqs;
  base::Signal done;
  std::chrono::nanoseconds dispatchTimeout;
  std::chrono::nanoseconds actionTimeout;

  std::once_flag closeOnce;
  std::mutex enqueueMu;
  bool closing = false;
  base::WaitGroup enqueueWG;
  // The runtime the libraries were installed with, kept as long as the core.
  std::shared_ptr<lualib::Runtime> runtime;
  // For tests: runs inside an enqueue between the closing check and the push.
  std::function<void()> enqueueHook;

  base::Error enqueue(const base::Context& ctx, requestPtr req);
  base::Error tryEnqueue(const base::Context& ctx, requestPtr req);
  void close();
  // Cancels every request in the queue with "script closed", without waiting.
  void drain();
};

// Moves posted functions into a script's queue without a task per post:
// with nothing pending a post tries the queue at once; otherwise, or when
// the queue is full, it joins one FIFO that at most one feeder task moves
// into the queue as room appears. Nobody who posts ever waits.
class poster : public std::enable_shared_from_this<poster> {
 public:
  explicit poster(std::weak_ptr<scriptCore> core) : core_(std::move(core)) {}
  void post(std::move_only_function<void()> fn);

 private:
  void feed(std::shared_ptr<scriptCore> core);
  std::weak_ptr<scriptCore> core_;
  std::mutex mu_;
  std::deque<requestPtr> pending_;
  bool feeding_ = false;
};

// The context under which one request's Lua work runs, with what releases it.
class executionContext {
 public:
  executionContext() = default;
  executionContext(const executionContext&) = delete;
  executionContext& operator=(const executionContext&) = delete;
  ~executionContext() { close(); }

  const base::Context& context() const { return ctx_; }
  // Removes the root hook, cancels the base, releases the timeout; each at
  // most once.
  void close();

 private:
  friend std::unique_ptr<executionContext> newExecutionContext(const scriptCore& core, const base::Context& ctx,
                                                               std::chrono::nanoseconds limit);
  base::Context ctx_;
  std::optional<base::CancelFunc> cancelTimeout_;
  std::optional<base::CancelFunc> cancelRoot_;
  std::optional<base::AfterFuncHandle> stopRoot_;
};

// Based on the script's root when ctx is the background (or absent), else on
// a child of ctx that also ends when the script closes; under limit when it
// is 1 ns or more.
std::unique_ptr<executionContext> newExecutionContext(const scriptCore& core, const base::Context& ctx,
                                                      std::chrono::nanoseconds limit);

// The error of a failed Lua run: the Lua error's text, unwrapping to the host
// error that was raised as it, if any.
base::Error luaRunError(const lua::ApiError& e);

// One diagnostic read out of a failed load's error text.
struct parsedLuaError {
  std::string File;
  int64_t Line = 0;
  std::string Message;
  bool operator==(const parsedLuaError&) const = default;
};
parsedLuaError parseLuaError(std::string_view chunkName, std::string_view text);

// Facts of one running action invocation.
struct invocation {
  ::sdk::apitypes::ClientID client;
  std::vector<ActionServer> servers;
  std::string server;
  // The last host error raised into Lua during the invocation.
  base::Error raised;
};

// The dispatch being served: the context its Lua code runs under, its event,
// and the two answers, each given once (the first answer wins).
struct activeDispatch {
  base::Context ctx;
  Event event;
  std::optional<base::Chan<bool>> handled;
  std::optional<base::Chan<base::Error>> done;
  invocation* inv = nullptr;
  bool settled = false;
  bool finished = false;

  void settle(bool v);
  void finish(const base::Error& err);
};

// A Lua failure that reads as its message and unwraps to the host error
// raised inside it, so that the error's code and identity survive Lua.
class actionError final : public base::ErrorNode {
 public:
  actionError(std::string message, base::Error cause) : message_(std::move(message)), cause_{std::move(cause)} {}
  std::string message() const override { return message_; }
  std::span<const base::Error> causes() const override {
    return cause_[0] ? std::span<const base::Error>(cause_, 1) : std::span<const base::Error>();
  }

 private:
  std::string message_;
  base::Error cause_[1];
};

// err as an actionError unwrapping to raised when its text still holds
// raised's; otherwise err.
base::Error restoreRaised(const base::Error& err, const base::Error& raised);

// The handler name a script's event name registers under.
base::Result<std::string> parseEventName(std::string_view name);
// The handler names ev answers to, most specific first.
std::vector<std::string> matchingNames(const Event& ev);

// The context and event tables a handler of ev gets (no key prefix).
base::Result<std::pair<lua::Pinned, lua::Pinned>> eventTables(lua::LState* L, const Event& ev);

// What a finished load says the script listens to; built once, then only
// read, from any task.
struct interestMatcher {
  std::set<std::string, std::less<>> names;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> blockByCreator;
  bool allBlockEvents = false;
  std::vector<::sdk::block::input::KeyBinding> keyBindings;

  bool Interested(const Event& ev) const;
};
std::shared_ptr<const interestMatcher> newInterestMatcher(const std::vector<std::string>& names,
                                                          std::vector<::sdk::block::input::KeyBinding> keys);

// The state of one script on its task.
class luaHost {
 public:
  luaHost() = default;
  luaHost(const luaHost&) = delete;
  luaHost& operator=(const luaHost&) = delete;
  ~luaHost();

  lua::LState* state() const { return L.get(); }

  // One guarded run: the only way the script's Lua code runs. Honours the
  // run's limit through its context, and the script's stop.
  base::Error runWithContext(const base::Context& ctx, const std::function<base::Error()>& fn);
  // The stop context of a run, and what releases it.
  std::pair<base::Context, std::function<void()>> stoppable(const base::Context& ctx);

  void prependSourceDir(std::string_view name);
  void installModuleLoader();

  // Load diagnostics.
  overlay::Source callSite();
  void diagnose(const overlay::Source& source, std::string message);
  void warn(const overlay::Source& source, std::string message);
  // While loading an error diagnostic at the call site; once loaded a Lua
  // error. Callers give up on the call either way.
  void rejectArgument(lua::LState* L, std::string message);
  void recordLoadFailure(std::string_view chunkName, const base::Error& err);
  keymap::Layer finishLoading();

  // Installs jov.json, jov.layout (once they exist), then the libraries in
  // order, then the globals; the error is the install error.
  // Makes a new active dispatch current; the function puts the previous one back.
  std::function<void()> beginActiveDispatch(activeDispatch& d);
  // The context table handed to an action's function or a library callback.
  lua::LTable* actionContextTable(const activeDispatch& d, std::string_view origin);
  // Raises err into Lua as its text, remembering it so that the failure can
  // be handed back with err as its cause.
  [[noreturn]] void raise(lua::LState* L, const base::Error& err);

  base::Error installLibraries(const std::vector<std::shared_ptr<lualib::Library>>& libraries,
                               const std::map<std::string, std::string>& globals);

  // One event: its handlers in order, under ctx's limit; answers both
  // channels.
  void Dispatch(const base::Context& ctx, const Event& event, const ::sdk::block::input::KeySequence& prefix,
                base::Chan<bool> handled, base::Chan<base::Error> done);
  bool hasHandlerFor(const Event& event) const;
  // The names that have handlers.
  std::vector<std::string> handlerNames() const;
  void installEvents();
  // Points the interest at this host and installs jov.wait when there is a
  // wait function.
  void installBlocking();

  lua::StatePtr L;
  // Handler functions by normalised name, each in registration order.
  std::map<std::string, std::vector<lua::Pinned>, std::less<>> handlers;
  base::Context rootCtx;
  std::shared_ptr<::sdk::apiclient::Invoker> invoker;
  std::vector<std::string> handlerEvents;
  bool stopped = false;
  std::optional<base::CancelFunc> stopWork;
  base::Error raised;
  std::map<std::string, std::shared_ptr<const ::sdk::block::api::Descriptor>> apis;
  std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics;
  bool loaded = false;
  std::function<base::Error(const base::Context&, requestPtr)> enqueue;
  ModuleRecorder moduleRecorder;
  std::chrono::nanoseconds dispatchTimeout{-1};
  bool moduleLoaderInstalled = false;
  base::Error installErr;
  std::vector<std::shared_ptr<lualib::Stopper>> stoppers;
  base::SignalView doneSignal;
  hostHooks hooks;
  // The collision of the library being installed, if any.
  base::Error setErr;
  std::shared_ptr<poster> posts;
  activeDispatch* active = nullptr;
  // What the libraries reach the script through, for the script's life.
  // Shared with the script's core: a library may still post or read Done
  // from another task after the host is gone, until the Script itself goes.
  std::shared_ptr<lualib::Runtime> runtime;
};

struct luaHostOptions {
  std::shared_ptr<::sdk::apiclient::Invoker> invoker;
  std::map<std::string, std::shared_ptr<const ::sdk::block::api::Descriptor>> apis;
  bool sandbox = true;
  // 0: none.
  size_t memoryLimit = 0;
};

// Makes the Lua state and its host under the script's root context.
std::unique_ptr<luaHost> newLuaHost(const base::Context& ctx, luaHostOptions opts);

// The host of the script whose state L is a thread of.
luaHost* hostOf(lua::LState* L);

// Queues one source's load and waits for its result, the end of ctx or the
// script's end.
base::Result<std::string> loadString(scriptCore& core, const base::Context& ctx, const std::string& name,
                                     const std::string& body, bool trusted, ModuleRecorder recorder,
                                     bool keepResult);

// Test access to a Script's inside.
struct scriptTestAccess {
  static scriptCore& core(Script& s) { return *s.core_; }
};

}  // namespace internal::script
