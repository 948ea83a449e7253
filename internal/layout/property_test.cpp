// A long random sequence of edits checked against a pointer-tree model
// after every step.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "internal/layout/layout.h"
#include "internal/layout/test_helpers.h"

namespace internal::layout {
namespace {

using namespace testing;  // NOLINT

// Applies the same random edits to the real layout engine and to a plain tree model, then compares
// the two. Three things must stay in step: the engine, the model's list of layers, and a map from
// pane value to the ref the engine keeps current. An edit draws its choices, changes the engine,
// takes new split IDs and handles from it, and repeats the change on the model. The comparison
// then covers structure, rectangles, kept refs, and movement within one tree and across layers.
// Values start at 1, so 0 can mean "no pane" throughout.
struct MNode {
  bool leaf = true;
  uint32_t value = 0;
  SplitID id = 0;
  double ratio = 0;
  SplitDirection dir = SplitDirection::horizontal;
  // Both set on a split and both null on a leaf; MRects follows them without a null check.
  std::unique_ptr<MNode> l, r;
};
using MP = std::unique_ptr<MNode>;

MP MLeaf(uint32_t v) {
  auto n = std::make_unique<MNode>();
  n->value = v;
  return n;
}
// The ID comes from the engine's own split, so the model can later find the node by it and check()
// can compare IDs.
MP MSplit(SplitID id, double ratio, SplitDirection d, MP l, MP r) {
  auto n = std::make_unique<MNode>();
  n->leaf = false;
  n->id = id;
  n->ratio = ratio;
  n->dir = d;
  n->l = std::move(l);
  n->r = std::move(r);
  return n;
}

// A null root is an empty layer. Only the tiled layer may stay in the list like that; a floating
// layer is erased with its last pane.
struct MLayer {
  LayerID id = 0;
  FloatingRect rect{0, 0, 1, 1};
  LayerState state = LayerState::normal;
  MP root;
};

// Goes left before right, which is the order Next and Previous are checked against.
void MLeaves(const MNode* n, std::vector<uint32_t>& out) {
  if (!n) return;
  if (n->leaf) {
    out.push_back(n->value);
    return;
  }
  MLeaves(n->l.get(), out);
  MLeaves(n->r.get(), out);
}
std::vector<uint32_t> MLeaves(const MNode* n) {
  std::vector<uint32_t> out;
  MLeaves(n, out);
  return out;
}
// Lists a parent before its children, left side first. check() compares this with the engine's
// list index by index, so the order matters.
void MSplits(const MNode* n, std::vector<const MNode*>& out) {
  if (!n || n->leaf) return;
  out.push_back(n);
  MSplits(n->l.get(), out);
  MSplits(n->r.get(), out);
}
// Needs a non-null node. A horizontal split at 0.25 of the unit square gives the left child X 0, W
// 0.25 and the right child X 0.25, W 0.75. Ratios 0 and 1 give one child zero size.
void MRects(const MNode* n, Rect r, std::map<uint32_t, Rect>& out) {
  if (n->leaf) {
    out[n->value] = r;
    return;
  }
  double k = n->ratio;
  if (n->dir == SplitDirection::horizontal) {
    MRects(n->l.get(), Rect{r.X, r.Y, r.W * k, r.H}, out);
    MRects(n->r.get(), Rect{r.X + r.W * k, r.Y, r.W * (1 - k), r.H}, out);
  } else {
    MRects(n->l.get(), Rect{r.X, r.Y, r.W, r.H * k}, out);
    MRects(n->r.get(), Rect{r.X, r.Y + r.H * k, r.W, r.H * (1 - k)}, out);
  }
}
// The slot holding the node that matches.
MP* MFind(MP& slot, const std::function<bool(const MNode&)>& match) {
  if (!slot) return nullptr;
  // Returns the owning pointer rather than the node, so a caller can replace the subtree in place
  // or see that it is the root by comparing addresses.
  if (match(*slot)) return &slot;
  if (slot->leaf) return nullptr;
  if (MP* p = MFind(slot->l, match)) return p;
  return MFind(slot->r, match);
}
// Removes the node in the slot that matches (not the root): its sibling takes the parent's place.
bool MRemove(MP& slot, const MNode* target) {
  if (!slot || slot->leaf) return false;
  if (slot->l.get() == target || slot->r.get() == target) {
    // The sibling is taken out first, so when the assignment destroys the old parent, only the
    // target's subtree goes with it. The target pointer dangles afterwards.
    MP sibling = slot->l.get() == target ? std::move(slot->r) : std::move(slot->l);
    slot = std::move(sibling);
    return true;
  }
  return MRemove(slot->l, target) || MRemove(slot->r, target);
}

// True when c lies wholly on the d side of s, for all four directions despite the name. Touching
// edges count: for left, c at X 0 with W 0.5 passes against s at X 0.5.
bool Leftward(Direction d, const Rect& c, const Rect& s) {
  switch (d) {
    case Direction::left: return c.X + c.W <= s.X;
    case Direction::right: return c.X >= s.X + s.W;
    case Direction::up: return c.Y + c.H <= s.Y;
    case Direction::down: return c.Y >= s.Y + s.H;
  }
  return false;
}
// Moves the source one full window against the direction, for wrapping. Going left from X 0
// searches again from X 1, so panes at the right edge now lie to the left and the nearest of them
// wins.
Rect Shift(Rect s, Direction d) {
  switch (d) {
    case Direction::left: s.X += 1; break;
    case Direction::right: s.X -= 1; break;
    case Direction::up: s.Y += 1; break;
    case Direction::down: s.Y -= 1; break;
  }
  return s;
}

// Drawn with pick(7), so the length and that number must change together. 0 and 1 are included to
// produce panes of zero width or height.
constexpr double kRatios[] = {0, 0.25, 0.5, 0.75, 1, 0.125, 0.375};
constexpr Direction kDirs[] = {Direction::left, Direction::right, Direction::up, Direction::down};

class Property {
 public:
  // The order matters: fresh() sets lastValue_ to 1 for the model's leaf, and the engine is then
  // built from that same value. A single leaf sits at handle 0 of layer 0.
  explicit Property(uint32_t seed) : rng_(seed) { model_.push_back(MLayer{0, {0, 0, 1, 1}, LayerState::normal, MLeaf(fresh())}); engine_ = NewLayered(New(B(lastValue_))); refs_[lastValue_] = PaneRef{0, 0}; }

