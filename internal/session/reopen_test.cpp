// Undone pane and tab closes land where they were; windows move within the
// tab order.
#include <thread>

#include <gtest/gtest.h>

#include "internal/session/arrange_test_helpers.h"

namespace internal::session::testing {
namespace {

// Splits the only pane, at handle 0, so a is the first half and b the second.
layout::Tiled<BlockID> pair(layout::SplitDirection d, BlockID a, BlockID b, double ratio = 0.5) {
  auto t = layout::New(a);
  t.SplitAt(0, d, layout::New(b), ratio);
  return t;
}

// Unlike Fixture::window, this lets a test choose the direction and ratio of the splits. A failure
// is recorded and gives a null window.
std::shared_ptr<Window> windowOf(Fixture& f, layout::Tiled<BlockID> t, std::vector<WindowOption> opts = {}) {
  auto r = f.s->NewWindow(t, std::move(opts));
  EXPECT_TRUE(r) << msg(r.error());
  return r ? r->window : nullptr;
}

// Meant for a window with a single split. Without one it gives a zero ID, and with several just
// the first in the map.
SplitID onlySplitID(const Window& w) {
  auto snap = w.snapshot();
  return snap.splitIDs.empty() ? SplitID() : snap.splitIDs.begin()->second;
}

std::vector<WindowID> order(const Session& s) {
  std::vector<WindowID> out;
  for (const auto& w : s.Windows()) out.push_back(w->ID());
  return out;
}

// Gives -1 for a window that is not in the list, which the tests use to see that a close took it
// out.
int indexOf(const Session& s, const WindowID& id) {
  auto ws = s.Windows();
  for (size_t i = 0; i < ws.size(); i++) {
    if (ws[i]->ID() == id) return int(i);
  }
  return -1;
}

// The two cases differ in direction, in the side closed and in the ratio, so a reopen that put the
// pane on a fixed side or turned the ratio round would fail at least one of them.
TEST(UndoPane, ComesBackBesideItsSiblingWithTheSplitAsItWas) {
  struct Case {
    const char* name;
    layout::SplitDirection d;
    bool closeSecond;
    double ratio;
  } cases[] = {
      {"right half of a vertical split", layout::SplitDirection::vertical, true, 0.3},
      {"left half of a horizontal split", layout::SplitDirection::horizontal, false, 0.7},
  };
  for (const auto& c : cases) {
    UndoFixture u;
    Fixture& f = *u.f;
    Named n{f};
    BlockID a = n("A"), b = n("B");
    auto w = windowOf(f, pair(c.d, a, b, c.ratio));
    // Read before the close, because the split disappears along with one of its halves.
    SplitID split = onlySplitID(*w);
    std::string before = n.shape(*w);
    BlockID gone = c.closeSecond ? b : a;
    ASSERT_TRUE(f.s->CloseBlock(gone, {WithCloseUndo(u.a)})) << c.name;
    EXPECT_EQ(n.shape(*w), c.closeSecond ? "A" : "B") << c.name;
    auto landing = u.stack(u.a)->Undo();
    ASSERT_TRUE(landing) << c.name << ": " << msg(landing.error());
    EXPECT_EQ(n.shape(*w), before) << c.name;
    EXPECT_EQ(onlySplitID(*w), split) << c.name;
    auto snap = w->snapshot();
    // Handle 0 is the root of the tiled tree, which must be the split again and not a single pane.
    const auto& s = std::get<layout::Split>(snap.layout.Layer(0)->Tiled->Get(0));
    EXPECT_DOUBLE_EQ(s.Ratio, c.ratio) << c.name;
    EXPECT_EQ(s.Direction, c.d) << c.name;
    EXPECT_EQ(landing->Place, (FocusPlace{w->ID(), gone})) << c.name;
    // The block now belongs to the client whose stack undid the close.
    EXPECT_EQ(f.s->GetBlock(gone)->Owner(), u.a) << c.name;
  }
}

// Closing A leaves the split of B and C as the whole tree. Putting A back beside B or C alone
// would give another shape, so the saved sibling has to be the split.
TEST(UndoPane, ASiblingThatIsASplitIsTheAnchor) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  BlockID a = n("A"), b = n("B"), c = n("C");
  auto t = layout::New(a);
  t.SplitAt(0, layout::SplitDirection::horizontal, pair(layout::SplitDirection::vertical, b, c), 0.4);
  auto w = windowOf(f, t);
  auto ids = w->snapshot().splitIDs;
  ASSERT_TRUE(f.s->CloseBlock(a, {WithCloseUndo(u.a)}));
  EXPECT_EQ(n.shape(*w), "V(B,C)");
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(n.shape(*w), "H(A,V(B,C))");
  // Only the saved IDs are compared, sorted, because the layout may number a split differently
  // when it is made again.
  std::vector<SplitID> before, after;
  for (auto& [k, v] : ids) before.push_back(v);
  for (auto& [k, v] : w->snapshot().splitIDs) after.push_back(v);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(n.focused(*w), "A");
}

// The window still had B when A closed, so A's entry holds a sibling and no window to make again.
// Closing B then removes both the sibling and the window, which leaves the fallback as the way
// back.
TEST(UndoPane, WithBothHalvesClosedItOpensANewWindowAtTheEnd) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  BlockID a = n("A"), b = n("B"), x = n("X");
  auto w = windowOf(f, pair(layout::SplitDirection::horizontal, a, b));
  f.window({x});
  ASSERT_TRUE(f.s->CloseBlock(a, {WithCloseUndo(u.a)}));
  ASSERT_TRUE(f.s->CloseBlock(b));
  EXPECT_EQ(f.s->GetWindow(w->ID()), nullptr);
  auto landing = u.stack(u.a)->Undo();
  ASSERT_TRUE(landing) << msg(landing.error());
  auto ws = f.s->Windows();
  ASSERT_EQ(ws.size(), 2u);
  // The fallback passes a zero window ID, so the old one must not return, and the label is the
  // default for the new ID.
  EXPECT_NE(ws[1]->ID(), w->ID());
  EXPECT_EQ(n.shape(*ws[1]), "A");
  EXPECT_EQ(ws[1]->GetLabel(), defaultWindowLabel(ws[1]->ID()));
  EXPECT_EQ(landing->Place, (FocusPlace{ws[1]->ID(), a}));
  EXPECT_EQ(f.s->FocusedWindow(), ws[1]);
}

