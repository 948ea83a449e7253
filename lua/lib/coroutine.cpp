// The coroutine library.
#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

LState* newCoroutine(LState* L) {
  LFunction* fn = L->CheckFunction(1);
  LState* co = L->NewThread().first;
  L->Push(LValue(co));
  // The body waits in slot 0 below its future arguments, which keeps it
  // reachable before the first resume.
  co->reg.Push(LValue(fn));
  CallFrame f;
  f.Fn = fn;
  f.Base = 0;
  f.LocalBase = 1;
  f.ReturnBase = 0;
  f.NRet = MultipleResults;
  co->stack->Push(f);
  return co;
}

int coCreate(LState* L) {
  newCoroutine(L);
  return 1;
}

// Resumes co with the values above argument first; returns what the switch
// back left on L's stack.
int resumeWith(LState* L, LState* co, int first) {
  auto refuse = [&](const char* msg) {
    if (co->wrapped) L->raiseError(1, msg);
    L->Push(LFalse);
    L->Push(LValue(L->NewString(msg)));
    return 2;
  };
  for (LState* t = L->G->CurrentThread; t != nullptr; t = t->Parent) {
    if (t == co) return refuse("can not resume a running thread");
  }
  if (co == L->G->MainThread || co == L || co->Parent != nullptr) return refuse("can not resume a running thread");
  bool started = co->currentFrame != nullptr || co->framelessYield;
  if (co->Dead || co->IsClosed() || (!started && co->stack->IsEmpty())) return refuse("can not resume a dead thread");
  if (L->G->nativeDepth >= MaxNativeDepth) L->raiseError(1, "stack overflow");
  struct Depth {
    Global* g;
    explicit Depth(Global* g) : g(g) { g->nativeDepth++; }
    ~Depth() { g->nativeDepth--; }
  } depth(L->G);
  if (L->G->MainThread == nullptr) L->G->MainThread = L;
  if (L->G->CurrentThread == nullptr) L->G->CurrentThread = L;
  int n = L->GetTop() - first + 1;
  if (n < 0) n = 0;
  co->Parent = L;
  L->G->CurrentThread = co;
  if (started) {
    int t = co->reg.Top();
    L->XMoveTo(co, n);
    if (co->resumeCount != MultipleResults) co->reg.SetTop(t + co->resumeCount);
  } else {
    co->currentFrame = co->stack->Last();
    co->reg.SetTop(1);
    L->XMoveTo(co, n);
    co->currentFrame->NArgs = n;
    co->initCallFrame(co->currentFrame);
    co->panicWithTrace = false;
  }
  int b = L->reg.Top();
  co->threadRun();
  return L->reg.Top() - b;
}

int coResume(LState* L) {
  LState* co = L->CheckThread(1);
  return resumeWith(L, co, 2);
}

int coYield(LState*) { return -1; }

int coRunning(LState* L) {
  if (L->G->MainThread == nullptr || L == L->G->MainThread || L->Parent == nullptr) {
    L->Push(LNil);
  } else {
    L->Push(LValue(L->G->CurrentThread));
  }
  return 1;
}

int coStatus(LState* L) {
  LState* co = L->CheckThread(1);
  L->Push(LValue(L->NewString(L->Status(co))));
  return 1;
}

int wrapaux(LState* L) {
  LState* co = L->Get(LState::GlobalsPseudoIndex - 1).AsThread();
  return resumeWith(L, co, 1);
}

int coWrap(LState* L) {
  LState* co = newCoroutine(L);
  co->wrapped = true;
  L->Push(LValue(L->NewClosureOf(wrapaux, {LValue(co)})));
  return 1;
}

const LibFunc kCoroutineFuncs[] = {
    {"create", coCreate}, {"resume", coResume}, {"yield", coYield},
    {"running", coRunning}, {"status", coStatus}, {"wrap", coWrap},
};

}  // namespace

int OpenCoroutine(LState* L) {
  L->Push(L->RegisterModule("coroutine", kCoroutineFuncs));
  return 1;
}

}  // namespace lua::lib
