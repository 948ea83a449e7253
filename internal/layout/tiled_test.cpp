#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/layout/layout.h"
#include "internal/layout/test_helpers.h"

namespace internal::layout {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr auto H = SplitDirection::horizontal;
constexpr auto Vt = SplitDirection::vertical;

TEST(Tiled, OneLeaf) {
  T t = New(B(1));
  EXPECT_EQ(t.Count(), 1);
  EXPECT_FALSE(t.IsSplit());
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_THAT(Leaves(t), ElementsAre(Pair(0, 1)));
  EXPECT_FALSE(t.Parent(0));
  T empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_TRUE(empty.Spatial().empty());
}

TEST(Tiled, SplitAtMovesTheNodeToTheEnd) {
  SplitID before = NextSplitID();
  T t = New(B(1));
  auto r = t.SplitAt(0, H, New(B(2)), 0.5);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  const Split& s = SplitAtHandle(t, 0);
  EXPECT_EQ(s.Direction, H);
  EXPECT_EQ(s.Left, 1);
  EXPECT_EQ(s.Right, 2);
  EXPECT_EQ(LeafAt(t, 1), 1u);
  EXPECT_EQ(LeafAt(t, 2), 2u);
  auto splits = SplitList(t);
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_GT(splits[0].ID, before);

  // Splitting an after child: the outer split still names the same slot.
  auto r2 = t.SplitAt(2, Vt, New(B(3)), 0.25);
  ASSERT_TRUE(r2);
  EXPECT_EQ(SplitAtHandle(t, 0).Right, 2);
  EXPECT_EQ(LeafAt(t, SplitAtHandle(t, 2).Left), 2u);
  EXPECT_EQ(LeafAt(t, *r2), 3u);
  EXPECT_THAT(Values(t), ElementsAre(1, 2, 3));
}

TEST(Tiled, SplitAtCopiesASubtreeWithItsIDs) {
  T sub = New(B(10));
  sub.SplitAt(0, Vt, New(B(11)), 0.3);
  sub.SplitAt(2, H, New(B(12)), 0.7);
  Handle dropped = *sub.SplitAt(1, H, New(B(13)), 0.5);
  sub.Remove(dropped);  // leaves dead slots that must not be copied
  ASSERT_GT(sub.dead(), 0);
  auto want = SplitList(sub);

  T t = New(B(1));
  Handle root = *t.SplitAt(0, H, sub, 0.5);
  EXPECT_EQ(root, 2);
  EXPECT_EQ(t.slots(), 2u + sub.slots() - size_t(sub.dead()));
  EXPECT_THAT(Values(t), ElementsAre(1, 10, 11, 12));
  auto got = SplitList(t);
  ASSERT_EQ(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i + 1].ID, want[i].ID);
    EXPECT_EQ(got[i + 1].Ratio, want[i].Ratio);
    EXPECT_EQ(got[i + 1].Direction, want[i].Direction);
  }
  // Pre-order handles: the copied root, then its before subtree.
  EXPECT_EQ(SplitAtHandle(t, 2).Left, 3);
}

TEST(Tiled, BrokenContractsThrow) {
  T t = New(B(1));
  T empty;
  EXPECT_THROW(t.Get(1), LogicError);
  EXPECT_THROW(t.GetPtr(1), LogicError);
  EXPECT_THROW(t.SplitAt(1, H, New(B(2)), 0.5), LogicError);
  EXPECT_THROW(t.SplitAt(0, H, empty, 0.5), LogicError);
  EXPECT_THROW(t.From(3, [](Handle, const V&) { return true; }), LogicError);
  EXPECT_THROW(t.Deepest(1, Side::before), LogicError);
  t.SplitAt(0, H, New(B(2)), 0.5);
  try {
    t.Remove(7);
    FAIL();
  } catch (const LogicError& e) {
    EXPECT_STREQ(e.what(), "layout: target handle not found in tree");
  }
  EXPECT_THROW(empty.Remove(1), LogicError);
  // From of an empty tree visits nothing rather than throwing.
  empty.From(5, [](Handle, const V&) { return true; });
}

