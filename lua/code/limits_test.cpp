// The compiler's limits, and deep, long or hostile sources on a small
// thread stack: an error or a prototype, never a crash or a hang.
#include <pthread.h>

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lua/code/compile_test_util.h"

namespace lua::code::testing {
namespace {

// The ThreadSanitizer build's frames are about four times as large.
void OnSmallStack(const std::function<void()>& fn) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 4 << 20;
#else
  constexpr size_t kStack = 1 << 20;
#endif
  // fn runs on a thread of its own because the stack size can be fixed there: a recursion that
  // grows with the source would overrun 1 MiB, while the main thread's larger stack could hide it.
  // An ASSERT that fails here returns from this helper only; the calling test then goes on.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  // The lambda captures nothing, so that it converts to the plain function pointer pthread_create
  // takes; fn travels through the void pointer instead.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only serves the void* parameter: body casts back to const before it calls.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  // The join must come before the return. The thread uses fn and what it captured by reference,
  // all on the caller's stack, and the fixture's L, which the two threads may share only because
  // this one waits.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// n must not be negative, as the cast would turn it into a huge reserve; zero gives an empty
// string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(CompilerTest, JumpsBeyondTheFieldAreRefused) {
  // One MOVE per "a = b"; 131071 words is the farthest a jump reaches.
  auto body = [](int words) { return Repeat("a = b\n", words); };
  const std::string head = "local a, b\n";
  struct Case {
    std::string src;
    std::string result;
  };
  // The pairs sit on both sides of 131071. The way back in the while loop counts three words
  // besides the body, so 131068 + 3 just fits; FORLOOP counts only itself, 131070 + 1. In the
  // nested function a and b are upvalues, not registers, so one word per line no longer holds
  // there, and that case is merely well past the limit.
  const Case cases[] = {
      // Forward: the JMP over the then branch.
      {head + "if a then\n" + body(131071) + "end", "compiled"},
      {head + "if a then\n" + body(131072) + "end", "t:0: too long to jump."},
      // Backward: the JMP back to a while condition.
      {head + "while a do\n" + body(131068) + "end", "compiled"},
      {head + "while a do\n" + body(131069) + "end", "t:0: too long to jump."},
      // FORLOOP carries its own distance.
      {head + "for i = 1, 2 do\n" + body(131070) + "end", "compiled"},  // FORLOOP's distance is -131071
      {head + "for i = 1, 2 do\n" + body(131071) + "end", "t:0: too long to jump."},
      // In a nested function the line is that function's first.
      {head + "local f = function()\n" + body(10) + "\n::l::\n" + body(131072) + "goto l end",
       "t:2: too long to jump."},
  };
  // The sources run to hundreds of kilobytes, so a failure prints only their start.
  for (const Case& c : cases) EXPECT_EQ(error(c.src), c.result) << c.src.substr(0, 40);
}

TEST_F(CompilerTest, FieldsNeverWrap) {
  // 600 results asked of one call: C would wrap to 89 and the stores name
  // registers modulo 256.
  std::string targets = "a0";
  for (int i = 1; i < 600; i++) targets += ", a" + std::to_string(i);
  // A call's C holds the result count plus one: 601 in nine bits would leave 601 - 512 = 89.
  // AddABC throws instead, and its "register overflow" text tells this refusal from SetRegTop's.
  EXPECT_EQ(error(targets + " = f()"), "t:0: register overflow(too many local variables)");
  EXPECT_EQ(error("local f = function()\n" + targets + " = g()\nend"),
            "t:1: register overflow(too many local variables)");

  // More jump labels than the sBx field holds (three per if): each jump
  // still lands where it should.
  std::string src = "local n, m = 0, 0\n";
  // 50000 ifs make 150000 labels, above the signed field's 131071. Zero is true in Lua, so the
  // then branch runs from the first if on, and a single jump landing in an else would show as m =
  // 1.
  for (int i = 0; i < 50000; i++) src += "if n then n = n + 1 else m = 1 end\n";
  EXPECT_EQ(run(src + "return n, m"), "50000,0");
}

// Two enclosing functions are needed because one may have no more than 200 registers, too few for
// 256 locals.
TEST_F(CompilerTest, TooManyUpvaluesIsRefused) {
  // Upvalues come from two enclosing functions, which hold 150 locals each.
  auto src = [](int used) {
    std::string outer = "local u0", mid = "local v0", uses = "x = u0";
    for (int i = 1; i < 150; i++) {
      outer += ", u" + std::to_string(i);
      mid += ", v" + std::to_string(i);
    }
    // With used = 255 the innermost function reads u0 to u149 and v0 to v104, 150 + 105 names; 256
    // adds v105. Each name is used once, since a repeated one would share its upvalue.
    for (int i = 1; i < used; i++) uses += i < 150 ? " x = u" + std::to_string(i) : " x = v" + std::to_string(i - 150);
    return outer + "\nlocal function f()\n" + mid + "\nlocal function g()\n" + uses + "\nend end";
  };
  auto ok = CompileString(L->G, src(255), "t");
  ASSERT_TRUE(ok) << ok.error().message();
  // The path is chunk, then f, then g.
  EXPECT_EQ(ok->Proto->FunctionPrototypes[0]->FunctionPrototypes[0]->NumUpvalues, 255);
  EXPECT_EQ(error(src(256)), "t:4: too many upvalues");
}

TEST_F(CompilerTest, TooManyNestedFunctionsIsRefused) {
  // CLOSURE's Bx names at most 262144 prototypes: the next one is refused
  // (at the function's first line) instead of wrapping to prototype 0.
  std::string src = "local f = function() end\nlocal g = function()\n";
  // The bound is inclusive: 262145 functions, with indices 0 to 262144, where Bx ends at 262143.
  for (int i = 0; i <= 262144; i++) src += "f = function() end ";
  EXPECT_EQ(error(src + "end"), "t:2: too many nested functions");
}

TEST_F(CompilerTest, TooManyConstantsIsRefused) {
  std::string src = "local t = {";
  // Equal constants share an entry, so the values must all differ: 0 to 262143 fill the table
  // exactly. The -1 below needs an entry of its own because it is folded; negating the 1 already
  // there would add none.
  for (int i = 0; i < 262144; i++) src += std::to_string(i) + ",";
  EXPECT_EQ(error(src + "}"), "compiled");
  EXPECT_EQ(error(src + "-1}"), "t:0: too many constants");
}

// Some kinds also come close to the 200 registers: the repeat blocks hold 198 locals live at the
// innermost point, and the concatenation has 198 operands in a row. Raising the counts may
// therefore meet another limit first.
TEST_F(CompilerTest, NestingAtTheSyntaxLimitCompiles) {
  // The deepest nesting the parser accepts of each kind, on a 1 MiB stack.
  const std::pair<const char*, std::string> cases[] = {
      {"parentheses", "x = " + Repeat("(", 197) + "1" + Repeat(")", 197)},
      {"do blocks", Repeat("do ", 198) + Repeat("end ", 198)},
      {"while blocks", Repeat("while x do ", 198) + Repeat("end ", 198)},
      {"if blocks", Repeat("if x then ", 198) + Repeat("end ", 198)},
      {"repeat blocks", Repeat("repeat local y ", 198) + Repeat("until y ", 198)},
      {"functions", "x = " + Repeat("function() return ", 98) + "1" + Repeat(" end", 98)},
      {"local functions", Repeat("local function f() ", 198) + Repeat("end ", 198)},
      {"constructors", "x = " + Repeat("{", 198) + Repeat("}", 198)},
      {"unary minus", "x = " + Repeat("- ", 197) + "y"},
      {"folded unary minus", "x = " + Repeat("- ", 197) + "1"},
      {"not", "x = " + Repeat("not ", 197) + "y"},
      {"length", "x = " + Repeat("# ", 197) + "t"},
      {"concatenation", "x = a" + Repeat(" .. a", 197)},
      {"power", "x = a" + Repeat(" ^ a", 197)},
      {"folded power", "x = 2" + Repeat(" ^ 1", 197)},
      {"indexing", "x = " + Repeat("a[", 197) + "1" + Repeat("]", 197)},
      {"call arguments", "x = " + Repeat("f(", 197) + "1" + Repeat(")", 197)},
      {"conditions", "if " + Repeat("not ", 197) + "a then end"},
      {"nested conditions", "if " + Repeat("(a and ", 98) + "a" + Repeat(")", 98) + " then end"},
  };
  OnSmallStack([&] {
    for (const auto& [what, src] : cases) EXPECT_EQ(error(src), "compiled") << what;
  });
}

// Left-associative chains do not nest in the source, so the syntax limit does not stop them, yet
// their tree is as deep as the chain is long. Walking down the left operands by recursion would
// exhaust the small stack.
TEST_F(CompilerTest, LongLeftChainsCompile) {
  OnSmallStack([&] {
    EXPECT_EQ(run("local a = 1\nreturn a" + Repeat(" + a", 99999)), "100000");
    EXPECT_EQ(run("return 1" + Repeat(" + 1", 99999)), "100000");
    // Each repeat takes 1 away and adds a = 2, a gain of 1: 2 + 30000 = 30002.
    EXPECT_EQ(run("local a = 2\nreturn a" + Repeat(" * 1 - 1 + a", 30000)), "30002");
    const int n = 30000;
    for (const std::string& src : {
             "x = a" + Repeat(".b", n),
             "x = a" + Repeat("[1]", n),
             "x = a" + Repeat(":m()", n),
             "f" + Repeat("()", n),
             "f" + Repeat("'s'", n),
             "f" + Repeat("{}", n),
             "x = a" + Repeat(" and a", n),
             "x = a" + Repeat(" or a", n),
             "if a" + Repeat(" and a", n) + " then end",
             "if a" + Repeat(" or a", n) + " then end",
             "x = a" + Repeat(" == a", n),
             "x = a" + Repeat(" < a", n),
             "if a" + Repeat(" < a", n) + " then end",
             "x = a" + Repeat(" and b or c", n / 3),
             "x = {" + Repeat("1, ", n) + "}",
             Repeat("x = 1\n", n),
             "if a then" + Repeat(" elseif a then", n) + " end",
             "if a then" + Repeat(" elseif a then x = 1", n / 3) + " else x = 2 end",
         }) {
      // These are compiled but not run, as their globals are nil.
      EXPECT_EQ(error(src), "compiled") << src.substr(0, 40);
    }
    // Chains that also run: every link is evaluated in order.
    EXPECT_EQ(run("local t = {}; t.b = t\nreturn a == nil, (t" + Repeat(".b", n) + ") == t"), "true,true");
    EXPECT_EQ(run("local a = 1\nreturn a" + Repeat(" and a", n) + ", nil" + Repeat(" or false", n)), "1,false");
    // a has to be true: the second link already compares the result true with a.
    EXPECT_EQ(run("local a = true\nreturn a" + Repeat(" == a", n)), "true");
    // n is 5, so the fifth test must match and the other branches, each with its own local y, must
    // be skipped.
    EXPECT_EQ(run("local n, x = 5\nif n == 0 then x = 0" + [&] {
                std::string s;
                for (int i = 1; i < 10000; i++) s += " elseif n == " + std::to_string(i) + " then local y = " + std::to_string(i) + "; x = y";
                return s;
              }() + " else x = -1 end\nreturn x"),
              "5");
  });
}

// Three of the sources are never closed, so the error has to come from the depth check before the
// parser reaches their end.
TEST_F(CompilerTest, HugeNestingIsRefusedCleanly) {
  OnSmallStack([&] {
    for (const std::string& src : {"x = " + Repeat("(", 100000) + "1" + Repeat(")", 100000), Repeat("do ", 100000),
                                   "x = " + Repeat("{", 100000), "x = " + Repeat("function() return ", 100000)}) {
      std::string e = error(src);
      EXPECT_NE(e.find("chunk has too many syntax levels"), std::string::npos) << e.substr(0, 80);
    }
  });
}

// The sample must stay valid, as its compiling is asserted before it is cut up. In its do block
// the goto may pass local z only because the label ends the block.
constexpr std::string_view kSample = R"(local a, b = 1, "two" -- comment
local function f(x, ...) return x, ... end
local t = {a = {b = {}}}
function t.a.b:m(y) self.y = y; return self end
x, y, z = f(1), {1, 2; k = 3, [4] = 5}, [[long
string]]
for i = 1, 10, 2 do if i > 5 then break elseif i < 2 then goto skip else i = i + 1 end ::skip:: end
for k, v in next, t do local w = k .. "" end
while not a and #b >= 2 or -a ~= 3 ^ 2 do a = a - 1 end
repeat local q = (f()) until q == nil
do goto e; local z; ::e:: end
local s = tostring and tostring(0x1F) or 1e3 + .5
return a % 2 / 3 <= 4, f(...)
)";