  void Step(int step) {
    step_ = step;
    int panes = engine_.Count();
    // Past 20 panes only removals, so the trees stay small and the steps many.
    int op = panes > 20 ? 2 + pick(2) : pick(14);
    // The restricted draw above yields only 2 or 3, so those numbers must stay with the two
    // removals. splitAt owns five of the fourteen numbers, which keeps the trees growing until the
    // limit is passed.
    switch (op) {
      case 0: case 1: case 6: case 7: case 8: splitAt(); break;
      case 2: remove(); break;
      case 3: removeRef(); break;
      case 4: tile(); break;
      case 5: restack(); break;
      case 9: setRatio(); break;
      case 10: floatPane(); break;
      // model_ and refs_ are left alone, so a clone must keep the layer IDs, split IDs and
      // handles.
      case 11: engine_ = engine_.Clone(); break;
      case 12: setState(); break;
      case 13: addFloating(); break;
    }
    // Runs even when the edit had nothing to do, or when a failed ASSERT ended it early, since
    // that returns only from the edit's own function.
    check();
  }

 private:
  // Needs n of at least 1. All randomness comes through here, so adding or reordering a draw
  // changes every later step for the same seed.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  uint32_t fresh() { return ++lastValue_; }
  // The engine rewrites refs through these pointers. Map elements do not move, but erasing one
  // leaves its pointer dangling, so values are dropped before the list is built.
  std::vector<PaneRef*> allRefs() {
    std::vector<PaneRef*> out;
    for (auto& [v, r] : refs_) out.push_back(&r);
    return out;
  }
  // A tree's own Remove deals in bare handles, and the same number can occur in several layers, so
  // only this layer's handles may be passed.
  std::vector<Handle*> handlesIn(LayerID layer) {
    std::vector<Handle*> out;
    for (auto& [v, r] : refs_) {
      if (r.LayerID == layer) out.push_back(&r.Handle);
    }
    return out;
  }
  MLayer* mlayer(LayerID id) {
    for (auto& l : model_) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }
  // A random non-empty layer's index in model_, or -1.
  int nonEmptyLayer() {
    std::vector<int> ids;
    for (size_t i = 0; i < model_.size(); ++i) {
      if (model_[i].root) ids.push_back(int(i));
    }
    return ids.empty() ? -1 : ids[size_t(pick(int(ids.size())))];
  }
  // A random node of the layer: a leaf's value, or a split's ID.
  struct Pick {
    // Tells which of the other two fields counts: value for a leaf, id for a split.
    bool leaf;
    uint32_t value;
    SplitID id;
  };
  Pick randomNode(const MLayer& l) {
    std::vector<const MNode*> splits;
    MSplits(l.root.get(), splits);
    auto leaves = MLeaves(l.root.get());
    // Picks a split about one time in four when there is one. The layer must not be empty, or the
    // leaf draw below would have nothing to choose from.
    if (!splits.empty() && pick(4) == 0) return {false, 0, splits[size_t(pick(int(splits.size())))]->id};
    return {true, leaves[size_t(pick(int(leaves.size())))], 0};
  }
  // A split's handle is looked up by ID on each call, because compaction can renumber slots while
  // IDs stay.
  Handle handleOf(LayerID layer, const Pick& p) {
    if (p.leaf) return refs_.at(p.value).Handle;
    return *engine_.Layer(layer)->Tiled->SplitHandle(p.id);
  }
  MP* mslot(MLayer& l, const Pick& p) {
    // Kind is tested along with the number, since leaves all carry ID 0 and splits all carry value
    // 0.
    return MFind(l.root, [&](const MNode& n) { return p.leaf ? n.leaf && n.value == p.value : !n.leaf && n.id == p.id; });
  }
  void dropValues(const MNode* n) {
    for (uint32_t v : MLeaves(n)) refs_.erase(v);
  }
  // A subtree of one to three leaves, sometimes with dead slots, and its model.
  std::pair<T, MP> subtree() {
    uint32_t a = fresh();
    T t = New(B(a));
    MP m = MLeaf(a);
    int n = pick(3);
    if (n >= 1) {
      uint32_t b = fresh();
      double r = kRatios[pick(7)];
      auto d = SplitDirection(pick(2));
      t.SplitAt(0, d, New(B(b)), r);
      // The tree has just one split at this point, so entry 0 is the new one.
      m = MSplit(SplitList(t)[0].ID, r, d, std::move(m), MLeaf(b));
      if (n == 2) {
        uint32_t c = fresh();
        auto d2 = SplitDirection(pick(2));
        // Handle 2 is b after the first split. Splitting it turns slot 2 into the split, with b
        // moved to 3 and c at 4.
        Handle x = *t.SplitAt(2, d2, New(B(c)), 0.5);
        if (pick(2) == 0) {
          // b returns to slot 2, leaving 3 and 4 dead. The model needs no change, and c's value is
          // simply never used.
          t.Remove(x);  // a dead slot the copy must skip
        } else {
          m->r = MSplit(std::get<Split>(t.Get(2)).ID, 0.5, d2, std::move(m->r), MLeaf(c));
        }
      }
    }
    return {std::move(t), std::move(m)};
  }
  // Positions run from 0 to 0.375 and sizes from 0.125 to 0.5, so the far edge is at most 0.875,
  // inside the window. The coarse grid makes overlaps and equal distances common.
  FloatingRect randomRect() {
    double x = pick(4) * 0.125, y = pick(4) * 0.125;
    double w = (1 + pick(4)) * 0.125, h = (1 + pick(4)) * 0.125;
    return FloatingRect{x, y, w, h};
  }

