/*
 * Drives a session through splits, floating layers, moves, focus and zoom, and pins down the
 * layout, focus, revision, events and error text that result. Blocks are named by letter and
 * layouts compared as text: H(A,B) and V(A,B) are horizontal and vertical splits, the tiled layer
 * comes first, and floating layers follow in brackets from bottom to top, with an m when
 * minimized. A call that changes something adds one to the view revision, and a call that changes
 * nothing returns the current one. Some tests set a hook that runs just before a commit, and they
 * clear it again because it refers to their locals.
 */
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "internal/session/arrange_test_helpers.h"

namespace internal::session::testing {
namespace {

using layout::Direction;
using layout::Side;
using layout::SplitDirection;

// Sets Block and leaves Split empty, which is the valid form of a leaf. The label lets a test
// recognize the block after it has been created.
LayoutReq blockReq(std::string label = "") {
  LayoutReq r;
  r.Block = BlockCreateReq{std::string(kFlavor), {}, Label(std::move(label))};
  return r;
}
// The children are taken by value and moved in, so trees can be written as nested expressions. The
// ratio's 0 stands for an even split.
LayoutReq splitReq(LayoutReq before, LayoutReq after, SplitDirection d = SplitDirection::horizontal, double ratio = 0) {
  LayoutReq r;
  LayoutSplitReq s;
  s.Direction = d;
  s.Ratio = ratio;
  s.Before = std::move(before);
  s.After = std::move(after);
  r.Split = std::move(s);
  return r;
}

// ---------------------------------------------------------------- requested layouts

TEST(Requests, Validation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LayoutReq both = blockReq();
  // The split added here has no children either, yet the expected message is the one about
  // "exactly one". The count of block and split must therefore be checked before the split's own
  // content.
  both.Split = LayoutSplitReq{};
  // The bad ratio sits two after sides below the root. Each level puts its own "layout split
  // after: " in front of the child's error, so the prefix appears twice.
  LayoutReq deep = splitReq(blockReq(), splitReq(blockReq(), splitReq(blockReq(), blockReq(), SplitDirection::vertical, 1)));
  LayoutReq missing = splitReq(blockReq(), blockReq());
  // The split itself stays set. Just its after child is gone, which must be reported as missing
  // rather than dereferenced.
  missing.Split->After.reset();
  LayoutReq badFlavor;
  badFlavor.Block = BlockCreateReq{"", {}, {}};
  struct Case {
    std::string name;
    LayoutReq req;
    std::string want;  // empty: valid
  } cases[] = {
      {"block", blockReq(), ""},
      {"ratio zero", splitReq(blockReq(), blockReq(), SplitDirection::horizontal, 0), ""},
      {"ratio one", splitReq(blockReq(), blockReq(), SplitDirection::horizontal, 1),
       "split ratio must be greater than 0 and less than 1"},
      {"ratio negative", splitReq(blockReq(), blockReq(), SplitDirection::horizontal, -0.1),
       "split ratio must be greater than 0 and less than 1"},
      {"ratio nan", splitReq(blockReq(), blockReq(), SplitDirection::horizontal, nan),
       "split ratio must be greater than 0 and less than 1"},
      {"neither", LayoutReq{}, "layout must contain exactly one of block or split"},
      {"both", std::move(both), "layout must contain exactly one of block or split"},
      {"deep", std::move(deep),
       "layout split after: layout split after: split ratio must be greater than 0 and less than 1"},
      {"missing after", std::move(missing), "layout split after child is required"},
      {"bad flavor", std::move(badFlavor), "invalid block flavor: flavor is required"},
  };
  for (const auto& c : cases) {
    base::Error err = c.req.Validate();
    // An empty want marks a valid request, and the loop moves on before the message and kind of an
    // error are compared.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << msg(err);
      continue;
    }
    EXPECT_EQ(msg(err), c.want) << c.name;
    EXPECT_TRUE(base::Is(err, ErrValidation)) << c.name;
  }
  EXPECT_EQ(msg(validateLayoutReq(nullptr)), "layout is required");
  EXPECT_EQ(*normalizedSplitRatio(0), 0.5);
}

// The labels tie each created block to its place in the request, so the test can tell that leaves
// are filled from left to right, also across the nested split.
TEST(Requests, TiledBlocksComeInLayoutOrder) {
  Fixture f;
  auto tree = f.s->NewBlockTiled(base::Background(), splitReq(blockReq("A"), splitReq(blockReq("B"), blockReq("C"))));
  ASSERT_TRUE(tree.has_value()) << msg(tree.error());
  std::vector<std::string> labels;
  tree->Values([&](const BlockID& b) {
    labels.push_back(f.s->GetBlock(b)->GetLabel().String());
    return true;
  });
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "C"}));
  // The request left its ratios at 0, and the created tree carries the resolved 0.5.
  const auto& root = std::get<layout::Split>(tree->Get(0));
  EXPECT_EQ(root.Ratio, 0.5);
  f.s->CloseBlockTiled(*tree);
  EXPECT_EQ(SessionTestAccess::BlockCount(*f.s), 0u);
}

// Creating a tiled layout is all or nothing. With room for two blocks, the third is refused, and
// the first two are closed again and give their places back to the limiter.
TEST(Requests, AFailingThirdBlockTearsDownTheFirstTwo) {
  Fixture f({}, 2);
  auto tree = f.s->NewBlockTiled(base::Background(), splitReq(blockReq("A"), splitReq(blockReq("B"), blockReq("C"))));
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(base::Is(tree.error(), ErrLimitReached)) << msg(tree.error());
  EXPECT_EQ(SessionTestAccess::BlockCount(*f.s), 0u);
  EXPECT_EQ(f.limiter->used(), 0);
  // The creator was asked twice, not three times: the limit is checked before a block is made, so
  // the refused one needs no cleanup of its own.
  EXPECT_EQ(f.creator->creates(), 2);
}

// A request with two leaves needs exactly two IDs. None, one and three are each refused with a
// message of their own, so a miscounted list cannot yield a partly filled tree.
TEST(Requests, BlockLayoutRefusesMismatchedIDs) {
  auto req = splitReq(blockReq(), blockReq());
  BlockID a = apitypes::NewBlockID(), b = apitypes::NewBlockID(), c = apitypes::NewBlockID();
  EXPECT_EQ(msg(blockLayout(req, {}).error()), "layout has no block ids");
  EXPECT_EQ(msg(blockLayout(req, {a}).error()), "layout block id stream ended early");
  EXPECT_EQ(msg(blockLayout(req, {a, b, c}).error()), "layout has extra block ids");
}

// ---------------------------------------------------------------- splits

