// Timers on a FakeClock: the set alone, then jov.after/jov.every/jov.sleep
// in real scripts.
#include "internal/script/timer/timer.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/script/host.h"
#include "internal/script/script.h"

namespace internal::script::timer {
namespace {

using namespace std::chrono_literals;

// Stands in for the consumer: it stores the firings under a lock, and take hands them over and
// leaves the list empty, so each check sees just the firings since the one before.
struct firings {
  std::mutex mu;
  std::vector<std::shared_ptr<Timer>> got;
  Set::FireFunc fn() {
    return [this](const std::shared_ptr<Timer>& t) {
      std::lock_guard lock(mu);
      got.push_back(t);
    };
  }
  std::vector<std::shared_ptr<Timer>> take() {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
};

// Follows a one-shot timer from start to removal and checks that the idle signal changes only with
// the number of live timers.
TEST(TimerSetTest, OneShotsAndIdle) {
  base::FakeClock clock;
  firings f;
  auto set = Set::New(f.fn(), clock);
  EXPECT_TRUE(set->Idle().IsClosed());
  auto t = set->After(0s);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->ID(), 1u);
  EXPECT_FALSE(set->Idle().IsClosed());
  clock.Advance(0s);
  auto got = f.take();
  ASSERT_EQ(got.size(), 1u);
  // Live until the delivery's function has returned.
  int lenInside = -1;
  // Deliver clears active_ before the function and removes the timer after it, so inside it the
  // timer is inactive while Len is still 1.
  got[0]->Deliver([&] {
    lenInside = set->Len();
    EXPECT_FALSE(got[0]->Active());
  });
  EXPECT_EQ(lenInside, 1);
  EXPECT_EQ(set->Len(), 0);
  EXPECT_TRUE(set->Idle().IsClosed());

