// The inside of the script host: the state a Script shares with its task,
// the requests of the queue, and the host record that owns the Lua state on
// the script's task.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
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
#include "internal/script/keys.h"
#include "sdk/block/input/binding_set.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "lua/state.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/api/spec.h"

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
  // What time limits count on; tests replace it.
  base::Clock* clock = &base::SystemClock();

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
  // The context without the time limit; only when there is a limit.
  const std::optional<base::Context>& untimed() const { return untimed_; }
  // Ends the time limit's own context; the untimed one goes on.
  void releaseLimit() {
    if (cancelTimeout_) (*cancelTimeout_)();
    cancelTimeout_.reset();
  }
  // Removes the root hook, cancels the base, releases the timeout; each at
  // most once.
  void close();

 private:
  friend std::unique_ptr<executionContext> newExecutionContext(const scriptCore& core, const base::Context& ctx,
                                                               std::chrono::nanoseconds limit);
  base::Context ctx_;
  std::optional<base::Context> untimed_;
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
  // The tables jov.server handed out in this invocation, by name.
  std::map<std::string, lua::Pinned, std::less<>> serverTables;
  // The client actions queued so far, in call order.
  std::vector<::sdk::apitypes::ClientAction> queued;
  // The last host error raised into Lua during the invocation.
  base::Error raised;
};

// The servers of a standalone run, resolved on first use and kept for the
// script's life.
struct runServers {
  std::shared_ptr<ServerResolver> resolver;
  std::vector<std::string> names;
  bool listed = false;
  std::vector<ActionServer> servers;
  std::map<std::string, lua::Pinned, std::less<>> helpers;
};

// Which server an API helper calls: the invocation's default (kind 0) or the
// one named (kind 1).
enum class targetKind : uint8_t { byDefault = 0, named = 1 };

// An API helper's target as resolved at one call.
struct resolvedTarget {
  ActionServer server;
  // False: call this script's own server.
  bool chosen = false;
  // The invocation's default server: the event's IDs are filled in.
  bool isDefault = false;
};

// The result of one invocation; exactly one is delivered.
struct invokeResult {
  InvokeOutcome outcome;
  base::Error err;
};

// An invocation waiting in the script's queue.
class invokeRequest final : public request {
 public:
  std::unique_ptr<executionContext> execution;
  InvokeRequest req;
  base::Chan<invokeResult> result{1};

  void cancel(const base::Error& err) override;
  void run(luaHost& host) override;
  // Delivers the one result and releases the execution context.
  void finish(InvokeOutcome outcome, base::Error err);
};

inline constexpr base::Sentinel errUnknownAction{"unknown action"};
inline constexpr base::Sentinel errKeyHandlerQueue{
    "a key handler cannot queue client actions: client actions are returned by an invocation of an action"};
inline constexpr base::Sentinel errQueueDuringRun{"client actions cannot be performed while this script runs"};

// "unknown action" and the quoted name, unwrapping to errUnknownAction.
base::Error unknownActionError(std::string_view name);
// An action's first result as JSON: nothing, nil and true give none.
base::Result<std::string> encodeActionResult(const lua::LValue& value);
// The text of an action's Lua failure, with its position read against the
// action's chunk.
std::string actionErrorMessage(const lua::ApiError& err, const actionDefinition& def);
// The error an invocation reports for a Lua failure of its body.
base::Error invokeError(const base::Context& ctx, std::string_view name, const invocation& inv,
                        const lua::ApiError& err, const actionDefinition& def);
// The method jov.<ns>.<key> calls: the full name first, then the short one;
// empty when there is none.
std::string apiMethodName(std::string_view ns, const std::map<std::string, ::sdk::block::api::MethodDescriptor>& methods,
                          std::string_view key);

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

