/*
 * Runs the interpreter on bytecode assembled by hand, so register use, operand encoding and jump
 * offsets are exercised without a parser. A test builds a function with Asm, whose push leaves it
 * on the Lua stack, pushes arguments above it, and mostly calls through run, which flattens
 * results or the error into one string to compare. Small native functions act as probes that
 * report stack depth, argument counts or tracebacks from inside a call. Stack discipline matters:
 * the function must lie directly below its arguments, and values that have to outlive a stack
 * reset are pinned first.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lua/asm_test_util.h"
#include "lua/state.h"

namespace lua {
namespace {

using testing::Asm;

// Gives each test its own state. Members are destroyed in reverse order of declaration, so the
// pins in kept are released before the state they were made on; keep state declared first.
class VMTest : public ::testing::Test {
 protected:
  StatePtr state = NewState();
  LState* L = state.get();

  // Objects made by the tests stay pinned: a collection may run at any
  // allocation.
  std::vector<Pinned> kept;
  LTable* table() {
    LTable* t = L->NewTable();
    kept.emplace_back(L->G, LValue(t));
    return t;
  }
  LFunction* native(LGFunction f) {
    LFunction* fn = L->NewFunction(f);
    kept.emplace_back(L->G, LValue(fn));
    return fn;
  }
  LValue str(const char* s) {
    LValue v(L->NewString(s));
    kept.emplace_back(L->G, v);
    return v;
  }
  // Creating the key string allocates and may start a collection, so v is pinned for the duration.
  // That lets callers pass a closure that nothing else refers to yet. The table is not pinned here
  // and has to be reachable already.
  void set(LTable* t, const char* name, const LValue& v) {
    Pinned keep(L->G, v);
    t->RawSetString(L->NewString(name), v);
  }
  void setGlobal(const char* name, const LValue& v) { set(L->G->Globals, name, v); }
  LValue global(const char* name) { return L->G->Globals->RawGetString(L->NewString(name)); }
  void setNative(const char* name, LGFunction fn) { setGlobal(name, LValue(native(fn))); }
  // Calls the function below the top n arguments; the results as text.
  std::string run(int nargs, std::optional<ApiError>* err = nullptr) {
    // base is the height of the stack below the function. With a function and two arguments on an
    // empty stack the top is 3, so base is 0 and the results start at index 1. After an error
    // nothing is popped here, since PCall has already cut the stack back.
    int base = L->GetTop() - nargs - 1;
    auto e = L->PCall(nargs, MultipleResults, nullptr);
    if (err) *err = e;
    if (e) return "error: " + e->ObjectText;
    std::string s;
    for (int i = base + 1; i <= L->GetTop(); i++) s += (s.empty() ? "" : ",") + L->Get(i).String();
    L->SetTop(base);
    return s;
  }
};

TEST_F(VMTest, ArithmeticAndResults) {
  Asm a(L);
  // A return with B = 3 yields B - 1 = 2 values starting at register 2: the sum 3 + 4 and the
  // product 3 * 4.
  a.regs(4, 2).abc(OP_ADD, 2, 0, 1).abc(OP_MUL, 3, 0, 1).abc(OP_RETURN, 2, 3, 0).push();
  L->Push(LValue(3.0));
  L->Push(LValue(4.0));
  EXPECT_EQ(run(2), "7,12");
  // Exact result counts: two wanted from three, three from one.
  Asm b(L);
  b.regs(3).abx(OP_LOADK, 0, b.k(1.0)).abx(OP_LOADK, 1, b.k(2.0)).abx(OP_LOADK, 2, b.k(3.0)).abc(OP_RETURN, 0, 4, 0);
  b.push();
  L->callR(0, 2, -1);
  EXPECT_EQ(L->GetTop(), 2);
  EXPECT_EQ(L->Get(2).String(), "2");
  L->SetTop(0);
  Asm c(L);
  c.regs(2).abx(OP_LOADK, 0, c.k(1.0)).abc(OP_RETURN, 0, 2, 0).push();
  L->callR(0, 3, -1);
  EXPECT_EQ(L->GetTop(), 3);
  EXPECT_TRUE(L->Get(3).IsNil());
}

TEST_F(VMTest, OperatorsFollowTheirRules) {
  // The result of mod takes the sign of the divisor: 5 mod -3 is -1 and -5 mod 3 is 1. The string
  // "10" plus 1 gives 11, and concatenating registers 5 to 6 turns the numbers 1 and 2 into "12".
  Asm a(L);
  // mod, string coercion, concat of numbers, comparisons and LE through __lt
  a.regs(8, 2)
      .abc(OP_MOD, 2, a.rk(5.0), a.rk(-3.0))
      .abc(OP_MOD, 3, a.rk(-5.0), a.rk(3.0))
      .abc(OP_ADD, 4, a.rk("10"), a.rk(1.0))
      .abx(OP_LOADK, 5, a.k(1.0))
      .abx(OP_LOADK, 6, a.k(2.0))
      .abc(OP_CONCAT, 5, 5, 6)
      .abc(OP_RETURN, 2, 5, 0)
      .push();
  // The function declares two parameters but works on constants only, so nils fill the places.
  L->Push(LNil);
  L->Push(LNil);
  EXPECT_EQ(run(2), "-1,1,11,12");
  // The second operand is the string "5", yet the expected message calls it a number: numeric
  // strings are converted before the operand types are reported.
  Asm b(L);
  b.regs(3, 2).abc(OP_ADD, 2, 0, 1).abc(OP_RETURN, 2, 2, 0).push();
  L->Push(LValue(table()));
  L->Push((str("5")));
  EXPECT_EQ(run(2), "error: test:1: cannot perform add operation between table and number");
  // Unlike arithmetic, ordering does not convert strings, so 1 < "2" raises. A comparison may skip
  // the instruction after it, which is why two returns follow: either path ends properly.
  Asm c(L);
  c.regs(3, 2).abc(OP_LT, 1, 0, 1).abc(OP_RETURN, 0, 1, 0).abc(OP_RETURN, 0, 1, 0).push();
  L->Push(LValue(1.0));
  L->Push((str("2")));
  EXPECT_EQ(run(2), "error: test:1: attempt to compare number with string");
}

TEST_F(VMTest, VarargsAndArg) {
  // Called with 1, 2, 3 and one declared parameter, the function finds the extras in register 1 as
  // a table with [1] = 2, [2] = 3 and n = 2. Register 0 still holds the 1, which is returned last.
  Asm a(L);
  a.regs(6, 1, 7)
      .abc(OP_GETTABLE, 2, 1, a.rk(1.0))
      .abc(OP_GETTABLE, 3, 1, a.rk(2.0))
      .abc(OP_GETTABLEKS, 4, 1, a.rk("n"))
      .abc(OP_MOVE, 5, 0, 0)
      .abc(OP_RETURN, 2, 5, 0)
      .push();
  for (double d : {1.0, 2.0, 3.0}) L->Push(LValue(d));
  EXPECT_EQ(run(3), "2,3,2,1");

  Asm b(L);
  // B = 0 in OP_VARARG copies however many extras there are and marks where they end; B = 0 in
  // OP_RETURN returns up to that mark. The two have to be used as a pair.
  b.regs(2, 1, 3).abc(OP_VARARG, 1, 0, 0).abc(OP_RETURN, 1, 0, 0);
  LFunction* f = b.push();
  for (double d : {1.0, 2.0, 3.0}) L->Push(LValue(d));
  EXPECT_EQ(run(3), "2,3");
  L->Push(LValue(f));
  EXPECT_EQ(run(0), "");  // fewer arguments than parameters: no extras
}

TEST_F(VMTest, ClosuresShareCellsAfterReturn) {
  Asm inc(L), get(L), outer(L);
  inc.regs(2).abc(OP_GETUPVAL, 0, 0, 0).abc(OP_ADD, 0, 0, inc.rk(1.0)).abc(OP_SETUPVAL, 0, 0, 0).abc(OP_RETURN, 0, 1, 0);
  // The count must equal the number of OP_MOVE words after the matching OP_CLOSURE in outer. Those
  // words are not run as moves; they name the register to capture. With a wrong count, a binding
  // word would be executed or a real instruction swallowed.
  inc.proto()->NumUpvalues = 1;
  get.regs(2).abc(OP_GETUPVAL, 0, 0, 0).abc(OP_RETURN, 0, 2, 0);
  get.proto()->NumUpvalues = 1;
  // Both closures capture register 0, so they must end up with the same cell. The index in
  // OP_CLOSURE follows the order of the nested calls: 0 is inc, 1 is get.
  outer.regs(3)
      .abx(OP_LOADK, 0, outer.k(0.0))
      .abx(OP_CLOSURE, 1, 0)
      .abc(OP_MOVE, 0, 0, 0)
      .abx(OP_CLOSURE, 2, 1)
      .abc(OP_MOVE, 0, 0, 0)
      .abc(OP_RETURN, 1, 3, 0)
      .nested(inc.done())
      .nested(get.done());
  LFunction* out = outer.push();
  ASSERT_FALSE(L->PCall(0, 2, nullptr));
  // Clearing the stack drops the only visible references to the two closures, so they are pinned
  // before SetTop(0).
  Pinned incFn(L->G, L->Get(1)), getFn(L->G, L->Get(2));
  L->SetTop(0);
  for (int i = 0; i < 2; i++) {
    L->Push(incFn.get());
    ASSERT_EQ(run(0), "");
  }
  L->Push(getFn.get());
  EXPECT_EQ(run(0), "2");
  // A new call of the same function gets a fresh cell.
  L->Push(LValue(out));
  ASSERT_FALSE(L->PCall(0, 2, nullptr));
  L->Push(L->Get(2));
  L->Pop(0);
  LValue get2 = L->Get(2);
  L->SetTop(0);
  L->Push(get2);
  EXPECT_EQ(run(0), "0");
  L->Push(getFn.get());
  EXPECT_EQ(run(0), "2");
}

int callProbe(LState* L) {
  // Receives the called value first, then the call's own arguments.
  L->Push(LValue(static_cast<double>(L->GetTop())));
  L->Push(LValue(L->Get(1).IsTable()));
  return 2;
}

TEST_F(VMTest, CallMetamethodGetsTheCalledValueFirst) {
  LTable* t = table();
  setGlobal("t", LValue(t));
  LTable* mt = table();
  t->Metatable = LValue(mt);
  set(mt, "__call", LValue(native(callProbe)));
  Asm a(L);
  // B = 3 passes two arguments and C = 0 keeps all results for the open return. The probe sees
  // three arguments because the table itself is inserted ahead of 1 and 2.
  a.regs(4)
      .abx(OP_GETGLOBAL, 0, a.k("t"))
      .abx(OP_LOADK, 1, a.k(1.0))
      .abx(OP_LOADK, 2, a.k(2.0))
      .abc(OP_CALL, 0, 3, 0)
      .abc(OP_RETURN, 0, 0, 0)
      .push();
  EXPECT_EQ(run(0), "3,true");
  Asm b(L);
  b.regs(2).abx(OP_LOADK, 0, b.k(5.0)).abc(OP_CALL, 0, 1, 1).abc(OP_RETURN, 0, 1, 0).push();
  EXPECT_EQ(run(0), "error: test:1: attempt to call a non-function object");
}

TEST_F(VMTest, SetListBatches) {
  Asm a(L);
  // A batch holds 50 items, so batch 2 starts at key (2 - 1) * 50 + 1 = 51, and the three values
  // land on 51, 52 and 53. The raw word after OP_SETLIST is data that the interpreter has to step
  // over. The length is 0 because key 1 is absent.
  a.regs(5)
      .abc(OP_NEWTABLE, 0, 3, 0)
      .abx(OP_LOADK, 1, a.k("a"))
      .abx(OP_LOADK, 2, a.k("b"))
      .abx(OP_LOADK, 3, a.k("c"))
      .abc(OP_SETLIST, 0, 3, 0)
      .op(2)  // the batch number follows when C is 0
      .abc(OP_GETTABLE, 1, 0, a.rk(51.0))
      .abc(OP_GETTABLE, 2, 0, a.rk(53.0))
      .abc(OP_LEN, 3, 0, 0)
      .abc(OP_RETURN, 1, 4, 0)
      .push();
  EXPECT_EQ(run(0), "a,c,0");  // keys 51 to 53 leave the array far behind
}

// Reports the number of live frames and the tail call count of the calling function. The caller
// has to use an ordinary call, or its frame would no longer be the parent.
int probeDepth(LState* L) {
  L->Push(LValue(static_cast<double>(L->stack->Sp())));
  L->Push(LValue(static_cast<double>(L->currentFrame->Parent->TailCall)));
  return 2;
}

TEST_F(VMTest, SelfTailCallsRunInOneFrame) {
  setNative("probe", probeDepth);
  Asm a(L);
  // With A = 0, OP_EQ skips the jump when n equals 0 and falls into the probe call; otherwise the
  // jump of 3 lands on the second OP_GETGLOBAL. Starting at 1000000, f replaces itself that many
  // times, leaving two frames at the end: f and the probe.
  a.regs(3, 1)
      .abc(OP_EQ, 0, 0, a.rk(0.0))
      .asbx(OP_JMP, 0, 3)
      .abx(OP_GETGLOBAL, 1, a.k("probe"))
      .abc(OP_CALL, 1, 1, 0)
      .abc(OP_RETURN, 1, 0, 0)
      .abx(OP_GETGLOBAL, 1, a.k("f"))
      .abc(OP_SUB, 2, 0, a.rk(1.0))
      .abc(OP_TAILCALL, 1, 2, 0)
      .abc(OP_RETURN, 1, 0, 0);
  LFunction* f = a.push();
  setGlobal("f", LValue(f));
  L->Push(LValue(1000000.0));
  EXPECT_EQ(run(1), "2,1000000");
}

TEST_F(VMTest, TailCallKeepsTheLastParameter) {
  Asm g(L);
  // Both registers of g are parameters, so b sits in the very last slot of a frame smaller than
  // the caller's. Trimming the reused frame one slot too short would lose it. Here f(7) tail calls
  // g(1, 7), which returns 7.
  g.regs(2, 2).abc(OP_RETURN, 1, 2, 0);  // return b, with no spare register
  setGlobal("g", LValue(L->NewLuaFunction(g.done())));
  Asm f(L);
  f.regs(4, 1)
      .abx(OP_GETGLOBAL, 1, f.k("g"))
      .abx(OP_LOADK, 2, f.k(1.0))
      .abc(OP_MOVE, 3, 0, 0)
      .abc(OP_TAILCALL, 1, 3, 0)
      .abc(OP_RETURN, 1, 0, 0)
      .push();
  L->Push(LValue(7.0));
  EXPECT_EQ(run(1), "7");
}

int raiseBoom(LState* L) { L->RaiseError("boom"); }

TEST_F(VMTest, ErrorsCarryPositionAndTraceback) {
  setNative("err", raiseBoom);
  Asm a(L, "x");
  a.regs(2).abx(OP_GETGLOBAL, 0, a.k("err"), 1).abc(OP_CALL, 0, 1, 1, 3).call("err").abc(OP_RETURN, 0, 1, 0, 4);
  a.push();
  // Unprotected, the error leaves with a traceback (and the frames it left,
  // which only a protected call clears).
  try {
    L->Call(0, 0);
    FAIL() << "no error";
  } catch (LuaError& e) {
    EXPECT_EQ(e.err.ObjectText, "x:3: boom");
    EXPECT_EQ(e.err.StackTrace,
              "stack traceback:\n\t[G]: in function 'err'\n\tx:3: in main chunk\n\t[G]: ?");
  }
  L->SetTop(0);
  // Protected: the stack is back where it was and the counters too.
  for (double d : {1.0, 2.0, 3.0}) L->Push(LValue(d));
  a.push();
  // Both counters are compared with their values just before the call, not with zero, because the
  // unprotected error above may have left frames behind.
  int nc = L->nCcalls;
  int sp = L->stack->Sp();
  auto e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, ApiErrorType::ApiRunError);
  EXPECT_EQ(e->Error().substr(0, 26), "x:3: boom\nstack traceback:");
  EXPECT_EQ(L->GetTop(), 3);
  EXPECT_EQ(L->nCcalls, nc);
  EXPECT_EQ(L->stack->Sp(), sp);
}

int raiseTable(LState* L) { L->Error(LValue(L->NewTable()), 1); }
int handler(LState* L) {
  L->Push(LValue(L->NewString("handled")));
  return 1;
}

TEST_F(VMTest, ProtectedCallsWithValuesAndHandlers) {
  // Without a handler the raised table itself comes back in Object, together with a traceback.
  // With one, the handler's result replaces the message, the type changes and no traceback is
  // kept. The 1.0 below the function must survive the failed call.
  L->Push(LValue(native(raiseTable)));
  auto e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Object.get().IsTable());
  EXPECT_FALSE(e->StackTrace.empty());
  L->Push(LValue(1.0));
  L->Push(LValue(native(raiseBoom)));
  e = L->PCall(0, 0, native(handler));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, ApiErrorType::ApiHandlerError);
  EXPECT_EQ(e->ObjectText, "handled");
  EXPECT_TRUE(e->StackTrace.empty());
  EXPECT_EQ(L->GetTop(), 1);
}

// These two throw C++ exceptions that are not Lua errors; the protected call has to convert them
// instead of letting them escape.
int throwNative(LState*) { throw std::runtime_error("native failure"); }
int throwAlloc(LState*) { throw std::bad_alloc(); }

TEST_F(VMTest, NativeFailuresBecomeErrors) {
  L->Push(LValue(native(throwNative)));
  auto e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, ApiErrorType::ApiNativeError);
  EXPECT_EQ(e->ObjectText, "native failure");
  L->Push(LValue(native(throwAlloc)));
  e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, ApiErrorType::ApiNativeError);
  // Still usable.
  Asm a(L);
  a.regs(2).abx(OP_LOADK, 0, a.k(1.0)).abc(OP_RETURN, 0, 2, 0).push();
  EXPECT_EQ(run(0), "1");
}

TEST_F(VMTest, StackOverflowAtTheFrameLimit) {
  Asm a(L);
  // Each activation adds one to n before calling f again, so n ends up as the number of frames
  // that were entered. The call is followed by a separate return, which makes it an ordinary call;
  // a tail call would reuse the frame and not reach the limit.
  a.regs(2)
      .abx(OP_GETGLOBAL, 0, a.k("n"))
      .abc(OP_ADD, 0, 0, a.rk(1.0))
      .abx(OP_SETGLOBAL, 0, a.k("n"))
      .abx(OP_GETGLOBAL, 0, a.k("f"))
      .abc(OP_CALL, 0, 1, 2)
      .abc(OP_RETURN, 0, 2, 0);
  LFunction* f = a.push();
  setGlobal("f", LValue(f));
  setGlobal("n", LValue(0.0));
  EXPECT_EQ(run(0), "error: test:1: stack overflow");
  EXPECT_EQ(global("n").AsNumberRaw(), 256);  // the 257th frame is refused

  Options small;
  small.CallStackSize = 10;
  // A limit of 10 is exact with the plain stack, but rounds up to 16 when MinimizeStackMemory is
  // set.
  for (bool seg : {false, true}) {
    small.MinimizeStackMemory = seg;
    StatePtr s2 = NewState(small);
    LState* L2 = s2.get();
    Asm b(L2);
    b.regs(2)
        .abx(OP_GETGLOBAL, 0, b.k("n"))
        .abc(OP_ADD, 0, 0, b.rk(1.0))
        .abx(OP_SETGLOBAL, 0, b.k("n"))
        .abx(OP_GETGLOBAL, 0, b.k("f"))
        .abc(OP_CALL, 0, 1, 2)
        .abc(OP_RETURN, 0, 2, 0);
    LFunction* f2 = b.push();
    // The fixture's helpers work on L, so the globals of this second state are set directly.
    L2->G->Globals->RawSetString(L2->NewString("f"), LValue(f2));
    L2->G->Globals->RawSetString(L2->NewString("n"), LValue(0.0));
    EXPECT_TRUE(L2->PCall(0, 0, nullptr));
    EXPECT_EQ(L2->G->Globals->RawGetString(L2->NewString("n")).AsNumberRaw(), seg ? 16 : 10);
  }
}

int traceProbe(LState* L) {
  L->Push(LValue(L->NewString(L->stackTrace(0))));
  return 1;
}

TEST_F(VMTest, LongTracebacksAreCut) {
  setNative("probe", traceProbe);
  // f(n): if n == 0 then return probe() end; return (f(n - 1)) -- not a tail call
  Asm a(L);
  // The recursive call asks for one result and returns it separately, so every level keeps its
  // frame. From 27 down to 0 that makes 28 activations of f.
  a.regs(3, 1)
      .abc(OP_EQ, 0, 0, a.rk(0.0))
      .asbx(OP_JMP, 0, 3)
      .abx(OP_GETGLOBAL, 1, a.k("probe"))
      .abc(OP_CALL, 1, 1, 2)
      .abc(OP_RETURN, 1, 2, 0)
      .abx(OP_GETGLOBAL, 1, a.k("f"))
      .abc(OP_SUB, 2, 0, a.rk(1.0))
      .abc(OP_CALL, 1, 2, 2)
      .abc(OP_RETURN, 1, 2, 0);
  LFunction* f = a.push();
  setGlobal("f", LValue(f));
  L->Push(LValue(27.0));  // 28 Lua frames, the probe and the last line: 30 lines
  ASSERT_FALSE(L->PCall(1, 1, nullptr));
  std::string tb = L->Get(1).String();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = tb.find('\n', pos);
    // On the last line nl is npos, and the huge count that results makes substr take the rest of
    // the text.
    lines.push_back(tb.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The title is followed by the first 7 entries, a "..." line and the last 7 entries: 1 + 7 + 1 +
  // 7 = 16.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "stack traceback:");
  EXPECT_EQ(lines[1], "\t[G]: in function (anonymous)");  // no call-site name recorded
  EXPECT_EQ(lines[2], "\ttest:1: in function <test:0>");
  EXPECT_EQ(lines[8], "\t...");
  EXPECT_EQ(lines[14], "\ttest:1: in main chunk");
  EXPECT_EQ(lines[15], "\t[G]: ?");
}

TEST_F(VMTest, ValueStackLimits) {
  // Growth aims at need plus step, capped at max: 5121 + 32 = 5153 in the first case, 5130 in the
  // second. A need above max fails, and a max of 0 allows no growth.
  struct Case {
    int size, max, step, need;
    int grown;  // 0: "registry overflow"
  } cases[] = {
      {5120, 10000, 32, 5121, 5153},
      {5120, 5130, 32, 5121, 5130},
      {5120, 10000, 32, 10001, 0},
      {5120, 0, 0, 5121, 0},
  };
  for (const auto& c : cases) {
    Options o;
    o.RegistrySize = c.size;
    o.RegistryMaxSize = c.max;
    o.RegistryGrowStep = c.step;
    StatePtr s = NewState(o);
    // A case that should overflow but does not throw fails too, since the real capacity cannot
    // equal the 0 in grown.
    try {
      s->reg.checkSize(c.need);
      EXPECT_EQ(s->reg.Capacity(), c.grown);
    } catch (LuaError& e) {
      EXPECT_EQ(c.grown, 0);
      EXPECT_EQ(e.err.ObjectText, "registry overflow");
    }
  }
  Options o;
  // A requested size below 5120 is raised to it. With default options that is also the limit: 5120
  // pushes fit and the next one raises.
  o.RegistrySize = 100;
  EXPECT_EQ(NewState(o)->reg.Capacity(), 5120);
  StatePtr s = NewState();
  for (int i = 0; i < 5120; i++) s->Push(LNil);
  try {
    s->Push(LNil);
    FAIL();
  } catch (LuaError& e) {
    EXPECT_EQ(e.err.ObjectText, "registry overflow");
  }
}

TEST_F(VMTest, FieldsThroughIndexChains) {
  // 100 tables linked by __index: a key in the 100th is found, one in the
  // 101st is not.
  std::vector<LTable*> chain;
  LTable* first = table();
  setGlobal("t", LValue(first));
  chain.push_back(first);
  // The loop makes 102 tables, so chain[99] is the 100th and chain[100] the 101st, and the chain
  // does not simply end at the one being refused.
  for (int i = 1; i <= 101; i++) {
    LTable* next = table();
    LTable* mt = table();
    set(mt, "__index", LValue(next));
    chain.back()->Metatable = LValue(mt);
    chain.push_back(next);
  }
  chain[99]->RawSetString(L->NewString("near"), LValue(1.0));
  chain[100]->RawSetString(L->NewString("far"), LValue(2.0));
  Asm a(L);
  a.regs(2, 1).abx(OP_GETGLOBAL, 1, a.k("t")).abc(OP_GETTABLE, 1, 1, 0).abc(OP_RETURN, 1, 2, 0);
  LFunction* f = a.push();
  L->Push((str("near")));
  EXPECT_EQ(run(1), "1");
  L->Push(LValue(f));
  L->Push((str("far")));
  EXPECT_EQ(run(1), "error: test:1: too many recursions in gettable");
  L->Push(LValue(f));
  // The function looks up the global t on each call, so replacing it changes what the already
  // pushed function will index.
  setGlobal("t", LValue(3.0));
  L->Push((str("k")));
  EXPECT_EQ(run(1), "error: test:1: attempt to index a non-table object(number) with key 'k'");
}


// Runs fn on a thread with a 1 MiB native stack; the ThreadSanitizer
// build's frames of the interpreter are about four times as large.
void onSmallStack(std::function<void()> fn) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 4 << 20;
#else
  constexpr size_t kStack = 1 << 20;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t th;
  // A thread entry point takes a single void*, so the callable moves to the heap and the new
  // thread deletes it after running it.
  auto* heap = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                heap),
            0);
  // Joining before returning keeps the caller's locals, which fn may hold by reference, alive
  // while the thread uses them. It also means the state is not used by two threads at once.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(VMTest, DeepMetamethodNestingIsRefused) {
  // __index = function(t, k) return t[k] end recurses through native entries.
  Asm idx(L);
  // The table has no key "x", so each handler call indexes it again and enters the handler once
  // more. The nesting has to end in a Lua error before the small native stack runs out, and
  // unwinding must bring nativeDepth back to 0.
  idx.regs(3, 2).abc(OP_GETTABLE, 2, 0, 1).abc(OP_RETURN, 2, 2, 0);
  LTable* t = table();
  setGlobal("t", LValue(t));
  LTable* mt = table();
  t->Metatable = LValue(mt);
  set(mt, "__index", LValue(L->NewLuaFunction(idx.done())));
  Asm a(L);
  a.regs(2).abx(OP_GETGLOBAL, 0, a.k("t")).abc(OP_GETTABLEKS, 0, 0, a.rk("x")).abc(OP_RETURN, 0, 2, 0).push();
  std::string got;
  onSmallStack([&] { got = run(0); });
  EXPECT_EQ(got, "error: test:1: stack overflow");
  EXPECT_EQ(L->G->nativeDepth, 0);
}

TEST_F(VMTest, CancelledFromAnotherTask) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  L->SetContext(ctx);
  Asm a(L, "loop");
  // The jump of -2 goes back to the addition, so the loop has no exit of its own and only the
  // cancellation ends it. It can strike at either instruction, hence two accepted line numbers.
  a.regs(2).abx(OP_LOADK, 0, a.k(0.0), 1).abc(OP_ADD, 0, 0, a.rk(1.0), 2).asbx(OP_JMP, 0, -2, 3).push();
  // The init capture is needed because a structured binding cannot be captured by name before
  // C++20.
  std::thread killer([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  std::string got = run(0);
  killer.join();
  EXPECT_TRUE(got == "error: loop:2: context canceled" || got == "error: loop:3: context canceled") << got;
  // Already done: the first instruction raises.
  a.push();
  EXPECT_EQ(run(0), "error: loop:1: context canceled");
  L->RemoveContext();
  EXPECT_FALSE(L->ctxLoop);
}

TEST_F(VMTest, NumericLoops) {
  // for i = "1", 3 do s = s + i end; return s
  Asm a(L);
  // Registers 1 to 3 hold start, limit and step, and register 4 is the visible loop variable.
  // OP_FORPREP jumps over the body to OP_FORLOOP, so the limit is tested before the first pass;
  // the -2 there leads back to the addition. The start "1" is converted to a number, and 1 + 2 + 3
  // = 6.
  a.regs(6)
      .abx(OP_LOADK, 0, a.k(0.0))
      .abx(OP_LOADK, 1, a.k("1"))
      .abx(OP_LOADK, 2, a.k(3.0))
      .abx(OP_LOADK, 3, a.k(1.0))
      .asbx(OP_FORPREP, 1, 1)
      .abc(OP_ADD, 0, 0, 4)
      .asbx(OP_FORLOOP, 1, -2)
      .abc(OP_RETURN, 0, 2, 0)
      .push();
  EXPECT_EQ(run(0), "6");
  Asm b(L);
  b.regs(5)
      .abx(OP_LOADK, 0, b.k("x"))
      .abx(OP_LOADK, 1, b.k(3.0))
      .abx(OP_LOADK, 2, b.k(1.0))
      .asbx(OP_FORPREP, 0, 0)
      .asbx(OP_FORLOOP, 0, -1)
      .abc(OP_RETURN, 0, 1, 0)
      .push();
  EXPECT_EQ(run(0), "error: test:1: for statement init must be a number");
}

int pairsLike(LState* L) {
  // next(t, k) over a two-item table.
  LTable* t = L->Get(1).AsTable();
  // A nil key starts the walk, and a nil key coming back tells the loop to stop.
  auto [k, v] = t->Next(L->Get(2));
  L->Push(k);
  L->Push(v);
  return 2;
}

TEST_F(VMTest, GenericForLoops) {
  LTable* t = table();
  setGlobal("t", LValue(t));
  t->RawSetInt(1, LValue(10.0));
  t->RawSetInt(2, LValue(20.0));
  setNative("next", pairsLike);
  // local s = 0; for k, v in next, t, nil do s = s + v end; return s
  Asm a(L);
  // Registers 1 to 3 hold the iterator, the table and the control value, which starts as nil. The
  // first jump goes straight to OP_TFORLOOP, which puts key and value in registers 4 and 5. While
  // the key is not nil, the jump of -3 returns to the addition; at the end that jump is skipped.
  a.regs(7)
      .abx(OP_LOADK, 0, a.k(0.0))
      .abx(OP_GETGLOBAL, 1, a.k("next"))
      .abx(OP_GETGLOBAL, 2, a.k("t"))
      .abc(OP_LOADNIL, 3, 3, 0)
      .asbx(OP_JMP, 0, 1)
      .abc(OP_ADD, 0, 0, 5)
      .abc(OP_TFORLOOP, 1, 0, 2)
      .asbx(OP_JMP, 0, -3)
      .abc(OP_RETURN, 0, 2, 0)
      .push();
  EXPECT_EQ(run(0), "30");
}

TEST(Listing, NestedFunctions) {
  StatePtr s = NewState();
  Asm inner(s.get(), "chunk");
  inner.regs(2, 1).abc(OP_RETURN, 0, 2, 0, 2).local("a", 0, 1);
  inner.proto()->LineDefined = 2;
  inner.proto()->LastLineDefined = 2;
  Asm main(s.get(), "chunk");
  main.regs(2).abx(OP_CLOSURE, 0, 0, 2).abc(OP_RETURN, 0, 1, 0, 3).nested(inner.done());
  // No instruction uses this constant; it is added so that the listing has a .const line.
  main.k("f");
  main.done();
  // The comparison is exact, spacing included. Nested functions are printed before the code of
  // their parent, indented by two spaces, and operand ranges appear as unevaluated formulas, so an
  // empty return reads R(0+1-2).
  EXPECT_EQ(main.proto()->String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 2 stacks\n"
            ".const f ; 0\n"
            "\n"
            "\n"
            "  ; function [0] definition (level 2)\n"
            "  ; 0 upvalues, 1 params, 2 stacks\n"
            "  .local a ; 0\n"
            "\n"
            "  [001] RETURN      |  0, 2, 0; return R(0) ... R(0+2-2) (line:2)\n"
            "  ; end of function\n"
            "\n"
            "[001] CLOSURE      |  0, 0; R(0) := closure(KPROTO[0] R(0) ... R(0+n)) (line:2)\n"
            "[002] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:3)\n"
            "; end of function\n");
}

}  // namespace
}  // namespace lua
