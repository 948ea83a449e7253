/*
 * Pins how build facts become a version: the number and short commit, the age and the printed
 * line, time parsing, the precedence among facts, and the server's answer. Fixed inputs keep the
 * expected texts independent of the clock and the checkout; only the last test reads the real
 * build, and so it checks shape rather than exact text.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace internal::version {
namespace {

using base::DateOf;
using std::chrono::hours;
using std::chrono::seconds;

TEST(Version, NumberAndShortCommit) {
  struct Case {
    Info info;
    std::string_view short_commit;
    std::string_view number;
  };
  // A release version does not carry the commit, so "1.4.0" stays bare although a commit is known;
  // an empty version and "(devel)" both count as "dev".
  const Case cases[] = {
      {{.Version = "dev"}, "", "dev"},
      {{.Version = ""}, "", "dev"},
      {{.Version = "(devel)"}, "", "dev"},
      {{.Version = "dev", .Commit = "0123456789abcdef-dirty", .Dirty = true}, "0123456", "dev-0123456-dirty"},
      {{.Version = "dev", .Commit = "abc"}, "abc", "dev-abc"},
      {{.Version = "1.4.0", .Commit = "0123456789abcdef"}, "0123456", "1.4.0"},
      {{.Version = "1.4.0", .Dirty = true}, "", "1.4.0-dirty"},
      {{.Version = "1.4.0-dirty", .Dirty = true}, "", "1.4.0-dirty"},
      {{.Version = "(devel)", .Commit = "fedcba9876", .Dirty = true}, "fedcba9", "dev-fedcba9-dirty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.ShortCommit(), c.short_commit) << c.info.Commit;
    EXPECT_EQ(c.info.Number(), c.number) << c.info.Version;
  }
}

TEST(Version, FormatAge) {
  const base::Time then = DateOf(2024, 1, 1, 0, 0, 0, 0);
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string_view want;
  };
  // Values sit on both sides of the unit borders: 3599 s is 59 whole minutes, 29 days are 4 whole
  // weeks, 30 days reach the month, and 400 days hold one 365-day year.
  const Case cases[] = {
      {std::chrono::milliseconds(999), "0s"},
      {seconds(0), "0s"},
      {seconds(1), "1s"},
      {seconds(59), "59s"},
      {seconds(60), "1m"},
      {seconds(3599), "59m"},
      {hours(23), "23h"},
      {hours(24 * 3), "3d"},
      {hours(24 * 7), "1w"},
      {hours(24 * 29), "4w"},
      {hours(24 * 30), "1mo"},
      {hours(24 * 31), "1mo"},
      {hours(24 * 364), "12mo"},
      {hours(24 * 400), "1y"},
      {-seconds(5), "0s"},  // a build time in the future
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FormatAge(then.Add(c.elapsed), then), c.want) << c.elapsed.count();
}

TEST(Version, FormatLine) {
  Info info{.Version = "1.2.3", .Commit = "abcdef0123"};
  EXPECT_EQ(info.Format(base::Now()), "1.2.3");
  // 12:20:30 at two hours east of UTC is 10:20:30Z, and 456'789'000 ns is cut to .456 in the line.
  info.BuiltAt = DateOf(2024, 5, 1, 12, 20, 30, 456'789'000, 2 * 3600);
  EXPECT_EQ(info.Format(DateOf(2024, 5, 4, 10, 20, 31, 0)), "1.2.3 (built 2024-05-01T10:20:30.456Z, 3d ago)");
  // Here now lies before the build time, so the age is held at "0s" instead of going negative.
  EXPECT_EQ(info.Format(DateOf(2024, 4, 1, 0, 0, 0, 0)), "1.2.3 (built 2024-05-01T10:20:30.456Z, 0s ago)");
}

TEST(Version, ParseBuildTime) {
  EXPECT_FALSE(detail::ParseBuildTime(""));
  EXPECT_EQ(*detail::ParseBuildTime("1700000000"), base::Unix(1700000000, 0));
  EXPECT_EQ(*detail::ParseBuildTime("2024-05-01T10:20:30Z"), DateOf(2024, 5, 1, 10, 20, 30, 0));
  EXPECT_EQ(*detail::ParseBuildTime("2024-05-01T12:20:30.5+02:00"), DateOf(2024, 5, 1, 10, 20, 30, 500'000'000));
  EXPECT_FALSE(detail::ParseBuildTime("yesterday"));
  // The digits parse but the x is left over, so it is no count, and it is no RFC 3339 time either.
  EXPECT_FALSE(detail::ParseBuildTime("17000x"));
}

TEST(Version, FromBuildFollowsPrecedence) {
  // Recorded settings alone.
  Info a = FromBuild({.settings = {{"vcs.revision", "0123456789abcdef"},
                                   {"vcs.time", "2024-05-01T10:20:30Z"},
                                   {"vcs.modified", "true"}}});
  EXPECT_EQ(a.Version, "dev");
  EXPECT_EQ(a.Commit, "0123456789abcdef");
  EXPECT_EQ(a.BuiltAt, DateOf(2024, 5, 1, 10, 20, 30, 0));
  EXPECT_TRUE(a.Dirty);
  EXPECT_EQ(a.Number(), "dev-0123456-dirty");

  // The program's recorded version counts only without commit and time.
  EXPECT_EQ(FromBuild({.main_version = "v1.0.0"}).Version, "v1.0.0");
  EXPECT_EQ(FromBuild({.main_version = "(devel)"}).Version, "dev");
  // The recorded commit alone is enough to keep "dev", which Number can then extend to "dev-abc".
  EXPECT_EQ(FromBuild({.settings = {{"vcs.revision", "abc"}}, .main_version = "v1.0.0"}).Version, "dev");

  // Build texts override; a commit naming "dirty" marks the build dirty.
  Info b = FromBuild({.settings = {{"vcs.revision", "aaaa"}, {"vcs.modified", "false"}},
                      .version = "2.0.0",
                      .commit = "bbbbbbbbbb-dirty",
                      .build_time = "1700000000"});
  EXPECT_EQ(b.Version, "2.0.0");
  EXPECT_EQ(b.Commit, "bbbbbbbbbb-dirty");
  EXPECT_EQ(b.BuiltAt, base::Unix(1700000000, 0));
  // True although vcs.modified said "false"; Number then adds the suffix to 2.0.0, which does not
  // show the commit.
  EXPECT_TRUE(b.Dirty);
  EXPECT_EQ(b.Number(), "2.0.0-dirty");
  // A build time that does not parse keeps what the settings gave.
  EXPECT_EQ(FromBuild({.settings = {{"vcs.time", "2024-05-01T10:20:30Z"}}, .build_time = "soon"}).BuiltAt,
            DateOf(2024, 5, 1, 10, 20, 30, 0));
}

TEST(Version, Output) {
  const Info info{.Version = "dev", .Commit = "0123456789-dirty", .BuiltAt = DateOf(2024, 5, 1, 12, 0, 0, 0, 7200),
                  .Dirty = true};
  const VersionOutput out = Output(info);
  EXPECT_EQ(out.JovVersion, "dev-0123456-dirty");
  EXPECT_EQ(out.Platform, "linux_amd64");
  EXPECT_EQ(out.Commit, "0123456789-dirty");
  ASSERT_TRUE(out.BuiltAt.has_value());
  EXPECT_EQ(*out.BuiltAt, DateOf(2024, 5, 1, 10, 0, 0, 0));
  // Checked apart from the instant: the input carries a 7200 s offset, and the output must be in
  // UTC.
  EXPECT_EQ(out.BuiltAt->Offset(), 0);
  EXPECT_TRUE(out.Dirty);
  EXPECT_EQ(out.APIRevision, 36);
  EXPECT_EQ(out.APIMinRevision, 0);
  // A default Info has a zero build time, which becomes an absent value rather than a zero date.
  EXPECT_FALSE(Output(Info{}).BuiltAt.has_value());
}

TEST(Version, CurrentReflectsThisBuild) {
  const Info info = Current();
  EXPECT_FALSE(info.Number().empty());
  // The build records when it was configured, so the line names a build time.
  EXPECT_FALSE(info.BuiltAt.IsZero());
  EXPECT_NE(info.String().find(" (built "), std::string::npos);
  // Both sides merge the same compiled-in facts, so the numbers agree whatever this build
  // recorded.
  EXPECT_EQ(CurrentOutput().JovVersion, info.Number());
}

}  // namespace
}  // namespace internal::version
