// Compiled chunks run on a coroutine whose value stack starts small and
// moves as it grows: every path that holds a place in the stack across a
// call (Lua calls, varargs, native calls into the machine and back, native
// results, yields, errors unwinding) must find its values again after the
// move. Under the sanitizers a stale pointer into the old array shows as a
// use after free.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/code/compile.h"
#include "lua/state.h"

namespace lua::code::testing {
namespace {

// yield(...): gives its arguments to the resumer.
int yieldAll(LState* L) {
  std::vector<LValue> vs;
  for (int i = 1; i <= L->GetTop(); i++) vs.push_back(L->Get(i));
  return L->Yield(vs);
}

// callback(f, ...): calls f from native code, all results back.
int callback(LState* L) {
  int base = L->GetTop();
  L->Call(base - 1, MultipleResults);
  return L->GetTop();
}

// spread(n): n results, 1 to n, pushed one at a time.
int spread(LState* L) {
  int64_t n = L->CheckInt(1);
  for (int64_t i = 1; i <= n; i++) L->Push(LValue(static_cast<double>(i)));
  return static_cast<int>(n);
}

// fail(msg): raises msg.
int fail(LState* L) { L->Error(L->Get(1), 0); }

// protect(f): f's first result, or its error's message.
int protect(LState* L) {
  L->SetTop(1);
  auto e = L->PCall(0, 1, nullptr);
  if (e) L->Push(e->Object.get());
  return 1;
}

struct Case {
  std::string_view name;
  std::string_view src;
  std::string_view out;  // what it yields then returns, joined by ","
};

std::string upTo(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += "," + std::to_string(i);
  return s;
}

TEST(ThreadStack, ValuesSurviveMovesOfACoroutinesStack) {
  const std::string yields = "bottom" + upTo(240) + ",28920";
  const Case cases[] = {
      {"recursion keeps its locals",
       "local function f(n, a) if n == 0 then return a end "
       "local x, y = n * 2, n * 3 local r = f(n - 1, a + 1) return r + y - x - n end "
       "return f(240, 0)",
       "240"},
      {"varargs deepen with every call",
       "local function f(n, ...) if n == 0 then local t = {...} return #t, t[1], t[#t] end "
       "local a, b, c = f(n - 1, n, ...) return a, b, c end "
       "return f(50)",
       "50,1,50"},
      {"native calls into the machine and back",
       "local function f(n) if n == 0 then return 0 end local k = n return callback(f, n - 1) + k end "
       "return f(100)",
       "5050"},
      {"native results pushed past the array",
       "local function f(d) if d == 0 then return 0 end local t = {spread(300)} return t[#t] + f(d - 1) end "
       "return f(12)",
       "3600"},
      {"yields from deep frames, resumed after the move",
       "local function f(n) if n == 0 then yield('bottom') return 0 end "
       "local v = f(n - 1) yield(n) return v + n end "
       "return f(240)",
       yields},
      {"an error unwinds a deep stack, then the stack is used again",
       "local function f(n) local a = n if n == 0 then fail('deep') end f(n - 1) return a end "
       "local msg = protect(function() return f(240) end) "
       "local function g(n) if n == 0 then return 0 end return 1 + g(n - 1) end "
       "return msg, g(240)",
       "deep,240"},
      {"arguments built above a moving top",
       "local function f(n, ...) if n == 0 then return ... end "
       "local r = callback(f, n - 1, n, ...) return r end "
       "return f(50)",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh interpreter, so the thread's stack is new, not a dead one's.
    StatePtr state = NewState(Options{.SkipOpenLibs = true});
    LState* L = state.get();
    const std::pair<std::string_view, LGFunction> natives[] = {
        {"yield", yieldAll}, {"callback", callback}, {"spread", spread}, {"fail", fail}, {"protect", protect}};
    for (auto [name, fn] : natives) L->RawSetField(L->G->Globals, name, LValue(L->NewFunction(fn)));
    auto compiled = CompileString(L->G, c.src, "t");
    ASSERT_TRUE(compiled) << compiled.error().message();
    Pinned fn(L->G, LValue(L->NewLuaFunction(compiled->Proto)));
    LState* th = L->NewThread().first;
    Pinned keep(L->G, LValue(th));
    size_t first = th->reg.AllocatedSize();
    std::string got;
    ResumeResult r = L->Resume(th, fn.get().AsFunction(), {});
    for (int i = 0; i < 1000; i++) {
      for (const Pinned& v : r.Values) got += (got.empty() ? "" : ",") + v.get().String();
      if (r.State != ResumeYielded) break;
      r = L->Resume(th, nullptr, {});
    }
    ASSERT_EQ(r.State, ResumeDone) << (r.Err ? r.Err->ObjectText : "");
    EXPECT_EQ(got, c.out);
    // Moved at least three times.
    EXPECT_GE(th->reg.AllocatedSize(), 8 * first);
  }
}

}  // namespace
}  // namespace lua::code::testing
