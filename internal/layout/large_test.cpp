// Trees and layouts at the limits of 16-bit handles and layer IDs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/layout/layout.h"
#include "internal/layout/test_helpers.h"

namespace internal::layout {
namespace {

using namespace testing;  // NOLINT

constexpr int kCombLeaves = 32768;  // 32,767 splits: 65,535 slots
constexpr FloatingRect kRect{0.25, 0.25, 0.5, 0.5};

TEST(LayoutLarge, DeepCombWalksWithoutRecursion) {
  T t = Comb(kCombLeaves);
  ASSERT_EQ(t.slots(), size_t(2 * kCombLeaves - 1));
  EXPECT_EQ(t.Count(), kCombLeaves);
  auto leaves = Leaves(t);
  ASSERT_EQ(leaves.size(), size_t(kCombLeaves));
  EXPECT_EQ(leaves.back().second, uint32_t(kCombLeaves - 1));
  EXPECT_EQ(SplitList(t).size(), size_t(kCombLeaves - 1));

  Handle first = leaves.front().first, deepest = leaves.back().first, beforeDeepest = leaves[kCombLeaves - 2].first;
  EXPECT_EQ(t.Deepest(0, Side::after), deepest);
  EXPECT_EQ(*t.Next(beforeDeepest), deepest);
  EXPECT_EQ(*t.Previous(deepest), beforeDeepest);
  EXPECT_EQ(*t.Next(first), leaves[1].first);
  EXPECT_EQ(*t.Goto(deepest, Direction::left, false), beforeDeepest);
  EXPECT_EQ(*t.Goto(first, Direction::right, false), leaves[1].first);
  EXPECT_FALSE(t.Goto(deepest, Direction::up, false));
  EXPECT_EQ(*t.Goto(deepest, Direction::up, true), beforeDeepest);
  auto rect = t.rectOf(deepest, Rect{0, 0, 1, 1});
  ASSERT_TRUE(rect);
  EXPECT_NEAR(rect->X, 1 - 1.0 / kCombLeaves, 1e-9);
  EXPECT_EQ(t.Spatial()[deepest], *rect);
  EXPECT_TRUE(t.SplitBetween(SplitDirection::horizontal, beforeDeepest, deepest));
  EXPECT_TRUE(t.Parent(deepest));

  std::string d = t.Diagram([](const V& v) { return Label(v); });
  EXPECT_EQ(d.size(), size_t(3 * (4096 + 1)));  // three lines of 4,096 cells
  EXPECT_EQ(d[0], '+');

  L l = NewLayered(t);
  EXPECT_EQ(*l.Goto(PaneRef{0, deepest}, Direction::left, false), (PaneRef{0, beforeDeepest}));
  EXPECT_EQ(*l.Last(), (PaneRef{0, deepest}));

  // Remove from the front until compaction renumbers the whole comb.
  Handle keep = deepest;
  Handle* refs[] = {&keep};
  int removed = 0;
  while (t.dead() < 16382) {
    ASSERT_TRUE(t.Remove(std::get<Split>(t.Get(0)).Left, refs));
    ++removed;
  }
  size_t slots = t.slots();
  ASSERT_TRUE(t.Remove(std::get<Split>(t.Get(0)).Left, refs));
  ++removed;
  EXPECT_EQ(t.dead(), 0);
  EXPECT_LT(t.slots(), slots);
  EXPECT_EQ(t.Count(), kCombLeaves - removed);
  EXPECT_EQ(t.slots(), size_t(2 * t.Count() - 1));
  EXPECT_EQ(LeafAt(t, keep), uint32_t(kCombLeaves - 1));
  EXPECT_EQ(keep, t.slots() - 1);  // pre-order puts the deepest leaf last
  // The deepest leaf's removal walks the whole depth.
  ASSERT_TRUE(t.Remove(keep));
  EXPECT_EQ(t.Count(), kCombLeaves - removed - 1);
}

TEST(LayoutLarge, SplitAtRefusesPastTheSlotBound) {
  T t = Comb(kCombLeaves);
  ASSERT_EQ(t.slots(), kMaxSlots - 1);
  auto nodes = t.nodes();
  Handle deepest = t.Deepest(0, Side::after);
  EXPECT_FALSE(t.SplitAt(deepest, SplitDirection::vertical, New(B(1u << 20)), 0.5));
  EXPECT_EQ(t.nodes(), nodes);
  EXPECT_EQ(t.dead(), 0);

  // Tile into a full tiled tree answers false and moves nothing.
  L l = NewLayered(t);
  LayerID f = *l.AddFloating(New(B(1u << 21)), kRect);
  PaneRef pane{f, 0};
  PaneRef* prefs[] = {&pane};
  EXPECT_FALSE(l.Tile(pane, PaneRef{0, deepest}, SplitDirection::vertical, Side::after, 0.5, prefs));
  EXPECT_EQ(l.Count(), kCombLeaves + 1);
  EXPECT_TRUE(l.Layer(f));
  EXPECT_EQ(l.Layer(0)->Tiled->nodes(), nodes);

  // With dead slots to reclaim, SplitAt compacts first and rewrites the refs it is given.
  Handle first = std::get<Split>(t.Get(0)).Left;
  ASSERT_TRUE(t.Remove(first));
  ASSERT_EQ(t.dead(), 2);
  Handle at = t.Deepest(0, Side::after);
  Handle second = std::get<Split>(t.Get(0)).Left;
  Handle* refs[] = {&second, &at};
  uint32_t secondValue = LeafAt(t, second);
  auto inserted = t.SplitAt(at, SplitDirection::vertical, New(B(1u << 20)), 0.5, refs);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(t.dead(), 0);
  EXPECT_EQ(t.slots(), kMaxSlots - 1);
  EXPECT_EQ(LeafAt(t, second), secondValue);
  EXPECT_EQ(LeafAt(t, *inserted), 1u << 20);
  EXPECT_EQ(LeafAt(t, std::get<Split>(t.Get(at)).Left), uint32_t(kCombLeaves - 1));
}

TEST(LayoutLarge, LayerIDsWrapOnce) {
  L l;
  for (int i = 1; i <= 65535; ++i) ASSERT_EQ(*l.AddFloating(T(), kRect), LayerID(i));
  for (int i = 65535; i >= 1; --i) {
    if (i != 7) {
      ASSERT_TRUE(l.RemoveLayer(LayerID(i)));
    }
  }
  EXPECT_EQ(*l.AddFloating(T(), kRect), 1);
  EXPECT_EQ(*l.AddFloating(T(), kRect), 2);
  // Past the free ones: 3 to 6 come next, then 7 is skipped.
  for (LayerID want : {3, 4, 5, 6, 8}) EXPECT_EQ(*l.AddFloating(T(), kRect), want);

  // Every ID in use: nothing more is handed out and nothing changes.
  L full = NewLayered(New(B(1)));
  for (int i = 1; i <= 65535; ++i) ASSERT_TRUE(full.AddFloating(T(), kRect));
  EXPECT_FALSE(full.AddFloating(New(B(2)), kRect));
  PaneRef tiled{0, 0};
  PaneRef* refs[] = {&tiled};
  EXPECT_FALSE(full.Float(tiled, refs, kRect));
  EXPECT_EQ(tiled, (PaneRef{0, 0}));
  EXPECT_EQ(full.Count(), 1);
  EXPECT_EQ(full.floatingOrder().size(), 65535u);
  ASSERT_TRUE(full.RemoveLayer(300));
  EXPECT_EQ(*full.Float(tiled, refs, kRect), (PaneRef{300, 0}));
}

}  // namespace
}  // namespace internal::layout
