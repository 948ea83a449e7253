// The compiler's output, word for word, for the cases whose instruction
// choice the listing fixes; and the limits and errors of code generation.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "lua/ast/ast.h"
#include "lua/ast/dump.h"
#include "lua/code/compile_test_util.h"
#include "lua/parse/parser.h"

namespace lua::code::testing {
namespace {

// One row of the table below: a chunk and the words of its main function. Nested functions show up
// here just as a CLOSURE and the capture words after it, one per upvalue; their own bodies are
// checked by NestedFunctionGoldens.
struct Golden {
  std::string_view src;
  // Words are joined by "; ", each an opcode and its operands. A jump counts from the word after
  // it: in "while true do f() end" the JMP is word 2, so -3 leads to 2 + 1 - 3 = 0, the loop's
  // start. An operand from 256 up names a constant: in x = "10" + 1 the constants are x, "10" and
  // 1, so ADD 0 257 258 adds constants 1 and 2. MOVEN's C counts the MOVE words that follow and
  // belong to its run, 3 of them for "a, b = b, a".
  std::string_view code;
};

// Each row checked by hand against the rules of the code generator: the
// register each value lands in, which loads the propagators take back, the
// LOADBOOL pairs, folded constants, and the jump distances after patching.
constexpr Golden kGoldens[] = {
    {"local a, b = 1, 2; a, b = b, a",
     "LOADK 0 0; LOADK 1 1; MOVEN 2 1 3; MOVE 3 0 0; MOVE 1 3 0; MOVE 0 2 0; RETURN 0 1 0"},
    {"x, y = 1",
     "LOADK 0 2; LOADNIL 1 1 0; SETGLOBAL 1 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"local a, b, c = f(), 1",
     "GETGLOBAL 0 0; CALL 0 1 2; LOADK 1 1; LOADNIL 2 2 0; RETURN 0 1 0"},
    {"local a, b, c = f()",
     "GETGLOBAL 0 0; CALL 0 1 4; RETURN 0 1 0"},
    {"return f(x)",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; TAILCALL 0 2 0; RETURN 0 0 0; RETURN 0 1 0"},
    {"return (f(x))",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; CALL 0 2 2; RETURN 0 2 0; RETURN 0 1 0"},
    {"while true do f() end",
     "GETGLOBAL 0 0; CALL 0 1 1; JMP 0 -3; RETURN 0 1 0"},
    {"while false do f() end",
     "JMP 0 3; GETGLOBAL 0 0; CALL 0 1 1; JMP 0 -4; RETURN 0 1 0"},
    {"if nil then f() end",
     "JMP 0 2; GETGLOBAL 0 0; CALL 0 1 1; RETURN 0 1 0"},
    {"if a then end",
     "GETGLOBAL 0 0; TEST 0 0 0; NOP 0 0; RETURN 0 1 0"},
    {"local x; x = y or z",
     "LOADNIL 0 0 0; GETGLOBAL 1 0; TESTSET 0 1 1; JMP 0 2; GETGLOBAL 1 1; MOVE 0 1 0; RETURN 0 1 0"},
    {"local x, y, z; x = y or z",
     "LOADNIL 0 2 0; TESTSET 0 1 1; JMP 0 1; MOVE 0 2 0; RETURN 0 1 0"},
    {"local x; x = nil or 5",
     "LOADNIL 0 0 0; NOP 0 0; LOADK 0 0; RETURN 0 1 0"},
    {"local x; x = false and f()",
     "LOADNIL 0 0 0; JMP 0 4; GETGLOBAL 1 0; CALL 1 1 2; MOVE 0 1 0; JMP 0 2; LOADBOOL 0 0 1; LOADBOOL 0 1 0; RETURN 0 1 0"},
    {"local x = g and 2",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 1; LOADK 0 1; RETURN 0 1 0"},
    {"local a, b; local x = a < b",
     "LOADNIL 0 1 0; LT 1 0 1; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 0"},
    {"local a, b; local x = a ~= b",
     "LOADNIL 0 1 0; EQ 0 0 1; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 0"},
    {"x = 1 + 2 * 3",
     "LOADK 0 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = -(-2)",
     "LOADK 0 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = \"10\" + 1",
     "ADD 0 257 258; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"local a = 0; local b = -0",
     "LOADK 0 0; LOADK 1 0; RETURN 0 1 0"},
    {"local b = -0; local a = 0",
     "LOADK 0 0; LOADK 1 0; RETURN 0 1 0"},
    {"x = 0/0; y = 0/0",
     "LOADK 0 1; SETGLOBAL 0 0; LOADK 0 3; SETGLOBAL 0 2; RETURN 0 1 0"},
    {"local x; x = x + 1",
     "LOADNIL 0 0 0; ADD 0 0 256; RETURN 0 1 0"},
    {"x = a .. b .. c .. d",
     "GETGLOBAL 0 1; GETGLOBAL 1 2; GETGLOBAL 2 3; GETGLOBAL 3 4; CONCAT 0 0 3; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"f(g())",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; CALL 1 1 0; CALL 0 0 1; RETURN 0 1 0"},
    {"f((g()))",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; CALL 1 1 2; CALL 0 2 1; RETURN 0 1 0"},
    {"o:m(1)",
     "GETGLOBAL 0 0; SELF 0 0 257; LOADK 2 2; CALL 0 3 1; RETURN 0 1 0"},
    {"x = {1, 2, 3}",
     "NEWTABLE 0 3 0; LOADK 1 1; LOADK 2 2; LOADK 3 3; SETLIST 0 3 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = {f()}",
     "NEWTABLE 0 0 1; GETGLOBAL 1 1; CALL 1 1 0; SETLIST 0 0 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = {f(), nil}",
     "NEWTABLE 0 2 0; GETGLOBAL 1 1; CALL 1 1 2; LOADNIL 2 2 0; SETLIST 0 2 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"local t, i; t[i], i = 1, 2",
     "LOADNIL 0 1 0; MOVEN 2 0 1; MOVE 3 1 0; LOADK 4 1; MOVE 1 4 0; SETTABLE 2 3 256; RETURN 0 1 0"},
    {"local a; a = f()",
     "LOADNIL 0 0 0; GETGLOBAL 1 0; CALL 1 1 2; MOVE 0 1 0; RETURN 0 1 0"},
    {"local a; a = (f())",
     "LOADNIL 0 0 0; GETGLOBAL 1 0; CALL 1 1 2; MOVEN 0 1 1; MOVE 0 1 0; RETURN 0 1 0"},
    {"local a; a = {}",
     "LOADNIL 0 0 0; NEWTABLE 1 0 0; MOVEN 0 1 1; MOVE 0 1 0; RETURN 0 1 0"},
    {"local f = function() return f end",
     "CLOSURE 0 0; MOVE 0 0 0; RETURN 0 1 0"},
    {"local g = g",
     "GETGLOBAL 0 0; RETURN 0 1 0"},
    {"for i = 1, 2 do end",
     "LOADK 0 0; LOADK 1 1; LOADK 2 0; FORPREP 0 0; FORLOOP 0 -1; RETURN 0 1 0"},
    {"for i = 1, 10, 2 do local x = i end",
     "LOADK 0 0; LOADK 1 1; LOADK 2 2; FORPREP 0 1; MOVE 4 3 0; FORLOOP 0 -2; RETURN 0 1 0"},
    {"for k, v in pairs(t) do end",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; CALL 0 2 4; NOP 0 0; TFORLOOP 0 0 2; JMP 0 -2; RETURN 0 1 0"},
    {"repeat local x = 1 until x",
     "LOADK 0 0; TEST 0 0 0; JMP 0 -3; RETURN 0 1 0"},
    {"repeat local x = 1; local g = function() return x end until x",
     "LOADK 0 0; CLOSURE 1 0; MOVE 0 0 0; TEST 0 0 0; JMP 0 2; CLOSE 0 0 0; JMP 0 2; CLOSE 0 0 0; JMP 0 -9; RETURN 0 1 0"},
    {"while c do local x; if d then local y; f = function() return x, y end; break end end",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 15; LOADNIL 0 0 0; GETGLOBAL 1 1; TEST 1 0 0; JMP 0 8; LOADNIL 1 1 0; CLOSURE 2 0; MOVE 0 0 0; MOVE 0 1 0; SETGLOBAL 2 2; CLOSE 0 0 0; JMP 0 4; CLOSE 1 0 0; CLOSE 0 0 0; JMP 0 -17; CLOSE 0 0 0; RETURN 0 1 0"},
    {"while c do local x; break end",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 3; LOADNIL 0 0 0; JMP 0 1; JMP 0 -6; RETURN 0 1 0"},
    {"function a.b.c() end",
     "GETGLOBAL 0 0; GETTABLEKS 0 0 257; LOADK 1 2; CLOSURE 2 0; SETTABLEKS 0 1 2; RETURN 0 1 0"},
    {"function a.b:m(x) return self end",
     "GETGLOBAL 0 0; GETTABLEKS 0 0 257; CLOSURE 1 0; SETTABLE 0 258 1; RETURN 0 1 0"},
    {"local function f(...) return ... end",
     "CLOSURE 0 0; RETURN 0 1 0"},
    {"local function f(...) return 1 end",
     "CLOSURE 0 0; RETURN 0 1 0"},
    {"local function f(...) local x = arg end",
     "CLOSURE 0 0; RETURN 0 1 0"},
    {"local a; function f() return function() return a end end",
     "LOADNIL 0 0 0; CLOSURE 1 0; MOVE 0 0 0; SETGLOBAL 1 0; RETURN 0 1 0"},
    {"do goto e; local x; ::e:: end",
     "CLOSE 0 0 0; JMP 0 1; LOADNIL 0 0 0; RETURN 0 1 0"},
    {"do ::a:: do ::a:: end end",
     "RETURN 0 1 0"},
    {"local x = ...",
     "VARARG 0 2 0; RETURN 0 1 0"},
    {"return ...",
     "VARARG 0 0 0; RETURN 0 0 0; RETURN 0 1 0"},
    {"local a = {...}",
     "NEWTABLE 0 0 1; VARARG 1 0 0; SETLIST 0 0 1; RETURN 0 1 0"},
    {"x = {[1] = 2, a = b, c}",
     "NEWTABLE 0 1 2; SETTABLE 0 257 258; GETGLOBAL 1 4; SETTABLEKS 0 259 1; GETGLOBAL 1 5; SETLIST 0 1 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"t.x = 1",
     "GETGLOBAL 0 0; LOADK 1 1; SETTABLEKS 0 1 258; RETURN 0 1 0"},
    {"t.x = y",
     "GETGLOBAL 0 0; LOADK 1 1; GETGLOBAL 2 2; SETTABLEKS 0 1 2; RETURN 0 1 0"},
    {"local y; t.x = y",
     "LOADNIL 0 0 0; GETGLOBAL 1 0; LOADK 2 1; SETTABLEKS 1 2 0; RETURN 0 1 0"},
    {"local y; t.x, t.y = y, 1",
     "LOADNIL 0 0 0; GETGLOBAL 1 0; LOADK 2 1; GETGLOBAL 3 0; LOADK 4 2; MOVE 5 0 0; SETTABLEKS 3 4 259; SETTABLEKS 1 2 5; RETURN 0 1 0"},
    {"x = a and b and c",
     "GETGLOBAL 0 1; TEST 0 0 0; JMP 0 5; GETGLOBAL 0 2; TEST 0 0 0; JMP 0 2; GETGLOBAL 0 3; MOVE 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = a or b or c",
     "GETGLOBAL 0 1; TESTSET 0 0 1; JMP 0 5; GETGLOBAL 0 2; TESTSET 0 0 1; JMP 0 2; GETGLOBAL 0 3; MOVE 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = (a and b) or c",
     "GETGLOBAL 0 1; TEST 0 0 0; JMP 0 3; GETGLOBAL 0 2; TESTSET 0 0 1; JMP 0 2; GETGLOBAL 0 3; MOVE 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"if a and b then f() end",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 5; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 2; GETGLOBAL 0 2; CALL 0 1 1; RETURN 0 1 0"},
    {"if a or b then f() end",
     "GETGLOBAL 0 0; TEST 0 0 1; JMP 0 3; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 2; GETGLOBAL 0 2; CALL 0 1 1; RETURN 0 1 0"},
    {"if not a then f() end",
     "GETGLOBAL 0 0; TEST 0 0 1; JMP 0 2; GETGLOBAL 0 1; CALL 0 1 1; RETURN 0 1 0"},
    {"if a < b and c then f() end",
     "GETGLOBAL 0 0; GETGLOBAL 1 1; LT 0 0 1; JMP 0 5; GETGLOBAL 0 2; TEST 0 0 0; JMP 0 2; GETGLOBAL 0 3; CALL 0 1 1; RETURN 0 1 0"},
    {"local a; if a then f() end",
     "LOADNIL 0 0 0; TEST 0 0 0; JMP 0 2; GETGLOBAL 1 0; CALL 1 1 1; RETURN 0 1 0"},
    {"x = #t",
     "GETGLOBAL 0 1; LEN 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = not y",
     "GETGLOBAL 0 1; NOT 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = not nil",
     "LOADBOOL 0 1 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = -y",
     "GETGLOBAL 0 1; UNM 0 0 0; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = a.b.c",
     "GETGLOBAL 0 1; GETTABLEKS 0 0 258; GETTABLEKS 0 0 259; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = a[1]",
     "GETGLOBAL 0 1; GETTABLE 0 0 258; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"x = t[f()]",
     "GETGLOBAL 0 1; GETGLOBAL 1 2; CALL 1 1 2; GETTABLE 0 0 1; SETGLOBAL 0 0; RETURN 0 1 0"},
    {"",
     "RETURN 0 1 0"},
    {"if a then if b then if c then x() else y() end else z() end else w() end",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 15; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 9; GETGLOBAL 0 2; TEST 0 0 0; JMP 0 3; "
     "GETGLOBAL 0 3; CALL 0 1 1; JMP 0 8; GETGLOBAL 0 4; CALL 0 1 1; JMP 0 5; GETGLOBAL 0 5; CALL 0 1 1; JMP 0 2; "
     "GETGLOBAL 0 6; CALL 0 1 1; RETURN 0 1 0"},
    {"while c do if d then f() else g() end end",
     "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 9; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 3; GETGLOBAL 0 2; CALL 0 1 1; JMP 0 -9; "
     "GETGLOBAL 0 3; CALL 0 1 1; JMP 0 -12; RETURN 0 1 0"},
    {"local a, b\na = b a = b a = b", "LOADNIL 0 1 0; MOVEN 0 1 2; MOVE 0 1 0; MOVE 0 1 0; RETURN 0 1 0"},
    {"local x = 1; x = g and 2; return x",
     "LOADK 0 0; GETGLOBAL 1 1; TESTSET 0 1 0; JMP 0 1; LOADK 0 2; RETURN 0 2 0; RETURN 0 1 0"},
    {"local a = function() end\nlocal b = 1", "CLOSURE 0 0; LOADK 1 0; RETURN 0 1 0"},
    // A goto leaving a captured local closes it from the first register
    // outside; one leaving nothing captured keeps its placeholder A, which
    // closes nothing in scope.
    {"do local x; f = function() return x end; goto out end ::out::",
     "LOADNIL 0 0 0; CLOSURE 1 0; MOVE 0 0 0; SETGLOBAL 1 0; CLOSE 0 0 0; JMP 0 1; CLOSE 0 0 0; RETURN 0 1 0"},
    {"for i = 1, 2 do local x = i; goto c; ::c:: end",
     "LOADK 0 0; LOADK 1 1; LOADK 2 0; FORPREP 0 3; MOVE 4 3 0; CLOSE 5 0 0; NOP 0 0; FORLOOP 0 -4; RETURN 0 1 0"},
    // A MOVE run ended by a CLOSURE stays unmerged, and so do the capture words.
    {"local a, b; local c, d = a, b; local f = function() return c, d end",
     "LOADNIL 0 1 0; MOVE 2 0 0; MOVE 3 1 0; CLOSURE 4 0; MOVE 0 2 0; MOVE 0 3 0; RETURN 0 1 0"},
    {"for i = 1, 3 do local x = function() return i end end",
     "LOADK 0 0; LOADK 1 1; LOADK 2 0; FORPREP 0 3; CLOSURE 4 0; MOVE 0 3 0; CLOSE 0 0 0; FORLOOP 0 -4; RETURN 0 1 0"},
};

// Rows are independent, and EXPECT lets the loop go on after a mismatch, so one run lists each row
// a change to the generator has touched. In a comparison row such as "a < b", the JMP lands on the
// second LOADBOOL, which loads true; the first loads false and skips the second through its C of
// 1.
TEST_F(CompilerTest, ListingGoldens) {
  for (const Golden& g : kGoldens) EXPECT_EQ(code(g.src), g.code) << g.src;
}

// Compares the bodies of inner functions, which the main listing leaves out. What a CLOSURE
// captures depends on where the variable lives: a MOVE word names a register of the enclosing
// function, a GETUPVAL word names one of that function's own upvalues.
TEST_F(CompilerTest, NestedFunctionGoldens) {
  struct Case {
    std::string_view src;
    // Child indexes from the main function downwards: {0} is its first nested function, {0, 0} the
    // first function inside that one.
    std::vector<int> path;
    std::string_view code;
  };
  // In the first row the main function holds a in a register and hands it to f; f has it as
  // upvalue 0, so the word after f's CLOSURE is GETUPVAL 0 0 0. The second row then reads that
  // same slot from inside the innermost function.
  const Case cases[] = {
      // The middle function captures the outer local for the inner one.
      {"local a; local function f() return function() return a end end", {0},
       "CLOSURE 0 0; GETUPVAL 0 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"local a; local function f() return function() return a end end", {0, 0},
       "GETUPVAL 0 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"local function f() return f end", {0}, "GETUPVAL 0 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"local x; function f() x = 1 end", {0}, "LOADK 0 0; SETUPVAL 0 0 0; RETURN 0 1 0"},
      {"function o:m(a) return self, a end", {0}, "MOVEN 2 0 1; MOVE 3 1 0; RETURN 2 3 0; RETURN 0 1 0"},
      // A vararg function has its arg local in the register after the parameters.
      {"local f = function(...) return ... end", {0}, "VARARG 1 0 0; RETURN 1 0 0; RETURN 0 1 0"},
      {"local f = function(a, ...) local b = arg return b end", {0}, "MOVE 2 1 0; RETURN 2 2 0; RETURN 0 1 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.src, c.path), c.code) << c.src;
}

// Checks what a prototype carries besides its code: parameter and vararg data, line ranges, and
// the debug tables for locals, upvalues, calls and source lines.
TEST_F(CompilerTest, PrototypeFields) {
  // Compiles src and walks down path to the wanted prototype. gtest's ASSERT macros work only in
  // functions returning void, so this lambda checks with EXPECT and then leaves by hand with a
  // null pointer.
  auto proto = [&](std::string_view src, std::vector<int> path = {}) -> const FunctionProto* {
    auto c = CompileString(L->G, src, "@x.lua");
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    // The result c, with its own Pin, ends when the lambda returns, while the tests go on reading
    // the prototype. The copy put in kept holds the main prototype, and a nested one is reached
    // through it.
    kept.push_back(c->Pin);
    const FunctionProto* p = c->Proto;
    for (int i : path) {
      EXPECT_LT(static_cast<size_t>(i), p->FunctionPrototypes.size());
      // EXPECT_LT records a bad path but does not stop, so the index is tested again here before
      // the vector is read with it.
      if (static_cast<size_t>(i) >= p->FunctionPrototypes.size()) return nullptr;
      p = p->FunctionPrototypes[static_cast<size_t>(i)];
    }
    return p;
  };
  // The main chunk: vararg without an arg local, lines from 0 to past the end.
  const FunctionProto* p = proto("x = 1\ny = 2");
  EXPECT_EQ(p->SourceName(), "@x.lua");
  EXPECT_EQ(p->LineDefined, 0);
  EXPECT_EQ(p->LastLineDefined, 3);
  EXPECT_EQ(p->IsVarArg, 7);
  EXPECT_TRUE(p->DbgLocals.empty());
  EXPECT_EQ(p->DbgSourcePositions.back(), 3);
  // A body that uses '...' loses the bit of value 4, which takes 7 down to 3. The nested functions
  // further down follow the same rule: 7 without a use of '...', 3 with one, and 0 for a function
  // that is not vararg.
  EXPECT_EQ(proto("return ...")->IsVarArg, 3);
  p = proto("");
  EXPECT_EQ(words(p), "RETURN 0 1 0");
  // Two registers are counted even for an empty chunk, whose one RETURN gives back no values.
  EXPECT_EQ(p->NumUsedRegisters, 2);
  EXPECT_EQ(p->LastLineDefined, 0);

  // Nested functions: parameters, arg, self, lines, the shared source name.
  p = proto("local f = function(a, b, ...)\n return 1\nend", {0});
  EXPECT_EQ(p->SourceName(), "@x.lua");
  EXPECT_EQ(p->LineDefined, 1);
  EXPECT_EQ(p->LastLineDefined, 3);
  // The '...' is not counted as a parameter, and neither is the arg local it brings; arg appears
  // only among the locals, as the third after a and b.
  EXPECT_EQ(p->NumParameters, 2);
  EXPECT_EQ(p->IsVarArg, 7);
  ASSERT_EQ(p->DbgLocals.size(), 3u);
  EXPECT_STREQ(p->DbgLocals[2].Name, "arg");
  EXPECT_EQ(proto("local f = function(...) return select('#', ...) end", {0})->IsVarArg, 3);
  EXPECT_EQ(proto("local f = function(a) end", {0})->IsVarArg, 0);
  p = proto("function t.a:m(x) end", {0});
  // A function declared with ':' gets self as its first parameter, ahead of the written ones, so
  // m(x) has two.
  EXPECT_EQ(p->NumParameters, 2);
  EXPECT_STREQ(p->DbgLocals[0].Name, "self");
  EXPECT_STREQ(p->DbgLocals[1].Name, "x");

  // Upvalues: a grandparent's local passes through the parent.
  p = proto("local a, b\nlocal function f() return function() return b, a end end", {0});
  // The function f never names a or b itself; it has both as upvalues because the function inside
  // it does. They stand in the order of first use, b before a, not in the order of declaration.
  ASSERT_EQ(p->DbgUpvalues.size(), 2u);
  EXPECT_STREQ(p->DbgUpvalues[0], "b");
  EXPECT_EQ(p->NumUpvalues, 2);

  // Locals' scopes: StartPc is the word after the declaration's code, EndPc
  // the last word of the scope.
  p = proto("local a = 1\ndo local b = 2 end\nlocal c = 3");
  ASSERT_EQ(p->DbgLocals.size(), 3u);
  // The code is four words: a LOADK for each of a, b and c at 0, 1 and 2, and the RETURN at 3. So
  // a is in scope from word 1 to word 3.
  EXPECT_EQ(p->DbgLocals[0].StartPc, 1);
  EXPECT_EQ(p->DbgLocals[0].EndPc, 3);
  EXPECT_EQ(p->DbgLocals[1].StartPc, 2);
  // No code follows b inside its block, so its scope is empty: the last word is its own LOADK at
  // 1, which lies before StartPc 2. Readers of DbgLocals must accept an EndPc below StartPc.
  EXPECT_EQ(p->DbgLocals[1].EndPc, 1);
  EXPECT_EQ(p->DbgLocals[2].StartPc, 3);

  // Call names for tracebacks.
  p = proto("f() o:m() o.k() o['s']() o[1]() ; (g)() f()()");
  std::string names;
  for (const DbgCall& c : p->DbgCalls) names += std::string(c.Name()) + "@" + std::to_string(c.Pc) + " ";
  // The Pc is that of the CALL word. For o:m() the words are GETGLOBAL 2, SELF 3 and CALL 4, hence
  // m@4. A constant string key names the call as a field does, parentheses around a name change
  // nothing, and a numeric key or the result of another call gives "?".
  EXPECT_EQ(names, "f@1 m@4 k@7 s@10 ?@13 g@15 f@17 ?@18 ");
  p = proto("o['a\\0b']()");
  ASSERT_EQ(p->DbgCalls.size(), 1u);
  // The expected text needs its explicit length of 3: built from the bare literal, the view would
  // stop at the zero byte and hold only "a".
  EXPECT_EQ(p->DbgCalls[0].Name(), std::string_view("a\0b", 3));

  // Lines are kept in one, two or four bytes by the span of the function's
  // lines; each width gives the lines back.
  for (int last : {200, 300, 70000}) {
    p = proto("x = 1" + std::string(static_cast<size_t>(last - 1), '\n') + "y = 2");
    ASSERT_EQ(p->DbgSourcePositions.size(), p->Code.size()) << last;
    EXPECT_EQ(p->DbgSourcePositions[0], 1) << last;
    // The word before the closing RETURN is the SETGLOBAL of y, so it carries the second
    // statement's line.
    EXPECT_EQ(p->DbgSourcePositions[p->Code.size() - 2], last) << last;
    EXPECT_EQ(p->DbgSourcePositions.back(), last + 1) << last;
  }
}

// Lists the constant table in index order, which shows both which values share an entry and which
// expressions were folded: a folded expression leaves its result there and not its operands.
TEST_F(CompilerTest, Constants) {
  auto consts = [&](std::string_view src) {
    auto c = CompileString(L->G, src, "t");
    EXPECT_TRUE(c);
    std::string s;
    for (const LValue& v : c->Proto->Constants) {
      // Since -0 == 0 is true, the sign bit is tested to tell which of the two zeros the entry
      // holds.
      s += (v.IsNumber() && v.AsNumberRaw() == 0 && std::signbit(v.AsNumberRaw()) ? "-0" : v.String()) + " ";
    }
    return s;
  };
  // 0 and -0 share the entry that came first; strings and numbers differ.
  EXPECT_EQ(consts("local a = 0; local b = -0"), "0 ");
  EXPECT_EQ(consts("local b = -0; local a = 0"), "-0 ");
  // The number 1 and the string '1' print alike, so it is the two entries that show they are kept
  // apart.
  EXPECT_EQ(consts("local a, b = 1, '1'"), "1 1 ");
  // A folded NaN never matches, not even itself.
  EXPECT_EQ(consts("local a, b = 0/0, 0/0"), "nan nan ");
  // Folding: what is folded, and what is not.
  EXPECT_EQ(consts("x = 2 ^ 0.5"), "x 1.4142135623730951 ");
  EXPECT_EQ(consts("x = 1 / 0"), "x inf ");
  // The remainder takes the sign of the divisor: 7 - floor(7 / -3) * -3 = 7 - 9 = -2.
  EXPECT_EQ(consts("x = 7 % -3"), "x -2 ");
  EXPECT_EQ(consts("x = 0x10 + 1"), "x 17 ");
  // Arithmetic on a string is left to run time even when the string is a numeral, so both operands
  // stay.
  EXPECT_EQ(consts("x = '10' + 1"), "x 10 1 ");
  // This groups as (1 + y) + 2, so no operation has two constant operands and nothing is folded.
  EXPECT_EQ(consts("x = 1 + y + 2"), "x 1 y 2 ");

  // The same rules on both sides of the point where the lookup turns from a
  // scan into maps: every value once, the first of 0 and -0, NaN never.
  for (int n : {3, 23, 24, 25, 40}) {
    std::string list;
    std::string want;
    for (int i = 0; i < n; i++) {
      list += std::to_string(i + 1) + ", 's" + std::to_string(i) + "', ";
      want += std::to_string(i + 1) + " s" + std::to_string(i) + " ";
    }
    std::string again = list;
    // The second copy of the list must find each of its values again and add nothing, and the
    // later 0 must find the -0 entry. Only the two NaNs and the string '1' are new after the first
    // copy.
    EXPECT_EQ(consts("local t = {-0, " + list + "0/0, " + again + "0, 0/0, '1'}"),
              "-0 " + want + "nan nan 1 ") << n;  // the string 1 is not the number
  }

  // Past 256 constants an operand is loaded by LOADK instead of named as RK.
  std::string src = "local t = {";
  // The items 0 to 299 take the constants of the same index. In t + 299 the index is past 255, so
  // the value is first loaded into a register; in t + 1 it is 1, named directly as 256 + 1 = 257.
  for (int i = 0; i < 300; i++) src += std::to_string(i) + ",";
  src += "}\nlocal x = t + 299\nlocal y = t + 1";
  std::string words = code(src);
  // On a mismatch only the tail of the listing is printed, as the 300 loads before it would bury
  // the part under test.
  EXPECT_NE(words.find("LOADK 1 299; ADD 1 0 1;"), std::string::npos) << words.substr(words.size() - 120);
  EXPECT_NE(words.find("ADD 2 0 257;"), std::string::npos);
}

// Source that arrives in small pieces must give the same prototype as the whole string, and a
// syntax error must come through the reader path with its usual text.
TEST_F(CompilerTest, CompilesFromAReader) {
  // Hands out at most 3 bytes a call, so words such as "local" are split between reads and the
  // lexer has to refill in the middle of a token. It views the text without owning it.
  class Pieces : public parse::ByteReader {
   public:
    explicit Pieces(std::string_view s) : s_(s) {}
    long Read(char* buf, size_t size) override {
      // The smallest of the buffer size, 3 and what is left. Once the text is used up this is 0,
      // which the reader returns as the end of input.
      size_t n = std::min<size_t>({size, 3, s_.size()});
      std::copy_n(s_.data(), n, buf);
      s_.remove_prefix(n);
      return static_cast<long>(n);
    }

   private:
    std::string_view s_;
  };
  const std::string_view src = "local t = {1, 2}\nfor i = 1, #t do t[i] = t[i] * 2 end\nreturn t[1] + t[2]";
  Pieces r(src);
  auto c = CompileReader(L->G, r, "t");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Proto->String(), listing(src));
  Pieces bad("x = = 1");
  auto e = CompileReader(L->G, bad, "t");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "t:1: unexpected symbol near '='");
}

// Everything of a prototype tree a run or a traceback reads.
std::string fullDump(const FunctionProto* p) {
  std::string s = p->String();
  s += fmt::format("lines {}-{} vararg {}\n", p->LineDefined, p->LastLineDefined, p->IsVarArg);
  for (const DbgLocalInfo& l : p->DbgLocals) s += fmt::format("local {} {}-{}\n", l.Name, l.StartPc, l.EndPc);
  for (const DbgCall& c : p->DbgCalls) s += fmt::format("call {} {}\n", c.Name(), c.Pc);
  for (const FunctionProto* c : p->FunctionPrototypes) s += fullDump(c);
  return s;
}

// The chunk compiled from its whole tree, or the error: what CompileString
// must give though it compiles the chunk a few statements at a time.
std::string wholeTree(Global* g, std::string_view src, std::string_view name) {
  auto chunk = parse::Parse(src, name);
  if (!chunk) return "error: " + chunk.error().message();
  auto c = Compile(g, *chunk, name);
  if (!c) return "error: " + c.error().message();
  // The prototype is read while c, and so its Pin, is still in scope; only the string leaves the
  // function.
  return fullDump(c->Proto);
}

// Uses the same "error: " prefix as wholeTree, so one string comparison covers chunks that compile
// and chunks that fail.
std::string batched(Global* g, std::string_view src, std::string_view name) {
  auto c = CompileString(g, src, name);
  if (!c) return "error: " + c.error().message();
  return fullDump(c->Proto);
}

TEST_F(CompilerTest, ChunksCompiledInBatchesEqualTheWholeTree) {
  // Declares 210 locals, past the limit of 200 that the Errors test fixes, so the chunk parses but
  // fails in code generation.
  std::string manyLocals = "local a0";
  for (int i = 1; i < 210; i++) manyLocals += ", a" + std::to_string(i);
  // The cases lean on what a batch cannot see in its own statements: a label whose place at the
  // end of the chunk depends on whether anything follows it, a goto that waits for a later label,
  // a local captured in one statement and changed in a later one, and errors on either side of a
  // batch boundary.
  const std::string cases[] = {
      "",
      ";;",
      "return",
      "x = 1 return x",
      "local a = 1; local function f() return a end; a = 2; return f()",
      // Labels at the end of the chunk are outside the scope of its locals.
      "goto e; local a = 1 ::e::",
      "goto e; local a = 1 ::e:: ::f::",
      "goto e; local a = 1 ::e:: print(a)",
      "::a:: ::b:: x = 1 ::c::",
      "::a:: ::b::",
      "do goto e end local a ::e:: ; ;",
      "local x = 1 goto x ::x:: ::y:: local z = x goto y",
      "goto nowhere",
      "for i = 1, 3 do local t = -(2 ^ 3) * i end return 1 + 2 * 3",
      "local t = {f = function(...) return ... end} function t.g(a) return a end function t:h() return self end",
      "if a then return 1 elseif b then return 2 else return 3 end",
      "while true do break end repeat local q = 1 until q",
      manyLocals,
      // The first error of the chunk in reading order is the one reported,
      // a syntax error after a compile error included.
      "::a:: ::a:: x = = 1",
      "::a:: ::a:: x = 1",
      manyLocals + "\nx = = 1",
      "x = 1\nreturn 2\ny = 3",
  };
  for (const std::string& src : cases) EXPECT_EQ(batched(L->G, src, "t"), wholeTree(L->G, src, "t")) << src;
}

// Runs the same comparison over real Lua programs. The system directories are optional: what they
// hold adds to the test, and their absence does not fail it.
TEST_F(CompilerTest, WholeProgramsCompiledInBatchesEqualTheWholeTree) {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {JOV_TEST_SOURCE_DIR "/../testdata/common", JOV_TEST_SOURCE_DIR "/../testdata/deviations",
                          "/usr/share/lua/5.1", "/usr/share/doc/lua5.1-doc/test"}) {
    std::error_code ec;
    // Given an error_code, the iterator for a directory that cannot be opened is the end iterator
    // instead of an exception, so a missing directory is passed over.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".lua") files.push_back(e.path());
    }
  }
  // Without this check, a wrong test data path would leave the loop below empty and the test would
  // pass having compared nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string src = ss.str();
    // Turns a leading "#!" line into a Lua comment. It is not removed, so the line numbers in the
    // debug data still match the file.
    if (src.starts_with("#")) src.insert(0, "--");
    std::string name = path.filename().string();
    EXPECT_EQ(batched(L->G, src, name), wholeTree(L->G, src, name)) << path;
  }
}

// Compile rewrites nodes of the chunk in place, and the tree must still be readable after it has
// returned.
TEST_F(CompilerTest, TheTreeStaysWholeAfterCompiling) {
  auto chunk = parse::Parse("for i = 1, 2 do x = -(1 + 2) * y end", "t");
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(Compile(L->G, *chunk, "t"));
  // The nodes folding and the missing step added live in the tree's arena.
  EXPECT_EQ(ast::Dump(chunk->Stmts), ast::Dump(chunk->Stmts));
  // Unary minus binds tighter than '*', so -(1 + 2) folds to -3 and stays in the tree as one
  // operand of the product with y. Finding it shows the rewriting reached the chunk itself.
  EXPECT_NE(ast::Dump(chunk->Stmts).find("const(-3)"), std::string::npos) << ast::Dump(chunk->Stmts);
}

// Items are stored in blocks of 50, one SETLIST for each: B is the number of items and C the
// number of the block, counted from 1.
TEST_F(CompilerTest, TableConstructors) {
  // Gives each SETLIST as "B/C", followed by "+word" when C is 0 and the block number stands in
  // the next word. With tail, a call is added as the last item.
  auto setlists = [&](int items, bool tail = false) {
    std::string src = "local t = {";
    for (int i = 0; i < items; i++) src += "1,";
    if (tail) src += "f()";
    src += "}";
    auto c = CompileString(L->G, src, "t");
    EXPECT_TRUE(c);
    std::string s;
    const auto& code = c->Proto->Code;
    for (size_t i = 0; i < code.size(); i++) {
      if (opGetOpCode(code[i]) != OP_SETLIST) continue;
      s += std::to_string(opGetArgB(code[i])) + "/" + std::to_string(opGetArgC(code[i]));
      // Reading the extra word also steps over it, so the loop does not take the number for an
      // instruction.
      if (opGetArgC(code[i]) == 0) s += "+" + std::to_string(code[++i]);
      s += " ";
    }
    return s;
  };
  EXPECT_EQ(setlists(120), "50/1 50/2 20/3 ");
  // A count that is a multiple of 50 ends with a full block; no empty SETLIST follows.
  EXPECT_EQ(setlists(100), "50/1 50/2 ");
  // The call's number of results is known only at run time, so it gets a SETLIST of its own with B
  // 0, after the full block of 50.
  EXPECT_EQ(setlists(50, true), "50/1 0/2 ");
  std::string big = setlists(25551);
  // 25551 = 511 * 50 + 1, so the last item falls in block 512, one more than the nine bits of C
  // can hold. C is then 0 and 512 goes in the extra word. The 22 characters cut off are exactly
  // the last three entries.
  EXPECT_EQ(big.substr(big.size() - 22), "50/510 50/511 1/0+512 ");

  // The extra word is data: it must come through jump patching and MOVE
  // merging untouched, and the table must hold every item.
  std::string src = "local t; t = {";
  for (int i = 1; i <= 25551; i++) src += std::to_string(i) + ",";
  src += "}\nreturn #t, t[25551], t[25500]";
  // Item 25551 is the one stored through the extra word, and item 25500 closes block 510, which
  // uses the plain form.
  EXPECT_EQ(run(src), "25551,25551,25500");
}

TEST_F(CompilerTest, MoveRunsAndRegisters) {
  std::string src = "local a, b\n";
  for (int i = 0; i < 600; i++) src += "a = b\n";
  auto c = CompileString(L->G, src, "t");
  ASSERT_TRUE(c);
  const auto& words = c->Proto->Code;
  EXPECT_EQ(opGetOpCode(words[1]), OP_MOVEN);
  // Word 0 is the LOADNIL, and the 600 moves are words 1 to 600. C has nine bits, so one MOVEN
  // covers itself and at most 511 more, up to word 512; the remaining 88 moves lie outside that
  // run.
  EXPECT_EQ(opGetArgC(words[1]), 511);
  EXPECT_EQ(opGetOpCode(words[2]), OP_MOVE);
  EXPECT_EQ(opGetOpCode(words[600]), OP_MOVE);
  EXPECT_EQ(run(src + "return a"), "nil");

  // Temporaries up to register 199 fit; one more does not.
  auto call = [](int args) {
    std::string s = "f(";
    for (int i = 0; i < args; i++) s += (i ? ",'" : "'") + std::to_string(i) + "'";
    return s + ")";
  };
  auto ok = CompileString(L->G, call(199), "t");
  ASSERT_TRUE(ok);
  // The function is in register 0 and the arguments in 1 to 199, which makes 200. One more
  // argument would need register 200 and is refused.
  EXPECT_EQ(ok->Proto->NumUsedRegisters, 200);
  EXPECT_EQ(error(call(200)), "t:0: register overflow(too many local variables)");
}

// Each row gives a chunk and its full message, or "compiled" when there must be no error; the rows
// that compile fix the near side of a limit or a scope rule.
TEST_F(CompilerTest, Errors) {
  std::string locals200 = "local a0";
  for (int i = 1; i < 200; i++) locals200 += ", a" + std::to_string(i);
  std::string params201 = "local f = function(p0";
  // The loop runs to 200 inclusive, which with p0 makes 201 parameters, one past the limit, while
  // the locals above stop at exactly 200.
  for (int i = 1; i <= 200; i++) params201 += ", p" + std::to_string(i);
  params201 += ") end";
  struct Case {
    std::string src;
    std::string message;
  };
  // The goto rows turn on where a scope ends. A label with only the block's end after it counts as
  // outside the scope of x, so the jump is allowed; with x = 1 after it, it is not. In a repeat
  // loop the condition can still read x, so a label at the end of the body is inside the scope and
  // the jump fails.
  const Case cases[] = {
      {"break", "t:1: no loop to break"},
      {"do break end", "t:1: no loop to break"},
      {"local f = function()\n return ...\nend", "t:2: cannot use '...' outside a vararg function"},
      {locals200, "compiled"},
      {locals200 + "\nlocal z", "t:0: too many local variables"},
      {params201, "t:1: register overflow"},
      // Gotos and labels, each message with its own line.
      {"::a::\nx = 1\n::a::", "t:4: label 'a' already defined on line 1"},
      {"do\n goto f\n local x\n ::f::\n x = 1\nend", "t:5: <goto f> at line 2 jumps into the scope of local 'x'"},
      {"do\n goto f\n local x\n ::f::\nend", "compiled"},
      {"repeat\n goto f\n local x\n ::f::\nuntil x", "t:5: <goto f> at line 2 jumps into the scope of local 'x'"},
      {"goto f\nx = 1", "t:3: no visible label 'f' for <goto> at line 1"},
      {"local g = function()\n goto f\nend\n::f::", "t:3: no visible label 'f' for <goto> at line 2"},
      {"do ::f:: end\ngoto f", "t:3: no visible label 'f' for <goto> at line 2"},
      {"do goto f end\ndo ::f:: end", "t:3: no visible label 'f' for <goto> at line 1"},
      {"::f::\ndo goto f end", "compiled"},
      {"do ::a:: do ::a:: goto a end end", "compiled"},
      // A syntax error is the parser's.
      {"x = = 1", "t:1: unexpected symbol near '='"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.src), c.message) << c.src;
  // The lexer checks a numeral's form; text that still does not convert is
  // the compiler's to refuse.
  ast::IdentExpr x;
  // The tree is put together by hand, since the parser would not let this numeral through. Each
  // node and array is declared before the one that refers to it, so chunk, declared last, is
  // destroyed first.
  x.Value = "x";
  ast::NumberExpr n;
  n.Value = "1..2";
  // The line is set on the number alone, so the 7 in the message shows that the error takes its
  // position from that node.
  n.SetLine(7);
  ast::Expr* lhs[] = {&x};
  ast::Expr* rhs[] = {&n};
  ast::AssignStmt as;
  as.Lhs = ast::List<ast::Expr>(lhs, 1);
  as.Rhs = ast::List<ast::Expr>(rhs, 1);
  ast::Stmt* stmts[] = {&as};
  parse::Chunk chunk;
  chunk.Stmts = ast::List<ast::Stmt>(stmts, 1);
  auto bad = Compile(L->G, chunk, "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "t:7: malformed number near '1..2'");

  auto e = CompileString(L->G, "break", "t");
  ASSERT_FALSE(e);
  const CompileError* ce = base::As<CompileError>(e.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Line, 1);
  // Message holds the bare text; the "t:1: " seen in the rows above is put in front by message()
  // from Source and Line.
  EXPECT_EQ(ce->Message, "no loop to break");
}

}  // namespace
}  // namespace lua::code::testing
