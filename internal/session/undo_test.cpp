#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "internal/session/test_helpers.h"

namespace internal::session::testing {
namespace {

TEST(HeldClose, APaneComesBackAsTheSameBlockAndIsAnnouncedClosedOnlyAtRelease) {
  UndoFixture u;
  Fixture& f = *u.f;
  BlockID x = f.newBlock();
  auto w = f.window({x}, {WithLabel("work")});
  const WindowID wid = w->ID();
  EventLog log(*f.s);

  auto rev = f.s->CloseBlock(x, {WithCloseUndo(u.a)});
  ASSERT_TRUE(rev) << msg(rev.error());
  EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
  EXPECT_EQ(f.impl(0)->closes(), 0);
  EXPECT_EQ(u.held(), 1);
  EXPECT_EQ(f.s->GetBlock(x), nullptr);  // held blocks are not in any view
  EXPECT_EQ(u.stack(u.a)->UndoName(), "Close Pane");
  // Closing it again fails as for a closed block.
  EXPECT_TRUE(base::Is(f.s->CloseBlock(x).error(), ErrBlockNotFound));

  log.clear();
  auto landing = u.stack(u.a)->Undo();
  ASSERT_TRUE(landing) << msg(landing.error());
  EXPECT_EQ(landing->SessionID, f.s->ID());
  EXPECT_EQ(landing->Place.WindowID, wid);
  EXPECT_EQ(landing->Place.BlockID, x);
  ASSERT_NE(f.s->GetBlock(x), nullptr);
  EXPECT_EQ(f.s->GetBlock(x)->Owner(), u.a);
  auto back = f.s->GetWindow(wid);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetLabel(), Label("work"));
  EXPECT_EQ(u.held(), 0);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
  EXPECT_EQ(log.count<apitypes::BlockCreated>(), 0);
  EXPECT_EQ(log.count<apitypes::WindowCreated>(), 1);
  // One for the reopen, one for the undoing client taking the placed block.
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 2);
  EXPECT_EQ(log.count<apitypes::BlockOwnerChanged>(), 1);
  EXPECT_EQ(f.impl(0)->closes(), 0);

  // Held again, it is freed and announced when the entry expires.
  ASSERT_TRUE(f.s->CloseBlock(x, {WithCloseUndo(u.a)}));
  log.clear();
  u.clock.Advance(59s);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
  u.clock.Advance(1s);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 1);
  EXPECT_EQ(f.impl(0)->closes(), 1);
  EXPECT_EQ(u.held(), 0);
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
}

TEST(HeldClose, PanesThatCannotBeHeldAreFreedAtOnce) {
  UndoFixture u;
  Fixture& f = *u.f;
  ClientID stranger = apitypes::NewClientID();
  BlockID placed = f.newBlock();
  BlockID other = f.newBlock();
  f.window({placed, other});
  BlockID detached = f.newBlock();
  EventLog log(*f.s);
  struct Case {
    const char* name;
    BlockID id;
    ClientID client;
  } cases[] = {
      {"no undo client", placed, ClientID()},
      {"a client not attached", other, stranger},
      {"a detached block", detached, u.a},
  };
  for (const auto& c : cases) {
    log.clear();
    ASSERT_TRUE(f.s->CloseBlock(c.id, {WithCloseUndo(c.client)})) << c.name;
    EXPECT_EQ(log.count<apitypes::BlockClosed>(), 1) << c.name;
    EXPECT_EQ(u.held(), 0) << c.name;
  }
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
  EXPECT_FALSE(u.stack(stranger)->CanUndo());
}

TEST(HeldClose, ABlockThatAskedToCloseWhileHeldIsNotBroughtBack) {
  st::FakeBlockConfig cfg;
  UndoFixture u;
  Fixture& f = *u.f;
  BlockID x = f.newBlock();
  BlockID y = f.newBlock();
  f.window({x, y});
  ASSERT_TRUE(f.s->CloseBlock(x, {WithCloseUndo(u.a)}));
  // The block's own close action while it is held: marked, refused.
  auto r = f.s->Action(x, action::CloseAction{}).Recv(base::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is(r->err, ErrBlockNotFound));
  auto held = SessionTestAccess::AnyBlock(*f.s, x);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(SessionTestAccess::CloseAsked(*held));

  EventLog log(*f.s);
  auto landing = u.stack(u.a)->Undo();
  ASSERT_FALSE(landing);
  EXPECT_EQ(msg(landing.error()), "the close to undo left nothing to bring back");
  EXPECT_TRUE(base::Is(landing.error(), ErrNothingToReopen));
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 1);
  EXPECT_EQ(f.impl(0)->closes(), 1);
  EXPECT_EQ(u.held(), 0);
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
}

