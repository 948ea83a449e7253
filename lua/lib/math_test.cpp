/*
 * Drives the math library through calls on a fresh state per test and compares numbers or printed
 * results, error text included, so it pins rounding, signed zeros and NaN handling as well as
 * messages.
 */
#include <cmath>

#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using MathTest = testing::LibTest;

TEST_F(MathTest, Constants) {
  EXPECT_EQ(global("math.pi").AsNumberRaw(), 3.141592653589793);
  EXPECT_TRUE(std::isinf(global("math.huge").AsNumberRaw()));
}

TEST_F(MathTest, GeneratorIsPcgDxsm) {
  call("math.randomseed", {n(42)});
  // Worked out independently with 128-bit integer arithmetic.
  EXPECT_EQ(call("math.random", {})[0].AsNumberRaw(), 0.7901853195773185);
  // This is the second draw after seed 42, so it depends on the call above having taken exactly
  // one step.
  EXPECT_EQ(text("math.random", {n(6)}), "6");
  // Same seed, same sequence; seeds that truncate alike are one seed.
  call("math.randomseed", {n(42.9)});
  EXPECT_EQ(call("math.random", {})[0].AsNumberRaw(), 0.7901853195773185);
  // Another state draws the same after the same seed.
  StatePtr other = NewState(Options{.SkipOpenLibs = true});
  OpenLibs(other.get());
  // Despite its name, seed holds the other state's math table; the functions must come from there,
  // since each state has its own generator.
  LValue seed = LValue(other->G->Globals).AsTable()->RawGetString(other->NewString("math"));
  LValue rs = seed.AsTable()->RawGetString(other->NewString("randomseed"));
  LValue rnd = seed.AsTable()->RawGetString(other->NewString("random"));
  lua::testing::callAs(other.get(), "randomseed", rs, {n(7)});
  call("math.randomseed", {n(7)});
  // The calls alternate between the two states, so a generator shared by both would make the pairs
  // drift apart.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(lua::testing::callAs(other.get(), "random", rnd, {n(1000)}).text(), text("math.random", {n(1000)}));
  }
}

TEST_F(MathTest, RandomArguments) {
  struct Case {
    std::vector<LValue> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{n(0)}, "error: test:1: bad argument #1 to random (interval is empty)"},
      {{n(-5)}, "error: test:1: bad argument #1 to random (interval is empty)"},
      {{n(3), n(2)}, "error: test:1: bad argument #2 to random (interval is empty)"},
      {{n(2), n(2)}, "2"},
      {{n(1), n(2), n(3)}, "error: test:1: wrong number of arguments"},
      {{n(INFINITY)}, "error: test:1: bad argument #1 to random (number has no integer representation)"},
  };
  for (const Case& c : cases) {
    // call takes an initializer_list, which cannot be built from a vector at run time, so the
    // argument count selects the literal; every case has one to three arguments.
    lua::testing::CallResult r = c.args.size() == 1   ? call("math.random", {c.args[0]})
                                 : c.args.size() == 2 ? call("math.random", {c.args[0], c.args[1]})
                                                      : call("math.random", {c.args[0], c.args[1], c.args[2]});
    EXPECT_EQ(r.text(), c.want);
  }
  // 3.9 truncates to 3, so each draw must lie between 1 and 3.
  for (int i = 0; i < 200; i++) {
    double v = call("math.random", {n(3.9)})[0].AsNumberRaw();
    ASSERT_TRUE(v >= 1 && v <= 3);
  }
  // The widest range draws without overflow.
  double v = call("math.random", {n(-9223372036854775808.0), n(9223372036854774784.0)})[0].AsNumberRaw();
  // The bounds span 2^64 - 1023 integers and the draw is random, so only finiteness is checked.
  EXPECT_TRUE(std::isfinite(v));
}

TEST_F(MathTest, Functions) {
  struct Case {
    const char* fn;
    std::vector<LValue> args;
    std::string want;
  };
  // mod takes the divisor's sign and fmod the dividend's, hence 2 and -1 for the same arguments;
  // max keeps its first argument against NaN, hence 1 and nan.
  std::vector<Case> cases = {
      {"math.mod", {n(-1), n(3)}, "2"},
      {"math.fmod", {n(-1), n(3)}, "-1"},
      {"math.max", {}, "error: test:1: wrong number of arguments"},
      {"math.max", {n(1), n(NAN)}, "1"},
      {"math.max", {n(NAN), n(1)}, "nan"},
      {"math.min", {n(3), n(1)}, "1"},
      {"math.modf", {n(-3.5)}, "-3,-0.5"},
      {"math.modf", {n(-3)}, "-3,-0"},
      {"math.modf", {n(INFINITY)}, "inf,0"},
      {"math.frexp", {n(8)}, "0.5,4"},
      {"math.frexp", {n(0)}, "0,0"},
      {"math.ldexp", {n(0.5), n(4)}, "8"},
      {"math.ceil", {n(-0.5)}, "-0"},
      {"math.floor", {s("2.5")}, "2"},
      {"math.log10", {n(1000)}, "3"},
      {"math.deg", {n(M_PI)}, "180"},
      {"math.sqrt", {n(-1)}, "nan"},
      {"math.abs", {s("x")}, "error: test:1: bad argument #1 to abs (number expected, got string)"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r = c.args.empty()       ? call(c.fn, {})
                                 : c.args.size() == 1 ? call(c.fn, {c.args[0]})
                                                      : call(c.fn, {c.args[0], c.args[1]});
    EXPECT_EQ(r.text(), c.want) << c.fn;
  }
}

}  // namespace
}  // namespace lua::lib