  void splitAt() {
    int li = nonEmptyLayer();
    if (li < 0) return;
    MLayer& ml = model_[size_t(li)];
    Pick p = randomNode(ml);
    Handle h = handleOf(ml.id, p);
    auto [sub, msub] = subtree();
    auto d = SplitDirection(pick(2));
    double r = kRatios[pick(7)];
    T& tree = *engine_.Layer(ml.id)->Tiled;
    auto root = tree.SplitAt(h, d, sub, r);
    ASSERT_TRUE(root);
    // Slot h now holds the new split, and the node that was there has moved to its Left.
    const Split& s = std::get<Split>(tree.Get(h));
    // Only a split leaf needs its ref changed here. When a whole subtree is split, just its top
    // node moves and the leaves below keep their slots.
    if (p.leaf) refs_[p.value].Handle = s.Left;
    // The engine copied sub, so its leaves have new handles, collected by walking from the copied
    // root.
    tree.From(*root, [&](Handle x, const V& v) {
      refs_[N(v)] = PaneRef{ml.id, x};
      return true;
    });
    MP* slot = mslot(ml, p);
    *slot = MSplit(s.ID, r, d, std::move(*slot), std::move(msub));
  }

  void remove() {
    int li = nonEmptyLayer();
    if (li < 0) return;
    MLayer& ml = model_[size_t(li)];
    if (ml.root->leaf) return;
    Pick p = randomNode(ml);
    MP* slot = mslot(ml, p);
    // A tree's Remove refuses its root, so that case is left to removeRef.
    if (slot == &ml.root) return;
    Handle h = handleOf(ml.id, p);
    // Must come before handlesIn, so the removed panes' handles are not among those the engine
    // updates.
    dropValues(slot->get());
    auto handles = handlesIn(ml.id);
    ASSERT_TRUE(engine_.Layer(ml.id)->Tiled->Remove(h, handles));
    ASSERT_TRUE(MRemove(ml.root, slot->get()));
  }

