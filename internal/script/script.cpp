/*
 * Runs a Lua host on a task of its own and feeds it through a bounded queue. NewContext applies
 * the options, starts the task, queues one load request per source and then a finish request, and
 * returns the Script. Later dispatches take the same queue, so loads, the finish and dispatches
 * run one after another in the order queued. A request taken from the queue is either run or
 * cancelled, and answers through its channels both ways. Closing refuses new requests, ends the
 * root context, waits for the task and cancels what is left.
 */
#include "internal/script/script.h"

#include <optional>
#include <tuple>
#include <utility>

#include "base/json/lexical.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "sdk/block/api/spec.h"

namespace internal::script {

namespace {

constexpr int kDefaultQueueSize = 64;

// ---------------------------------------------------------------- requests

struct loadResult {
  std::string result;
  base::Error err;
};

// Loads one source on the script's task and answers once on result, whether it ran, failed or was
// cancelled.
class loadRequest final : public request {
 public:
  base::Context ctx;
  std::string name;
  std::string body;
  bool trusted = false;
  ModuleRecorder recorder;
  bool keepResult = false;
  // Room for one answer, so the task can leave it without waiting, even when the caller has given
  // up because its context ended.
  base::Chan<loadResult> result{1};

  void cancel(const base::Error& err) override {
    (void)result.TrySend(loadResult{.err = err});
    result.Close();
  }

  void run(luaHost& host) override {
    // When installing the libraries failed, sources do not run at all: each load answers with that
    // failure.
    if (host.installErr) {
      (void)result.TrySend(loadResult{.err = host.installErr});
      result.Close();
      return;
    }
    // Cleared first, so an error left by an earlier source cannot be taken for the cause of this
    // one.
    host.raised = {};
    std::string kept;
    base::Error err = host.runWithContext(ctx, [&] { return loadBody(host, kept); });
    // A stop asked for by the script is not a load failure: it is passed on without being recorded
    // and without the name prefix.
    if (err && !base::Is(err, ErrScriptStopped)) {
      host.recordLoadFailure(name, err);
      invocation* inv = host.hooks.run ? host.hooks.runInvocation.get() : nullptr;
      // A standalone run has an invocation of its own that holds the raised error; other loads use
      // the host's. It is cleared after use so that it serves this failure alone.
      base::Error& raised = inv ? inv->raised : host.raised;
      err = restoreRaised(err, raised);
      raised = {};
      if (!name.empty()) err = base::Errorf("{}: {}", name, err);
    }
    (void)result.TrySend(loadResult{.result = std::move(kept), .err = err});
    result.Close();
  }

 private:
  // Has a single exit, so the module recorder is put back after a compile error, a run error and
  // an encoding error alike.
  base::Error loadBody(luaHost& host, std::string& kept) {
    ModuleRecorder before = host.moduleRecorder;
    if (trusted) {
      host.prependSourceDir(name);
      // Modules are recorded just for sources with an absolute name. Others still get their
      // directory added when trusted is set, but leave the recorder as it was.
      if (recorder && !name.empty() && name.front() == '/') {
        host.installModuleLoader();
        host.moduleRecorder = recorder;
      }
    }
    lua::LState* L = host.state();
    base::Error err;
    lua::LFunction* fn = nullptr;
    std::optional<lua::ApiError> compileErr;
    try {
      // Compiling allocates outside any protected call: a source too large
      // for the memory budget fails here.
      std::tie(fn, compileErr) = L->Load(body, name.empty() ? std::string_view("<string>") : std::string_view(name));
    } catch (const std::exception& e) {
      err = base::New(e.what());
    }
    if (err) {
      // Reported below like any failure of the source.
    } else if (compileErr) {
      err = luaRunError(*compileErr);
    } else {
      // A standalone run loads as its own dispatch: its IDs and invocation.
      activeDispatch d{.ctx = L->Context(), .inv = host.hooks.runInvocation.get()};
      // Does nothing unless a standalone run begins a dispatch below, so the call at the end needs
      // no condition.
      std::function<void()> restore = [] {};
      if (host.hooks.run) {
        d.event.SessionID = host.hooks.run->SessionID;
        d.event.BlockID = host.hooks.run->BlockID;
        restore = host.beginActiveDispatch(d);
      }
      // Taken before the function is pushed, so SetTop at the end removes whatever the call left,
      // be it a result or an error value.
      int top = L->GetTop();
      L->Push(lua::LValue(fn));
      // Asking for one result makes Lua supply nil when the source returns nothing, so Get(-1)
      // below has a value to read either way.
      if (auto runErr = L->PCall(0, keepResult ? 1 : 0, nullptr, false)) {
        err = luaRunError(*runErr);
      } else if (keepResult) {
        auto encoded = encodeActionResult(L->Get(-1));
        if (encoded) {
          kept = std::move(*encoded);
        } else {
          // A result that cannot be encoded fails the load, even though the source itself ran to
          // its end.
          err = encoded.error();
        }
      }
      L->SetTop(top);
      restore();
    }
    host.moduleRecorder = std::move(before);
    return err;
  }
};

struct finishResult {
  base::Error installErr;
  keymap::Layer layer;
  std::vector<std::string> handlerEvents;
  scriptInterests interests;
  std::vector<::sdk::apitypes::Action> actions;
};

// Ends loading and carries the outcome back to NewContext. It is queued after the sources, so it
// runs once they have answered.
class finishRequest final : public request {
 public:
  base::Chan<finishResult> result{1};

