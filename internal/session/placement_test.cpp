// Placement, windows, closing, pending starts, and the mended waits.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/antithesis/antithesis.h"
#include "internal/session/session.h"
#include "internal/session/test_helpers.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace internal::session::testing {
namespace {

// A block the session doesn't know also reads as detached, so this result alone doesn't prove that
// the block exists.
blockPlacementState placementOf(Session& s, const BlockID& id) {
  auto b = s.GetBlock(id);
  return b ? SessionTestAccess::Placement(*b) : blockPlacementState::detached;
}

// ---------------------------------------------------------------- placement

TEST(Placement, SequencesAndStages) {
  // One session carries the whole test, so each step starts from the placement the previous one
  // left behind.
  Fixture f;
  BlockID a = f.newBlock(), b = f.newBlock();
  BlockID missing = apitypes::NewBlockID();
  ASSERT_FALSE(f.s->RefSeq({a}));
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::placed);
  // The unknown id is skipped without an error, and a is still detached.
  f.s->UnrefSeq({a, missing});
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::detached);

  // The bad id comes last on purpose: a and b have been marked placed by then, and both must be
  // undone.
  base::Error err = f.s->RefSeq({a, b, missing});
  EXPECT_EQ(msg(err), "unavailable block " + missing.String());
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::detached);
  EXPECT_EQ(placementOf(*f.s, b), blockPlacementState::detached);
  // The second a meets the mark set by the first, so a duplicate fails like a block placed
  // elsewhere, and a ends up detached.
  EXPECT_EQ(msg(f.s->RefSeq({a, a})), "block " + a.String() + " already has a placement");
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::detached);

  {  // committed, then rolled back: stays committed
    auto st = f.s->stageSeq({a});
    ASSERT_TRUE(st);
    EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::inProgress);
    st->Commit();
    // Commit has already set the done flag, so this returns before it looks at the blocks. The
    // destructor at the end of the scope does the same.
    st->Rollback();
    EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::placed);
  }
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::placed);
  {  // rolled back by scope, then a commit does nothing
    auto st = f.s->stageDetachedBlock(b);
    ASSERT_TRUE(st);
    // The first stage still holds b, which gives the in-progress error and not the "already has a
    // placement" one.
    EXPECT_EQ(msg(f.s->stageDetachedBlock(b).error()), "block placement in progress: " + b.String());
    {
      // The move hands the stage over and leaves *st finished. The new owner dies at the closing
      // brace and rolls b back, so the later Commit on *st has nothing to do.
      auto moved = std::move(*st);
    }
    EXPECT_EQ(placementOf(*f.s, b), blockPlacementState::detached);
    st->Commit();
    EXPECT_EQ(placementOf(*f.s, b), blockPlacementState::detached);
  }
  // Block a is still placed from the committed stage above.
  EXPECT_EQ(msg(f.s->stageDetachedBlock(a).error()), "block " + a.String() + " already has a placement");
  // An unknown block gives a typed error, which callers can tell from the plain text ones.
  auto gone = f.s->stageDetachedBlock(missing);
  EXPECT_TRUE(base::As<BlockPlacementError>(gone.error()));
}

// Follows a close that arrives while the hold is set: it is accepted, put off, and carried out
// once a placement releases the hold.
TEST(Placement, HoldDefersACloseUntilPlaced) {
  Fixture f;
  BlockID a = f.newBlock({withPlacementHold()});
  // Success here means only that the request was taken; the next checks show the block still
  // registered and its implementation not closed.
  auto rev = f.s->CloseBlock(a);
  ASSERT_TRUE(rev);
  ASSERT_TRUE(f.s->GetBlock(a)) << "a held block stays open";
  EXPECT_EQ(f.impl(0)->closes(), 0);
  // placeSeqLocked releases the hold, which finds the pending close and starts the task for it.
  ASSERT_FALSE(f.s->RefSeq({a}));
  EXPECT_TRUE(f.impl(0)->WaitClosed());
  // The implementation may be closed before the session has dropped the block, so the map is
  // polled for 1000 rounds of 1ms before the check decides.
  for (int i = 0; i < 1000 && f.s->GetBlock(a); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.s->GetBlock(a));
}

