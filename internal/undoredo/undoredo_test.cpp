#include "internal/undoredo/undoredo.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync/clock.h"

namespace internal::undoredo {
namespace {

using namespace std::chrono_literals;

// A fixture whose manager runs on a fake clock and whose entries write what
// happens to them into one journal.
class UndoTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager<int>> make(int64_t limit = 0) {
    return Manager<int>::New(WithLimit(limit), WithClock(clock), WithOnChange([this] { ++changes; }));
  }

  // An entry that answers v and notes its run, with a release that notes
  // its release.
  template <class... O>
  void reg(Manager<int>& m, const std::string& name, int v, O&&... opts) {
    m.Register(
        [this, name, v]() -> base::Result<int> {
          journal.push_back("run " + name);
          return v;
        },
        WithName(name), WithRelease([this, name] { journal.push_back("release " + name); }),
        std::forward<O>(opts)...);
  }

  // An entry whose undo registers its own redo (same name, same value), as
  // the system's handlers do; without that an undo leaves nothing to redo.
  void regUndoable(Manager<int>& m, const std::string& name, int v) {
    m.Register(
        [this, &m, name, v]() -> base::Result<int> {
          journal.push_back("run " + name);
          regUndoable(m, name, v);
          return v;
        },
        WithName(name), WithRelease([this, name] { journal.push_back("release " + name); }));
  }

