/*
 * Checks that opening fills the globals in the fixed library order, and that an installed opener
 * runs for NewState unless its options skip it.
 */
#include <fmt/ranges.h>

#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

TEST(OpenLibs, EveryLibraryInItsOrder) {
  StatePtr state = NewState(Options{.SkipOpenLibs = true});
  LState* L = state.get();
  EXPECT_TRUE(L->GetGlobal("print").IsNil());
  OpenLibs(L);
  std::vector<std::string> tables;
  LValue k = LNil;
  for (;;) {
    auto [nk, v] = L->G->Globals->Next(k);
    if (nk.IsNil()) break;
    // A global that refers back to the globals table itself is skipped.
    if (v.IsTable() && v.AsTable() != L->G->Globals) tables.push_back(nk.String());
    k = nk;
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(tables, ",")), "package,table,io,os,string,math,debug,channel,coroutine");
  EXPECT_TRUE(L->GetGlobal("print").IsFunction());
}

TEST(OpenLibs, InstallMakesNewStateOpenThem) {
  Install();
  StatePtr with = NewState();
  EXPECT_TRUE(with->GetGlobal("string").IsTable());
  StatePtr without = NewState(Options{.SkipOpenLibs = true});
  EXPECT_TRUE(without->GetGlobal("string").IsNil());
  // The opener is set without naming a state, so it is cleared for tests that follow.
  SetLibOpener(nullptr);
}

}  // namespace
}  // namespace lua::lib
