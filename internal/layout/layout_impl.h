// The bodies of Tiled and Layered. Included by layout.cpp, which
// instantiates them for BlockID; include it only for another pane type.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/layout/layout.h"

namespace internal::layout {

namespace detail {

// Direction has int as its underlying type, so a cast can give it a value outside the four; both
// Goto methods test this before they shift the source for wrapping.
inline bool validDirection(Direction d) { return int(d) >= 0 && int(d) <= 3; }

// Whether a subtree occupying n can hold a leaf wholly on d's side of s.
inline bool mayHold(const Rect& n, const Rect& s, Direction d) {
  // A leaf wholly on d's side of s lies in a node that reaches at least as far to that side as s
  // does. The tests are negated, so a NaN coordinate keeps the subtree in the search instead of
  // dropping it. Passing is necessary, not sufficient: isCandidate decides at the leaf.
  switch (d) {
    case Direction::left: return !(n.X > s.X);
    case Direction::right: return !(n.maxX() < s.maxX());
    case Direction::up: return !(n.Y > s.Y);
    case Direction::down: return !(n.maxY() < s.maxY());
  }
  return false;
}

// Whether c lies wholly on d's side of s. Touching edges count, since neighbours share one: for c
// covering X 0 to 0.5 and s starting at 0.5, left answers true. The other axis is not looked at,
// so a pane diagonal to s qualifies too and only the distance ranks it lower.
inline bool isCandidate(const Rect& c, const Rect& s, Direction d) {
  switch (d) {
    case Direction::left: return c.maxX() <= s.X;
    case Direction::right: return c.X >= s.maxX();
    case Direction::up: return c.maxY() <= s.Y;
    case Direction::down: return c.Y >= s.maxY();
  }
  return false;
}

// Ranks candidates by the distance between top left corners, not between edges or centres. Leaving
// it squared saves the root and keeps the order.
inline double cornerDistanceSq(const Rect& c, const Rect& s) {
  double dx = c.X - s.X, dy = c.Y - s.Y;
  return dx * dx + dy * dy;
}

// Squared distance from (x, y) to the nearest point of n.
inline double rectOriginDistanceSq(const Rect& n, double x, double y) {
  // With ratios in 0..1 the top left corner of a leaf under n lies within n, so this is a lower
  // bound for cornerDistanceSq of all leaves there. nearestWalk prunes with it. A point inside n
  // gives 0 and never prunes by a positive distance.
  double dx = 0, dy = 0;
  if (x < n.X) {
    dx = n.X - x;
  } else if (x > n.maxX()) {
    dx = x - n.maxX();
  }
  if (y < n.Y) {
    dy = n.Y - y;
  } else if (y > n.maxY()) {
    dy = y - n.maxY();
  }
  return dx * dx + dy * dy;
}

// The source rectangle moved one whole layer against the direction of travel.
inline Rect wrapped(Rect s, Direction d) {
  // Going right from a pane with X 0.5 and W 0.5 gives X -0.5 and right edge 0, so panes starting
  // at 0 or later become candidates and the leftmost ones are nearest. Width and height stay as
  // they are.
  switch (d) {
    case Direction::left: s.X += 1; break;
    case Direction::right: s.X -= 1; break;
    case Direction::up: s.Y += 1; break;
    case Direction::down: s.Y -= 1; break;
  }
  return s;
}

// Both types count from the top left in fractions, so the fields carry over unchanged.
inline Rect toRect(const FloatingRect& r) { return {r.X, r.Y, r.W, r.H}; }

// Equal bit for bit, NaN included.
inline bool sameBits(const Rect& a, const Rect& b) {
  // Comparing with == would call NaN unequal to itself and 0.0 equal to -0.0; the bit patterns do
  // neither.
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  return bits(a.X) == bits(b.X) && bits(a.Y) == bits(b.Y) && bits(a.W) == bits(b.W) && bits(a.H) == bits(b.H);
}

}  // namespace detail

// ---------------------------------------------------------------- Tiled: access

template <class V>
void Tiled<V>::checkHandle(Handle h, const char* op) const {
  // Checks the array bound only. A dead slot passes, because its handle still lies inside the
  // array.
  if (h >= nodes_.size()) {
    throw LogicError(fmt::format("layout: {} of handle {} outside a node array of {} slots", op, h, nodes_.size()));
  }
}

// Reads dead slots as readily as reachable ones; liveNode tells them apart.
template <class V>
const typename Tiled<V>::Node& Tiled<V>::Get(Handle h) const {
  checkHandle(h, "Get");
  return nodes_[h];
}

template <class V>
typename Tiled<V>::Node* Tiled<V>::GetPtr(Handle h) {
  checkHandle(h, "GetPtr");
  // Cleared on handing out the pointer, whether or not the caller writes through it. The pointer
  // goes into the vector's storage, so an edit that grows or compacts the array leaves it
  // dangling.
  summaries_ = false;
  return &nodes_[h];
}

// Throws std::bad_variant_access when h is not a split. The ratio stays in place and keeps meaning
// the before child's share: at 0.3 the child that had 0.7 of the extent now gets 0.3, which is why
// the rectangles below are recomputed.
template <class V>
void Tiled<V>::swapChildren(Handle h) {
  Split s = std::get<Split>(nodes_[h]);
  std::swap(s.Left, s.Right);
  nodes_[h] = s;  // same children, same parent links and axes
  if (summaries_ && live_[h]) placeBelow(h);
}

// Rebuilds the four side arrays from the nodes alone, in time proportional to the array. Edits use
// it after GetPtr has switched the summaries off, and compaction uses it after renumbering.
template <class V>
void Tiled<V>::summarize() {
  const size_t n = nodes_.size();
  up_.assign(n, 0);
  axes_.assign(n, 0);
  // Unreachable slots keep a zero rectangle, parent 0, no axes and live 0.
  rects_.assign(n, StoredRect(Rect{}));
  live_.assign(n, 0);
  summaries_ = true;
  if (n == 0) return;
  // Every reachable slot in pre-order, empty ones included. A node named
  // twice (a caller's rewrite through GetPtr) keeps the parent and the
  // rectangle the walks meet first.
  std::vector<Handle> order;
  // In this and the other stack walks Right is pushed before Left, so Left is popped first and the
  // before subtree is finished before the after one starts.
  std::vector<Handle> stack{0};
  rects_[0] = Rect{0, 0, 1, 1};
  live_[0] = 1;
  while (!stack.empty()) {
    Handle h = stack.back();
    stack.pop_back();
    order.push_back(h);
    if (const Split* sp = std::get_if<Split>(&nodes_[h])) {
      for (bool after : {false, true}) {
        Handle c = after ? sp->Right : sp->Left;
        if (live_[c]) continue;
        live_[c] = 1;
        up_[c] = h;
        rects_[c] = childRect(*sp, rects_[h], after);
      }
      stack.push_back(sp->Right);
      stack.push_back(sp->Left);
    }
  }
  // Going backwards through pre-order meets children before their parent, so both child masks are
  // ready when the split combines them.
  for (size_t i = order.size(); i-- > 0;) {
    if (const Split* sp = std::get_if<Split>(&nodes_[order[i]])) {
      axes_[order[i]] = uint8_t(axisOf(*sp) | axes_[sp->Left] | axes_[sp->Right]);
    }
  }
}

// Recomputes the rectangles under h from rects_[h], which must already be right. It works from the
// top down because each child's rectangle derives from its parent's. h's own rectangle is not
// touched.
template <class V>
void Tiled<V>::placeBelow(Handle h) {
  std::vector<Handle> stack{h};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    if (const Split* sp = std::get_if<Split>(&nodes_[cur])) {
      rects_[sp->Left] = childRect(*sp, rects_[cur], false);
      rects_[sp->Right] = childRect(*sp, rects_[cur], true);
      stack.push_back(sp->Right);
      stack.push_back(sp->Left);
    }
  }
}

// Clears the live flag of h and all below it. It follows the links still stored in the removed
// slots, so it relies on removal leaving those slots unedited.
template <class V>
void Tiled<V>::markDead(Handle h) {
  std::vector<Handle> stack{h};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    live_[cur] = 0;
    if (const Split* sp = std::get_if<Split>(&nodes_[cur])) {
      stack.push_back(sp->Right);
      stack.push_back(sp->Left);
    }
  }
}