  void removeRef() {
    int li = nonEmptyLayer();
    if (li < 0) return;
    MLayer& ml = model_[size_t(li)];
    Pick p = randomNode(ml);
    PaneRef ref{ml.id, handleOf(ml.id, p)};
    MP* slot = mslot(ml, p);
    dropValues(slot->get());
    auto refs = allRefs();
    ASSERT_TRUE(engine_.RemoveRef(ref, refs));
    // Here the root may go. The tiled layer then stays with a null root, while a floating layer
    // leaves the list.
    if (slot == &ml.root) {
      if (ml.id == 0) {
        ml.root.reset();
      } else {
        model_.erase(model_.begin() + li);
      }
    } else {
      ASSERT_TRUE(MRemove(ml.root, slot->get()));
    }
  }

  void floatPane() {
    MLayer& tiled = model_[0];
    if (!tiled.root) return;
    auto leaves = MLeaves(tiled.root.get());
    uint32_t v = leaves[size_t(pick(int(leaves.size())))];
    FloatingRect rect = randomRect();
    auto refs = allRefs();
    auto r = engine_.Float(refs_.at(v), refs, rect);
    ASSERT_TRUE(r);
    // The kept ref must have been rewritten through the pointer list to match the returned one.
    EXPECT_EQ(refs_.at(v), *r);
    MP* slot = MFind(tiled.root, [&](const MNode& n) { return n.leaf && n.value == v; });
    MP leaf = MLeaf(v);
    if (slot == &tiled.root) {
      tiled.root.reset();
    } else {
      MRemove(tiled.root, slot->get());
    }
    // Done last, since growing the vector can invalidate the reference to the tiled layer. The end
    // of the list is the front of the stack.
    model_.push_back(MLayer{r->LayerID, rect, LayerState::normal, std::move(leaf)});
  }