// The window stands in the middle of three, so index 1 cannot be mistaken for a return to the
// front or the end.
TEST(UndoPane, ALastPaneRecreatesItsWindowWhereItWas) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A")});
  auto w = f.window({n("X")}, {WithLabel("logs")});
  f.window({n("C")});
  const WindowID id = w->ID();
  // The tiled layer's ID is saved with the window and must survive the rebuilding as well.
  const LayerID tiled = tiledLayerID(*w);
  ASSERT_TRUE(f.s->CloseBlock(n("X"), {WithCloseUndo(u.a)}));
  EXPECT_EQ(indexOf(*f.s, id), -1);
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(indexOf(*f.s, id), 1);
  auto back = f.s->GetWindow(id);
  EXPECT_EQ(back->GetLabel(), Label("logs"));
  EXPECT_EQ(tiledLayerID(*back), tiled);
  EXPECT_EQ(f.s->FocusedWindow(), back);
}

TEST(UndoPane, AFloatingLayerComesBackInItsPlaceShown) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  auto w = f.window({n("A")});
  // Filled in the order B, C, D, so layers[1] is C, the one with a neighbour on each side.
  std::vector<LayerID> layers;
  for (const char* name : {"B", "C", "D"}) {
    auto r = f.s->NewLayer(layout::New(n(name)), 0.1, 0.1, 0.5, 0.5, {WithLayerWindow(w->ID())});
    ASSERT_TRUE(r) << msg(r.error());
    layers.push_back(r->layerID);
  }
  ASSERT_TRUE(f.s->SetLayerState("minimized", false, layers[1]));
  // Gives C a rect of its own, so that finding it again later cannot be due to the values the
  // three layers were made with.
  ASSERT_TRUE(f.s->ResizeLayer(0.2, 0.3, 0.4, 0.5, layers[1]));
  ASSERT_TRUE(f.s->CloseBlock(n("C"), {WithCloseUndo(u.a)}));
  EXPECT_EQ(floatingIDs(*w), (std::vector<LayerID>{layers[0], layers[2]}));
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(floatingIDs(*w), layers);
  // C was minimized when it closed, yet it comes back shown, since it takes the focus.
  EXPECT_EQ(ArrangeTestAccess::LayerStateOf(*w, layers[1]), layout::LayerState::normal);
  auto snap = w->snapshot();
  // The layout knows layers by its own numbers, so the saved ID is first traced back to one.
  auto internal = std::find_if(snap.layerIDs.begin(), snap.layerIDs.end(),
                               [&](const auto& e) { return e.second == layers[1]; });
  ASSERT_NE(internal, snap.layerIDs.end());
  EXPECT_EQ(snap.layout.Layer(internal->first)->Rect, (layout::FloatingRect{0.2, 0.3, 0.4, 0.5}));
  EXPECT_EQ(n.focused(*w), "C");
}

