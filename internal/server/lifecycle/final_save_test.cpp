#include "internal/server/lifecycle/final_save.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/text/format.h"

namespace internal::server::lifecycle {
namespace {

std::string uniqueInstance(std::string_view what) {
  return fmt::format("test-{}-{}-{}", ::getpid(), what, ::testing::UnitTest::GetInstance()->random_seed());
}

TEST(FinalSave, TheReportSaysWhatFailedAndSinceWhenNothingWasSaved) {
  // 2026-05-01 10:20:30 UTC, shown in the local time of the machine.
  const base::Time at = base::Unix(1777630830, 250'000'000);
  struct row {
    std::string name;
    base::Error err;
    base::Time last;
    bool reported;
    std::string want;
  };
  const std::vector<row> rows = {
      {"a failed save after a good one", base::New("writing final snapshot: database or disk is full"), at, true,
       "the final save failed: writing final snapshot: database or disk is full; changes since "},
      {"nothing ever saved", base::New("the saved sessions never opened: no space"), base::Time(), true,
       "the final save failed: the saved sessions never opened: no space; changes since the server started were not "
       "saved"},
      {"a cause over lines", base::New("writing final snapshot: a\nclosing: b"), at, true,
       "the final save failed: writing final snapshot: a\nclosing: b; changes since "},
      {"no failure", base::Error(), at, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::Error back = decodeFinalSave(encodeFinalSave(r.err, r.last));
    ASSERT_EQ(static_cast<bool>(back), r.reported);
    if (!r.reported) continue;
    const auto* f = base::As<FinalSaveError>(back);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(back.message().starts_with(r.want)) << back.message();
    EXPECT_TRUE(back.message().ends_with("were not saved")) << back.message();
    EXPECT_EQ(f->LastSaved(), r.last);
  }
  // The clock time is the local one, to the second.
  base::Error e = base::MakeError<FinalSaveError>("x", at);
  const time_t secs = at.Unix();
  struct tm local{};
  ASSERT_NE(::localtime_r(&secs, &local), nullptr);
  char hhmmss[16];
  std::strftime(hhmmss, sizeof hhmmss, "%H:%M:%S", &local);
  EXPECT_EQ(e.message(), fmt::format("the final save failed: x; changes since {} were not saved", hhmmss));
  // What is not a report is none.
  for (std::string_view junk : {"", "no newline", "12x\ncause", "5\n"}) EXPECT_FALSE(decodeFinalSave(junk)) << junk;
}

TEST(FinalSave, TheReportReachesTheListenerOfThatInstanceOnly) {
  const std::string id = uniqueInstance("reach");
  FinalSaveListener mine = FinalSaveListener::Listen(id);
  // A second stop of the same server cannot listen too, and hears nothing.
  FinalSaveListener second = FinalSaveListener::Listen(id);
  // A report for another instance goes nowhere.
  ReportFinalSave(uniqueInstance("other"), base::New("not this one"), base::Time());
  // A save that worked says nothing.
  ReportFinalSave(id, base::Error(), base::Time());
  ReportFinalSave(id, base::New("writing final snapshot: database or disk is full"), base::Time());
  // From a process that is not the server it stopped, a report is not taken.
  FinalSaveListener stranger = FinalSaveListener::Listen(uniqueInstance("stranger"));
  ReportFinalSave(uniqueInstance("stranger"), base::New("from the wrong pid"), base::Time());
  EXPECT_FALSE(stranger.Take(::getpid() + 1));

  base::Error got = mine.Take(::getpid());
  ASSERT_TRUE(got);
  EXPECT_EQ(got.message(),
            "the final save failed: writing final snapshot: database or disk is full; changes since the server "
            "started were not saved");
  EXPECT_FALSE(mine.Take(::getpid())) << "taken once";
  EXPECT_FALSE(second.Take(::getpid()));
}

}  // namespace
}  // namespace internal::server::lifecycle