  void tile() {
    std::vector<size_t> floating;
    for (size_t i = 1; i < model_.size(); ++i) {
      if (model_[i].root) floating.push_back(i);
    }
    if (floating.empty()) return;
    size_t li = floating[size_t(pick(int(floating.size())))];
    MLayer& ml = model_[li];
    auto leaves = MLeaves(ml.root.get());
    uint32_t v = leaves[size_t(pick(int(leaves.size())))];
    MLayer& tiled = model_[0];
    std::optional<uint32_t> target;
    if (tiled.root) {
      auto tl = MLeaves(tiled.root.get());
      target = tl[size_t(pick(int(tl.size())))];
    }
    auto d = SplitDirection(pick(2));
    auto side = Side(pick(2));
    double ratio = kRatios[pick(7)];
    auto refs = allRefs();
    // With an empty tiled layer there is no pane to aim at. The call must still succeed, and the
    // pane becomes the root.
    PaneRef targetRef = target ? refs_.at(*target) : PaneRef{77, 77};
    auto r = engine_.Tile(refs_.at(v), targetRef, d, side, ratio, refs);
    ASSERT_TRUE(r);
    EXPECT_EQ(refs_.at(v), *r);
    MP* slot = MFind(ml.root, [&](const MNode& n) { return n.leaf && n.value == v; });
    if (slot == &ml.root) {
      // ml must not be used after this. Index 0 stays put because li is at least 1.
      model_.erase(model_.begin() + long(li));
    } else {
      MRemove(ml.root, slot->get());
    }
    MLayer& t0 = model_[0];
    if (!target) {
      t0.root = MLeaf(v);
      return;
    }
    // The moved pane was placed beside the target, so its parent is the split just made.
    SplitID id = engine_.Layer(0)->Tiled->Parent(r->Handle)->ID;
    MP* at = MFind(t0.root, [&](const MNode& n) { return n.leaf && n.value == *target; });
    MP old = std::move(*at);
    *at = side == Side::before ? MSplit(id, ratio, d, MLeaf(v), std::move(old))
                               : MSplit(id, ratio, d, std::move(old), MLeaf(v));
  }

  void setRatio() {
    int li = nonEmptyLayer();
    if (li < 0) return;
    MLayer& ml = model_[size_t(li)];
    std::vector<const MNode*> splits;
    MSplits(ml.root.get(), splits);
    if (splits.empty()) return;
    SplitID id = splits[size_t(pick(int(splits.size())))]->id;
    double r = kRatios[pick(7)];
    ASSERT_TRUE(engine_.Layer(ml.id)->Tiled->SetSplitRatio(*engine_.Layer(ml.id)->Tiled->SplitHandle(id), r));
    (*MFind(ml.root, [&](const MNode& n) { return !n.leaf && n.id == id; }))->ratio = r;
  }

  void setState() {
    if (model_.size() < 2) return;
    MLayer& ml = model_[size_t(1 + pick(int(model_.size() - 1)))];
    ml.state = LayerState(pick(2));
    // The drawn state may equal the current one, and the call is still expected to return true.
    ASSERT_TRUE(engine_.SetFloatingState(ml.id, ml.state));
  }

  void addFloating() {
    auto [sub, msub] = subtree();
    FloatingRect rect = randomRect();
    auto id = engine_.AddFloating(sub, rect);
    ASSERT_TRUE(id);
    // The copy keeps the subtree's slots, dead ones included.
    engine_.Layer(*id)->Tiled->All([&](Handle h, const V& v) {
      refs_[N(v)] = PaneRef{*id, h};
      return true;
    });
    model_.push_back(MLayer{*id, rect, LayerState::normal, std::move(msub)});
  }