// C's entry names B below it and D above it, and both are closed before the undo. E is the layer
// that remains to compare with: C must end up after it in the list.
TEST(UndoPane, WithBothNeighboursGoneAFloatingLayerEndsAtTheFront) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  auto w = f.window({n("A")});
  std::vector<LayerID> layers;
  for (const char* name : {"B", "C", "D"}) {
    auto r = f.s->NewLayer(layout::New(n(name)), 0.1, 0.1, 0.5, 0.5, {WithLayerWindow(w->ID())});
    ASSERT_TRUE(r);
    layers.push_back(r->layerID);
  }
  auto e = f.s->NewLayer(layout::New(n("E")), 0.1, 0.1, 0.5, 0.5, {WithLayerWindow(w->ID())});
  ASSERT_TRUE(e);
  ASSERT_TRUE(f.s->CloseBlock(n("C"), {WithCloseUndo(u.a)}));
  ASSERT_TRUE(f.s->CloseBlock(n("B")));
  ASSERT_TRUE(f.s->CloseBlock(n("D")));
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(floatingIDs(*w), (std::vector<LayerID>{e->layerID, layers[1]}));
}

// Closing T first leaves the tiled layer empty while F keeps the window open. Closing F then takes
// the window too, so its entry holds both the window and a floating layer.
TEST(UndoPane, AFloatingLayerRecreatedWithItsWindowKeepsItsID) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A")});
  auto w = f.window({n("T")});
  auto l = f.s->NewLayer(layout::New(n("F")), 0.1, 0.1, 0.5, 0.5, {WithLayerWindow(w->ID())});
  ASSERT_TRUE(l);
  auto closedT = f.s->CloseBlock(n("T"));
  ASSERT_TRUE(closedT) << msg(closedT.error());
  ASSERT_TRUE(f.s->CloseBlock(n("F"), {WithCloseUndo(u.a)}));
  EXPECT_EQ(f.s->GetWindow(w->ID()), nullptr);
  ASSERT_TRUE(u.stack(u.a)->Undo());
  auto back = f.s->GetWindow(w->ID());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(floatingIDs(*back), (std::vector<LayerID>{l->layerID}));
  EXPECT_EQ(ArrangeTestAccess::LayerStateOf(*back, l->layerID), layout::LayerState::normal);
}

// With room for one window, Y takes the place that X's window left. The undo must then fail with
// the limit error and not count as a lost place, so the entry stays on the stack for another try.
TEST(UndoPane, TheWindowLimitKeepsTheEntryUntilAWindowCloses) {
  UndoFixture u({WithMaxWindowsPerSession(1)});
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("X")});
  ASSERT_TRUE(f.s->CloseBlock(n("X"), {WithCloseUndo(u.a)}));
  auto other = f.window({n("Y")});
  auto r = u.stack(u.a)->Undo();
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()),
            "limit reached: the session already has its maximum of 1 windows; close one before opening another");
  EXPECT_EQ(u.stack(u.a)->UndoName(), "Close Pane");
  EXPECT_EQ(u.held(), 1);
  // Half of the 60 seconds after which the expiry test below finds a held close gone, so this
  // entry must still be there.
  u.clock.Advance(30s);
  // Y's window goes with its last pane, which makes room for X's.
  ASSERT_TRUE(f.s->CloseBlock(n("Y")));
  auto again = u.stack(u.a)->Undo();
  ASSERT_TRUE(again) << msg(again.error());
  EXPECT_EQ(f.s->Windows().size(), 1u);
  EXPECT_EQ(u.held(), 0);
}

