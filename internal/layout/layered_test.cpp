#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/layout/layout.h"
#include "internal/layout/test_helpers.h"

namespace internal::layout {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;

constexpr auto H = SplitDirection::horizontal;
constexpr FloatingRect kRect{0.25, 0.25, 0.5, 0.5};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<uint32_t> AllValues(const L& l) {
  std::vector<uint32_t> out;
  l.Values([&](const V& v) {
    out.push_back(N(v));
    return true;
  });
  return out;
}

uint32_t ValueAt(const L& l, PaneRef r) {
  const auto* n = l.Get(r);
  return n && IsLeaf<V>(*n) ? N(std::get<Leaf<V>>(*n).Value) : 0;
}

TEST(Layered, NewAndAddFloating) {
  L l = NewLayered(New(B(1)));
  EXPECT_EQ(l.Count(), 1);
  EXPECT_FALSE(l.IsEmpty());
  int layers = 0;
  l.Layers([&](const ConstLayer<V>& layer) {
    ++layers;
    EXPECT_EQ(layer.ID, 0);
    EXPECT_EQ(layer.Rect, (FloatingRect{0, 0, 1, 1}));
    return true;
  });
  EXPECT_EQ(layers, 1);
  EXPECT_EQ(*l.AddFloating(New(B(2)), kRect), 1);
  EXPECT_TRUE(l.RemoveLayer(1));
  EXPECT_EQ(*l.AddFloating(New(B(3)), kRect), 2);
  EXPECT_FALSE(l.AddFloating(New(B(4)), FloatingRect{0, 0, 0, 1}));
  EXPECT_EQ(*l.AddFloating(T(), kRect), 3);  // an empty tree is accepted
  EXPECT_THAT(AllValues(l), ElementsAre(1, 3));
  EXPECT_FALSE(L().Layer(5));
  EXPECT_TRUE(L().Layer(0));
}

TEST(Layered, FloatingRectValid) {
  struct Case {
    FloatingRect r;
    bool valid;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, true},       {{0.5, 0.5, 0.5, 0.5}, true}, {{0, 0, 0, 1}, false},
      {{-0.1, 0, 0.5, 0.5}, false}, {{kNaN, 0, 0.5, 0.5}, false}, {{0.5, 0, 0.6, 0.5}, false},
      {{0, 0, 1, std::numeric_limits<double>::infinity()}, false}, {{0, 0.5, 0.5, 0.6}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.Valid(), c.valid) << c.r.X << " " << c.r.Y << " " << c.r.W << " " << c.r.H;
  }
}

TEST(Layered, FloatAndTile) {
  // Float of the only tiled pane empties the tiled layer.
  L l = NewLayered(New(B(1)));
  PaneRef kept{0, 0};
  PaneRef* refs[] = {&kept};
  EXPECT_FALSE(l.Float(PaneRef{0, 0}, refs, FloatingRect{0, 0, 2, 1}));
  EXPECT_FALSE(l.Float(PaneRef{0, 3}, refs, kRect));
  auto f = l.Float(PaneRef{0, 0}, refs, kRect);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (PaneRef{1, 0}));
  EXPECT_EQ(kept, *f);
  EXPECT_TRUE(l.Layer(0)->Tiled->IsEmpty());
  int layers = 0;
  l.Layers([&](const ConstLayer<V>&) { return ++layers > 0; });
  EXPECT_EQ(layers, 2);

  // Tile into an empty tiled layer ignores the target; the floating layer goes.
  auto t = l.Tile(*f, PaneRef{9, 9}, H, Side::after, 0.5, refs);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (PaneRef{0, 0}));
  EXPECT_EQ(kept, *t);
  EXPECT_FALSE(l.Layer(1));

  // Float of one of two tiled panes: the other moves to 0, its ref follows.
  L m = NewLayered(New(B(1)));
  Handle right = *m.Layer(0)->Tiled->SplitAt(0, H, New(B(2)), 0.5);
  PaneRef other{0, right};
  PaneRef moving{0, 1};
  PaneRef* both[] = {&other, &moving};
  auto g = m.Float(PaneRef{0, 1}, both, kRect);
  ASSERT_TRUE(g);
  EXPECT_EQ(other, (PaneRef{0, 0}));
  EXPECT_EQ(moving, *g);
  EXPECT_EQ(ValueAt(m, other), 2u);
  EXPECT_EQ(ValueAt(m, moving), 1u);

  // Tile before the target: the pane lands on the left with the share ratio.
  auto back = m.Tile(moving, other, H, Side::before, 0.25, both);
  ASSERT_TRUE(back);
  EXPECT_EQ(moving, *back);
  EXPECT_EQ(ValueAt(m, moving), 1u);
  EXPECT_EQ(ValueAt(m, other), 2u);
  const T& tiled = *m.Layer(0)->Tiled;
  EXPECT_EQ(tiled.Spatial()[moving.Handle], (Rect{0, 0, 0.25, 1}));
  EXPECT_THAT(Values(tiled), ElementsAre(1, 2));
  EXPECT_FALSE(m.Layer(g->LayerID));
}