// One invocation from its start to its one result: it runs on a coroutine
// of its own and may suspend between resumes.
struct body {
  std::string name;
  std::unique_ptr<executionContext> execution;
  base::Chan<invokeResult> result;
  const actionDefinition* definition = nullptr;
  invocation inv;
  activeDispatch active;
  lua::LState* thread = nullptr;
  lua::Pinned threadPin;
  base::Clock* clock = nullptr;
  // The context without the time limit; none when there is no limit.
  std::optional<base::Context> untimed;
  // Cancels the limit set again after a pause.
  std::optional<base::CancelFunc> cancelTimeout;
  // Cancels contexts kept alive for a library over a pause.
  std::function<void()> cancelLent;
  // The time that was left when the limit was paused; 0 when not paused.
  std::chrono::nanoseconds remaining{0};
  // The current context has been handed to a library.
  bool lent = false;
  bool done = false;

  // Delivers the one result; releases the contexts and the coroutine.
  void finish(std::string result, std::vector<::sdk::apitypes::ClientAction> actions, base::Error err);
  void fail(base::Error err) { finish({}, {}, std::move(err)); }
  base::Error contextError(const base::Error& err) const;
  void pauseTimeLimit();
  void resumeTimeLimit();
};

// The coroutines of action bodies and the body being resumed.
struct bodyThreads {
  lua::Pinned loop;
  lua::LState* idle = nullptr;
  lua::Pinned idlePin;
  int created = 0;
  std::shared_ptr<body> running;
  std::shared_ptr<lualib::Suspension> wait;
  bool finished = false;
  std::set<std::shared_ptr<body>> suspended;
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
  // Up to 8 keys are tried one by one; more are held in the set.
  std::vector<::sdk::block::input::KeyBinding> keyBindings;
  ::sdk::block::input::KeyBindingSet keyBindingSet;
  std::map<std::string, std::vector<::sdk::block::input::KeyBinding>, std::less<>> keySequences;

