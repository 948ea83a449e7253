// Compiled chunks run on the machine and give the values Lua gives.
#include <string>

#include <gtest/gtest.h>

#include "lua/code/compile_test_util.h"

namespace lua::code::testing {
namespace {

// One row of the table below: a chunk of Lua and the text its return values must come to. Both are
// views of string literals, which last as long as the program, so a row owns nothing and the table
// can be constexpr. Source put together at run time would need an owner that outlives the row.
struct RunCase {
  // Adjacent literals join with nothing between them, so a chunk split over several needs its own
  // \n where the pieces meet. Without it the iterator row would run `local s = 0` into `local
  // function` as `0local`.
  std::string_view src;
  // The values in return order, joined by commas without spaces. Strings stand bare, nil is
  // written out, and whole numbers carry no fraction: `2 ^ 10` is 1024 while `7 / 2` is 3.5. A
  // trailing nil counts, as in 1,10,nil, and a bare `return` gives the empty text.
  std::string_view results;
};

// Some rows pin an order or a sharing that is easy to miss. In `t[i], i = 'x', 2` the index is
// taken while i is still 1, so t[1] gets 'x' and t[2] stays nil. `{f(), f()}` has length 4: the
// first call is cut to one value, the last keeps its three. In the loop with a break, x starts at
// 1 and 2 in separate cells, so two calls of fs[1] give 11 and 21, and fs[2] gives 12. The rows
// that read the globals g and select expect both to be nil.
constexpr RunCase kRuns[] = {
    // Assignment: values first, stores right to left.
    {"local a, b = 1, 2; a, b = b, a; return a, b", "2,1"},
    {"local t, i = {}, 1; t[i], i = 'x', 2; return t[1], t[2], i", "x,nil,2"},
    {"local a, b, c = (function() return 1, 2, 3 end)(); return a, b, c", "1,2,3"},
    {"local function f() return 1, 2, 3 end; local a, b, c = f(), 10; return a, b, c", "1,10,nil"},
    {"x, y = 1; return x, y", "1,nil"},
    {"local n = 0; local function f() n = n + 1 end; local x = 1, f(); return x, n", "1,1"},
    {"local t = {}; t.a, t.b = 1, 2; return t.a + t.b", "3"},
    {"local a = {}; a.x = {}; a.x.y = 5; return a.x.y", "5"},
    {"local x = 1; x = g and 2; return x", "nil"},
    {"local x = 1; x = nil or 5; return x", "5"},
    {"local x = false and f(); return x", "false"},
    {"local a, b, c = nil, false, 3; return (a and b) or c, (c and b) or a, a or b or c", "3,nil,3"},
    {"local a, b = 2, 3; return a < b, a <= b, a > b, a >= b, a == b, a ~= b", "true,true,false,false,false,true"},
    {"local a = 1; return not a, not nil, #'abc', -a, - -a", "false,true,3,-1,1"},
    {"return 1 + 2 * 3, 2 ^ 10, 7 % 3, -7 % 3, 7 / 2, 0x10, '10' + 1", "7,1024,1,2,3.5,16,11"},
    {"local a, b = 'x', 'y'; return a .. b .. 1 .. 2", "xy12"},
    // Control flow.
    {"local s = 0; for i = 1, 10 do s = s + i end; return s", "55"},
    {"local s = 0; for i = 10, 1, -2 do s = s + i end; return s", "30"},
    {"local s = 0; local i = 0; while i < 5 do i = i + 1; s = s + i end; return s", "15"},
    {"local i = 0; repeat local j = i; i = i + 1 until j >= 3; return i", "4"},
    {"local i = 0; while true do i = i + 1; if i == 7 then break end end; return i", "7"},
    {"local r; if false then r = 1 elseif nil then r = 2 else r = 3 end; return r", "3"},
    {"local t = {10, 20, 30}; local s = 0\n"
     "local function it(t, i) i = i + 1; if t[i] then return i, t[i] end end\n"
     "for i, v in it, t, 0 do s = s + i * v end; return s",
     "140"},
    // A closure built as a call's argument in the register above the others.
    {"local function f(g) return g() end; local h = function(n) return f(function() return n end) end; return h(7)",
     "7"},
    {"local function f(g) return g() end; local h = function(n) local r = f(function() return n end); return r end\n"
     "return h(8)",
     "8"},
    {"local function f(a, g) return a + g() end; local h = function(n) return f(n, function() return n end) end\n"
     "return h(2)",
     "4"},
    {"local o = {m = function(self, g) return g() end}; local h = function(o) return o:m(function() return 5 end) end\n"
     "return h(o)",
     "5"},
    // Closures: fresh cells per iteration, shared cells within one.
    {"local fs = {}; for i = 1, 3 do fs[i] = function() return i end end; return fs[1](), fs[2](), fs[3]()", "1,2,3"},
    {"local fs = {}; local i = 1; while i <= 3 do local j = i; fs[i] = function() return j end; i = i + 1 end\n"
     "return fs[1](), fs[3]()",
     "1,3"},
    {"local fs = {}; local i = 1; repeat local j = i; fs[i] = function() return j end; i = i + 1 until j >= 2\n"
     "return fs[1](), fs[2]()",
     "1,2"},
    {"local function counter() local n = 0; return function() n = n + 1; return n end end\n"
     "local c = counter(); c(); c(); return c()",
     "3"},
    {"local function outer() local v = 1; return function() return function() v = v + 1; return v end end end\n"
     "local f = outer()(); f(); return f()",
     "3"},
    {"local fs = {}; for i = 1, 3 do local x = i; fs[i] = function() x = x + 10; return x end; if i == 2 then break end end\n"
     "return fs[1](), fs[1](), fs[2]()",
     "11,21,12"},
    // Gotos, also leaving captured scopes.
    {"local r = {}; for i = 1, 3 do if i == 2 then goto continue end; r[#r + 1] = i; ::continue:: end\n"
     "return r[1], r[2], r[3]",
     "1,3,nil"},
    {"local q = {}; do local i = 1; ::top:: local x = i; q[i] = function() return x end; i = i + 1\n"
     "if i <= 3 then goto top end end; return q[1](), q[2](), q[3]()",
     "1,2,3"},
    {"local fs = {}; for i = 1, 2 do local c = i; fs[i] = function() return c end; if i == 1 then goto next end\n"
     "c = c * 100; ::next:: end; return fs[1](), fs[2]()",
     "1,200"},
    {"local n = 0; ::a:: n = n + 1; if n < 5 then goto a end; return n", "5"},
    // Varargs, methods, constructors.
    {"local function f(...) local a, b = ...; return select and 0 or #{...}, a, b end; return f(7, 8, 9)", "3,7,8"},
    {"local function f(...) return ... end; return f(1, nil, 3)", "1,nil,3"},
    {"local function f(...) return arg.n, arg[2] end; return f(4, 5)", "2,5"},
    {"local function f(a, ...) local t = {...}; return a, #t end; return f(1, 2, 3)", "1,2"},
    {"local o = {n = 5}; function o:get(x) return self.n + x end; function o.add(a, b) return a + b end\n"
     "return o:get(1), o.add(2, 3), o.get(o, 2)",
     "6,5,7"},
    {"local a = {b = {}}; function a.b.c(x) return x * 2 end; function a.b:m() return self == a.b end\n"
     "return a.b.c(4), a.b:m()",
     "8,true"},
    {"local function f() return 1, 2, 3 end; local t = {f()}; local u = {f(), f()}; local v = {f(), nil}\n"
     "return #t, #u, v[1], v[2]",
     "3,4,1,nil"},
    {"local t = {1, 2, x = 'a', [10] = 'b', 3}; return t[3], t.x, t[10]", "3,a,b"},
    {"local function f() return 1, 2 end; return (f())", "1"},
    {"local function f(n) if n == 0 then return 'done' end; return f(n - 1) end; return f(10000)", "done"},
    {"local function f() return f end; return f() == f", "true"},
    {"local g = 5; local g = g + 1; return g", "6"},
    {"return", ""},
    // Loops whose control registers only FORLOOP and TFORLOOP write, past
    // the registers the words name.
    {"for i = 1, 3 do end; return 1", "1"},
    {"local a, b, c, d, e; local f = function() end; return 1", "1"},
    {"local function g() return 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 end\n"
     "local function f() local a = {g()}; return #a end; return f()", "10"},
    {"local function it(t, i) if i < 3 then return i + 1, t end end\n"
     "for k, v in it, 0, 0 do end; return 2", "2"},
    {"local function it(t, i) if i < 3 then return i + 1, t, i, i end end\n"
     "local function f() for k, v, w, x in it, 0, 0 do end end; f(); return 3", "3"},
};

TEST_F(CompilerTest, RunsOnTheMachine) {
  // Results are compared as text, so the string '3' and the number 3 read alike here. A row about
  // identity or type does the comparison in Lua and returns the boolean, as `self == a.b` does.
  // The source is printed on a mismatch because the rows have no names.
  for (const RunCase& c : kRuns) EXPECT_EQ(run(c.src), c.results) << c.src;
}

// A runtime error comes back from run as text too, with `error: ` in front, then the chunk name t
// and the line of the failing operation. Both chunks fail below their first line, so a position
// stuck at the start of the chunk would show.
TEST_F(CompilerTest, RuntimeErrorsCarryTheChunkPositions) {
  EXPECT_EQ(run("local x = nil\nreturn x.y"), "error: t:2: attempt to index a non-table object(nil) with key 'y'");
  EXPECT_EQ(run("local t = {}\n\nreturn t + 1"), "error: t:3: cannot perform add operation between table and number");
}

}  // namespace
}  // namespace lua::code::testing
