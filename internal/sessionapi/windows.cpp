// The window, layout and focus methods: the checks of their argument records
// and the handlers, which forward to one session operation, or, for the
// three that make blocks, create a layout's blocks first and close them
// again when placing them fails.
#include <cmath>

#include "base/text/format.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/sessionapi/windows.h"

namespace internal::sessionapi {

using session::Session;
using session::validationErrorf;

// ---------------------------------------------------------------- checks

namespace {

base::Error splitDirectionErr(layout::SplitDirection d) {
  if (static_cast<uint8_t>(d) > 1) return validationErrorf("invalid split direction {}", base::Quote(layout::String(d)));
  return {};
}

base::Error sideErr(layout::Side side) {
  if (static_cast<int>(side) < 0 || static_cast<int>(side) > 1) {
    return validationErrorf("invalid split side {}", base::Quote(layout::String(side)));
  }
  return {};
}

base::Error splitChecks(layout::SplitDirection d, layout::Side side, double ratio) {
  JOV_CHECK_ERR(splitDirectionErr(d));
  JOV_CHECK_ERR(sideErr(side));
  if (auto r = session::normalizedSplitRatio(ratio); !r) return r.error();
  return {};
}

base::Error boundsErr(const apitypes::NormalizedRect& r) {
  auto v = session::floatingLayerRect(r.X, r.Y, r.W, r.H);
  return v ? base::Error() : v.error();
}

base::Error layoutErr(const std::optional<session::LayoutReq>& l) {
  return session::validateLayoutReq(l ? &*l : nullptr);
}

base::Error relativeLayerErr(const apitypes::LayerID& layer, const std::optional<apitypes::LayerID>& relative) {
  if (layer.IsZero()) return validationErrorf("layer_id is required");
  if (relative && relative->IsZero()) return validationErrorf("relative_layer_id must identify a layer when provided");
  if (relative && *relative == layer) return validationErrorf("relative_layer_id must identify a different layer");
  return {};
}

}  // namespace

base::Error labelErr(const apitypes::Label& l) {
  auto n = apitypes::NormalizeLabel(l.String());
  return n ? base::Error() : n.error();
}

base::Error NewSplitInput::Validate() const {
  if (!AnchorID.IsZero() && !WindowID.IsZero()) {
    return validationErrorf("anchor_id and window_id are mutually exclusive");
  }
  JOV_CHECK_ERR(splitChecks(Direction, Side, Ratio));
  return layoutErr(Layout);
}

base::Error NewWindowInput::Validate() const {
  JOV_CHECK_ERR(layoutErr(Layout));
  return labelErr(WindowLabel);
}

base::Error NewLayerInput::Validate() const {
  JOV_CHECK_ERR(boundsErr(Bounds));
  return layoutErr(Layout);
}

base::Error FloatBlockInput::Validate() const {
  if (BlockID.IsZero()) return validationErrorf("block_id is required");
  return boundsErr(Bounds);
}

base::Error ResizeLayerInput::Validate() const {
  if (LayerID.IsZero()) return validationErrorf("layer_id is required");
  return boundsErr(Bounds);
}

base::Error SetLayerStateInput::Validate() const {
  if (LayerID.IsZero()) return validationErrorf("layer_id is required");
  if (State.String() != "normal" && State.String() != "minimized") {
    return validationErrorf("state must be 'normal' or 'minimized'");
  }
  if (Focus && State.String() != "normal") return validationErrorf("focus needs state to be 'normal'");
  return {};
}

base::Error RaiseLayerInput::Validate() const { return relativeLayerErr(LayerID, RelativeLayerID); }
base::Error LowerLayerInput::Validate() const { return relativeLayerErr(LayerID, RelativeLayerID); }

base::Error CloseLayerInput::Validate() const {
  if (LayerID.IsZero()) return validationErrorf("layer_id is required");
  return {};
}

base::Error CloseWindowInput::Validate() const { return {}; }

base::Error MoveWindowInput::Validate() const {
  if (WindowID.IsZero()) return validationErrorf("window_id is required");
  if (BeforeWindowID && BeforeWindowID->IsZero()) {
    return validationErrorf("before_window_id must identify a window when provided");
  }
  if (BeforeWindowID && *BeforeWindowID == WindowID) {
    return validationErrorf("before_window_id must identify a different window");
  }
  return {};
}

base::Error FocusBlockInput::Validate() const {
  if (BlockID.IsZero()) return validationErrorf("block_id is required");
  return {};
}

base::Error FocusDirectionInput::Validate() const {
  if (static_cast<int>(Direction) < 0 || static_cast<int>(Direction) > 3) {
    return validationErrorf("invalid focus direction {}", base::Quote(layout::String(Direction)));
  }
  return {};
}

base::Error FocusWindowInput::Validate() const {
  if (WindowID.IsZero()) return validationErrorf("window_id is required");
  return {};
}

base::Error ResizePaneInput::Validate() const {
  if (BeforeBlockID.IsZero()) return validationErrorf("before_block_id is required");
  if (AfterBlockID.IsZero()) return validationErrorf("after_block_id is required");
  if (BeforeBlockID == AfterBlockID) return validationErrorf("before_block_id and after_block_id must differ");
  if (static_cast<uint8_t>(Direction) > 1) return validationErrorf("direction must be horizontal or vertical");
  if (!std::isfinite(Ratio) || Ratio <= 0 || Ratio >= 1) {
    return validationErrorf("ratio must be finite, greater than 0, and less than 1");
  }
  return {};
}

base::Error MoveBlockInput::Validate() const {
  if (BlockID.IsZero()) return validationErrorf("block_id is required");
  if (AnchorBlockID.IsZero()) return validationErrorf("anchor_block_id is required");
  if (BlockID == AnchorBlockID) return validationErrorf("block_id and anchor_block_id must differ");
  return splitChecks(Direction.value_or(layout::SplitDirection::horizontal), Side.value_or(layout::Side::after),
                     Ratio);
}

base::Error SwapBlocksInput::Validate() const {
  if (BlockID.IsZero()) return validationErrorf("block_id is required");
  if (OtherBlockID.IsZero()) return validationErrorf("other_block_id is required");
  if (BlockID == OtherBlockID) return validationErrorf("block_id and other_block_id must differ");
  return {};
}

// ---------------------------------------------------------------- handlers

using Sess = Session*;

namespace {

std::vector<apitypes::BlockID> layoutOrder(const layout::Tiled<apitypes::BlockID>& t) {
  std::vector<apitypes::BlockID> out;
  t.Values([&](const apitypes::BlockID& b) {
    out.push_back(b);
    return true;
  });
  return out;
}

apitypes::SessionMutationOutput rev(uint64_t r) { return apitypes::SessionMutationOutput{r}; }

}  // namespace

base::Result<apitypes::SessionNewSplitOutput> newSplit(Sess s, const base::Context& ctx, NewSplitInput in) {
  apitypes::AnchorID anchorID = in.AnchorID;
  if (anchorID.IsZero()) {
    std::shared_ptr<session::Window> w;
    if (!in.WindowID.IsZero()) {
      w = s->GetWindow(in.WindowID);
      if (!w) return base::Unexpected(base::MakeError<session::WindowNotFoundError>(in.WindowID, false));
    } else {
      w = s->FocusedWindow();
      if (!w) return base::Unexpected(session::ErrNoWindows);
    }
    auto [focused, ok] = w->FocusedBlock();
    if (!ok) return base::Unexpected(base::New("focused pane not found"));
    anchorID = apitypes::BlockAnchorID(focused);
  }
  std::shared_ptr<const session::Anchor> anchor = session::anchorFor(anchorID);
  JOV_ASSIGN_OR_RETURN(auto window, anchor->window(*s));
  (void)window;
  JOV_ASSIGN_OR_RETURN(layout::Tiled<apitypes::BlockID> tree, s->NewBlockTiled(ctx, *in.Layout));
  apitypes::SessionNewSplitOutput out;
  out.AnchorID = anchorID;
  out.BlockIDs = layoutOrder(tree);
  std::vector<session::SplitOption> opts{session::WithSplitAnchor(anchor), session::WithSplitDirection(in.Direction),
                                         session::WithSplitSide(in.Side), session::WithSplitRatio(in.Ratio)};
  if (in.Focus) opts.push_back(session::WithSplitFocus());
  auto r = s->NewSplit(tree, std::move(opts));
  if (!r) {
    s->CloseBlockTiled(tree);
    return base::Unexpected(r.error());
  }
  out.SplitIDs = r->splitIDs;
  out.Revision = r->revision;
  return out;
}

base::Result<apitypes::SessionNewWindowOutput> NewWindow(Sess s, const base::Context& ctx, NewWindowInput in) {
  JOV_CHECK_ERR(in.Validate());
  JOV_ASSIGN_OR_RETURN(layout::Tiled<apitypes::BlockID> tree, s->NewBlockTiled(ctx, *in.Layout));
  apitypes::SessionNewWindowOutput out;
  out.BlockIDs = layoutOrder(tree);
  auto r = s->NewWindow(tree, {session::WithLabel(in.WindowLabel.String()),
                               session::WithWindowFocus(in.Focus.value_or(true))});
  if (!r) {
    s->CloseBlockTiled(tree);
    return base::Unexpected(r.error());
  }
  out.WindowID = r->window->ID();
  out.Revision = r->revision;
  return out;
}

base::Result<apitypes::SessionNewLayerOutput> newLayer(Sess s, const base::Context& ctx, NewLayerInput in) {
  JOV_CHECK_ERR(in.Validate());
  JOV_ASSIGN_OR_RETURN(layout::Tiled<apitypes::BlockID> tree, s->NewBlockTiled(ctx, *in.Layout));
  apitypes::SessionNewLayerOutput out;
  out.BlockIDs = layoutOrder(tree);
  std::vector<session::LayerOption> opts{session::WithLayerWindow(in.WindowID)};
  if (in.Focus) opts.push_back(session::WithLayerFocus());
  auto r = s->NewLayer(tree, in.Bounds.X, in.Bounds.Y, in.Bounds.W, in.Bounds.H, std::move(opts));
  if (!r) {
    s->CloseBlockTiled(tree);
    return base::Unexpected(r.error());
  }
  out.LayerID = r->layerID;
  out.Revision = r->revision;
  return out;
}

base::Result<apitypes::SessionFloatBlockOutput> floatBlock(Sess s, const base::Context&, FloatBlockInput in) {
  JOV_ASSIGN_OR_RETURN(auto r, s->FloatBlock(in.Bounds.X, in.Bounds.Y, in.Bounds.W, in.Bounds.H, in.BlockID));
  return apitypes::SessionFloatBlockOutput{r.layerID, r.revision};
}

base::Result<apitypes::SessionMutationOutput> resizeLayer(Sess s, const base::Context&, ResizeLayerInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->ResizeLayer(in.Bounds.X, in.Bounds.Y, in.Bounds.W, in.Bounds.H, in.LayerID));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> setLayerState(Sess s, const base::Context&, SetLayerStateInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->SetLayerState(in.State.String(), in.Focus, in.LayerID));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> raiseLayer(Sess s, const base::Context&, RaiseLayerInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->RaiseLayer(in.LayerID, in.RelativeLayerID.value_or(apitypes::LayerID())));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> lowerLayer(Sess s, const base::Context&, LowerLayerInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->LowerLayer(in.LayerID, in.RelativeLayerID.value_or(apitypes::LayerID())));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> closeLayer(Sess s, const base::Context& ctx, CloseLayerInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->CloseLayer({closeFocusHistory(ctx)}, in.LayerID));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> closeWindow(Sess s, const base::Context& ctx, CloseWindowInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->CloseWindow({closeFocusHistory(ctx), closeUndo(ctx, in.Undoable)}, in.WindowID));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> moveWindow(Sess s, const base::Context&, MoveWindowInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->MoveWindow(in.WindowID, in.BeforeWindowID.value_or(apitypes::WindowID())));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> focusBlock(Sess s, const base::Context&, FocusBlockInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->FocusBlock(in.BlockID));
  return rev(r);
}