  bool Interested(const Event& ev) const;
  bool interestedInSequence(const ::sdk::block::input::KeySequence& prefix, const Event& ev) const;
};
std::shared_ptr<const interestMatcher> newInterestMatcher(scriptInterests interests);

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
  // execution, when given, is closed before done is answered.
  void Dispatch(const base::Context& ctx, const Event& event, const ::sdk::block::input::KeySequence& prefix,
                base::Chan<bool> handled, base::Chan<base::Error> done, executionContext* execution = nullptr);
  bool hasHandlerFor(const Event& event) const;
  // The names that have handlers.
  std::vector<std::string> handlerNames() const;
  void installEvents();
  // Points the interest at this host and installs jov.wait when there is a
  // wait function.
  void installBlocking();

  // Key bindings, the load's key-map record, modes, listings and actions.
  void installKeys();
  void installModes();
  void installActions();
  void installListings();
  scriptInterests Interests();
  int32_t recordBinding(std::string args, input::KeySequence rest, std::string mode);
  void recordRemoval(const input::KeyBinding& key, const input::KeySequence& rest, std::string action,
                     std::string mode);
  void declareMode(const std::string& name, bool exclusive, const overlay::Source& source);
  // Appends name to modeOrder unless it is there.
  void noteMode(const std::string& name);
  int unbindTable(lua::LState* L, lua::LTable* tbl);
  int unbindMode(const std::string& name);
  lua::LTable* recordTable(lua::LState* L, const luaKeyBinding& b);
  void defineAction(actionDefinition def);
  void installLog(lua::LTable* jov);
  // jov.stop, when the script has a stop hook.
  void installStop();
  // The safer standard functions of a script without the sandbox.
  void overrideStandaloneFunctions();
  // The jov members of invocation and API calls: invoke, the helper set,
  // server and servers, client.queue.
  void installJov();
  void installHelpers(lua::LTable* table, targetKind kind, std::string_view name);
  void installAPIs(lua::LTable* table, targetKind kind, std::string_view name);
  void installBlockAPI(lua::LTable* table, targetKind kind, std::string_view name);
  void installServerFunctions(lua::LTable* table);
  void installClientAPI(lua::LTable* table);
  // A server table: a new table holding a helper set bound to name.
  lua::LTable* newHelpers(targetKind kind, std::string_view name);
  // Raises when the wanted server is not listed.
  resolvedTarget resolveTarget(lua::LState* L, targetKind kind, std::string_view name);
  lua::LValue apiArgs(lua::LState* L, const lua::LValue& args, bool isDefault);
  lua::LTable* blockMethodArgs(lua::LState* L, const lua::LValue& params, bool isDefault);
  // Converts, sends and pushes the two results.
  int callAPI(lua::LState* L, const resolvedTarget& target, std::string_view callName, std::string_view method,
              const lua::LValue& args);
  // Pushes nil and message; while a non-standalone script loads also a
  // warning at the call site.
  int pushCallFailure(lua::LState* L, std::string_view callName, std::string_view message);
  lua::LTable* luaRunServer(lua::LState* L, runServers& rs, std::string_view name);
  // The context a host call made from Lua runs under.
  base::Context callContext();
  base::Result<lua::Pinned> newArgsTable(std::string_view args);
  // Runs a queued invocation on the script's task and delivers its result.
  void startBody(invokeRequest& req);
  // Why a body cannot go on: the script stopped, or the body's context or
  // the script's root ended; none otherwise. Such an end reaches the body as
  // a Lua error or a host exception whose text ("context canceled", raised
  // wherever Lua code was running, even the host's own body loop) would hide
  // the cause that callers test for.
  base::Error interruption(const body& b) const;
  // What a host exception during a body ends it with: its interruption, or
  // else "script panic: ..." with the exception's text.
  base::Error panicError(const body& b, const std::exception& e) const;
  std::pair<lua::LState*, lua::Pinned> getThread();
  void resumeBody(const std::shared_ptr<body>& b, const std::vector<lua::LValue>& values);
  // One resume and its settling; the values to resume with at once when the
  // body's deferred call was answered already.
  std::vector<lua::Pinned> resumeOnce(const std::shared_ptr<body>& b, const std::vector<lua::LValue>& values);
  void scheduleResume(const std::shared_ptr<body>& b, std::shared_ptr<lualib::Suspension> wait);
  // Finishes every body still waiting; once, when the script's task ends.
  void failSuspended();
  bool canSuspend(lua::LState* L) const;
  int suspend(lua::LState* L, std::shared_ptr<lualib::Suspension> wait);
  // Starts a call to another server and suspends the body until its reply.
  int deferCall(lua::LState* L, std::string_view callName, const base::Context& ctx, std::string_view method,
                std::string_view json);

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
  // Every binding while loading; single-key function bindings afterwards.
  luaKeyRegistry<luaKeyBinding> keyBindings;
  luaKeySequences keySequences;
  std::vector<bindRecord> bindRecords;
  std::vector<keymap::Removal> removals;
  std::vector<keymap::Mode> modes;
  std::vector<std::string> modeOrder;
  std::set<std::string, std::less<>> modeOrdered;
  // The records jov.bindings handed out, by identity, to their bindRecord.
  std::map<lua::LTable*, std::pair<lua::Pinned, int32_t>> recordTables;
  std::vector<actionDefinition> actions;
  std::map<std::string, size_t, std::less<>> actionIndex;
  // How many jov.invoke calls are under way.
  int invokeDepth = 0;
  bodyThreads bodies;
  // The invoker seen as a deferred one, when it is one.
  DeferredInvoker* deferredInvoker = nullptr;
  base::Clock* clock = &base::SystemClock();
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

// Time limits on clock instead of the system's; for tests.
Option withClock(base::Clock& clock);

// Test access to a Script's inside.
struct scriptTestAccess {
  static scriptCore& core(Script& s) { return *s.core_; }
};

}  // namespace internal::script