TEST(Splits, BeforeSideRatioFocusAndIDs) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A")});
  // The inner layout split(B, split(C, D)).
  auto tree = f.s->NewBlockTiled(base::Background(), splitReq(blockReq(), splitReq(blockReq(), blockReq())));
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> order{"B", "C", "D"};
  // Values visits leaves in layout order, so counting along gives the outer block the name B and
  // the inner pair C and D.
  size_t i = 0;
  tree->Values([&](const BlockID& b) {
    n.name(b, order[i++]);
    return true;
  });
  uint64_t before = f.s->currentViewRevision();
  auto r = f.s->NewSplit(*tree, {WithSplitSide(Side::before), WithSplitRatio(0.3)});
  ASSERT_TRUE(r.has_value()) << msg(r.error());
  // One revision covers the whole graft, although three panes and three splits enter the window.
  EXPECT_EQ(r->revision, before + 1);
  // With side before, the new tree becomes the first child of a new root and A the second.
  EXPECT_EQ(n.shape(*w), "H(H(B,H(C,D)),A)");
  // Without the focus option the new panes arrive unfocused.
  EXPECT_EQ(n.focused(*w), "A");
  // The new root split that joins the tree to A, plus the two splits the tree brought with it.
  ASSERT_EQ(r->splitIDs.size(), 3u);
  windowSnapshot snap = w->snapshot();
  const auto& root = std::get<layout::Split>(snap.layout.Layer(0)->Tiled->Get(0));
  EXPECT_EQ(root.Ratio, 0.3);
  // The first reported ID belongs to the split the call made itself, which also carries the
  // requested ratio.
  EXPECT_EQ(snap.splitIDs.at(root.ID), r->splitIDs[0]);
  // The grafted tree's outer split comes before its inner one.
  const auto& grafted = std::get<layout::Split>(snap.layout.Layer(0)->Tiled->Get(root.Left));
  EXPECT_EQ(snap.splitIDs.at(grafted.ID), r->splitIDs[1]);
  for (const auto& [k, v] : snap.splitIDs) EXPECT_FALSE(v.IsZero());

  // With focus: the new layout's first leaf.
  BlockID e = n("E");
  auto one = layout::New(e);
  // No side is given, so E goes after its anchor. Just the leaf A is replaced, by H(A,E), and the
  // rest of the tree keeps its shape.
  ASSERT_TRUE(f.s->NewSplit(one, {WithSplitAnchor(std::make_shared<blockAnchor>(n("A"))), WithSplitFocus()}));
  EXPECT_EQ(n.focused(*w), "E");
  EXPECT_EQ(n.shape(*w), "H(H(B,H(C,D)),H(A,E))");
}

TEST(Splits, AnchorClosedMidCallLeavesNewBlocksDetached) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  BlockID c = n("C");
  ArrangeTestAccess::SetBeforeCommit(*f.s, [&](std::string_view op) {
    // Closes the anchor after the call has found it and before it commits, which forces the call
    // to look again and notice the loss.
    if (op == "split") { ASSERT_TRUE(f.s->CloseBlock(n("A"))); }
  });
  uint64_t before = f.s->currentViewRevision();
  auto r = f.s->NewSplit(layout::New(c), {WithSplitAnchor(std::make_shared<blockAnchor>(n("A")))});
  ArrangeTestAccess::SetBeforeCommit(*f.s, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPlacementChanged));
  EXPECT_EQ(msg(r.error()), "anchor block " + n("A").String() + " closed or left its window during the request");
  // The block the caller brought along is handed back as detached rather than closed or half
  // placed, so the caller can place it elsewhere or close it.
  EXPECT_EQ(SessionTestAccess::Placement(*f.s->GetBlock(c)), blockPlacementState::detached);
  EXPECT_EQ(f.s->currentViewRevision(), before + 1);  // the close's own change
  EXPECT_EQ(n.shape(*w), "B");
}

TEST(Splits, SplitAnchorInAFloatingLayerAndErrors) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A")});
  auto layerTree = layout::New(n("B"));
  // Builds V(B,C): node 0 is the only leaf so far, and it is replaced by a split holding B and C.
  layerTree.SplitAt(0, SplitDirection::vertical, layout::New(n("C")), 0.5);
  auto l = f.s->NewLayer(layerTree, 0.1, 0.1, 0.5, 0.5);
  ASSERT_TRUE(l.has_value()) << msg(l.error());
  windowSnapshot snap = w->snapshot();
  SplitID inner;
  // The tiled layer is a single pane, so the window has exactly one split, the one in the floating
  // layer, and the loop can end on no other.
  for (const auto& [k, v] : snap.splitIDs) inner = v;
  auto r = f.s->NewSplit(layout::New(n("D")), {WithSplitAnchor(std::make_shared<splitAnchor>(inner))});
  ASSERT_TRUE(r.has_value()) << msg(r.error());
  // Anchoring to a split places the new pane beside everything the split holds. D stands next to
  // both B and C, where a block anchor would have divided just one of them.
  EXPECT_EQ(n.shape(*w), "A | [H(V(B,C),D)]");
  EXPECT_EQ(r->splitIDs.size(), 1u);

  SplitID gone = apitypes::NewSplitID();
  auto e = n("E");
  auto bad = f.s->NewSplit(layout::New(e), {WithSplitAnchor(std::make_shared<splitAnchor>(gone))});
  EXPECT_TRUE(base::Is(bad.error(), ErrSplitNotFound));
  EXPECT_EQ(msg(f.s->NewSplit(layout::Tiled<BlockID>(), {}).error()), "split layout is empty");
  // An enum class can hold values outside its named ones through a cast, so sides and directions
  // have to be checked at run time like any other argument.
  EXPECT_EQ(msg(f.s->NewSplit(layout::New(e), {WithSplitSide(Side(5))}).error()), "invalid split side \"Side(5)\"");
  EXPECT_EQ(msg(f.s->NewSplit(layout::New(e), {WithSplitDirection(SplitDirection(2))}).error()),
            "invalid split direction \"SplitDirection(2)\"");
  // A block that is already placed cannot be staged again.
  auto twice = f.s->NewSplit(layout::New(n("A")), {});
  EXPECT_TRUE(base::Is(twice.error(), ErrValidation)) << msg(twice.error());
}

TEST(Splits, PaneLimitRefusesAndChangesNothing) {
  // The window has two panes and the tree brings three. 2 + 3 = 5 is over the limit of 4, and the
  // call must refuse the tree as a whole rather than place the two that would fit.
  Fixture f({}, 0, {WithMaxPanesPerWindow(4)});
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  auto tree = f.s->NewBlockTiled(base::Background(), splitReq(blockReq(), splitReq(blockReq(), blockReq())));
  ASSERT_TRUE(tree.has_value());
  std::string json = viewJSON(*f.s);
  auto r = f.s->NewSplit(*tree, {});
  EXPECT_TRUE(base::Is(r.error(), ErrLimitReached)) << msg(r.error());
  EXPECT_EQ(viewJSON(*f.s), json);
  // The refused blocks still exist as detached ones, so it is up to the caller to close them.
  f.s->CloseBlockTiled(*tree);
}