// Adds the directions found at h to its ancestors after a split was put in. A parent's mask
// includes its children's masks, which is what allows the early stop. For example, a vertical
// split (2) made under a root with mask 1 turns the root's mask into 3.
template <class V>
void Tiled<V>::liftAxes(Handle h) {
  uint8_t bits = axes_[h];
  // The bound only matters for an unreachable h, whose links are stale.
  for (size_t steps = 0; h != 0 && steps < nodes_.size(); ++steps) {
    h = up_[h];
    if ((axes_[h] & bits) == bits) return;  // and so has every node above it
    axes_[h] = uint8_t(axes_[h] | bits);
  }
}

// Recomputes masks from h upwards after a removal, when a direction may have disappeared. It ends
// at the first node whose mask does not change, since nothing above can then differ on its
// account. Child masks must be up to date before the call.
template <class V>
void Tiled<V>::tightenAxes(Handle h) {
  for (size_t steps = 0; steps < nodes_.size(); ++steps) {
    const Split* sp = std::get_if<Split>(&nodes_[h]);
    uint8_t bits = sp ? uint8_t(axisOf(*sp) | axes_[sp->Left] | axes_[sp->Right]) : 0;
    if (bits == axes_[h]) return;
    axes_[h] = bits;
    if (h == 0) return;
    h = up_[h];
  }
}

// Rebuilds links, masks, rectangles and reachability by fresh walks and compares them with the
// kept arrays. Links, rectangles and live flags must agree exactly; masks may only overstate.
template <class V>
bool Tiled<V>::summariesMatchTree() const {
  if (up_.size() != nodes_.size() || axes_.size() != nodes_.size()) return false;
  std::vector<Handle> order = preorder(0);
  std::vector<uint8_t> exact(nodes_.size());
  for (size_t i = order.size(); i-- > 0;) {
    Handle h = order[i];
    const Split* sp = std::get_if<Split>(&nodes_[h]);
    if (!sp) continue;
    if (up_[sp->Left] != h || up_[sp->Right] != h) return false;
    exact[h] = uint8_t(axisOf(*sp) | exact[sp->Left] | exact[sp->Right]);
  }
  for (Handle h : order) {
    // More axes than occur only weakens the shortcut; fewer would skip leaves.
    if ((axes_[h] & exact[h]) != exact[h]) return false;
  }
  if (rects_.size() != nodes_.size() || live_.size() != nodes_.size()) return false;
  // A second walk is needed because preorder leaves empty slots out, while live_ marks an empty
  // slot that a split names.
  std::vector<bool> reachable(nodes_.size());
  std::vector<Handle> stack;
  if (!nodes_.empty()) stack.push_back(0);
  while (!stack.empty()) {
    Handle h = stack.back();
    stack.pop_back();
    reachable[h] = true;
    if (const Split* sp = std::get_if<Split>(&nodes_[h])) {
      stack.push_back(sp->Right);
      stack.push_back(sp->Left);
    }
  }
  std::vector<Rect> spatial = Spatial();
  for (size_t h = 0; h < nodes_.size(); ++h) {
    if (bool(live_[h]) != reachable[h]) return false;
    if (reachable[h] && !detail::sameBits(rects_[h], spatial[h])) return false;
  }
  return true;
}

