/*
 * Fixes the behaviour of Time and ParseRFC3339 with known dates, range limits and exact error
 * texts. Equality of two Time values ignores the offset, so tests that care about the offset
 * compare it, or the formatted text, separately. Most expectations use fixed instants; a few read
 * the system clock and the machine's zone, and are written to hold for whatever those return. Unix
 * and DateOf build most of the expected values, so a fault in either shows up in many tests at
 * once.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // This is 719162 days of 86400 seconds, the distance from the start of year 1 to 1970.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  // Shown in another offset it is still the zero instant.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_FALSE(Unix(0, 0).IsZero());
  // One nanosecond is enough to stop being zero, because IsZero looks at both the seconds and the
  // nanoseconds.
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(Time, UnixConversions) {
  const Time t = Unix(1234567890, 123456789);
  EXPECT_EQ(t.FormatRFC3339(), "2009-02-13T23:31:30Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2009-02-13T23:31:30.123456789Z");
  EXPECT_EQ(fmt::format("at {}", t), "at 2009-02-13T23:31:30.123456789Z");
  EXPECT_EQ(t.Unix(), 1234567890);
  EXPECT_EQ(t.UnixMilli(), 1234567890123);
  EXPECT_EQ(t.UnixMicro(), 1234567890123456);
  EXPECT_EQ(t.UnixNano(), 1234567890123456789);
  EXPECT_EQ(t.Date().weekday, 5);  // a Friday
  // Thirty-one days of January plus 13; yearday counts from 1.
  EXPECT_EQ(t.Date().yearday, 44);
  // Nanoseconds outside one second carry into the seconds.
  EXPECT_EQ(Unix(10, -1), Unix(9, 999'999'999));
  // Two whole seconds are carried and half a second stays: 10 + 2 = 12 with 500000000 ns.
  EXPECT_EQ(Unix(10, 2'500'000'000), Unix(12, 500'000'000));
  // A negative count must round down to second -1 with 999 ms. Rounding toward zero would give
  // second 0 and a negative fraction.
  EXPECT_EQ(UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(UnixMicro(1).UnixNano(), 1000);
  // UnixNano saturates outside its range instead of wrapping.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(DateOf(9999, 1, 1, 0, 0, 0, 0).UnixNano(), std::numeric_limits<int64_t>::max());
}

TEST(Time, SysTimeRoundTrip) {
  const auto now = std::chrono::system_clock::now();
  // Time keeps nanoseconds, so nothing is lost when the system clock's tick is one nanosecond or a
  // whole number of them.
  EXPECT_EQ(FromSysTime(now).ToSysTime(), now);
  EXPECT_EQ(FromSysTime(std::chrono::system_clock::time_point{}), Unix(0, 0));
}

TEST(Time, FormatsOffsetsAndTrimmedFractions) {
  struct Case {
    Time t;
    std::string_view rfc3339;
    std::string_view nano;
  };
  // The rows cover the shape of the text: no fraction when it is zero, leading zeros kept in a
  // small fraction, trailing zeros dropped, offsets with a half hour, and years padded to four
  // digits. The -08:00 row also shows the offset moving the date back into the previous year.
  const Case cases[] = {
      {Unix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Unix(0, 500'000'000), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.5Z"},
      {Unix(0, 100), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.0000001Z"},
      {Unix(0, 120'000'000).In(5 * 3600 + 30 * 60), "1970-01-01T05:30:00+05:30", "1970-01-01T05:30:00.12+05:30"},
      {Unix(0, 0).In(-8 * 3600), "1969-12-31T16:00:00-08:00", "1969-12-31T16:00:00-08:00"},
      {DateOf(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999999Z"},
      {DateOf(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {DateOf(0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.rfc3339);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
  }
}

TEST(Time, DateOfNormalisesFields) {
  EXPECT_EQ(DateOf(2023, 13, 1, 0, 0, 0, 0), DateOf(2024, 1, 1, 0, 0, 0, 0));
  // Month 0 is December of the year before, the downward counterpart of month 13.
  EXPECT_EQ(DateOf(2023, 0, 1, 0, 0, 0, 0), DateOf(2022, 12, 1, 0, 0, 0, 0));
  EXPECT_EQ(DateOf(2023, 2, 29, 0, 0, 0, 0), DateOf(2023, 3, 1, 0, 0, 0, 0));
  EXPECT_EQ(DateOf(2023, 1, 1, 25, 0, 0, 0), DateOf(2023, 1, 2, 1, 0, 0, 0));
  // A single nanosecond below zero borrows through every field, right up to the year.
  EXPECT_EQ(DateOf(2023, 1, 1, 0, 0, 0, -1), DateOf(2022, 12, 31, 23, 59, 59, 999'999'999));
  // The offset says where the wall clock was: 10:00+02:00 is 08:00Z.
  const Time t = DateOf(2023, 6, 1, 10, 0, 0, 0, 2 * 3600);
  EXPECT_EQ(t, DateOf(2023, 6, 1, 8, 0, 0, 0));
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.Date().hour, 10);
  EXPECT_EQ(t.UTC().Date().hour, 8);
  // Dates before year 1 and in leap centuries break down correctly.
  const Civil c = DateOf(-1, 12, 31, 0, 0, 0, 0).Date();
  EXPECT_EQ(c.year, -1);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  // Both dates are day 60, for different reasons: 2000 is a leap year, so 31 + 29 reaches February
  // 29, while 1900 is not, so 31 + 28 + 1 reaches March 1.
  EXPECT_EQ(DateOf(2000, 2, 29, 0, 0, 0, 0).Date().yearday, 60);
  EXPECT_EQ(DateOf(1900, 3, 1, 0, 0, 0, 0).Date().yearday, 60);
}

TEST(Time, ComparesInstantsNotOffsets) {
  const Time a = Unix(100, 5);
  const Time b = a.In(3600);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.Equal(b));
  // The same instant gives different text at offsets 0 and 3600, which shows that equality looks
  // past the offset rather than that In left it out.
  EXPECT_NE(a.FormatRFC3339(), b.FormatRFC3339());
  EXPECT_TRUE(a.Before(Unix(100, 6)));
  EXPECT_TRUE(Unix(101, 0).After(a));
  EXPECT_LT(Time(), Unix(0, 0));
}

TEST(Time, AddSubAndTruncate) {
  // Starts one nanosecond before a full second so that adding two has to carry: 999999999 + 2 is
  // one second and 1 ns.
  const Time t = Unix(1000, 999'999'999).In(3600);
  const Time u = t.Add(nanoseconds(2));
  EXPECT_EQ(u, Unix(1001, 1));
  EXPECT_EQ(u.Offset(), 3600);  // Add keeps the offset
  EXPECT_EQ(u.Sub(t), nanoseconds(2));
  EXPECT_EQ(t.Sub(u), nanoseconds(-2));
  // A negative duration has a remainder and quotient with its own sign; the hour must come back
  // exactly, with the nanoseconds untouched.
  EXPECT_EQ(t.Add(-hours(1)).Sub(t), -hours(1));
  // Sub saturates when the distance exceeds about 292 years.
  EXPECT_EQ(Time().Sub(Unix(0, 0)), nanoseconds::min());
  EXPECT_EQ(Unix(0, 0).Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Unix(90, 123'456'789).Truncate(seconds(1)), Unix(90, 0));
  EXPECT_EQ(Unix(90, 123'456'789).Truncate(milliseconds(1)), Unix(90, 123'000'000));
  EXPECT_EQ(Unix(90, 5).Truncate(nanoseconds(0)), Unix(90, 5));
  // This instant is half a second before 1970. Rounding down gives -1, whereas rounding toward
  // zero would move it forward to 0.
  EXPECT_EQ(Unix(-1, 500'000'000).Truncate(seconds(1)), Unix(-1, 0));
  // Multiples are counted from the zero time, not from 1970. The two agree for an hour because the
  // distance between them is a whole number of days.
  EXPECT_EQ(Unix(3599, 0).Truncate(hours(1)), Unix(0, 0));
}

TEST(Time, NowUsesLocalOffset) {
  const auto before = std::chrono::system_clock::now();
  const Time now = Now();
  const auto after = std::chrono::system_clock::now();
  // Now has to fall between the two readings around it, and equality is allowed because the clock
  // may not advance between calls.
  EXPECT_LE(FromSysTime(before), now);
  EXPECT_GE(FromSysTime(after), now);
  // Looks up the zone at the second held in now rather than at a fresh reading, so a zone change
  // between the two cannot make the offsets differ.
  time_t secs = static_cast<time_t>(now.Unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  EXPECT_EQ(now.Offset(), tm.tm_gmtoff);
  EXPECT_GE(Since(now), nanoseconds(0));
}

TEST(ParseRFC3339, AcceptsAndKeepsOffset) {
  struct Case {
    std::string_view in;
    Time want;
    int offset;
    std::string_view back;  // FormatRFC3339Nano of the result
  };
  // The want column is compared as an instant only, so most of its entries are written in UTC. In
  // the last row 23:59:59 less 23 h 59 min is 00:00:59Z on the same day, and the offset is 23 *
  // 3600 + 59 * 60 = 86340.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", DateOf(2006, 1, 2, 15, 4, 5, 0), 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+07:00", DateOf(2006, 1, 2, 8, 4, 5, 0), 25200, "2006-01-02T15:04:05+07:00"},
      {"2006-01-02T15:04:05-00:30", DateOf(2006, 1, 2, 15, 34, 5, 0), -1800, "2006-01-02T15:04:05-00:30"},
      {"2006-01-02T15:04:05.5Z", DateOf(2006, 1, 2, 15, 4, 5, 500'000'000), 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000000001Z", DateOf(2006, 1, 2, 15, 4, 5, 1), 0, "2006-01-02T15:04:05.000000001Z"},
      {"2006-01-02T15:04:05.1234567891234Z", DateOf(2006, 1, 2, 15, 4, 5, 123'456'789), 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2024-02-29T00:00:00Z", DateOf(2024, 2, 29, 0, 0, 0, 0), 0, "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Time(), 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", DateOf(0, 1, 1, 0, 0, 0, 0), 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", DateOf(9999, 12, 31, 0, 0, 59, 999'999'999), 86340,
       "9999-12-31T23:59:59.999999999+23:59"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Stops the test on failure, because the lines below read the value. The error is streamed
    // only when the check fails, which is when there is one to read.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->Offset(), c.offset) << c.in;
    EXPECT_EQ(got->FormatRFC3339Nano(), c.back);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(ParseRFC3339, RejectsWithParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Each row breaks one part of the text, so the message shows which check answered first. In the
  // last row the input holds a real 0xFF byte, while the raw string expects the four characters
  // \xff: the quoted text must come out escaped.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"06-01-02T15:04:05Z", R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T1:04:05Z", R"(parsing time "2006-01-02T1:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1" as "15")"},
      {"2006-01-02T15:04:05,5Z", R"(parsing time "2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-04-31T15:04:05Z", R"(parsing time "2006-04-31T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+01:60", R"(parsing time "2006-01-02T15:04:05+01:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05Z\xff", R"(parsing time "2006-01-02T15:04:05Z\xff": extra text: "\xff")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // The message can be read only from a failed result, so an input that parses by mistake has to
    // end the test here.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseRFC3339, LongInputIsShownCutShort) {
  // One mebibyte of text stands for input without a sensible bound; each quoted part must keep
  // just its first 60 bytes, followed by the dots outside the quotes.
  const std::string mb(1 << 20, 'j');
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00")";
  struct Case {
    // These are owning strings because the rows are built by concatenation, and views of those
    // temporaries would dangle. The kept lengths follow from the 60 bytes: a 20-byte time leaves
    // room for 40 of the filler, and a 19-byte one for 41.
    std::string in, want;
  } cases[] = {
      {mb, R"(parsing time ")" + mb.substr(0, 60) + R"("...)" + layout + R"(: cannot parse ")" + mb.substr(0, 60) +
               R"("... as "2006")"},
      {"2006-01-02T15:04:05Z" + mb,
       R"(parsing time "2006-01-02T15:04:05Z)" + mb.substr(0, 40) + R"("...: extra text: ")" + mb.substr(0, 60) + R"("...)"},
      {"2006-13-02T15:04:05Z" + mb, R"(parsing time "2006-13-02T15:04:05Z)" + mb.substr(0, 40) + R"("...: month out of range)"},
      {"2006-01-02T15:04:05" + mb, R"(parsing time "2006-01-02T15:04:05)" + mb.substr(0, 41) + R"("...)" + layout +
                                       R"(: cannot parse ")" + mb.substr(0, 60) + R"("... as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Prints only the start of the input, so a failure does not put a megabyte in the log.
    ASSERT_FALSE(got.has_value()) << c.in.substr(0, 30);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseRFC3339, RoundTripsFormattedText) {
  // The values cover the zero time, the smallest fraction, a negative offset with a half hour, and
  // the current time both in the machine's own zone and in UTC.
  for (const Time t : {Time(), Unix(0, 1), Unix(1'700'000'000, 42).In(-3 * 3600 - 1800), Now(), Now().UTC()}) {
    auto back = ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
    // The text carries the offset in whole minutes, so any seconds are dropped from the expected
    // value: -12600 stays as it is.
    EXPECT_EQ(back->Offset(), t.Offset() / 60 * 60);
  }
}

}  // namespace
}  // namespace base
