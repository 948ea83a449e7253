// Random arrangements over three windows, with races injected between a
// call's lookup and its commit, checked against the window invariants and
// the all-or-nothing rule of every change.
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/session/arrange_test_helpers.h"

namespace internal::session::testing {
namespace {

using layout::PaneRef;

// Every layer and split has a public ID and no ID outlives its layer or
// split; focus is outside minimized layers; zoom follows its rules.
void checkWindow(const Window& w, const std::string& where) {
  // The layout, ID maps, focus and zooms are all read from this one snapshot, so they are compared
  // with each other as of a single call even if the window changes afterwards.
  windowSnapshot s = w.snapshot();
  std::set<layout::LayerID> layers;
  std::set<layout::SplitID> splits;
  s.layout.Layers([&](const layout::ConstLayer<BlockID>& l) {
    layers.insert(l.ID);
    // A tiled layer whose panes have all left is still a layer and still needs a public ID, but it
    // has no tree to walk for splits.
    if (l.Tiled && !l.Tiled->IsEmpty()) {
      l.Tiled->Splits([&](const layout::Split& sp) {
        splits.insert(sp.ID);
        return true;
      });
    }
    return true;
  });
  // Equal sizes together with the containment loop prove that both sets are the same. Containment
  // alone would miss a leftover: layers {0, 3} are all found in IDs {0, 3, 5}, and just the count,
  // 2 against 3, shows that 5 outlived its layer.
  EXPECT_EQ(layers.size(), s.layerIDs.size()) << where;
  for (auto l : layers) EXPECT_TRUE(s.layerIDs.contains(l)) << where;
  EXPECT_EQ(splits.size(), s.splitIDs.size()) << where;
  for (auto sp : splits) EXPECT_TRUE(s.splitIDs.contains(sp)) << where;
  // Without a pane there is nothing to focus or zoom, so the focus reference cannot be looked up.
  if (s.layout.Count() == 0) return;
  const auto* n = s.layout.Get(s.focused);
  // The focus must point at a leaf, not at a split. The assertion leaves this helper at once,
  // which keeps the dereference and the std::get below from running on a null node or a split.
  ASSERT_TRUE(n && std::holds_alternative<layout::Leaf<BlockID>>(*n)) << where;
  BlockID f = std::get<layout::Leaf<BlockID>>(*n).Value;
  // Layer ID 0 is the tiled layer, which cannot be minimized, so the state matters for floating
  // layers alone.
  if (s.focused.LayerID != 0) {
    EXPECT_EQ(s.layout.Layer(s.focused.LayerID)->State, layout::LayerState::normal) << where;
  }
  // A floating zoom lasts only while its own block has the focus, so the zoomed block and the
  // focused one must be the same.
  if (!s.floatingZoom.IsZero()) {
    EXPECT_EQ(s.floatingZoom, f) << where;
    EXPECT_NE(s.focused.LayerID, 0) << where;
  }
  // A tiled zoom is looser than a floating one: it survives while focus sits in a floating layer.
  // Once focus is in the tiled layer, it must be on the zoomed block.
  if (!s.tiledZoom.IsZero()) {
    bool inTiled = false;
    s.layout.All([&](PaneRef ref, const BlockID& v) {
      if (v == s.tiledZoom && ref.LayerID == 0) inTiled = true;
      return true;
    });
    EXPECT_TRUE(inTiled) << where;
    EXPECT_TRUE(s.focused.LayerID != 0 || f == s.tiledZoom) << where;
  }
}

// The mutex guards the list between the blocks' answer callback, which appends, and the walk,
// which clears and reads it.
struct FocusLog {
  std::mutex mu;
  std::vector<event::FocusAction> actions;
};

// Makes 600 random calls. Each is compared with a baseline of the view JSON and revision, taken
// before the call and again at its commit, and must end as a failure, a no-op or a single change.
// Every window is then checked.
TEST(Property, RandomArrangementsKeepTheInvariants) {
  auto focus = std::make_shared<FocusLog>();
  st::FakeBlockConfig cfg;
  cfg.record = false;
  // The callback holds the log by shared_ptr, so the log lives as long as any block can still
  // report to it.
  cfg.answer = [focus](const event::Event& ev) -> std::optional<action::Action> {
    if (const auto* fe = std::get_if<event::FocusEvent>(&ev)) {
      std::lock_guard g(focus->mu);
      focus->actions.push_back(fe->Action);
    }
    return std::nullopt;
  };
  Fixture f(cfg);
  // The fixed seed makes a failing step come back on the next run. Another standard library may
  // draw differently, since the distributions are not specified bit by bit.
  std::mt19937 rng(20261215);
  // Gives an index from 0 to n - 1. It needs n of at least 1, because n - 1 wraps around for 0.
  auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  EventLog log(*f.s);

  struct Seen {
    std::vector<BlockID> placed, detached;
    std::vector<LayerID> layers;
    std::vector<SplitID> splits;
    std::vector<WindowID> windows;
  };
  // Collects the public IDs the next call can choose from. A block is detached when the session
  // lists it but no window's layer does.
  auto seen = [&] {
    Seen out;
    auto v = f.s->View();
    std::set<BlockID> placed;
    for (const auto& w : v.Windows) {
      out.windows.push_back(w.WindowID);
      for (const auto& l : w.Layers) {
        out.layers.push_back(l.LayerID);
        for (const auto& b : l.Blocks) {
          out.placed.push_back(b.BlockID);
          placed.insert(b.BlockID);
        }
        if (!l.Layout) continue;
        // Walks the layout tree with an explicit stack of pointers into the view copy v, which
        // outlives the loop. Leaves are popped and skipped, so just the split IDs are gathered.
        std::vector<const apitypes::LayoutNode*> stack{&*l.Layout};
        while (!stack.empty()) {
          const auto* node = stack.back();
          stack.pop_back();
          if (!node->Split) continue;
          out.splits.push_back(node->Split->SplitID);
          stack.push_back(&node->Split->Before);
          stack.push_back(&node->Split->After);
        }
      }
    }
    for (const auto& b : f.s->Blocks()) {
      if (!placed.contains(b->ID())) out.detached.push_back(b->ID());
    }
    return out;
  };

  // State at the moment the call commits; a race injected before it counts
  // as part of that state.
  std::string atCommitJSON;
  uint64_t atCommitRev = 0;
  // The injected race may itself be a MoveBlock, which reaches this hook again. Without the flag
  // it would start the race anew inside itself, since race is cleared only after it returns.
  bool inHook = false;
  std::function<void()> race;
  ArrangeTestAccess::SetBeforeCommit(*f.s, [&](std::string_view) {
    if (inHook) return;
    inHook = true;
    if (race) race();
    race = nullptr;
    // Taken after the race, so the race's own change is not charged to the call. If the revision
    // was 10 and the race made it 11, a failing call must leave 11 and a succeeding one 12.
    atCommitJSON = viewJSON(*f.s);
    atCommitRev = f.s->currentViewRevision();
    log.clear();
    {
      std::lock_guard g(focus->mu);
      focus->actions.clear();
    }
    inHook = false;
  });

  int successes = 0, failures = 0, noops = 0;
  for (int step = 0; step < 600; step++) {
    Seen now = seen();
    // Earlier steps close windows by closing or moving their last panes, so the walk tops them up
    // to three. The IDs are gathered again after each addition because now is a copy.
    while (now.windows.size() < 3) {
      f.window({f.newBlock()}, {WithWindowFocus(chance(0.5))});
      now = seen();
    }
    if (now.detached.size() < 2) {
      f.newBlock();
      now = seen();
    }
    auto anyPlaced = [&] { return now.placed[pick(now.placed.size())]; };
    auto anyBlock = [&] {
      return chance(0.8) || now.detached.empty() ? anyPlaced() : now.detached[pick(now.detached.size())];
    };
    // One time in twenty the ID belongs to no layer, which leads the call into its not-found path.
    auto anyLayer = [&] { return chance(0.05) ? apitypes::NewLayerID() : now.layers[pick(now.layers.size())]; };
    // A race left over from a call that was refused before its commit is dropped here, so it
    // cannot hit this step's call.
    race = nullptr;
    std::shared_ptr<Window> limited;
    if (chance(0.05)) {
      limited = f.s->GetWindow(now.windows[pick(now.windows.size())]);
      // The limit equals the panes the window has now, so a call that would add even one more must
      // be refused, while moves inside the window stay possible.
      ArrangeTestAccess::SetMaxPanes(*limited, limited->snapshot().layout.Count());
    }
    if (chance(0.15)) {
      BlockID victim = anyPlaced();
      bool close = chance(0.5);
      BlockID anchor = anyPlaced();
      // The chosen IDs are captured by value because the race runs later, from inside the hook,
      // when this block's variables are gone.
      race = [&f, victim, close, anchor] {
        if (close) {
          (void)f.s->CloseBlock(victim);
        } else {
          (void)f.s->MoveBlock({}, victim, anchor);
        }
      };
    }
    // This baseline serves the calls that are refused on their arguments or lookups and so never
    // reach the hook.
    atCommitJSON = viewJSON(*f.s);
    atCommitRev = f.s->currentViewRevision();
    log.clear();
    {
      std::lock_guard g(focus->mu);
      focus->actions.clear();
    }

    int op = int(pick(16));
    std::string name;
    base::Error err;
    // The calls return different result types. Only the error is kept, and err stays empty on
    // success.
    auto take = [&](auto r) {
      if (!r) err = r.error();
    };
    switch (op) {
      case 0: {
        name = "split";
        BlockID fresh = f.newBlock();
        // Creating the fresh block is not part of the call under test, so the baseline is taken
        // again after it. If the split is then refused, the block stays detached for later steps
        // to pick up.
        atCommitJSON = viewJSON(*f.s);
        atCommitRev = f.s->currentViewRevision();
        log.clear();
        std::vector<SplitOption> opts{WithSplitDirection(layout::SplitDirection(pick(2))), WithSplitSide(layout::Side(pick(2)))};
        if (chance(0.5)) opts.push_back(WithSplitAnchor(std::make_shared<blockAnchor>(anyPlaced())));
        if (chance(0.3) && !now.splits.empty()) {
          opts.push_back(WithSplitAnchor(std::make_shared<splitAnchor>(now.splits[pick(now.splits.size())])));
        }
        if (chance(0.5)) opts.push_back(WithSplitFocus());
        // NaN makes every comparison false, so a check written as "at most 0 or at least 1" would
        // let it through.
        if (chance(0.1)) opts.push_back(WithSplitRatio(std::numeric_limits<double>::quiet_NaN()));
        take(f.s->NewSplit(layout::New(fresh), opts));
        break;
      }
      case 1: {
        name = "new layer";
        BlockID fresh = f.newBlock();
        atCommitJSON = viewJSON(*f.s);
        atCommitRev = f.s->currentViewRevision();
        log.clear();
        std::vector<LayerOption> opts;
        if (chance(0.5)) opts.push_back(WithLayerFocus());
        if (chance(0.5)) opts.push_back(WithLayerWindow(now.windows[pick(now.windows.size())]));
        // With a width of 0.3, an x of 0.9 reaches 1.2, beyond the unit square, and has to be
        // refused.
        double x = chance(0.1) ? 0.9 : 0.1;
        take(f.s->NewLayer(layout::New(fresh), x, 0.1, 0.3, 0.3, opts));
        break;
      }
      case 2:
        name = "close layer";
        // The history pairs the first window with a random placed block, which may well be in
        // another window or in the layer being closed.
        take(f.s->CloseLayer({WithCloseFocusHistory({{now.windows[0], anyPlaced()}})}, anyLayer()));
        break;
      case 3:
        name = "raise";
        take(f.s->RaiseLayer(anyLayer(), chance(0.5) ? anyLayer() : LayerID()));
        break;
      case 4:
        name = "lower";
        take(f.s->LowerLayer(anyLayer(), chance(0.5) ? anyLayer() : LayerID()));
        break;
      case 5:
        name = "layer state";
        take(f.s->SetLayerState(chance(0.5) ? "minimized" : "normal", chance(0.3), anyLayer()));
        break;
      case 6:
        name = "resize layer";
        take(f.s->ResizeLayer(0.2, 0.2, chance(0.5) ? 0.3 : 0.4, 0.3, anyLayer()));
        break;
      case 7: {
        name = "move";
        std::vector<MoveBlockOption> opts{WithMoveBlockDirection(layout::SplitDirection(pick(2)))};
        if (chance(0.3)) opts.push_back(WithMoveBlockRatio(0.3));
        take(f.s->MoveBlock(opts, anyBlock(), anyPlaced()));
        break;
      }
      case 8:
        name = "float";
        take(f.s->FloatBlock(0.1, 0.2, 0.4, 0.4, anyPlaced()));
        break;
      case 9:
        name = "swap";
        take(f.s->SwapBlocks(anyPlaced(), anyPlaced()));
        break;
      case 10:
        name = "resize split";
        take(f.s->ResizeSplit(layout::SplitDirection(pick(2)), chance(0.5) ? 0.3 : 0.6, anyPlaced(), anyPlaced()));
        break;
      case 11:
        name = "focus block";
        take(f.s->FocusBlock(anyBlock()));
        break;
      case 12:
        name = "focus direction";
        take(f.s->FocusDirection(layout::Direction(pick(4)), chance(0.5)));
        break;
      case 13:
        name = "focus next";
        take(chance(0.5) ? f.s->FocusNextPane(chance(0.5)) : f.s->FocusPreviousPane(chance(0.5)));
        break;
      case 14:
        name = "zoom";
        take(f.s->ZoomBlock({}, chance(0.5) ? now.windows[pick(now.windows.size())] : WindowID(),
                            chance(0.3) ? std::optional<bool>() : std::optional<bool>(chance(0.5))));
        break;
      case 15:
        name = "focus window";
        (void)(chance(0.5) ? f.s->FocusNextWindow(true) : f.s->FocusPreviousWindow(false));
        break;
    }
    // The limit covers this one call. Left in place, it would go on refusing calls in later steps.
    if (limited) ArrangeTestAccess::SetMaxPanes(*limited, 0);
    std::string where = "step " + std::to_string(step) + " " + name + ": " + msg(err);
    uint64_t after = f.s->currentViewRevision();
    int changes = log.count<apitypes::SessionViewChanged>();
    if (err) {
      failures++;
      EXPECT_FALSE(base::Is(err, ErrValidation) && msg(err).starts_with("internal error")) << where;
      EXPECT_EQ(msg(err).find("internal error"), std::string::npos) << where;
      // A failed call must leave the state of its commit point untouched, in the revision, the
      // full view and the published events alike.
      EXPECT_EQ(after, atCommitRev) << where;
      EXPECT_EQ(viewJSON(*f.s), atCommitJSON) << where;
      EXPECT_EQ(changes, 0) << where;
    } else if (after == atCommitRev) {
      noops++;
      EXPECT_EQ(changes, 0) << where;
      EXPECT_EQ(viewJSON(*f.s), atCommitJSON) << where;
    } else {
      successes++;
      // However many panes, layers or windows a call touches, it counts as one revision and one
      // view change event.
      EXPECT_EQ(after, atCommitRev + 1) << where;
      EXPECT_EQ(changes, 1) << where;
    }
    {
      std::lock_guard g(focus->mu);
      auto& a = focus->actions;
      EXPECT_LE(a.size(), 2u) << where;
      // A call moves focus at most once, and the block losing it hears of it before the block
      // gaining it.
      if (a.size() == 2) { EXPECT_TRUE(a[0] == event::FocusAction::Out && a[1] == event::FocusAction::In) << where; }
    }
    // All windows are checked, not just the one addressed, because a move or a swap can alter two.
    for (const auto& w : f.s->Windows()) checkWindow(*w, where);
    // Stops at the first broken step, since later steps would build on a state that is already
    // wrong.
    if (::testing::Test::HasFailure()) break;
  }
  // The hook refers to locals declared after the fixture, which are destroyed before it, so it
  // must not stay set on the session.
  ArrangeTestAccess::SetBeforeCommit(*f.s, nullptr);
  EXPECT_EQ(f.s->internalErrors(), 0);
  // The walk reached all three outcomes.
  EXPECT_GT(successes, 50);
  EXPECT_GT(failures, 20);
  EXPECT_GT(noops, 5);
}

// ---------------------------------------------------------------- races

TEST(Races, OppositeOrderMovesBetweenTwoWindows) {
  // The threads move blocks in opposite directions, so each call needs both windows. If a call
  // locked its source first and its target second, the two could wait for each other for good and
  // the joins would hang. Results are ignored, as a block may already have moved.
  Fixture f;
  std::vector<BlockID> left, right;
  for (int i = 0; i < 4; i++) {
    left.push_back(f.newBlock());
    right.push_back(f.newBlock());
  }
  f.window(left);
  f.window(right);
  std::thread a([&] {
    for (int i = 0; i < 200; i++) (void)f.s->MoveBlock({}, left[i % 4], right[(i + 1) % 4]);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; i++) (void)f.s->MoveBlock({}, right[i % 4], left[(i + 1) % 4]);
  });
  a.join();
  b.join();
  // Moves can empty a window and so close it, hence the check covers whichever windows remain.
  for (const auto& w : f.s->Windows()) checkWindow(*w, "after moves");
  EXPECT_EQ(f.s->internalErrors(), 0);
}

// The window holds one tiled and one floating pane, and each thread closes one. Whichever close
// comes second removes the last pane, so it alone may close the window. Thirty rounds give the
// scheduler a chance at different orders.
TEST(Races, LayerCloseAgainstBlockCloseForTheLastPanes) {
  for (int round = 0; round < 30; round++) {
    Fixture f;
    BlockID a = f.newBlock(), b = f.newBlock();
    auto w = f.window({a});
    auto l = f.s->NewLayer(layout::New(b), 0.1, 0.1, 0.3, 0.3);
    ASSERT_TRUE(l.has_value());
    EventLog log(*f.s);
    base::Signal go;
    std::thread t1([&] {
      go.Wait();
      (void)f.s->CloseLayer({}, l->layerID);
    });
    std::thread t2([&] {
      go.Wait();
      (void)f.s->CloseBlock(a);
    });
    // Lets both threads go at once, so that thread start-up does not settle which close comes
    // first.
    go.Close();
    t1.join();
    t2.join();
    // Both panes went; the window closed exactly once.
    EXPECT_EQ(log.count<apitypes::WindowClosed>(), 1);
    EXPECT_TRUE(f.s->Windows().empty());
    EXPECT_EQ(f.s->internalErrors(), 0);
  }
}

// The anchor stays put while its surroundings change, so every split must find it again at its
// commit and succeed. Four threads with ten splits each give 40 new panes, 41 with the anchor.
TEST(Races, ConcurrentSplitsOfOneAnchor) {
  Fixture f;
  BlockID anchor = f.newBlock();
  auto w = f.window({anchor});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10; j++) {
        auto b = f.s->NewBlock(base::Background(), kFlavor);
        // A failed creation is skipped without an assertion here. It still shows, because ok then
        // ends below 40.
        if (!b) continue;
        auto r = f.s->NewSplit(layout::New(b->id), {WithSplitAnchor(std::make_shared<blockAnchor>(anchor))});
        if (r) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(w->snapshot().layout.Count(), 41);
  checkWindow(*w, "after splits");
}

}  // namespace
}  // namespace internal::session::testing