TEST(Placement, BadPlacementStateIsAnInternalError) {
  Fixture f;
  BlockID a = f.newBlock();
  auto b = f.s->GetBlock(a);
  // Forces a value that no switch over the placement states handles.
  SessionTestAccess::SetPlacementRaw(*b, 7);
  base::Error err = SessionTestAccess::DetachPlacementErr(*f.s, *b);
  EXPECT_NE(msg(err).find("session: block has invalid placement state"), std::string::npos) << msg(err);
  EXPECT_EQ(f.s->internalErrors(), 1);
  // The public call must refuse as well, instead of treating the unknown state as detached and
  // reporting success.
  auto r = f.s->DetachBlock(a);
  EXPECT_FALSE(r);
  // Puts the state back before the fixture tears the session down.
  SessionTestAccess::SetPlacementRaw(*b, 0);
}

// ---------------------------------------------------------------- windows and detaching

TEST(Windows, PublishDetachAndClose) {
  Fixture f;
  BlockID a = f.newBlock(), b = f.newBlock(), c = f.newBlock();
  // The log starts after the blocks are made, so the exact list below holds only what publishing
  // the window causes.
  EventLog log(*f.s);
  auto w1 = f.window({a, b});
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->GetLabel(), defaultWindowLabel(w1->ID()));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"window_created", "active_window_changed", "session_view_changed"}));
  // Publishing is one view change, however many blocks the window gets: two panes here, revision
  // 1.
  EXPECT_EQ(f.s->currentViewRevision(), 1u);
  EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::placed);
  auto [focused, ok] = w1->FocusedBlock();
  EXPECT_TRUE(ok);
  EXPECT_EQ(focused, a);
  // Waits for the focus event rather than reading the list at once, as delivery may come after the
  // publishing call has returned.
  ASSERT_TRUE(f.impl(0)->WaitEvents([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return std::holds_alternative<event::FocusEvent>(e); });
  }));

  // A second window without focus leaves the first active.
  auto w2 = f.window({c}, {WithWindowFocus(false)});
  EXPECT_EQ(f.s->FocusedWindow(), w1);
  EXPECT_EQ(f.s->currentViewRevision(), 2u);

  // Detaching a detached block changes nothing.
  BlockID d = f.newBlock();
  // The revision stays at 2, which shows that the early return in DetachBlock doesn't count as a
  // change.
  EXPECT_EQ(*f.s->DetachBlock(d), 2u);

  // Detaching the only pane of a window removes the window once.
  log.clear();
  // c is the only pane of w2, so one call both detaches it and removes the window. That is still a
  // single step from revision 2 to 3, with one event of each kind.
  auto rev = f.s->DetachBlock(c);
  ASSERT_TRUE(rev) << msg(rev.error());
  EXPECT_EQ(*rev, 3u);
  EXPECT_EQ(placementOf(*f.s, c), blockPlacementState::detached);
  EXPECT_EQ(f.s->Windows().size(), 1u);
  EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 1);

  // Closing the focused pane moves focus to its neighbour and records where it sat.
  log.clear();
  auto closed = f.s->CloseBlock(a);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 4u);
  auto [nowFocused, ok2] = w1->FocusedBlock();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(nowFocused, b);
  // The exact list also proves that no window_closed was sent: b still fills w1. The view change
  // comes before the block's own close event.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"session_view_changed", "block_closed"}));
  EXPECT_EQ(f.impl(0)->closes(), 1);
  EXPECT_FALSE(f.s->GetBlock(a));
  // The record is gone after the first close, so a second one is an error and not a silent
  // success.
  EXPECT_EQ(f.s->CloseBlock(a).error().message(), "block not found: " + a.String());

  // Closing the last pane closes the window.
  log.clear();
  // With a closed and c detached, b is the last pane, so closing it leaves no window and no focus.
  ASSERT_TRUE(f.s->CloseBlock(b));
  EXPECT_TRUE(f.s->Windows().empty());
  EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
  EXPECT_EQ(f.s->FocusedWindow(), nullptr);
}