TEST(Tiled, RemoveRewritesRefsAndCounts) {
  // Removing one of two leaves: the survivor moves to 0 and the array shrinks.
  T t = New(B(1));
  t.SplitAt(0, H, New(B(2)), 0.5);
  Handle survivor = 2;
  Handle* refs[] = {&survivor, nullptr};
  EXPECT_FALSE(t.Remove(0, refs));
  EXPECT_TRUE(t.Remove(1, refs));
  EXPECT_EQ(survivor, 0);
  EXPECT_EQ(t.slots(), 1u);
  EXPECT_EQ(t.dead(), 0);
  EXPECT_THAT(Leaves(t), ElementsAre(Pair(0, 2)));

  struct Case {
    const char* name;
    bool removeSplit;
    int dead;
  };
  for (const Case& c : {Case{"leaf", false, 2}, Case{"split of two leaves", true, 4}}) {
    SCOPED_TRACE(c.name);
    T u = New(B(1));
    Handle b = *u.SplitAt(0, H, New(B(2)), 0.5);   // 0: split(1, 2)
    Handle c3 = *u.SplitAt(b, Vt, New(B(3)), 0.5);  // 2: split(3=leaf2, 4=leaf3)
    Handle d = *u.SplitAt(c3, H, New(B(4)), 0.5);   // 4: split(5=leaf3, 6=leaf4)
    Handle leaf3 = 5;
    Handle* keep[] = {&leaf3, &d};
    EXPECT_TRUE(u.Remove(c.removeSplit ? c3 : d, keep));
    EXPECT_EQ(u.dead(), c.dead);
    if (c.removeSplit) {
      EXPECT_THAT(Values(u), ElementsAre(1, 2));
    } else {
      EXPECT_EQ(leaf3, 4);  // the sibling took its parent's slot
      EXPECT_EQ(LeafAt(u, leaf3), 3u);
      EXPECT_THAT(Values(u), ElementsAre(1, 2, 3));
    }
  }
}

TEST(Tiled, CompactsAtSixtyFourDead) {
  // A comb of 70 leaves; remove leaves from the front until 64 slots are dead.
  T t = Comb(70);
  std::vector<Handle> handles;
  for (auto [h, v] : Leaves(t)) handles.push_back(h);
  // Keep a ref to the last leaf and one to a removed leaf.
  Handle last = handles.back();
  Handle removed = handles[0];
  Handle* refs[] = {&last, &removed};
  int removals = 0;
  while (t.dead() < 62) {
    auto first = Leaves(t).front().first;
    EXPECT_TRUE(t.Remove(first, refs));
    ++removals;
  }
  EXPECT_EQ(t.dead(), 62);
  size_t slots = t.slots();
  EXPECT_LE(slots, 256u);
  Handle oldRemoved = removed;
  EXPECT_TRUE(t.Remove(Leaves(t).front().first, refs));  // dead would be 64
  EXPECT_EQ(t.dead(), 0);
  EXPECT_EQ(t.slots(), size_t(2 * t.Count() - 1));
  EXPECT_EQ(LeafAt(t, last), 69u);
  EXPECT_EQ(removed, oldRemoved);  // a removed node's ref keeps its number
  // Renumbered in pre-order: the root's before child is slot 1.
  EXPECT_EQ(SplitAtHandle(t, 0).Left, 1);
  EXPECT_EQ(SplitAtHandle(t, 0).Right, 2);
}

