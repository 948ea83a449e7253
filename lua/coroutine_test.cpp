/*
 * Drives coroutines through Resume, Yield and Status and checks the values, errors and thread
 * states that come out. Bodies are native functions or small bytecode functions built with Asm,
 * which reach their native helpers through globals. The fixture pins the threads and functions it
 * makes, because an allocation may start a collection that frees what no root reaches.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/asm_test_util.h"
#include "lua/state.h"

namespace lua {
namespace {

using testing::Asm;

std::string texts(const std::vector<Pinned>& vs) {
  std::string s;
  for (const Pinned& p : vs) s += (s.empty() ? "" : ",") + p.get().String();
  return s;
}

int yieldArgs(LState* L) {
  std::vector<LValue> vs;
  for (int i = 1; i <= L->GetTop(); i++) vs.push_back(L->Get(i));
  return L->Yield(vs);
}

// The thread it names is the one executing this call, so the resume is refused. The error text is
// returned as a plain result instead of being raised.
int resumeCurrent(LState* L) {
  ResumeResult r = L->Resume(L->G->CurrentThread, nullptr, {});
  L->Push(LValue(L->NewString(r.Err ? r.Err->ObjectText : "resumed")));
  return 1;
}

class CoroutineTest : public ::testing::Test {
 protected:
  StatePtr state = NewState();
  LState* L = state.get();
  // Declared after state and so destroyed before it, while the Global whose list links the pins
  // still exists.
  std::vector<Pinned> kept;

  // A suspended thread is not on the chain of running threads the collector marks, so without the
  // pin it could be freed between two resumes.
  LState* thread() {
    LState* th = L->NewThread().first;
    kept.emplace_back(L->G, LValue(th));
    return th;
  }
  LFunction* native(LGFunction f) {
    LFunction* fn = L->NewFunction(f);
    kept.emplace_back(L->G, LValue(fn));
    return fn;
  }
  void setGlobal(const char* name, const LValue& v) {
    // NewString can collect before v is in the table, and v may have no other root.
    Pinned keep(L->G, v);
    L->G->Globals->RawSetString(L->NewString(name), v);
  }
  // function(...) local x = yield(<yieldArg>) return x, 2 end, C results
  LFunction* body(int callC) {
    setGlobal("yield", LValue(native(yieldArgs)));
    Asm a(L);
    // Register 0 holds the function, register 1 its argument. Counts are stored plus one: the
    // call's 2 is one argument, callC 2 keeps one result in register 0, and the return's 3 hands
    // back registers 0 and 1.
    a.regs(3)
        .abx(OP_GETGLOBAL, 0, a.k("yield"))
        .abx(OP_LOADK, 1, a.k("a"))
        .abc(OP_CALL, 0, 2, callC)
        .abx(OP_LOADK, 1, a.k(2.0))
        .abc(OP_RETURN, 0, 3, 0);
    LFunction* f = L->NewLuaFunction(a.done());
    kept.emplace_back(L->G, LValue(f));
    return f;
  }
};

TEST_F(CoroutineTest, ResumeAndYieldValues) {
  LState* th = thread();
  LFunction* f = body(2);
  ResumeResult r = L->Resume(th, f, {});
  EXPECT_EQ(r.State, ResumeYielded);
  EXPECT_EQ(texts(r.Values), "a");
  EXPECT_EQ(L->Status(th), "suspended");
  r = L->Resume(th, nullptr, {LValue(5.0), LValue(6.0), LValue(7.0)});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "5,2");  // the yielding call wanted one result
  EXPECT_EQ(L->Status(th), "dead");
  // Passing a function does not revive a dead thread, and the second round shows that a refused
  // resume changes nothing.
  for (int i = 0; i < 2; i++) {
    r = L->Resume(th, f, {});
    EXPECT_EQ(r.State, ResumeFailed);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->ObjectText, "can not resume a dead thread");
  }
  EXPECT_EQ(L->GetTop(), 0);
}

TEST_F(CoroutineTest, ResumedWithNothingTheYieldGetsNil) {
  LState* th = thread();
  ASSERT_EQ(L->Resume(th, body(2), {}).State, ResumeYielded);
  ResumeResult r = L->Resume(th, nullptr, {});
  EXPECT_EQ(texts(r.Values), "nil,2");
  // A body that returns nothing gives one nil.
  Asm a(L);
  a.regs(2).abc(OP_RETURN, 0, 1, 0);
  LState* th2 = thread();
  LFunction* f = L->NewLuaFunction(a.done());
  kept.emplace_back(L->G, LValue(f));
  r = L->Resume(th2, f, {});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "nil");
}

TEST_F(CoroutineTest, MultipleResultsFlowThrough) {
  // return yield("a") with all results
  setGlobal("yield", LValue(native(yieldArgs)));
  Asm a(L);
  // A result count of 0 keeps all the yield gets, and a return count of 0 passes on everything up
  // to the top, so 1, 2 and 3 all arrive.
  a.regs(3)
      .abx(OP_GETGLOBAL, 0, a.k("yield"))
      .abx(OP_LOADK, 1, a.k("a"))
      .abc(OP_CALL, 0, 2, 0)
      .abc(OP_RETURN, 0, 0, 0);
  LFunction* f = L->NewLuaFunction(a.done());
  kept.emplace_back(L->G, LValue(f));
  LState* th = thread();
  ASSERT_EQ(L->Resume(th, f, {}).State, ResumeYielded);
  ResumeResult r = L->Resume(th, nullptr, {LValue(1.0), LValue(2.0), LValue(3.0)});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "1,2,3");
}

TEST_F(CoroutineTest, FramelessYield) {
  LState* th = thread();
  LFunction* y = native(yieldArgs);
  // The native function is itself the body, so after the yield no frame is left to continue. The
  // next resume ends the thread, and its arguments 7 and 8 become the results.
  ResumeResult r = L->Resume(th, y, {LValue(L->NewString("a"))});
  EXPECT_EQ(r.State, ResumeYielded);
  EXPECT_EQ(texts(r.Values), "a");
  EXPECT_TRUE(th->framelessYield);
  EXPECT_EQ(th->stack->Sp(), 0);
  r = L->Resume(th, nullptr, {LValue(7.0), LValue(8.0)});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "7,8");
  EXPECT_TRUE(th->Dead);
}

TEST_F(CoroutineTest, YieldBoundaries) {
  // Outside any coroutine.
  L->Push(LValue(native(yieldArgs)));
  auto e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ObjectText, "can not yield from outside of a coroutine");
  // Inside a metamethod.
  LTable* t = L->NewTable();
  setGlobal("t", LValue(t));
  LTable* mt = L->NewTable();
  t->Metatable = LValue(mt);
  Pinned keep(L->G, LValue(native(yieldArgs)));
  mt->RawSetString(L->NewString("__index"), keep.get());
  Asm a(L, "co");
  // t has no "x", so the lookup calls the native __index, and its yield would have to leave
  // through the metamethod call.
  a.regs(2).abx(OP_GETGLOBAL, 0, a.k("t")).abc(OP_GETTABLEKS, 0, 0, a.rk("x")).abc(OP_RETURN, 0, 2, 0);
  LFunction* f = L->NewLuaFunction(a.done());
  kept.emplace_back(L->G, LValue(f));
  LState* th = thread();
  ResumeResult r = L->Resume(th, f, {});
  EXPECT_EQ(r.State, ResumeFailed);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->ObjectText, "co:1: attempt to yield across metamethod/C-call boundary");
  EXPECT_TRUE(th->Dead);
  EXPECT_FALSE(L->CanYield());
}

TEST_F(CoroutineTest, RunningAndNormalThreadsAreRefused) {
  setGlobal("again", LValue(native(resumeCurrent)));
  Asm a(L);
  a.regs(2).abx(OP_GETGLOBAL, 0, a.k("again")).abc(OP_CALL, 0, 1, 2).abc(OP_RETURN, 0, 2, 0);
  LFunction* f = L->NewLuaFunction(a.done());
  kept.emplace_back(L->G, LValue(f));
  LState* th = thread();
  ResumeResult r = L->Resume(th, f, {});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "can not resume a running thread");

  // B, resumed by A, tries to resume A ("normal").
  static LState* threadA;
  // Static, so resumeA can use it without a capture.
  threadA = thread();
  LState* b = thread();
  setGlobal("b", LValue(b));
  auto resumeA = [](LState* L) -> int {
    ResumeResult r = L->Resume(threadA, nullptr, {});
    L->Push(LValue(L->NewString(r.Err ? r.Err->ObjectText : "resumed")));
    L->Push(LValue(L->NewString(L->Status(threadA))));
    return 2;
  };
  // Runs on A and resumes b with resumeA, which then tries A while A waits for b. The two strings
  // b returns travel back as A's own results.
  auto resumeB = [](LState* L) -> int {
    LState* bt = L->G->Globals->RawGetString(L->NewString("b")).AsThread();
    Pinned fn(L->G, L->G->Globals->RawGetString(L->NewString("resumeA")));
    ResumeResult r = L->Resume(bt, fn.get().AsFunction(), {});
    for (const Pinned& v : r.Values) L->Push(v.get());
    return static_cast<int>(r.Values.size());
  };
  setGlobal("resumeA", LValue(native(resumeA)));
  r = L->Resume(threadA, native(resumeB), {});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "can not resume a running thread,normal");
}

int failing(LState* L) { L->RaiseError("bad"); }

TEST_F(CoroutineTest, ErrorsEndTheThread) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  L->SetContext(ctx);
  auto [th, thCancel] = L->NewThread();
  kept.emplace_back(L->G, LValue(th));
  ASSERT_TRUE(thCancel.has_value());
  // Copied before the resume, to be queried once the thread is dead. Cancelling reaches the
  // thread's context but not the parent ctx it was made under.
  base::Context thCtx = th->ctx;
  ResumeResult r = L->Resume(th, native(failing), {});
  EXPECT_EQ(r.State, ResumeFailed);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->ObjectText, "bad");
  EXPECT_TRUE(r.Err->StackTrace.empty());
  EXPECT_TRUE(th->Dead);
  EXPECT_TRUE(thCtx.IsDone());  // a dead thread's context is cancelled
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(L->GetTop(), 0);
  cancel();
}

// Each call starts a new thread on the same function, so the nesting ends only when a resume
// fails. The level that sees the failure turns it into a string, and the outer levels pass that
// string on.
int nestResume(LState* L) {
  auto [th, c] = L->NewThread();
  Pinned keep(L->G, LValue(th));
  Pinned self(L->G, LValue(L->currentFrame->Fn));
  ResumeResult r = L->Resume(th, self.get().AsFunction(), {});
  if (r.Err) {
    L->Push(LValue(L->NewString(r.Err->ObjectText)));
  } else {
    L->Push(r.Values[0].get());
  }
  return 1;
}

TEST_F(CoroutineTest, NestedResumesAreBounded) {
  LState* th = thread();
  ResumeResult r = L->Resume(th, native(nestResume), {});
  EXPECT_EQ(r.State, ResumeDone);
  EXPECT_EQ(texts(r.Values), "stack overflow");
  EXPECT_EQ(L->G->nativeDepth, 0);
}

}  // namespace
}  // namespace lua