// When the client leaves, its held close is finished at once: nothing is held any more and the
// pane's block has been closed exactly once.
TEST(UndoPane, AClientThatLeftGetsNothingBack) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A"), n("B")});
  ASSERT_TRUE(f.s->CloseBlock(n("A"), {WithCloseUndo(u.a)}));
  EXPECT_TRUE(f.s->deregisterClient(u.a));
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
  EXPECT_EQ(u.held(), 0);
  EXPECT_EQ(f.impl(0)->closes(), 1);
}

// ---------------------------------------------------------------- tabs

TEST(UndoTab, ComesBackAtItsIndexActiveWithItsIDsAndOwnedByTheUndoer) {
  // The tab has a label, a split, a zoomed pane and a place between two others, so each of these
  // can be seen to return.
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A")});
  auto w = windowOf(f, pair(layout::SplitDirection::vertical, n("B"), n("C")), {WithLabel("tab")});
  f.window({n("D")});
  ASSERT_TRUE(f.s->FocusBlock(n("C")));
  ASSERT_TRUE(f.s->ZoomBlock(n("C"), WindowID(), true));
  // The IDs and the zoom are compared with this state after the undo.
  auto before = w->snapshot();
  EventLog log(*f.s);
  auto rev = f.s->CloseWindow({WithCloseUndo(u.a)}, w->ID());
  ASSERT_TRUE(rev) << msg(rev.error());
  EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
  // The window is gone but its blocks are only held, so no event may report them as closed yet.
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
  EXPECT_EQ(u.stack(u.a)->UndoName(), "Close Tab");
  EXPECT_EQ(u.held(), 1);
  // Moves the focus to the first tab, so that finding the reopened one active must come from the
  // undo.
  f.s->FocusWindow(f.s->Windows()[0]->ID());
  auto landing = u.stack(u.a)->Undo();
  ASSERT_TRUE(landing) << msg(landing.error());
  EXPECT_EQ(indexOf(*f.s, w->ID()), 1);
  auto back = f.s->GetWindow(w->ID());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(f.s->FocusedWindow(), back);
  EXPECT_EQ(landing->Place, (FocusPlace{w->ID(), n("C")}));
  auto after = back->snapshot();
  EXPECT_EQ(after.label, Label("tab"));
  EXPECT_EQ(after.layerIDs, before.layerIDs);
  EXPECT_EQ(after.splitIDs, before.splitIDs);
  EXPECT_EQ(after.tiledZoom, n("C"));
  EXPECT_EQ(n.shape(*back), "V(B,C)");
  EXPECT_EQ(f.s->GetBlock(n("B"))->Owner(), u.a);
  EXPECT_EQ(f.s->GetBlock(n("C"))->Owner(), u.a);
  // Checked again at the end, because the undo must not have closed and remade any block on the
  // way.
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 0);
}

// Nothing is held when no client is named for the undo, so both blocks report their close during
// the call.
TEST(UndoTab, WithoutAnUndoClientTheBlocksCloseAtOnce) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  EventLog log(*f.s);
  ASSERT_TRUE(f.s->CloseWindow({}, WindowID()));
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 2);
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
  EXPECT_EQ(f.impl(0)->closes(), 1);
  // The two failures differ: a zero ID asks for the current window and there is none, while a
  // named window that is gone is reported by its ID.
  EXPECT_TRUE(base::Is(f.s->CloseWindow({}, WindowID()).error(), ErrNoWindows));
  auto missing = f.s->CloseWindow({}, w->ID());
  EXPECT_EQ(msg(missing.error()), "window " + w->ID().String() + " not found");
}