  void cancel(const base::Error&) override {
    (void)result.TrySend(finishResult{});
    result.Close();
  }

  void run(luaHost& host) override {
    finishResult r;
    if (host.installErr) {
      r.installErr = host.installErr;
    } else {
      // Comes first because it changes the registries and sets loaded; what is read after it
      // describes the host as dispatches will find it.
      r.layer = host.finishLoading();
      r.handlerEvents = host.handlerEvents;
      r.interests = host.Interests();
      r.actions.reserve(host.actions.size());
      for (const actionDefinition& def : host.actions) r.actions.push_back(def.action);
    }
    (void)result.TrySend(std::move(r));
    result.Close();
  }
};

// Carries one event to the host. handled and done are the channels of the caller's DispatchResult,
// and execution holds the context that limits the work.
class dispatchRequest final : public request {
 public:
  std::unique_ptr<executionContext> execution;
  Event event;
  ::sdk::block::input::KeySequence prefix;
  base::Chan<bool> handled;
  base::Chan<base::Error> done;

  // Releases the context first, then answers both channels and closes them, so nobody waits on a
  // dispatch that will not run.
  void cancel(const base::Error& err) override {
    execution->close();
    (void)handled.TrySend(false);
    (void)done.TrySend(err);
    handled.Close();
    done.Close();
  }

