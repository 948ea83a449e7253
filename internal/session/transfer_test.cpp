// Windows moving with their running blocks between two sessions, driven in
// the registry's order, with a failure injected at every point.
#include <random>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "internal/session/arrange_test_helpers.h"

namespace internal::session::testing {
namespace {

// Plays the registry's part in moving a window between two real sessions, so that each test can
// break one step and then account for every block. transfer drives check, release, adoption and,
// on failure, return or close, and its Outcome keeps the adoption's error together with the
// released window. That value stays null when the move stops before the release, so tests look at
// it before using it. Pair builds the two sessions, while holds and kinds read back which blocks a
// session lists and which events it sent. Hooks set on the destination and the afterRelease
// callback inject the failures between the steps.
struct Outcome {
  base::Error err;
  bool placed = false;
  std::shared_ptr<TransferredWindow> value;
};

// The registry's calling order: the pane count, the early check, release,
// adoption, and on a failure that is not final the return, then the close.
Outcome transfer(Session& src, Session& dst, const WindowID& id, const WindowID& before = {},
                 const ClientID& client = {}, const std::function<void()>& afterRelease = {}) {
  Outcome out;
  auto w = src.GetWindow(id);
  if (!w) return {base::New("no such window")};
  // Asked before the release, so a refusal here returns with the window still in the source and
  // nothing to undo.
  if (base::Error err = dst.CheckAdoptWindow(w->PaneCount(), before)) return {err};
  auto rel = src.ReleaseWindow(id);
  if (!rel) return {rel.error()};
  out.value = rel->window;
  // Runs in the gap where neither session has the window in place; the early check has already
  // passed, so whatever changes here has to be caught by the adoption or the return.
  if (afterRelease) afterRelease();
  auto ad = dst.AdoptWindow(rel->window, true, before, client);
  if (ad) {
    out.placed = true;
    return out;
  }
  // The adoption's error is what the caller sees, even when the window then goes back without
  // trouble.
  out.err = ad.error();
  // An adoption can fail after the window is already spent, and a spent window would be refused by
  // ReturnWindow. One that is not spent must go back or, if the source refuses it too, be closed,
  // or its blocks would stay held.
  if (!rel->window->Done()) {
    if (base::Error err = src.ReturnWindow(rel->window)) rel->window->Close();
  }
  return out;
}

bool holds(const Session& s, const BlockID& b) {
  for (const auto& x : s.Blocks()) {
    if (x->ID() == b) return true;
  }
  return false;
}

// Keeps the log's order and its repeats, so a comparison checks both the sequence and how often an
// event was sent: two moved blocks give two block_closed entries.
std::vector<std::string> kinds(EventLog& log, std::set<std::string> wanted) {
  std::vector<std::string> out;
  for (const auto& t : log.types()) {
    if (wanted.contains(t)) out.push_back(t);
  }
  return out;
}

struct Pair {
  Fixture src;
  Fixture dst;
  // Bound to the source, so every name makes its block there; blocks that start in the destination
  // come from dst.newBlock(). It must stay declared after src, since members are built in
  // declaration order.
  Named n{src};
  explicit Pair(int srcMaxBlocks = 0, int dstMaxBlocks = 0, std::vector<Option> srcOpts = {},
                std::vector<Option> dstOpts = {})
      : src(st::FakeBlockConfig{}, srcMaxBlocks, std::move(srcOpts)),
        dst(st::FakeBlockConfig{}, dstMaxBlocks, std::move(dstOpts)) {}
};

TEST(Transfer, AWindowMovesWithItsBlocksRunningAndItsIDs) {
  Pair p(10, 10);
  Named& n = p.n;
  auto first = p.src.window({n("X")});
  auto w = p.src.window({n("A"), n("B")}, {WithLabel("moving")});
  p.src.window({n("Y")});
  ASSERT_TRUE(p.src.s->FocusBlock(n("B")));
  p.dst.window({p.dst.newBlock()});
  auto before = w->snapshot();
  EventLog srcLog(*p.src.s), dstLog(*p.dst.s);
  // Taken after all the setup blocks exist, so any later rise would mean the move made a block
  // again instead of handing over the running one.
  int creates = p.src.creator->creates();

  auto out = transfer(*p.src.s, *p.dst.s, w->ID());
  ASSERT_TRUE(out.placed) << msg(out.err);
  auto moved = p.dst.s->GetWindow(w->ID());
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(p.src.s->GetWindow(w->ID()), nullptr);
  auto after = moved->snapshot();
  EXPECT_EQ(after.label, Label("moving"));
  EXPECT_EQ(after.layerIDs, before.layerIDs);
  EXPECT_EQ(after.splitIDs, before.splitIDs);
  EXPECT_EQ(moved->FocusedBlock().first, n("B"));
  EXPECT_EQ(p.dst.s->FocusedWindow(), moved);
  for (const char* name : {"A", "B"}) {
    EXPECT_TRUE(holds(*p.dst.s, n(name))) << name;
    EXPECT_FALSE(holds(*p.src.s, n(name))) << name;
  }
  EXPECT_EQ(p.src.creator->creates(), creates);
  // The blocks are numbered in the order they were made: X is 0, A is 1, B is 2 and Y is 3. None
  // may be closed, neither the two that moved nor the two that stayed.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(p.src.impl(i)->closes(), 0) << i;
  // X and Y remain counted in the source; the destination counts its own block plus A and B, which
  // makes three.
  EXPECT_EQ(p.src.limiter->used(), 2);
  EXPECT_EQ(p.dst.limiter->used(), 3);
  // The block that lost the session's focus with the window was told so.
  std::vector<event::FocusAction> focus;
  // Index 2 is B, the block focused before the move.
  for (const auto& e : p.src.impl(2)->events()) {
    if (const auto* fe = std::get_if<event::FocusEvent>(&e)) focus.push_back(fe->Action);
  }
  // In with the source, out when it left, in again with the destination.
  EXPECT_EQ(focus, (std::vector<event::FocusAction>{event::FocusAction::In, event::FocusAction::Out,
                                                    event::FocusAction::In}));
  // With the first window ruled out, the only other one left is Y's, which stood right after the
  // window that moved.
  EXPECT_NE(p.src.s->FocusedWindow()->ID(), first->ID());

  // The source announces both blocks as closed, although their implementations run on in the
  // destination and their close counts stay at zero.
  EXPECT_EQ(kinds(srcLog, {"window_closed", "active_window_changed", "session_view_changed", "block_closed"}),
            (std::vector<std::string>{"window_closed", "active_window_changed", "session_view_changed",
                                      "block_closed", "block_closed"}));
  EXPECT_EQ(kinds(dstLog, {"block_created", "window_created", "active_window_changed", "session_view_changed"}),
            (std::vector<std::string>{"block_created", "block_created", "window_created", "active_window_changed",
                                      "session_view_changed"}));

  // The spent value refuses everything and closes nothing.
  EXPECT_EQ(msg(p.dst.s->AdoptWindow(out.value, true, {}, {}).error()),
            "the window has already been placed or closed");
  EXPECT_EQ(msg(p.src.s->ReturnWindow(out.value)), "the window has already been placed or closed");
  // Closing a spent value must do nothing: A now belongs to the destination and has to stay there.
  out.value->Close();
  EXPECT_TRUE(holds(*p.dst.s, n("A")));
}

TEST(Transfer, TheCallingClientOwnsTheBlocksOnlyWhenAttachedToTheDestination) {
  Pair p;
  ClientID c = apitypes::NewClientID();
  SessionTestAccess::AttachClient(*p.dst.s, c);
  auto w = p.src.window({p.n("A")});
  ASSERT_TRUE(transfer(*p.src.s, *p.dst.s, w->ID(), {}, c).placed);
  EXPECT_EQ(p.dst.s->GetBlock(p.n("A"))->Owner(), c);

  // The same move with a client ID the destination has never seen: the window is still placed, but
  // its block has no owner.
  Pair q;
  auto w2 = q.src.window({q.n("A")});
  ASSERT_TRUE(transfer(*q.src.s, *q.dst.s, w2->ID(), {}, apitypes::NewClientID()).placed);
  EXPECT_TRUE(q.dst.s->GetBlock(q.n("A"))->Owner().IsZero());
}

TEST(Transfer, TheSourceRefusesItsOwnHeldWindowAndAStartingBlock) {
  Pair p;
  auto w = p.src.window({p.n("A")});
  auto rel = p.src.s->ReleaseWindow(w->ID());
  ASSERT_TRUE(rel);
  // Both refusals must leave the released window unspent, because the ReturnWindow below still has
  // to succeed with the same value.
  EXPECT_EQ(msg(p.src.s->AdoptWindow(rel->window, true, {}, {}).error()),
            "the window is already this session's; use ReturnWindow");
  EXPECT_EQ(msg(p.dst.s->ReturnWindow(rel->window)), "the window did not come from this session");
  ASSERT_FALSE(p.src.s->ReturnWindow(rel->window));
  EXPECT_NE(p.src.s->GetWindow(w->ID()), nullptr);
  EXPECT_EQ(msg(p.src.s->ReleaseWindow(WindowID()).error()), "window_id is required");
}

// Which point of a transfer fails.
enum class Fault {
  none,
  dstWindowLimit,
  dstBlockLimit,
  dstClosedBeforeAdoption,
  dstClosesAfterHandOver,
  registerFailsAtK,
  publishFails,
  srcWindowLimitOnReturn,
  blockClosedWhileHeld,
};

const char* faultName(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::dstWindowLimit: return "destination at its window limit";
    case Fault::dstBlockLimit: return "destination at its block limit";
    case Fault::dstClosedBeforeAdoption: return "destination closing before the hand-over";
    case Fault::dstClosesAfterHandOver: return "destination closing after the hand-over";
    case Fault::registerFailsAtK: return "registration failing at block k";
    case Fault::publishFails: return "publishing failing";
    case Fault::srcWindowLimitOnReturn: return "the source's window limit on return";
    case Fault::blockClosedWhileHeld: return "a block closed while held";
  }
  return "?";
}

// Against a model: every block ends in exactly one session or is closed
// exactly once, nothing is created again, the window keeps its ID wherever
// it is, and each limiter counts the live blocks of its session.
TEST(Transfer, FaultsAtEveryPointKeepEveryBlockAccountedFor) {
  // A fixed seed gives the same sequence on every run, so a failure can be found again by the
  // trial number in its label.
  std::mt19937 rng(20261216);
  const Fault faults[] = {Fault::none,         Fault::dstWindowLimit,        Fault::dstBlockLimit,
                          Fault::dstClosedBeforeAdoption, Fault::dstClosesAfterHandOver, Fault::registerFailsAtK,
                          Fault::publishFails, Fault::srcWindowLimitOnReturn, Fault::blockClosedWhileHeld};
  // Nine faults in turn over 54 trials give six trials each; trial 13, for example, takes index 13
  // % 9 = 4, the destination closing after the hand-over.
  for (int trial = 0; trial < 54; trial++) {
    Fault fault = faults[trial % std::size(faults)];
    // A window whose every block closes while held is not placed at all.
    int panes = (fault == Fault::blockClosedWhileHeld ? 2 : 1) + int(rng() % 2);
    bool wasActive = rng() % 2 == 0;
    std::string label = std::string(faultName(fault)) + ", " + std::to_string(panes) + " panes, trial " +
                        std::to_string(trial);
    std::vector<Option> srcOpts, dstOpts;
    // X, the moving window and Y fill the limit of three. The release frees one place, Z takes it,
    // and the return would then be a fourth window.
    if (fault == Fault::srcWindowLimitOnReturn) srcOpts.push_back(WithMaxWindowsPerSession(3));
    if (fault == Fault::dstWindowLimit) dstOpts.push_back(WithMaxWindowsPerSession(1));
    // The destination's own block, made below, uses up a block limit of 1, so even a single moving
    // pane is too many.
    Pair p(20, fault == Fault::dstBlockLimit ? 1 : 20, std::move(srcOpts), std::move(dstOpts));
    Named& n = p.n;
    // The order of creation matters: X is block 0, so moving block i is found at index 1 + i in
    // the checks below.
    auto w0 = p.src.window({n("X")});
    std::vector<BlockID> moving;
    for (int i = 0; i < panes; i++) moving.push_back(n("M" + std::to_string(i)));
    auto w = p.src.window(moving);
    auto w2 = p.src.window({n("Y")});
    p.src.s->FocusWindow(wasActive ? w->ID() : w0->ID());
    p.dst.window({p.dst.newBlock()});
    const WindowID id = w->ID();
    // The moving window sits between X's and Y's, and must be back there after a failed move.
    const int index = 1;
    int creates = p.src.creator->creates() + p.dst.creator->creates();

    size_t k = rng() % size_t(panes);
    // With k = 1 the hook lets block 0 through before it fails, so the destination has to give
    // back a block it has already taken in.
    if (fault == Fault::registerFailsAtK) {
      SessionTestAccess::SetBeforeAdoptRegister(*p.dst.s, [k](size_t i) -> base::Error {
        return i == k ? base::New("injected registration failure") : base::Error();
      });
    }
    if (fault == Fault::publishFails) {
      SessionTestAccess::SetBeforeAdoptPublish(*p.dst.s, [] { return base::New("injected publish failure"); });
    }
    if (fault == Fault::dstClosesAfterHandOver) {
      Session* dst = p.dst.s.get();  // the hook lives in dst: no owning handle
      SessionTestAccess::SetBeforeAdoptRegister(*p.dst.s, [dst](size_t i) -> base::Error {
        // Closes the destination on the first block only and reports no error itself, so the
        // failure has to come from the session noticing that it is closing.
        if (i == 0) dst->Close();
        return {};
      });
    }
    std::function<void()> afterRelease;
    if (fault == Fault::dstClosedBeforeAdoption) afterRelease = [&] { p.dst.s->Close(); };
    if (fault == Fault::srcWindowLimitOnReturn) {
      // Two failures are needed here: closing the destination makes the adoption fail, and the
      // extra window then makes the return fail.
      afterRelease = [&] {
        p.src.window({n("Z")});
        p.dst.s->Close();
      };
    }
    if (fault == Fault::blockClosedWhileHeld) {
      // Waiting for the reply makes sure the source has dealt with the close before the adoption
      // starts; the reply itself does not matter here.
      afterRelease = [&] { (void)p.src.s->Action(moving[k], action::CloseAction{}).Recv(base::Background()); };
    }

    Outcome out = transfer(*p.src.s, *p.dst.s, id, {}, {}, afterRelease);
    bool wantPlaced = fault == Fault::none || fault == Fault::blockClosedWhileHeld;
    EXPECT_EQ(out.placed, wantPlaced) << label << ": " << msg(out.err);

    // Where the window is now.
    auto inDst = p.dst.s->GetWindow(id);
    auto inSrc = p.src.s->GetWindow(id);
    if (wantPlaced) {
      EXPECT_NE(inDst, nullptr) << label;
    } else if (fault == Fault::srcWindowLimitOnReturn) {
      EXPECT_EQ(inSrc, nullptr) << label;
      EXPECT_EQ(inDst, nullptr) << label;
    } else {
      ASSERT_NE(inSrc, nullptr) << label;
      // Compares the window object and not just its ID, which is stricter than the checks for the
      // other faults.
      if (fault == Fault::dstWindowLimit) {
        EXPECT_EQ(inSrc, w) << label << ": the source is not touched";
      }
      auto ws = p.src.s->Windows();
      int at = -1;
      for (size_t i = 0; i < ws.size(); i++) {
        if (ws[i]->ID() == id) at = int(i);
      }
      EXPECT_EQ(at, index) << label;
      if (wasActive) { EXPECT_EQ(p.src.s->FocusedWindow()->ID(), id) << label; }
      EXPECT_EQ(inSrc->PaneCount(), panes) << label;
      EXPECT_EQ(w2->ID(), ws.at(2)->ID()) << label;
    }

    // Every block once.
    for (size_t i = 0; i < moving.size(); i++) {
      const BlockID& b = moving[i];
      bool s = holds(*p.src.s, b), d = holds(*p.dst.s, b);
      int closes = p.src.impl(1 + i)->closes();
      EXPECT_LE(int(s) + int(d), 1) << label << " block " << i;
      // A block listed by either session must never have been closed, and one listed by neither
      // must have been closed exactly once; this catches both a lost block and a double close.
      EXPECT_EQ(closes, s || d ? 0 : 1) << label << " block " << i;
      // When a block is closed while held, only block k may go. When the source refuses the
      // return, transfer closes the window, so all of its blocks go.
      bool closedOnPurpose = (fault == Fault::blockClosedWhileHeld && i == k) || fault == Fault::srcWindowLimitOnReturn;
      EXPECT_EQ(s || d, !closedOnPurpose) << label << " block " << i;
    }
    // Nothing is made again; the extra window of the limit case is the test's.
    EXPECT_EQ(p.src.creator->creates() + p.dst.creator->creates(),
              creates + (fault == Fault::srcWindowLimitOnReturn ? 1 : 0))
        << label;
    EXPECT_EQ(p.src.limiter->used(), int(p.src.s->Blocks().size())) << label;
    // The three faults left out are the ones that close the destination.
    if (fault != Fault::dstClosedBeforeAdoption && fault != Fault::dstClosesAfterHandOver &&
        fault != Fault::srcWindowLimitOnReturn) {
      EXPECT_EQ(p.dst.limiter->used(), int(p.dst.s->Blocks().size())) << label;
    }
    // Null when the early check refused the move, as nothing was released then.
    if (out.value) {
      EXPECT_TRUE(out.value->Done()) << label;
      out.value->Close();
    }
  }
}

// A caller that lets go of a released window without placing, returning or
// closing it must not leave the source's close waiting for its blocks.
TEST(Transfer, AReleasedWindowDroppedUnspentClosesItsBlocks) {
  Pair p(10, 10);
  Named& n = p.n;
  p.src.window({n("A"), n("B")});
  p.src.window({n("K")});
  auto moving = p.src.s->Windows().front();
  {
    // The inner scope holds the only handle to the released value, so leaving it drops the window
    // unspent. The moving pointer outside refers to the source's window object, which must not
    // keep the blocks alive.
    auto rel = p.src.s->ReleaseWindow(moving->ID());
    ASSERT_TRUE(rel) << msg(rel.error());
    // One count stands for the whole released window, although it has two blocks.
    EXPECT_EQ(SessionTestAccess::BackgroundCloses(*p.src.s), 1);
  }
  // What the source's Close waits for.
  EXPECT_EQ(SessionTestAccess::BackgroundCloses(*p.src.s), 0);
  EXPECT_EQ(p.src.impl(0)->closes(), 1);
  EXPECT_EQ(p.src.impl(1)->closes(), 1);
  EXPECT_EQ(p.src.impl(2)->closes(), 0);
  EXPECT_FALSE(holds(*p.src.s, n("A")));
  EXPECT_TRUE(holds(*p.src.s, n("K")));
  EXPECT_EQ(p.src.limiter->used(), 1);
}

TEST(Transfer, AWindowThatComesBackAfterAHandOverGoesBeforeItsOldNeighbour) {
  Pair p;
  Named& n = p.n;
  p.src.window({n("X")});
  auto w = p.src.window({n("A")});
  auto next = p.src.window({n("Y")});
  Session* dst = p.dst.s.get();
  // The destination closes while taking the window in, so the adoption fails and the window has to
  // go back to the source.
  SessionTestAccess::SetBeforeAdoptRegister(*dst, [dst](size_t) -> base::Error {
    dst->Close();
    return {};
  });
  // The neighbour goes while the window is away: it lands at the end.
  auto out = transfer(*p.src.s, *p.dst.s, w->ID(), {}, {}, [&] { ASSERT_TRUE(p.src.s->CloseWindow({}, next->ID())); });
  EXPECT_TRUE(base::Is(out.err, ErrSessionClosing)) << msg(out.err);
  auto ws = p.src.s->Windows();
  // X's window and the returned one are left. Y's, which it used to stand before, is gone, so
  // index 1 is the end of the list.
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1]->ID(), w->ID());
  EXPECT_TRUE(p.src.s->GetBlock(n("A"))->Owner().IsZero());
}