  // A callback that starts a timer keeps the set from looking idle.
  auto a = set->After(1s);
  clock.Advance(1s);
  got = f.take();
  ASSERT_EQ(got.size(), 1u);
  // The new timer enters while the delivered one still counts, so the set goes from 1 to 2 and
  // back to 1, never through 0, and the idle signal stays open.
  got[0]->Deliver([&] { ASSERT_TRUE(set->After(1s)); });
  EXPECT_EQ(set->Len(), 1);
  EXPECT_FALSE(set->Idle().IsClosed());
  set->Close();
  EXPECT_TRUE(set->Idle().IsClosed());
  EXPECT_EQ(set->Len(), 0);
  EXPECT_TRUE(base::Is(set->After(1s).error(), ErrClosed));
  EXPECT_EQ(set->After(1s).error().message(), "timers are closed");
  set->Close();  // twice only waits
}

// Checks that a cancel wins over a firing not yet delivered, and that a cancelled timer gives its
// place back at once.
TEST(TimerSetTest, CancelAndTheLimit) {
  base::FakeClock clock;
  firings f;
  auto set = Set::New(f.fn(), clock);
  auto t = set->After(1s);
  ASSERT_TRUE(t);
  clock.Advance(1s);
  auto got = f.take();
  ASSERT_EQ(got.size(), 1u);
  (*t)->Cancel();  // after it went off, before the delivery
  (*t)->Cancel();
  bool ran = false;
  got[0]->Deliver([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(set->Idle().IsClosed());

  std::vector<std::shared_ptr<Timer>> many;
  for (int i = 0; i < kMaxTimers; ++i) {
    auto m = set->After(1h);
    ASSERT_TRUE(m) << i;
    many.push_back(*m);
  }
  auto over = set->After(1h);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTooMany));
  EXPECT_EQ(over.error().message(), "too many timers: a script may have at most 1024 at once");
  // Brings the set from 1024 to 1023 live timers, so the next After has room again.
  many[5]->Cancel();
  EXPECT_TRUE(set->After(1h));
  set->Close();
}

// Tick 1 at 1 s stays undelivered, so ticks 2, 3 and 4 find pending_ set and are dropped. The
// delivery at 4.5 s clears it, and tick 5 is reported at 5 s.
TEST(TimerSetTest, RepeatingTicksKeepTheirScheduleAndNeverQueue) {
  base::FakeClock clock;
  firings f;
  auto set = Set::New(f.fn(), clock);
  EXPECT_EQ(set->Every(0s).error().message(), "interval must be greater than zero, got 0s");
  EXPECT_EQ(set->Every(-1500ms).error().message(), "interval must be greater than zero, got -1.5s");
  auto t = set->Every(1s);
  ASSERT_TRUE(t);
  clock.Advance(1s);
  ASSERT_EQ(f.take().size(), 1u);
  // Undelivered: the next ticks are dropped.
  clock.Advance(3s);
  EXPECT_EQ(f.take().size(), 0u);
  // A late delivery shifts nothing: the next tick is at 5 s, not 4.5 + 1.
  clock.Advance(500ms);
  int active = 0;
  (*t)->Deliver([&] { active = (*t)->Active(); });
  // Deliver clears active_ for one-shot timers only, so a repeating one is still active inside its
  // function.
  EXPECT_EQ(active, 1);
  clock.Advance(499ms);
  EXPECT_EQ(f.take().size(), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(f.take().size(), 1u);
  (*t)->Cancel();
  clock.Advance(10s);
  EXPECT_EQ(f.take().size(), 0u);
  // Cancel stops the clock timer itself, so nothing is left waiting on the clock.
  EXPECT_EQ(clock.Waiters(), 0);
  set->Close();
}

// The fire function holds its firing open until release is set, so firing_ stays at 1 and Close
// has to wait.
TEST(TimerSetTest, CloseWaitsForAFiringInFlight) {
  base::FakeClock clock;
  std::atomic<bool> inFire{false}, release{false};
  auto set = Set::New(
      [&](const std::shared_ptr<Timer>&) {
        inFire = true;
        while (!release) std::this_thread::sleep_for(1ms);
      },
      clock);
  // The returned pointer is dropped here. The set's own reference keeps the timer alive, so the
  // clock's weak pointer can still reach it.
  ASSERT_TRUE(set->After(1s));
  // Runs on its own thread because the fire function may hold Advance until release is set, which
  // this test does further down.
  std::thread advancer([&] { clock.Advance(1s); });
  while (!inFire) std::this_thread::sleep_for(1ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    set->Close();
    closed = true;
  });
  // Gives the closer time to enter Close. A thread that starts late cannot make the check below
  // fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  release = true;
  closer.join();
  advancer.join();
  EXPECT_TRUE(closed);
}

// --- Lua

struct luaFixture {
  // The library uses the clock, and its error callback uses mu and errors, so these are declared
  // first and destroyed after it.
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> errors;
  std::shared_ptr<Library> lib;
  std::shared_ptr<Script> s;