  void run(luaHost& host) override {
    host.Dispatch(execution->context(), event, prefix, handled, done, execution.get());
    execution->close();
  }
};

// Gives a dispatch that was never queued the same answer as a cancelled one: not handled, done
// with err, both channels closed.
void failResult(DispatchResult& r, const base::Error& err) {
  (void)r.Handled.TrySend(false);
  (void)r.Done.TrySend(err);
  r.Handled.Close();
  r.Done.Close();
}

// A context without a node has nothing that could cancel it, so newExecutionContext can use the
// root in its place.
bool isBackground(const base::Context& ctx) { return ctx.node() == nullptr; }

// ---------------------------------------------------------------- the task

struct taskSetup {
  std::shared_ptr<scriptCore> core;
  luaHostOptions host;
  std::map<std::string, std::string> globals;
  std::vector<std::shared_ptr<lualib::Library>> libraries;
  hostHooks hooks;
};

// The body of the script's task. The host is created, used and destroyed here, and done closes as
// the very last step, so whoever waits on done knows the host is gone.
void serve(taskSetup setup) {
  scriptCore& core = *setup.core;
  // Read now, because setup.host is moved from on the next line.
  bool sandboxed = setup.host.sandbox;
  std::unique_ptr<luaHost> host = newLuaHost(core.rootCtx, std::move(setup.host));
  host->hooks = std::move(setup.hooks);
  host->dispatchTimeout = core.dispatchTimeout;
  host->clock = core.clock;
  host->doneSignal = core.done;
  // The callbacks hold the core weakly. One that outlives the core gets ErrScriptClosed instead of
  // keeping the core alive.
  std::weak_ptr<scriptCore> weak = setup.core;
  host->enqueue = [weak](const base::Context& ctx, requestPtr req) -> base::Error {
    std::shared_ptr<scriptCore> c = weak.lock();
    if (!c) return ErrScriptClosed;
    return c->enqueue(ctx, std::move(req));
  };
  host->posts = std::make_shared<poster>(weak);
  host->installStop();
  // Done before the libraries are installed and before a source loads, so scripts see the replaced
  // functions from their first line.
  if (!sandboxed) host->overrideStandaloneFunctions();
  host->installBlocking();
  try {
    // A failure is stored and the loop below still starts, because NewContext is waiting for
    // answers. Load and finish requests then report installErr.
    host->installErr = host->installLibraries(setup.libraries, setup.globals);
  } catch (const std::exception& e) {
    // A global too large for the memory budget, or a library's Lua error.
    host->installErr = base::New(e.what());
  }
  core.runtime = host->runtime;

  while (!core.rootCtx.IsDone()) {
    // One wait for a request or the root's end; a request that arrives as
    // the root ends is cancelled with the rest, not run.
    auto req = core.reqs.Recv(core.rootCtx);
    if (!req) break;
    if (core.rootCtx.IsDone()) {
      (*req)->cancel(ErrScriptClosed);
      break;
    }
    (*req)->run(*host);
  }

  // The list is moved out before the walk, so a Stop that changes host->stoppers cannot disturb
  // this loop.
  std::vector<std::shared_ptr<lualib::Stopper>> stoppers = std::exchange(host->stoppers, {});
  for (auto& s : stoppers) s->Stop();
  // Queued resumes are dropped; the bodies they would resume are finished.
  core.drain();
  host->failSuspended();
  host.reset();
  // A second pass answers requests that were queued while the suspended bodies were failed or the
  // host was torn down.
  core.drain();
  core.done.Close();
}

}  // namespace

// ---------------------------------------------------------------- events


// ---------------------------------------------------------------- options

Option WithInvoker(std::shared_ptr<::sdk::apiclient::Invoker> invoker) {
  return [invoker = std::move(invoker)](config& c) { c.Invoker = invoker; };
}
Option WithAPI(std::string ns, const ::sdk::block::api::Descriptor& descriptor) {
  // The descriptor is copied once here, so the caller's object may go away, and configs built with
  // this option share the copy.
  auto d = std::make_shared<const ::sdk::block::api::Descriptor>(descriptor);
  return [ns = std::move(ns), d](config& c) { c.APIs[ns] = d; };
}
Option WithSandbox(bool on) {
  return [on](config& c) {
    c.Sandbox = on;
    // Tells an explicit WithSandbox(false) from no option at all; NewContext turns the sandbox on
    // when this stays false.
    c.SandboxSet = true;
  };
}
Option WithLoadTimeout(std::chrono::nanoseconds d) {
  // Zero counts as not set and selects the default. A negative duration means no limit, since
  // NewContext starts a timer only for positive values.
  return [d](config& c) { c.LoadTimeout = d; };
}
Option WithWait(WaitFunc fn) {
  return [fn = std::move(fn)](config& c) { c.hooks.wait = fn; };
}

Option WithInterest(Interest* interest) {
  // Keeps the bare pointer, so the caller has to keep the object alive for as long as the script
  // may use it.
  return [interest](config& c) { c.hooks.interest = interest; };
}

Option withClock(base::Clock& clock) {
  // Stores the address of the caller's clock, which therefore has to outlive the script.
  return [c = &clock](config& cfg) { cfg.clock = c; };
}

Option WithRunServers(std::shared_ptr<ServerResolver> resolver) {
  return [resolver = std::move(resolver)](config& c) {
    // A null resolver undoes an earlier WithRunServers. Without WithRun the setting has no effect,
    // because NewContext drops it.
    if (!resolver) {
      c.hooks.runServers = nullptr;
      return;
    }
    c.hooks.runServers = std::make_shared<runServers>();
    c.hooks.runServers->resolver = resolver;
  };
}

Option WithDispatchTimeout(std::chrono::nanoseconds d) {
  return [d](config& c) { c.DispatchTimeout = d; };
}
Option WithActionTimeout(std::chrono::nanoseconds d) {
  return [d](config& c) { c.ActionTimeout = d; };
}
Option WithMemoryLimit(int64_t bytes) {
  return [bytes](config& c) { c.MemoryLimit = bytes; };
}
Option WithSource(std::string name, std::string body) {
  // Adds to the list where most options overwrite, so sources load in the order their options were
  // given.
  return [name = std::move(name), body = std::move(body)](config& c) { c.Sources.push_back({name, body}); };
}
Option WithModuleRecorder(ModuleRecorder recorder) {
  return [recorder = std::move(recorder)](config& c) { c.moduleRecorder = recorder; };
}
Option WithGlobalJSON(std::string name, std::string_view raw) {
  return [name = std::move(name), raw = std::string(raw)](config& c) {
    // An empty name or text is ignored without an error. Giving the same name twice keeps the
    // later value.
    if (name.empty() || raw.empty()) return;
    c.JovGlobals[name] = raw;
  };
}
Option WithLibrary(std::shared_ptr<lualib::Library> library) {
  return [library = std::move(library)](config& c) {
    if (library) c.libraries.push_back(library);
  };
}

// ---------------------------------------------------------------- the core

scriptCore::scriptCore(int queueSize, std::chrono::nanoseconds dispatch, std::chrono::nanoseconds action)
    : reqs(static_cast<size_t>(queueSize)), dispatchTimeout(dispatch), actionTimeout(action) {
  // Derived from the background and not from the context given to NewContext, so a script lives on
  // after that context ends and stops when it is closed.
  auto [ctx, cancelRoot] = base::WithCancel(base::Background());
  rootCtx = std::move(ctx);
  cancel = std::move(cancelRoot);
}

// Waits while the queue is full. The wait ends when a slot frees up, when the script's task has
// finished, or when ctx is done.
base::Error scriptCore::enqueue(const base::Context& ctx, requestPtr req) {
  {
    // The check and the count have to share one lock with close(). Once closing is set nobody can
    // add to enqueueWG, so its Wait covers every caller that got past the check.
    std::lock_guard lock(enqueueMu);
    if (closing) return ErrScriptClosed;
    enqueueWG.Add(1);
  }
  struct countOut {
    // Counts the caller out in a destructor, so each return path below releases close().
    base::WaitGroup& wg;
    ~countOut() { wg.Done(); }
  } out{enqueueWG};
  if (enqueueHook) enqueueHook();
  while (true) {
    if (done.IsClosed()) return ErrScriptClosed;
    base::Error err = reqs.TrySend(req);
    if (!err) return {};
    if (err != base::ErrWouldBlock) return ErrScriptClosed;
    // Index 0 means the queue has room, but another caller may take the slot first, so the loop
    // tries the send again instead of assuming it succeeds.
    switch (base::WaitAny({reqs.Writable(), done, ctx})) {
      case 1: return ErrScriptClosed;
      case 2: return ctx.Err();
      default: break;
    }
  }
}

// The variant that does not wait for room: a full queue gives ErrScriptQueueFull at once.
base::Error scriptCore::tryEnqueue(const base::Context& ctx, requestPtr req) {
  {
    std::lock_guard lock(enqueueMu);
    if (closing) return ErrScriptClosed;
    enqueueWG.Add(1);
  }
  struct countOut {
    base::WaitGroup& wg;
    ~countOut() { wg.Done(); }
  } out{enqueueWG};
  if (enqueueHook) enqueueHook();
  if (done.IsClosed()) return ErrScriptClosed;
  if (ctx.IsDone()) return ctx.Err();
  base::Error err = reqs.TrySend(req);
  if (!err) return {};
  // Checked again after the failed send, so a script that closed or a context that ended meanwhile
  // is reported as such and not as a full queue.
  if (done.IsClosed()) return ErrScriptClosed;
  if (ctx.IsDone()) return ctx.Err();
  return ErrScriptQueueFull;
}

void scriptCore::drain() {
  while (true) {
    auto req = reqs.TryRecv();
    if (!req) return;
    (*req)->cancel(ErrScriptClosed);
  }
}

void scriptCore::close() {
  // call_once also makes a second caller wait until the first has finished, so close() returns to
  // everyone with the task ended. The script's own task must not call it, since done.Wait would
  // then wait for itself.
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lock(enqueueMu);
      closing = true;
    }
    // Has to precede the waits. Callers blocked on a full queue are released once the task ends
    // and closes done, and cancelling the root is what ends the task.
    cancel();
    enqueueWG.Wait();
    done.Wait();
    // An enqueue that passed the closing check before it was set may have
    // pushed after the task emptied the queue; nobody would answer it.
    drain();
  });
}