// Checks the record of where a closed block sat, which names its neighbour and the side it was on.
TEST(Windows, ClosedPlaceNamesTheSiblingAsAnAnchor) {
  Fixture f;
  BlockID a = f.newBlock(), b = f.newBlock(), c = f.newBlock();
  auto w = f.window({a, b, c});  // a | (b | c)
  ASSERT_TRUE(w);
  auto& mu = SessionTestAccess::WindowMu(*w);
  // The methods called below expect the window's lock to be held by the caller, so the test takes
  // it directly.
  std::shared_lock r(mu);
  auto refA = w->blockRefLocked(a);
  ASSERT_TRUE(refA);
  closedPlace pa = w->closedPlaceLocked(*refA);
  ASSERT_TRUE(pa.split);
  // In a | (b | c) the other half of a's split is itself a split, so the anchor must name the
  // split and not one of its blocks.
  EXPECT_TRUE(pa.split->sibling.Split().has_value()) << "a's sibling is the (b | c) split";
  EXPECT_EQ(pa.split->side, layout::Side::before);
  auto refC = w->blockRefLocked(c);
  closedPlace pc = w->closedPlaceLocked(*refC);
  ASSERT_TRUE(pc.split);
  // c shares the inner split with b alone, so here the anchor is a plain block, with c after it
  // and the space halved.
  EXPECT_EQ(pc.split->sibling, apitypes::BlockAnchorID(b));
  EXPECT_EQ(pc.split->side, layout::Side::after);
  EXPECT_EQ(pc.split->ratio, 0.5);
}

// Two threads ask for the same windows in opposite orders. If the locks were taken in the order
// given, each could hold one and wait for the other, and the joins would never return.
TEST(Windows, OppositeOrderMutationsBothFinish) {
  Fixture f;
  BlockID a = f.newBlock(), b = f.newBlock();
  auto w1 = f.window({a}), w2 = f.window({b});
  std::atomic<int> done{0};
  auto run = [&](std::vector<std::shared_ptr<Window>> ws) {
    for (int i = 0; i < 300; i++) {
      base::Error err = f.s->mutateWindows(ws, [&]() -> base::Error { return {}; });
      EXPECT_FALSE(err);
    }
    done++;
  };
  // w1 is named twice here, so this also covers a repeated window, whose lock must not be taken a
  // second time.
  std::thread t1(run, std::vector<std::shared_ptr<Window>>{w1, w2, w1});
  std::thread t2(run, std::vector<std::shared_ptr<Window>>{w2, w1});
  t1.join();
  t2.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(msg(f.s->mutateWindowsLocked({nullptr}, [] { return base::Error(); })), "cannot mutate a nil window");
}

// An exception thrown inside the callback must come back as an ordinary error and be counted, not
// escape to the caller.
TEST(Windows, ALayoutExceptionIsAnInternalError) {
  Fixture f;
  BlockID a = f.newBlock();
  auto w = f.window({a});
  base::Error err = f.s->mutateWindows({w}, []() -> base::Error { throw layout::LogicError("layout: broken on purpose"); });
  EXPECT_EQ(msg(err), "internal error: layout: broken on purpose");
  EXPECT_EQ(f.s->internalErrors(), 1);
  // The locks were let go: the window can be changed again.
  EXPECT_FALSE(f.s->mutateWindows({w}, [] { return base::Error(); }));
}