  luaFixture() {
    lib = NewLibrary(
        [this](const base::Error& err) {
          std::lock_guard lock(mu);
          errors.push_back(err.message());
        },
        clock);
    // SleepLibrary is made without a clock and takes the system clock, so jov.sleep passes in real
    // time while the timers follow the fake clock.
    auto made = NewContext(base::Background(), WithSandbox(false), WithLibrary(lib),
                           WithLibrary(std::make_shared<SleepLibrary>()));
    EXPECT_TRUE(made) << made.error().message();
    if (made) s = *made;
  }
  ~luaFixture() {
    if (s) (void)s->Close();
  }
  // Loads the code under the name t.lua, which is why the positions in the expected errors start
  // with it. An empty error means success.
  base::Error run(const std::string& code) {
    auto r = loadString(scriptTestAccess::core(*s), base::Background(), "t.lua", code, true, nullptr, false);
    return r ? base::Error() : r.error();
  }
  // Runs code until it holds: deliveries reach the script on its own time.
  base::Error eventually(const std::string& code) {
    base::Error err;
    // Tries for at least 10 s, 1000 times with 10 ms between, and returns the last error so that a
    // failure shows its cause. The code may run many times, so it should only check, not change,
    // the script's state.
    for (int i = 0; i < 1000; ++i) {
      err = run(code);
      if (!err) return err;
      std::this_thread::sleep_for(10ms);
    }
    return err;
  }
  std::vector<std::string> takeErrors() {
    std::lock_guard lock(mu);
    return std::exchange(errors, {});
  }
};

TEST(TimerLuaTest, ArgumentsAreChecked) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  struct raiseCase {
    const char* call;
    const char* message;
  };
  // The order of the checks shows in jov.every('x', 5): both arguments are wrong and the seconds
  // are reported. A value of 1e-10 is above zero but shorter than one nanosecond, and it is
  // refused like 0.
  const raiseCase cases[] = {
      {"jov.every(0, print)", "jov.every: seconds must be greater than zero, got 0"},
      {"jov.every(1e-10, print)", "jov.every: seconds must be greater than zero, got 1e-10"},
      {"jov.after(-1, print)", "jov.after: seconds must be zero or more, got -1"},
      {"jov.after(1, 5)", "jov.after: fn must be a function, got number"},
      {"jov.every('x', 5)", "jov.every: seconds must be a number, got string"},
      {"jov.after(1)", "jov.after: fn must be a function, got nil"},
      {"jov.sleep(-1)", "jov.sleep: seconds must be zero or more, got -1"},
      {"local t = jov.after(1, print); t.cancel()", "jov.timer: call a timer's methods with a colon, as in t:cancel()"},
      {"local t = jov.after(1, print); t.active(5)", "jov.timer: call a timer's methods with a colon, as in t:cancel()"},
  };
  for (const auto& c : cases) {
    // The true passed to find asks for a plain search, so the brackets and dots in a message are
    // not read as a Lua pattern. The long brackets around the message save escaping its quotes.
    std::string code = std::string("local ok, err = pcall(function() ") + c.call + " end)\n" +
                       "assert(not ok and err:find([==[" + c.message + "]==], 1, true), tostring(err))";
    base::Error err = fx.run(code);
    EXPECT_FALSE(err) << c.call << ": " << err.message();
  }
  EXPECT_FALSE(fx.run("jov.sleep(0)"));
}

// The log gets one entry at 0 s and one each at 1 s and 2 s. The third entry makes rep cancel
// itself, so the last 5 s add nothing.
TEST(TimerLuaTest, CallbacksRunOnTheScriptsTask) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  ASSERT_FALSE(fx.run(R"lua(
    log = {}
    once = jov.after(0, function(ctx)
      log[#log + 1] = "once:" .. tostring(once:active()) .. ":" .. tostring(ctx.origin)
    end)
    rep = jov.every(1, function()
      log[#log + 1] = "rep:" .. tostring(rep:active())
      if #log >= 3 then rep:cancel() end
    end)
    never = jov.after(1, function() log[#log + 1] = "never" end)
    never:cancel(); never:cancel()
    assert(never:active() == false))lua"));
  fx.clock.Advance(0s);
  // Each delivery is awaited before the clock moves on. Otherwise the tick at 2 s could find the
  // one from 1 s undelivered and be dropped, leaving the log short.
  EXPECT_FALSE(fx.eventually("assert(#log == 1, #log)"));
  fx.clock.Advance(1s);
  EXPECT_FALSE(fx.eventually("assert(#log == 2, #log)"));
  fx.clock.Advance(1s);
  EXPECT_FALSE(fx.eventually("assert(#log == 3, #log)"));
  fx.clock.Advance(5s);
  EXPECT_FALSE(fx.run(R"lua(
    assert(table.concat(log, ",") == "once:false:timer,rep:true,rep:true", table.concat(log, ","))
    assert(once:active() == false and rep:active() == false))lua"));
  EXPECT_EQ(fx.lib->Len(), 0);
  EXPECT_TRUE(fx.lib->Idle().IsClosed());
}

// In 10 s the timers a, b and c come due 10, 1 and 5 times, yet each is waiting just once at
// Release, which makes three entries.
TEST(TimerLuaTest, HeldFiringsRunAfterReleaseInOrder) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  fx.lib->Hold();
  ASSERT_FALSE(fx.run(R"lua(
    seen = {}
    jov.every(1, function() seen[#seen + 1] = "a" end)
    jov.after(1.5, function() seen[#seen + 1] = "b" end)
    jov.every(2, function() seen[#seen + 1] = "c" end))lua"));
  fx.clock.Advance(10s);  // many ticks while held: each repeating timer once
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fx.run("assert(#seen == 0)"));
  fx.lib->Release();
  EXPECT_FALSE(fx.eventually("assert(#seen == 3, #seen)"));
  // Leaves time for a surplus delivery to show up before the contents are compared.
  std::this_thread::sleep_for(50ms);
  // Posts travel on their own, so only the set of deliveries is fixed.
  EXPECT_FALSE(fx.run(R"lua(
    table.sort(seen)
    assert(table.concat(seen) == "abc", table.concat(seen)))lua"));
}

// An error in a callback goes to the library's error function and does not cancel the timer: two
// ticks give two errors and the timer is still active.
TEST(TimerLuaTest, FailingCallbacksAreReportedAndKeepTheirTimer) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  ASSERT_FALSE(fx.run(R"lua(n = 0
    t = jov.every(1, function() n = n + 1; error("boom") end))lua"));
  fx.clock.Advance(1s);
  EXPECT_FALSE(fx.eventually("assert(n == 1)"));
  fx.clock.Advance(1s);
  EXPECT_FALSE(fx.eventually("assert(n == 2 and t:active())"));
  auto errors = fx.takeErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("t.lua:2: boom"), std::string::npos) << errors[0];
}

TEST(TimerLuaTest, The1025thTimerIsReportedAndRaisedWithoutAStopHook) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  EXPECT_FALSE(fx.run(R"lua(
    for i = 1, 1024 do jov.after(3600, function() end) end
    local ok, err = pcall(function()
      jov.after(3600, function() end)
    end)
    assert(not ok and err:find("jov.after: too many timers: a script may have at most 1024 at once", 1, true), err))lua"));
  auto errors = fx.takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "t.lua:4: jov.after: too many timers: a script may have at most 1024 at once");
  EXPECT_EQ(fx.lib->Len(), 1024);
}

// A library serves one script, so the second context must fail to build while the first still
// closes normally.
TEST(TimerLuaTest, ASecondInstallFails) {
  auto lib = NewLibrary();
  auto a = NewContext(base::Background(), WithSandbox(false), WithLibrary(lib));
  ASSERT_TRUE(a);
  auto b = NewContext(base::Background(), WithSandbox(false), WithLibrary(lib));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("timer: library is already installed in another script"), std::string::npos)
      << b.error().message();
  EXPECT_FALSE((*a)->Close());
}

TEST(TimerLuaTest, CloseStopsTheTimersAndASleep) {
  luaFixture fx;
  ASSERT_TRUE(fx.s);
  ASSERT_FALSE(fx.run("jov.every(1, function() end)"));
  EXPECT_EQ(fx.lib->Len(), 1);
  // A sleep on the real clock, ended by the close.
  std::thread sleeper([&] { (void)fx.run("jov.sleep(60)"); });
  // Gives the sleeper time to get into jov.sleep before the script is closed.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fx.s->Close());
  sleeper.join();
  // Half of the 60 s sleep: a sleep that ran to its end would fail here, while a slow machine
  // still has plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(fx.lib->Len(), 0);
  EXPECT_EQ(fx.clock.Waiters(), 0);
}

}  // namespace
}  // namespace internal::script::timer