// Builds a context that ends with the caller's context, with the script's root, or after limit. A
// limit below one nanosecond, such as the -1 used without a sandbox, sets no timer.
std::unique_ptr<executionContext> newExecutionContext(const scriptCore& core, const base::Context& ctx,
                                                      std::chrono::nanoseconds limit) {
  auto ec = std::make_unique<executionContext>();
  base::Context base;
  if (isBackground(ctx)) {
    base = core.rootCtx;
  } else {
    auto [child, cancel] = base::WithCancel(ctx);
    base = child;
    ec->cancelRoot_ = cancel;
    // The child already follows the caller's context; this ties it to the root as well, so closing
    // the script ends the work too.
    ec->stopRoot_ = base::AfterFunc(core.rootCtx, [cancel] { cancel(); });
  }
  if (limit >= std::chrono::nanoseconds(1)) {
    auto [timed, release] = base::WithTimeout(base, limit, *core.clock);
    // Keeps the same context without the time limit next to the limited one.
    ec->untimed_ = base;
    ec->ctx_ = timed;
    ec->cancelTimeout_ = release;
  } else {
    ec->ctx_ = base;
  }
  return ec;
}

// May be called more than once, because each member is reset after use. Stopping the root callback
// first keeps a finished execution from staying registered with the root.
void executionContext::close() {
  if (stopRoot_) {
    stopRoot_->Stop();
    stopRoot_.reset();
  }
  if (cancelRoot_) {
    (*cancelRoot_)();
    cancelRoot_.reset();
  }
  if (cancelTimeout_) {
    (*cancelTimeout_)();
    cancelTimeout_.reset();
  }
}