  base::FakeClock clock;
  std::vector<std::string> journal;
  int changes = 0;
};

TEST_F(UndoTest, LimitTrimsOldestAndRegistrationDropsRedo) {
  auto m = make(32);
  for (int i = 0; i < 33; ++i) regUndoable(*m, "e" + std::to_string(i), i);
  EXPECT_EQ(journal, std::vector<std::string>{"release e0"});
  EXPECT_EQ(changes, 33);

  journal.clear();
  ASSERT_EQ(m->Undo().value(), 32);
  ASSERT_EQ(m->Undo().value(), 31);
  EXPECT_EQ(m->RedoName(), "e31");
  reg(*m, "new", 99);
  // The redo stack goes, bottom first.
  EXPECT_EQ(journal, (std::vector<std::string>{"run e32", "run e31", "release e32", "release e31"}));
  EXPECT_FALSE(m->CanRedo());
}

TEST_F(UndoTest, RefusedRegistrationsReleaseAtOnce) {
  auto m = make();
  ASSERT_FALSE(m->WithoutRegistration([&] {
    reg(*m, "quiet", 1);
    return base::Error();
  }));
  EXPECT_EQ(journal, std::vector<std::string>{"release quiet"});
  EXPECT_FALSE(m->CanUndo());

  m->Close();
  reg(*m, "late", 2);
  EXPECT_EQ(journal, (std::vector<std::string>{"release quiet", "release late"}));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(base::Is(m->Undo().error(), ErrNothingToUndo));
  EXPECT_TRUE(base::Is(m->Redo().error(), ErrNothingToUndo));
}

TEST_F(UndoTest, BadRegistrationsAreLoggedNotAborted) {
  auto sink = std::make_shared<base::MemorySink>();
  auto m = Manager<int>::New(WithClock(clock), WithLogger(base::Logger(base::LoggerOptions{.sink = sink})));
  bool released = false;
  m->Register(nullptr, WithRelease([&] { released = true; }));
  EXPECT_TRUE(released);
  released = false;
  m->Register([]() -> base::Result<int> { return 1; }, WithTokens(Token()), WithRelease([&] { released = true; }));
  EXPECT_TRUE(released);
  EXPECT_FALSE(m->CanUndo());
  std::string text = sink->Text();
  EXPECT_NE(text.find("undoredo: Register called with a nil handler"), std::string::npos) << text;
  EXPECT_NE(text.find("undoredo: entry tokens must be comparable and non-nil"), std::string::npos) << text;
}

TEST_F(UndoTest, ExpiryOnTheTimerAtTheDeadline) {
  auto m = make();
  reg(*m, "forever", 1, ExpiresAfter(0s));
  reg(*m, "none", 2);
  reg(*m, "short", 3, ExpiresAfter(60s));
  EXPECT_EQ(clock.Waiters(), 1);

  clock.Advance(60s - 1ns);
  EXPECT_EQ(m->UndoName(), "short");
  EXPECT_TRUE(journal.empty());
  // At the deadline exactly the entry is gone, released by the timer inside
  // Advance, with nobody calling the manager.
  clock.Advance(1ns);
  EXPECT_EQ(journal, std::vector<std::string>{"release short"});
  EXPECT_EQ(m->UndoName(), "none");
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(24h);
  EXPECT_EQ(journal.size(), 1u);
}

// A clock whose timers never fire: the timer's task is late, so expired
// entries are still stored when the manager is asked.
class LateClock final : public base::Clock {
 public:
  WallTime Now() const override {
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(elapsed + wallJump);
  }
  MonoTime Monotonic() const override { return MonoTime(std::chrono::hours(1)) + elapsed; }
  std::shared_ptr<base::detail::TimerImpl> StartTimer(std::chrono::nanoseconds, base::detail::TimerCallback,
                                                       bool) override {
    struct Never final : base::detail::TimerImpl {
      bool Stop() override { return false; }
      bool Reset(std::chrono::nanoseconds, uint64_t* arming) override {
        *arming = 0;
        return false;
      }
    };
    return std::make_shared<Never>();
  }
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds wallJump{0};  // moves the wall time only
};

TEST_F(UndoTest, ExpiredEntriesAreHiddenThenSweptByUndo) {
  LateClock late;
  auto m = Manager<int>::New(WithClock(late));
  reg(*m, "a", 1, ExpiresAfter(10s));
  reg(*m, "b", 2, ExpiresAfter(20s));
  late.elapsed = 10s;
  EXPECT_EQ(m->UndoName(), "b");
  late.elapsed = 20s;  // exactly at the deadline: expired
  EXPECT_EQ(m->UndoName(), "");
  EXPECT_FALSE(m->CanUndo());
  EXPECT_TRUE(journal.empty());  // hidden, still stored
  auto r = m->Undo();
  EXPECT_TRUE(base::Is(r.error(), ErrNothingToUndo));
  EXPECT_EQ(journal, (std::vector<std::string>{"release a", "release b"}));
}

TEST_F(UndoTest, WallClockJumpsNeitherExpireNorKeep) {
  LateClock late;
  late.elapsed = 1000h;  // far from the monotonic origin, so a jump back stays positive
  auto m = Manager<int>::New(WithClock(late));
  reg(*m, "a", 1, ExpiresAfter(60s));
  late.wallJump = 24h;
  EXPECT_TRUE(m->CanUndo());
  late.wallJump = -24h;
  late.elapsed += 60s;
  EXPECT_FALSE(m->CanUndo());
}

TEST_F(UndoTest, KeepPutsTheEntryBack) {
  auto m = make();
  base::Error inner = base::New("window is gone");
  int tries = 0;
  m->Register(
      [&]() -> base::Result<int> {
        ++tries;
        return base::Unexpected(Keep(inner));
      },
      WithName("Close Pane"));
  auto r = m->Undo();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), inner);
  EXPECT_TRUE(m->CanUndo());
  EXPECT_EQ(m->UndoName(), "Close Pane");
  EXPECT_FALSE(m->CanRedo());
  EXPECT_FALSE(m->Undo());
  EXPECT_EQ(tries, 2);

  // Wrapped by someone else, a kept failure is an ordinary one: consumed,
  // without release.
  auto m3 = make();
  m3->Register([&]() -> base::Result<int> { return base::Unexpected(base::Wrap(Keep(inner), "outer")); },
               WithRelease([&] { journal.push_back("released"); }));
  EXPECT_EQ(m3->Undo().error().message(), "outer: window is gone");
  EXPECT_FALSE(m3->CanUndo());
  EXPECT_TRUE(journal.empty());
}

