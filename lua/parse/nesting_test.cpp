// Deep and long sources on a small thread stack: nesting stops at the limit
// with an error, long left-associative chains are read without recursion,
// and hostile bytes end in an error, never a crash.
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lua/parse/parser.h"

namespace lua::parse {
namespace {

// Runs fn on a thread of its own with a stack of 1 MiB.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this function alone, so the calling test goes on after it.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The small fixed stack makes unchecked recursion overrun soon, so a missing depth check shows
  // up as a crash instead of passing on a roomy main thread.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; fn travels through the void* argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // fn is passed by address, not copied. The join below keeps the caller's function object alive
  // until the thread has finished with it. The const_cast is there for the void* parameter, and
  // run puts the const back.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // n must not be negative: converted to size_t it would ask for an enormous reserve.
  out.reserve(s.size() * size_t(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One way to nest: source(n) gives a text with the form n deep, so a row serves both the last
// accepted depth and the first refused one.
struct Nesting {
  const char* what;
  std::function<std::string(int)> source;
  int deepest;  // the deepest nesting accepted, as luac5.1 -p accepts it
};

TEST(NestingTest, StopsAtTheLimitLikeLua51) {
  // The depths differ because forms enter different numbers of levels, out of 200. The chunk and
  // its block take 2. A "do" adds one, so 2 + 198 = 200. Parentheses first need one level for the
  // whole expression: 2 + 1 + 197 = 200. A function expression adds two per step, its block and
  // the returned expression: 2 + 1 + 2 * 98 = 199, and a 99th would need 201.
  const Nesting cases[] = {
      {"parentheses", [](int n) { return "x = " + Repeat("(", n) + "1" + Repeat(")", n); }, 197},
      {"do blocks", [](int n) { return Repeat("do ", n) + Repeat("end ", n); }, 198},
      {"while blocks", [](int n) { return Repeat("while x do ", n) + Repeat("end ", n); }, 198},
      {"if blocks", [](int n) { return Repeat("if x then ", n) + Repeat("end ", n); }, 198},
      {"repeat blocks", [](int n) { return Repeat("repeat ", n) + Repeat("until x ", n); }, 198},
      {"functions", [](int n) { return "x = " + Repeat("function() return ", n) + "1" + Repeat(" end", n); }, 98},
      {"local functions", [](int n) { return Repeat("local function f() ", n) + Repeat("end ", n); }, 198},
      {"constructors", [](int n) { return "x = " + Repeat("{", n) + Repeat("}", n); }, 198},
      {"unary minus", [](int n) { return "x = " + Repeat("- ", n) + "1"; }, 197},
      {"not", [](int n) { return "x = " + Repeat("not ", n) + "1"; }, 197},
      {"length", [](int n) { return "x = " + Repeat("# ", n) + "t"; }, 197},
      {"concatenation", [](int n) { return "x = a" + Repeat(" .. a", n); }, 197},
      {"power", [](int n) { return "x = a" + Repeat(" ^ a", n); }, 197},
      {"indexing", [](int n) { return "x = " + Repeat("a[", n) + "1" + Repeat("]", n); }, 197},
      {"call arguments", [](int n) { return "x = " + Repeat("f(", n) + "1" + Repeat(")", n); }, 197},
  };
  OnSmallStack([&] {
    for (const auto& c : cases) {
      auto ok = Parse(c.source(c.deepest), "src");
      EXPECT_TRUE(ok) << c.what << " at " << c.deepest << ": " << (ok ? "" : ok.error().message());
      auto deep = Parse(c.source(c.deepest + 1), "src");
      // ASSERT rather than EXPECT, because the lines below read an error that exists only when the
      // parse failed.
      ASSERT_FALSE(deep) << c.what << " at " << c.deepest + 1;
      const Error* e = base::As<Error>(deep.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Message, "chunk has too many syntax levels") << c.what;
    }
  });
}

TEST(NestingTest, HugeNestingIsRefusedCleanly) {
  OnSmallStack([] {
    // Several sources lack their closing tokens, so the limit must be reported before the end of
    // input is ever reached. "-(" enters two levels per repetition, one for the operand of the
    // minus and one inside the parenthesis.
    for (std::string src : {"x = " + Repeat("(", 100000), "x = " + Repeat("(", 100000) + "1" + Repeat(")", 100000),
                            Repeat("do ", 100000), "x = " + Repeat("{", 100000), "x = " + Repeat("-(", 100000),
                            "x = " + Repeat("function() return ", 100000), "x = a" + Repeat(" .. a", 100000)}) {
      auto chunk = Parse(src, "src");
      ASSERT_FALSE(chunk);
      EXPECT_EQ(base::As<Error>(chunk.error())->Message, "chunk has too many syntax levels");
    }
  });
}

TEST(NestingTest, LongLeftChainsAreAccepted) {
  OnSmallStack([] {
    // The sum as long as a generated program may make it; the other chains
    // long enough that a recursion per term would overrun the stack.
    auto sum = Parse("x = a" + Repeat(" + a", 100000), "src");
    EXPECT_TRUE(sum) << sum.error().message();
    // Each chain below must be read by a loop that returns to the same level after every link; a
    // level kept per link would hit the syntax limit long before 30000.
    const int n = 30000;
    for (std::string src : {
             "x = a" + Repeat(" - 1 * a", n),
             "x = a" + Repeat(".b", n),
             "x = a" + Repeat("[1]", n),
             "x = a" + Repeat(":m()", n),
             "f" + Repeat("()", n),
             "f" + Repeat("'s'", n),
             "f" + Repeat("{}", n),
             "x = a" + Repeat(" and a", n),
             "x = a" + Repeat(" or a", n),
             "x = a" + Repeat(" == a", n),
             "x = a" + Repeat(" < a", n),
             "a" + Repeat(", a", n) + " = 1",
             "x = 1" + Repeat(", 1", n),
             "x = {" + Repeat("1, ", n) + "}",
             "local a" + Repeat(", a", n),
             Repeat("x = 1\n", n),
         }) {
      auto chunk = Parse(src, "src");
      EXPECT_TRUE(chunk) << src.substr(0, 40) << ": " << (chunk ? "" : chunk.error().message());
    }
  });
}

// A sample that touches every statement and expression form.
constexpr std::string_view kSample = R"(local a, b = 1, "two" -- comment
local function f(x, ...) return x, ... end
function t.a.b:m(y) self.y = y; return self end
x, y[1], z.w = f(1), {1, 2; k = 3, [4] = 5}, [[long
string]]
for i = 1, 10, 2 do if i > 5 then break elseif i < 2 then goto skip else i = i + 1 end end
for k, v in pairs(t) do print(k .. v) end
while not a and #b >= 2 or -c ~= 3 ^ 2 do a = a - 1 end
repeat local q = (f()) until q == nil
do ::skip:: end
print(0x1F, 1e3, .5, 'a\65\n', ...)
return a % 2 / 3 <= 4
)";

TEST(NestingTest, TruncatedAndRandomSourcesEndCleanly) {
  OnSmallStack([] {
    // The whole sample has to parse first, or the prefixes below would prove little about the
    // forms in it.
    ASSERT_TRUE(Parse(kSample, "src"));
    // Cuts the sample before each byte, starting from the empty text. A prefix may happen to be a
    // valid program, so both outcomes pass, but a failure must carry an Error.
    for (size_t n = 0; n < kSample.size(); ++n) {
      auto chunk = Parse(kSample.substr(0, n), "src");
      if (!chunk) {
        EXPECT_NE(base::As<Error>(chunk.error()), nullptr);
      }
    }
    // A fixed seed gives the same sources on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(20241215);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 300), pick(0, 2);
    const std::string_view pieces[] = {"(", ")", "{", "}", "[", "]", "=", ",", ";", "a", "f", " ", "\n", "..",
                                       "-", "not", "function", "end", "do", "if", "then", "'", "[[", "--",
                                       "return", "1", ".", ":", "local", "..."};
    for (int i = 0; i < 3000; ++i) {
      std::string src;
      int n = len(rng);
      for (int j = 0; j < n; ++j) {
        // About one element in three is a raw byte, NUL and non-ASCII included; the others are Lua
        // tokens, which get the input past the first few checks.
        if (pick(rng) == 0) {
          src += char(byte(rng));
        } else {
          // There are 30 pieces, so a byte of 31 picks pieces[1], which is ")".
          src += pieces[size_t(byte(rng)) % std::size(pieces)];
          // The space keeps neighbouring words apart: "end" and "do" would otherwise join into the
          // name "enddo".
          src += ' ';
        }
      }
      auto chunk = Parse(src, "src");
      if (!chunk) {
        EXPECT_NE(base::As<Error>(chunk.error()), nullptr);
      }
    }
  });
}

}  // namespace
}  // namespace lua::parse