TEST(Tiled, QueriesAndRatios) {
  T t = New(B(1));
  Handle b = *t.SplitAt(0, H, New(B(2)), 0.5);  // 1 | 2
  Handle c = *t.SplitAt(b, Vt, New(B(3)), 0.5);  // 2 over 3, on the right
  Handle a = 1, bb = SplitAtHandle(t, b).Left;
  EXPECT_EQ(*t.SplitBetween(H, a, bb), 0);
  EXPECT_EQ(*t.SplitBetween(H, a, c), 0);
  EXPECT_EQ(*t.SplitBetween(Vt, bb, c), b);
  struct Case {
    const char* name;
    SplitDirection d;
    Handle x, y;
  };
  for (const Case& k : {Case{"a right of b", H, bb, a}, Case{"equal", H, a, a}, Case{"vertical ancestor", H, bb, c},
                        Case{"a split's handle", H, a, b}, Case{"outside", H, a, 40}}) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(t.SplitBetween(k.d, k.x, k.y));
  }
  EXPECT_EQ(t.Parent(c)->ID, SplitAtHandle(t, b).ID);
  EXPECT_EQ(*t.SplitHandle(SplitAtHandle(t, b).ID), b);
  EXPECT_FALSE(t.SplitHandle(0));
  EXPECT_TRUE(t.SetSplitRatio(b, 1.5));
  EXPECT_EQ(*t.SplitRatio(b), 1.5);
  EXPECT_FALSE(t.SetSplitRatio(a, 0.5));
  EXPECT_FALSE(t.SplitRatio(a));
  EXPECT_TRUE(t.SetLeafValue(a, B(9)));
  EXPECT_FALSE(t.SetLeafValue(0, B(9)));
  EXPECT_EQ(LeafAt(t, a), 9u);
  EXPECT_FALSE(t.ResizeSplit(a, 0.3));
  EXPECT_EQ(*t.ResizeSplit(b, 0.3), (ResizeSplitResult{b, 1.5, 0.3}));
  EXPECT_EQ(*t.ResizeSplitBetween(H, a, c, 0.6), (ResizeSplitResult{0, 0.5, 0.6}));
  EXPECT_FALSE(t.ResizeSplitBetween(Vt, a, c, 0.6));
  EXPECT_EQ(t.Deepest(0, Side::before), a);
  EXPECT_EQ(t.Deepest(0, Side::after), c);
  EXPECT_EQ(t.countLeaves(b), 2);
  // Walks stop when the visitor says so.
  int seen = 0;
  t.All([&](Handle, const V&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Tiled, SpatialAndGoto) {
  T t = New(B(1));
  t.SplitAt(0, H, New(B(2)), 0.5);
  EXPECT_THAT(t.Spatial(), ElementsAre(Rect{0, 0, 1, 1}, Rect{0, 0, 0.5, 1}, Rect{0.5, 0, 0.5, 1}));
  EXPECT_EQ(*t.Goto(1, Direction::right, false), 2);
  EXPECT_FALSE(t.Goto(2, Direction::right, false));
  EXPECT_EQ(*t.Goto(2, Direction::right, true), 1);
  EXPECT_FALSE(t.Goto(1, Direction::left, false));
  EXPECT_EQ(*t.Goto(1, Direction::left, true), 2);
  EXPECT_FALSE(t.Goto(1, Direction(7), true));
  T one = New(B(1));
  for (Direction d : {Direction::left, Direction::right, Direction::up, Direction::down}) {
    EXPECT_FALSE(one.Goto(0, d, false));
    EXPECT_FALSE(one.Goto(0, d, true));
  }
}

TEST(Tiled, GotoPrefersTheNearerCorner) {
  // S (0, 0.4, 0.5, 0.2) on the left; on the right Q (0.5, 0) and P1 (0.8, 0)
  // on top, P2 (0.5, 0.6) below and to the right of S, nearest by corner.
  T t = New(B(1));
  Handle right = *t.SplitAt(0, H, New(B(2)), 0.5);
  Handle rest = *t.SplitAt(1, Vt, New(B(3)), 0.4);       // 1 above the rest
  Handle bottom = *t.SplitAt(rest, Vt, New(B(4)), 0.5);  // S = 3, then 4
  Handle s = std::get<Split>(t.Get(rest)).Left;
  Handle p2 = *t.SplitAt(right, Vt, New(B(5)), 0.6);
  Handle top = std::get<Split>(t.Get(right)).Left;
  Handle p1 = *t.SplitAt(top, H, New(B(6)), 0.6);
  (void)bottom;
  (void)p1;
  EXPECT_EQ(t.Spatial()[s], (Rect{0, 0.4, 0.5, 0.6 * 0.5}));
  EXPECT_EQ(*t.Goto(s, Direction::right, false), p2);
}

// Source (0.5, 0.25) on the right; on the left two panes at (0, 0) and
// (0, 0.5), both at squared distance 0.3125.
struct TieTree {
  T t = New(B(1));
  Handle topLeft = 0, bottomLeft = 0, source = 0;
  TieTree() {
    Handle right = *t.SplitAt(0, H, New(B(2)), 0.5);
    bottomLeft = *t.SplitAt(1, Vt, New(B(3)), 0.5);
    topLeft = std::get<Split>(t.Get(1)).Left;
    Handle rest = *t.SplitAt(right, Vt, New(B(4)), 0.25);
    t.SplitAt(rest, Vt, New(B(5)), 0.5);
    source = std::get<Split>(t.Get(rest)).Left;
  }
};

TEST(Tiled, GotoKeepsTheFirstOfEqualDistances) {
  TieTree tt;
  EXPECT_EQ(tt.t.Spatial()[tt.source].Y, 0.25);
  EXPECT_EQ(*tt.t.Goto(tt.source, Direction::left, false), tt.topLeft);
  L l = NewLayered(tt.t);
  EXPECT_EQ(*l.Goto(PaneRef{0, tt.source}, Direction::left, false), (PaneRef{0, tt.bottomLeft}));
}

// The nearest-pane search written plainly: the rectangles carried from the
// root down, the direction and distance prunes, nothing else. Trees here are
// small, so it recurses.
void PlainNearest(const T& t, Handle n, const Rect& r, const Rect& s, Direction d, Handle exclude, bool lastWins,
                  std::optional<Handle>& best, double& bestDist) {
  bool outside = false;
  switch (d) {
    case Direction::left: outside = r.X > s.X; break;
    case Direction::right: outside = r.maxX() < s.maxX(); break;
    case Direction::up: outside = r.Y > s.Y; break;
    case Direction::down: outside = r.maxY() < s.maxY(); break;
  }
  if (outside) return;
  if (best) {
    double dx = s.X < r.X ? r.X - s.X : s.X > r.maxX() ? s.X - r.maxX() : 0;
    double dy = s.Y < r.Y ? r.Y - s.Y : s.Y > r.maxY() ? s.Y - r.maxY() : 0;
    double bound = dx * dx + dy * dy;
    if (lastWins ? bound > bestDist : bound >= bestDist) return;
  }
  if (const Split* sp = std::get_if<Split>(&t.Get(n))) {
    auto [before, after] = splitRects(*sp, r);
    PlainNearest(t, sp->Left, before, s, d, exclude, lastWins, best, bestDist);
    PlainNearest(t, sp->Right, after, s, d, exclude, lastWins, best, bestDist);
    return;
  }
  if (n == exclude || !IsLeaf<V>(t.Get(n))) return;
  bool side = false;
  switch (d) {
    case Direction::left: side = r.maxX() <= s.X; break;
    case Direction::right: side = r.X >= s.maxX(); break;
    case Direction::up: side = r.maxY() <= s.Y; break;
    case Direction::down: side = r.Y >= s.maxY(); break;
  }
  if (!side) return;
  double dx = r.X - s.X, dy = r.Y - s.Y, dist = dx * dx + dy * dy;
  if (!best || (lastWins ? dist <= bestDist : dist < bestDist)) {
    best = n;
    bestDist = dist;
  }
}

std::optional<Handle> PlainGoto(const T& t, Handle h, Direction d, bool wrap, bool lastWins) {
  Rect s = t.Spatial()[h];
  for (int round = 0; round < (wrap ? 2 : 1); ++round) {
    std::optional<Handle> best;
    double bestDist = 0;
    PlainNearest(t, 0, Rect{0, 0, 1, 1}, s, d, h, lastWins, best, bestDist);
    if (best) return best;
    switch (d) {
      case Direction::left: s.X += 1; break;
      case Direction::right: s.X -= 1; break;
      case Direction::up: s.Y += 1; break;
      case Direction::down: s.Y -= 1; break;
    }
  }
  return std::nullopt;
}

// Each leaf of a row (or column) split once more across it at ratio r.
T RowWithThinPane(SplitDirection row, double r) {
  T t = Comb(4, row);
  Handle third = Leaves(t)[2].first;
  t.SplitAt(third, row == H ? Vt : H, New(B(9)), r);
  return t;
}

TEST(Tiled, GotoShortcutsMatchThePlainSearch) {
  // Goto skips subtrees without a split across its axis and climbs parent
  // links for the source; both must leave every answer as the plain search
  // gives it, for thin, empty and touching rectangles, with and without wrap.
  struct Case {
    const char* name;
    std::function<T()> build;
    // One answer spelled out: from the leaf valued `from`, `dir` without
    // wrap lands on `to` (nothing when 0).
    bool spelled = false;
    uint32_t from = 0;
    Direction dir = Direction::left;
    uint32_t to = 0;
  };
  const std::vector<Case> cases = {
      {"zero-height pane on top of a row", [] { return RowWithThinPane(H, 0); }, true, 1, Direction::up, 2},
      {"zero-height pane under a row", [] { return RowWithThinPane(H, 1); }, true, 0, Direction::down, 9},
      {"zero-width pane left in a column", [] { return RowWithThinPane(Vt, 0); }, true, 3, Direction::left, 2},
      {"zero-width pane right in a column", [] { return RowWithThinPane(Vt, 1); }, true, 1, Direction::right, 9},
      {"pane thinner than rounding",
       [] {
         // The row's middle pane gets a top strip of height 5e-18: its
         // bottom edge rounds to 0.5, the top of its neighbours.
         T t = New(B(7));
         t.SplitAt(0, Vt, Comb(3, H), 0.5);
         t.SplitAt(Leaves(t)[2].first, Vt, New(B(9)), 1e-17);
         return t;
       },
       true, 0, Direction::up, 1},
      {"row of panes", [] { return Comb(6, H); }, true, 2, Direction::up, 0},
      {"column of panes", [] { return Comb(6, Vt); }, true, 2, Direction::left, 0},
      {"two rows",
       [] {
         T t = Comb(4, H);
         t.SplitAt(0, Vt, Comb(4, H, 10), 0.5);
         return t;
       },
       true, 10, Direction::up, 0},
      {"row after removals",
       [] {
         T t = RowWithThinPane(H, 0);
         t.SplitAt(Leaves(t)[0].first, Vt, New(B(8)), 0.5);
         t.Remove(Leaves(t)[1].first);  // the vertical split at the front goes
         return t;
       },
       true, 1, Direction::up, 2},
      {"unchecked ratios",
       [] {
         T t = Comb(5, H);
         std::vector<Split> splits = SplitList(t);
         t.SetSplitRatio(*t.SplitHandle(splits[1].ID), 1.5);
         t.SetSplitRatio(*t.SplitHandle(splits[2].ID), std::numeric_limits<double>::quiet_NaN());
         t.SetSplitRatio(*t.SplitHandle(splits[3].ID), -0.25);
         t.SplitAt(Leaves(t)[0].first, Vt, New(B(9)), 1.5);
         return t;
       }},
  };
  const Direction dirs[] = {Direction::left, Direction::right, Direction::up, Direction::down};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T t = c.build();
    ASSERT_TRUE(t.summariesCurrent());
    ASSERT_TRUE(t.summariesMatchTree());
    L l = NewLayered(t);
    auto leaves = Leaves(t);
    std::map<uint32_t, Handle> handleOf;
    for (auto [h, v] : leaves) handleOf[v] = h;
    if (c.spelled) {
      auto got = t.Goto(handleOf.at(c.from), c.dir, false);
      EXPECT_EQ(got ? LeafAt(t, *got) : 0, c.to);
    }
    for (auto [h, v] : leaves) {
      for (Direction d : dirs) {
        for (bool wrap : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "from " << v << " " << String(d) << (wrap ? " wrap" : ""));
          EXPECT_EQ(t.Goto(h, d, wrap), PlainGoto(t, h, d, wrap, false));
          auto lg = l.Goto(PaneRef{0, h}, d, wrap);
          auto want = PlainGoto(t, h, d, wrap, true);
          EXPECT_EQ(lg.has_value(), want.has_value());
          if (lg && want) {
            EXPECT_EQ(*lg, (PaneRef{0, *want}));
          }
        }
      }
    }
  }
}