  void restack() {
    // 0 is the tiled layer, which cannot be restacked, and 999 stands for an ID not in the model.
    // pos gives -1 for both, so the engine must return false.
    std::vector<LayerID> ids{0, 999};
    for (size_t i = 1; i < model_.size(); ++i) ids.push_back(model_[i].id);
    LayerID a = ids[size_t(pick(int(ids.size())))], b = ids[size_t(pick(int(ids.size())))];
    auto pos = [&](LayerID id) -> int {
      for (size_t i = 1; i < model_.size(); ++i) {
        if (model_[i].id == id) return int(i);
      }
      return -1;
    };
    int op = pick(4);
    bool got = false, want = false;
    int pa = pos(a), pb = pos(b);
    auto take = [&](int p) {
      MLayer l = std::move(model_[size_t(p)]);
      model_.erase(model_.begin() + p);
      return l;
    };
    switch (op) {
      case 0:
        got = engine_.Raise(a);
        want = pa > 0;
        if (want) model_.push_back(take(pa));
        break;
      case 1:
        got = engine_.Lower(a);
        want = pa > 0;
        if (want) {
          MLayer l = take(pa);
          // Index 1 is the back of the floating layers, as index 0 belongs to the tiled one.
          model_.insert(model_.begin() + 1, std::move(l));
        }
        break;
      case 2:
      case 3: {
        bool above = op == 2;
        got = above ? engine_.MoveAbove(a, b) : engine_.MoveBelow(a, b);
        want = pa > 0 && pb > 0 && a != b;
        if (want) {
          MLayer l = take(pa);
          // Looked up again because taking a layer out shifts those after it. With a at 1 and b at
          // 3, b is at 2 after the take, so above inserts at 3 and below at 2.
          int at = pos(b);
          model_.insert(model_.begin() + (above ? at + 1 : at), std::move(l));
        }
        break;
      }
    }
    EXPECT_EQ(got, want) << "restack op " << op << " " << a << " " << b;
  }

  // ---------------------------------------------------------------- checks

  Rect layerRect(const MLayer& l) { return Rect{l.rect.X, l.rect.Y, l.rect.W, l.rect.H}; }
  // The tiled layer always passes, because setState never touches index 0.
  bool visible(const MLayer& l) { return l.state != LayerState::minimized; }

  void check() {
    SCOPED_TRACE(::testing::Message() << "step " << step_);
    // Layers, in order.
    std::vector<ConstLayer<V>> layers;
    std::as_const(engine_).Layers([&](const ConstLayer<V>& l) {
      layers.push_back(l);
      return true;
    });
    ASSERT_EQ(layers.size(), model_.size());
    size_t total = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
      const MLayer& ml = model_[i];
      const T& t = *layers[i].Tiled;
      ASSERT_EQ(layers[i].ID, ml.id);
      EXPECT_EQ(layers[i].State, ml.state);
      EXPECT_EQ(layers[i].Rect, ml.rect);
      auto want = MLeaves(ml.root.get());
      ASSERT_EQ(Values(t), want) << "layer " << ml.id;
      EXPECT_EQ(t.Count(), int(want.size()));
      total += want.size();
      std::vector<const MNode*> ms;
      MSplits(ml.root.get(), ms);
      auto es = SplitList(t);
      ASSERT_EQ(es.size(), ms.size());
      for (size_t k = 0; k < es.size(); ++k) {
        EXPECT_EQ(es[k].ID, ms[k]->id);
        EXPECT_EQ(es[k].Ratio, ms[k]->ratio);
        EXPECT_EQ(es[k].Direction, ms[k]->dir);
      }
      // Each slot is a leaf, a split or dead: 3 leaves and 2 splits in 7 slots must mean 2 dead.
      EXPECT_EQ(size_t(t.dead()), t.slots() - want.size() - es.size());
      // Parent links and split axes follow every edit.
      EXPECT_TRUE(t.summariesCurrent()) << "layer " << ml.id;
      EXPECT_TRUE(t.summariesMatchTree()) << "layer " << ml.id;
      maxDead_ = std::max(maxDead_, t.dead());
      // An empty tree has no rectangles, and MRects cannot take a null root.
      if (!ml.root) continue;
      std::map<uint32_t, Rect> unit;
      MRects(ml.root.get(), Rect{0, 0, 1, 1}, unit);
      auto spatial = t.Spatial();
      ASSERT_EQ(spatial.size(), t.slots());
      for (uint32_t v : want) EXPECT_EQ(spatial[refs_.at(v).Handle], unit[v]) << v;
      checkTree(t, ml, unit, want);
    }
    // Kept refs name the same values, and every pane has one.
    EXPECT_EQ(refs_.size(), total);
    EXPECT_EQ(engine_.Count(), int(total));
    for (auto& [v, r] : refs_) {
      const auto* n = engine_.Get(r);
      ASSERT_TRUE(n && IsLeaf<V>(*n)) << "ref of " << v << " at " << r.LayerID << ":" << r.Handle;
      ASSERT_EQ(N(std::get<Leaf<V>>(*n).Value), v);
    }
    checkLayered();
  }

