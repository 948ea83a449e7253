/*
 * Enters the machine from native code and moves control between coroutines. A call pushes a frame,
 * lays out its registers and runs the main loop until that frame returns; the protected form adds
 * the catches and puts the saved state back after an error. A resume links the thread to its
 * resumer through Parent, runs it, and reads the outcome off the resumer's own registers. The
 * current thread and the native depth live in the Global and are shared by all threads, so each
 * path that leaves early has to put them back.
 */
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "base/sync/task.h"
#include "lua/state.h"

namespace lua {

namespace {
// Counts nested native entries into the machine for the whole interpreter.
class NativeDepthGuard {
 public:
  // The limit is tested before the count goes up: a constructor that raises gets no destructor
  // call, so the count must still be untouched at that point.
  explicit NativeDepthGuard(LState* L) : g_(L->G) {
    if (g_->nativeDepth >= MaxNativeDepth) L->raiseError(1, "stack overflow");
    g_->nativeDepth++;
  }
  ~NativeDepthGuard() { g_->nativeDepth--; }
  NativeDepthGuard(const NativeDepthGuard&) = delete;
  NativeDepthGuard& operator=(const NativeDepthGuard&) = delete;

 private:
  Global* g_;
};
}  // namespace

// The flag tells pushCallFrame that the called value itself must become the first argument. A null
// function is no error yet; pushCallFrame raises it.
std::pair<LFunction*, bool> LState::metaCall(const LValue& v) {
  if (v.IsFunction()) return {v.AsFunction(), false};
  LValue m = metaOp1(v, G->ev(EvCall));
  if (m.IsFunction()) return {m.AsFunction(), true};
  return {nullptr, false};
}

// For a call through a metamethod the called value is inserted below the arguments: obj(1, 2) runs
// its handler with (obj, 1, 2) and NArgs 3. Both checks come before the push, so an error leaves
// the frame stack and currentFrame as they were.
void LState::pushCallFrame(const CallFrame& f, const LValue& fn, bool meta) {
  CallFrame frame = f;
  if (meta) {
    frame.NArgs++;
    reg.Insert(fn, frame.LocalBase);
  }
  if (frame.Fn == nullptr) raiseError(1, "attempt to call a non-function object");
  if (stack->IsFull()) raiseError(1, "stack overflow");
  // The stored copy is the one to set up, since initCallFrame may move LocalBase and the machine
  // reads it through currentFrame.
  CallFrame* stored = stack->Push(frame);
  initCallFrame(stored);
  currentFrame = stored;
}

void LState::initCallFrame(CallFrame* f) {
  int lb = f->LocalBase;
  int n = f->NArgs;
  if (f->Fn->IsG) {
    reg.SetTop(lb + n);
    return;
  }
  const FunctionProto* p = f->Fn->Proto;
  int np = p->NumParameters;
  int used = p->NumUsedRegisters;
  // Parameters without an argument get their value from SetTop growing the window; the loop below
  // starts at lb + np and does not write them.
  if (n < np) {
    reg.SetTop(lb + n);
    reg.SetTop(lb + np);
    n = np;
  }
  if ((p->IsVarArg & FunctionProto::kVarArgIsVarArg) == 0) {
    // Extra arguments are wiped together with the unused registers. With np 1, used 4 and three
    // arguments, m is 4 and slots lb+1 to lb+3 become nil; with six arguments m is 6 and the top
    // still ends at lb+4.
    int m = std::max(n, used);
    reg.checkSize(lb + m);
    LValue* d = reg.data();
    for (int i = lb + np; i < lb + m; i++) d[i] = LNil;
    // Slots above the new top go back to nil; the window below is set.
    int old = reg.Top();
    reg.setTopRaw(lb + used);
    for (int i = lb + used; i < old; i++) d[i] = LNil;
    return;
  }
  // The fixed parameters are copied above all arguments, which stay below as the variable part.
  // For f(a, ...) called with 1, 2, 3 at lb 5, slot 8 gets the 1, slot 5 turns nil, slots 6 and 7
  // keep 2 and 3, and LocalBase becomes 8.
  reg.SetTop(lb + n + np);
  for (int i = 0; i < np; i++) {
    reg.Set(lb + n + i, reg.Get(lb + i));
    reg.Set(lb + i, LNil);
  }
  if (VarArgCompat) {
    reg.SetTop(lb + n + np + 1);
    if (p->IsVarArg & FunctionProto::kVarArgNeedsArg) {
      int k = n - np;
      LTable* t = CreateTable(k, 0);
      for (int i = 0; i < k; i++) t->RawSetInt(i + 1, reg.Get(lb + np + i));
      t->RawSetString(G->ev(EvN), LValue(static_cast<double>(k)));
      reg.Set(lb + n + np, LValue(t));
    } else {
      reg.Set(lb + n + np, LNil);
    }
  }
  // Only LocalBase moves; ReturnBase stays, so the results still go where the caller expects them.
  f->LocalBase = lb + n;
  reg.SetTop(f->LocalBase + used);
}

void LState::callR(int nargs, int nret, int rbase) { callHere(nargs, nret, rbase); }

// callR's body, in the frame of a protected call too: an error unwinds from
// the machine straight into the frame that catches it.
[[gnu::always_inline]] inline void LState::callHere(int nargs, int nret, int rbase) {
  // The function lies just below its arguments: with top 10 and two arguments it is in slot 7. A
  // negative rbase means the results replace it there.
  int b = reg.Top() - nargs - 1;
  if (rbase < 0) rbase = b;
  LValue fv = reg.Get(b);
  auto [fn, meta] = metaCall(fv);
  // Counted by hand, not by a guard: a guard's clean-up would make every
  // error unwinding through here slower. The catchers put the count back.
  if (G->nativeDepth >= MaxNativeDepth) raiseError(1, "stack overflow");
  G->nativeDepth++;
  CallFrame f;
  f.Fn = fn;
  f.Parent = currentFrame;
  f.Base = b;
  f.LocalBase = b + 1;
  f.ReturnBase = rbase;
  f.NArgs = nargs;
  f.NRet = nret;
  pushCallFrame(f, fv, meta);
  nCcalls++;
  if (G->MainThread == nullptr) {
    G->MainThread = G->CurrentThread = this;
    mainLoop(nullptr);
  } else {
    mainLoop(currentFrame);
  }
  // Reached on a normal return only. After an error PCall restores both counts from its saved
  // values, and threadRun restores nativeDepth.
  G->nativeDepth--;
  nCcalls--;
  if (nret != MultipleResults) reg.SetTop(rbase + nret);
}

// Drops the frame below the top one by writing the top over it: A, B, C becomes A, C, with C in
// B's slot and returning to B's parent. It needs at least two frames, and pointers to the old top
// must not be used afterwards.
CallFrame* LState::RemoveCallerFrame() {
  int s = stack->Sp();
  CallFrame* top = stack->At(s - 1);
  CallFrame* lower = stack->At(s - 2);
  CallFrame* parent = lower->Parent;
  *lower = *top;
  lower->Parent = parent;
  lower->Idx = s - 2;
  stack->Pop();
  return lower;
}

// Returns true when control has gone to the parent thread, false when the results are in the
// caller's registers and the frame is popped.
bool LState::callGFunction(bool frameless) {
  CallFrame* f = currentFrame;
  int r = f->Fn->GFunction(this);
  ctxCountdown = 0;
  if (frameless) {
    currentFrame = RemoveCallerFrame();
    f = currentFrame;
  }
  // A negative count is how Yield asks for a switch. A native call still open below in this thread
  // cannot be suspended, hence the error when nCcalls is not zero.
  if (r < 0) {
    if (nCcalls > 0 && Parent != nullptr) raiseError(1, "attempt to yield across metamethod/C-call boundary");
    // Kept for the next Resume, which cuts or extends its arguments to the number of results this
    // call was to give.
    resumeCount = f->NRet;
    int n = reg.Top() - (currentFrame ? currentFrame->LocalBase : 0);
    switchToParentThread(n, false, false);
    // The yield was a tail call out of the thread's last frame, so there is nothing to go back to.
    // The flag keeps the thread resumable once more; finishFramelessYield then ends it.
    if (currentFrame == nullptr) {
      framelessYield = true;
      reg.SetTop(0);
    }
    return true;
  }
  int w = f->NRet == MultipleResults ? r : f->NRet;
  if (Parent != nullptr && stack->Sp() == 1) {
    switchToParentThread(w, false, true);
    return true;
  }
  int top = reg.Top();
  int rb = f->ReturnBase;
  // Wanted results may reach past the old top. For top 12, two results, ReturnBase 7 and three
  // wanted, slots 7 and 8 take 10 and 11, slot 9 becomes nil, the new top is 10, and slots 10 and
  // 11 are cleared.
  reg.checkSize(rb + w);
  LValue* d = reg.data();
  int src0 = top - r;
  if (src0 >= 0) {
    int have = std::min(w, r);
    for (int i = 0; i < have; i++) d[rb + i] = d[src0 + i];
    for (int i = have; i < w; i++) d[rb + i] = LValue();
  } else {
    // More results claimed than the stack holds: the missing ones are nil.
    for (int i = 0; i < w; i++) {
      int src = src0 + i;
      d[rb + i] = (src >= top || src < 0 || i >= r) ? LNil : d[src];
    }
  }
  int nt = rb + w;
  for (int i = nt; i < top; i++) d[i] = LNil;
  reg.setTopRaw(nt);
  stack->Pop();
  currentFrame = stack->Last();
  return false;
}

void LState::XMoveTo(LState* to, int n) {
  if (to == this) return;
  int base = currentFrame ? currentFrame->LocalBase : 0;
  n = std::min(n, reg.Top() - base);
  if (n <= 0) return;
  int top = reg.Top();
  for (int i = top - n; i < top; i++) to->Push(reg.Get(i));
  reg.SetTop(top - n);
}

void LState::kill() {
  Dead = true;
  if (ctxCancelFn) (*ctxCancelFn)();
}

// Parent is cleared so that the thread can be resumed again. The values move while currentFrame is
// still the yielding frame, because XMoveTo takes no more than that frame's window holds; the
// frame is popped after that.
void LState::switchToParentThread(int count, bool hasError, bool endThread) {
  LState* p = Parent;
  if (p == nullptr) raiseError(1, "can not yield from outside of a coroutine");
  G->CurrentThread = p;
  Parent = nullptr;
  if (!wrapped) p->Push(LValue(!hasError));
  XMoveTo(p, count);
  CallFrame* g = stack->Pop();
  currentFrame = stack->Last();
  // Lowers the top from the popped frame's LocalBase to its ReturnBase, where the next resume's
  // arguments then land as the call's results: with bases 5 and 4 the top goes from 5 to 4.
  if (g != nullptr) reg.SetTop(std::max(0, reg.Top() - (g->LocalBase - g->ReturnBase)));
  if (endThread) kill();
}

void LState::finishFramelessYield() {
  framelessYield = false;
  LState* p = Parent;
  G->CurrentThread = p;
  Parent = nullptr;
  if (!wrapped) p->Push(LTrue);
  XMoveTo(p, reg.Top());
  kill();
}

// Runs the thread until it yields, ends or fails. With Parent already cleared there is no resumer
// to report to, so the exception travels on to an outer catch.
std::optional<ApiError> LState::threadRun() {
  if (stack->IsEmpty()) {
    if (framelessYield) finishFramelessYield();
    return std::nullopt;
  }
  std::optional<ApiError> e;
  int depth = G->nativeDepth;
  try {
    mainLoop(nullptr);
    return std::nullopt;
  } catch (LuaError& err) {
    G->nativeDepth = depth;
    if (Parent == nullptr) throw;
    e = std::move(err.err);
  } catch (std::exception& ex) {
    G->nativeDepth = depth;
    if (Parent == nullptr) throw;
    e = newNativeFailureError(ex.what());
  }
  LValue v = e->Object.get();
  // An unwrapped thread reports an error as false plus the error value on its resumer. A wrapped
  // one raises it there instead, after the resumer has become the current thread again.
  if (!wrapped) {
    reg.SetTop(currentFrame ? currentFrame->LocalBase : 0);
    reg.Push(v);
    switchToParentThread(1, true, true);
    stack->SetSp(0);
    currentFrame = nullptr;
    return e;
  }
  LState* p = Parent;
  G->CurrentThread = p;
  Parent = nullptr;
  kill();
  reg.Push(v);
  p->Panic(this);
}

// ---- protected calls

std::optional<ApiError> LState::PCall(int nargs, int nret, LFunction* handler, bool traced) {
  // The caller may hold the handler nowhere else, and the call can collect.
  Pinned keepHandler(G, handler != nullptr ? LValue(handler) : LNil);
  int sp = stack->Sp();
  int oldPcallBase = pcallBase;
  int oldNCcalls = nCcalls;
  bool oldPanic = panicWithTrace;
  LState* oldCurrent = G->CurrentThread;
  int oldDepth = G->nativeDepth;
  int b = reg.Top() - nargs - 1;
  pcallBase = b;
  panicWithTrace = false;
  if (handler) hasErrorFunc = true;
  std::optional<ApiError> err;
  try {
    callHere(nargs, nret, -1);
  } catch (LuaError& e) {
    err = std::move(e.err);
  } catch (std::bad_alloc&) {
    err = newNativeFailureError("out of memory");
  } catch (std::exception& e) {
    err = newNativeFailureError(e.what());
  }
  panicWithTrace = oldPanic;
  hasErrorFunc = false;
  if (err) {
    nCcalls = oldNCcalls;
    G->nativeDepth = oldDepth;
    G->CurrentThread = oldCurrent;
    // The handler runs before the failed frames are cut off, so it can still look at them. What it
    // returns replaces the error; an error inside it replaces the original one too.
    if (handler) {
      Push(LValue(handler));
      Push(err->Object.get());
      panicWithTrace = false;
      try {
        callR(1, 1, -1);
        ApiError h;
        h.Type = ApiErrorType::ApiHandlerError;
        LValue r = reg.Get(reg.Top() - 1);
        h.Object = Pinned(G, r);
        h.ObjectText = r.String();
        err = std::move(h);
      } catch (LuaError& e) {
        err = std::move(e.err);
        err->StackTrace = stackTrace(0);
        nCcalls = oldNCcalls;
        G->nativeDepth = oldDepth;
      } catch (std::exception& e) {
        err = newNativeFailureError(e.what());
        nCcalls = oldNCcalls;
        G->nativeDepth = oldDepth;
      }
      panicWithTrace = oldPanic;
    } else if (traced && err->StackTrace.empty()) {
      err->StackTrace = stackTrace(0);
    }
    // Captured registers must be closed before SetTop gives them up. After a failure neither the
    // function nor its arguments remain; after success the results start at b.
    closeUpvalues(b);
    stack->SetSp(sp);
    currentFrame = stack->Last();
    reg.SetTop(b);
    panicWithTrace = oldPanic;
  }
  stack->SetSp(sp);
  if (sp == 0) currentFrame = nullptr;
  pcallBase = oldPcallBase;
  return err;
}

std::optional<ApiError> LState::GPCall(LGFunction fn, const LValue& v) {
  Push(LValue(NewFunction(fn)));
  Push(v);
  return PCall(1, MultipleResults, nullptr);
}

std::optional<ApiError> LState::callByParam(const P& p, int nargs) {
  if (p.Protect) return PCall(nargs, p.NRet, p.Handler);
  callR(nargs, p.NRet, -1);
  return std::nullopt;
}

// ---- threads

std::pair<LState*, std::optional<base::CancelFunc>> LState::NewThread() {
  LState* th = G->alloc<LState>(StackBytes(options), G, options);
  th->Env = Env;
  if (ctxLoop) {
    // The thread's context is a child of this one. The same cancel function goes to the caller and
    // to the thread, where kill calls it.
    auto [c, cancel] = base::WithCancel(ctx);
    th->ctx = c;
    th->ctxDone = c.Done();
    th->ctxCancelFn = cancel;
    th->ctxLoop = true;
    return {th, cancel};
  }
  return {th, std::nullopt};
}

static ApiError runError(LState* L, std::string_view msg) {
  ApiError e;
  e.Type = ApiErrorType::ApiRunError;
  e.Object = Pinned(L->G, LValue(L->NewString(msg)));
  e.ObjectText = std::string(msg);
  return e;
}

// Refusals come back as ResumeFailed and are not raised. Once accepted, the thread is started or
// continued, and its values are taken off this state's registers, which end at the height they had
// before.
ResumeResult LState::Resume(LState* th, LFunction* fn, const std::vector<LValue>& args) {
  ResumeResult res;
  // A thread anywhere on the chain of resumers is running or normal.
  for (LState* t = G->CurrentThread; t != nullptr; t = t->Parent) {
    if (t == th) {
      res.State = ResumeFailed;
      res.Err = runError(this, "can not resume a running thread");
      return res;
    }
  }
  if (th == G->MainThread || th->Parent != nullptr) {
    res.State = ResumeFailed;
    res.Err = runError(this, "can not resume a running thread");
    return res;
  }
  // A thread that yielded out of its last frame has no current frame but is not finished, so the
  // flag counts as started.
  bool started = th->currentFrame != nullptr || th->framelessYield;
  if (th->Dead || th->IsClosed() || (!started && fn == nullptr)) {
    res.State = ResumeFailed;
    res.Err = runError(this, "can not resume a dead thread");
    return res;
  }
  // Tested here as well because the guard below would raise, while this failure has to be
  // returned.
  if (G->nativeDepth >= MaxNativeDepth) {
    res.State = ResumeFailed;
    res.Err = runError(this, "stack overflow");
    return res;
  }
  NativeDepthGuard depth(this);
  if (G->MainThread == nullptr) G->MainThread = this;
  if (G->CurrentThread == nullptr) G->CurrentThread = this;
  th->Parent = this;
  G->CurrentThread = th;
  if (!started) {
    CallFrame f;
    f.Fn = fn;
    f.Base = 0;
    f.LocalBase = 1;
    f.ReturnBase = 0;
    f.NRet = MultipleResults;
    // The function sits in slot 0, below its arguments, so it stays reachable.
    th->reg.SetTop(0);
    th->reg.Push(LValue(fn));
    th->currentFrame = th->stack->Push(f);
    for (const LValue& a : args) th->reg.Push(a);
    th->currentFrame->NArgs = static_cast<int>(args.size());
    th->initCallFrame(th->currentFrame);
    th->panicWithTrace = false;
  } else {
    int t = th->reg.Top();
    for (const LValue& a : args) th->reg.Push(a);
    if (th->resumeCount != MultipleResults) th->reg.SetTop(t + th->resumeCount);
  }
  int b = reg.Top();
  std::optional<ApiError> err = th->threadRun();
  bool failed = b >= reg.Top() || !reg.Get(b).Truth();
  // The values are pinned before SetTop lets go of their registers. A result without values counts
  // as one nil.
  for (int i = b + 1; i < reg.Top(); i++) res.Values.emplace_back(G, reg.Get(i));
  if (res.Values.empty()) res.Values.emplace_back(G, LNil);
  reg.SetTop(b);
  if (!failed) {
    res.State = th->Dead ? ResumeDone : ResumeYielded;
    return res;
  }
  res.State = ResumeFailed;
  if (err) {
    res.Err = std::move(err);
  } else {
    ApiError e;
    e.Type = ApiErrorType::ApiRunError;
    e.Object = res.Values[0];
    e.ObjectText = res.Values[0].get().String();
    res.Err = std::move(e);
  }
  res.Values.clear();
  return res;
}

// A native function must return this -1 itself; callGFunction takes the values left in the window
// as the yielded ones.
int LState::Yield(const std::vector<LValue>& values) {
  SetTop(0);
  for (const LValue& v : values) Push(v);
  return -1;
}

std::string_view LState::Status(LState* th) const {
  if (th->Dead) return "dead";
  if (th == G->CurrentThread) return "running";
  if (th == Parent) return "normal";
  return "suspended";
}

// ---- cancellation and memory

void LState::SetContext(base::Context c) {
  ctx = std::move(c);
  ctxDone = ctx.Done();
  ctxCountdown = 0;
  ctxLoop = true;
}

base::Context LState::RemoveContext() {
  base::Context old = ctx;
  ctxLoop = false;
  ctx = base::Context();
  ctxDone = base::SignalView();
  return old;
}

// Starts a watcher that looks at the malloc use of the whole process ten times a second, so a
// limit of 64 means 67108864 bytes for everything in it. The shared flag lets the watcher outlive
// this state.
void LState::SetMx(int mb) {
  if (Parent != nullptr) raiseError(1, "sub threads are not allowed to set a memory limit");
  std::shared_ptr<std::atomic<int32_t>> flag = stop;
  size_t limit = static_cast<size_t>(mb) * 1048576;
  base::Go("lua-mx", [flag, limit]() {
    while (flag->load() == 0) {
      struct mallinfo2 mi = mallinfo2();
      if (mi.uordblks + mi.hblkhd >= limit) {
        std::fputs("out of memory\n", stdout);
        std::fflush(stdout);
        // Ends the process without running destructors or flushing streams, which is why stdout is
        // flushed by hand first.
        _exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

}  // namespace lua
