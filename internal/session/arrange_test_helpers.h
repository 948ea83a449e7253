// Pieces shared by the tests of window arrangement: a compact drawing of a
// window's layout, named blocks, and reaching the internals a race needs.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "internal/session/test_helpers.h"

namespace internal::session {

struct ArrangeTestAccess {
  static void SetBeforeCommit(Session& s, std::function<void(std::string_view)> fn) { s.beforeCommit_ = std::move(fn); }
  // Gives a public layer ID to an internal layer the layout does not hold.
  static LayerID PlantLayerID(Window& w, layout::LayerID internal) {
    std::unique_lock l(w.mu_);
    return w.registerLayerLocked(internal);
  }
  static void SetMaxPanes(Window& w, int n) {
    std::unique_lock l(w.mu_);
    w.maxPanes_ = n;
  }
  static layout::LayerState LayerStateOf(Window& w, const LayerID& id) {
    std::shared_lock l(w.mu_);
    auto internal = w.internalLayerLocked(id);
    if (!internal) return layout::LayerState::normal;
    auto layer = w.layout_.Layer(*internal);
    return layer ? layer->State : layout::LayerState::normal;
  }
};

namespace testing {

// Names blocks "A", "B", ... so that layouts read as short texts.
struct Named {
  Fixture& f;
  std::map<BlockID, std::string> names;
  std::map<std::string, BlockID> ids;

  BlockID operator()(const std::string& name) {
    auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    BlockID b = f.newBlock();
    ids[name] = b;
    names[b] = name;
    return b;
  }
  std::string name(const BlockID& b) const {
    if (b.IsZero()) return "-";
    auto it = names.find(b);
    return it == names.end() ? "?" : it->second;
  }
  void name(const BlockID& b, const std::string& n) {
    names[b] = n;
    ids[n] = b;
  }

  // H(A,B) / V(A,B) per split; layers separated by " | ", floating layers in
  // brackets, minimized ones marked with "m".
  std::string tree(const layout::Tiled<BlockID>& t, layout::Handle h = 0) const {
    if (t.IsEmpty()) return "empty";
    const auto& n = t.Get(h);
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(&n)) return name(leaf->Value);
    const auto& s = std::get<layout::Split>(n);
    return std::string(s.Direction == layout::SplitDirection::horizontal ? "H(" : "V(") + tree(t, s.Left) + "," +
           tree(t, s.Right) + ")";
  }
  std::string shape(const Window& w) const {
    windowSnapshot snap = w.snapshot();
    std::string out;
    snap.layout.Layers([&](const layout::ConstLayer<BlockID>& layer) {
      if (!out.empty()) out += " | ";
      std::string t = layer.Tiled ? tree(*layer.Tiled) : "empty";
      if (layer.ID == 0) {
        out += t;
      } else {
        out += "[" + t + "]" + (layer.State == layout::LayerState::minimized ? "m" : "");
      }
      return true;
    });
    return out;
  }
  std::string focused(const Window& w) const { return name(w.FocusedBlock().first); }
};

inline std::string viewJSON(const Session& s) { return *base::json::Marshal(s.View()); }

inline std::vector<LayerID> floatingIDs(const Window& w) {
  std::vector<LayerID> out;
  windowSnapshot snap = w.snapshot();
  for (layout::LayerID l : snap.layout.floatingOrder()) out.push_back(snap.layerIDs.at(l));
  return out;
}

inline LayerID tiledLayerID(const Window& w) { return w.snapshot().layerIDs.at(0); }

}  // namespace testing
}  // namespace internal::session