TEST(Tiled, GotoFromDeadSlotsAndAfterGetPtr) {
  // A leaf goes whose sibling is a leaf, then one whose sibling is a split:
  // the dead slots' parent links name a leaf, then a split that no longer
  // holds them.
  T t = Comb(5, H);
  t.SplitAt(Leaves(t)[2].first, Vt, New(B(8)), 0.5);  // leaves 0 1 2 8 3 4
  for (uint32_t value : {8u, 0u}) {
    SCOPED_TRACE(value);
    Handle gone = 0;
    for (auto [h, v] : Leaves(t)) {
      if (v == value) gone = h;
    }
    const Split parent = *t.Parent(gone);
    Handle moved = parent.Left == gone ? parent.Right : parent.Left;  // its old slot dies too
    ASSERT_TRUE(t.Remove(gone));
    ASSERT_GT(t.dead(), 0);
    for (Handle dead : {gone, moved}) {
      EXPECT_FALSE(t.rectOf(dead, Rect{0, 0, 1, 1}));
      EXPECT_FALSE(t.Goto(dead, Direction::right, true));
    }
    auto spatial = t.Spatial();
    for (auto [h, v] : Leaves(t)) EXPECT_EQ(*t.rectOf(h, Rect{0, 0, 1, 1}), spatial[h]) << v;
    EXPECT_TRUE(t.summariesMatchTree());
  }

  // A caller rewriting a slot turns the shortcuts off until the next edit:
  // the row's first split turned vertical at 0 gives the first pane zero
  // height, which a stale summary would skip.
  T row = Comb(4, H);
  Handle first = Leaves(row)[0].first, second = Leaves(row)[1].first;
  Split s = std::get<Split>(row.Get(0));
  s.Direction = Vt;
  s.Ratio = 0;
  *row.GetPtr(0) = s;
  EXPECT_FALSE(row.summariesCurrent());
  EXPECT_EQ(row.Goto(second, Direction::up, false), first);
  EXPECT_EQ(row.Goto(second, Direction::up, false), PlainGoto(row, second, Direction::up, false, false));
  row.SplitAt(Leaves(row)[3].first, H, New(B(9)), 0.5);
  EXPECT_TRUE(row.summariesCurrent());
  EXPECT_TRUE(row.summariesMatchTree());
  EXPECT_EQ(row.Goto(second, Direction::up, false), first);
}