// A split is named by two blocks, one on its before side and one on its after side. In
// H(A,H(B,C)), B and C name the inner split, while A and C name the root.
TEST(Splits, ResizeSplitBetweenBlocks) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B"), n("C")});  // H(A,H(B,C))
  EventLog log(*f.s);
  auto rev = f.s->ResizeSplit(SplitDirection::horizontal, 0.25, n("B"), n("C"));
  ASSERT_TRUE(rev.has_value()) << msg(rev.error());
  windowSnapshot snap = w->snapshot();
  const auto* t = snap.layout.Layer(0)->Tiled;
  const auto& outer = std::get<layout::Split>(t->Get(0));
  // Resizing the inner split leaves the outer one at its even ratio.
  EXPECT_EQ(outer.Ratio, 0.5);
  EXPECT_EQ(std::get<layout::Split>(t->Get(outer.Right)).Ratio, 0.25);
  ASSERT_TRUE(f.s->ResizeSplit(SplitDirection::horizontal, 0.4, n("A"), n("C")));
  EXPECT_EQ(std::get<layout::Split>(w->snapshot().layout.Layer(0)->Tiled->Get(0)).Ratio, 0.4);
  // The same ratio again changes nothing.
  uint64_t now = f.s->currentViewRevision();
  log.clear();
  // A ratio that is already set returns the current revision and publishes nothing.
  EXPECT_EQ(*f.s->ResizeSplit(SplitDirection::horizontal, 0.4, n("A"), n("C")), now);
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 0);
  // The pair is ordered: A lies before B, so asking for B before A finds no split. A ratio of 0 is
  // an error here, although in a requested layout it stands for 0.5.
  struct Case {
    SplitDirection d;
    double ratio;
    BlockID before, after;
    std::string want;
  } cases[] = {
      {SplitDirection::vertical, 0.5, n("A"), n("B"),
       "no vertical split has block " + n("A").String() + " before it and block " + n("B").String() + " after it"},
      {SplitDirection::horizontal, 0.5, n("B"), n("A"),
       "no horizontal split has block " + n("B").String() + " before it and block " + n("A").String() + " after it"},
      {SplitDirection::horizontal, 0, n("A"), n("B"), "ratio must be finite, greater than 0, and less than 1"},
      {SplitDirection::horizontal, 0.5, n("A"), n("A"), "before_block_id and after_block_id must differ"},
      {SplitDirection::horizontal, 0.5, BlockID(), n("A"), "before_block_id is required"},
      {SplitDirection(3), 0.5, n("A"), n("B"), "direction must be horizontal or vertical"},
  };
  for (const auto& c : cases) {
    auto r = f.s->ResizeSplit(c.d, c.ratio, c.before, c.after);
    EXPECT_EQ(msg(r.error()), c.want);
    EXPECT_TRUE(base::Is(r.error(), ErrValidation)) << c.want;
  }
  // Blocks in different windows share no split at all, which gets its own message instead of the
  // one about a missing split.
  auto other = f.window({n("D")});
  auto apart = f.s->ResizeSplit(SplitDirection::horizontal, 0.5, n("A"), n("D"));
  EXPECT_EQ(msg(apart.error()), "blocks " + n("A").String() + " and " + n("D").String() + " are not in the same window");
}

// ---------------------------------------------------------------- focus

TEST(Focus, NextPreviousAndDirection) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  ASSERT_TRUE(f.s->NewLayer(layout::New(n("M")), 0.1, 0.1, 0.2, 0.2));
  // This is read while M is the window's only floating layer, so index 0 can mean no other. F is
  // added afterwards.
  auto minimized = floatingIDs(*w)[0];
  ASSERT_TRUE(f.s->NewLayer(layout::New(n("F")), 0.5, 0.5, 0.2, 0.2));
  ASSERT_TRUE(f.s->SetLayerState("minimized", false, minimized));
  EXPECT_EQ(n.focused(*w), "A");
  // Runs one focus call and checks the changed flag, the revision and the focus together. A step
  // that finds nowhere to go is a success with changed false and an unchanged revision, not an
  // error.
  auto step = [&](auto call, bool wantChanged, std::string want) {
    uint64_t before = f.s->currentViewRevision();
    auto r = call();
    ASSERT_TRUE(r.has_value()) << msg(r.error());
    EXPECT_EQ(r->changed, wantChanged) << want;
    EXPECT_EQ(r->revision, before + (wantChanged ? 1 : 0)) << want;
    EXPECT_EQ(n.focused(*w), want);
  };
  step([&] { return f.s->FocusNextPane(false); }, true, "B");
  // The minimized layer is skipped: after the tiled layer comes F.
  step([&] { return f.s->FocusNextPane(false); }, true, "F");
  // F is the last visible pane. Without wrapping the focus stays there, and with wrapping it goes
  // on to A, the first pane.
  step([&] { return f.s->FocusNextPane(false); }, false, "F");
  step([&] { return f.s->FocusNextPane(true); }, true, "A");
  // Going backwards from A wraps to F, so the minimized layer is passed over in this direction as
  // well.
  step([&] { return f.s->FocusPreviousPane(true); }, true, "F");
  step([&] { return f.s->FocusPreviousPane(false); }, true, "B");
  step([&] { return f.s->FocusDirection(Direction::left, false); }, true, "A");
  step([&] { return f.s->FocusDirection(Direction::left, false); }, false, "A");
  // The directions are numbered from 0 to 3, which makes 4 the first value outside the range.
  auto bad = f.s->FocusDirection(Direction(4), false);
  EXPECT_EQ(msg(bad.error()), "invalid focus direction \"Direction(4)\"");

  // A second session with no floating layers shows wrapping by direction alone: B is at the right
  // edge, so moving right stays put unless wrapping leads back to A.
  Fixture g;
  Named m{g};
  auto two = g.window({m("A"), m("B")});
  ASSERT_TRUE(g.s->FocusBlock(m("B")));
  EXPECT_FALSE(g.s->FocusDirection(Direction::right, false)->changed);
  EXPECT_TRUE(g.s->FocusDirection(Direction::right, true)->changed);
  EXPECT_EQ(m.focused(*two), "A");
  auto single = g.window({m("C")});
  // Wrapping in a window with one pane comes back to the same pane, which counts as no change.
  EXPECT_FALSE(g.s->FocusNextPane(true)->changed);
}

