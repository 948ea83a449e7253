/*
 * Checks number formatting, number parsing and the small value helpers through tables of literal
 * cases. The tests build only nil, boolean and number values, so they need no Global or running
 * state.
 */
#include "lua/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lua {
namespace {

// The cases sit on both sides of the layout limits: 123456.5 against 1234567.5, 0.0001 against
// 0.00001, and -2^63, which prints as an integer, against 2^63, which does not.
TEST(NumberText, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double n;
    const char* text;
  } cases[] = {
      {3, "3"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-1e19, "-1e+19"},
      {1e15, "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {0.5, "0.5"},
      {1e20, "1e+20"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {100000.25, "100000.25"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberToString(c.n), c.text) << c.text;
}

TEST(ToNumber, Accepts) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {" \t12\n", 12},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0x1e", 30},
      {"1e5", 100000},
      {"0x1p4", 16},
      {"0x1.8", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"1E+2", 100},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551616.0},
      {"12345678901234567890", 1.2345678901234567e19},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so a call that left it unwritten would show.
    double d = -1;
    ASSERT_TRUE(toNumber(c.text, &d)) << c.text;
    EXPECT_EQ(d, c.want) << c.text;
  }
  double d;
  // Compared as text because 0.0 == -0.0 holds, so EXPECT_EQ on the doubles would miss a lost
  // sign.
  ASSERT_TRUE(toNumber("-0", &d));
  EXPECT_EQ(NumberToString(d), "-0");
  ASSERT_TRUE(toNumber("0xFFFFFFFFFFFFFFFF", &d));
  EXPECT_EQ(NumberToString(d), "1.8446744073709552e+19");
}

TEST(ToNumber, Refuses) {
  // The explicit length of 2 keeps the NUL inside the view; built from the bare literal, it would
  // be the valid text "5".
  const std::string_view cases[] = {"",    "   ", ".",   "+",   "-",   "0x",   "1e",       "1e+",
                                    "- 1", "1 2", "1_000", "1a", "inf", "nan", "0x1g", "1.5e3.2",
                                    std::string_view("5\0", 2), "infinity", "0x.p1", "e5"};
  for (auto c : cases) {
    // Starts at nonzero to prove that a refusal also writes 0 to the output.
    double d = 99;
    EXPECT_FALSE(toNumber(c, &d)) << c;
    EXPECT_EQ(d, 0) << c;
  }
}

TEST(NumberHelpers, IntegersAndClamps) {
  EXPECT_TRUE(isInteger(-9223372036854775808.0));
  EXPECT_FALSE(isInteger(9223372036854775808.0));
  EXPECT_FALSE(isInteger(std::nan("")));
  EXPECT_FALSE(isInteger(0.5));
  EXPECT_EQ(clampToInt64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(clampToInt64(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(clampToInt64(std::nan("")), 0);
  // The cast truncates toward zero; a floor would give -4.
  EXPECT_EQ(clampToInt64(-3.9), -3);
  EXPECT_TRUE(isNegativeZero(-0.0));
  EXPECT_FALSE(isNegativeZero(0.0));
}

TEST(Values, TruthAndTypes) {
  EXPECT_FALSE(LNil.Truth());
  EXPECT_FALSE(LFalse.Truth());
  EXPECT_TRUE(LValue(0.0).Truth());
  EXPECT_EQ(TypeName(LValueType::Channel), "channel");
  EXPECT_EQ(TypeName(LValue(1.0).Type()), "number");
  EXPECT_FALSE(RawEqual(LValue(std::nan("")), LValue(std::nan(""))));
  EXPECT_TRUE(RawEqual(LValue(0.0), LValue(-0.0)));
}

}  // namespace
}  // namespace lua
