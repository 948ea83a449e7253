/*
 * Calls the base library's functions from native code and compares what they return or raise. One
 * test runs a list of calls whose outcome is flattened to text, results joined by commas and
 * errors prefixed with "error: ". The other looks at what text cannot show: that two calls give
 * the same iterator, or that two proxies share a metatable. Both work on the fixture's interpreter
 * state.
 */
#include <cmath>

#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using BaseTest = testing::LibTest;


TEST_F(BaseTest, Table) {
  LTable* mt = table();
  mt->RawSetString(L->NewString("__metatable"), s("locked"));
  LTable* locked = table();
  // The metatable is attached natively, so the cases below can show both effects of its
  // __metatable field: setmetatable refuses to replace it and getmetatable answers "locked".
  L->SetMetatable(LValue(locked), LValue(mt));
  LTable* gt = L->G->Globals;
  // Items at 0 and -1 live in the hash.
  LTable* below = table({s("a")});
  below->RawSetInt(0, s("z"));
  below->RawSetInt(-1, s("m"));
  // One call: the global's name, its arguments and the expected flattened outcome. An empty want
  // means the call succeeds with no results.
  struct Case {
    const char* fn;
    std::vector<LValue> args;
    std::string want;
  };
  // Many entries sit on either side of a limit. "z" is digit 35 and passes in base 36, while "8"
  // is too large for base 8. select with 5 past the end gives nothing, but 0 and -2 raise. Level
  // 100 lies beyond the stack: getfenv answers with the globals, and setfenv refuses.
  std::vector<Case> cases = {
      {"select", {s("#")}, "0"},
      {"select", {s("#"), LNil, LNil}, "2"},
      {"select", {s("#x"), n(1)}, "1"},
      {"select", {n(-1), s("a"), s("b")}, "b"},
      {"select", {n(5), s("a")}, ""},
      {"select", {n(0), s("a")}, "error: test:1: bad argument #1 to select (index out of range)"},
      {"select", {n(-2), s("a")}, "error: test:1: bad argument #1 to select (index out of range)"},
      {"tonumber", {s("  ff  "), n(16)}, "255"},
      {"tonumber", {s("0x1F"), n(16)}, "31"},
      {"tonumber", {s("z"), n(36)}, "35"},
      {"tonumber", {s("8"), n(8)}, "nil"},
      {"tonumber", {s(""), n(2)}, "nil"},
      {"tonumber", {s("1 0"), n(2)}, "nil"},
      {"tonumber", {s("1.5"), n(16)}, "nil"},
      {"tonumber", {n(10), n(16)}, "16"},
      {"tonumber", {s("-0"), n(2)}, "-0"},
      {"tonumber", {s("1" + std::string(64, '0')), n(2)}, "1.8446744073709552e+19"},
      {"tonumber", {LValue(table()), n(16)}, "error: test:1: bad argument #1 to tonumber (string expected, got table)"},
      {"tonumber", {s("1"), n(1)}, "error: test:1: bad argument #2 to tonumber (base out of range)"},
      {"tonumber", {LValue(table())}, "nil"},
      {"tonumber", {s(" 0x10 ")}, "16"},
      {"unpack", {LValue(table({n(1), n(2), n(3)}))}, "1,2,3"},
      {"unpack", {LValue(table({n(1), n(2), n(3)})), n(2)}, "2,3"},
      {"unpack", {LValue(table()), n(1), n(0)}, ""},
      {"unpack", {LValue(table()), n(1), n(2)}, "nil,nil"},
      {"unpack", {LValue(below), n(-1), n(1)}, "m,z,a"},
      {"unpack", {LValue(table({n(1), n(2)})), n(1), n(1e9)}, "error: test:1: too many results to unpack"},
      {"rawset", {LValue(table()), s("k"), n(1)}, ""},
      {"rawset", {LValue(table()), LNil, n(1)}, "error: test:1: table index is nil"},
      {"collectgarbage", {s("count")}, ""},
      {"assert", {LFalse}, "error: test:1: assertion failed!"},
      {"assert", {LNil, n(42)}, "error: test:1: 42"},
      {"assert", {n(1), n(2), n(3)}, "1,2,3"},
      {"assert", {}, "error: test:1: assertion failed!"},
      {"setmetatable", {LNil, LValue(table())}, "error: test:1: cannot set metatable to a nil object."},
      {"setmetatable", {LValue(locked), LValue(table())}, "error: test:1: cannot change a protected metatable"},
      {"getmetatable", {LValue(locked)}, "locked"},
      {"pcall", {n(42)}, "false,attempt to call a number value"},
      {"pcall", {global("error"), s("x")}, "false,test:1: x"},
      {"pcall", {global("select"), s("#"), n(1), n(2)}, "true,2"},
      {"next", {LValue(table())}, "nil"},
      {"type", {LValue(table())}, "table"},
      {"type", {}, "error: test:1: bad argument #1 to type (value expected)"},
      {"rawequal", {s("a"), s("a")}, "true"},
      {"rawequal", {n(NAN), n(NAN)}, "false"},
      {"getfenv", {n(0)}, LValue(gt).String()},
      {"getfenv", {global("print")}, LValue(gt).String()},
      {"getfenv", {n(100)}, LValue(gt).String()},
      {"setfenv", {global("print"), LValue(table())}, "error: test:1: cannot change the environment of given object"},
      {"setfenv", {n(100), LValue(table())}, "error: test:1: cannot change the environment of given object"},
      {"xpcall", {global("print")}, "error: test:1: bad argument #2 to xpcall (function expected, got nil)"},
      {"error", {LValue(table())}, "error: " + std::string("table: ")},
      {"tostring", {n(0.5)}, "0.5"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r = callv(c.fn, c.args);
    // The message here is the raised table's printed form, whose tail differs between runs, so
    // only its first 7 characters are compared. The ASSERT comes first because the error is an
    // optional that must hold a value before it is read.
    if (c.want == "error: table: ") {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->substr(0, 7), "table: ");
      continue;
    }
    // The index is printed on failure because many entries share a function name.
    EXPECT_EQ(r.text(), c.want) << c.fn << " case " << (&c - cases.data());
  }
}