TEST(Focus, FocusBlockAcrossWindowsAndEvents) {
  Fixture f;
  Named n{f};
  auto w1 = f.window({n("A"), n("B")});
  auto w2 = f.window({n("C")}, {WithWindowFocus(false)});
  // Fake blocks are numbered in order of creation: A is 0, B is 1 and C is 2.
  auto ia = f.impl(0), ic = f.impl(2);
  // Waits until A has received its first event, so the list compared further down is known to
  // start with it.
  ASSERT_TRUE(ia->WaitEvents([](const auto& evs) { return !evs.empty(); }));
  EventLog log(*f.s);
  uint64_t before = f.s->currentViewRevision();
  // The focused block of the active window: nothing.
  EXPECT_EQ(*f.s->FocusBlock(n("A")), before);
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 0);
  // Both the active window and the focused block change, and still the call adds a single
  // revision.
  EXPECT_EQ(*f.s->FocusBlock(n("C")), before + 1);
  EXPECT_EQ(f.s->FocusedWindow(), w2);
  EXPECT_EQ(*f.s->FocusedBlock(), n("C"));
  auto focusActions = [](const st::FakeBlock& b) {
    std::vector<event::FocusAction> out;
    for (const auto& e : b.events()) {
      if (const auto* fe = std::get_if<event::FocusEvent>(&e)) out.push_back(fe->Action);
    }
    return out;
  };
  // A gained focus when its window opened and lost it to C. B was never focused, so there is no
  // step in between.
  EXPECT_EQ(focusActions(*ia), (std::vector<event::FocusAction>{event::FocusAction::In, event::FocusAction::Out}));
  // C has a single In: its window was opened without focus, which sent the block nothing at that
  // time.
  EXPECT_EQ(focusActions(*ic), (std::vector<event::FocusAction>{event::FocusAction::In}));
  EXPECT_EQ(msg(f.s->FocusBlock(BlockID()).error()), "block_id is required");
  BlockID detached = n("D");
  // A block that exists but is in no window counts as not found for focusing.
  EXPECT_TRUE(base::Is(f.s->FocusBlock(detached).error(), ErrBlockNotFound));

  // Windows: labels and order.
  log.clear();
  uint64_t r0 = f.s->currentViewRevision();
  EXPECT_EQ(*f.s->SetWindowLabel("Work", w1->ID()), r0 + 1);
  // Setting the same label again returns the same revision as the first call, and the count below
  // stays at one event.
  EXPECT_EQ(*f.s->SetWindowLabel("Work", w1->ID()), r0 + 1);
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 1);
  // An empty label brings back the window's default one rather than leaving it blank.
  ASSERT_TRUE(f.s->SetWindowLabel("", w1->ID()));
  EXPECT_EQ(w1->GetLabel(), defaultWindowLabel(w1->ID()));
  EXPECT_TRUE(base::Is(f.s->SetWindowLabel("x", apitypes::NewWindowID()).error(), ErrWindowNotFound));
  // The windows are ordered w1, w2 and the second is active. Going on needs wrapping to reach w1,
  // and going back from w1 needs it to reach w2.
  auto next = f.s->FocusNextWindow(false);
  EXPECT_FALSE(next.changed);
  next = f.s->FocusNextWindow(true);
  EXPECT_TRUE(next.changed);
  EXPECT_EQ(f.s->FocusedWindow(), w1);
  EXPECT_TRUE(f.s->FocusPreviousWindow(true).changed);
  EXPECT_EQ(f.s->FocusedWindow(), w2);
  ASSERT_TRUE(f.s->FocusWindow(w1->ID()));
  EXPECT_EQ(f.s->FocusedWindow(), w1);
  EXPECT_EQ(msg(f.s->FocusWindow(WindowID()).error()), "window_id is required");
}

TEST(Focus, ZoomToggleAndSettling) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  // Without an explicit state the call toggles: the first one zooms the focused block A and the
  // second ends the zoom.
  auto z = f.s->ZoomBlock({}, {}, std::nullopt);
  ASSERT_TRUE(z.has_value()) << msg(z.error());
  EXPECT_EQ(z->result, (ZoomResult{n("A"), true, true, true}));
  z = f.s->ZoomBlock({}, {}, std::nullopt);
  EXPECT_EQ(z->result, (ZoomResult{n("A"), false, true, true}));
  // An explicit true is not a toggle. The first call zooms and the repeated one reports no change
  // and keeps the revision.
  ASSERT_TRUE(f.s->ZoomBlock({}, {}, true));
  uint64_t rev = f.s->currentViewRevision();
  z = f.s->ZoomBlock({}, {}, true);
  EXPECT_FALSE(z->result.Changed);
  EXPECT_EQ(z->revision, rev);
  // Focus in a floating layer keeps the tiled zoom; the view tells them apart.
  ASSERT_TRUE(f.s->NewLayer(layout::New(n("F")), 0.5, 0.5, 0.3, 0.3, {WithLayerFocus()}));
  auto v = f.s->View();
  EXPECT_EQ(v.Windows[0].TiledZoomedBlockID, n("A"));
  EXPECT_TRUE(v.Windows[0].ZoomedBlockID.IsZero());
  // A floating zoom ends when focus moves on.
  ASSERT_TRUE(f.s->ZoomBlock({}, {}, true));
  EXPECT_EQ(f.s->View().Windows[0].ZoomedBlockID, n("F"));
  ASSERT_TRUE(f.s->FocusBlock(n("A")));
  v = f.s->View();
  // The tiled zoom of A was kept all along, so it shows again as soon as focus returns to A,
  // without another zoom call.
  EXPECT_TRUE(v.Windows[0].ZoomedBlockID == n("A"));
  EXPECT_EQ(w->snapshot().floatingZoom, BlockID());
  // Another tiled pane ends the tiled zoom.
  ASSERT_TRUE(f.s->FocusBlock(n("B")));
  EXPECT_TRUE(f.s->View().Windows[0].TiledZoomedBlockID.IsZero());

  // A block in another window: its window becomes active and it is zoomed.
  auto w2 = f.window({n("C")}, {WithWindowFocus(false)});
  z = f.s->ZoomBlock(n("C"), {}, std::nullopt);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->result.Zoomed);
  EXPECT_EQ(f.s->FocusedWindow(), w2);
  // Giving both is refused even though C really is in that window, so the two arguments never have
  // to be reconciled.
  EXPECT_EQ(msg(f.s->ZoomBlock(n("C"), w2->ID(), std::nullopt).error()),
            "block_id and window_id are mutually exclusive");
  EXPECT_TRUE(base::Is(f.s->ZoomBlock({}, apitypes::NewWindowID(), std::nullopt).error(), ErrWindowNotFound));
}

// ---------------------------------------------------------------- floating layers