TEST(Tiled, NextAndPreviousDoNotDependOnSlots) {
  // Build the same leaf order twice with different slot layouts.
  T a = Comb(6);
  T b = New(B(5));
  for (int i = 4; i >= 0; --i) {
    Handle before = b.Deepest(0, Side::before);
    Handle inserted = *b.SplitAt(before, H, New(B(uint32_t(i))), 0.5);
    // Put the new leaf in front: swap the new split's children.
    Split s = SplitAtHandle(b, before);
    std::swap(s.Left, s.Right);
    *b.GetPtr(before) = s;
    (void)inserted;
  }
  for (const T* t : {&a, &b}) {
    auto leaves = Leaves(*t);
    ASSERT_EQ(leaves.size(), 6u);
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto n = t->Next(leaves[i].first);
      auto p = t->Previous(leaves[i].first);
      if (i + 1 < leaves.size()) {
        EXPECT_EQ(*n, leaves[i + 1].first);
      } else {
        EXPECT_FALSE(n);
      }
      if (i > 0) {
        EXPECT_EQ(*p, leaves[i - 1].first);
      } else {
        EXPECT_FALSE(p);
      }
    }
    // A split's Next is the first leaf after its subtree.
    EXPECT_FALSE(t->Next(0));
    EXPECT_FALSE(t->Previous(0));
  }
  EXPECT_FALSE(a.Next(999));
}