TEST(Windows, PlantedInversionIsCaught) {
  // Without rank checks in the build there is nothing to report, so the test is skipped.
  if (!base::lockrank::kEnabled) GTEST_SKIP();
  std::vector<std::string> seen;
  // Collects reports in place of the usual handler, which is kept so that it can be put back.
  auto old = base::lockrank::SetHandler([&](const std::string& m) { seen.push_back(m); });
  {
    Fixture f;
    BlockID a = f.newBlock();
    auto w = f.window({a});
    {
      // The allowed order is session first (rank 30), then window (rank 40). Taking them the other
      // way round is what the checker must report.
      std::unique_lock wl(SessionTestAccess::WindowMu(*w));
      std::shared_lock sl(SessionTestAccess::Mu(*f.s));  // session lock under a window lock
    }
  }
  // Done after the fixture is gone, so its teardown is watched too; the single report expected
  // below means that nothing else broke the order. It also has to come before seen goes out of
  // scope, as the handler refers to it.
  base::lockrank::SetHandler(std::move(old));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"session.mu\" (rank 30) taken while \"window.mu\" (rank 40) is held"), std::string::npos);
}

// Both callers want the block detached, so the slower one must get a success as well. It may
// notice at the first check, under the window locks, or in detachBlockRaceResult; twenty rounds
// give the different timings a chance.
TEST(Detach, RacingDetachesBothSucceed) {
  for (int round = 0; round < 20; round++) {
    Fixture f;
    BlockID a = f.newBlock(), b = f.newBlock();
    auto w = f.window({a, b});
    // Each result is written by one thread and read only after both joins.
    base::Result<uint64_t> r1, r2;
    std::thread t1([&] { r1 = f.s->DetachBlock(a); });
    std::thread t2([&] { r2 = f.s->DetachBlock(a); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << msg(r1.error());
    ASSERT_TRUE(r2) << msg(r2.error());
    // Publishing gave revision 1 and a single detach gave 2. A value of 3 would mean that both
    // callers had counted a change.
    EXPECT_EQ(f.s->currentViewRevision(), 2u);
    EXPECT_EQ(placementOf(*f.s, a), blockPlacementState::detached);
  }
}

// ---------------------------------------------------------------- closing

TEST(Close, WaitsForAStagedPlacement) {
  // Runs once with the stage rolled back and once with it committed, since either must release the
  // waiting close.
  for (bool commit : {false, true}) {
    Fixture f;
    BlockID a = f.newBlock(), keep = f.newBlock();
    auto w = f.window({keep});
    auto st = f.s->stageSeq({a});
    ASSERT_TRUE(st);
    std::atomic<bool> closed{false};
    std::thread t([&] {
      EXPECT_TRUE(f.s->CloseBlock(a));
      closed = true;
    });
    // Gives the other thread time to reach its wait. If it were slower than this, the next check
    // would pass without proving anything, but it would not fail wrongly.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(closed.load()) << "the close must wait for the stage";
    if (commit) {
      // Put the staged block into the window, as publishing would.
      ASSERT_FALSE(f.s->mutateWindows({w}, [&]() -> base::Error {
        auto& mu = SessionTestAccess::Mu(*f.s);
        (void)mu;
        // commitLocked needs the session lock, which mutateWindows holds while the callback runs.
        // Ending the stage through finish would try to take that lock again.
        st->commitLocked();
        return {};
      }));
    } else {
      st->Rollback();
    }
    // Returns only if the end of the stage woke the close; a missed wake-up would hang the test
    // here.
    t.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(f.impl(0)->closes(), 1);
    EXPECT_FALSE(f.s->GetBlock(a));
  }
}

TEST(Close, RacesRegistration) {
  for (int round = 0; round < 20; round++) {
    Fixture f;
    std::atomic<bool> stop{false};
    // Keeps registering blocks until the session refuses one or the flag is set, so that Close is
    // likely to meet a registration half way.
    std::thread maker([&] {
      while (!stop) {
        auto r = f.s->NewBlock(base::Background(), kFlavor);
        if (!r) break;
      }
    });
    std::this_thread::sleep_for(2ms);
    f.s->Close();
    stop = true;
    maker.join();
    // Looks at what the creator made and not at what the session lists, so a block made too late
    // to be registered must have been closed too, and exactly once.
    for (const auto& b : f.creator->made()) EXPECT_EQ(b->closes(), 1);
    EXPECT_EQ(SessionTestAccess::BlockCount(*f.s), 0u);
  }
}

TEST(Close, CloseActionAndDuplicates) {
  st::FakeBlockConfig cfg;
  cfg.emitter = true;
  Fixture f(cfg);
  BlockID a = f.newBlock();
  // Closing through an action takes the same path as any other action, with the outcome in the
  // result's err.
  auto r = f.s->Action(a, action::CloseAction{}).Recv(base::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err);
  EXPECT_TRUE(f.impl(0)->WaitClosed());
  // Sending still works for a block that is gone. The failure comes back inside the result, so
  // Recv itself succeeds.
  auto again = f.s->Action(a, action::CloseAction{}).Recv(base::Background());
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Is(again->err, ErrBlockNotFound));
  // Naming a block twice closes it once.
  BlockID b = f.newBlock();
  // The list has two entries, but the set must hold one block.
  auto set = f.s->closeBlocks({b, b}, true, true, false, {});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->set->blocks().size(), 1u);
  set->set->free();
  // b was the second block made, hence index 1. A count of 2 would mean the duplicate had closed
  // it again.
  EXPECT_EQ(f.impl(1)->closes(), 1);
}

