// Action bodies: each invocation runs on a coroutine of the script's state
// through one small Lua loop, so that a finished body leaves its coroutine
// for the next; a body may suspend on something slow (another server's
// reply, a person's answer) while the script's task serves other requests.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/script/host.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"

namespace internal::script {

namespace {

constexpr std::string_view kBodyLoop =
    "local yield = ...\nreturn function(run, ctx, args)\n  while true do\n    run, ctx, args = yield(run(ctx, "
    "args))\n  end\nend";

// The loop's yield: the body's function has returned; its results go out.
int bodyLoopYield(lua::LState* L) {
  luaHost* h = hostOf(L);
  h->bodies.finished = true;
  std::vector<lua::LValue> values;
  for (int i = 1; i <= L->GetTop(); i++) values.push_back(L->Get(i));
  return L->Yield(values);
}

class resumeRequest final : public request {
 public:
  std::shared_ptr<body> b;
  std::shared_ptr<lualib::Suspension> wait;
  bool expired = false;

  void cancel(const base::Error&) override {}

  void run(luaHost& host) override {
    host.bodies.suspended.erase(b);
    if (b->done) return;
    try {
      if (expired) return b->fail(b->contextError(b->active.ctx.Err()));
      b->resumeTimeLimit();
      std::vector<lua::Pinned> pinned = wait->Resume(host.state());
      std::vector<lua::LValue> values;
      for (const auto& p : pinned) values.push_back(p.get());
      host.resumeBody(b, values);
    } catch (const std::exception& e) {
      b->fail(host.panicError(*b, e));
    }
  }
};

// A deferred API call's reply, awaited off the script's task.
class replySuspension final : public lualib::Suspension {
 public:
  explicit replySuspension(base::Chan<Reply> wait) : wait_(std::move(wait)) {}

  // Takes the reply when it is already there, so that the body goes on
  // without a task and a trip through the queue.
  bool ready() {
    auto r = wait_.TryRecv();
    if (!r) return false;
    reply_ = std::move(*r);
    return true;
  }

  bool Await(const base::Context& ctx) override {
    while (true) {
      if (auto r = wait_.TryRecv()) {
        reply_ = std::move(*r);
        return true;
      } else if (r.error() != base::ErrWouldBlock) {
        reply_.Err = base::New("the call ended without a reply");
        return true;
      }
      if (base::WaitAny({wait_.Readable(), ctx}) == 1) return false;
    }
  }

  std::vector<lua::Pinned> Resume(lua::LState* L) override {
    std::vector<lua::Pinned> out;
    if (reply_.Err) {
      out.emplace_back(L->G, lua::LNil);
      out.emplace_back(L->G, lua::LValue(L->NewString(reply_.Err.message())));
      return out;
    }
    auto v = luajson::ToLua(L, reply_.Result);
    if (!v) {
      out.emplace_back(L->G, lua::LNil);
      out.emplace_back(L->G, lua::LValue(L->NewString(v.error().message())));
      return out;
    }
    out.push_back(*v);
    out.emplace_back(L->G, lua::LNil);
    return out;
  }

 private:
  base::Chan<Reply> wait_;
  Reply reply_;
};

}  // namespace

// ---------------------------------------------------------------- body

void body::finish(std::string resultJSON, std::vector<::sdk::apitypes::ClientAction> queued, base::Error err) {
  if (done) return;
  done = true;
  if (cancelTimeout) (*cancelTimeout)();
  if (execution) execution->close();
  if (cancelLent) cancelLent();
  invokeResult r;
  if (err) {
    r.err = std::move(err);
  } else {
    r.outcome = {.Result = std::move(resultJSON), .ClientActions = std::move(queued)};
  }
  (void)result.TrySend(std::move(r));
  result.Close();
  // Pins belong to the script's task: gone here, not wherever the last
  // reference to the body ends.
  threadPin = lua::Pinned();
  thread = nullptr;
  inv.serverTables.clear();
}

base::Error body::contextError(const base::Error& err) const {
  return base::Errorf("action {}: {}", base::Quote(name), err);
}

void body::pauseTimeLimit() {
  if (!untimed) return;
  std::optional<base::Clock::WallTime> deadline = active.ctx.Deadline();
  if (!deadline) return;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock->Now());
  if (left <= std::chrono::nanoseconds(0)) return;
  std::optional<base::CancelFunc> limit = cancelTimeout;
  if (!lent) {
    if (limit) {
      (*limit)();
    } else {
      execution->releaseLimit();
    }
  } else if (!cancelLent) {
    // A library may still use the lent context: it runs on to its own
    // deadline or the body's end, and the body goes on under a child of the
    // untimed context that the end cancels too.
    auto [child, cancelChild] = base::WithCancel(*untimed);
    untimed = child;
    base::CancelFunc lentCancel;
    bool haveLent = false;
    if (limit) {
      lentCancel = *limit;
      haveLent = true;
    }
    executionContext* ec = execution.get();
    cancelLent = [cancelChild, lentCancel, haveLent, ec] {
      cancelChild();
      if (haveLent) {
        lentCancel();
      } else {
        ec->releaseLimit();
      }
    };
  }
  lent = false;
  active.ctx = *untimed;
  cancelTimeout.reset();
  remaining = left;
}

