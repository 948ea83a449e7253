/*
 * Runs the registry over fake blocks, a fake clock and an event log to pin down what happens to a
 * session destroyed with undo. Such a session is held: hidden, with its blocks still running,
 * until an undo restores it, or expiry, a release of the client's stack or Close frees it. Later
 * tests drive undoCloseStacks alone, then window transfers, where the recorded step names show how
 * far a transfer got.
 */
#include <thread>

#include "internal/server/registry/registry_fixture.h"

namespace internal::server {
namespace {

using namespace testing;

// Sleeps 5 ms between up to 2000 checks, so a condition that stays false costs at least ten
// seconds before the last check decides.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The clock is declared ahead of the registry because the registry is given its address; members
// go in reverse order, so the registry closes while the clock still exists. The undo stack is
// added for the same client ID that the tests later undo and release with.
struct HeldFixture {
  base::FakeClock clock;
  Registry r{Limits{}, &clock};
  Client c;
  HeldFixture() { r.s->undoStacks().add(c.id()); }
  SessionPtr attached(int windows = 1) {
    SessionPtr s = r.create({}, windows);
    c.attach(*s);
    return s;
  }
  // The context carries the client's record and the true asks for an undoable destroy. A set error
  // counts as true, so ASSERT_FALSE means the destroy went through; when it fails it leaves just
  // this helper, not the calling test.
  void destroyUndoable(const SessionPtr& s) { ASSERT_FALSE(r.s->destroy(c.ctx, {s->ID(), true})); }
};

TEST(Held, AHeldSessionIsGoneForEveryoneButCounts) {
  HeldFixture f;
  SessionPtr s = f.attached();
  f.r.events.Clear();
  f.destroyUndoable(s);
  EXPECT_FALSE(f.r.s->Lookup(s->ID()).second);
  EXPECT_TRUE(f.r.s->snapshot().empty());
  EXPECT_EQ(f.r.s->Activity().first, 1);
  EXPECT_EQ(f.r.events.ServerTypes(), std::vector<std::string>{"session_destroyed"});
  // The attached client was let go, and the session's events no longer reach the sink.
  EXPECT_FALSE(s->HasClient(f.c.id()));
  f.r.events.Clear();
  // The label change succeeds on the object the test still holds, so the empty log shows a silent
  // sink and not a refused change.
  ASSERT_TRUE(s->SetLabel("hidden"));
  EXPECT_TRUE(f.r.events.Events().empty());
  auto routed = f.r.s->serveSessionMethod({}, "session.view", "{}", s->ID());
  ASSERT_FALSE(routed);
  EXPECT_EQ(base::CodeOf(routed.error()), "session_not_found");
  // Its blocks keep running.
  EXPECT_EQ(f.r.creator->made().at(0)->closes(), 0);
}

TEST(Held, UndoPutsTheSessionBackInItsPlace) {
  HeldFixture f;
  SessionPtr a = f.attached(), b = f.attached(), c = f.attached();
  // Taking the middle one of a, b, c makes the place matter: a restore that merely appended would
  // give a, c, b.
  f.destroyUndoable(b);
  f.r.events.Clear();
  auto landing = f.r.s->undoStacks().undoClose(f.c.id());
  ASSERT_TRUE(landing) << landing.error().message();
  EXPECT_EQ(landing->SessionID, b->ID());
  EXPECT_EQ(landing->Place, b->FocusedPlace());
  // Guards the comparison above, which two zero places would also pass.
  EXPECT_FALSE(landing->Place.BlockID.IsZero());
  auto events = f.r.events.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<apitypes::SessionCreated>(events[0]).Session.SessionID, b->ID());
  // The restore announces b as created, then as moved in front of c, the session that followed it.
  EXPECT_EQ(std::get<apitypes::SessionMoved>(events[1]), (apitypes::SessionMoved{b->ID(), c->ID()}));
  std::vector<SessionID> order;
  for (const auto& l : f.r.s->snapshot()) order.push_back(l.SessionID);
  EXPECT_EQ(order, (std::vector<SessionID>{a->ID(), b->ID(), c->ID()}));
  // No client is attached to a restored session.
  EXPECT_FALSE(b->HasClient(f.c.id()));

  // The last session comes back last, without a move.
  c->RegisterClient(std::make_shared<sessiontest::FakeClient>(f.c.id()));
  f.destroyUndoable(c);
  f.r.events.Clear();
  ASSERT_TRUE(f.r.s->undoStacks().undoClose(f.c.id()));
  // Nothing followed c, so the place at the end that a created session gets is already right.
  EXPECT_EQ(f.r.events.ServerTypes(), std::vector<std::string>{"session_created"});
}

TEST(Held, AnUndoSkipsASessionWithNothingLeft) {
  HeldFixture f;
  SessionPtr first = f.attached(), second = f.attached();
  f.destroyUndoable(first);
  f.destroyUndoable(second);
  // Every window of the newest held session closes while it is hidden.
  for (const auto& w : second->View().Windows) {
    ASSERT_TRUE(second->CloseBlock(w.FocusedBlockID));
  }
  ASSERT_TRUE(second->View().Windows.empty());
  // The newest entry is tried first: second has no window to land in, so the same call goes on to
  // first.
  auto landing = f.r.s->undoStacks().undoClose(f.c.id());
  ASSERT_TRUE(landing) << landing.error().message();
  EXPECT_EQ(landing->SessionID, first->ID());
  // Two held sessions were counted; first is live again and stays counted, while the emptied
  // second is freed, which may end after undoClose returns.
  EXPECT_TRUE(eventually([&] { return f.r.s->Activity().first == 1; }));
  auto none = f.r.s->undoStacks().undoClose(f.c.id());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), session::ErrNothingToUndo));
}

