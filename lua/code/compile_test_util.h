// Helpers of the compiler's tests: compile source to a listing, or run it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lua/code/compile.h"
#include "lua/object.h"
#include "lua/opcode.h"
#include "lua/state.h"

namespace lua::code::testing {

class CompilerTest : public ::testing::Test {
 protected:
  StatePtr state = NewState();
  LState* L = state.get();
  std::vector<Pinned> kept;

  // The listing of the compiled chunk, or the error's text.
  std::string listing(std::string_view src, std::string_view name = "t") {
    auto c = CompileString(L->G, src, name);
    if (!c) return "error: " + c.error().message();
    return c->Proto->String();
  }
  // The words of the chunk's prototype (or of its nested prototype at
  // path), one "NAME a b c" (or "NAME a bx") per word, joined by "; ".
  std::string code(std::string_view src, std::vector<int> path = {}) {
    auto c = CompileString(L->G, src, "t");
    if (!c) return "error: " + c.error().message();
    const FunctionProto* p = c->Proto;
    for (int i : path) {
      if (static_cast<size_t>(i) >= p->FunctionPrototypes.size()) return "error: no nested function " + std::to_string(i);
      p = p->FunctionPrototypes[static_cast<size_t>(i)];
    }
    return words(p);
  }
  static std::string words(const FunctionProto* p) {
    std::string s;
    for (size_t i = 0; i < p->Code.size(); i++) {
      uint32_t w = p->Code[i];
      int op = opGetOpCode(w);
      if (!s.empty()) s += "; ";
      if (op > kOpCodeMax) {
        s += std::to_string(w);
        continue;
      }
      const OpInfo& info = opcodeTable[op];
      std::string name(info.name);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      s += name + " " + std::to_string(opGetArgA(w));
      switch (info.format) {
        case OpFormat::ABC: s += " " + std::to_string(opGetArgB(w)) + " " + std::to_string(opGetArgC(w)); break;
        case OpFormat::ABx: s += " " + std::to_string(opGetArgBx(w)); break;
        case OpFormat::ASbx: s += " " + std::to_string(opGetArgSbx(w)); break;
      }
    }
    return s;
  }
  std::string error(std::string_view src, std::string_view name = "t") {
    auto c = CompileString(L->G, src, name);
    if (c) return "compiled";
    return c.error().message();
  }
  // Runs the chunk; its results as text joined by ",", or "error: ...".
  std::string run(std::string_view src) {
    auto c = CompileString(L->G, src, "t");
    if (!c) return "compile: " + c.error().message();
    int base = L->GetTop();
    L->Push(LValue(L->NewLuaFunction(c->Proto)));
    auto e = L->PCall(0, MultipleResults, nullptr);
    if (e) {
      L->SetTop(base);
      return "error: " + e->ObjectText;
    }
    std::string s;
    for (int i = base + 1; i <= L->GetTop(); i++) s += (i == base + 1 ? "" : ",") + L->Get(i).String();
    L->SetTop(base);
    return s;
  }
};

}  // namespace lua::code::testing