TEST(Tiled, Diagram) {
  auto label = [](const V& v) { return Label(v); };
  T one = New(B(1));
  EXPECT_EQ(one.Diagram(label), "+---+\n| 1 |\n+---+\n");
  EXPECT_EQ(T().Diagram(label), "empty");
  T h = New(B(1));
  h.SplitAt(0, H, New(B(2)), 0.5);
  EXPECT_EQ(h.Diagram(label), "+---++---+\n| 1 || 2 |\n+---++---+\n");
  T v = New(B(1));
  v.SplitAt(0, Vt, New(B(2)), 0.5);
  EXPECT_EQ(v.Diagram(label), "+---+\n| 1 |\n+---+\n+---+\n| 2 |\n+---+\n");

  // Nested, labels of different lengths: 1 | (22 over 333).
  T n = New(B(1));
  Handle r = *n.SplitAt(0, H, New(B(22)), 0.5);
  n.SplitAt(r, Vt, New(B(333)), 0.5);
  EXPECT_EQ(n.Diagram(label),
            "+-----++-----+\n"
            "|     || 22  |\n"
            "|     |+-----+\n"
            "|  1  |+-----+\n"
            "|     || 333 |\n"
            "+-----++-----+\n");

  // Dead slots are not drawn.
  T d = New(B(1));
  Handle x = *d.SplitAt(0, H, New(B(2)), 0.5);
  Handle y = *d.SplitAt(x, H, New(B(3)), 0.5);
  d.Remove(y);
  ASSERT_GT(d.dead(), 0);
  EXPECT_EQ(d.Diagram(label), "+---++---+\n| 1 || 2 |\n+---++---+\n");
}