TEST(Layers, StackingExamples) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("T")});
  std::map<LayerID, std::string> names;
  LayerID ids[3];
  for (int i = 0; i < 3; i++) {
    std::string name(1, char('A' + i));
    // Floating layers start out in order of creation, each new one on top of those before it.
    auto r = f.s->NewLayer(layout::New(n("b" + name)), 0.1, 0.1, 0.2, 0.2);
    ASSERT_TRUE(r.has_value());
    ids[i] = r->layerID;
    names[r->layerID] = name;
  }
  // Writes the floating layers from bottom to top, so the last letter is the layer in front.
  auto order = [&] {
    std::string out;
    for (const auto& id : floatingIDs(*w)) out += names[id];
    return out;
  };
  // Raising A, B and C to the top in turn gives ABC from any starting order. From CAB the steps
  // are CBA, CAB and ABC.
  auto reset = [&] {
    for (auto id : ids) ASSERT_TRUE(f.s->RaiseLayer(id, {}));
  };
  // Starting from ABC, raising A relative to B puts it just above B, giving BAC, and lowering C
  // relative to A puts it just below A, giving CAB. Without a relative layer the move goes to the
  // very top or bottom. A layer that is already in place reports no change.
  struct Case {
    bool raise;
    int layer, relative;  // relative -1: none
    std::string want;
    bool changed;
  } cases[] = {
      {true, 0, 1, "BAC", true},  {false, 2, 0, "CAB", true}, {true, 1, 0, "ABC", false},
      {true, 2, -1, "ABC", false}, {false, 0, -1, "ABC", false}, {true, 0, -1, "BCA", true},
      {false, 2, -1, "CAB", true},
  };
  for (const auto& c : cases) {
    reset();
    // An assertion failing inside the reset lambda leaves only the lambda, so the starting order
    // is asserted once more in the test body.
    ASSERT_EQ(order(), "ABC");
    // Read after the reset, whose own raises can add revisions.
    uint64_t before = f.s->currentViewRevision();
    EventLog log(*f.s);
    LayerID rel = c.relative < 0 ? LayerID() : ids[c.relative];
    auto r = c.raise ? f.s->RaiseLayer(ids[c.layer], rel) : f.s->LowerLayer(ids[c.layer], rel);
    ASSERT_TRUE(r.has_value()) << msg(r.error());
    EXPECT_EQ(order(), c.want);
    EXPECT_EQ(*r, before + (c.changed ? 1 : 0)) << c.want;
    EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), c.changed ? 1 : 0);
  }
  auto other = f.window({n("O")});
  // No window is named, so the layer goes into the active window, which is the one just opened.
  ASSERT_TRUE(f.s->NewLayer(layout::New(n("bO")), 0.1, 0.1, 0.2, 0.2));
  LayerID foreign = floatingIDs(*other)[0];
  // Each unusable relative layer has its own message: one in another window, a tiled one, and the
  // layer itself.
  EXPECT_EQ(msg(f.s->RaiseLayer(ids[0], foreign).error()),
            "relative layer " + foreign.String() + " is not in the same window as layer " + ids[0].String());
  EXPECT_EQ(msg(f.s->RaiseLayer(ids[0], tiledLayerID(*w)).error()),
            "relative layer " + tiledLayerID(*w).String() + " is a tiled layer, not a floating layer");
  EXPECT_EQ(msg(f.s->RaiseLayer(ids[0], ids[0]).error()), "relative_layer_id must identify a different layer");
  EXPECT_EQ(msg(f.s->LowerLayer(tiledLayerID(*w), {}).error()),
            "cannot raise or lower tiled layer " + tiledLayerID(*w).String());
  LayerID unknown = apitypes::NewLayerID();
  EXPECT_EQ(msg(f.s->RaiseLayer(unknown, {}).error()), "layer " + unknown.String() + " not found");
  EXPECT_EQ(msg(f.s->RaiseLayer({}, {}).error()), "layer_id is required");
}

TEST(Layers, ResizeAndStates) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A")});
  auto l = f.s->NewLayer(layout::New(n("F")), 0.1, 0.1, 0.2, 0.2, {WithLayerFocus()});
  ASSERT_TRUE(l.has_value());
  uint64_t rev = f.s->currentViewRevision();
  // Bounds equal to the present ones change nothing, so the revision stays.
  EXPECT_EQ(*f.s->ResizeLayer(0.1, 0.1, 0.2, 0.2, l->layerID), rev);
  // The position alone is valid, but 0.5 + 0.6 = 1.1 runs past the right edge of the unit square.
  EXPECT_EQ(msg(f.s->ResizeLayer(0.5, 0, 0.6, 0.5, l->layerID).error()),
            "bounds must be a finite normalized rectangle with positive size contained within the unit square");
  EXPECT_EQ(*f.s->ResizeLayer(0.2, 0.1, 0.2, 0.2, l->layerID), rev + 1);
  EXPECT_EQ(msg(f.s->ResizeLayer(0, 0, 1, 1, tiledLayerID(*w)).error()),
            "cannot resize tiled layer " + tiledLayerID(*w).String());

  // Minimizing the focused layer sends focus to the tiled layer.
  EXPECT_EQ(n.focused(*w), "F");
  rev = f.s->currentViewRevision();
  // Hiding the layer and moving the focus out of it make up one change, so no view shows focus
  // inside a minimized layer.
  EXPECT_EQ(*f.s->SetLayerState("minimized", false, l->layerID), rev + 1);
  EXPECT_EQ(n.focused(*w), "A");
  EXPECT_EQ(n.shape(*w), "A | [F]m");
  EXPECT_EQ(viewJSON(*f.s).find("\"state\":\"minimized\"") != std::string::npos, true);
  // Normal with focus: shown, raised, focused, its window active, one revision.
  auto w2 = f.window({n("B")});
  // The layer goes into w although w2 is active, and it lands above F. The next call therefore has
  // to raise F as well as show it.
  ASSERT_TRUE(f.s->NewLayer(layout::New(n("G")), 0.1, 0.1, 0.2, 0.2, {WithLayerWindow(w->ID())}));
  rev = f.s->currentViewRevision();
  EXPECT_EQ(*f.s->SetLayerState("normal", true, l->layerID), rev + 1);
  EXPECT_EQ(f.s->FocusedWindow(), w);
  EXPECT_EQ(n.focused(*w), "F");
  EXPECT_EQ(n.shape(*w), "A | [G] | [F]");
  // The tiled layer: normal is accepted and does nothing; minimized fails.
  rev = f.s->currentViewRevision();
  // Asking for the state the tiled layer already has is no error, just a call without effect.
  EXPECT_EQ(*f.s->SetLayerState("normal", false, tiledLayerID(*w)), rev);
  EXPECT_EQ(msg(f.s->SetLayerState("minimized", false, tiledLayerID(*w)).error()),
            "cannot change tiled layer state " + tiledLayerID(*w).String());
  EXPECT_EQ(msg(f.s->SetLayerState("hidden", false, l->layerID).error()), "unknown layer state \"hidden\"");
  // The two wishes contradict each other, since focus may not rest in a minimized layer, so the
  // call is refused before anything is hidden.
  EXPECT_EQ(msg(f.s->SetLayerState("minimized", true, l->layerID).error()),
            "cannot focus layer " + l->layerID.String() + " while minimizing it");

  // The last visible panes cannot be minimized.
  Fixture g;
  Named m{g};
  auto only = g.window({m("X")});
  // Floating the only pane empties the tiled layer but keeps the window open. Minimizing that
  // floating layer would then leave no visible pane to take the focus.
  auto fl = g.s->FloatBlock(0.1, 0.1, 0.5, 0.5, m("X"));
  ASSERT_TRUE(fl.has_value()) << msg(fl.error());
  EXPECT_EQ(m.shape(*only), "empty | [X]");
  auto refused = g.s->SetLayerState("minimized", false, fl->layerID);
  EXPECT_EQ(msg(refused.error()), "cannot minimize layer " + fl->layerID.String() + ": it has the window's last visible panes");
  EXPECT_EQ(m.shape(*only), "empty | [X]");
}