// ---------------------------------------------------------------- Script

Script::Script(PassKey, std::shared_ptr<scriptCore> core) : core_(std::move(core)) {}

// Waits for the task through Close(), so the last reference must not be dropped on the script's
// own task.
Script::~Script() { (void)Close(); }

base::Error Script::Close() {
  core_->close();
  return {};
}

std::chrono::nanoseconds Script::dispatchTimeout() const { return core_->dispatchTimeout; }
std::chrono::nanoseconds Script::actionTimeout() const { return core_->actionTimeout; }

namespace {

std::shared_ptr<dispatchRequest> newDispatchRequest(const scriptCore& core, const base::Context& ctx,
                                                    const Event& event, DispatchResult& r) {
  auto req = std::make_shared<dispatchRequest>();
  req->execution = newExecutionContext(core, ctx, core.dispatchTimeout);
  req->event = event;
  req->handled = r.Handled;
  req->done = r.Done;
  return req;
}

}  // namespace

DispatchResult Script::Dispatch(const base::Context& ctx, const Event& event) {
  return DispatchSequence(ctx, {}, event);
}

// Reports errors through the result and not by a return value: an invalid event or a closed script
// gives Handled false and the error on Done.
DispatchResult Script::DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                        const Event& event) {
  DispatchResult r;
  if (base::Error err = event.Validate()) {
    failResult(r, err);
    return r;
  }
  auto req = newDispatchRequest(*core_, ctx, event, r);
  req->prefix = prefix;
  if (base::Error err = core_->enqueue(ctx, req)) {
    // The request did not reach the queue, so neither run nor cancel will release its context, and
    // it has to be done here.
    req->execution->close();
    failResult(r, err);
  }
  return r;
}

// Unlike Dispatch, returns the error directly and does not wait for room, so the caller can tell a
// full queue from an event that was accepted.
base::Result<DispatchResult> Script::TryDispatch(const base::Context& ctx, const Event& event) {
  if (base::Error err = event.Validate()) return base::Unexpected(err);
  DispatchResult r;
  auto req = newDispatchRequest(*core_, ctx, event, r);
  if (base::Error err = core_->tryEnqueue(ctx, req)) {
    req->execution->close();
    failResult(r, err);
    return base::Unexpected(err);
  }
  return r;
}

