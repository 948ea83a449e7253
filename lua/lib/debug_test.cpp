#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using DebugTest = testing::LibTest;

std::string fields(LTable* t) {
  std::string out;
  LValue k = LNil;
  for (;;) {
    auto [nk, v] = t->Next(k);
    if (nk.IsNil()) break;
    if (!v.IsFunction()) out += (out.empty() ? "" : " ") + nk.String() + "=" + v.String();
    if (v.IsFunction()) out += (out.empty() ? "" : " ") + nk.String();
    k = nk;
  }
  return out;
}

TEST_F(DebugTest, GetInfo) {
  auto r = call("debug.getinfo", {global("print")});
  ASSERT_TRUE(r[0].IsTable());
  EXPECT_EQ(fields(r[0].AsTable()), "what=G source= currentline=-1 nups=0 linedefined=0 lastlinedefined=0 func");
  r = call("debug.getinfo", {n(1)});
  EXPECT_EQ(fields(r[0].AsTable()),
            "name=main chunk what=main source=test currentline=1 nups=0 linedefined=0 lastlinedefined=0 func");
  r = call("debug.getinfo", {n(1), s("l")});
  EXPECT_EQ(fields(r[0].AsTable()), "what= source= currentline=1 nups=0 linedefined=0 lastlinedefined=0");
  EXPECT_EQ(text("debug.getinfo", {s("1"), s("S")}).substr(0, 6), "table:");
  EXPECT_EQ(text("debug.getinfo", {n(100)}), "nil");
  EXPECT_EQ(text("debug.getinfo", {n(1), s("L")}), "nil");
  EXPECT_EQ(text("debug.getinfo", {LValue(table())}),
            "error: test:1: bad argument #1 to getinfo (function or number expected, got table)");
}

TEST_F(DebugTest, LocalsUpvaluesEnvironments) {
  EXPECT_EQ(text("debug.getlocal", {n(100), n(1)}), "error: test:1: bad argument #1 to getlocal (level out of range)");
  EXPECT_EQ(text("debug.getlocal", {n(1), n(99)}), "nil");
  EXPECT_EQ(text("debug.getupvalue", {global("print"), n(1)}), "nil");
  LTable* env = table();
  EXPECT_EQ(text("debug.setfenv", {global("print"), LValue(env)}), "");
  EXPECT_EQ(global("print").AsFunction()->Env, env);
  EXPECT_EQ(text("debug.setfenv", {global("print"), n(1)}), "error: test:1: cannot use number as an environment");
  EXPECT_EQ(text("debug.setfenv", {n(1), LValue(table())}), "");
  LTable* mt = table();
  EXPECT_EQ(text("debug.setmetatable", {LNil, LValue(mt)}), "nil");
  EXPECT_EQ(L->GetMetatable(LNil).AsTable(), mt);
}

TEST_F(DebugTest, Traceback) {
  EXPECT_EQ(text("debug.traceback", {}).substr(0, 16), "stack traceback:");
  EXPECT_EQ(text("debug.traceback", {s("oops")}).substr(0, 21), "oops\nstack traceback:");
  EXPECT_EQ(text("debug.traceback", {LValue(table())}).substr(0, 16), "stack traceback:");
  LValue co = call("coroutine.create", {global("print")})[0];
  kept.emplace_back(L->G, co);
  EXPECT_EQ(text("debug.traceback", {co, s("x")}),
            "error: test:1: bad argument #2 to traceback (number expected, got string)");
}

}  // namespace
}  // namespace lua::lib