void body::resumeTimeLimit() {
  if (remaining == std::chrono::nanoseconds(0) || !untimed) return;
  auto [timed, cancel] = base::WithTimeout(*untimed, remaining, *clock);
  active.ctx = timed;
  cancelTimeout = cancel;
  remaining = std::chrono::nanoseconds(0);
}

// ---------------------------------------------------------------- host

std::pair<lua::LState*, lua::Pinned> luaHost::getThread() {
  lua::LState* Ls = L.get();
  if (bodies.idle) {
    lua::LState* th = std::exchange(bodies.idle, nullptr);
    lua::Pinned pin = bodies.idlePin;
    bodies.idlePin = lua::Pinned();
    return {th, pin};
  }
  if (bodies.loop.get().IsNil()) {
    auto [chunk, err] = Ls->Load(kBodyLoop, "<jov body loop>");
    if (err) throw std::runtime_error("script: compiling the body loop: " + err->ObjectText);
    int top = Ls->GetTop();
    Ls->Push(lua::LValue(chunk));
    Ls->Push(lua::LValue(Ls->NewFunction(bodyLoopYield)));
    Ls->Call(1, 1);
    bodies.loop = lua::Pinned(Ls->G, Ls->Get(-1));
    Ls->SetTop(top);
  }
  auto [th, cancel] = Ls->NewThread();
  lua::Pinned pin(Ls->G, lua::LValue(th));
  if (cancel) (*cancel)();
  bodies.created++;
  return {th, pin};
}

void luaHost::startBody(invokeRequest& r) {
  auto b = std::make_shared<body>();
  b->name = r.req.Name;
  b->execution = std::move(r.execution);
  b->result = r.result;
  b->clock = clock;
  b->untimed = b->execution->untimed();
  try {
    auto it = actionIndex.find(b->name);
    if (it == actionIndex.end()) return b->fail(unknownActionError(b->name));
    b->definition = &actions[it->second];
    b->inv = invocation{.client = r.req.ClientID, .servers = r.req.Servers, .server = r.req.Server};
    b->active.ctx = b->execution->context();
    b->active.event.Source = "action";
    b->active.event.Type = b->name;
    b->active.event.SessionID = r.req.SessionID;
    b->active.event.BlockID = r.req.BlockID;
    b->active.inv = &b->inv;
    auto args = newArgsTable(r.req.Args);
    if (!args) return b->fail(base::Errorf("action {}: {}", base::Quote(b->name), args.error()));
    lua::Pinned ctxTable(L->G, lua::LValue(actionContextTable(b->active, String(r.req.Origin))));
    auto [th, pin] = getThread();
    b->thread = th;
    b->threadPin = pin;
    resumeBody(b, {b->definition->run.get(), ctxTable.get(), args->get()});
  } catch (const std::exception& e) {
    b->fail(panicError(*b, e));
  }
}

base::Error luaHost::interruption(const body& b) const {
  if (stopped) return ErrScriptStopped;
  if (b.active.ctx.IsDone()) return b.contextError(b.active.ctx.Err());
  if (b.execution && b.execution->context().IsDone()) return b.contextError(b.execution->context().Err());
  if (rootCtx.IsDone()) return b.contextError(rootCtx.Err());
  return {};
}

base::Error luaHost::panicError(const body& b, const std::exception& e) const {
  if (base::Error err = interruption(b)) return err;
  return base::New(std::string("script panic: ") + e.what());
}

void luaHost::resumeBody(const std::shared_ptr<body>& b, const std::vector<lua::LValue>& values) {
  std::vector<lua::Pinned> next = resumeOnce(b, values);
  // A deferred call answered before the body yielded continues at once.
  while (!next.empty()) {
    std::vector<lua::LValue> again;
    for (const auto& p : next) again.push_back(p.get());
    next = resumeOnce(b, again);
  }
}