TEST(Close, SixtyFiveBlocksAtMostSixtyFourAtOnce) {
  std::atomic<int> now{0}, peak{0};
  base::Signal gate;
  // A block whose Close stays inside until the gate opens, counting how many such calls overlap.
  struct Slow final : blk::Block {
    std::atomic<int>* now;
    std::atomic<int>* peak;
    base::Signal gate;
    base::Error Close() override {
      int n = ++*now;
      int p = peak->load();
      // Raises peak to n without a lock. A failed exchange reloads p: with n = 5 and p = 3, if
      // another thread stores 6 first, p becomes 6 and the loop ends without lowering the peak.
      while (n > p && !peak->compare_exchange_weak(p, n)) {
      }
      // The time limit lets the test end with a failure, not a hang, if the gate is never closed.
      gate.WaitFor(10s);
      --*now;
      return {};
    }
    std::optional<action::Action> Event(const event::Event&) override { return std::nullopt; }
    base::Error Snapshot(const base::Context&, ::sdk::fsx::CreateFS&) override { return {}; }
  };
  auto s = *Session::New();
  std::vector<BlockID> ids;
  // One block more than the limit, so that exactly one close has to wait.
  for (int i = 0; i < 65; i++) {
    auto b = std::make_shared<Slow>();
    b->now = &now;
    b->peak = &peak;
    b->gate = gate;
    ids.push_back(s->RegisterBlock("com.example.slow", b));
  }
  // Runs on its own thread because the call blocks until the gate opens, and the test has to look
  // at the counter meanwhile.
  std::thread t([&] { s->closeBlocksTeardown(ids); });
  for (int i = 0; i < 10000 && now.load() < 64; i++) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // room for a 65th, were it let in
  // All 64 are held at the gate, so the 65th cannot have begun.
  EXPECT_EQ(now.load(), 64);
  gate.Close();
  t.join();
  // Read after the join, so it covers the last close as well, which started once others had left.
  EXPECT_EQ(peak.load(), 64);
  s->Close();
}

// ---------------------------------------------------------------- the mended waits

struct Empty {
  JOV_JSON_FIELDS()
};
struct Target {};
// The table is compiled on first use and kept for the whole run, so blocks can go on using what
// Bind returned.
const api::Compiled<Target*>& WaitTable() {
  static const auto table = api::MustCompile(api::Spec<Target*>{
      .Methods = {api::Method<Target*, Empty, Empty>("wait", "Waits for its context.", api::SchemaOf<Empty>(),
                                                     api::SchemaOf<Empty>(),
                                                     [](Target*, const base::Context& ctx, Empty) -> base::Result<Empty> {
                                                       // Never finishes by itself, only when the context
                                                       // ends. That makes it the worst case for a close
                                                       // that waits for running calls.
                                                       ctx.Done().Wait();
                                                       return base::Unexpected(ctx.Err());
                                                     })}});
  return table;
}
// Lives as long as the program, so the pointer given to Bind cannot dangle.
Target gWaitTarget;