TEST(Tiled, DiagramOfUncheckedRatiosStaysBounded) {
  auto label = [](const V& v) { return Label(v); };
  struct Case {
    const char* name;
    double ratio;
    const char* want;  // nullptr: only bounded
  };
  const Case cases[] = {
      // 1.5: the after box lies past the root's right edge and is clipped away.
      {"1.5", 1.5, "+---+\n| 1 |\n+---+\n"},
      // NaN: both children have no finite rectangle.
      {"NaN", std::numeric_limits<double>::quiet_NaN(), ""},
      {"-1", -1, nullptr},
      {"1e-12", 1e-12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T t = New(B(1));
    t.SplitAt(0, H, New(B(2)), c.ratio);
    std::string out = t.Diagram(label);
    if (c.want) {
      EXPECT_EQ(out, c.want);
    }
    size_t lines = 0, width = 0, start = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\n') {
        ++lines;
        width = std::max(width, i - start);
        start = i + 1;
      }
    }
    EXPECT_LE(lines, 4096u);
    EXPECT_LE(width, 4096u);
  }
}

TEST(Enums, TextAndJSON) {
  EXPECT_EQ(String(SplitDirection::vertical), "vertical");
  EXPECT_EQ(String(SplitDirection(9)), "SplitDirection(9)");
  EXPECT_EQ(String(Side::after), "after");
  EXPECT_EQ(String(Side(7)), "Side(7)");
  EXPECT_EQ(String(Direction::down), "down");
  EXPECT_EQ(String(Direction(-1)), "Direction(-1)");
  EXPECT_EQ(*base::json::Marshal(Side(7)), "\"Side(7)\"");
  EXPECT_EQ(*base::json::Marshal(Direction::up), "\"up\"");

  SplitDirection sd{};
  EXPECT_FALSE(base::json::Unmarshal("\"vertical\"", sd));
  EXPECT_EQ(sd, SplitDirection::vertical);
  Direction d{};
  EXPECT_FALSE(base::json::Unmarshal("\"down\"", d));
  EXPECT_EQ(d, Direction::down);
  Side s{};
  EXPECT_FALSE(base::json::Unmarshal("\"after\"", s));
  EXPECT_EQ(s, Side::after);

  struct Bad {
    std::string text;
    std::string want;
    int which;
  };
  const Bad bad[] = {
      {"\"Vertical\"", "unknown split direction \"Vertical\"", 0},
      {"\"Down\"", "unknown direction \"Down\"", 1},
      {"\"BEFORE\"", "unknown side \"BEFORE\"", 2},
      {"\"" + std::string(200, 'x') + "\"", "unknown side " + base::QuoteExcerpt(std::string(200, 'x')), 2},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    base::Error err = b.which == 0 ? base::json::Unmarshal(b.text, sd)
                      : b.which == 1 ? base::json::Unmarshal(b.text, d)
                                     : base::json::Unmarshal(b.text, s);
    EXPECT_EQ(err.message(), b.want);
  }
  // Not a string: the reader's own error.
  base::Error err = base::json::Unmarshal("3", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("unknown direction"), std::string::npos);
}

}  // namespace
}  // namespace internal::layout