TEST(Layers, CloseLayerFocusAndWindow) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  auto l1 = f.s->NewLayer(layout::New(n("F")), 0.1, 0.1, 0.2, 0.2, {WithLayerFocus()});
  auto l2 = f.s->NewLayer(layout::New(n("G")), 0.1, 0.1, 0.2, 0.2, {WithLayerFocus()});
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(n.focused(*w), "G");
  // History names B: it wins over the most recent layer.
  EventLog log(*f.s);
  // F is in the layer focused just before G, so it would be next by recency. Ending at B shows
  // that the caller's history is asked first.
  ASSERT_TRUE(f.s->CloseLayer({WithCloseFocusHistory({{w->ID(), n("B")}})}, l2->layerID));
  EXPECT_EQ(n.focused(*w), "B");
  auto types = log.types();
  ASSERT_GE(types.size(), 2u);
  // The closing of the block is published before the view change, and the view change comes last.
  EXPECT_EQ(types[0], "block_closed");
  EXPECT_EQ(types.back(), "session_view_changed");
  EXPECT_TRUE(f.s->GetBlock(n("G")) == nullptr);
  // Without history: the most recently focused other visible layer.
  ASSERT_TRUE(f.s->FocusBlock(n("A")));
  ASSERT_TRUE(f.s->FocusBlock(n("F")));
  ASSERT_TRUE(f.s->CloseLayer({}, l1->layerID));
  EXPECT_EQ(n.focused(*w), "A");
  EXPECT_EQ(msg(f.s->CloseLayer({}, tiledLayerID(*w)).error()), "cannot close tiled layer " + tiledLayerID(*w).String());

  // The only layer of a window whose tiled layer is empty: the window closes,
  // and the caller's history chooses the next active window.
  auto w2 = f.window({n("C")});
  auto w3 = f.window({n("X")});
  auto fl = f.s->FloatBlock(0.1, 0.1, 0.5, 0.5, n("X"));
  ASSERT_TRUE(fl.has_value());
  log.clear();
  // The window w2 was active more recently than w. The history names a block in w, so w becomes
  // active when w3 closes.
  ASSERT_TRUE(f.s->CloseLayer({WithCloseFocusHistory({{w->ID(), n("A")}})}, fl->layerID));
  EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
  EXPECT_EQ(f.s->Windows().size(), 2u);
  EXPECT_EQ(f.s->FocusedWindow(), w);
}

// ---------------------------------------------------------------- moves