// Covers four cases: the call queued or run on the waiting caller, crossed with closing the one
// block or the whole session. In each, the close must cancel the call's context first, or both
// sides would wait for each other.
TEST(Mend, AMethodWaitingOnItsTokenDoesNotStallCloses) {
  // Queued to a call task, and run on a caller that waits for it.
  for (bool callerWaits : {false, true}) {
    for (bool wholeSession : {false, true}) {
      st::FakeBlockConfig cfg;
      cfg.apiProvider = true;
      cfg.api = WaitTable().Bind(&gWaitTarget);
      Fixture f(cfg);
      BlockID a = f.newBlock();
      std::vector<ActionOption> options;
      if (callerWaits) options.push_back(WithCallerWaiting());
      // Room for one result lets the caller thread send and finish even though nobody receives
      // until after the close.
      base::Chan<ActionResult> ch(1);
      std::thread caller([&] {
        (void)ch.Send(base::Background(),
                      *f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "wait", 0, base::json::Raw{"{}"}},
                                   options)
                           .Recv(base::Background()));
      });
      // Waits until the call is counted as running, so the close meets it in progress. The pointer
      // keeps the block object usable meanwhile.
      auto b = f.s->GetBlock(a);
      while (b->callsInFlight() == 0) std::this_thread::sleep_for(1ms);
      if (wholeSession) {
        f.s->Close();
      } else {
        EXPECT_TRUE(f.s->CloseBlock(a));
      }
      EXPECT_EQ(f.impl(0)->closes(), 1);
      auto r = ch.Recv(base::Background());
      caller.join();
      ASSERT_TRUE(r);
      // The error has to match both the cancellation and its cause, which is checked next, so it
      // must carry the two together.
      EXPECT_TRUE(base::Is(r->err, base::ErrCanceled)) << msg(r->err);
      // The caller learns the block went, or the session, not a bare
      // cancellation it would take for a fault of the server.
      if (wholeSession) {
        EXPECT_TRUE(base::Is(r->err, ErrSessionClosing)) << msg(r->err);
      } else {
        EXPECT_TRUE(base::Is(r->err, ErrBlockNotFound)) << msg(r->err);
        EXPECT_TRUE(msg(r->err).starts_with("block not found: " + a.String())) << msg(r->err);
      }
    }
  }
}

TEST(Mend, DescribeAPIOfANeverStartedBlockEndsWithItsToken) {
  Fixture f;
  // Registers the block but makes no PendingBlock for it, so nothing can ever start it and only
  // the 20ms limit can end the call.
  auto b = f.s->registerPending(std::string(kCreator), Label(), std::string(kFlavor), "", pendingOptions{});
  ASSERT_TRUE(b);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  auto d = (*b)->DescribeAPI(ctx);
  ASSERT_FALSE(d);
  // Compared directly, so the context's own error is expected, unwrapped.
  EXPECT_EQ(d.error(), base::ErrDeadlineExceeded);
  cancel();
}

// ---------------------------------------------------------------- pending blocks

struct PendingFixture : Fixture {
  std::shared_ptr<Block> block;
  std::unique_ptr<PendingBlock> pending;
  // Registers a block that stays pending until a test calls pending->Start. With noCreator the
  // restore function stays empty, and both the block and the PendingBlock are told so.
  explicit PendingFixture(bool noCreator = false) {
    auto b = s->registerPending(std::string(kCreator), Label(), std::string(kFlavor), "",
                                pendingOptions{{}, "", false, noCreator});
    EXPECT_TRUE(b);
    block = *b;
    restoreFunc fn;
    if (!noCreator) {
      // Holds its own handle to the same creator, so a restoreMode set later by a test still takes
      // effect when Start runs.
      fn = [c = creator](const base::Context& ctx) -> base::Result<restoredBlock> {
        auto made = c->Restore(ctx, "shell", blk::Options(), nullptr);
        if (!made) return base::Unexpected(made.error());
        return restoredBlock{*made, {}, {}};
      };
    }
    pending = std::make_unique<PendingBlock>(s, block, fn, noCreator);
  }
};