TEST_F(CompilerTest, TruncatedAndRandomSourcesEndCleanly) {
  OnSmallStack([&] {
    ASSERT_EQ(error(kSample), "compiled");
    // Prefixes run from the empty one to all but the last character. Some compile and some do not,
    // so the result is dropped: returning at all is the test.
    for (size_t n = 0; n < kSample.size(); ++n) (void)error(kSample.substr(0, n));
    // The fixed seed gives the same sources on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 300), pick(0, 3);
    const std::string_view pieces[] = {"(", ")", "{", "}", "[", "]", "=", ",", ";", "a", "f", " ", "\n", "..",
                                       "-", "not", "function", "end", "do", "if", "then", "'", "[[", "--",
                                       "return", "1", ".", ":", "local", "...", "goto", "::", "break", "while",
                                       "and", "or", "<", "+", "x", "for", "in", "repeat", "until"};
    int compiled = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string src;
      int n = len(rng);
      for (int j = 0; j < n; ++j) {
        // About one draw in four is a raw byte, which may be NUL or outside ASCII; the rest are
        // tokens, which get the text past the scanner and into the parser.
        if (pick(rng) == 0) {
          src += static_cast<char>(byte(rng));
        } else {
          src += pieces[static_cast<size_t>(byte(rng)) % std::size(pieces)];
          src += ' ';
        }
      }
      auto c = CompileString(L->G, src, "t");
      if (c) compiled++;
    }
    // Something of the random text compiles, so the code generator is reached.
    EXPECT_GT(compiled, 0);
  });
}

}  // namespace
}  // namespace lua::code::testing
