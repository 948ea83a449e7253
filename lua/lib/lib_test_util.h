// A state with the libraries and calls into them as a script would make.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lua/asm_test_util.h"
#include "lua/lib/lib.h"

namespace lua::lib::testing {

class LibTest : public ::testing::Test {
 protected:
  LibTest() { OpenLibs(L); }
  StatePtr state = NewState(Options{.SkipOpenLibs = true});
  LState* L = state.get();
  std::vector<Pinned> kept;

  LValue s(std::string_view text) {
    LValue v(L->NewString(text));
    kept.emplace_back(L->G, v);
    return v;
  }
  LValue n(double d) { return LValue(d); }
  LTable* table(std::initializer_list<LValue> items = {}) {
    LTable* t = L->NewTable();
    kept.emplace_back(L->G, LValue(t));
    double i = 1;
    for (const LValue& v : items) t->RawSet(LValue(i++), v);
    return t;
  }
  // The global a or a.b.
  LValue global(std::string_view dotted) {
    LValue v = LValue(L->G->Globals);
    size_t start = 0;
    while (start <= dotted.size()) {
      size_t dot = dotted.find('.', start);
      std::string_view part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      v = v.AsTable()->RawGetString(L->NewString(part));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return v;
  }
  // Calls the library function as "name(args)" from a Lua line would: its
  // errors say "bad argument #1 to name" behind "test:1:".
  lua::testing::CallResult call(std::string_view dotted, std::initializer_list<LValue> args) {
    std::string name(dotted.substr(dotted.rfind('.') == std::string_view::npos ? 0 : dotted.rfind('.') + 1));
    return lua::testing::callAs(L, name.c_str(), global(dotted), args);
  }
  lua::testing::CallResult callv(std::string_view dotted, const std::vector<LValue>& args) {
    std::string name(dotted.substr(dotted.rfind('.') == std::string_view::npos ? 0 : dotted.rfind('.') + 1));
    return lua::testing::callAs(L, name.c_str(), global(dotted), args);
  }
  std::string text(std::string_view dotted, std::initializer_list<LValue> args) { return call(dotted, args).text(); }
};

}  // namespace lua::lib::testing