// interests_ is set at the end of NewContext; until then the answer is false.
bool Script::Interested(const Event& event) const { return interests_ && interests_->Interested(event); }

bool Script::InterestedInSequence(const ::sdk::block::input::KeySequence& prefix, const Event& event) const {
  if (prefix.empty()) return Interested(event);
  return interests_ && interests_->interestedInSequence(prefix, event);
}

// ---------------------------------------------------------------- loading

base::Result<std::string> loadString(scriptCore& core, const base::Context& ctx, const std::string& name,
                                     const std::string& body, bool trusted, ModuleRecorder recorder,
                                     bool keepResult) {
  auto req = std::make_shared<loadRequest>();
  req->ctx = ctx;
  req->name = name;
  req->body = body;
  req->trusted = trusted;
  req->recorder = std::move(recorder);
  req->keepResult = keepResult;
  // Copied out before the request is moved into the queue, so the answer can still be received
  // here.
  base::Chan<loadResult> result = req->result;
  if (base::Error err = core.enqueue(ctx, std::move(req))) return base::Unexpected(err);
  while (true) {
    switch (base::WaitAny({result.Readable(), ctx, core.done})) {
      case 0: {
        auto r = result.TryRecv();
        if (!r) {
          // Being readable may also mean closed. An empty channel is waited on again, and a closed
          // one without an answer means the script ended.
          if (r.error() == base::ErrWouldBlock) continue;
          return base::Unexpected(ErrScriptClosed);
        }
        if (r->err) return base::Unexpected(r->err);
        return std::move(r->result);
      }
      // The request is not withdrawn. It keeps ctx, and whatever it answers later stays in the
      // channel unread.
      case 1: return base::Unexpected(ctx.Err());
      default: return base::Unexpected(ErrScriptClosed);
    }
  }
}