// A destination destroyed while the window moves in: whichever wins, every
// block ends in one session or is closed once.
TEST(Transfer, RacingADestroyOfTheDestination) {
  for (int trial = 0; trial < 20; trial++) {
    Pair p(20, 20);
    Named& n = p.n;
    p.src.window({n("X")});
    auto w = p.src.window({n("A"), n("B")});
    Outcome out;
    // The outcome is written on this thread and read only after both joins, so it needs no lock.
    std::thread mover([&] { out = transfer(*p.src.s, *p.dst.s, w->ID()); });
    std::thread destroyer([&] { p.dst.s->Close(); });
    mover.join();
    destroyer.join();
    for (size_t i = 1; i <= 2; i++) {
      const BlockID& b = i == 1 ? n("A") : n("B");
      // Looking at the source alone is enough: the destination is closed by now, so a block that
      // moved there must have been closed once, just like one closed on the way.
      bool inSrc = holds(*p.src.s, b);
      int closes = p.src.impl(i)->closes();
      EXPECT_EQ(closes, inSrc ? 0 : 1) << "trial " << trial << " block " << i << ": " << msg(out.err);
    }
    EXPECT_EQ(p.src.limiter->used(), int(p.src.s->Blocks().size())) << "trial " << trial;
    if (out.value) { EXPECT_TRUE(out.value->Done()) << "trial " << trial; }
  }
}

}  // namespace
}  // namespace internal::session::testing