TEST_F(UndoTest, InvalidateDuringRunThenKeepReleases) {
  auto m = make();
  m->Register(
      [&]() -> base::Result<int> {
        m->Invalidate(Token(std::string("s1/c1")));
        return base::Unexpected(Keep(base::New("try later")));
      },
      WithName("Close Pane"), WithTokens(std::string("s1/c1")), WithRelease([&] { journal.push_back("release"); }));
  EXPECT_EQ(m->Undo().error().message(), "try later");
  EXPECT_EQ(journal, std::vector<std::string>{"release"});
  EXPECT_FALSE(m->CanUndo());
}

TEST_F(UndoTest, InvalidateMatchesTypeAndValue) {
  auto m = make();
  reg(*m, "str", 1, WithTokens(std::string("7")));
  reg(*m, "int", 2, WithTokens(7));
  reg(*m, "both", 3, WithTokens(8), WithTokens(7L));
  changes = 0;
  m->Invalidate(Token(99));
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(changes, 0);
  m->Invalidate(Token(7));
  EXPECT_EQ(journal, std::vector<std::string>{"release int"});
  m->Invalidate(Token(7L));
  EXPECT_EQ(journal, (std::vector<std::string>{"release int", "release both"}));
  EXPECT_EQ(m->UndoName(), "str");
}

TEST_F(UndoTest, Groups) {
  auto m = make();
  regUndoable(*m, "base", 0);
  ASSERT_TRUE(m->Undo());  // "base" is now on redo
  journal.clear();

  // Empty: nothing changes, the redo stack survives.
  ASSERT_FALSE(m->Group("empty", [] { return base::Error(); }));
  EXPECT_TRUE(m->CanRedo());

  // One entry, unnamed group: keeps its own name (and drops redo).
  ASSERT_FALSE(m->Group("", [&] {
    reg(*m, "one", 1);
    return base::Error();
  }));
  EXPECT_EQ(m->UndoName(), "one");
  EXPECT_FALSE(m->CanRedo());
  ASSERT_FALSE(m->Group("Renamed", [&] {
    reg(*m, "solo", 2);
    return base::Error();
  }));
  EXPECT_EQ(m->UndoName(), "Renamed");

  // Two: one composite, undone last-registered first.
  ASSERT_FALSE(m->Group("Pair", [&] {
    regUndoable(*m, "first", 10);
    regUndoable(*m, "second", 20);
    return base::Error();
  }));
  journal.clear();
  EXPECT_EQ(m->UndoName(), "Pair");
  EXPECT_EQ(m->Undo().value(), 10);
  EXPECT_EQ(journal, (std::vector<std::string>{"run second", "run first"}));

  // A failing group keeps nothing and releases what it gathered.
  journal.clear();
  base::Error boom = base::New("boom");
  EXPECT_EQ(m->Group("Bad", [&] {
    reg(*m, "x", 1);
    reg(*m, "y", 2);
    return boom;
  }), boom);
  EXPECT_EQ(journal, (std::vector<std::string>{"release x", "release y"}));
  EXPECT_EQ(m->RedoName(), "Pair");

  // A throwing group the same, and the manager stays usable.
  journal.clear();
  EXPECT_THROW(m->Group("Throw",
                        [&]() -> base::Error {
                          reg(*m, "z", 1);
                          throw std::runtime_error("fn");
                        }),
               std::runtime_error);
  EXPECT_EQ(journal, std::vector<std::string>{"release z"});
  EXPECT_TRUE(m->Redo());
}

TEST_F(UndoTest, UndoRegistrationsFoldIntoOneRedo) {
  auto m = make();
  m->Register(
      [&]() -> base::Result<int> {
        reg(*m, "r1", 1);
        reg(*m, "r2", 2);
        return 0;
      },
      WithName("Close Tab"));
  ASSERT_TRUE(m->Undo());
  EXPECT_EQ(m->RedoName(), "Close Tab");
  EXPECT_FALSE(m->CanUndo());
  EXPECT_EQ(m->Redo().value(), 1);
  EXPECT_EQ(journal, (std::vector<std::string>{"run r2", "run r1"}));
}

