/*
 * Checks quoting, shortening and the two duration directions, mostly through tables of input and
 * exact expected text. The quoting cases fix which characters stay readable, and the excerpt cases
 * fix where long input is cut. The duration cases lean on the ends of the int64 range, where
 * signed and unsigned steps meet, and a last test feeds formatted text back to the parser.
 */
#include "base/text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The case that starts with a NUL byte gives its length explicitly, since a view built from a
  // plain literal would end at that byte and be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe6\x97", R"("\xe6\x97")"},           // truncated 3-byte form
      // Printable Unicode is kept, marks included.
      {"日本語", R"("日本語")"},
      {"e\u0301", "\"e\u0301\""},
      {"\u00e9\u00df", "\"\u00e9\u00df\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // U+FFFD as a real character
      // Non-printable runes.
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202e", R"("\u202e")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    // The failure text shows the input through TimeQuote, which turns control and non-ASCII bytes
    // into hex, so a failing case can be read even when its input is invalid UTF-8.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << detail::TimeQuote(c.in);
  }
}

// The two functions keep different amounts: of 65 letters with max 64, Cut keeps 61 and
// QuoteExcerpt 60. With "abcdé" and max 8, Cut tries 5 bytes, finds itself inside "é" and falls
// back to 4, while QuoteExcerpt starts at 4 and stays there.
TEST(Excerpt, CutsLongInputAtACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string cut, quoted;
  } cases[] = {
      {"short", 64, "short", "\"short\""},
      {std::string(64, 'a'), 64, std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), 64, std::string(61, 'a') + "...", "\"" + std::string(60, 'a') + "\"..."},
      // "é" is two bytes; a cut inside it falls back to before it.
      {"abcdé" + std::string(10, 'x'), 8, "abcd...", "\"abcd\"..."},
      {"\x01\x02\x03\x04\x05\x06", 5, "\x01\x02...", "\"\\x01\"..."},
      {"", 0, "", "\"\""},
      {"abc", 0, "...", "\"\"..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.in, c.max), c.cut) << c.in;
    EXPECT_EQ(QuoteExcerpt(c.in, c.max), c.quoted) << c.in;
  }
  // A megabyte of input gives a message of bounded size.
  EXPECT_LE(QuoteExcerpt(std::string(1 << 20, '\x7f')).size(), 4 * kExcerptBytes + 5);
}

// Unlike Quote, this form has no named escapes, so a newline is \x0a, and it does not keep
// printable Unicode: even a real U+FFFD is written as its three bytes.
TEST(TimeQuote, HexEscapesEveryNonAsciiByte) {
  EXPECT_EQ(detail::TimeQuote("a\"b"), R"("a\"b")");
  EXPECT_EQ(detail::TimeQuote("\xef\xbf\xbd"), R"("\xef\xbf\xbd")");
  EXPECT_EQ(detail::TimeQuote("µs\n"), R"("\xc2\xb5s\x0a")");
  EXPECT_EQ(detail::TimeQuote("\xff"), R"("\xff")");
  // DEL is a control character too: a message must not carry it raw.
  EXPECT_EQ(detail::TimeQuote("a\x7f"), R"("a\x7f")");
}