TEST(Pending, EventsWaitInOrderForTheStart) {
  PendingFixture f;
  EXPECT_TRUE(f.block->Pending());
  // Mirrored events queue for the starting block; a dispatch would wait.
  f.s->emitSessionViewChanged(5);
  f.s->emitEvent(apitypes::CreatorChanged{});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10ms);
  // A direct dispatch waits for the start instead of queueing, so it times out here. Its focus
  // event is dropped: it doesn't appear in the list checked after the start.
  EXPECT_EQ(f.s->DispatchBlockEvent(ctx, f.block->ID(), event::FocusEvent{}), base::ErrDeadlineExceeded);
  cancel();
  auto r = f.pending->Start(base::Background());
  ASSERT_TRUE(r) << msg(r.error());
  EXPECT_FALSE(f.block->Pending());
  // The attach event comes first, then the queued ones in the order they were sent.
  EXPECT_EQ(f.impl(0)->eventTypes(),
            (std::vector<std::string>{"session_attached", "session_view_changed", "creator_changed"}));
  // After the start, events arrive directly.
  EXPECT_FALSE(f.s->DispatchBlockEvent(base::Background(), f.block->ID(), event::FocusEvent{}));
  EXPECT_EQ(f.impl(0)->eventTypes().back(), "focus");
  // A start can succeed only once; a second one is refused as if the block were unknown.
  EXPECT_EQ(f.pending->Start(base::Background()).error().message(), "block not found: " + f.block->ID().String());
}

TEST(Pending, StartFailingUnderALiveAndAnEndedToken) {
  {  // ended token: stays pending and can start later
    PendingFixture f;
    f.creator->restoreMode = st::FakeMode::fail;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before Start, so the failure is put down to the caller having given up, and the
    // block is kept.
    cancel();
    auto r = f.pending->Start(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(f.block->Pending());
    // With the creator working again, the same PendingBlock starts, which proves the first failure
    // used nothing up.
    f.creator->restoreMode = st::FakeMode::succeed;
    EXPECT_TRUE(f.pending->Start(base::Background()));
  }
  {  // live token: the block is torn down
    PendingFixture f;
    f.creator->restoreMode = st::FakeMode::fail;
    EventLog log(*f.s);
    auto r = f.pending->Start(base::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), "fake creator failure");
    // Nobody gave up this time, so the failure is final: the block leaves the session and one
    // close event is sent.
    EXPECT_FALSE(f.s->GetBlock(f.block->ID()));
    EXPECT_EQ(log.count<apitypes::BlockClosed>(), 1);
  }
}

// Assertion output on for one test, its evaluations recorded.
class Markers {
 public:
  Markers() {
    namespace antithesis = ::internal::antithesis;
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    out_ = (std::filesystem::temp_directory_path() / ("jov-session-markers-" + std::to_string(::getpid()))).string();
    antithesis::detail::ResetForTest();
    // Set up before Start, so that nothing evaluated after it is missed.
    antithesis::detail::SetRecording(&rec_);
    ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out_.c_str(), 1);
    EXPECT_TRUE(antithesis::Start().value_or(false));
  }
  // Detaches the recorder before rec_ is destroyed, as a later evaluation would otherwise write to
  // a dead object.
  ~Markers() {
    ::internal::antithesis::detail::ResetForTest();
    ::internal::antithesis::detail::SetRecording(nullptr);
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    std::filesystem::remove(out_);
  }
  // The outcomes recorded for message, in order.
  std::vector<bool> outcomes(std::string_view message) {
    // Evaluations may come from other threads, so the list is read under its own lock.
    std::lock_guard lock(rec_.mu);
    std::vector<bool> out;
    for (const auto& e : rec_.list) {
      if (e.Message == message) out.push_back(e.Condition);
    }
    return out;
  }

 private:
  ::internal::antithesis::Recording rec_;
  std::string out_;
};

