// Directional focus and cloning of a window's split tree.
//
// Goto is measured against the straightforward way: every node's rectangle
// (Spatial), then a scan of every leaf under the same rules. Clone is
// measured against a deep copy of the same tree made of pointer nodes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/layout/layout.h"

namespace {

using namespace internal::layout;
using V = sdk::apitypes::BlockID;
using T = Tiled<V>;

constexpr int kPanes = 4096;

V Value(uint32_t n) {
  sdk::apitypes::UUIDBytes u{};
  u[12] = uint8_t(n >> 24);
  u[13] = uint8_t(n >> 16);
  u[14] = uint8_t(n >> 8);
  u[15] = uint8_t(n);
  return V(u);
}

// Every leaf split in turn, breadth first, directions alternating by depth.
T Balanced(int panes) {
  T t = New(Value(0));
  std::vector<std::pair<Handle, int>> queue{{0, 0}};
  uint32_t next = 1;
  for (size_t i = 0; int(next) < panes; ++i) {
    auto [h, depth] = queue[i];
    auto d = depth % 2 ? SplitDirection::vertical : SplitDirection::horizontal;
    Handle right = *t.SplitAt(h, d, New(Value(next++)), 0.5);
    queue.push_back({std::get<Split>(t.Get(h)).Left, depth + 1});
    queue.push_back({right, depth + 1});
  }
  return t;
}

// Each split's after child is the next split; all leaves equally wide (a
// row of panes) or equally high (a column).
T Comb(int panes, SplitDirection d, uint32_t first = 0) {
  T t = New(Value(first));
  Handle last = 0;
  for (int i = 1; i < panes; ++i) {
    last = *t.SplitAt(last, d, New(Value(first + uint32_t(i))), 1.0 / double(panes - i + 1));
  }
  return t;
}

// Two rows of panes, one above the other: no split across the vertical axis
// inside either row, but one above them.
T TwoRows(int panes) {
  T t = Comb(panes / 2, SplitDirection::horizontal);
  t.SplitAt(0, SplitDirection::vertical, Comb(panes - panes / 2, SplitDirection::horizontal, uint32_t(panes / 2)), 0.5);
  return t;
}

std::vector<Handle> LeafHandles(const T& t) {
  std::vector<Handle> out;
  t.All([&](Handle h, const V&) {
    out.push_back(h);
    return true;
  });
  return out;
}

constexpr Direction kDirs[] = {Direction::left, Direction::right, Direction::up, Direction::down};

// The baseline: all rectangles, then every leaf tested; the first of equal distances wins.
std::optional<Handle> BaselineGoto(const T& t, const std::vector<Handle>& leaves, Handle from, Direction d) {
  std::vector<Rect> rects = t.Spatial();
  const Rect& s = rects[from];
  std::optional<Handle> best;
  double bestDist = 0;
  for (Handle h : leaves) {
    if (h == from) continue;
    const Rect& c = rects[h];
    bool ok = false;
    switch (d) {
      case Direction::left: ok = c.X + c.W <= s.X; break;
      case Direction::right: ok = c.X >= s.X + s.W; break;
      case Direction::up: ok = c.Y + c.H <= s.Y; break;
      case Direction::down: ok = c.Y >= s.Y + s.H; break;
    }
    if (!ok) continue;
    double dx = c.X - s.X, dy = c.Y - s.Y, dist = dx * dx + dy * dy;
    if (!best || dist < bestDist) {
      best = h;
      bestDist = dist;
    }
  }
  return best;
}

template <bool Baseline>
void RunGoto(benchmark::State& state, const T& t) {
  auto leaves = LeafHandles(t);
  // Both ways must agree before their speed means anything.
  for (Handle h : leaves) {
    for (Direction d : kDirs) {
      if (t.Goto(h, d, false) != BaselineGoto(t, leaves, h, d)) {
        state.SkipWithError("Goto and the baseline disagree");
        return;
      }
    }
  }
  for (auto _ : state) {
    for (Handle h : leaves) {
      for (Direction d : kDirs) {
        if constexpr (Baseline) {
          benchmark::DoNotOptimize(BaselineGoto(t, leaves, h, d));
        } else {
          benchmark::DoNotOptimize(t.Goto(h, d, false));
        }
      }
    }
  }
  // Per Goto, averaged over every pane and direction.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(leaves.size()) * 4);
}

void BM_GotoBalanced(benchmark::State& state) { RunGoto<false>(state, Balanced(kPanes)); }
void BM_GotoBalancedBaseline(benchmark::State& state) { RunGoto<true>(state, Balanced(kPanes)); }
void BM_GotoHorizontalComb(benchmark::State& state) { RunGoto<false>(state, Comb(kPanes, SplitDirection::horizontal)); }
void BM_GotoHorizontalCombBaseline(benchmark::State& state) {
  RunGoto<true>(state, Comb(kPanes, SplitDirection::horizontal));
}
void BM_GotoVerticalComb(benchmark::State& state) { RunGoto<false>(state, Comb(kPanes, SplitDirection::vertical)); }
void BM_GotoVerticalCombBaseline(benchmark::State& state) { RunGoto<true>(state, Comb(kPanes, SplitDirection::vertical)); }
void BM_GotoTwoRows(benchmark::State& state) { RunGoto<false>(state, TwoRows(kPanes)); }
void BM_GotoTwoRowsBaseline(benchmark::State& state) { RunGoto<true>(state, TwoRows(kPanes)); }
BENCHMARK(BM_GotoBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoBalancedBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoHorizontalComb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoHorizontalCombBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoVerticalComb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoVerticalCombBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoTwoRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoTwoRowsBaseline)->Unit(benchmark::kMillisecond);

// The pointer-node tree a clone is compared with.
struct PNode {
  bool leaf = true;
  V value;
  Split split;
  std::unique_ptr<PNode> l, r;
};

std::unique_ptr<PNode> ToPointers(const T& t, Handle h) {
  auto n = std::make_unique<PNode>();
  if (const auto* leaf = std::get_if<Leaf<V>>(&t.Get(h))) {
    n->value = leaf->Value;
    return n;
  }
  n->leaf = false;
  n->split = std::get<Split>(t.Get(h));
  n->l = ToPointers(t, n->split.Left);
  n->r = ToPointers(t, n->split.Right);
  return n;
}

std::unique_ptr<PNode> DeepCopy(const PNode& p) {
  auto n = std::make_unique<PNode>();
  n->leaf = p.leaf;
  n->value = p.value;
  n->split = p.split;
  if (p.l) n->l = DeepCopy(*p.l);
  if (p.r) n->r = DeepCopy(*p.r);
  return n;
}

void BM_Clone(benchmark::State& state) {
  T t = Balanced(kPanes);
  for (auto _ : state) {
    T c = t.Clone();
    benchmark::DoNotOptimize(c);
  }
}
void BM_CloneBaselineDeepCopy(benchmark::State& state) {
  auto model = ToPointers(Balanced(kPanes), 0);  // balanced: depth 12, safe to recurse
  for (auto _ : state) {
    auto c = DeepCopy(*model);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloneBaselineDeepCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
