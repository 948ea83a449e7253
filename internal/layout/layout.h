// The arrangement of panes in a window.
//
// Tiled is a split tree: every inner node (Split) cuts its rectangle in two
// along one direction at a ratio, every leaf holds one pane value. Nodes are
// values in one array addressed by 16-bit handles, the root at handle 0;
// removal leaves dead slots behind and compaction renumbers lazily, so a
// clone is one array copy. Layered is a window's whole layout: one tiled
// layer filling the window and a stack of floating layers above it, back to
// front. Neither does any locking; the owning window's lock guards them.
//
//   auto t = layout::New(a);
//   auto right = t.SplitAt(0, layout::SplitDirection::horizontal, layout::New(b), 0.5);
//   auto next = t.Goto(1, layout::Direction::right, false);  // *next == *right
//
// A broken caller contract (a handle outside the array, an unreachable
// handle given to Remove, ...) throws layout::LogicError; operations that
// merely do not apply answer false, nullopt or a zero result and change
// nothing. No walk recurses on tree depth, so any tree the 16-bit handles
// can hold is safe to walk on a small stack.
//
// The bodies are instantiated once, for sdk::apitypes::BlockID, in the
// library; another pane type includes "internal/layout/layout_impl.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/ids.h"

namespace internal::layout {

// ---------------------------------------------------------------- basic types

// Position of a node in a tree's node array; the root is 0.
using Handle = uint16_t;
// Identity of a split within the process (not the API's typed SplitID).
using SplitID = uint64_t;
// Internal number of a layer: 0 is the tiled layer, floating layers 1..65535.
using LayerID = uint16_t;

// Node arrays are addressed by 16-bit handles.
inline constexpr size_t kMaxSlots = 65536;

enum class SplitDirection : uint8_t {
  horizontal = 0,  // side by side, before child on the left
  vertical = 1,    // before child above the after child
};

enum class Side : int {
  before = 0,  // the left or top part
  after = 1,   // the right or bottom part
};

enum class Direction : int {
  left = 0,
  right = 1,
  up = 2,  // towards smaller Y
  down = 3,
};

enum class LayerState : uint8_t {
  normal = 0,
  minimized = 1,
};

// "horizontal", "vertical", else "SplitDirection(%d)".
std::string String(SplitDirection d);
// "before", "after", else "Side(%d)".
std::string String(Side s);
// "left", "right", "up", "down", else "Direction(%d)".
std::string String(Direction d);

// The exception of a broken caller contract or invariant. Its text begins
// "layout: ".
class LogicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Takes the next split ID from the process-wide counter (the first is 1).
SplitID NextSplitID();

// A non-owning reference to a callable, for the visitors of the walks. It
// must not outlive the call it is passed to.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT: implicit, like a function parameter
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... a) -> R {
          return static_cast<R>((*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(a)...));
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------- nodes

template <class V>
struct Leaf {
  V Value{};
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Split {
  layout::SplitID ID = 0;
  double Ratio = 0;  // the before child's share of the extent
  Handle Left = 0;   // before child
  Handle Right = 0;  // after child
  SplitDirection Direction = SplitDirection::horizontal;
  friend bool operator==(const Split&, const Split&) = default;
};

// One slot of the node array: nothing, a leaf or a split. Slots are
// replaced, never edited in place.
template <class V>
using Node = std::variant<std::monostate, Leaf<V>, Split>;

template <class V>
bool IsLeaf(const Node<V>& n) {
  return std::holds_alternative<Leaf<V>>(n);
}
template <class V>
bool IsSplit(const Node<V>& n) {
  return std::holds_alternative<Split>(n);
}

// ---------------------------------------------------------------- geometry

// A rectangle as fractions of its layer, origin top left, Y downward.
struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;
  double maxX() const { return X + W; }
  double maxY() const { return Y + H; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct ResizeSplitResult {
  layout::Handle Handle = 0;
  double OldRatio = 0;
  double NewRatio = 0;
  friend bool operator==(const ResizeSplitResult&, const ResizeSplitResult&) = default;
};

// The rectangle of a split's before child (after false) or after child when
// the split occupies rect. Inline: every walk over geometry calls it once per
// split, and every walk uses these same expressions, so rectangles agree bit
// for bit whichever walk computed them.
inline Rect childRect(const Split& split, const Rect& rect, bool after) {
  double r = split.Ratio;
  switch (split.Direction) {
    case SplitDirection::horizontal:
      return after ? Rect{rect.X + rect.W * r, rect.Y, rect.W * (1 - r), rect.H} : Rect{rect.X, rect.Y, rect.W * r, rect.H};
    case SplitDirection::vertical:
      return after ? Rect{rect.X, rect.Y + rect.H * r, rect.W, rect.H * (1 - r)} : Rect{rect.X, rect.Y, rect.W, rect.H * r};
  }
  return rect;  // any other direction: both children get the whole rectangle
}

// The rectangles of a split's before and after children when it occupies rect.
inline std::pair<Rect, Rect> splitRects(const Split& split, const Rect& rect) {
  return {childRect(split, rect, false), childRect(split, rect, true)};
}

// ---------------------------------------------------------------- Tiled

template <class V>
class Tiled {
 public:
  using Node = layout::Node<V>;

  Tiled() = default;
  // A tree of one leaf.
  static Tiled New(V value) {
    Tiled t;
    t.nodes_.push_back(Leaf<V>{std::move(value)});
    t.up_.push_back(0);
    t.axes_.push_back(0);
    t.rects_.push_back(Rect{0, 0, 1, 1});
    t.live_.push_back(1);
    return t;
  }

  // A copy with its own array: the same nodes in the same slots, the same dead count.
  Tiled Clone() const { return *this; }

  bool IsEmpty() const { return nodes_.empty(); }
  // Leaves reachable from the root.
  int Count() const { return nodes_.empty() ? 0 : countLeaves(0); }
  // Whether the root is a split.
  bool IsSplit() const { return !nodes_.empty() && std::holds_alternative<Split>(nodes_[0]); }

  // Slot h; h must lie inside the array.
  const Node& Get(Handle h) const;
  // Slot h, for the caller to replace; h must lie inside the array. The
  // search shortcuts are off from then until the next edit that rebuilds them.
  Node* GetPtr(Handle h);

  // The reachable split that has h as a child.
  std::optional<Split> Parent(Handle h) const;
  std::optional<Handle> SplitHandle(layout::SplitID id) const;
  std::optional<double> SplitRatio(Handle h) const;
  // The split with leaf a in its before subtree and leaf b in its after
  // subtree (their lowest common ancestor), when it has direction d.
  std::optional<Handle> SplitBetween(SplitDirection d, Handle a, Handle b) const;

  // Splits the node at h: the node moves to the end of the array and becomes
  // the before child of a new split at h whose after child is a copy of
  // subtree's reachable nodes; gives the copy's root. Near the 65,536-slot
  // bound it compacts first, rewriting refs (pass the handles you keep, h's
  // included, when the tree may be that large); when the live nodes still
  // would not fit it gives nullopt and changes nothing.
  std::optional<Handle> SplitAt(Handle h, SplitDirection d, const Tiled& subtree, double ratio,
                                std::span<Handle* const> refs = {});
  // Whether SplitAt of a subtree of `nodes` reachable nodes would fit.
  bool fitsSplit(size_t nodes) const { return liveSlots() + 1 + nodes <= kMaxSlots; }

  // Removes the node at h with everything under it; false for the root.
  // refs (each may be null) are rewritten when their node moves.
  bool Remove(Handle h, std::span<Handle* const> refs = {});
  bool SetSplitRatio(Handle h, double ratio);
  bool SetLeafValue(Handle h, V value);

  // Walks: the visitor answers true to go on.
  void All(FnRef<bool(Handle, const V&)> visit) const;
  void From(Handle h, FnRef<bool(Handle, const V&)> visit) const;
  void Values(FnRef<bool(const V&)> visit) const;
  void Splits(FnRef<bool(const Split&)> visit) const;
  void SplitsFrom(Handle h, FnRef<bool(const Split&)> visit) const;

  // Geometry and navigation.
  std::vector<Rect> Spatial() const;
  std::optional<Rect> rectOf(Handle h, Rect rect) const;
  std::optional<Handle> Goto(Handle h, Direction d, bool wrap) const;
  std::optional<Handle> Next(Handle h) const;
  std::optional<Handle> Previous(Handle h) const;
  Handle Deepest(Handle h, Side side) const;
  std::optional<ResizeSplitResult> ResizeSplit(Handle h, double ratio);
  std::optional<ResizeSplitResult> ResizeSplitBetween(SplitDirection d, Handle a, Handle b, double ratio);
  // A text drawing of the tree for diagnostics.
  std::string Diagram(FnRef<std::string(const V&)> label) const;

  // Package internals, open to Layered and to tests.
  int countLeaves(Handle h) const;
  const Node* liveNode(Handle h) const;
  bool validLeaf(Handle h) const { return h < nodes_.size() && std::holds_alternative<Leaf<V>>(nodes_[h]); }
  bool validHandle(Handle h) const { return h < nodes_.size(); }
  void compact(std::span<Handle* const> refs);
  int dead() const { return dead_; }
  size_t slots() const { return nodes_.size(); }
  const std::vector<Node>& nodes() const { return nodes_; }

  enum class RemoveOutcome { root, notFound, removed };
  RemoveOutcome removeImpl(Handle h, std::span<Handle* const> refs);
  // Swaps the children of the split at h (a valid split handle).
  void swapChildren(Handle h);
  // Whether the summaries below hold for every slot; tests compare them with
  // fresh walks.
  bool summariesCurrent() const { return summaries_; }
  bool summariesMatchTree() const;

  // The search for the nearest leaf of this tree, rooted at root, from
  // source rectangle s (shared with Layered, which keeps the last of equal
  // distances where a single tree keeps the first).
  struct Nearest {
    bool found = false;
    double dist = 0;
    Handle handle = 0;
    LayerID layer = 0;
  };
  void nearestIn(const Rect& root, const Rect& s, Direction d, int exclude, bool lastWins, LayerID layer,
                 Nearest& best) const;

 private:
  template <Direction D, bool LastWins>
  void nearestWalk(const Rect& root, const Rect& s, int exclude, LayerID layer, Nearest& best) const;

 public:

 private:
  struct Step {
    Handle split;
    bool right;
  };
  size_t liveSlots() const { return nodes_.size() - size_t(dead_); }
  bool findPath(Handle h, std::vector<Step>& path) const;
  std::optional<Handle> findParent(Handle h) const;
  int subtreeNodes(Handle h) const;
  std::vector<Handle> preorder(Handle from) const;
  void checkHandle(Handle h, const char* op) const;
  std::optional<Handle> walkOrder(Handle h, bool next) const;

  // Kept beside the node array at every edit, so that read-only searches
  // need no cache of their own (windows read layouts from several threads):
  //  - live_[h]: whether h is reachable from the root;
  //  - rects_[h]: h's rectangle when the root fills the unit square, as a
  //    walk from the root computes it, for every reachable node; an edit
  //    recomputes the subtree it changes;
  //  - up_[h]: the split that has h as a child (0 for the root), for every
  //    reachable node; rectOf climbs it for any other root rectangle;
  //  - axes_[h]: which split directions occur in h's subtree (kAcross*),
  //    possibly more than occur. A subtree without vertical splits gives
  //    every leaf its own Y and H, bit for bit, so whether any leaf there
  //    lies above or below the source is answered at the subtree; the same
  //    holds for X and W without horizontal splits.
  // summaries_ is false after GetPtr, whose caller may rewrite any slot;
  // the next SplitAt, Remove or compaction rebuilds them all.
  static constexpr uint8_t kAcrossX = 1;  // a horizontal split: leaves differ in X and W
  static constexpr uint8_t kAcrossY = 2;  // a vertical split: leaves differ in Y and H
  static uint8_t axisOf(const Split& s) {
    switch (s.Direction) {
      case SplitDirection::horizontal: return kAcrossX;
      case SplitDirection::vertical: return kAcrossY;
    }
    return 0;  // both children get the whole rectangle
  }
  void summarize();
  void liftAxes(Handle h);
  void tightenAxes(Handle h);
  void placeBelow(Handle h);
  void markDead(Handle h);

  std::vector<Node> nodes_;
  std::vector<Handle> up_;
  std::vector<uint8_t> axes_;
  // A Rect without default member values: trivial, so a clone copies the
  // array in one block move.
  struct StoredRect {
    double X, Y, W, H;
    StoredRect() = default;
    StoredRect(const Rect& r) : X(r.X), Y(r.Y), W(r.W), H(r.H) {}  // NOLINT: implicit
    operator Rect() const { return Rect{X, Y, W, H}; }            // NOLINT: implicit
  };
  static_assert(std::is_trivial_v<StoredRect>);
  std::vector<StoredRect> rects_;
  std::vector<uint8_t> live_;
  int dead_ = 0;
  bool summaries_ = true;
};

// A tree of one leaf.
template <class V>
Tiled<V> New(V value) {
  return Tiled<V>::New(std::move(value));
}

// ---------------------------------------------------------------- Layered

// A floating layer's rectangle as fractions of the window.
struct FloatingRect {
  double X = 0, Y = 0, W = 0, H = 0;
  // All finite, X ≥ 0, Y ≥ 0, W > 0, H > 0, X + W ≤ 1, Y + H ≤ 1.
  bool Valid() const;
  friend bool operator==(const FloatingRect&, const FloatingRect&) = default;
};

// One pane of a window's layout.
struct PaneRef {
  layout::LayerID LayerID = 0;
  layout::Handle Handle = 0;
  friend bool operator==(const PaneRef&, const PaneRef&) = default;
};

// What callers see of one layer; Tiled names the layer's own tree while the
// layer exists.
template <class V>
struct Layer {
  layout::LayerID ID = 0;
  FloatingRect Rect;
  LayerState State = LayerState::normal;
  layout::Tiled<V>* Tiled = nullptr;
};
template <class V>
struct ConstLayer {
  layout::LayerID ID = 0;
  FloatingRect Rect;
  LayerState State = LayerState::normal;
  const layout::Tiled<V>* Tiled = nullptr;
};

template <class V>
class Layered {
 public:
  using Node = layout::Node<V>;

  Layered() = default;
  Layered(Layered&&) noexcept = default;
  Layered& operator=(Layered&&) noexcept = default;
  // Copies are deep and explicit.
  Layered(const Layered&) = delete;
  Layered& operator=(const Layered&) = delete;

  Layered Clone() const;

  bool IsEmpty() const;
  int Count() const;
  const Node* Get(PaneRef ref) const;
  std::optional<layout::Layer<V>> Layer(LayerID id);
  std::optional<ConstLayer<V>> Layer(LayerID id) const;
  void Layers(FnRef<bool(const layout::Layer<V>&)> visit);
  void Layers(FnRef<bool(const ConstLayer<V>&)> visit) const;
  void All(FnRef<bool(PaneRef, const V&)> visit) const;
  void Values(FnRef<bool(const V&)> visit) const;

  std::optional<LayerID> AddFloating(const Tiled<V>& t, FloatingRect rect);
  bool RemoveLayer(LayerID id);
  bool Raise(LayerID id);
  bool Lower(LayerID id);
  bool MoveAbove(LayerID id, LayerID other) { return moveRelative(id, other, true); }
  bool MoveBelow(LayerID id, LayerID other) { return moveRelative(id, other, false); }
  bool SetFloatingRect(LayerID id, FloatingRect rect);
  bool SetFloatingState(LayerID id, LayerState state);

  // refs: the PaneRefs the caller keeps (each may be null); those that
  // follow a moved pane are rewritten.
  std::optional<PaneRef> Float(PaneRef ref, std::span<PaneRef* const> refs, FloatingRect rect);
  std::optional<PaneRef> Tile(PaneRef ref, PaneRef target, SplitDirection d, Side side, double ratio,
                              std::span<PaneRef* const> refs);
  bool RemoveRef(PaneRef ref, std::span<PaneRef* const> refs);

  // Navigation across layers.
  std::optional<PaneRef> First() const;
  std::optional<PaneRef> Last() const;
  std::optional<PaneRef> Next(PaneRef ref) const { return next(ref, false); }
  std::optional<PaneRef> Previous(PaneRef ref) const { return previous(ref, false); }
  std::optional<PaneRef> PreviousOrNext(PaneRef ref) const;
  std::optional<PaneRef> Goto(PaneRef ref, Direction d, bool wrap) const;

  // Package internals, open to tests.
  std::optional<PaneRef> next(PaneRef ref, bool includeMinimized) const;
  std::optional<PaneRef> previous(PaneRef ref, bool includeMinimized) const;
  std::optional<LayerID> allocateLayerID();
  bool moveRelative(LayerID id, LayerID other, bool above);
  // Floating layer IDs from back to front.
  std::vector<LayerID> floatingOrder() const;

  // A layout whose tiled layer holds a copy of t.
  static Layered NewLayered(const Tiled<V>& t);

 private:
  struct layeredLayer {
    LayerID id = 0;
    FloatingRect rect;
    Tiled<V> tiled;
    LayerState state = LayerState::normal;
    FloatingRect effectiveRect() const { return id == 0 ? FloatingRect{0, 0, 1, 1} : rect; }
  };
  // Position in floating_, or -1.
  int findFloating(LayerID id) const;
  const layeredLayer* layerOf(LayerID id) const;
  layeredLayer* layerOf(LayerID id);
  std::optional<PaneRef> firstPane(const layeredLayer& l) const;
  std::optional<PaneRef> lastPane(const layeredLayer& l) const;
  bool search(PaneRef ref, const Rect& s, Direction d, typename Tiled<V>::Nearest& best) const;

  layeredLayer tiled_;
  std::vector<std::unique_ptr<layeredLayer>> floating_;
  LayerID nextLayerID_ = 0;
  bool layerIDsWrapped_ = false;
};

template <class V>
Layered<V> NewLayered(const Tiled<V>& t) {
  return Layered<V>::NewLayered(t);
}

extern template class Tiled<sdk::apitypes::BlockID>;
extern template class Layered<sdk::apitypes::BlockID>;

}  // namespace internal::layout

namespace base::json {

template <>
struct Codec<internal::layout::SplitDirection> {
  static void write(Writer& w, internal::layout::SplitDirection v) { w.string(internal::layout::String(v)); }
  static Error read(Reader& r, internal::layout::SplitDirection& v);
};
template <>
struct Codec<internal::layout::Side> {
  static void write(Writer& w, internal::layout::Side v) { w.string(internal::layout::String(v)); }
  static Error read(Reader& r, internal::layout::Side& v);
};
template <>
struct Codec<internal::layout::Direction> {
  static void write(Writer& w, internal::layout::Direction v) { w.string(internal::layout::String(v)); }
  static Error read(Reader& r, internal::layout::Direction& v);
};

}  // namespace base::json