TEST(Pending, MarkersOfTheSessionCore) {
  // Declared first so that it outlives both fixtures and also records what their teardown
  // evaluates.
  Markers m;
  {  // a call that waits for a restored start, then a close that aborts one
    PendingFixture f;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10ms);
    EXPECT_EQ(f.s->DispatchBlockEvent(ctx, f.block->ID(), event::FocusEvent{}), base::ErrDeadlineExceeded);
    cancel();
    // The restore hangs, so the start can end only through the close. The loop below waits until
    // the creator has been called, or the close could come before the start.
    f.creator->restoreMode = st::FakeMode::hang;
    std::thread t([&] { (void)f.pending->Start(base::Background()); });
    while (f.creator->creates() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(f.s->CloseBlock(f.block->ID()));
    t.join();
  }
  // The exact list asserts both that the marker was reached and that it held; an empty list would
  // mean the path was never taken.
  EXPECT_EQ(m.outcomes("a call waits for a restored block to start"), std::vector<bool>{true});
  EXPECT_EQ(m.outcomes("a close cancels a restored block that is still starting"), std::vector<bool>{true});
  {  // the checks of an owner, a record and a closed session hold
    Fixture f;
    auto client = std::make_shared<st::FakeClient>();
    auto release = f.s->RegisterClient(client);
    ASSERT_TRUE(release);
    BlockID a = f.newBlock();
    ASSERT_TRUE(f.s->OwnBlocks(client->ID(), {a}, "take"));
    (void)f.s->Record();
    // Closed explicitly inside the scope, so the closed-session check has run before the outcomes
    // are read.
    f.s->Close();
  }
  EXPECT_EQ(m.outcomes("a block's new owner is an attached client"), std::vector<bool>{true});
  EXPECT_EQ(m.outcomes("the session record holds no closing block"), std::vector<bool>{true});
  EXPECT_EQ(m.outcomes("no block of a closed session is still open"), std::vector<bool>{true});
}

TEST(Pending, ClosesWakeWaitersAndAbortStarts) {
  {  // a close of a waiting block wakes WaitBlockStarted
    PendingFixture f;
    // Starts as an error, so the success expected below can only come from the waiting thread's
    // own result.
    base::Error werr = base::New("unset");
    std::thread t([&] { werr = f.s->WaitBlockStarted(base::Background(), f.block->ID()); });
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(f.s->CloseBlock(f.block->ID()));
    t.join();
    // A close ends the wait without an error: WaitBlockStarted reports that there is nothing left
    // to wait for, and a later Start reports the missing block.
    EXPECT_FALSE(werr) << msg(werr);
    EXPECT_TRUE(base::Is(f.pending->Start(base::Background()).error(), ErrBlockNotFound));
  }
  {  // a close during the restore: Start fails, the restored block is closed
    PendingFixture f;
    f.creator->restoreMode = st::FakeMode::hang;
    base::Result<PendingBlock::StartResult> r;
    std::thread t([&] { r = f.pending->Start(base::Background()); });
    while (f.creator->creates() == 0) std::this_thread::sleep_for(1ms);
    // Sent while the restore hangs. It must abort the start, or the join below would never return.
    ASSERT_TRUE(f.s->CloseBlock(f.block->ID()));
    t.join();
    EXPECT_TRUE(base::Is(r.error(), ErrBlockNotFound));
  }
  {  // no creator: waits fail at once
    PendingFixture f(true);
    // The context has no deadline, so a wait that didn't fail at once would hang the test.
    auto err = f.s->WaitBlockStarted(base::Background(), f.block->ID());
    EXPECT_TRUE(base::Is(err, ErrBlockCannotStart));
    EXPECT_TRUE(base::Is(f.pending->Start(base::Background()).error(), ErrBlockFlavorNotFound));
    // A block the session has never known needs no waiting, so this gives no error, as for a
    // closed one.
    EXPECT_FALSE(f.s->WaitBlockStarted(base::Background(), apitypes::NewBlockID()));
  }
}

}  // namespace
}  // namespace internal::session::testing