TEST(Layered, TileChecksItsRatio) {
  struct Case {
    double ratio;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{1.5, false}, Case{-0.1, false}, Case{kNaN, false}}) {
    SCOPED_TRACE(c.ratio);
    L l = NewLayered(New(B(1)));
    LayerID f = *l.AddFloating(New(B(2)), kRect);
    PaneRef pane{f, 0};
    PaneRef* refs[] = {&pane};
    auto r = l.Tile(pane, PaneRef{0, 0}, H, Side::after, c.ratio, refs);
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(bool(l.Layer(f)), !c.ok);
    if (c.ok) {
      EXPECT_EQ(*l.Layer(0)->Tiled->SplitRatio(0), c.ratio);
    }
  }
  // Bad direction, side or target.
  L l = NewLayered(New(B(1)));
  LayerID f = *l.AddFloating(New(B(2)), kRect);
  std::span<PaneRef* const> none;
  EXPECT_FALSE(l.Tile(PaneRef{f, 0}, PaneRef{0, 0}, SplitDirection(2), Side::after, 0.5, none));
  EXPECT_FALSE(l.Tile(PaneRef{f, 0}, PaneRef{0, 0}, H, Side(2), 0.5, none));
  EXPECT_FALSE(l.Tile(PaneRef{f, 0}, PaneRef{f, 0}, H, Side::after, 0.5, none));
  EXPECT_FALSE(l.Tile(PaneRef{0, 0}, PaneRef{0, 0}, H, Side::after, 0.5, none));
}

TEST(Layered, RemoveRef) {
  L l = NewLayered(New(B(1)));
  LayerID f = *l.AddFloating(New(B(2)), kRect);
  std::span<PaneRef* const> none;
  EXPECT_TRUE(l.RemoveRef(PaneRef{f, 0}, none));
  EXPECT_FALSE(l.Layer(f));
  EXPECT_TRUE(l.RemoveRef(PaneRef{0, 0}, none));
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_TRUE(l.Layer(0));
  EXPECT_FALSE(l.RemoveRef(PaneRef{0, 0}, none));
  EXPECT_FALSE(l.RemoveRef(PaneRef{4, 0}, none));
  EXPECT_FALSE(l.RemoveLayer(0));
  EXPECT_FALSE(l.SetFloatingState(0, LayerState::minimized));
}