TEST_F(UndoTest, CompositeFailureReleasesUnreached) {
  auto m = make();
  base::Error bad = base::New("bad");
  ASSERT_FALSE(m->Group("G", [&] {
    reg(*m, "a", 1);
    m->Register([&]() -> base::Result<int> { return base::Unexpected(Keep(bad)); }, WithName("b"),
                WithRelease([&] { journal.push_back("release b"); }));
    reg(*m, "c", 3);
    reg(*m, "d", 4);
    return base::Error();
  }));
  // A composite is never put back, even on a kept failure.
  EXPECT_EQ(m->Undo().error(), bad);
  EXPECT_EQ(journal, (std::vector<std::string>{"run d", "run c", "release a"}));
  EXPECT_FALSE(m->CanUndo());
  EXPECT_FALSE(m->CanRedo());
}

TEST_F(UndoTest, ThrowingHandlerLeavesTheManagerUsable) {
  auto m = make();
  reg(*m, "under", 1);
  m->Register(
      [&]() -> base::Result<int> {
        reg(*m, "inside", 5);
        throw std::runtime_error("handler");
      },
      WithName("thrower"), WithRelease([&] { journal.push_back("release thrower"); }));
  EXPECT_THROW((void)m->Undo(), std::runtime_error);
  // The frame was committed: what the handler registered is the redo entry.
  EXPECT_EQ(m->RedoName(), "inside");
  EXPECT_EQ(m->Undo().value(), 1);
  EXPECT_EQ(journal, std::vector<std::string>{"run under"});
}

TEST_F(UndoTest, ReleasesMayCallBackIn) {
  auto m = make(1);
  m->Register([]() -> base::Result<int> { return 1; },
              WithRelease([&] { EXPECT_TRUE(m->CanUndo()); m->Invalidate(Token(1)); }));
  reg(*m, "b", 2);  // trims the first; its release runs with no lock held
  EXPECT_EQ(m->UndoName(), "b");
}

TEST_F(UndoTest, ClearAndCloseAreFinal) {
  auto m = make();
  reg(*m, "a", 1, ExpiresAfter(60s));
  regUndoable(*m, "b", 2);
  ASSERT_TRUE(m->Undo());
  m->Clear();
  EXPECT_EQ(journal, (std::vector<std::string>{"run b", "release a", "release b"}));
  EXPECT_EQ(clock.Waiters(), 0);

  reg(*m, "c", 3, ExpiresAfter(60s));
  EXPECT_EQ(clock.Waiters(), 1);
  m->Close();
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(journal.back(), "release c");
  size_t n = journal.size();
  m->Close();
  m->Clear();
  m->Invalidate(Token(1));
  clock.Advance(120s);
  EXPECT_EQ(journal.size(), n);
}

TEST_F(UndoTest, OneTimerResetNotRemade) {
  auto m = make();
  reg(*m, "a", 1, ExpiresAfter(60s));
  clock.Advance(10s);
  reg(*m, "b", 2, ExpiresAfter(20s));  // earlier deadline: the same timer moves
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(20s);
  EXPECT_EQ(journal, std::vector<std::string>{"release b"});
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(30s);
  EXPECT_EQ(journal, (std::vector<std::string>{"release b", "release a"}));
}

TEST_F(UndoTest, ConcurrentRegistrationsAndUndos) {
  auto m = Manager<int>::New(WithLimit(32), WithClock(clock));
  std::atomic<int> released{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        m->Register(
            [&]() -> base::Result<int> {
              ++ran;
              return 0;
            },
            WithTokens(t), WithRelease([&] { ++released; }));
        if (i % 3 == 0) (void)m->Undo();
        if (i % 50 == 0) m->Invalidate(Token(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  m->Close();
  // Every entry is either run once or released once: the undo runs are the
  // entries undone; their redo entries are nothing (handlers register none).
  EXPECT_EQ(ran + released, 800);
}

}  // namespace
}  // namespace internal::undoredo
