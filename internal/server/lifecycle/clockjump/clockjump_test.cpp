/*
 * Checks the watcher's arithmetic by feeding clockWatcher hand-made readings, then its task by
 * running watchClock on a fake ticker. The fixture switches assertion output on through an
 * environment variable, collects marker evaluations in rec_ and log lines in sink_, and the tests
 * compare both with the returned jump. The assertion state and the environment belong to the whole
 * process, so SetUp and TearDown reset them around a test.
 */
#include "internal/server/lifecycle/clockjump/clockjump.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "internal/antithesis/antithesis.h"

namespace internal::server::lifecycle::clockjump {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Assertion output on, evaluations recorded in memory.
class ClockJumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = (fs::temp_directory_path() / ("clockjump-" + std::to_string(::getpid()) + ".jsonl")).string();
    antithesis::detail::ResetForTest();
    antithesis::detail::SetRecording(&rec_);
    ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out_.c_str(), 1);
    ASSERT_TRUE(antithesis::Start().value_or(false));
    base::LoggerOptions o;
    o.sink = sink_;
    o.timestamps = false;
    logger_ = base::Logger(o);
  }
  void TearDown() override {
    antithesis::detail::ResetForTest();
    antithesis::detail::SetRecording(nullptr);
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    fs::remove(out_);
  }

  std::string out_;
  antithesis::Recording rec_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger logger_;
};

TEST_F(ClockJumpTest, Observe) {
  // The zone offset of 3600 seconds is why wall_before is expected with +01:00 further down.
  const base::Time t0 = base::DateOf(2026, 3, 1, 12, 0, 0, 0, 3600);
  struct Case {
    const char* name;
    std::chrono::nanoseconds wall_step, mono_step, want;
    bool reported;
  };
  // want is wall_step less mono_step: in "set back 5s" the wall clock moves -4 s while the other
  // moves 1 s, which gives -5 s. The limit itself does not count as a jump, so exactly 1 s stays
  // quiet and 1001 ms is reported.
  const Case cases[] = {
      {"steady", 1s, 1s, 0s, false},
      {"drift of a second ahead", 2s, 1s, 1s, false},
      {"drift of a second behind", 0s, 1s, -1s, false},
      {"set back 5s", 1s - 5s, 1s, -5s, true},
      {"ahead a minute", 61s, 1s, 60s, true},
      {"just over", 2001ms, 1s, 1001ms, true},
      {"a late tick", 7s, 7s, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is recorded once per start, as the next test shows, so a case that expects it
    // needs a fresh start.
    antithesis::detail::ResetForTest();
    ASSERT_TRUE(antithesis::Start().value_or(false));
    {
      std::lock_guard lock(rec_.mu);
      rec_.list.clear();
    }
    // The sink keeps the lines of earlier cases, so the check is on the difference.
    const size_t lines = sink_->Lines().size();
    clockWatcher w(logger_, {t0, 10s});
    EXPECT_EQ(w.observe(t0.Add(c.wall_step), 10s + c.mono_step), c.want);
    EXPECT_EQ(sink_->Lines().size(), lines + (c.reported ? 1 : 0));
    std::lock_guard lock(rec_.mu);
    ASSERT_EQ(rec_.list.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const antithesis::Evaluation& e = rec_.list[0];
    EXPECT_EQ(e.Message, "the server's wall clock jumps by more than a second");
    EXPECT_TRUE(e.Condition);
    EXPECT_EQ(std::get<std::string>(e.Details.at("direction")), c.want > 0s ? "forward" : "backward");
    EXPECT_EQ(std::get<std::string>(e.Details.at("jump")), base::FormatDuration(c.want));
    EXPECT_EQ(std::get<int64_t>(e.Details.at("jump_millis")),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.want).count());
    EXPECT_EQ(std::get<std::string>(e.Details.at("wall_before")), "2026-03-01T12:00:00+01:00");
    EXPECT_EQ(std::get<std::string>(e.Details.at("interval")), base::FormatDuration(c.mono_step));
    EXPECT_NE(sink_->Lines().back().find("the wall clock jumped"), std::string::npos) << sink_->Lines().back();
  }
}

TEST_F(ClockJumpTest, EveryJumpIsLoggedTheMarkerOnce) {
  const base::Time t0 = base::Unix(1700000000, 0);
  clockWatcher w(logger_, {t0, 0s});
  w.observe(t0.Add(-5s), 1s);
  w.observe(t0.Add(-10s), 2s);
  EXPECT_EQ(sink_->Lines().size(), 2u);
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.list.size(), 1u);
}

// The watcher's own task, on a fake ticker clock with clocks the test moves.
TEST_F(ClockJumpTest, WatchClockTicksAndStops) {
  base::FakeClock ticks;
  std::mutex mu;
  base::Time wall = base::Unix(1700000000, 0);
  std::chrono::nanoseconds boot = 100s;
  Clocks clocks;
  clocks.wall = [&] {
    std::lock_guard lock(mu);
    return wall;
  };
  clocks.boot = [&] {
    std::lock_guard lock(mu);
    return boot;
  };
  clocks.ticker = &ticks;
  StopFunc stop = watchClock(base::Background(), logger_, clocks);
  {
    // Both clocks move before the ticker does, so the tick reads the new pair: wall -4 s, boot +1
    // s, hence jump=-5s.
    std::lock_guard lock(mu);
    wall = wall.Add(1s - 5s);
    boot += 1s;
  }
  ticks.Advance(1s);
  // The tick is handled on another thread, so this polls for up to 500 times 10 ms, about 5 s.
  // Once stop has returned the task is over and the line count is final.
  for (int i = 0; i < 500 && sink_->Lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  stop();
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_NE(sink_->Lines()[0].find("jump=-5s"), std::string::npos) << sink_->Lines()[0];
}

}  // namespace
}  // namespace internal::server::lifecycle::clockjump