TEST(UndoTab, AfterExpiryTheBlocksAreClosedAndTheUndoFindsNothing) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A")});
  EventLog log(*f.s);
  ASSERT_TRUE(f.s->CloseWindow({WithCloseUndo(u.a)}, WindowID()));
  // The blocks close when the time is up, without any further call on the session.
  u.clock.Advance(60s);
  EXPECT_EQ(log.count<apitypes::BlockClosed>(), 1);
  EXPECT_FALSE(u.stack(u.a)->CanUndo());
  EXPECT_EQ(u.held(), 0);
}

// The tab counterpart of the pane limit test: B takes the only place, the undo is refused and
// keeps its entry, and closing B's tab lets it through.
TEST(UndoTab, TheWindowLimitKeepsTheEntry) {
  UndoFixture u({WithMaxWindowsPerSession(1)});
  Fixture& f = *u.f;
  Named n{f};
  f.window({n("A")});
  ASSERT_TRUE(f.s->CloseWindow({WithCloseUndo(u.a)}, WindowID()));
  f.window({n("B")});
  auto r = u.stack(u.a)->Undo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLimitReached));
  ASSERT_TRUE(f.s->CloseWindow({}, WindowID()));
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(n.shape(*f.s->Windows().at(0)), "A");
}

// The tab comes back without B and with A filling it, so a held block that is asked to close does
// not block the undo of the rest.
TEST(UndoTab, ABlockAskedToCloseWhileHeldIsMissingFromTheTab) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  auto w = f.window({n("A"), n("B")});
  ASSERT_TRUE(f.s->CloseWindow({WithCloseUndo(u.a)}, w->ID()));
  // Waits for the answer to the close request before the undo starts.
  auto r = f.s->Action(n("B"), action::CloseAction{}).Recv(base::Background());
  ASSERT_TRUE(r);
  ASSERT_TRUE(u.stack(u.a)->Undo());
  EXPECT_EQ(n.shape(*f.s->GetWindow(w->ID())), "A");
  EXPECT_TRUE(f.impl(1)->WaitClosed());
  EXPECT_EQ(f.impl(0)->closes(), 0);
}

TEST(UndoTab, OfTwoClosesOfOneWindowOneSucceeds) {
  UndoFixture u;
  Fixture& f = *u.f;
  Named n{f};
  auto w = f.window({n("A")});
  base::Error second;
  // Runs a second close in the middle of the first. That one must find the window already out of
  // the list.
  SessionTestAccess::SetBeforeCloseWindowBlocks(*f.s, [&] {
    // Cleared first, or the nested close could run this hook again.
    SessionTestAccess::SetBeforeCloseWindowBlocks(*f.s, nullptr);
    auto r = f.s->CloseWindow({}, w->ID());
    second = r ? base::Error() : r.error();
  });
  ASSERT_TRUE(f.s->CloseWindow({}, w->ID()));
  EXPECT_EQ(msg(second), "window " + w->ID().String() + " not found");
  // The same race on the window record itself, before it leaves the list.
  auto w2 = f.window({n("B")});
  // Marks the window as closing while it is still listed, the state a close meets before the
  // window is taken out, and this has an error of its own.
  SessionTestAccess::SetClosing(*w2);
  EXPECT_EQ(msg(f.s->CloseWindow({}, w2->ID()).error()), "window is closing: " + w2->ID().String());
}

// Whichever thread wins, the outcome must be whole: either the block is back and was never closed,
// or the undo failed and the block was closed once. In both cases nothing stays held.
TEST(UndoTab, AnUndoRacingItsExpiryHappensOrFreesOnce) {
  // Repeated so that both orders of the two threads have a chance to occur.
  for (int trial = 0; trial < 20; trial++) {
    UndoFixture u;
    Fixture& f = *u.f;
    Named n{f};
    f.window({n("A")});
    ASSERT_TRUE(f.s->CloseWindow({WithCloseUndo(u.a)}, WindowID()));
    // Starts as an error, so only an undo that really ran and succeeded counts as one.
    base::Result<UndoCloseLanding> landing = base::Unexpected(base::New("not run"));
    std::thread undo([&] { landing = u.stack(u.a)->Undo(); });
    std::thread expire([&] { u.clock.Advance(60s); });
    undo.join();
    expire.join();
    bool back = f.s->GetBlock(n("A")) != nullptr;
    EXPECT_EQ(back, bool(landing)) << "trial " << trial;
    EXPECT_EQ(f.impl(0)->closes(), back ? 0 : 1) << "trial " << trial;
    EXPECT_EQ(u.held(), 0) << "trial " << trial;
  }
}