TEST(Held, ExpiryReleaseAndShutdownFreeHeldSessions) {
  {
    HeldFixture f;
    SessionPtr s = f.attached();
    f.destroyUndoable(s);
    // After 59 seconds the session is still held and after 61 in total it is freed, so a new undo
    // lifetime outside that span means changing both steps.
    f.clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(f.r.s->Activity().first, 1);
    f.r.events.Clear();
    f.clock.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(eventually([&] { return f.r.s->Activity().first == 0; }));
    EXPECT_TRUE(f.r.creator->made().at(0)->WaitClosed());
    EXPECT_TRUE(f.r.events.Events().empty());  // no block_closed, no second session_destroyed
    EXPECT_TRUE(base::Is(f.r.s->undoStacks().undoClose(f.c.id()).error(), session::ErrNothingToUndo));
  }
  {
    HeldFixture f;
    SessionPtr s = f.attached();
    f.destroyUndoable(s);
    f.r.s->undoStacks().release(f.c.id());
    EXPECT_EQ(f.r.s->Activity().first, 0);
    EXPECT_TRUE(f.r.creator->made().at(0)->WaitClosed());
  }
  {
    HeldFixture f;
    SessionPtr s = f.attached();
    f.destroyUndoable(s);
    // The fixture's destructor closes the registry again, so Close has to bear a second call.
    f.r.s->Close();
    EXPECT_EQ(f.r.s->Activity().first, 0);
    EXPECT_TRUE(f.r.creator->made().at(0)->WaitClosed());
  }
}

// Either side may win, but the outcome has to be whole: restored, listed and with its block open,
// or expired, unlisted and no longer counted. Thirty rounds, each with a new registry, give both
// orders a chance to occur.
TEST(Held, ARestoreRacingAnExpirySettlesOnce) {
  for (int round = 0; round < 30; round++) {
    HeldFixture f;
    SessionPtr s = f.attached();
    f.destroyUndoable(s);
    std::atomic<bool> go{false};
    // Starts as an error that differs from ErrNothingToUndo, so an undo that never wrote its
    // result would fail the check below.
    base::Result<session::UndoCloseLanding> restored = base::Unexpected(base::New("not run"));
    std::thread undo([&] {
      while (!go.load()) std::this_thread::yield();
      restored = f.r.s->undoStacks().undoClose(f.c.id());
    });
    std::thread expire([&] {
      while (!go.load()) std::this_thread::yield();
      f.clock.Advance(std::chrono::seconds(61));
    });
    go = true;
    // restored is a plain variable written by the undo thread, so it may be read only after this
    // join.
    undo.join();
    expire.join();
    // Activity counts held and live sessions alike, so it takes the size of held_ to tell that the
    // race has settled.
    ASSERT_TRUE(eventually([&] { return SessionsTestAccess::held(*f.r.s) == 0; }));
    if (restored) {
      EXPECT_TRUE(f.r.s->Lookup(s->ID()).second);
      EXPECT_EQ(f.r.s->Activity().first, 1);
      EXPECT_EQ(f.r.creator->made().at(0)->closes(), 0);
    } else {
      EXPECT_TRUE(base::Is(restored.error(), session::ErrNothingToUndo)) << restored.error().message();
      EXPECT_TRUE(eventually([&] { return f.r.s->Activity().first == 0; }));
      EXPECT_FALSE(f.r.s->Lookup(s->ID()).second);
    }
  }
}

TEST(UndoStacks, LimitExpiryAndSkips) {
  base::FakeClock clock;
  undoCloseStacks stacks;
  stacks.setClock(&clock);
  ClientID c = apitypes::NewClientID();
  EXPECT_TRUE(base::Is(stacks.undoClose(c).error(), session::ErrNothingToUndo));
  stacks.add(c);
  auto stack = stacks.lookup(c);
  stacks.add(c);
  EXPECT_EQ(stacks.lookup(c), stack);
  std::vector<int> released(33, 0);
  for (int i = 0; i < 33; i++) {
    stack->Register([i]() -> base::Result<session::UndoCloseLanding> {
      // The second newest entry reports nothing to reopen, which undoClose passes over instead of
      // returning.
      if (i == 31) return base::Unexpected(session::ErrNothingToReopen);
      return session::UndoCloseLanding{apitypes::NewSessionID(), {}};
    },
                    ::internal::undoredo::ExpiresAfter(kUndoCloseLifetime),
                    ::internal::undoredo::WithRelease([&released, i] { released[i]++; }));
  }
  EXPECT_EQ(released[0], 1);  // the 33rd entry freed the first
  // The newest undoes; the next one had nothing left and is skipped.
  ASSERT_TRUE(stacks.undoClose(c));
  // The first undo ran entry 32; this one meets 31, skips it and runs 30. The loop then runs 29
  // down to 1, which is 29 more, and 2 + 29 gives 31.
  ASSERT_TRUE(stacks.undoClose(c));
  int undone = 2;
  while (stacks.undoClose(c)) undone++;
  EXPECT_EQ(undone, 31);  // 32 entries kept, one skipped

  stack->Register([]() -> base::Result<session::UndoCloseLanding> { return session::UndoCloseLanding{}; },
                  ::internal::undoredo::ExpiresAfter(kUndoCloseLifetime));
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(base::Is(stacks.undoClose(c).error(), session::ErrNothingToUndo));
  stacks.release(c);
  EXPECT_EQ(stacks.lookup(c), nullptr);
}

