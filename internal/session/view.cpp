// The session view: every window copied once under its read lock, the
// records built from the copies.
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

namespace {

// Turns a session's windows into view records. View holds the session lock shared for the whole
// build and each window's lock just long enough to take a snapshot, then walks the copied layout
// and looks up block details in the session's table. Rectangles are mapped from a layer's unit
// square into its bounds: X 0.5, W 0.5 in a layer at X 0.2, W 0.4 becomes X 0.4, W 0.2. A layer or
// split without a public ID is reported as an internal error, its ID stays unset and the build
// goes on.
apitypes::NormalizedRect mapRect(const layout::Rect& r, const layout::FloatingRect& b) {
  return apitypes::NormalizedRect{b.X + r.X * b.W, b.Y + r.Y * b.H, r.W * b.W, r.H * b.H};
}

// Builds the layout tree with an explicit stack: a layer may be far deeper
// than a thread's stack allows recursion for.
std::optional<apitypes::LayoutNode> layoutNode(const layout::Tiled<BlockID>& t,
                                               const std::map<layout::SplitID, SplitID>& splitIDs,
                                               layout::LayerID layer, const layout::FloatingRect& bounds,
                                               const std::function<void(std::string)>& fault) {
  if (t.IsEmpty()) return std::nullopt;
  std::vector<layout::Rect> rects = t.Spatial();
  apitypes::LayoutNode root;
  // Handle 0 is the root; an empty tree has none, hence the early return above.
  std::vector<std::pair<layout::Handle, apitypes::LayoutNode*>> stack{{0, &root}};
  while (!stack.empty()) {
    auto [h, out] = stack.back();
    stack.pop_back();
    out->Rect = mapRect(rects[h], bounds);
    const auto& n = t.Get(h);
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(&n)) {
      out->BlockID = leaf->Value;
    } else if (const auto* s = std::get_if<layout::Split>(&n)) {
      apitypes::LayoutSplit split;
      if (auto it = splitIDs.find(s->ID); it != splitIDs.end()) {
        split.SplitID = it->second;
      } else {
        fault(fmt::format("session: missing public ID for layout split {} in layer {}", s->ID, layer));
      }
      split.Direction = apitypes::SplitDirection(layout::String(s->Direction));
      split.Ratio = s->Ratio;
      // The split must sit in its node before the children are stacked: the stack keeps pointers
      // to After and Before, which have to point into the final tree and not into the local
      // variable.
      auto& placed = out->Split.emplace(std::move(split));
      stack.emplace_back(s->Right, &placed.After);
      stack.emplace_back(s->Left, &placed.Before);
    }
  }
  return root;
}

}  // namespace

apitypes::SessionView Session::View() const {
  apitypes::SessionView v;
  auto fault = [this](std::string text) { const_cast<Session*>(this)->internalError(text); };
  std::shared_lock r(mu_);
  // Read under the same lock as the window list, so no window can be published between the two
  // reads.
  v.Revision = viewRevision_;
  v.SessionID = id_;
  v.Label = label_;
  if (auto a = activeWindowLocked()) v.ActiveWindowID = a->id_;
  v.Windows.reserve(windows_.size());
  for (const auto& w : windows_) {
    windowSnapshot snap = w->snapshot();
    apitypes::WindowView& wv = v.Windows.emplace_back();
    wv.WindowID = w->id_;
    wv.Label = snap.label;
    if (const auto* n = snap.layout.Get(snap.focused)) {
      if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(n)) {
        wv.FocusedBlockID = leaf->Value;
        // ZoomedBlockID is set only when the zoomed block also has the focus. A tiled zoom
        // outlasts a move of the focus to a floating layer, so it is reported on its own below.
        if (leaf->Value == snap.floatingZoom || leaf->Value == snap.tiledZoom) wv.ZoomedBlockID = leaf->Value;
      }
    }
    wv.TiledZoomedBlockID = snap.tiledZoom;
    snap.layout.Layers([&](const layout::ConstLayer<BlockID>& layer) {
      apitypes::LayerView& lv = wv.Layers.emplace_back();
      if (auto it = snap.layerIDs.find(layer.ID); it != snap.layerIDs.end()) {
        lv.LayerID = it->second;
      } else {
        fault(fmt::format("session: window {} missing public ID for layout layer {}", w->id_.String(), layer.ID));
      }
      bool tiled = layer.ID == 0;
      lv.Kind = tiled ? apitypes::LayerKindTiled : apitypes::LayerKindFloating;
      // Layer 0 fills the whole window, so the unit square stands in for its Rect.
      layout::FloatingRect bounds = tiled ? layout::FloatingRect{0, 0, 1, 1} : layer.Rect;
      lv.Bounds = apitypes::NormalizedRect{bounds.X, bounds.Y, bounds.W, bounds.H};
      if (!tiled && layer.State == layout::LayerState::minimized) lv.State = apitypes::LayerStateMinimized;
      if (layer.Tiled && !layer.Tiled->IsEmpty()) {
        lv.Layout = layoutNode(*layer.Tiled, snap.splitIDs, layer.ID, bounds, fault);
        layer.Tiled->Values([&](const BlockID& id) {
          apitypes::BlockView& bv = lv.Blocks.emplace_back();
          bv.BlockID = id;
          // A pane whose block is not in the table still gets a record, with just its ID.
          if (auto it = blocks_.find(id); it != blocks_.end()) {
            const Block& b = *it->second;
            bv.Label = b.label_;
            bv.CreatorName = b.creatorName_;
            bv.Flavor = b.flavor_;
            bv.HostID = b.hostID_;
            bv.Owner = b.ownerState_.owner;
          }
          return true;
        });
      }
      return true;
    });
  }
  return v;
}

}  // namespace internal::session