std::vector<lua::Pinned> luaHost::resumeOnce(const std::shared_ptr<body>& b, const std::vector<lua::LValue>& values) {
  // 1. A stopped script runs nothing more.
  if (stopped) {
    b->fail(ErrScriptStopped);
    return {};
  }
  // 2. The running body.
  std::function<void()> restoreActive = beginActiveDispatch(b->active);
  bodies.running = b;
  bodies.finished = false;
  bodies.wait = nullptr;
  struct settleOnExit {
    luaHost& h;
    std::function<void()>& restore;
    ~settleOnExit() {
      restore();
      h.bodies.running = nullptr;
      h.bodies.wait = nullptr;
    }
  } always{*this, restoreActive};
  // 3. The coroutine checks the body's context, which stopping the script
  // cancels.
  auto [runCtx, release] = stoppable(b->active.ctx);
  lua::LState* th = b->thread;
  th->SetContext(runCtx);
  // 4. The resume; the loop hands the values to the action's function.
  std::vector<lua::LValue> args = values;
  lua::ResumeResult res;
  {
    lua::Pinned loop = bodies.loop;
    std::vector<lua::Pinned> keep;
    for (const auto& v : values) keep.emplace_back(L->G, v);
    res = L->Resume(th, loop.get().AsFunction(), args);
  }
  // 5.
  release();
  th->SetContext(rootCtx);
  std::shared_ptr<lualib::Suspension> wait = std::move(bodies.wait);
  // 6. What happened.
  if (stopped) {
    b->fail(ErrScriptStopped);
    return {};
  }
  if (res.State == lua::ResumeFailed) {
    // A failure once the body's context or the script's has ended is that
    // end, whatever text it reached Lua as.
    if (base::Error ended = interruption(*b)) {
      b->fail(std::move(ended));
      return {};
    }
    const lua::ApiError& err = res.Err ? *res.Err : lua::ApiError{};
    b->fail(invokeError(b->active.ctx, b->name, b->inv, err, *b->definition));
    return {};
  }
  if (wait) {
    auto* reply = dynamic_cast<replySuspension*>(wait.get());
    if (reply && reply->ready()) return reply->Resume(L.get());
    scheduleResume(b, std::move(wait));
    return {};
  }
  if (bodies.finished) {
    if (!bodies.idle) {
      bodies.idle = th;
      bodies.idlePin = b->threadPin;
    }
    lua::LValue first = res.Values.empty() ? lua::LNil : res.Values[0].get();
    auto encoded = encodeActionResult(first);
    if (!encoded) {
      b->fail(base::Errorf("action {}: {}", base::Quote(b->name), encoded.error()));
    } else {
      b->finish(std::move(*encoded), std::move(b->inv.queued), {});
    }
    return {};
  }
  b->fail(base::Errorf("action {}: the body yielded outside a coroutine", base::Quote(b->name)));
  return {};
}

void luaHost::scheduleResume(const std::shared_ptr<body>& b, std::shared_ptr<lualib::Suspension> wait) {
  bodies.suspended.insert(b);
  if (dynamic_cast<lualib::PersonWait*>(wait.get()) != nullptr) b->pauseTimeLimit();
  base::Context ctx = b->active.ctx;
  auto enqueueFn = enqueue;
  base::Go("script-suspension", [b, wait = std::move(wait), ctx, enqueueFn] {
    bool ready = wait->Await(ctx);
    auto req = std::make_shared<resumeRequest>();
    req->b = b;
    req->wait = wait;
    req->expired = !ready;
    // A closed script drops it; its body is finished at the script's end.
    if (enqueueFn) (void)enqueueFn(base::Background(), std::move(req));
  });
}

void luaHost::failSuspended() {
  std::set<std::shared_ptr<body>> waiting = std::exchange(bodies.suspended, {});
  for (const auto& b : waiting) {
    if (b->active.ctx.IsDone()) {
      b->fail(b->contextError(b->active.ctx.Err()));
    } else if (rootCtx.IsDone()) {
      b->fail(b->contextError(rootCtx.Err()));
    } else {
      b->fail(ErrScriptClosed);
    }
  }
}

bool luaHost::canSuspend(lua::LState* Ls) const {
  return deferredInvoker != nullptr && bodies.running && Ls == bodies.running->thread && Ls->CanYield();
}

int luaHost::suspend(lua::LState* Ls, std::shared_ptr<lualib::Suspension> wait) {
  bodies.wait = std::move(wait);
  return Ls->Yield({});
}

int luaHost::deferCall(lua::LState* Ls, std::string_view callName, const base::Context& ctx, std::string_view method,
                       std::string_view json) {
  auto ch = deferredInvoker->InvokeDeferred(ctx, method, json);
  if (!ch) return pushCallFailure(Ls, callName, ch.error().message());
  return suspend(Ls, std::make_shared<replySuspension>(std::move(*ch)));
}

}  // namespace internal::script