// Each client undoes its own close in its own window at the same time. Both must succeed, with
// neither pane landing in the other window or going to the other owner.
TEST(UndoPane, ConcurrentUndosOnTwoStacksOfOneSession) {
  for (int trial = 0; trial < 20; trial++) {
    UndoFixture u;
    Fixture& f = *u.f;
    Named n{f};
    auto w1 = f.window({n("A"), n("B")});
    auto w2 = f.window({n("C"), n("D")});
    ASSERT_TRUE(f.s->CloseBlock(n("B"), {WithCloseUndo(u.a)}));
    ASSERT_TRUE(f.s->CloseBlock(n("D"), {WithCloseUndo(u.b)}));
    // Both start as errors, so a result left untouched by its thread fails the test.
    base::Result<UndoCloseLanding> ra = base::Unexpected(base::New("not run")), rb = ra;
    std::thread ta([&] { ra = u.stack(u.a)->Undo(); });
    std::thread tb([&] { rb = u.stack(u.b)->Undo(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << msg(ra.error());
    ASSERT_TRUE(rb) << msg(rb.error());
    EXPECT_EQ(n.shape(*w1), "H(A,B)");
    EXPECT_EQ(n.shape(*w2), "H(C,D)");
    EXPECT_EQ(f.s->GetBlock(n("B"))->Owner(), u.a);
    EXPECT_EQ(f.s->GetBlock(n("D"))->Owner(), u.b);
  }
}

// ---------------------------------------------------------------- moving windows

TEST(MoveWindow, WithinTheTabOrder) {
  Fixture f;
  Named n{f};
  auto a = f.window({n("A")})->ID();
  auto b = f.window({n("B")})->ID();
  auto c = f.window({n("C")})->ID();
  // Focuses the window that each case moves, since the focus has to follow it to its new index.
  f.s->FocusWindow(a);
  struct Case {
    const char* name;
    // The window to stand in front of; a zero ID means the end of the list.
    WindowID before;
    std::vector<WindowID> want;
    bool changes;
  } cases[] = {
      {"before the third", c, {b, a, c}, true},
      {"to the end", WindowID(), {b, c, a}, true},
      {"to the front", b, {a, b, c}, true},
      {"before the one that follows it", b, {a, b, c}, false},
  };
  // The cases build on each other: a, b, c becomes b, a, c, then b, c, a, then a, b, c again, and
  // the last move asks for the order already there.
  for (const auto& k : cases) {
    uint64_t rev0 = f.s->currentViewRevision();
    auto r = f.s->MoveWindow(a, k.before);
    ASSERT_TRUE(r) << k.name << ": " << msg(r.error());
    EXPECT_EQ(order(*f.s), k.want) << k.name;
    // The revision goes up by one for a real move and stays the same when the order does not
    // change.
    EXPECT_EQ(*r, k.changes ? rev0 + 1 : rev0) << k.name;
    EXPECT_EQ(f.s->FocusedWindow()->ID(), a) << k.name;
  }
  // An ID that no window has, used once as the window to move and then as the one to move before,
  // since the two messages differ.
  WindowID stranger = apitypes::NewWindowID();
  EXPECT_EQ(msg(f.s->MoveWindow(WindowID(), c).error()), "window_id is required");
  EXPECT_EQ(msg(f.s->MoveWindow(a, a).error()), "before_window_id must identify a different window");
  EXPECT_EQ(msg(f.s->MoveWindow(stranger, c).error()), "window " + stranger.String() + " not found");
  EXPECT_EQ(msg(f.s->MoveWindow(a, stranger).error()), "before window " + stranger.String() + " not found");
  EXPECT_TRUE(base::Is(f.s->MoveWindow(a, stranger).error(), ErrWindowNotFound));
}

}  // namespace
}  // namespace internal::session::testing