namespace {

// Keeps the installation failure apart from err, because NewContext reports installErr ahead of a
// failed source and err after it.
struct finished {
  keymap::Layer layer;
  scriptInterests interests;
  base::Error installErr;
  base::Error err;
};

finished finishLoading(scriptCore& core, const base::Context& ctx, keymap::Layer& layer,
                       std::vector<std::string>& handlerEvents, std::vector<::sdk::apitypes::Action>& actions) {
  auto req = std::make_shared<finishRequest>();
  base::Chan<finishResult> result = req->result;
  if (base::Error err = core.enqueue(ctx, std::move(req))) return {.err = err};
  while (true) {
    switch (base::WaitAny({result.Readable(), ctx, core.done})) {
      case 0: {
        auto r = result.TryRecv();
        if (!r) {
          if (r.error() == base::ErrWouldBlock) continue;
          return {.err = ErrScriptClosed};
        }
        if (r->installErr) return {.installErr = r->installErr};
        // Copied and not moved: the Script keeps this one, and the one returned below goes into a
        // LoadError if a source failed.
        layer = r->layer;
        handlerEvents = std::move(r->handlerEvents);
        actions = std::move(r->actions);
        return {.layer = std::move(r->layer), .interests = std::move(r->interests)};
      }
      case 1: return {.err = ctx.Err()};
      default: return {.err = ErrScriptClosed};
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx, std::vector<Option> options) {
  // 1. The options, in order.
  config cfg;
  for (auto& o : options) {
    if (o) o(cfg);
  }
  // 2. The globals must be JSON before anything starts.
  for (const auto& [name, raw] : cfg.JovGlobals) {
    // Runs before the task starts, so returning here leaves nothing to close.
    if (base::json::internal::Validate(raw)) return base::Unexpected(base::Errorf("invalid JSON for jov.{}", name));
  }
  // 3. The settings.
  bool sandbox = cfg.SandboxSet ? cfg.Sandbox : true;
  int queueSize = cfg.QueueSize > 0 ? cfg.QueueSize : kDefaultQueueSize;
  // Without the sandbox the default is -1, meaning no limit. The options override it in both
  // cases.
  std::chrono::nanoseconds def = sandbox ? kSandboxTimeout : std::chrono::nanoseconds(-1);
  std::chrono::nanoseconds dispatch = cfg.DispatchTimeout.count() != 0 ? cfg.DispatchTimeout : def;
  // Falls back to the resolved dispatch limit: with a dispatch timeout of 5 seconds and no action
  // timeout, actions get 5 seconds too.
  std::chrono::nanoseconds action = cfg.ActionTimeout.count() != 0 ? cfg.ActionTimeout : dispatch;
  std::chrono::nanoseconds load = cfg.LoadTimeout.count() != 0 ? cfg.LoadTimeout : def;
  // Without the sandbox the default is -1, which becomes 0 in the host options below. A limit set
  // through the option applies with or without the sandbox.
  int64_t memory = cfg.MemoryLimit != 0 ? cfg.MemoryLimit : (sandbox ? kSandboxMemoryLimit : -1);
  // 4. The root, the queue, the done signal and the record.
  auto core = std::make_shared<scriptCore>(queueSize, dispatch, action);
  if (cfg.clock) core->clock = cfg.clock;
  auto s = std::make_shared<Script>(Script::PassKey(), core);
  // 5. A standalone run's own invocation; only such a run has run servers.
  if (cfg.hooks.run) {
    cfg.hooks.runInvocation = std::make_shared<invocation>();
    cfg.hooks.runInvocation->client = cfg.hooks.run->ClientID;
  } else {
    cfg.hooks.runServers = nullptr;
  }
  // 6. The task.
  taskSetup setup{
      .core = core,
      .host = {.invoker = cfg.Invoker,
               .apis = cfg.APIs,
               .sandbox = sandbox,
               .memoryLimit = memory > 0 ? static_cast<size_t>(memory) : 0},
      .globals = cfg.JovGlobals,
      .libraries = cfg.libraries,
      .hooks = cfg.hooks,
  };
  // From here on the task is running, so the failure paths below close the script before they
  // return.
  base::Go("script", [setup = std::move(setup)]() mutable { serve(std::move(setup)); });
  // 7. The sources, in order; the first failure ends them.
  base::Error loadErr;
  for (size_t i = 0; i < cfg.Sources.size(); ++i) {
    const source& src = cfg.Sources[i];
    base::Context lctx = ctx;
    std::optional<base::CancelFunc> release;
    // Each source gets a timer of its own: with a limit of 2 seconds, three sources may take up to
    // 6 in all.
    if (load > std::chrono::nanoseconds(0)) {
      auto [t, r] = base::WithTimeout(ctx, load);
      lctx = t;
      release = r;
    }
    // Only the last source of a standalone run keeps its result. With a.lua and b.lua that is
    // b.lua, and without a run nothing is kept.
    bool keep = cfg.hooks.run.has_value() && i + 1 == cfg.Sources.size();
    auto r = loadString(*core, lctx, src.Name, src.Body, !sandbox, sandbox ? nullptr : cfg.moduleRecorder, keep);
    if (r) s->result_ = std::move(*r);
    if (!r) {
      base::Error err = r.error();
      // When time ran out but the source failed with some other error, the context's error is
      // reported under the source's name, so callers can recognise a timeout.
      if (lctx.IsDone() && !base::Is(err, lctx.Err())) {
        err = base::Errorf("{}: {}", src.Name.empty() ? std::string("<string>") : src.Name, lctx.Err());
      }
      loadErr = err;
    }
    if (release) (*release)();
    if (loadErr) break;
  }
  // 8. The finish, whether or not a source failed.
  finished f = finishLoading(*core, core->rootCtx, s->layer_, s->handlerEvents_, s->actions_);
  // 9. What to give back.
  if (f.installErr) {
    (void)s->Close();
    return base::Unexpected(f.installErr);
  }
  // Tested after installErr, because a failed installation makes the loads fail too and is the
  // real cause.
  if (loadErr) {
    (void)s->Close();
    return base::Unexpected(base::MakeError<LoadError>(loadErr, std::move(f.layer)));
  }
  if (f.err) {
    (void)s->Close();
    return base::Unexpected(f.err);
  }
  // Reads the keys before f.interests is moved from two lines below.
  s->keyInterests_ = newKeyInterests(f.interests.Keys);
  for (const auto& a : s->actions_) s->actionNames_.insert(a.Name);
  s->interests_ = newInterestMatcher(std::move(f.interests));
  return s;
}

}  // namespace internal::script
