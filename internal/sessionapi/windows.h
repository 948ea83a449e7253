// The handlers of the window, layout and focus methods (windows.cpp) and
// of the help and the creator listing (help.cpp), for the table.
#pragma once

#include "internal/sessionapi/sessionapi.h"

namespace internal::sessionapi {

base::Result<apitypes::SessionNewSplitOutput> newSplit(session::Session* s, const base::Context& ctx, NewSplitInput in);
base::Result<apitypes::SessionNewLayerOutput> newLayer(session::Session* s, const base::Context& ctx, NewLayerInput in);
base::Result<apitypes::SessionFloatBlockOutput> floatBlock(session::Session* s, const base::Context& ctx, FloatBlockInput in);
base::Result<apitypes::SessionMutationOutput> resizeLayer(session::Session* s, const base::Context& ctx, ResizeLayerInput in);
base::Result<apitypes::SessionMutationOutput> setLayerState(session::Session* s, const base::Context& ctx, SetLayerStateInput in);
base::Result<apitypes::SessionMutationOutput> raiseLayer(session::Session* s, const base::Context& ctx, RaiseLayerInput in);
base::Result<apitypes::SessionMutationOutput> lowerLayer(session::Session* s, const base::Context& ctx, LowerLayerInput in);
base::Result<apitypes::SessionMutationOutput> closeLayer(session::Session* s, const base::Context& ctx, CloseLayerInput in);
base::Result<apitypes::SessionMutationOutput> closeWindow(session::Session* s, const base::Context& ctx, CloseWindowInput in);
base::Result<apitypes::SessionMutationOutput> moveWindow(session::Session* s, const base::Context& ctx, MoveWindowInput in);
base::Result<apitypes::SessionMutationOutput> focusBlock(session::Session* s, const base::Context& ctx, FocusBlockInput in);
base::Result<apitypes::SessionZoomBlockOutput> zoomBlock(session::Session* s, const base::Context& ctx, ZoomBlockInput in);
base::Result<apitypes::SessionMutationOutput> focusDirection(session::Session* s, const base::Context& ctx, FocusDirectionInput in);
base::Result<apitypes::SessionMutationOutput> focusNextPane(session::Session* s, const base::Context& ctx, FocusNextPaneInput in);
base::Result<apitypes::SessionMutationOutput> focusNextWindow(session::Session* s, const base::Context& ctx, FocusNextWindowInput in);
base::Result<apitypes::SessionMutationOutput> focusWindow(session::Session* s, const base::Context& ctx, FocusWindowInput in);
base::Result<apitypes::SessionMutationOutput> resizePane(session::Session* s, const base::Context& ctx, ResizePaneInput in);
base::Result<apitypes::SessionMoveBlockOutput> moveBlock(session::Session* s, const base::Context& ctx, MoveBlockInput in);
base::Result<apitypes::SessionMutationOutput> swapBlocks(session::Session* s, const base::Context& ctx, SwapBlocksInput in);
base::Result<apitypes::SessionMutationOutput> focusPreviousPane(session::Session* s, const base::Context& ctx, FocusPreviousPaneInput in);
base::Result<apitypes::SessionMutationOutput> focusPreviousWindow(session::Session* s, const base::Context& ctx, FocusPreviousWindowInput in);

// The refusal of a label NormalizeLabel would not accept; none for a good one.
base::Error labelErr(const apitypes::Label& l);

base::Result<apitypes::HelpDoc> help(session::Session* s, const base::Context& ctx, HelpInput in);
base::Result<apitypes::BlockCreatorListOutput> listCreators(session::Session* s, const base::Context& ctx,
                                                            apitypes::BlockCreatorListInput in);

}  // namespace internal::sessionapi