TEST_F(BaseTest, IterationAndProxies) {
  // The hole at index 2 is there to show that ipairs stops at it and never reaches the 3.
  LTable* t = table({n(1), LNil, n(3)});
  auto ip = call("ipairs", {LValue(t)});
  ASSERT_EQ(ip.size(), 3u);
  // The iterator is driven by hand. Control value 0 moves to index 1 and gives "1,1"; control
  // value 1 moves to the hole at index 2 and returns nothing.
  EXPECT_EQ(lua::testing::callAs(L, "f", ip[0], {LValue(t), n(0)}).text(), "1,1");
  EXPECT_EQ(lua::testing::callAs(L, "f", ip[0], {LValue(t), n(1)}).text(), "");
  // Every ipairs call hands out the same iterator.
  EXPECT_EQ(call("ipairs", {LValue(t)})[0].AsFunction(), ip[0].AsFunction());
  auto pr = call("pairs", {LValue(t)});
  // Only the part after the last comma is checked, since the function and table before it print
  // differently from run to run. That last result is the nil key that starts the traversal.
  EXPECT_EQ(pr.text().substr(pr.text().rfind(',')), ",nil");

  auto p = call("newproxy", {LTrue});
  ASSERT_EQ(p[0].Type(), LValueType::UserData);
  EXPECT_TRUE(p[0].AsUserData()->Metatable.IsTable());
  // A proxy made from another proxy must carry the very same metatable, so the table pointers are
  // compared.
  auto q = call("newproxy", {p[0]});
  EXPECT_EQ(q[0].AsUserData()->Metatable.AsTable(), p[0].AsUserData()->Metatable.AsTable());
  EXPECT_TRUE(call("newproxy", {})[0].AsUserData()->Metatable.IsNil());
  // setmetatable on a number gives every number the metatable.
  LTable* mt = table();
  // setmetatable returns its first argument, hence "1"; the effect is then read back through a
  // different number, 5.
  EXPECT_EQ(text("setmetatable", {n(1), LValue(mt)}), "1");
  EXPECT_EQ(L->GetMetatable(n(5)).AsTable(), mt);
  // Version globals.
  EXPECT_EQ(global("_VERSION").String(), "Lua 5.1");
  EXPECT_EQ(global("_WENDLE_LUA_VERSION").String(), "WendleLua 0.1");
  EXPECT_EQ(global("_G").AsTable(), L->G->Globals);
}

}  // namespace
}  // namespace lua::lib