TEST(Moves, Table) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, Named&)> run;
  } cases[] = {
      {"beside its own sibling",
       [](Fixture& f, Named& n) {
         auto w = f.window({n("A"), n("B"), n("C")});  // H(A,H(B,C))
         windowSnapshot snap = w->snapshot();
         const auto* t = snap.layout.Layer(0)->Tiled;
         // Follows the root's right child to the split holding B and C and keeps its public ID, to
         // be compared with the IDs the move reports.
         SplitID inner = snap.splitIDs.at(std::get<layout::Split>(t->Get(std::get<layout::Split>(t->Get(0)).Right)).ID);
         uint64_t before = f.s->currentViewRevision();
         auto r = f.s->MoveBlock({WithMoveBlockDirection(SplitDirection::vertical)}, n("C"), n("B"));
         ASSERT_TRUE(r.has_value()) << msg(r.error());
         EXPECT_EQ(r->revision, before + 1);
         // Taking C out leaves its old split with a single child, so that split goes away, and
         // placing C beside B makes a new one. The same two blocks are paired again, but the split
         // between them has a new ID.
         EXPECT_EQ(r->result.RemovedSplitID, inner);
         EXPECT_FALSE(r->result.CreatedSplitID.IsZero());
         EXPECT_NE(r->result.CreatedSplitID, inner);
         EXPECT_EQ(n.shape(*w), "H(A,V(B,C))");
       }},
      {"the only pane of a floating layer",
       [](Fixture& f, Named& n) {
         auto w = f.window({n("A")});
         ASSERT_TRUE(f.s->NewLayer(layout::New(n("F")), 0.1, 0.1, 0.2, 0.2));
         auto r = f.s->MoveBlock({}, n("F"), n("A"));
         ASSERT_TRUE(r.has_value()) << msg(r.error());
         // F was alone in its layer, so no split is lost by taking it out. The emptied floating
         // layer disappears, and its public ID goes with it.
         EXPECT_TRUE(r->result.RemovedSplitID.IsZero());
         EXPECT_EQ(n.shape(*w), "H(A,F)");
         EXPECT_EQ(w->snapshot().layerIDs.size(), 1u);
       }},
      {"the last pane closes its window",
       [](Fixture& f, Named& n) {
         auto w1 = f.window({n("A")});
         auto w2 = f.window({n("B")}, {WithWindowFocus(false)});
         EventLog log(*f.s);
         auto r = f.s->MoveBlock({}, n("A"), n("B"));
         ASSERT_TRUE(r.has_value()) << msg(r.error());
         EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
         EXPECT_EQ(f.s->Windows().size(), 1u);
         EXPECT_EQ(f.s->FocusedWindow(), w2);
         EXPECT_EQ(n.focused(*w2), "A");
         // The test's shared_ptr keeps the window object alive after the session has dropped it,
         // so its closing flag can still be read.
         EXPECT_TRUE(w1->closing());
       }},
      {"a focused block carries focus across windows",
       [](Fixture& f, Named& n) {
         auto w1 = f.window({n("A"), n("B"), n("C")});
         auto w2 = f.window({n("D")}, {WithWindowFocus(false)});
         ASSERT_TRUE(f.s->FocusBlock(n("B")));
         ASSERT_TRUE(f.s->MoveBlock({}, n("B"), n("D")));
         // The window B left needs a new focus and settles on A, while B stays focused in the
         // window it has entered.
         EXPECT_EQ(n.focused(*w1), "A");
         EXPECT_EQ(n.focused(*w2), "B");
         EXPECT_EQ(f.s->FocusedWindow(), w2);
         // An unfocused block moves without touching focus.
         ASSERT_TRUE(f.s->MoveBlock({}, n("C"), n("D")));
         EXPECT_EQ(n.focused(*w2), "B");
         EXPECT_EQ(n.focused(*w1), "A");
         EXPECT_EQ(f.s->FocusedWindow(), w2);
       }},
      {"a detached block",
       [](Fixture& f, Named& n) {
         auto w1 = f.window({n("A")});
         auto w2 = f.window({n("B")}, {WithWindowFocus(false)});
         BlockID d = n("D");
         auto r = f.s->MoveBlock({WithMoveBlockSide(Side::before), WithMoveBlockRatio(0.3)}, d, n("B"));
         ASSERT_TRUE(r.has_value()) << msg(r.error());
         // A detached block leaves no layout behind, so there is no split to report as removed.
         EXPECT_TRUE(r->result.RemovedSplitID.IsZero());
         EXPECT_EQ(n.shape(*w2), "H(D,B)");
         EXPECT_EQ(std::get<layout::Split>(w2->snapshot().layout.Layer(0)->Tiled->Get(0)).Ratio, 0.3);
         // Placing a detached block touches neither the focus inside the target window nor the
         // choice of active window.
         EXPECT_EQ(n.focused(*w2), "B");
         EXPECT_EQ(f.s->FocusedWindow(), w1);
         EXPECT_EQ(SessionTestAccess::Placement(*f.s->GetBlock(d)), blockPlacementState::placed);
       }},
      {"a detached block whose anchor closes mid-call stays detached",
       [](Fixture& f, Named& n) {
         f.window({n("A"), n("B")});
         BlockID d = n("D");
         ArrangeTestAccess::SetBeforeCommit(*f.s, [&](std::string_view) { ASSERT_TRUE(f.s->CloseBlock(n("B"))); });
         auto r = f.s->MoveBlock({}, d, n("B"));
         ArrangeTestAccess::SetBeforeCommit(*f.s, nullptr);
         // The anchor is found when the call starts and gone at its commit. The error says that
         // the placement changed, not that the block is unknown, and the moved block is still
         // free.
         EXPECT_TRUE(base::Is(r.error(), ErrPlacementChanged)) << msg(r.error());
         EXPECT_EQ(SessionTestAccess::Placement(*f.s->GetBlock(d)), blockPlacementState::detached);
       }},
      {"the pane limit refuses another window, never the same one",
       [](Fixture& f, Named& n) {
         auto w1 = f.window({n("A"), n("B")});
         auto w2 = f.window({n("C"), n("D")});
         // Both windows are exactly full. Moving A into w2 would give it 3 panes and is refused,
         // while moving D within w2 takes one out and puts one in, so the count stays at 2.
         ArrangeTestAccess::SetMaxPanes(*w2, 2);
         ArrangeTestAccess::SetMaxPanes(*w1, 2);
         std::string json = viewJSON(*f.s);
         auto r = f.s->MoveBlock({}, n("A"), n("C"));
         EXPECT_TRUE(base::Is(r.error(), ErrLimitReached)) << msg(r.error());
         EXPECT_EQ(viewJSON(*f.s), json);
         ASSERT_TRUE(f.s->MoveBlock({}, n("D"), n("C")));
       }},
      {"argument errors",
       [](Fixture& f, Named& n) {
         f.window({n("A"), n("B")});
         EXPECT_EQ(msg(f.s->MoveBlock({}, {}, n("A")).error()), "block_id is required");
         EXPECT_EQ(msg(f.s->MoveBlock({}, n("A"), {}).error()), "anchor_block_id is required");
         EXPECT_EQ(msg(f.s->MoveBlock({}, n("A"), n("A")).error()), "block_id and anchor_block_id must differ");
         EXPECT_EQ(msg(f.s->MoveBlock({WithMoveBlockRatio(1.5)}, n("A"), n("B")).error()),
                   "split ratio must be greater than 0 and less than 1");
         // The anchor exists in no window, so there is nothing to place A beside.
         EXPECT_TRUE(base::Is(f.s->MoveBlock({}, n("A"), n("Z")).error(), ErrBlockNotFound));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own session, so windows, focus and limits of one case cannot influence
    // the next.
    Fixture f;
    Named n{f};
    c.run(f, n);
  }
}

TEST(Moves, FloatAndSwap) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  auto fl = f.s->FloatBlock(0.1, 0.1, 0.3, 0.3, n("A"));
  ASSERT_TRUE(fl.has_value()) << msg(fl.error());
  EXPECT_EQ(n.shape(*w), "B | [A]");
  // A had the focus in the tiled layer and takes it along into its new floating layer.
  EXPECT_EQ(n.focused(*w), "A");
  EXPECT_EQ(msg(f.s->FloatBlock(0.1, 0.1, 0.3, 0.3, n("A")).error()),
            "block " + n("A").String() + " is already in floating layer " + fl->layerID.String());
  // Floating an unfocused block keeps focus where it was.
  auto w2 = f.window({n("C"), n("D")});
  ASSERT_TRUE(f.s->FloatBlock(0.1, 0.1, 0.3, 0.3, n("D")));
  EXPECT_EQ(n.focused(*w2), "C");
  EXPECT_EQ(msg(f.s->FloatBlock(0.5, 0.5, 0.6, 0.3, n("C")).error()),
            "bounds must be a finite normalized rectangle with positive size contained within the unit square");

  // Swapping the active window's focused block with one of another window.
  EXPECT_EQ(f.s->FocusedWindow(), w2);
  uint64_t before = f.s->currentViewRevision();
  // C leaves w2 for the place of B in w, and B takes C's place. C carries the focus with it, so w
  // becomes active and focuses C, and w2 keeps its focus on the spot C left, which now holds B.
  ASSERT_TRUE(f.s->SwapBlocks(n("C"), n("B")));
  EXPECT_EQ(f.s->currentViewRevision(), before + 1);
  EXPECT_EQ(f.s->FocusedWindow(), w);
  EXPECT_EQ(n.focused(*w), "C");
  EXPECT_EQ(n.shape(*w), "C | [A]");
  EXPECT_EQ(n.focused(*w2), "B");
  // Two unfocused blocks: no focus moves, one revision.
  before = f.s->currentViewRevision();
  ASSERT_TRUE(f.s->SwapBlocks(n("A"), n("D")));
  EXPECT_EQ(f.s->currentViewRevision(), before + 1);
  EXPECT_EQ(n.focused(*w), "C");
  BlockID detached = n("E");
  // A swap needs two places to exchange, so a detached block is refused.
  EXPECT_EQ(msg(f.s->SwapBlocks(n("A"), detached).error()), "block " + detached.String() + " not found in any window");
  EXPECT_EQ(msg(f.s->SwapBlocks(n("A"), n("A")).error()), "block_id and other_block_id must differ");
}

// ---------------------------------------------------------------- the view

