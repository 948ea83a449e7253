// The Lua machine on hand-assembled workloads, next to the same work written
// in C++ in this process. Each workload checks its own result.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "base/sync/context.h"
#include "lua/asm_test_util.h"
#include "lua/state.h"

namespace {

using lua::testing::Asm;
using namespace lua;

// function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end
LFunction* fibFunction(LState* L) {
  Asm a(L, "fib");
  // Register 0 holds n. With A = 0, OP_LT skips the next instruction when n < 2, so the jump is
  // passed over and n is returned; otherwise the jump steps over that return. Counts are stored
  // plus one: B = 2 means one argument or one returned value.
  a.regs(4, 1)
      .abc(OP_LT, 0, 0, a.rk(2.0))
      .asbx(OP_JMP, 0, 1)
      .abc(OP_RETURN, 0, 2, 0)
      .abx(OP_GETGLOBAL, 1, a.k("fib"))
      .abc(OP_SUB, 2, 0, a.rk(1.0))
      .abc(OP_CALL, 1, 2, 2)
      .abx(OP_GETGLOBAL, 2, a.k("fib"))
      .abc(OP_SUB, 3, 0, a.rk(2.0))
      .abc(OP_CALL, 2, 2, 2)
      .abc(OP_ADD, 1, 1, 2)
      .abc(OP_RETURN, 1, 2, 0);
  LFunction* f = a.push();
  // The body finds itself through OP_GETGLOBAL, so the global must be set before the first call.
  L->G->Globals->RawSetString(L->NewString("fib"), LValue(f));
  L->SetTop(0);
  return f;
}

// local s = 0; for i = 1, n do s = s + i end; return s
LFunction* loopFunction(LState* L, double n) {
  Asm a(L, "loop");
  // Registers 1 to 3 are index, limit and step; 4 is the i the body sees. Jumps count from the
  // following instruction: OP_FORPREP +1 lands on OP_FORLOOP, which tests before the first pass,
  // and -2 goes back to OP_ADD.
  a.regs(5)
      .abx(OP_LOADK, 0, a.k(0.0))
      .abx(OP_LOADK, 1, a.k(1.0))
      .abx(OP_LOADK, 2, a.k(n))
      .abx(OP_LOADK, 3, a.k(1.0))
      .asbx(OP_FORPREP, 1, 1)
      .abc(OP_ADD, 0, 0, 4)
      .asbx(OP_FORLOOP, 1, -2)
      .abc(OP_RETURN, 0, 2, 0);
  LFunction* f = a.push();
  L->G->Globals->RawSetString(L->NewString("loop"), LValue(f));
  L->SetTop(0);
  return f;
}

// local t, s = {}, 0; for i = 1, n do t[i] = i end; for i = 1, n do s = s + t[i] end; return s
LFunction* tableFunction(LState* L, double n) {
  Asm a(L, "table");
  // The second loop reloads registers 2 to 4 because the first has advanced its index. Its body is
  // one instruction longer, hence +2 and -3.
  a.regs(8)
      .abc(OP_NEWTABLE, 0, 0, 0)
      .abx(OP_LOADK, 1, a.k(0.0))
      .abx(OP_LOADK, 2, a.k(1.0))
      .abx(OP_LOADK, 3, a.k(n))
      .abx(OP_LOADK, 4, a.k(1.0))
      .asbx(OP_FORPREP, 2, 1)
      .abc(OP_SETTABLE, 0, 5, 5)
      .asbx(OP_FORLOOP, 2, -2)
      .abx(OP_LOADK, 2, a.k(1.0))
      .abx(OP_LOADK, 3, a.k(n))
      .abx(OP_LOADK, 4, a.k(1.0))
      .asbx(OP_FORPREP, 2, 2)
      .abc(OP_GETTABLE, 6, 0, 5)
      .abc(OP_ADD, 1, 1, 6)
      .asbx(OP_FORLOOP, 2, -3)
      .abc(OP_RETURN, 1, 2, 0);
  LFunction* f = a.push();
  L->G->Globals->RawSetString(L->NewString("tbl"), LValue(f));
  L->SetTop(0);
  return f;
}

// Expects an empty stack: the call replaces function and argument with one result, which is then
// at index 1. Emptying the stack again readies it for the next iteration.
double runLua(LState* L, LFunction* f, double arg, bool withArg) {
  L->Push(LValue(f));
  if (withArg) L->Push(LValue(arg));
  auto err = L->PCall(withArg ? 1 : 0, 1, nullptr);
  if (err) throw std::runtime_error(err->Error());
  double r = L->Get(1).AsNumberRaw();
  L->SetTop(0);
  return r;
}

// Argument 1 installs a cancellable context that nothing here cancels, so rows /0 and /1 differ by
// what its presence costs.
void setContext(benchmark::State& st, LState* L) {
  if (st.range(0) != 0) L->SetContext(base::WithCancel(base::Background()).ctx);
}

void BM_LuaFib30(benchmark::State& st) {
  StatePtr s = NewState();
  setContext(st, s.get());
  LFunction* f = fibFunction(s.get());
  for (auto _ : st) {
    // One run makes 2 * fib(31) - 1 = 2692537 calls.
    if (runLua(s.get(), f, 30, true) != 832040) st.SkipWithError("wrong fib");
  }
}
BENCHMARK(BM_LuaFib30)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

[[gnu::noinline]] double fibNative(double n) { return n < 2 ? n : fibNative(n - 1) + fibNative(n - 2); }

void BM_NativeFib30(benchmark::State& st) {
  for (auto _ : st) {
    double r = fibNative(30);
    benchmark::DoNotOptimize(r);
    if (r != 832040) st.SkipWithError("wrong fib");
  }
}
BENCHMARK(BM_NativeFib30)->Unit(benchmark::kMillisecond);

void BM_LuaNumericLoop(benchmark::State& st) {
  StatePtr s = NewState();
  setContext(st, s.get());
  LFunction* f = loopFunction(s.get(), 1e7);
  for (auto _ : st) {
    // n(n+1)/2 for 1e7 is 50000005000000, below 2^53, so the doubles compare exactly.
    if (runLua(s.get(), f, 0, false) != 5e6 * (1e7 + 1)) st.SkipWithError("wrong sum");
  }
}
BENCHMARK(BM_LuaNumericLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NativeNumericLoop(benchmark::State& st) {
  for (auto _ : st) {
    double s = 0;
    for (double i = 1; i <= 1e7; i++) {
      s += i;
      // Forces each partial sum to exist, so the compiler cannot fold or vectorize the loop.
      benchmark::DoNotOptimize(s);
    }
    if (s != 5e6 * (1e7 + 1)) st.SkipWithError("wrong sum");
  }
}
BENCHMARK(BM_NativeNumericLoop)->Unit(benchmark::kMillisecond);

void BM_LuaTableFillAndSum(benchmark::State& st) {
  StatePtr s = NewState();
  setContext(st, s.get());
  LFunction* f = tableFunction(s.get(), 1e6);
  // The table is created inside the Lua function, so its allocation and growth are timed in each
  // run.
  for (auto _ : st) {
    if (runLua(s.get(), f, 0, false) != 5e5 * (1e6 + 1)) st.SkipWithError("wrong sum");
  }
}
BENCHMARK(BM_LuaTableFillAndSum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