// ---------------------------------------------------------------- transfers

TEST(Transfer, Table) {
  Registry r;
  SessionPtr a = r.create(), b = r.create();
  WindowID w = a->View().Windows[0].WindowID;
  auto run = [&](Sessions::transferRequest req) { return r.s->TransferWindow(false, req); };
  struct Row {
    Sessions::transferRequest req;
    std::string err;
  };
  SessionID gone = apitypes::NewSessionID();
  WindowID noWindow = apitypes::NewWindowID();
  // The fourth row passes the same unknown ID twice and still gets the different-session message,
  // so that comparison comes before the lookups.
  const Row rows[] = {
      {{{}, w, b->ID(), {}, {}}, "session_id is required"},
      {{a->ID(), {}, b->ID(), {}, {}}, "window_id is required"},
      {{a->ID(), w, {}, {}, {}}, "to_session_id is required"},
      {{gone, w, gone, {}, {}},
       "to_session_id must identify a different session; use session.move_window to reorder windows within a "
       "session"},
      {{a->ID(), w, gone, {}, {}}, "session " + gone.String() + " not found"},
      {{gone, w, b->ID(), {}, {}}, "session " + gone.String() + " not found"},
      {{a->ID(), noWindow, b->ID(), {}, {}}, "window " + noWindow.String() + " not found"},
  };
  for (const Row& row : rows) {
    auto out = run(row.req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.err);
  }
  EXPECT_TRUE(r.ops->Steps().empty());
  EXPECT_TRUE(base::Is(run(rows[0].req).error(), netapi::ErrInvalidRequest));
  EXPECT_TRUE(base::Is(run(rows[3].req).error(), netapi::ErrInvalidRequest));

  auto ok = run({a->ID(), w, b->ID(), {}, {}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(r.ops->Steps(), (std::vector<std::string>{"check", "release", "adopt"}));
}

// A failed adopt leads to a return step, and a failed return to a close, except that
// ErrTransferTargetClosed and ErrWindowClosing end the transfer without either. The caller gets
// the adopt error even when the return fails as well.
TEST(Transfer, FailuresAfterTheRelease) {
  struct Row {
    std::string name;
    std::map<std::string, base::Error> failures;
    bool closeDestination;  // the destination closes between release and adoption
    std::vector<std::string> steps;
    std::string err;
  };
  base::Error limit = base::Errorf("{}: the session already has its maximum of 1 windows", session::ErrLimitReached);
  const Row rows[] = {
      {"check refuses", {{"check", limit}}, false, {"check"}, limit.message()},
      {"release refuses", {{"release", session::ErrPlacementInProgress}}, false, {"check", "release"},
       "block placement in progress"},
      {"destination closes mid-transfer", {}, true, {"check", "release", "adopt", "return"}, "session is closing"},
      {"window closed with its destination",
       {{"adopt", session::ErrTransferTargetClosed}},
       false,
       {"check", "release", "adopt"},
       "window closed with the session it was moving to"},
      {"window closing", {{"adopt", session::ErrWindowClosing}}, false, {"check", "release", "adopt"},
       "window is closing"},
      {"return fails too",
       {{"adopt", base::New("adoption failed")}, {"return", base::New("return failed")}},
       false,
       {"check", "release", "adopt", "return", "close"},
       "adoption failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Registry r;
    SessionPtr a = r.create(), b = r.create();
    WindowID w = a->View().Windows[0].WindowID;
    r.ops->failures = row.failures;
    if (row.closeDestination) {
      // Destroys the destination just ahead of adopt, when the window has already been released.
      r.ops->before = [&](const std::string& step) {
        if (step == "adopt") { ASSERT_FALSE(r.s->destroy({}, {b->ID(), false})); }
      };
    }
    auto out = r.s->TransferWindow(true, {a->ID(), w, b->ID(), {}, {}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.err);
    EXPECT_EQ(r.ops->Steps(), row.steps);
    // The hook refers to b, which is gone by the time r's destructor closes the registry, so it is
    // removed first.
    r.ops->before = nullptr;
  }
}

}  // namespace
}  // namespace internal::server