TEST(View, RectanglesLayersAndOmissions) {
  Fixture f;
  Named n{f};
  // A session without windows leaves both keys out instead of writing a zero ID or an empty list.
  auto empty = viewJSON(*f.s);
  EXPECT_EQ(empty.find("active_window_id"), std::string::npos);
  EXPECT_EQ(empty.find("windows"), std::string::npos);
  auto t = layout::New(n("A"));
  t.SplitAt(0, SplitDirection::horizontal, layout::New(n("B")), 0.25);
  auto r = f.s->NewWindow(t);
  ASSERT_TRUE(r.has_value());
  auto ft = layout::New(n("C"));
  ft.SplitAt(0, SplitDirection::horizontal, layout::New(n("D")), 0.25);
  ASSERT_TRUE(f.s->NewLayer(ft, 0.5, 0.5, 0.5, 0.5));
  auto v = f.s->View();
  const auto& layers = v.Windows.at(0).Layers;
  ASSERT_EQ(layers.size(), 2u);
  const auto& tiled = *layers[0].Layout;
  EXPECT_EQ(tiled.Split->Before.Rect, (apitypes::NormalizedRect{0, 0, 0.25, 1}));
  EXPECT_EQ(tiled.Split->After.Rect, (apitypes::NormalizedRect{0.25, 0, 0.75, 1}));
  // Rectangles in a floating layer are given in window coordinates, not relative to the layer. The
  // layer starts at 0.5 and is 0.5 wide, so a ratio of 0.25 makes the first pane 0.25 * 0.5 =
  // 0.125 wide, at the layer's full height of 0.5.
  EXPECT_EQ(layers[1].Layout->Split->Before.Rect, (apitypes::NormalizedRect{0.5, 0.5, 0.125, 0.5}));
  EXPECT_EQ(layers[1].Kind, apitypes::LayerKindFloating);
  std::string json = viewJSON(*f.s);
  EXPECT_NE(json.find("\"bounds\":[0.5,0.5,0.5,0.5]"), std::string::npos) << json;
  // A normal layer is written without a state, and no owner key appears for these layers. The
  // state is written once a layer is minimized.
  EXPECT_EQ(json.find("\"owner\""), std::string::npos);
  EXPECT_EQ(json.find("\"state\""), std::string::npos);
  // The same state must give the same text, since other tests compare such strings to show that a
  // refused call changed nothing.
  EXPECT_EQ(viewJSON(*f.s), json);
  // An emptied tiled layer: null layout and no blocks.
  ASSERT_TRUE(f.s->FloatBlock(0, 0, 0.5, 0.5, n("A")));
  ASSERT_TRUE(f.s->FloatBlock(0, 0, 0.5, 0.5, n("B")));
  json = viewJSON(*f.s);
  // The emptied layer keeps its kind and bounds, with an explicit null and an empty array rather
  // than missing keys.
  EXPECT_NE(json.find("\"kind\":\"tiled\",\"bounds\":[0,0,1,1],\"layout\":null,\"blocks\":[]"), std::string::npos)
      << json;
}

// ---------------------------------------------------------------- mended faults

TEST(Mend, APublicLayerIDWithoutALayoutLayerIsAnInternalError) {
  Fixture f;
  Named n{f};
  auto w = f.window({n("A")});
  // Gives the window a public ID for layer 77, which its layout does not have, so the lookup of
  // the ID succeeds and the step to the layout fails.
  LayerID planted = ArrangeTestAccess::PlantLayerID(*w, 77);
  std::string json = viewJSON(*f.s);
  uint64_t rev = f.s->currentViewRevision();
  int64_t before = f.s->internalErrors();
  // The broken mapping must come back as an error, be counted once and leave the view and revision
  // alone, rather than being used to reach a layer that is not there.
  auto r = f.s->ResizeLayer(0.1, 0.1, 0.2, 0.2, planted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(msg(r.error()), "internal error: session: public layer ID has no layout layer");
  EXPECT_EQ(f.s->internalErrors(), before + 1);
  EXPECT_EQ(f.s->currentViewRevision(), rev);
  EXPECT_EQ(viewJSON(*f.s), json);
}

// A block whose Close waits until the test lets it go.
class HangingBlock final : public blk::Block {
 public:
  explicit HangingBlock(std::shared_ptr<base::Signal> release) : release_(std::move(release)) {}
  base::Error Close() override {
    // Announces that Close has been entered before it starts to wait, so the test can act at a
    // moment when the close is known to be under way.
    closing.Close();
    release_->Wait();
    return {};
  }
  std::optional<action::Action> Event(const event::Event&) override { return std::nullopt; }
  base::Error Snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS&) override { return ctx.Err(); }
  base::Signal closing;

 private:
  std::shared_ptr<base::Signal> release_;
};

// All its blocks share one release signal, so closing that signal once lets every pending and
// later Close finish. The list of made blocks gives the test a way to reach the one it wants to
// watch.
class HangingCreator final : public blk::Creator {
 public:
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    auto b = std::make_shared<HangingBlock>(release);
    std::lock_guard g(mu);
    made.push_back(b);
    return std::shared_ptr<blk::Block>(b);
  }
  blk::CreatorInfo Describe() override { return {"Hanging", "Blocks whose close hangs.", ""}; }
  blk::api::Descriptor DescribeAPI() override { return {}; }
  blk::Flavors Flavors() override {
    blk::Flavors out;
    // The flavor's key is the last part of the name used to create a block: the creator is
    // registered as com.example.hang, so this one is com.example.hang.shell.
    out.emplace("shell", blk::Flavor{"Hang", "A hanging block.", nullptr});
    return out;
  }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context& ctx, std::string_view f,
                                                    const blk::Options& o, ::sdk::fsx::ReadFS*) override {
    return Create(ctx, f, o);
  }
  std::shared_ptr<base::Signal> release = std::make_shared<base::Signal>();
  std::mutex mu;
  std::vector<std::shared_ptr<HangingBlock>> made;
};

TEST(Mend, SessionCloseWaitsForALayerCloseWhoseBlockHangs) {
  auto creator = std::make_shared<HangingCreator>();
  auto made = Session::New({WithCreators({{"com.example.hang", creator}})});
  ASSERT_TRUE(made.has_value());
  auto s = *made;
  auto a = s->NewBlock(base::Background(), "com.example.hang.shell");
  auto b = s->NewBlock(base::Background(), "com.example.hang.shell");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(s->NewWindow(layout::New(a->id)));
  auto l = s->NewLayer(layout::New(b->id), 0.1, 0.1, 0.2, 0.2);
  ASSERT_TRUE(l.has_value());
  std::thread layerClose([&] { EXPECT_TRUE(s->CloseLayer({}, l->layerID)); });
  // Index 1 is the floating layer's block, as the second one created. The list is read without its
  // mutex because both creations have returned. Waiting here makes sure the layer's close is
  // inside the block before the session starts to close.
  creator->made.at(1)->closing.Wait();
  std::atomic<bool> closed{false};
  std::thread sessionClose([&] {
    s->Close();
    // Set after Close has returned, so a false value means that the session is still waiting.
    closed = true;
  });
  // Gives a session close that does not wait the time to finish and be noticed. On a slow machine
  // the pause may be too short to catch it, but it cannot make a waiting close look finished.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  // Lets the layer's close go on, and also the close of the tiled block, which waits for the same
  // signal.
  creator->release->Close();
  sessionClose.join();
  layerClose.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace internal::session::testing