// Gives null for a handle outside the array or an unreachable slot. With no dead slots the bound
// check settles it; otherwise the live flags do, and only after GetPtr has switched them off does
// it walk from the root. The pointer is into the array and lasts only until an edit moves or
// replaces the slot.
template <class V>
const typename Tiled<V>::Node* Tiled<V>::liveNode(Handle h) const {
  if (h >= nodes_.size()) return nullptr;
  if (dead_ == 0) return &nodes_[h];
  if (summaries_) return live_[h] ? &nodes_[h] : nullptr;
  std::vector<Handle> stack{0};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    if (cur == h) return &nodes_[h];
    if (const Split* s = std::get_if<Split>(&nodes_[cur])) {
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
  return nullptr;
}

// Lists the nodes under from, parents before children and before subtrees first. SplitAt and
// compact number their copies by position in this list, so it also fixes the slot order they
// produce. Empty slots are skipped, and a start outside the array gives an empty list.
template <class V>
std::vector<Handle> Tiled<V>::preorder(Handle from) const {
  std::vector<Handle> order;
  if (from >= nodes_.size()) return order;
  std::vector<Handle> stack{from};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    const Node& n = nodes_[cur];
    if (std::holds_alternative<std::monostate>(n)) continue;
    order.push_back(cur);
    if (const Split* s = std::get_if<Split>(&n)) {
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
  return order;
}

// Counts leaves only, by walking the subtree, so the cost grows with its size. Unlike subtreeNodes
// it leaves splits out.
template <class V>
int Tiled<V>::countLeaves(Handle h) const {
  if (h >= nodes_.size()) return 0;
  int count = 0;
  std::vector<Handle> stack{h};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    const Node& n = nodes_[cur];
    if (std::holds_alternative<Leaf<V>>(n)) {
      ++count;
    } else if (const Split* s = std::get_if<Split>(&n)) {
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
  return count;
}

template <class V>
int Tiled<V>::subtreeNodes(Handle h) const {
  return int(preorder(h).size());
}

// Searches depth first without recursion and leaves in path the splits above h, root first, each
// with the side taken. For the root it answers true with an empty path. On failure path is empty.
template <class V>
bool Tiled<V>::findPath(Handle h, std::vector<Step>& path) const {
  path.clear();
  if (h >= nodes_.size()) return false;
  Handle cur = 0;
  for (;;) {
    if (cur == h) return true;
    if (const Split* s = std::get_if<Split>(&nodes_[cur])) {
      path.push_back({cur, false});
      cur = s->Left;
      continue;
    }
    // A dead end: back up to the nearest split whose after side is untried. Splits with both sides
    // tried are popped, so path holds only ancestors of cur.
    for (;;) {
      if (path.empty()) return false;
      Step& top = path.back();
      if (!top.right) {
        top.right = true;
        cur = std::get<Split>(nodes_[top.split]).Right;
        break;
      }
      path.pop_back();
    }
  }
}

// Walks from the root instead of reading up_, so it also works while the summaries are off. A dead
// split that still names h is not reached and cannot answer.
template <class V>
std::optional<Handle> Tiled<V>::findParent(Handle h) const {
  if (nodes_.empty()) return std::nullopt;
  std::vector<Handle> stack{0};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    const Split* s = std::get_if<Split>(&nodes_[cur]);
    if (!s) continue;
    if (s->Left == h || s->Right == h) return cur;
    stack.push_back(s->Right);
    stack.push_back(s->Left);
  }
  return std::nullopt;
}

template <class V>
std::optional<Split> Tiled<V>::Parent(Handle h) const {
  if (nodes_.empty() || h == 0) return std::nullopt;
  auto p = findParent(h);
  if (!p) return std::nullopt;
  // A copy of the split, so it stays usable after later edits but does not follow them.
  return std::get<Split>(nodes_[*p]);
}

// Searches from the root instead of scanning the array, because a dead slot can hold the same ID:
// removal copies a sibling split into its parent's slot and leaves the old copy behind. ID 0 is
// the default of a Split and is refused, as the counter begins at 1.
template <class V>
std::optional<Handle> Tiled<V>::SplitHandle(layout::SplitID id) const {
  if (nodes_.empty() || id == 0) return std::nullopt;
  std::vector<Handle> stack{0};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    const Split* s = std::get_if<Split>(&nodes_[cur]);
    if (!s) continue;
    if (s->ID == id) return cur;
    stack.push_back(s->Right);
    stack.push_back(s->Left);
  }
  return std::nullopt;
}

// Reads the slot without asking whether it is reachable, so a dead split still answers.
template <class V>
std::optional<double> Tiled<V>::SplitRatio(Handle h) const {
  if (h >= nodes_.size()) return std::nullopt;
  const Split* s = std::get_if<Split>(&nodes_[h]);
  if (!s) return std::nullopt;
  return s->Ratio;
}

// Order matters: a must be on the before side. In a tree whose root splits leaves 1 and 2,
// SplitBetween(d, 1, 2) gives 0 when the root has direction d, while swapping the arguments gives
// nullopt.
template <class V>
std::optional<Handle> Tiled<V>::SplitBetween(SplitDirection d, Handle a, Handle b) const {
  if (nodes_.empty() || a >= nodes_.size() || b >= nodes_.size() || a == b) return std::nullopt;
  if (!validLeaf(a) || !validLeaf(b)) return std::nullopt;
  std::vector<Step> pa, pb;
  if (!findPath(a, pa) || !findPath(b, pb)) return std::nullopt;
  // Both paths start at the root and agree down to the lowest common ancestor, so the first
  // difference in side is found there.
  for (size_t i = 0; i < pa.size() && i < pb.size() && pa[i].split == pb[i].split; ++i) {
    if (pa[i].right == pb[i].right) continue;
    // The lowest common ancestor: the only split with them on different sides.
    if (pa[i].right || std::get<Split>(nodes_[pa[i].split]).Direction != d) return std::nullopt;
    return pa[i].split;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Tiled: edits

template <class V>
std::optional<Handle> Tiled<V>::SplitAt(Handle h, SplitDirection d, const Tiled& subtree, double ratio,
                                        std::span<Handle* const> refs) {
  // Trace: splitting a one-leaf tree at 0 with another leaf moves the old leaf to slot 1, copies
  // the new one to slot 2, turns slot 0 into the split and gives 2. A handle kept for h names the
  // split afterwards, not the node that was there; that node is the split's Left. refs are
  // rewritten by compaction alone.
  checkHandle(h, "SplitAt");
  if (subtree.nodes_.empty()) throw LogicError("layout: SplitAt of an empty subtree");
  if (&subtree == this) {
    // Appending would change, and could reallocate, the very array being copied, so a tree
    // inserted into itself is copied first.
    Tiled copy = subtree;
    return SplitAt(h, d, copy, ratio, refs);
  }
  // Just the reachable nodes are copied; dead slots of subtree stay behind.
  std::vector<Handle> order = subtree.preorder(0);
  if (nodes_.size() + 1 + order.size() > kMaxSlots) {
    // Handles past the bound would wrap and name other nodes.
    if (!fitsSplit(order.size())) return std::nullopt;
    std::vector<Handle*> all(refs.begin(), refs.end());
    // h is renumbered with the caller's handles, or the lines below would split whatever node
    // ended up in its old slot.
    all.push_back(&h);
    compact(all);
  }
  Node old = nodes_[h];
  Handle moved = Handle(nodes_.size());
  const uint8_t live = live_[h], axes = axes_[h];
  // The children of a moved split must point at its new slot. rectOf checks each link against the
  // parent it names and would otherwise give nullopt for them. With the summaries off, summarize
  // at the end sets the links instead.
  if (const Split* s = std::get_if<Split>(&old); s && summaries_) {
    up_[s->Left] = moved;
    up_[s->Right] = moved;
  }
  nodes_.push_back(std::move(old));
  up_.push_back(h);
  axes_.push_back(axes);
  // A placeholder; placeBelow or summarize fills it in once the tree is linked up. New slots take
  // over the live flag of h, so splitting an unreachable node adds unreachable nodes.
  rects_.emplace_back();
  live_.push_back(live);
  size_t base = nodes_.size();
  std::vector<Handle> renumber(subtree.nodes_.size());
  // Maps a slot of subtree to its slot here. Appending follows the same order, so the root of the
  // copy lands at base and its descendants after it.
  for (size_t i = 0; i < order.size(); ++i) renumber[order[i]] = Handle(base + i);
  nodes_.reserve(base + order.size());
  // Starts each copied node with h as parent, which is right for the copy's root. The loop below
  // corrects the rest when it meets their parents.
  up_.resize(base + order.size(), h);
  axes_.resize(base + order.size(), 0);
  rects_.resize(base + order.size());
  live_.resize(base + order.size(), live);
  for (Handle src : order) {
    Node n = subtree.nodes_[src];
    if (Split* s = std::get_if<Split>(&n)) {
      s->Left = renumber[s->Left];
      s->Right = renumber[s->Right];
      // nodes_.size() is the slot this split is about to get, because the push follows.
      up_[s->Left] = up_[s->Right] = Handle(nodes_.size());
    }
    nodes_.push_back(std::move(n));
  }
  // Pre-order puts children after their parents.
  for (size_t i = nodes_.size(); i-- > base;) {
    if (const Split* s = std::get_if<Split>(&nodes_[i])) {
      axes_[i] = uint8_t(axisOf(*s) | axes_[s->Left] | axes_[s->Right]);
    }
  }
  // Only the new split takes a fresh ID; copied splits keep the ones they had in subtree.
  Split split{NextSplitID(), ratio, moved, Handle(base), d};
  nodes_[h] = split;
  if (summaries_) {
    // h's mask comes first, since liftAxes passes on what it finds there. h's rectangle does not
    // change, but everything below it gets a new one.
    axes_[h] = uint8_t(axisOf(split) | axes_[moved] | axes_[base]);
    liftAxes(h);
    if (live) placeBelow(h);
  } else {
    summarize();
  }
  return Handle(base);
}

// Removes h by copying its sibling into the parent's slot, so the link from above to the parent
// still holds. Refs to the sibling follow it. Refs into the removed subtree are not followed, so
// the caller must drop them. Nothing changes for the root or for a handle no reachable split
// names.
template <class V>
typename Tiled<V>::RemoveOutcome Tiled<V>::removeImpl(Handle h, std::span<Handle* const> refs) {
  if (h == 0) return RemoveOutcome::root;
  auto parent = findParent(h);
  if (!parent) return RemoveOutcome::notFound;
  const Split p = std::get<Split>(nodes_[*parent]);
  Handle sibling = p.Left == h ? p.Right : p.Left;
  // Must come before compaction, which rewrites handles of reachable slots only: the sibling's old
  // slot is no longer reachable, and a ref still naming it would not be updated.
  for (Handle* r : refs) {
    if (r && *r == sibling) *r = *parent;
  }
  int removed = subtreeNodes(h);
  Node moved = nodes_[sibling];
  nodes_[*parent] = std::move(moved);
  // One leaf is left, so the rest of the array is dead and is dropped at once without waiting for
  // the threshold. With leaves 1 and 2 under root 0, removing 1 brings leaf 2 to slot 0 and a ref
  // to 2 becomes 0.
  if (*parent == 0 && std::holds_alternative<Leaf<V>>(nodes_[0])) {
    compact(refs);
    return RemoveOutcome::removed;
  }
  // The extra one is the sibling's old slot, whose content now lives in the parent's slot.
  dead_ += removed + 1;
  // Compaction waits for at least 64 dead slots that make up a quarter of the array, so its cost
  // is spread over many removals. 64 dead of 256 slots triggers it, 64 of 257 does not.
  if (dead_ >= 64 && 4 * size_t(dead_) >= nodes_.size()) {
    compact(refs);
  } else if (summaries_) {
    // If the sibling was a split, its children now hang from the parent's slot.
    if (const Split* s = std::get_if<Split>(&nodes_[*parent])) {
      up_[s->Left] = *parent;
      up_[s->Right] = *parent;
    }
    // The sibling's mask is taken over whole; the ancestors are recomputed from the grandparent
    // up, as the removed split and subtree may have been their only source of a direction.
    axes_[*parent] = axes_[sibling];
    if (*parent != 0) tightenAxes(up_[*parent]);
    markDead(h);
    // Only the sibling's old slot dies. Its children stay reachable through the parent's slot, so
    // markDead must not run on it.
    live_[sibling] = 0;
    // The sibling now fills the parent's whole rectangle, which moves everything under it.
    placeBelow(*parent);
  } else {
    summarize();
  }
  return RemoveOutcome::removed;
}

// Separates the outcomes: the root cannot be removed this way and gives false, while a handle that
// no reachable split names breaks the contract and throws.
template <class V>
bool Tiled<V>::Remove(Handle h, std::span<Handle* const> refs) {
  switch (removeImpl(h, refs)) {
    case RemoveOutcome::root: return false;
    case RemoveOutcome::notFound: throw LogicError("layout: target handle not found in tree");
    case RemoveOutcome::removed: break;
  }
  return true;
}

// Drops dead slots and renumbers the rest in pre-order; the root stays at 0. Refs to reachable
// nodes are rewritten. Refs to dead slots keep their old number, which may afterwards name another
// node or lie past the end.
template <class V>
void Tiled<V>::compact(std::span<Handle* const> refs) {
  if (nodes_.empty()) return;
  if (!std::holds_alternative<Split>(nodes_[0])) {
    // A small array is cut in place. A larger one is replaced so that its memory is given back,
    // because shrinking a vector keeps its capacity. Refs need no work here, as the one node kept
    // is at 0 before and after.
    if (nodes_.capacity() <= 64) {
      nodes_.resize(1);
    } else {
      std::vector<Node> fresh;
      fresh.reserve(1);
      fresh.push_back(std::move(nodes_[0]));
      nodes_ = std::move(fresh);
    }
    dead_ = 0;
    summarize();
    return;
  }
  std::vector<Handle> order = preorder(0);
  // Wider than a handle, because all 65,536 handle values can be in use and -1 has to mark dead
  // slots.
  std::vector<int32_t> renumber(nodes_.size(), -1);
  for (size_t i = 0; i < order.size(); ++i) renumber[order[i]] = int32_t(i);
  std::vector<Node> fresh;
  fresh.reserve(order.size());
  for (Handle src : order) {
    Node n = nodes_[src];
    if (Split* s = std::get_if<Split>(&n)) {
      s->Left = Handle(renumber[s->Left]);
      s->Right = Handle(renumber[s->Right]);
    }
    fresh.push_back(std::move(n));
  }
  for (Handle* r : refs) {
    if (r && *r < renumber.size() && renumber[*r] >= 0) *r = Handle(renumber[*r]);
  }
  nodes_ = std::move(fresh);
  dead_ = 0;
  summarize();
}

// Stores the ratio unchecked and answers true for a dead split as well. Links and masks do not
// depend on the ratio, so only the rectangles below h are recomputed.
template <class V>
bool Tiled<V>::SetSplitRatio(Handle h, double ratio) {
  if (h >= nodes_.size()) return false;
  const Split* s = std::get_if<Split>(&nodes_[h]);
  if (!s) return false;
  Split next = *s;
  next.Ratio = ratio;
  nodes_[h] = next;
  if (summaries_ && live_[h]) placeBelow(h);
  return true;
}

// Replacing one leaf by another changes neither shape nor geometry, so the summaries stay valid.
// Any other kind of slot gives false.
template <class V>
bool Tiled<V>::SetLeafValue(Handle h, V value) {
  if (!validLeaf(h)) return false;
  nodes_[h] = Leaf<V>{std::move(value)};
  return true;
}

// ---------------------------------------------------------------- Tiled: walks

template <class V>
void Tiled<V>::From(Handle h, FnRef<bool(Handle, const V&)> visit) const {
  // An empty tree returns before the check, so there no handle throws; otherwise one outside the
  // array does. h may be any node, and only the leaves below it are visited, before side first.
  if (nodes_.empty()) return;
  checkHandle(h, "From");
  std::vector<Handle> stack{h};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    const Node& n = nodes_[cur];
    if (const Leaf<V>* l = std::get_if<Leaf<V>>(&n)) {
      if (!visit(cur, l->Value)) return;
    } else if (const Split* s = std::get_if<Split>(&n)) {
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
}

template <class V>
void Tiled<V>::All(FnRef<bool(Handle, const V&)> visit) const {
  if (!nodes_.empty()) From(0, visit);
}

template <class V>
void Tiled<V>::Values(FnRef<bool(const V&)> visit) const {
  All([&](Handle, const V& v) { return visit(v); });
}

// Shows a split before those beneath it. A handle outside the array visits nothing instead of
// throwing, which also covers Splits on an empty tree.
template <class V>
void Tiled<V>::SplitsFrom(Handle h, FnRef<bool(const Split&)> visit) const {
  if (h >= nodes_.size()) return;
  std::vector<Handle> stack{h};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    if (const Split* s = std::get_if<Split>(&nodes_[cur])) {
      if (!visit(*s)) return;
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
}

template <class V>
void Tiled<V>::Splits(FnRef<bool(const Split&)> visit) const {
  SplitsFrom(0, visit);
}

// ---------------------------------------------------------------- Tiled: geometry

template <class V>
std::vector<Rect> Tiled<V>::Spatial() const {
  // Indexed by handle. Dead slots keep the zero rectangle, which Diagram relies on to leave them
  // out. The walk uses no summaries, so the result also holds after GetPtr.
  std::vector<Rect> rects(nodes_.size());
  if (nodes_.empty()) return rects;
  rects[0] = Rect{0, 0, 1, 1};
  std::vector<Handle> stack{0};
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    if (const Split* s = std::get_if<Split>(&nodes_[cur])) {
      auto [before, after] = splitRects(*s, rects[cur]);
      rects[s->Left] = before;
      rects[s->Right] = after;
      stack.push_back(s->Right);
      stack.push_back(s->Left);
    }
  }
  return rects;
}

template <class V>
std::optional<Rect> Tiled<V>::rectOf(Handle h, Rect rect) const {
  if (h >= nodes_.size()) return std::nullopt;
  // The kept rectangles are for the unit square; the live flag must be tested first, because a
  // dead slot may hold an outdated one.
  if (summaries_ && rect == Rect{0, 0, 1, 1}) {
    if (!live_[h]) return std::nullopt;
    return Rect(rects_[h]);
  }
  if (summaries_) {
    // Climb the parent links, each checked against its parent's children
    // (a dead slot's link names a split that no longer holds it), then
    // carry the rectangle down the path found.
    thread_local std::vector<Handle> scratch;
    std::vector<Handle>& path = scratch;  // h and its ancestors below the root, h first
    const size_t slots = nodes_.size();
    // The buffer only grows and is reused by later calls on the thread; entries past depth are
    // leftovers.
    if (path.size() < slots) path.resize(slots);
    Handle* out = path.data();
    const Handle* up = up_.data();
    const Node* nodes = nodes_.data();
    size_t depth = 0;
    for (Handle cur = h; cur != 0; ++depth) {
      Handle p = up[cur];
      const Split* s = std::get_if<Split>(&nodes[p]);
      // Testing depth here, before the write, keeps out inside the buffer and ends the climb if
      // stale links form a loop.
      if (!s || (s->Left != cur && s->Right != cur) || depth == slots) return std::nullopt;
      out[depth] = cur;
      cur = p;
    }
    // From the root down, as each rectangle derives from the one above. With root {0.5, 0, 0.5, 1}
    // and a horizontal split at 0.25, the after child gets X 0.5 + 0.5 * 0.25 = 0.625 and W 0.375.
    while (depth-- > 0) {
      Handle child = out[depth];
      const Split& s = *std::get_if<Split>(&nodes[up[child]]);
      rect = childRect(s, rect, s.Left != child);
    }
    return rect;
  }
  // With the summaries off, the path is searched from the root.
  std::vector<Step> path;
  if (!findPath(h, path)) return std::nullopt;
  for (const Step& step : path) {
    auto [before, after] = splitRects(std::get<Split>(nodes_[step.split]), rect);
    rect = step.right ? after : before;
  }
  return rect;
}

template <class V>
void Tiled<V>::nearestIn(const Rect& root, const Rect& s, Direction d, int exclude, bool lastWins, LayerID layer,
                         Nearest& best) const {
  // best is both input and output: a result already in it limits this search, which is how one
  // search spans several layers. An exclude of -1 matches no handle, and a direction outside the
  // four leaves best unchanged.
  if (nodes_.empty()) return;
  // One walk per direction and tie rule keeps the tests per node branch-free.
  switch (d) {
    case Direction::left:
      return lastWins ? nearestWalk<Direction::left, true>(root, s, exclude, layer, best)
                      : nearestWalk<Direction::left, false>(root, s, exclude, layer, best);
    case Direction::right:
      return lastWins ? nearestWalk<Direction::right, true>(root, s, exclude, layer, best)
                      : nearestWalk<Direction::right, false>(root, s, exclude, layer, best);
    case Direction::up:
      return lastWins ? nearestWalk<Direction::up, true>(root, s, exclude, layer, best)
                      : nearestWalk<Direction::up, false>(root, s, exclude, layer, best);
    case Direction::down:
      return lastWins ? nearestWalk<Direction::down, true>(root, s, exclude, layer, best)
                      : nearestWalk<Direction::down, false>(root, s, exclude, layer, best);
  }
}

template <class V>
template <Direction D, bool LastWins>
void Tiled<V>::nearestWalk(const Rect& root, const Rect& s, int exclude, LayerID layer, Nearest& best) const {
  struct Item {
    Handle h;
    Rect r;
  };
  // Without splits across the axis of travel below a node, its leaves share
  // its extent on that axis, and with it the node's answer to isCandidate.
  constexpr uint8_t across = D == Direction::left || D == Direction::right ? kAcrossX : kAcrossY;
  // After GetPtr the masks may be out of date; the walk then skips that shortcut and gives up only
  // speed.
  const bool useAxes = summaries_;
  const Node* nodes = nodes_.data();
  const uint8_t* axes = axes_.data();
  // Whether the walk goes on into the node at h occupying r.
  auto enter = [&](Handle h, const Rect& r) {
    if (!detail::mayHold(r, s, D)) return false;
    if (best.found) {
      double bound = detail::rectOriginDistanceSq(r, s.X, s.Y);
      // Where the first of equals wins, a subtree that can at best tie is useless. Where the last
      // wins, a tie could still replace best, so only a strictly larger bound is skipped.
      if (LastWins ? bound > best.dist : bound >= best.dist) return false;
    }
    // For example, going left, a column cut only by vertical splits shares one X and W, so a
    // single test of the column replaces one per pane.
    return !useAxes || (axes[h] & across) || detail::isCandidate(r, s, D);
  };
  auto leaf = [&](Handle h, const Rect& r) {
    if (int(h) == exclude || !detail::isCandidate(r, s, D)) return;
    double dist = detail::cornerDistanceSq(r, s);
    if (!best.found || (LastWins ? dist <= best.dist : dist < best.dist)) best = Nearest{true, dist, h, layer};
  };
  // Depth first, before child first. A before child that is a leaf is
  // visited on the spot, so a comb leaning either way keeps its spine off
  // the stack.
  thread_local std::vector<Item> scratch;
  std::vector<Item>& stack = scratch;
  stack.clear();
  stack.push_back({0, root});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    // Tested again when an item comes off the stack, because best may have improved since it was
    // pushed and may now rule the subtree out.
    while (enter(it.h, it.r)) {
      const Node& n = nodes[it.h];
      const Split* sp = std::get_if<Split>(&n);
      if (!sp) {
        if (std::holds_alternative<Leaf<V>>(n)) leaf(it.h, it.r);
        break;
      }
      Rect before = childRect(*sp, it.r, false), after = childRect(*sp, it.r, true);
      const Node& first = nodes[sp->Left];
      // Visiting the leaf before going on to the after child keeps the order that the tie rules
      // depend on.
      if (std::holds_alternative<Leaf<V>>(first)) {
        if (enter(sp->Left, before)) leaf(sp->Left, before);
        it = Item{sp->Right, after};
        continue;
      }
      stack.push_back({sp->Right, after});
      it = Item{sp->Left, before};
    }
  }
}

// A tree whose root is no split has nowhere to go. Ties go to the leaf first in tree order, and h
// itself is excluded, so even wrapping never leads back to it.
template <class V>
std::optional<Handle> Tiled<V>::Goto(Handle h, Direction d, bool wrap) const {
  if (nodes_.empty() || !std::holds_alternative<Split>(nodes_[0])) return std::nullopt;
  auto s = rectOf(h, Rect{0, 0, 1, 1});
  if (!s) return std::nullopt;
  Nearest best;
  nearestIn(Rect{0, 0, 1, 1}, *s, d, h, false, 0, best);
  if (best.found) return best.handle;
  if (!wrap || !detail::validDirection(d)) return std::nullopt;
  // The first search found nothing, so best is still blank. With two columns of 0.5, going right
  // from the second shifts its right edge to 0, and the first column, starting at 0, is the
  // answer.
  nearestIn(Rect{0, 0, 1, 1}, detail::wrapped(*s, d), d, h, false, 0, best);
  if (best.found) return best.handle;
  return std::nullopt;
}

template <class V>
std::optional<Handle> Tiled<V>::walkOrder(Handle h, bool next) const {
  if (h >= nodes_.size()) return std::nullopt;
  // Starting from the nearer side of the array finds the answer sooner in
  // trees built by splitting, where slots roughly follow tree order.
  bool fromBefore = 2 * size_t(h) < nodes_.size();
  // Walking from the before side, Next takes the first leaf after h and
  // Previous the last before it; from the after side the roles swap.
  bool takeFirstAfter = fromBefore == next;
  std::vector<Handle> stack{0};
  // The latest leaf seen so far. It stays empty when h comes first in the walk, and the caller
  // then gets nullopt: there is no wrapping.
  std::optional<Handle> last;
  bool reached = false;
  while (!stack.empty()) {
    Handle cur = stack.back();
    stack.pop_back();
    if (cur == h) {
      // Trace with leaves 1 and 2 under root 0: Next(2) walks from the after side, as 2 * 2 is not
      // below 3, meets 2 at once and returns the empty last. Previous(2) walks the same way but
      // takes the first leaf after reaching 2, which is 1.
      if (!takeFirstAfter) return last;
      reached = true;
      continue;  // h's own subtree lies neither before nor after it
    }
    const Node& n = nodes_[cur];
    if (std::holds_alternative<Leaf<V>>(n)) {
      if (takeFirstAfter) {
        if (reached) return cur;
      } else {
        last = cur;
      }
    } else if (const Split* s = std::get_if<Split>(&n)) {
      if (fromBefore) {
        stack.push_back(s->Right);
        stack.push_back(s->Left);
      } else {
        stack.push_back(s->Left);
        stack.push_back(s->Right);
      }
    }
  }
  // Either h was the last leaf of the walk, or it is unreachable.
  return std::nullopt;
}

template <class V>
std::optional<Handle> Tiled<V>::Next(Handle h) const {
  return walkOrder(h, true);
}

template <class V>
std::optional<Handle> Tiled<V>::Previous(Handle h) const {
  return walkOrder(h, false);
}

template <class V>
Handle Tiled<V>::Deepest(Handle h, Side side) const {
  // A leaf is its own answer. From a split the walk takes the same side at each step, so with
  // before it ends at the subtree's first leaf in tree order.
  checkHandle(h, "Deepest");
  while (const Split* s = std::get_if<Split>(&nodes_[h])) h = side == Side::before ? s->Left : s->Right;
  return h;
}

template <class V>
std::optional<ResizeSplitResult> Tiled<V>::ResizeSplit(Handle h, double ratio) {
  // The old ratio has to be read before it is overwritten. A handle that is not a split ends here
  // with nothing changed; the new ratio is not range checked.
  auto old = SplitRatio(h);
  if (!old) return std::nullopt;
  SetSplitRatio(h, ratio);
  return ResizeSplitResult{h, *old, ratio};
}

template <class V>
std::optional<ResizeSplitResult> Tiled<V>::ResizeSplitBetween(SplitDirection d, Handle a, Handle b, double ratio) {
  auto h = SplitBetween(d, a, b);
  if (!h) return std::nullopt;
  return ResizeSplit(*h, ratio);
}

template <class V>
std::string Tiled<V>::Diagram(FnRef<std::string(const V&)> label) const {
  if (nodes_.empty()) return "empty";
  // Stored ratios are unchecked, so boxes may fall off the canvas or be
  // NaN; everything below is clipped and bounded.
  constexpr int64_t kMaxSide = 4096;  // character cells per side of the canvas
  // Keeps the products below within 64 bits: a cell width up to 2^30 times a sum of two such
  // values stays near 2^61. It also makes the conversion from double defined for huge values.
  constexpr double kClamp = double(int64_t(1) << 30);
  std::vector<Rect> rects = Spatial();
  double minW = 1, minH = 1;
  for (const Rect& r : rects) {
    if (r.W > 0 && r.W < minW) minW = r.W;
    if (r.H > 0 && r.H < minH) minH = r.H;
  }
  // Scales the drawing so that the narrowest and the lowest box measure one unit. Zero sizes, such
  // as those of dead slots, were skipped above, or the division would fail to give a finite scale.
  double sx = 1 / minW, sy = 1 / minH;
  for (Rect& r : rects) r = Rect{r.X * sx, r.Y * sy, r.W * sx, r.H * sy};
  auto drawable = [&](Handle h) {
    const Rect& r = rects[h];
    return std::holds_alternative<Leaf<V>>(nodes_[h]) && std::isfinite(r.X) && std::isfinite(r.Y) &&
           std::isfinite(r.W) && std::isfinite(r.H) && r.W != 0 && r.H != 0;
  };
  std::vector<std::string> labels(nodes_.size());
  size_t labelWidth = 1;
  for (size_t h = 0; h < nodes_.size(); ++h) {
    if (!drawable(Handle(h))) continue;
    labels[h] = label(std::get<Leaf<V>>(nodes_[h]).Value);
    labelWidth = std::max(labelWidth, labels[h].size());
  }
  auto cell = [&](double v) { return int64_t(std::clamp(std::floor(v), -kClamp, kClamp)); };
  // Room for the longest label plus two border characters and a blank on either side.
  const int64_t cellW = std::min<int64_t>(int64_t(labelWidth) + 4, int64_t(kClamp));
  // A unit is cellW columns by 3 lines: top border, text, bottom border. Two columns at ratio 0.5
  // with one-letter labels scale by 2, giving a cell width of 5 and a canvas of 10 by 3.
  double colsD = std::ceil(rects[0].W) * double(cellW), linesD = 3 * std::ceil(rects[0].H);
  const int64_t cols = std::isfinite(colsD) ? int64_t(std::clamp(colsD, 0.0, double(kMaxSide))) : kMaxSide;
  const int64_t lines = std::isfinite(linesD) ? int64_t(std::clamp(linesD, 0.0, double(kMaxSide))) : kMaxSide;
  std::vector<std::string> canvas(size_t(lines), std::string(size_t(cols), ' '));
  auto put = [&](int64_t line, int64_t col, char c) {
    if (line >= 0 && line < lines && col >= 0 && col < cols) canvas[size_t(line)][size_t(col)] = c;
  };
  auto border = [&](int64_t line, int64_t l, int64_t r) {
    if (line < 0 || line >= lines) return;
    put(line, l, '+');
    put(line, r, '+');
    // Runs only over columns on the canvas, so an enormous box costs no more than one canvas line.
    for (int64_t c = std::max<int64_t>(l + 1, 0); c < std::min(r, cols); ++c) canvas[size_t(line)][size_t(c)] = '-';
  };
  for (size_t h = 0; h < nodes_.size(); ++h) {
    if (!drawable(Handle(h))) continue;
    const Rect& r = rects[h];
    int64_t x = cell(r.X), y = cell(r.Y), w = std::max<int64_t>(cell(r.W), 1), hh = std::max<int64_t>(cell(r.H), 1);
    // R and B are the last cells inside the box, so neighbours stand side by side without sharing
    // a border: with a cell width of 5, boxes 0 and 1 cover columns 0 to 4 and 5 to 9.
    int64_t L = cellW * x, R = cellW * (x + w) - 1, T = 3 * y, B = 3 * (y + hh) - 1;
    border(T, L, R);
    border(B, L, R);
    for (int64_t line = std::max<int64_t>(T + 1, 0); line < std::min(B, lines); ++line) {
      put(line, L, '|');
      put(line, R, '|');
    }
    const std::string& text = labels[h];
    int64_t line = T + (3 * hh) / 2;
    int64_t start = L + (cellW * w) / 2 - int64_t(text.size() / 2);
    if (line < 0 || line >= lines) continue;
    // Starting at -start skips the letters that would fall left of the canvas.
    for (int64_t i = std::max<int64_t>(0, -start); i < int64_t(text.size()) && start + i < cols; ++i) {
      canvas[size_t(line)][size_t(start + i)] = text[size_t(i)];
    }
  }
  std::string out;
  for (const std::string& line : canvas) {
    // The drawing ends at the first blank line, which drops unused canvas below the boxes.
    if (line.find_first_not_of(" \t") == std::string::npos) break;
    out += line;
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------- Layered

template <class V>
Layered<V> Layered<V>::NewLayered(const Tiled<V>& t) {
  Layered l;
  l.tiled_.tiled = t.Clone();
  // Numbering begins at 1 because 0 is the tiled layer.
  l.nextLayerID_ = 1;
  return l;
}

template <class V>
Layered<V> Layered<V>::Clone() const {
  Layered l;
  l.tiled_ = tiled_;
  l.floating_.reserve(floating_.size());
  // Each floating layer gets its own copy, so edits to one layout do not show in the other. The ID
  // counter and its wrapped flag are copied too, so the clone goes on numbering where the source
  // stands.
  for (const auto& f : floating_) l.floating_.push_back(std::make_unique<layeredLayer>(*f));
  l.nextLayerID_ = nextLayerID_;
  l.layerIDsWrapped_ = layerIDsWrapped_;
  return l;
}

template <class V>
int Layered<V>::findFloating(LayerID id) const {
  // The tiled layer is not in floating_. Through this, the operations on order, rectangle and
  // state refuse ID 0.
  if (id == 0) return -1;
  // From the front: recently added layers are the ones most often named.
  for (size_t i = floating_.size(); i-- > 0;) {
    if (floating_[i]->id == id) return int(i);
  }
  return -1;
}

template <class V>
const typename Layered<V>::layeredLayer* Layered<V>::layerOf(LayerID id) const {
  if (id == 0) return &tiled_;
  int i = findFloating(id);
  return i < 0 ? nullptr : floating_[size_t(i)].get();
}

// Shares the const lookup; casting const away is allowed because this overload runs on a non-const
// object.
template <class V>
typename Layered<V>::layeredLayer* Layered<V>::layerOf(LayerID id) {
  return const_cast<layeredLayer*>(std::as_const(*this).layerOf(id));
}

template <class V>
std::vector<LayerID> Layered<V>::floatingOrder() const {
  std::vector<LayerID> ids;
  for (const auto& f : floating_) ids.push_back(f->id);
  return ids;
}

// Looks at panes, not layers: floating layers with empty trees still count as empty, and minimized
// layers are included.
template <class V>
bool Layered<V>::IsEmpty() const {
  if (!tiled_.tiled.IsEmpty()) return false;
  for (const auto& f : floating_) {
    if (!f->tiled.IsEmpty()) return false;
  }
  return true;
}

template <class V>
int Layered<V>::Count() const {
  int n = tiled_.tiled.Count();
  for (const auto& f : floating_) n += f->tiled.Count();
  return n;
}

// Null for an unknown layer or a slot not reachable there. The node may be a split, so callers
// wanting a pane must check for a leaf.
template <class V>
const typename Layered<V>::Node* Layered<V>::Get(PaneRef ref) const {
  const layeredLayer* l = layerOf(ref.LayerID);
  return l ? l->tiled.liveNode(ref.Handle) : nullptr;
}

template <class V>
std::optional<layout::Layer<V>> Layered<V>::Layer(LayerID id) {
  layeredLayer* l = layerOf(id);
  if (!l) return std::nullopt;
  // The tiled layer reports the full window as its rectangle. The tree pointer goes into the layer
  // object itself; floating layers are held by pointer, so reordering them does not move it, but
  // removing the layer leaves it dangling.
  return layout::Layer<V>{l->id, l->effectiveRect(), l->state, &l->tiled};
}

template <class V>
std::optional<ConstLayer<V>> Layered<V>::Layer(LayerID id) const {
  const layeredLayer* l = layerOf(id);
  if (!l) return std::nullopt;
  return ConstLayer<V>{l->id, l->effectiveRect(), l->state, &l->tiled};
}

template <class V>
void Layered<V>::Layers(FnRef<bool(const layout::Layer<V>&)> visit) {
  // The visitor must not add, remove or reorder layers, since the loop below holds iterators into
  // floating_.
  if (!visit(layout::Layer<V>{0, tiled_.effectiveRect(), tiled_.state, &tiled_.tiled})) return;
  for (auto& f : floating_) {
    if (!visit(layout::Layer<V>{f->id, f->effectiveRect(), f->state, &f->tiled})) return;
  }
}

template <class V>
void Layered<V>::Layers(FnRef<bool(const ConstLayer<V>&)> visit) const {
  if (!visit(ConstLayer<V>{0, tiled_.effectiveRect(), tiled_.state, &tiled_.tiled})) return;
  for (const auto& f : floating_) {
    if (!visit(ConstLayer<V>{f->id, f->effectiveRect(), f->state, &f->tiled})) return;
  }
}

template <class V>
void Layered<V>::All(FnRef<bool(PaneRef, const V&)> visit) const {
  bool go = true;
  auto layer = [&](const layeredLayer& l) {
    // Tiled's All returns nothing, so go carries the visitor's stop out and keeps the later layers
    // from being walked.
    l.tiled.All([&](Handle h, const V& v) { return go = visit(PaneRef{l.id, h}, v); });
    return go;
  };
  if (!layer(tiled_)) return;
  for (const auto& f : floating_) {
    if (!layer(*f)) return;
  }
}

template <class V>
void Layered<V>::Values(FnRef<bool(const V&)> visit) const {
  All([&](PaneRef, const V& v) { return visit(v); });
}

// IDs 1 to 65535 are first given out in order without a check, as none can be in use yet. After
// that each ID is tested against the existing layers, continuing from the last position, so a
// freed ID is not reused at once. nullopt means that all of them are taken.
template <class V>
std::optional<LayerID> Layered<V>::allocateLayerID() {
  if (!layerIDsWrapped_) {
    // A default-constructed layout starts with the counter at 0, which belongs to the tiled layer.
    if (nextLayerID_ == 0) nextLayerID_ = 1;
    LayerID id = nextLayerID_;
    if (id == 65535) {
      nextLayerID_ = 1;
      layerIDsWrapped_ = true;
    } else {
      ++nextLayerID_;
    }
    return id;
  }
  std::vector<bool> used(65536);
  for (const auto& f : floating_) used[f->id] = true;
  if (nextLayerID_ == 0) nextLayerID_ = 1;
  LayerID start = nextLayerID_;
  // Each candidate is tried at most once: the counter skips 0 after 65535 and the loop ends when
  // it is back at start.
  do {
    LayerID candidate = nextLayerID_;
    nextLayerID_ = candidate == 65535 ? 1 : LayerID(candidate + 1);
    if (!used[candidate]) return candidate;
  } while (nextLayerID_ != start);
  return std::nullopt;
}

template <class V>
std::optional<LayerID> Layered<V>::AddFloating(const Tiled<V>& t, FloatingRect rect) {
  // Checked before an ID is taken, so a refused rectangle uses none up. The new layer goes to the
  // front and holds its own copy of t.
  if (!rect.Valid()) return std::nullopt;
  auto id = allocateLayerID();
  if (!id) return std::nullopt;
  floating_.push_back(std::make_unique<layeredLayer>(layeredLayer{*id, rect, t.Clone(), LayerState::normal}));
  return id;
}

template <class V>
bool Layered<V>::RemoveLayer(LayerID id) {
  // The tiled layer itself always exists: removing it empties its tree, and doing so again gives
  // false.
  if (id == 0) {
    if (tiled_.tiled.IsEmpty()) return false;
    tiled_.tiled = Tiled<V>();
    return true;
  }
  int i = findFloating(id);
  if (i < 0) return false;
  floating_.erase(floating_.begin() + i);
  return true;
}

template <class V>
bool Layered<V>::Raise(LayerID id) {
  if (id != 0 && !floating_.empty() && floating_.back()->id == id) return true;
  int i = findFloating(id);
  if (i < 0) return false;
  // Rotating keeps the others in order: raising A in A, B, C gives B, C, A.
  std::rotate(floating_.begin() + i, floating_.begin() + i + 1, floating_.end());
  return true;
}

template <class V>
bool Layered<V>::Lower(LayerID id) {
  int i = findFloating(id);
  if (i < 0) return false;
  if (i == 0) return true;
  // The mirror of Raise: lowering C in A, B, C gives C, A, B.
  std::rotate(floating_.begin(), floating_.begin() + i, floating_.begin() + i + 1);
  return true;
}

template <class V>
bool Layered<V>::moveRelative(LayerID id, LayerID other, bool above) {
  if (id == other) return false;
  size_t n = floating_.size();
  // The pair is already in place at the front, which is answered without a search.
  if (above && n >= 2 && id != 0 && floating_[n - 1]->id == id && floating_[n - 2]->id == other && other != 0) {
    return true;
  }
  int c = findFloating(id);
  if (c < 0) return false;
  if (!above && size_t(c) + 1 < n && floating_[size_t(c) + 1]->id == other && other != 0) return true;
  if (above && c > 0 && floating_[size_t(c) - 1]->id == other && other != 0) return true;
  // The tiled layer is never found here, so nothing can be moved below or directly above it
  // through this call.
  int e = findFloating(other);
  if (e < 0) return false;
  int dest = above ? e + 1 : e;
  // Taking the layer out shifts those in front of it back by one. Moving A above C in A, B, C, D:
  // position 0, target 3, corrected to 2, giving B, C, A, D.
  if (c < dest) --dest;
  if (dest == c) return true;
  auto layer = std::move(floating_[size_t(c)]);
  floating_.erase(floating_.begin() + c);
  floating_.insert(floating_.begin() + dest, std::move(layer));
  return true;
}

template <class V>
bool Layered<V>::SetFloatingRect(LayerID id, FloatingRect rect) {
  int i = findFloating(id);
  if (i < 0 || !rect.Valid()) return false;
  floating_[size_t(i)]->rect = rect;
  return true;
}

// A minimized layer keeps its place and its panes. All, Count and Get still see them, while First,
// Last, Next, Previous and Goto do not lead into it.
template <class V>
bool Layered<V>::SetFloatingState(LayerID id, LayerState state) {
  int i = findFloating(id);
  if (i < 0) return false;
  floating_[size_t(i)]->state = state;
  return true;
}

namespace detail {
// Picks the kept refs that name one pane. It must run before the trees are edited, because an edit
// can give another ref the same handle value. Null entries are dropped.
inline std::vector<PaneRef*> refsEqual(std::span<PaneRef* const> refs, PaneRef ref) {
  std::vector<PaneRef*> out;
  for (PaneRef* r : refs) {
    if (r && *r == ref) out.push_back(r);
  }
  return out;
}
// Points at the Handle field inside each PaneRef, so a Tiled edit rewrites the caller's refs in
// place. Refs of other layers are left out, as their handles number a different array.
inline std::vector<Handle*> handlesForLayer(std::span<PaneRef* const> refs, LayerID layer) {
  std::vector<Handle*> out;
  for (PaneRef* r : refs) {
    if (r && r->LayerID == layer) out.push_back(&r->Handle);
  }
  return out;
}
}  // namespace detail

template <class V>
std::optional<PaneRef> Layered<V>::Float(PaneRef ref, std::span<PaneRef* const> refs, FloatingRect rect) {
  // Everything that can be refused is checked, and the ID taken, before the tree changes, so
  // nullopt leaves the panes and refs as they were.
  if (ref.LayerID != 0 || !rect.Valid() || !tiled_.tiled.validLeaf(ref.Handle)) return std::nullopt;
  auto id = allocateLayerID();
  if (!id) return std::nullopt;
  std::vector<PaneRef*> noted = detail::refsEqual(refs, ref);
  // Copied out first, since removal may overwrite or discard the slot.
  V value = std::get<Leaf<V>>(tiled_.tiled.nodes()[ref.Handle]).Value;
  if (ref.Handle != 0) {
    // Panes that stay may move: with leaves 1 and 2 under root 0, floating 1 turns a ref to 2 into
    // 0, while refs to 1 get the new layer with handle 0.
    std::vector<Handle*> handles = detail::handlesForLayer(refs, 0);
    if (tiled_.tiled.removeImpl(ref.Handle, handles) != Tiled<V>::RemoveOutcome::removed) {
      throw LogicError("layout: validated tiled leaf could not be removed");
    }
  } else {
    // A leaf at the root is the only pane, and removeImpl refuses roots, so the whole tree is
    // replaced by an empty one.
    tiled_.tiled = Tiled<V>();
  }
  floating_.push_back(std::make_unique<layeredLayer>(layeredLayer{*id, rect, Tiled<V>::New(value), LayerState::normal}));
  for (PaneRef* r : noted) *r = PaneRef{*id, 0};
  return PaneRef{*id, 0};
}

template <class V>
std::optional<PaneRef> Layered<V>::Tile(PaneRef ref, PaneRef target, SplitDirection d, Side side, double ratio,
                                        std::span<PaneRef* const> refs) {
  // Layer 0 is not found here, so a pane that is already tiled is refused. All tests come before
  // the first change.
  int li = findFloating(ref.LayerID);
  if (li < 0) return std::nullopt;
  layeredLayer& from = *floating_[size_t(li)];
  if (!from.tiled.validLeaf(ref.Handle)) return std::nullopt;
  if (d != SplitDirection::horizontal && d != SplitDirection::vertical) return std::nullopt;
  // Checked here because SplitAt stores any ratio it is given.
  if (!std::isfinite(ratio) || ratio < 0 || ratio > 1) return std::nullopt;
  if (side != Side::before && side != Side::after) return std::nullopt;
  Tiled<V>& tiled = tiled_.tiled;
  bool tiledHasPanes = !tiled.IsEmpty();
  // target matters only when there is a pane to split; with an empty tiled layer it is ignored.
  if (tiledHasPanes) {
    if (target.LayerID != 0 || !tiled.validLeaf(target.Handle)) return std::nullopt;
    // Refuse before anything moves: a tiled tree at the slot bound cannot take the pane.
    if (!tiled.fitsSplit(1)) return std::nullopt;
  }
  std::vector<PaneRef*> noted = detail::refsEqual(refs, ref);
  V value = std::get<Leaf<V>>(from.tiled.nodes()[ref.Handle]).Value;
  if (ref.Handle != 0) {
    std::vector<Handle*> handles = detail::handlesForLayer(refs, ref.LayerID);
    if (from.tiled.removeImpl(ref.Handle, handles) != Tiled<V>::RemoveOutcome::removed) {
      throw LogicError("layout: validated floating leaf could not be removed");
    }
  } else {
    // The pane was alone, so its layer goes too. This destroys what from refers to, which must not
    // be used afterwards.
    floating_.erase(floating_.begin() + li);
  }
  Handle paneHandle = 0;
  if (tiledHasPanes) {
    // Taken before the split, because target's handle names the new split afterwards.
    std::vector<PaneRef*> targetRefs = detail::refsEqual(refs, target);
    std::vector<Handle*> handles = detail::handlesForLayer(refs, 0);
    Handle at = target.Handle;
    // If SplitAt compacts, at is rewritten along with the refs and so names the new split in
    // either case.
    handles.push_back(&at);
    auto inserted = tiled.SplitAt(at, d, Tiled<V>::New(value), ratio, handles);
    if (!inserted) throw LogicError("layout: validated tiled split could not be made");
    // Read before swapping: SplitAt puts the moved target on the before side, and after the swap
    // Left would be the new pane.
    Handle targetHandle = std::get<Split>(tiled.nodes()[at]).Left;
    // Swapping changes links and not slots, so both handles stay valid. The ratio remains the
    // before child's share: at 0.3 a pane tiled before gets 0.3, one tiled after gets 0.7.
    if (side == Side::before) tiled.swapChildren(at);
    for (PaneRef* r : targetRefs) *r = PaneRef{0, targetHandle};
    paneHandle = *inserted;
  } else {
    tiled = Tiled<V>::New(value);
  }
  for (PaneRef* r : noted) *r = PaneRef{0, paneHandle};
  return PaneRef{0, paneHandle};
}

template <class V>
bool Layered<V>::RemoveRef(PaneRef ref, std::span<PaneRef* const> refs) {
  layeredLayer* l = layerOf(ref.LayerID);
  // An unreachable handle is refused here, so a stale ref gives false and does not reach the
  // throws below. A split is accepted and takes all panes under it along.
  if (!l || !l->tiled.liveNode(ref.Handle)) return false;
  if (ref.Handle != 0) {
    std::vector<Handle*> handles = detail::handlesForLayer(refs, ref.LayerID);
    if (l->tiled.removeImpl(ref.Handle, handles) != Tiled<V>::RemoveOutcome::removed) {
      throw LogicError("layout: validated layered ref could not be removed");
    }
  } else if (!RemoveLayer(ref.LayerID)) {
    throw LogicError("layout: validated root layer could not be removed");
  }
  return true;
}

// ---------------------------------------------------------------- Layered: navigation

template <class V>
std::optional<PaneRef> Layered<V>::firstPane(const layeredLayer& l) const {
  if (l.tiled.IsEmpty()) return std::nullopt;
  return PaneRef{l.id, l.tiled.Deepest(0, Side::before)};
}

template <class V>
std::optional<PaneRef> Layered<V>::lastPane(const layeredLayer& l) const {
  if (l.tiled.IsEmpty()) return std::nullopt;
  return PaneRef{l.id, l.tiled.Deepest(0, Side::after)};
}

// The order of panes is the tiled layer first, then the floating layers from back to front, each
// in tree order. Minimized and empty layers are passed over.
template <class V>
std::optional<PaneRef> Layered<V>::First() const {
  if (auto p = firstPane(tiled_)) return p;
  for (const auto& f : floating_) {
    if (f->state == LayerState::minimized) continue;
    if (auto p = firstPane(*f)) return p;
  }
  return std::nullopt;
}

// The mirror of First: from the frontmost layer down, with the tiled layer last.
template <class V>
std::optional<PaneRef> Layered<V>::Last() const {
  for (size_t i = floating_.size(); i-- > 0;) {
    const layeredLayer& f = *floating_[i];
    if (f.state == LayerState::minimized) continue;
    if (auto p = lastPane(f)) return p;
  }
  return lastPane(tiled_);
}

template <class V>
std::optional<PaneRef> Layered<V>::next(PaneRef ref, bool includeMinimized) const {
  const layeredLayer* l = layerOf(ref.LayerID);
  if (!l) return std::nullopt;
  const Node* n = l->tiled.liveNode(ref.Handle);
  if (!n || !std::holds_alternative<Leaf<V>>(*n)) return std::nullopt;
  // When ref itself sits in a minimized layer and those are excluded, its siblings are hidden as
  // well, so the search goes straight to the layers in front.
  if (includeMinimized || l->state != LayerState::minimized) {
    if (auto h = l->tiled.Next(ref.Handle)) return PaneRef{ref.LayerID, *h};
  }
  // findFloating cannot answer -1 here, because layerOf has already found the layer.
  size_t start = ref.LayerID == 0 ? 0 : size_t(findFloating(ref.LayerID)) + 1;
  for (size_t i = start; i < floating_.size(); ++i) {
    const layeredLayer& f = *floating_[i];
    if (!includeMinimized && f.state == LayerState::minimized) continue;
    if (auto p = firstPane(f)) return p;
  }
  return std::nullopt;
}

template <class V>
std::optional<PaneRef> Layered<V>::previous(PaneRef ref, bool includeMinimized) const {
  const layeredLayer* l = layerOf(ref.LayerID);
  if (!l) return std::nullopt;
  const Node* n = l->tiled.liveNode(ref.Handle);
  if (!n || !std::holds_alternative<Leaf<V>>(*n)) return std::nullopt;
  if (includeMinimized || l->state != LayerState::minimized) {
    if (auto h = l->tiled.Previous(ref.Handle)) return PaneRef{ref.LayerID, *h};
  }
  // Nothing lies behind the tiled layer, so there is no wrapping to the front.
  if (ref.LayerID == 0) return std::nullopt;
  for (size_t i = size_t(findFloating(ref.LayerID)); i-- > 0;) {
    const layeredLayer& f = *floating_[i];
    if (!includeMinimized && f.state == LayerState::minimized) continue;
    if (auto p = lastPane(f)) return p;
  }
  return lastPane(tiled_);
}

template <class V>
std::optional<PaneRef> Layered<V>::PreviousOrNext(PaneRef ref) const {
  // Prefers panes that are showing, on either side, and turns to minimized layers only when there
  // are none.
  if (auto p = previous(ref, false)) return p;
  if (auto p = next(ref, false)) return p;
  if (auto p = previous(ref, true)) return p;
  return next(ref, true);
}

template <class V>
bool Layered<V>::search(PaneRef ref, const Rect& s, Direction d, typename Tiled<V>::Nearest& best) const {
  auto layer = [&](const layeredLayer& l) {
    if (l.tiled.IsEmpty()) return;
    // A handle means something only within its own layer, so the exclusion applies there;
    // elsewhere -1 excludes nothing.
    int exclude = l.id == ref.LayerID ? int(ref.Handle) : -1;
    // Layers are searched from back to front with the last of equals winning, so on a tie the pane
    // in front is chosen. best runs through all layers and lets a near pane in one prune the
    // others.
    l.tiled.nearestIn(detail::toRect(l.effectiveRect()), s, d, exclude, true, l.id, best);
  };
  layer(tiled_);
  for (const auto& f : floating_) {
    if (f->state != LayerState::minimized) layer(*f);
  }
  return best.found;
}

template <class V>
std::optional<PaneRef> Layered<V>::Goto(PaneRef ref, Direction d, bool wrap) const {
  const layeredLayer* l = layerOf(ref.LayerID);
  if (!l || !l->tiled.validLeaf(ref.Handle)) return std::nullopt;
  // Maps the pane into window fractions, so that distances between different layers can be
  // compared. An unreachable handle gives nullopt.
  auto s = l->tiled.rectOf(ref.Handle, detail::toRect(l->effectiveRect()));
  if (!s) return std::nullopt;
  typename Tiled<V>::Nearest best;
  if (search(ref, *s, d, best)) return PaneRef{best.layer, best.handle};
  if (!wrap || !detail::validDirection(d)) return std::nullopt;
  if (search(ref, detail::wrapped(*s, d), d, best)) return PaneRef{best.layer, best.handle};
  return std::nullopt;
}

}  // namespace internal::layout
