/*
 * Runs require and the package table inside a live Lua state and compares results and error texts.
 * The loaders at the top stand in for modules: one gives no value, one fails, one returns text
 * built from its argument. The tests follow a name from the cache to package.preload and then to
 * the path search, and check what a failed load leaves behind for the next attempt.
 */
#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using PackageTest = testing::LibTest;

// A loader without a result still counts as loaded: require then gives true, which the test for
// module m expects.
int returnsNothing(LState*) { return 0; }
int fails(LState* L) { L->raiseError(1, "chunk failed"); }
// Shows that require hands the module name to the loader as argument 1: loading "named" gives
// "mod:named".
int loaderSeesName(LState* L) {
  L->Push(LValue(L->NewString(std::string("mod:") + std::string(L->CheckString(1)))));
  return 1;
}

TEST_F(PackageTest, RequireFindsLoadedAndPreloaded) {
  EXPECT_EQ(call("require", {s("string")})[0].AsTable(), global("string").AsTable());
  LTable* pre = global("package.preload").AsTable();
  L->RawSetField(pre, "m", LValue(L->NewFunction(returnsNothing)));
  L->RawSetField(pre, "named", LValue(L->NewFunction(loaderSeesName)));
  EXPECT_EQ(text("require", {s("m")}), "true");
  EXPECT_EQ(text("require", {s("named")}), "mod:named");
  // The loader's result is also stored under the module's name, not just returned.
  EXPECT_EQ(global("package.loaded").AsTable()->RawGetString(L->NewString("named")).String(), "mod:named");
  // Replacing package.loaded does not make require forget.
  L->RawSetField(global("package").AsTable(), "loaded", LValue(table()));
  EXPECT_EQ(text("require", {s("named")}), "mod:named");
  EXPECT_EQ(global("package.config").String().substr(0, 2), "/\n");
  EXPECT_EQ(global("package.cpath").String(), "");
  EXPECT_EQ(text("package.loadlib", {}), "error: test:1: loadlib is not supported");
}

TEST_F(PackageTest, NotFoundAndLoops) {
  LTable* pkg = global("package").AsTable();
  L->RawSetField(pkg, "path", s("/nonexistent/?.lua;/nonexistent/?/init.lua"));
  // The dot in the name becomes a slash before it replaces each question mark, so a.b is looked up
  // as a/b.lua and a/b/init.lua. The message lists the preload miss first, then the path entries
  // in order.
  EXPECT_EQ(text("require", {s("a.b")}),
            "error: test:1: module a.b not found:\n\tno field package.preload['a.b']\n\t"
            "stat /nonexistent/a/b.lua: no such file or directory\n\t"
            "stat /nonexistent/a/b/init.lua: no such file or directory, ");
  L->RawSetField(global("package.preload").AsTable(), "bad", LValue(L->NewFunction(fails)));
  EXPECT_EQ(text("require", {s("bad")}), "error: test:1: chunk failed");
  // The failed first attempt left a mark in the registry's _LOADED table, so this call reports a
  // loop and does not run the loader again.
  EXPECT_EQ(text("require", {s("bad")}), "error: test:1: loop or previous error loading module: bad");
  // Clearing the entry allows a new attempt.
  L->G->Registry->RawGetString(L->NewString("_LOADED")).AsTable()->RawSetString(L->NewString("bad"), LNil);
  EXPECT_EQ(text("require", {s("bad")}), "error: test:1: chunk failed");
  EXPECT_EQ(text("pcall", {global("module"), s("x")}),
            "false,test:1: module() can not be called from GFunctions.");
}

TEST_F(PackageTest, LoadedHoldsTheLibrariesOpenedAfterIt) {
  LTable* loaded = global("package.loaded").AsTable();
  for (const char* name : {"_G", "table", "string", "math", "coroutine"}) {
    EXPECT_TRUE(loaded->RawGetString(L->NewString(name)).IsTable()) << name;
  }
  // The package library itself has no entry here, unlike the libraries opened later.
  EXPECT_TRUE(loaded->RawGetString(L->NewString("package")).IsNil());
  LValue seeall = global("package.seeall");
  LTable* m = table();
  lua::testing::callAs(L, "seeall", seeall, {LValue(m)});
  // The table m has no fields of its own, so print can be found only through the metatable that
  // seeall gave it.
  EXPECT_EQ(L->getFieldString(LValue(m), L->NewString("print")).AsFunction(), global("print").AsFunction());
}

}  // namespace
}  // namespace lua::lib