// In the last case max 8 leaves 4 bytes, which would split "µ" after its first byte, so only "abc"
// remains. The limit counts input bytes before escaping, which is why 64 letters pass uncut.
TEST(TimeQuote, ExcerptCutsAtACharacterBoundary) {
  EXPECT_EQ(detail::TimeQuoteExcerpt("µs"), R"("\xc2\xb5s")");
  EXPECT_EQ(detail::TimeQuoteExcerpt(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(detail::TimeQuoteExcerpt(std::string(65, 'a')), "\"" + std::string(60, 'a') + "\"...");
  EXPECT_EQ(detail::TimeQuoteExcerpt("abcµs" + std::string(10, 'x'), 8), "\"abc\"...");
}

// Each case reaches a different error with a megabyte of input. Too many whole digits are an
// invalid duration, but too many fraction digits are skipped, so that input gets as far as the
// missing unit.
TEST(ParseDuration, LongInputIsShownCutShort) {
  const std::string mb(1 << 20, 'x');
  // The unknown unit message holds two excerpts, each cut on its own. The unit shows 60 letters,
  // but the whole input spends one of its 60 bytes on the leading "1" and shows 59.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1" + mb, R"(time: unknown unit ")" + mb.substr(0, 60) + R"("... in duration "1)" + mb.substr(0, 59) + R"("...)"},
      {std::string(1 << 20, '9') + "s", R"(time: invalid duration ")" + std::string(60, '9') + R"("...)"},
      {"1h." + std::string(1 << 20, '2'), R"(time: missing unit in duration "1h.)" + std::string(57, '2') + R"("...)"},
      {"." + mb, R"(time: invalid duration ".)" + mb.substr(0, 59) + R"("...)"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT stops the test here, because error() on the next line is meaningful only when parsing
    // failed.
    ASSERT_FALSE(got.has_value()) << c.in.substr(0, 10);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(FormatDuration, MatchesGoText) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // The cases cover each unit, fractions with their trailing zeros dropped, and zero minutes or
  // seconds kept below a larger unit. The last two are the ends of int64, whose magnitudes differ
  // by one nanosecond.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1µs"},
      {1000, "1µs"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {-2'000'000'000, "-2s"},
      {-1, "-1ns"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {600'000'000'000, "10m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'384'500'000'000, "2h3m4.5s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  // Minutes go through the template overload, which converts to nanoseconds first.
  EXPECT_EQ(FormatDuration(std::chrono::minutes(90)), "1h30m0s");
}

TEST(ParseDuration, AcceptsGoGrammar) {
  using namespace std::chrono;
  struct Case {
    std::string_view in;
    int64_t want;
  };
  const int64_t s = 1'000'000'000;
  // Some cases guard one step of the parser. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so whole parts must stay integers. In "0.100000000000000000000h" the digits outgrow f
  // and the rest must be ignored without changing the value. "5.s" and ".5s" show that one side of
  // the point may be empty, and "10.5s4m" that units need not descend.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * s},
      {"1478s", 1478 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"5.0s", 5 * s},
      {"5.6s", 5 * s + 600'000'000},
      {"5.s", 5 * s},
      {".5s", 500'000'000},
      {"1.004s", s + 4'000'000},
      {"100.00100s", 100 * s + 1'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // U+00B5
      {"12\xce\xbcs", 12'000},  // U+03BC
      {"13ms", 13'000'000},
      {"15m", 15 * 60 * s},
      {"16h", 16 * 3600 * s},
      {"3h30m", (3 * 3600 + 30 * 60) * s},
      {"10.5s4m", 4 * 60 * s + 10 * s + 500'000'000},
      {"-2m3.4s", -(2 * 60 * s + 3 * s + 400'000'000)},
      {"1h2m3s4ms5us6ns", 3600 * s + 2 * 60 * s + 3 * s + 4'000'000 + 5'000 + 6},
      {"39h9m14.425s", (39 * 3600 + 9 * 60 + 14) * s + 425'000'000},
      {"0.3333333333333333333h", 20 * 60 * s},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * 60 * s},
      {"0.830103483285477580700h", (49 * 60 + 48) * s + 372'539'827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // A failure prints the parser's own message and ends the test before got is dereferenced.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

// The expected text is compared whole, so both the kind of error and the quoting of the input are
// fixed.
TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "9223372036854775.808us" and "9223372036854ms775us808ns" both add up to exactly 2^63, one more
  // than a positive duration may be, and are refused only after the whole text is read. The
  // literal "\xff" "ff" is split because a hex escape would otherwise take in the letters that
  // follow.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sec", R"(time: unknown unit "sec" in duration "1.5sec")"},
      {"2h-3m", R"(time: unknown unit "h-" in duration "2h-3m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\xc2\xb5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The round trip is exact because FormatDuration never writes more fraction digits than its unit
// has nanosecond places. The parser's unit / scale is then a whole number: for "1.5ms" it is
// 1000000 / 10, and 5 times that gives 500000.
TEST(ParseDuration, RoundTripsFormattedText) {
  // The two ends of int64 matter most here: the smallest has to pass through an unsigned magnitude
  // in both directions.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'500'000}, int64_t{-7'384'500'000'000},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace base
