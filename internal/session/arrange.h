// The vocabulary of arranging a session's windows: requested layouts of new
// blocks, the anchors a split or a moved block goes beside, and the settings
// of splits, floating layers, moves and zooms. Included by session.h; the
// operations that use them are members of Session and Window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "internal/layout/layout.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/view.h"

namespace internal::session {

class Session;
class Window;
struct BlockCreateReq;

// ---------------------------------------------------------------- requested layouts

struct LayoutSplitReq;

// One requested node: exactly one of Block and Split is set.
struct LayoutReq {
  std::optional<::internal::session::BlockCreateReq> Block;
  ::sdk::apitypes::Boxed<LayoutSplitReq> Split;

  base::Error Validate() const;
  bool operator==(const LayoutReq&) const;
  JOV_JSON_FIELDS(field(&LayoutReq::Block, "block", omitempty), field(&LayoutReq::Split, "split", omitempty))
};

struct LayoutSplitReq {
  layout::SplitDirection Direction = layout::SplitDirection::horizontal;
  double Ratio = 0;  // 0 means 0.5
  ::sdk::apitypes::Boxed<LayoutReq> Before;
  ::sdk::apitypes::Boxed<LayoutReq> After;

  base::Error Validate() const;
  bool operator==(const LayoutSplitReq&) const = default;
  JOV_JSON_FIELDS(field(&LayoutSplitReq::Direction, "direction"), field(&LayoutSplitReq::Ratio, "ratio", omitempty),
                  field(&LayoutSplitReq::Before, "before"), field(&LayoutSplitReq::After, "after"))
};

// Validate of a request that may be absent ("layout is required").
base::Error validateLayoutReq(const LayoutReq* req);
// 0 gives 0.5; anything not strictly between 0 and 1 is refused.
base::Result<double> normalizedSplitRatio(double ratio);
// The tree of a request filled with the given IDs in layout order.
base::Result<layout::Tiled<::sdk::apitypes::BlockID>> blockLayout(const LayoutReq& req,
                                                                  const std::vector<::sdk::apitypes::BlockID>& ids);
// The blocks of a request in layout order (a split's before side first).
void layoutBlocks(const LayoutReq& req, std::vector<const BlockCreateReq*>& out);

// ---------------------------------------------------------------- anchors

// What a new split, a moved block or a reopened pane is placed beside.
class Anchor {
 public:
  virtual ~Anchor() = default;
  // Whether a node of the window's layout is the one the anchor names.
  virtual bool matchesLocked(const Window& w, const layout::Node<::sdk::apitypes::BlockID>& node) const = 0;
  // Where the anchor is now; session and window write locks held.
  virtual base::Result<layout::PaneRef> resolveLocked(const Session& s, const Window& w) const = 0;
  // Which window holds the anchor; no locks held.
  virtual base::Result<std::shared_ptr<Window>> window(const Session& s) const = 0;
  // The anchor's ID in its text form.
  virtual std::string String() const = 0;
};

class blockAnchor final : public Anchor {
 public:
  explicit blockAnchor(::sdk::apitypes::BlockID id) : id_(id) {}
  bool matchesLocked(const Window& w, const layout::Node<::sdk::apitypes::BlockID>& node) const override;
  base::Result<layout::PaneRef> resolveLocked(const Session& s, const Window& w) const override;
  base::Result<std::shared_ptr<Window>> window(const Session& s) const override;
  std::string String() const override { return id_.String(); }
  ::sdk::apitypes::BlockID id() const { return id_; }

 private:
  ::sdk::apitypes::BlockID id_;
};

class splitAnchor final : public Anchor {
 public:
  explicit splitAnchor(::sdk::apitypes::SplitID id) : id_(id) {}
  bool matchesLocked(const Window& w, const layout::Node<::sdk::apitypes::BlockID>& node) const override;
  base::Result<layout::PaneRef> resolveLocked(const Session& s, const Window& w) const override;
  base::Result<std::shared_ptr<Window>> window(const Session& s) const override;
  std::string String() const override { return id_.String(); }

 private:
  ::sdk::apitypes::SplitID id_;
};

// A block anchor or a split anchor for the wire's anchor ID; null for zero.
std::shared_ptr<const Anchor> anchorFor(const ::sdk::apitypes::AnchorID& id);

// ---------------------------------------------------------------- split settings

struct splitConfig {
  std::shared_ptr<const Anchor> anchor;
  layout::SplitDirection direction = layout::SplitDirection::horizontal;
  layout::Side side = layout::Side::after;
  double ratio = 0;
  bool focus = false;
  // Normalizes the ratio in place.
  base::Error validate();
};

using SplitOption = std::function<base::Error(splitConfig&)>;
SplitOption WithSplitAnchor(std::shared_ptr<const Anchor> anchor);
SplitOption WithSplitDirection(layout::SplitDirection d);
SplitOption WithSplitSide(layout::Side side);
SplitOption WithSplitRatio(double ratio);
SplitOption WithSplitFocus();
base::Result<splitConfig> applySplitOptions(const std::vector<SplitOption>& options);

using MoveBlockOption = SplitOption;
MoveBlockOption WithMoveBlockDirection(layout::SplitDirection d);
MoveBlockOption WithMoveBlockSide(layout::Side side);
MoveBlockOption WithMoveBlockRatio(double ratio);
base::Result<splitConfig> applyMoveBlockOptions(const std::vector<MoveBlockOption>& options);

struct MoveBlockResult {
  ::sdk::apitypes::SplitID CreatedSplitID;
  ::sdk::apitypes::SplitID RemovedSplitID;
  bool operator==(const MoveBlockResult&) const = default;
};

// ---------------------------------------------------------------- floating layers

struct layerConfig {
  ::sdk::apitypes::WindowID windowID;
  bool focus = false;
};
using LayerOption = std::function<base::Error(layerConfig&)>;
LayerOption WithLayerWindow(::sdk::apitypes::WindowID id);
LayerOption WithLayerFocus();
base::Result<layerConfig> applyLayerOptions(const std::vector<LayerOption>& options);
base::Result<layout::FloatingRect> floatingLayerRect(double x, double y, double w, double h);

enum class layerStackDirection : int { raise = 0, lower = 1 };
bool layerStackChangeNeeded(const layout::Layered<::sdk::apitypes::BlockID>& l, layout::LayerID layer,
                            layout::LayerID relative, bool hasRelative, layerStackDirection d);

// ---------------------------------------------------------------- zoom

struct ZoomResult {
  ::sdk::apitypes::BlockID BlockID;
  bool Zoomed = false;
  bool Changed = false;
  bool Applied = false;
  bool operator==(const ZoomResult&) const = default;
};

}  // namespace internal::session