base::Result<apitypes::SessionZoomBlockOutput> zoomBlock(Sess s, const base::Context&, ZoomBlockInput in) {
  JOV_ASSIGN_OR_RETURN(auto r, s->ZoomBlock(in.BlockID, in.WindowID, in.Zoom));
  return apitypes::SessionZoomBlockOutput{r.result.BlockID, r.result.Zoomed, r.revision};
}

base::Result<apitypes::SessionMutationOutput> focusDirection(Sess s, const base::Context&, FocusDirectionInput in) {
  JOV_ASSIGN_OR_RETURN(auto r, s->FocusDirection(in.Direction, in.Wrap));
  return rev(r.revision);
}

base::Result<apitypes::SessionMutationOutput> focusNextPane(Sess s, const base::Context&, FocusNextPaneInput in) {
  JOV_ASSIGN_OR_RETURN(auto r, s->FocusNextPane(in.Wrap));
  return rev(r.revision);
}

base::Result<apitypes::SessionMutationOutput> focusPreviousPane(Sess s, const base::Context&,
                                                                FocusPreviousPaneInput in) {
  JOV_ASSIGN_OR_RETURN(auto r, s->FocusPreviousPane(in.Wrap));
  return rev(r.revision);
}

base::Result<apitypes::SessionMutationOutput> focusNextWindow(Sess s, const base::Context&, FocusNextWindowInput in) {
  if (!s->FocusedWindow()) return base::Unexpected(session::ErrNoWindows);
  return rev(s->FocusNextWindow(in.Wrap).revision);
}

