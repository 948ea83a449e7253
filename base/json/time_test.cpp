/*
 * Checks base::Time through Marshal and Unmarshal: text and offset both ways, a zero time under
 * omitzero, null, and the input and years that are refused. Unmarshal gives an Error that is true
 * on failure, so ASSERT_FALSE around it means the read succeeded; Marshal gives a Result that
 * holds no text on failure.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/time.h"

namespace base::json {
namespace {

struct Stamped {
  base::Time at;
  base::Time seen;
  JOV_JSON_FIELDS(field(&Stamped::at, "at"), field(&Stamped::seen, "seen", omitzero))
};

TEST(JsonTime, WriteAndRead) {
  const std::pair<base::Time, std::string> cases[] = {
      {base::Time(), R"("0001-01-01T00:00:00Z")"},
      {base::DateOf(2024, 5, 1, 10, 20, 30, 500000000), R"("2024-05-01T10:20:30.5Z")"},
      {base::DateOf(2024, 5, 1, 10, 20, 30, 123456789, 2 * 3600), R"("2024-05-01T10:20:30.123456789+02:00")"},
      {base::DateOf(1999, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), R"("1999-12-31T23:59:59-05:30")"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(*Marshal(t), want);
    // Starts from a time unlike the cases, so a read that left it untouched would fail the
    // comparison.
    base::Time back = base::Now();
    ASSERT_FALSE(Unmarshal(want, back)) << want;
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.Offset(), t.Offset()) << "the zone offset is kept";
  }
}

TEST(JsonTime, OmitZeroAndNull) {
  Stamped s;
  EXPECT_EQ(*Marshal(s), R"({"at":"0001-01-01T00:00:00Z"})");
  // Set to something other than zero, so that null leaving the time alone can be told from null
  // resetting it.
  s.at = base::Unix(1, 0);
  ASSERT_FALSE(Unmarshal(R"({"at":null})", s));
  EXPECT_EQ(s.at, base::Unix(1, 0)) << "null leaves the time";
}

TEST(JsonTime, Refused) {
  base::Time t;
  EXPECT_NE(As<TypeError>(Unmarshal("12", t)), nullptr);
  // Ten characters are too short to reach the comma check at index 19, so it is ParseRFC3339 that
  // refuses this text.
  EXPECT_TRUE(Unmarshal(R"("2024-05-01")", t));
  EXPECT_EQ(Unmarshal(R"("2024-05-01T10:20:30,5Z")", t).message(),
            R"(parsing time "2024-05-01T10:20:30,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")");
  // A long text is shown by its start.
  EXPECT_EQ(Unmarshal("\"2024-05-01T10:20:30," + std::string(1 << 20, '5') + "Z\"", t).message(),
            R"(parsing time "2024-05-01T10:20:30,)" + std::string(40, '5') +
                R"("... as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")");
  EXPECT_TRUE(Unmarshal(R"("not a time")", t));
  EXPECT_FALSE(Marshal(base::DateOf(10000, 1, 1, 0, 0, 0, 0)).has_value());
  EXPECT_FALSE(Marshal(base::DateOf(-1, 1, 1, 0, 0, 0, 0)).has_value());
}

}  // namespace
}  // namespace base::json
