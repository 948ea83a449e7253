/*
 * Takes a TermCache through first decision, cached answer, expiry and background refresh, using a
 * fake clock and an examiner that counts its calls. The examiner runs on the calling thread at
 * first and on the refresh task later, so the mutex guards the count and the answer it gives.
 */
#include "blocks/terminal/termcache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace blocks::terminal {
namespace {

using namespace std::chrono_literals;
namespace terminfo = ::internal::terminfo;

TEST(TermCacheTest, ExaminesOnceAndRefreshesInTheBackground) {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int examined = 0;
  std::string next = "xterm-jov";
  auto cache = TermCache::New(
      clock,
      [&](const base::Context& ctx, const std::string& jov_term, const ::internal::environ::List& env) {
        EXPECT_FALSE(ctx.IsDone()) << "the examination is never cancelled";
        EXPECT_EQ(jov_term, "auto");
        EXPECT_EQ(env.size(), 1u);
        std::lock_guard lk(mu);
        examined++;
        cv.notify_all();
        return terminfo::Decision{.Term = next, .Mode = "auto", .Reason = "test"};
      },
      [] { return std::make_pair(std::string("auto"), ::internal::environ::List{"JOV_TERM=auto"}); });

  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the first call, so the examiner's IsDone check shows that the cache detaches
  // from its caller's context.
  cancel();
  EXPECT_EQ(cache->Decide(ctx, log).Term, "xterm-jov");
  // One second short of the 60-second lifetime, so the examiner is not called again.
  clock.Advance(59s);
  EXPECT_EQ(cache->Decide(ctx, log).Term, "xterm-jov");
  EXPECT_EQ(examined, 1);

  {
    std::lock_guard lk(mu);
    next = "xterm-256color";
  }
  // 59 + 2 = 61 seconds since the first decision, just past its expiry.
  clock.Advance(2s);
  EXPECT_EQ(cache->Decide(ctx, log).Term, "xterm-jov") << "an expired decision is answered at once";
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return examined == 2; }));
  }
  // The refresh records under the lock; a later call sees it.
  for (int i = 0; i < 1000 && cache->Decide(ctx, log).Term != "xterm-256color"; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(cache->Decide(ctx, log).Term, "xterm-256color");
  // The clock stands still during the polling above, so the new decision cannot expire and cause a
  // third examination.
  EXPECT_EQ(examined, 2) << "one refresh per expiry";
  auto lines = sink->Lines();
  // Cached answers log nothing. Both recordings are at info level because the first is new and the
  // second changes the Term.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO terminal TERM decided"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO terminal TERM decided term=xterm-256color"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace blocks::terminal