TEST(Layered, Restacking) {
  auto make = [] {
    L l;
    for (uint32_t i = 1; i <= 3; ++i) l.AddFloating(New(B(i)), kRect);
    return l;
  };
  struct Case {
    const char* name;
    bool (*op)(L&);
    bool result;
    std::vector<LayerID> order;
  };
  const Case cases[] = {
      {"MoveAbove(1, 3)", [](L& l) { return l.MoveAbove(1, 3); }, true, {2, 3, 1}},
      {"MoveBelow(3, 1)", [](L& l) { return l.MoveBelow(3, 1); }, true, {3, 1, 2}},
      {"Lower(3)", [](L& l) { return l.Lower(3); }, true, {3, 1, 2}},
      {"Raise(1)", [](L& l) { return l.Raise(1); }, true, {2, 3, 1}},
      {"Raise(3) at the front", [](L& l) { return l.Raise(3); }, true, {1, 2, 3}},
      {"Lower(1) at the back", [](L& l) { return l.Lower(1); }, true, {1, 2, 3}},
      {"MoveAbove(2, 1) in place", [](L& l) { return l.MoveAbove(2, 1); }, true, {1, 2, 3}},
      {"MoveBelow(1, 2) in place", [](L& l) { return l.MoveBelow(1, 2); }, true, {1, 2, 3}},
      {"MoveAbove(2, 2)", [](L& l) { return l.MoveAbove(2, 2); }, false, {1, 2, 3}},
      {"MoveAbove(0, 2)", [](L& l) { return l.MoveAbove(0, 2); }, false, {1, 2, 3}},
      {"MoveBelow(2, 9)", [](L& l) { return l.MoveBelow(2, 9); }, false, {1, 2, 3}},
      {"Raise(0)", [](L& l) { return l.Raise(0); }, false, {1, 2, 3}},
      {"Lower(7)", [](L& l) { return l.Lower(7); }, false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    L l = make();
    EXPECT_EQ(c.op(l), c.result);
    EXPECT_EQ(l.floatingOrder(), c.order);
  }
  L l = make();
  EXPECT_TRUE(l.SetFloatingState(2, LayerState(9)));
  EXPECT_EQ(l.Layer(2)->State, LayerState(9));
  EXPECT_TRUE(l.SetFloatingRect(2, FloatingRect{0, 0, 1, 1}));
  EXPECT_FALSE(l.SetFloatingRect(2, FloatingRect{0, 0, 1, 2}));
  EXPECT_FALSE(l.SetFloatingRect(0, kRect));
}

TEST(Layered, CloneIsDeep) {
  L l = NewLayered(New(B(1)));
  l.Layer(0)->Tiled->SplitAt(0, H, New(B(2)), 0.5);
  LayerID f = *l.AddFloating(New(B(3)), kRect);
  l.SetFloatingState(f, LayerState::minimized);
  L c = l.Clone();
  l.Layer(f)->Tiled->SplitAt(0, H, New(B(4)), 0.5);
  l.RemoveRef(PaneRef{0, 1}, {});
  EXPECT_THAT(AllValues(c), ElementsAre(1, 2, 3));
  EXPECT_EQ(c.Layer(f)->State, LayerState::minimized);
  EXPECT_EQ(*c.AddFloating(New(B(5)), kRect), *l.AddFloating(New(B(5)), kRect));
}

// Two tiled panes side by side, one floating pane.
struct Window {
  L l = NewLayered(New(B(1)));
  PaneRef a{0, 1}, b{0, 2}, f{};
  Window() {
    l.Layer(0)->Tiled->SplitAt(0, H, New(B(2)), 0.5);
    f = PaneRef{*l.AddFloating(New(B(3)), FloatingRect{0.6, 0.1, 0.2, 0.2}), 0};
  }
};

TEST(Layered, FocusOrder) {
  L one = NewLayered(New(B(1)));
  PaneRef p{0, 0};
  EXPECT_EQ(*one.First(), p);
  EXPECT_EQ(*one.Last(), p);
  EXPECT_FALSE(one.Next(p));
  EXPECT_FALSE(one.Previous(p));
  EXPECT_FALSE(one.PreviousOrNext(p));
  for (bool wrap : {false, true}) EXPECT_FALSE(one.Goto(p, Direction::right, wrap));

  Window w;
  EXPECT_EQ(*w.l.Next(w.b), w.f);
  EXPECT_EQ(*w.l.Previous(w.f), w.b);
  EXPECT_FALSE(w.l.Next(w.f));
  EXPECT_EQ(*w.l.Last(), w.f);
  w.l.SetFloatingState(w.f.LayerID, LayerState::minimized);
  EXPECT_FALSE(w.l.Next(w.b));
  EXPECT_EQ(*w.l.PreviousOrNext(w.b), w.a);
  EXPECT_EQ(*w.l.Last(), w.b);
  EXPECT_FALSE(w.l.Next(PaneRef{0, 0}));  // a split is not a pane

  // Every other pane minimized: the last of the four tries finds it.
  L m = NewLayered(New(B(1)));
  LayerID f = *m.AddFloating(New(B(2)), kRect);
  m.Layer(f)->Tiled->SplitAt(0, H, New(B(3)), 0.5);
  m.SetFloatingState(f, LayerState::minimized);
  EXPECT_EQ(*m.PreviousOrNext(PaneRef{0, 0}), (PaneRef{f, 1}));
  // From a minimized layer, previous with minimized excluded goes to the tiled layer.
  EXPECT_EQ(*m.PreviousOrNext(PaneRef{f, 2}), (PaneRef{0, 0}));

  // An empty tiled layer: First is the back-most visible floating pane.
  L e;
  LayerID hidden = *e.AddFloating(New(B(1)), kRect);
  LayerID shown = *e.AddFloating(New(B(2)), kRect);
  e.SetFloatingState(hidden, LayerState::minimized);
  EXPECT_EQ(*e.First(), (PaneRef{shown, 0}));
  e.SetFloatingState(shown, LayerState::minimized);
  EXPECT_FALSE(e.First());
  EXPECT_FALSE(e.Last());
}

TEST(Layered, GotoAcrossLayers) {
  Window w;
  // From a (0, 0): right candidates b at (0.5, 0) d 0.25, f at (0.6, 0.1) d 0.37.
  EXPECT_EQ(*w.l.Goto(w.a, Direction::right, false), w.b);
  // From f (0.6, 0.1) left: a at (0, 0) d 0.37; b is not wholly left of it.
  EXPECT_EQ(*w.l.Goto(w.f, Direction::left, false), w.a);
  // From b (0.5, 0) right: nothing lies wholly right of x 1; left finds a.
  EXPECT_FALSE(w.l.Goto(w.b, Direction::right, false));
  EXPECT_EQ(*w.l.Goto(w.b, Direction::left, false), w.a);
  // Wrap: from a left, the start moves one window right.
  EXPECT_FALSE(w.l.Goto(w.a, Direction::left, false));
  EXPECT_EQ(*w.l.Goto(w.a, Direction::left, true), w.f);
  EXPECT_FALSE(w.l.Goto(w.a, Direction(9), true));
  // From a minimized layer the visible layers are still searched.
  w.l.SetFloatingState(w.f.LayerID, LayerState::minimized);
  EXPECT_EQ(*w.l.Goto(w.f, Direction::left, false), w.a);
  EXPECT_EQ(*w.l.Goto(w.b, Direction::right, true), w.a);
  EXPECT_FALSE(w.l.Goto(w.b, Direction::right, false));

  // Equal distances: a floating pane over the tiled one.
  L t = NewLayered(New(B(1)));
  t.Layer(0)->Tiled->SplitAt(0, H, New(B(2)), 0.5);  // 1 | 2 at (0.5, 0)
  LayerID f = *t.AddFloating(New(B(3)), FloatingRect{0.5, 0, 0.5, 0.5});
  EXPECT_EQ(*t.Goto(PaneRef{0, 1}, Direction::right, false), (PaneRef{f, 0}));
  // In two side-by-side tiled panes, left with wrap from the left pane is the right one.
  L two = NewLayered(New(B(1)));
  two.Layer(0)->Tiled->SplitAt(0, H, New(B(2)), 0.5);
  EXPECT_EQ(*two.Goto(PaneRef{0, 1}, Direction::left, true), (PaneRef{0, 2}));
  EXPECT_FALSE(two.Goto(PaneRef{0, 1}, Direction::left, false));
  EXPECT_FALSE(two.Goto(PaneRef{0, 0}, Direction::left, true));  // a split
}

TEST(Layered, BrokenInvariantTexts) {
  // A dead slot holding a leaf passes the leaf check but is not in the tree.
  L l = NewLayered(New(B(1)));
  T& t = *l.Layer(0)->Tiled;
  Handle r = *t.SplitAt(0, H, New(B(2)), 0.5);
  Handle x = *t.SplitAt(r, H, New(B(3)), 0.5);
  t.Remove(x);
  Handle deadLeaf = x;
  ASSERT_TRUE(t.validLeaf(deadLeaf));
  ASSERT_FALSE(t.liveNode(deadLeaf));
  try {
    l.Float(PaneRef{0, deadLeaf}, {}, kRect);
    FAIL();
  } catch (const LogicError& e) {
    EXPECT_STREQ(e.what(), "layout: validated tiled leaf could not be removed");
  }
}

}  // namespace
}  // namespace internal::layout