  uint32_t valueOf(const std::optional<PaneRef>& r) {
    if (!r) return 0;
    const auto* n = engine_.Get(*r);
    // A ref to something other than a leaf gives 0xffffffff, which matches neither a pane's value
    // nor the 0 for "no pane".
    return n && IsLeaf<V>(*n) ? N(std::get<Leaf<V>>(*n).Value) : 0xffffffff;
  }
  uint32_t valueIn(const T& t, const std::optional<Handle>& h) {
    if (!h) return 0;
    return IsLeaf<V>(t.Get(*h)) ? LeafAt(t, *h) : 0xffffffff;
  }

  void checkTree(const T& t, const MLayer& ml, std::map<uint32_t, Rect>& unit, const std::vector<uint32_t>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
      uint32_t v = order[i];
      Handle h = refs_.at(v).Handle;
      EXPECT_EQ(valueIn(t, t.Next(h)), i + 1 < order.size() ? order[i + 1] : 0);
      EXPECT_EQ(valueIn(t, t.Previous(h)), i > 0 ? order[i - 1] : 0);
      for (Direction d : kDirs) {
        for (bool wrap : {false, true}) {
          uint32_t want = 0;
          if (order.size() > 1) {
            auto scan = [&](const Rect& s) {
              uint32_t best = 0;
              double bestD = 0;
              for (uint32_t c : order) {
                if (c == v || !Leftward(d, unit[c], s)) continue;
                double dx = unit[c].X - s.X, dy = unit[c].Y - s.Y, dist = dx * dx + dy * dy;
                // Strictly nearer, so the first in tree order wins a tie. The search across layers
                // below resolves ties the other way.
                if (best == 0 || dist < bestD) {
                  best = c;
                  bestD = dist;
                }
              }
              return best;
            };
            want = scan(unit[v]);
            // The shifted search runs only when the direct one finds nothing. The source is still
            // skipped, so wrapping never returns the starting pane.
            if (!want && wrap) want = scan(Shift(unit[v], d));
          }
          EXPECT_EQ(valueIn(t, t.Goto(h, d, wrap)), want)
              << "tree " << ml.id << " from " << v << " " << String(d) << " wrap " << wrap;
        }
      }
    }
  }