base::Result<apitypes::SessionMutationOutput> focusPreviousWindow(Sess s, const base::Context&,
                                                                  FocusPreviousWindowInput in) {
  if (!s->FocusedWindow()) return base::Unexpected(session::ErrNoWindows);
  return rev(s->FocusPreviousWindow(in.Wrap).revision);
}

base::Result<apitypes::SessionMutationOutput> focusWindow(Sess s, const base::Context&, FocusWindowInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->FocusWindow(in.WindowID));
  return rev(r);
}

base::Result<apitypes::SessionMutationOutput> resizePane(Sess s, const base::Context&, ResizePaneInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->ResizeSplit(in.Direction, in.Ratio, in.BeforeBlockID, in.AfterBlockID));
  return rev(r);
}

base::Result<apitypes::SessionMoveBlockOutput> moveBlock(Sess s, const base::Context&, MoveBlockInput in) {
  std::vector<session::MoveBlockOption> opts;
  if (in.Direction) opts.push_back(session::WithMoveBlockDirection(*in.Direction));
  if (in.Side) opts.push_back(session::WithMoveBlockSide(*in.Side));
  if (in.Ratio != 0) opts.push_back(session::WithMoveBlockRatio(in.Ratio));
  JOV_ASSIGN_OR_RETURN(auto r, s->MoveBlock(std::move(opts), in.BlockID, in.AnchorBlockID));
  return apitypes::SessionMoveBlockOutput{r.result.CreatedSplitID, r.result.RemovedSplitID, r.revision};
}

base::Result<apitypes::SessionMutationOutput> swapBlocks(Sess s, const base::Context&, SwapBlocksInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t r, s->SwapBlocks(in.BlockID, in.OtherBlockID));
  return rev(r);
}

}  // namespace internal::sessionapi