TEST(HeldClose, AFailingReopenKeepsTheEntryAndTheHold) {
  UndoFixture u({WithMaxWindowsPerSession(1)});
  Fixture& f = *u.f;
  BlockID x = f.newBlock();
  BlockID y = f.newBlock();
  f.window({x, y});
  ASSERT_TRUE(f.s->CloseBlock(y, {WithCloseUndo(u.a)}));
  // Its place beside x goes with x's window; the window that took its
  // place fills the one-window limit, which refuses a window of its own.
  ASSERT_TRUE(f.s->CloseBlock(x));
  f.window({f.newBlock()});
  EventLog log(*f.s);
  auto landing = u.stack(u.a)->Undo();
  ASSERT_FALSE(landing);
  EXPECT_TRUE(base::Is(landing.error(), ErrLimitReached)) << msg(landing.error());
  EXPECT_TRUE(u.stack(u.a)->CanUndo());
  EXPECT_EQ(u.held(), 1);
  EXPECT_EQ(f.impl(1)->closes(), 0);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);

  // A step of the test's own, failing the same way, then succeeding.
  std::atomic<int> tries{0};
  SessionTestAccess::SetReopenStep(*f.s, [&](ClosingBlocks& set) -> base::Error {
    if (tries.fetch_add(1) == 0) return ErrPlaceGone;
    EXPECT_EQ(set.blocks().size(), 1u);
    return {};
  });
  EXPECT_TRUE(base::Is(u.stack(u.a)->Undo().error(), ErrPlaceGone));
  EXPECT_EQ(u.held(), 1);
  auto ok = u.stack(u.a)->Undo();
  ASSERT_TRUE(ok) << msg(ok.error());
  EXPECT_EQ(u.held(), 0);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
}

TEST(HeldClose, LeavingClientsSuspendAndCloseFreeTheirEntries) {
  UndoFixture u;
  Fixture& f = *u.f;
  ClientID c = apitypes::NewClientID();
  SessionTestAccess::AttachClient(*f.s, c);
  std::vector<BlockID> ids;
  for (int i = 0; i < 4; i++) ids.push_back(f.newBlock());
  f.window(ids);
  ASSERT_TRUE(f.s->CloseBlock(ids[0], {WithCloseUndo(u.a)}));
  ASSERT_TRUE(f.s->CloseBlock(ids[1], {WithCloseUndo(u.b)}));
  ASSERT_TRUE(f.s->CloseBlock(ids[2], {WithCloseUndo(c)}));
  EXPECT_EQ(u.held(), 3);

  // A client that leaves loses its entries for this session.
  EXPECT_TRUE(f.s->deregisterClient(c));
  EXPECT_EQ(f.impl(2)->closes(), 1);
  EXPECT_FALSE(u.stack(c)->CanUndo());

  // Suspending keeps the keeper's entries and frees everyone else's.
  f.s->Suspend(u.a);
  EXPECT_EQ(f.impl(1)->closes(), 1);
  EXPECT_EQ(f.impl(0)->closes(), 0);
  EXPECT_TRUE(u.stack(u.a)->CanUndo());
  EXPECT_TRUE(f.s->Clients().empty());
  EXPECT_EQ(f.s->RegisterClient(std::make_shared<st::FakeClient>()).error(), ErrSessionClosing);
  f.s->Resume();

  // Close waits for the held set, which it frees through the keeper.
  EventLog log(*f.s);
  f.s->Close();
  EXPECT_EQ(f.impl(0)->closes(), 1);
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
  EXPECT_EQ(u.held(), 0);
}

TEST(HeldClose, CloseWaitsForAHeldSetToBeFreed) {
  // The held block's Close is slow; the session's Close must not return
  // before it.
  base::Signal gate;
  std::atomic<bool> closed{false};
  struct Slow final : blk::Block {
    base::Signal gate;
    std::atomic<bool>* closed;
    base::Error Close() override {
      gate.WaitFor(10s);
      closed->store(true);
      return {};
    }
    std::optional<action::Action> Event(const event::Event&) override { return std::nullopt; }
    base::Error Snapshot(const base::Context&, ::sdk::fsx::CreateFS&) override { return {}; }
  };
  UndoFixture u;
  Fixture& f = *u.f;
  auto impl = std::make_shared<Slow>();
  impl->gate = gate;
  impl->closed = &closed;
  BlockID x = f.s->RegisterBlock("com.example.slow", impl);
  f.window({x});
  ASSERT_TRUE(f.s->CloseBlock(x, {WithCloseUndo(u.a)}));
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.s->Close();
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  gate.Close();
  t.join();
  EXPECT_TRUE(closed.load());
}

TEST(HeldClose, UndoOnAClosingSessionFreesTheSet) {
  UndoFixture u;
  Fixture& f = *u.f;
  BlockID x = f.newBlock();
  f.window({x});
  ASSERT_TRUE(f.s->CloseBlock(x, {WithCloseUndo(u.a)}));
  auto set = f.s->closeBlocks({}, false, false, false, {});
  ASSERT_TRUE(set);
  // The set from a second close: settled twice is logged, not fatal.
  set->set->free();
  set->set->free();
  EXPECT_EQ(f.s->internalErrors(), 1);
  // reopenBlocks of a session no longer open frees what it was given; the
  // session's Close waits for that set meanwhile.
  auto direct = f.s->closeBlocks({f.newBlock()}, true, true, false, {});
  ASSERT_TRUE(direct);
  std::thread closer([&] { f.s->Close(); });
  while (!f.s->mutationErr()) std::this_thread::sleep_for(1ms);
  auto r = f.s->reopenBlocks(direct->set, [](ClosingBlocks&) { return base::Error(); }, u.a);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSessionClosing);
  EXPECT_EQ(f.impl(1)->closes(), 1);
}

TEST(ForEachBounded, OneRunsOnTheCallerAndTheBoundHolds) {
  std::thread::id caller = std::this_thread::get_id(), ran;
  forEachBounded(1, 64, [&](int) { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, caller);
  for (int bound : {0, 1, 3}) {
    std::atomic<int> now{0}, peak{0}, total{0};
    forEachBounded(10, bound, [&](int) {
      int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(2ms);
      --now;
      ++total;
    });
    EXPECT_EQ(total.load(), 10);
    EXPECT_LE(peak.load(), std::max(bound, 1));
  }
}

}  // namespace
}  // namespace internal::session::testing