  void checkLayered() {
    // Panes in layer order with their window rectangles.
    struct P {
      size_t layer;
      uint32_t v;
      Rect r;
    };
    std::vector<std::vector<uint32_t>> orders(model_.size());
    std::map<uint32_t, Rect> rects;
    std::map<uint32_t, size_t> layerOf;
    for (size_t i = 0; i < model_.size(); ++i) {
      if (!model_[i].root) continue;
      orders[i] = MLeaves(model_[i].root.get());
      // Starts from the layer's rectangle instead of the unit square, so panes of different layers
      // can be compared in window coordinates.
      MRects(model_[i].root.get(), layerRect(model_[i]), rects);
      for (uint32_t v : orders[i]) layerOf[v] = i;
    }
    auto firstOf = [&](size_t i) { return orders[i].empty() ? 0 : orders[i].front(); };
    auto lastOf = [&](size_t i) { return orders[i].empty() ? 0 : orders[i].back(); };
    auto next = [&](uint32_t v, bool incl) -> uint32_t {
      size_t i = layerOf[v];
      const auto& o = orders[i];
      size_t p = size_t(std::find(o.begin(), o.end(), v) - o.begin());
      // Neighbours in the pane's own layer count only if that layer is visible or incl is set.
      // From a minimized layer the step goes straight to later layers. There is no wrap at the
      // end.
      if ((incl || visible(model_[i])) && p + 1 < o.size()) return o[p + 1];
      for (size_t j = i + 1; j < model_.size(); ++j) {
        if ((incl || visible(model_[j])) && firstOf(j)) return firstOf(j);
      }
      return 0;
    };
    auto previous = [&](uint32_t v, bool incl) -> uint32_t {
      size_t i = layerOf[v];
      const auto& o = orders[i];
      size_t p = size_t(std::find(o.begin(), o.end(), v) - o.begin());
      if ((incl || visible(model_[i])) && p > 0) return o[p - 1];
      // Without this check, i - 1 would wrap round to a huge index.
      if (i == 0) return 0;
      for (size_t j = i - 1; j >= 1; --j) {
        if ((incl || visible(model_[j])) && lastOf(j)) return lastOf(j);
      }
      // The tiled layer is the final fallback, and gives 0 when it is empty.
      return lastOf(0);
    };
    uint32_t first = firstOf(0), last = 0;
    for (size_t j = 1; j < model_.size() && !first; ++j) {
      if (visible(model_[j])) first = firstOf(j);
    }
    // Counts down from the frontmost layer to index 1. The tiled layer is tried only if no visible
    // floating layer has a pane.
    for (size_t j = model_.size(); j-- > 1 && !last;) {
      if (visible(model_[j])) last = lastOf(j);
    }
    if (!last) last = lastOf(0);
    EXPECT_EQ(valueOf(engine_.First()), first);
    EXPECT_EQ(valueOf(engine_.Last()), last);
    for (auto& [v, ref] : refs_) {
      EXPECT_EQ(valueOf(engine_.Next(ref)), next(v, false)) << v;
      EXPECT_EQ(valueOf(engine_.Previous(ref)), previous(v, false)) << v;
      // Four tries in order: previous then next among visible layers, then the same two with
      // minimized layers included. A pane alone in a minimized layer can thus still lead to
      // another minimized pane.
      uint32_t pon = previous(v, false);
      if (!pon) pon = next(v, false);
      if (!pon) pon = previous(v, true);
      if (!pon) pon = next(v, true);
      EXPECT_EQ(valueOf(engine_.PreviousOrNext(ref)), pon) << v;
      for (Direction d : kDirs) {
        for (bool wrap : {false, true}) {
          auto scan = [&](const Rect& s) {
            uint32_t best = 0;
            double bestD = 0;
            for (size_t i = 0; i < model_.size(); ++i) {
              if (i > 0 && !visible(model_[i])) continue;
              for (uint32_t c : orders[i]) {
                if (c == v || !Leftward(d, rects[c], s)) continue;
                double dx = rects[c].X - s.X, dy = rects[c].Y - s.Y, dist = dx * dx + dy * dy;
                // With <= the last of equally near panes wins, so a tie between layers goes to the
                // one nearer the front.
                if (best == 0 || dist <= bestD) {
                  best = c;
                  bestD = dist;
                }
              }
            }
            return best;
          };
          uint32_t want = scan(rects[v]);
          if (!want && wrap) want = scan(Shift(rects[v], d));
          EXPECT_EQ(valueOf(engine_.Goto(ref, d, wrap)), want) << "from " << v << " " << String(d) << " wrap " << wrap;
        }
      }
    }
  }

  std::mt19937 rng_;
  L engine_;
  std::vector<MLayer> model_;  // tiled first, then floating back to front
  std::map<uint32_t, PaneRef> refs_;
  uint32_t lastValue_ = 0;
  int step_ = 0;

 public:
  // Highest dead-slot count check() has seen in one tree, read by the test at the end to show that
  // the run came close to compaction.
  int maxDead_ = 0;
};

TEST(LayoutProperty, RandomEditsMatchTheModel) {
  Property p(20240611);
  for (int step = 0; step < 2000; ++step) {
    p.Step(step);
    // Stops on plain EXPECT failures too: once engine and model differ, later steps would only add
    // follow-on errors.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
      FAIL() << "stopped at step " << step;
    }
  }
  // Removals piled up dead slots to the compaction threshold.
  EXPECT_GE(p.maxDead_, 56);
}

}  // namespace
}  // namespace internal::layout
