#include "sdk/apiclient/api.h"

#include "sdk/apiclient/client.h"
#include "sdk/apiclient/typedcall.h"

namespace sdk::apiclient {

namespace at = ::sdk::apitypes;
using detail::Marks;
using detail::TypedCall;
using detail::TypedCallNoResult;

base::Result<at::HelpDoc> Help(const base::Context& ctx, const Client& client) {
  JOV_ASSIGN_OR_RETURN(std::string body, client.HelpRaw(ctx));
  at::HelpDoc doc;
  if (base::Error err = base::json::Unmarshal(body, doc)) {
    return base::Unexpected(base::Errorf("decoding API help: {}", err));
  }
  return doc;
}

// ---------------------------------------------------------------- server

base::Result<at::VersionOutput> ServerVersion(const base::Context& ctx, const API& api) {
  return TypedCall<at::VersionOutput>(ctx, api.invoker(), "server.version", NoArgs{});
}

base::Result<at::ServerStatusOutput> ServerStatus(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerStatusOutput>(ctx, api.invoker(), "server.status", NoArgs{});
}

base::Result<at::ServerStopOutput> ServerStop(const base::Context& ctx, const API& api, const at::ServerStopInput& in) {
  return TypedCall<at::ServerStopOutput>(ctx, api.invoker(), "server.stop", in);
}

base::Result<at::ServerApplePrivacyStatusOutput> ServerApplePrivacyStatus(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerApplePrivacyStatusOutput>(ctx, api.invoker(), "server.apple.privacy_status", NoArgs{});
}

base::Result<at::ServerWhoamiOutput> ServerWhoami(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerWhoamiOutput>(ctx, api.invoker(), "server.whoami", NoArgs{});
}

base::Result<at::ServerTailscaleEnableOutput> ServerTailscaleEnable(const base::Context& ctx, const API& api,
                                                                    const at::ServerTailscaleEnableInput& in) {
  return TypedCall<at::ServerTailscaleEnableOutput>(ctx, api.invoker(), "server.tailscale.enable", in);
}

base::Result<at::ServerTailscaleDisableOutput> ServerTailscaleDisable(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerTailscaleDisableOutput>(ctx, api.invoker(), "server.tailscale.disable", NoArgs{});
}

base::Result<at::ServerTailscaleLogoutOutput> ServerTailscaleLogout(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerTailscaleLogoutOutput>(ctx, api.invoker(), "server.tailscale.logout", NoArgs{});
}

base::Result<at::ServerTailscaleLoginOutput> ServerTailscaleLogin(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerTailscaleLoginOutput>(ctx, api.invoker(), "server.tailscale.login", NoArgs{});
}

base::Result<at::ServerTailscaleRenameOutput> ServerTailscaleRename(const base::Context& ctx, const API& api,
                                                                    const at::ServerTailscaleRenameInput& in) {
  return TypedCall<at::ServerTailscaleRenameOutput>(ctx, api.invoker(), "server.tailscale.rename", in);
}

base::Result<at::ServerPairingOpenOutput> ServerPairingOpen(const base::Context& ctx, const API& api,
                                                            const at::ServerPairingOpenInput& in) {
  return TypedCall<at::ServerPairingOpenOutput>(ctx, api.invoker(), "server.pairing.open", in);
}

base::Result<at::ServerPairingCloseOutput> ServerPairingClose(const base::Context& ctx, const API& api) {
  return TypedCall<at::ServerPairingCloseOutput>(ctx, api.invoker(), "server.pairing.close", NoArgs{});
}

base::Result<at::ServerPairingConfirmOutput> ServerPairingConfirm(const base::Context& ctx, const API& api,
                                                                  const at::ServerPairingConfirmInput& in) {
  return TypedCall<at::ServerPairingConfirmOutput>(ctx, api.invoker(), "server.pairing.confirm", in);
}

base::Result<at::ServerPairingRejectOutput> ServerPairingReject(const base::Context& ctx, const API& api,
                                                                const at::ServerPairingRejectInput& in) {
  return TypedCall<at::ServerPairingRejectOutput>(ctx, api.invoker(), "server.pairing.reject", in);
}

base::Result<at::ServerPairingRemoveOutput> ServerPairingRemove(const base::Context& ctx, const API& api,
                                                                const at::ServerPairingRemoveInput& in) {
  return TypedCall<at::ServerPairingRemoveOutput>(ctx, api.invoker(), "server.pairing.remove", in);
}

// ---------------------------------------------------------------- sessions and targets

base::Result<at::SessionCreateOutput> SessionCreate(const base::Context& ctx, const API& api) {
  return TypedCall<at::SessionCreateOutput>(ctx, api.invoker(), "session.create", NoArgs{});
}

base::Result<at::SessionCreateOutput> SessionCreateWithInput(const base::Context& ctx, const API& api,
                                                             const at::SessionCreateInput& in) {
  return TypedCall<at::SessionCreateOutput>(ctx, api.invoker(), "session.create", in);
}

base::Result<at::SessionListOutput> SessionList(const base::Context& ctx, const API& api) {
  return TypedCall<at::SessionListOutput>(ctx, api.invoker(), "session.list", NoArgs{});
}

base::Result<at::TargetResolveOutput> TargetResolve(const base::Context& ctx, const API& api,
                                                    const at::TargetResolveInput& in) {
  return TypedCall<at::TargetResolveOutput>(ctx, api.invoker(), "target.resolve", in);
}

base::Result<at::TargetCompleteOutput> TargetComplete(const base::Context& ctx, const API& api,
                                                      const at::TargetCompleteInput& in) {
  return TypedCall<at::TargetCompleteOutput>(ctx, api.invoker(), "target.complete", in);
}

base::Error SessionDestroy(const base::Context& ctx, const API& api, const at::SessionDestroyInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.destroy", in, Marks::kSessionGone);
}

base::Error SessionMove(const base::Context& ctx, const API& api, const at::SessionMoveInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.move", in);
}

base::Result<at::SessionTransferWindowOutput> SessionTransferWindow(const base::Context& ctx, const API& api,
                                                                    const at::SessionTransferWindowInput& in) {
  return TypedCall<at::SessionTransferWindowOutput>(ctx, api.invoker(), "session.transfer_window", in);
}

// ---------------------------------------------------------------- inside a session

base::Result<at::SessionView> SessionView(const base::Context& ctx, const API& api, const at::SessionViewInput& in) {
  return TypedCall<at::SessionView>(ctx, api.invoker(), "session.view", in, Marks::kSessionGone);
}

base::Result<at::SessionListBlocksOutput> SessionListBlocks(const base::Context& ctx, const API& api,
                                                            const at::SessionListBlocksInput& in) {
  return TypedCall<at::SessionListBlocksOutput>(ctx, api.invoker(), "session.list_blocks", in, Marks::kSessionGone);
}

base::Result<at::SessionListClientsOutput> SessionListClients(const base::Context& ctx, const API& api,
                                                              const at::SessionListClientsInput& in) {
  return TypedCall<at::SessionListClientsOutput>(ctx, api.invoker(), "session.list_clients", in, Marks::kSessionGone);
}

base::Error SessionCloseWindow(const base::Context& ctx, const API& api, const at::SessionCloseWindowInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.close_window", in, Marks::kSessionGone);
}

base::Result<at::SessionDescribeBlockOutput> SessionDescribeBlock(const base::Context& ctx, const API& api,
                                                                  const at::SessionDescribeBlockInput& in) {
  return TypedCall<at::SessionDescribeBlockOutput>(ctx, api.invoker(), "session.describe_block", in);
}

base::Result<at::SessionNewBlockOutput> SessionNewBlock(const base::Context& ctx, const API& api,
                                                        const at::SessionNewBlockInput& in) {
  return TypedCall<at::SessionNewBlockOutput>(ctx, api.invoker(), "session.new_block", in);
}

base::Error SessionDetachBlock(const base::Context& ctx, const API& api, const at::SessionDetachBlockInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.detach_block", in);
}

base::Error SessionSetLabel(const base::Context& ctx, const API& api, const at::SessionSetLabelInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.set_label", in);
}

base::Error SessionSetWindowLabel(const base::Context& ctx, const API& api, const at::SessionSetWindowLabelInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.set_window_label", in);
}

base::Error SessionSetBlockLabel(const base::Context& ctx, const API& api, const at::SessionSetBlockLabelInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.set_block_label", in);
}

base::Result<at::SessionNewWindowOutput> SessionNewWindow(const base::Context& ctx, const API& api,
                                                          const at::SessionNewWindowInput& in) {
  return TypedCall<at::SessionNewWindowOutput>(ctx, api.invoker(), "session.new_window", in);
}

base::Result<at::SessionNewLayerOutput> SessionNewLayer(const base::Context& ctx, const API& api,
                                                        const at::SessionNewLayerInput& in) {
  return TypedCall<at::SessionNewLayerOutput>(ctx, api.invoker(), "session.new_layer", in);
}

base::Result<at::SessionFloatBlockOutput> SessionFloatBlock(const base::Context& ctx, const API& api,
                                                            const at::SessionFloatBlockInput& in) {
  return TypedCall<at::SessionFloatBlockOutput>(ctx, api.invoker(), "session.float_block", in);
}

base::Error SessionResizeLayer(const base::Context& ctx, const API& api, const at::SessionResizeLayerInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.resize_layer", in);
}

base::Error SessionSetLayerState(const base::Context& ctx, const API& api, const at::SessionSetLayerStateInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.set_layer_state", in);
}

base::Error SessionRaiseLayer(const base::Context& ctx, const API& api, const at::SessionRaiseLayerInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.raise_layer", in);
}

base::Error SessionLowerLayer(const base::Context& ctx, const API& api, const at::SessionLowerLayerInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.lower_layer", in);
}

base::Error SessionCloseLayer(const base::Context& ctx, const API& api, const at::SessionCloseLayerInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.close_layer", in);
}

base::Result<at::SessionNewSplitOutput> SessionNewSplit(const base::Context& ctx, const API& api,
                                                        const at::SessionNewSplitInput& in) {
  return TypedCall<at::SessionNewSplitOutput>(ctx, api.invoker(), "session.new_split", in);
}

base::Result<at::SessionOwnBlockOutput> SessionOwnBlock(const base::Context& ctx, const API& api,
                                                        const at::SessionOwnBlockInput& in) {
  return TypedCall<at::SessionOwnBlockOutput>(ctx, api.invoker(), "session.own_block", in);
}

base::Result<at::SessionDisownBlockOutput> SessionDisownBlock(const base::Context& ctx, const API& api,
                                                              const at::SessionDisownBlockInput& in) {
  return TypedCall<at::SessionDisownBlockOutput>(ctx, api.invoker(), "session.disown_block", in);
}

base::Result<at::FocusHistoryReverseOutput> FocusHistoryReverse(const base::Context& ctx, const API& api,
                                                                const at::FocusHistoryReverseInput& in) {
  return TypedCall<at::FocusHistoryReverseOutput>(ctx, api.invoker(), "focus_history.reverse", in);
}

base::Error SessionFocusBlock(const base::Context& ctx, const API& api, const at::SessionFocusBlockInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_block", in);
}

base::Result<at::SessionZoomBlockOutput> SessionZoomBlock(const base::Context& ctx, const API& api,
                                                          const at::SessionZoomBlockInput& in) {
  return TypedCall<at::SessionZoomBlockOutput>(ctx, api.invoker(), "session.zoom_block", in);
}

base::Result<at::SessionMoveBlockOutput> SessionMoveBlock(const base::Context& ctx, const API& api,
                                                          const at::SessionMoveBlockInput& in) {
  return TypedCall<at::SessionMoveBlockOutput>(ctx, api.invoker(), "session.move_block", in);
}

base::Error SessionSwapBlocks(const base::Context& ctx, const API& api, const at::SessionSwapBlocksInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.swap_blocks", in);
}

base::Result<at::ClientUndoCloseOutput> ClientUndoClose(const base::Context& ctx, const API& api,
                                                        const at::ClientUndoCloseInput& in) {
  return TypedCall<at::ClientUndoCloseOutput>(ctx, api.invoker(), "client.undo_close", in);
}

base::Error SessionMoveWindow(const base::Context& ctx, const API& api, const at::SessionMoveWindowInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.move_window", in);
}

base::Error SessionFocusDirection(const base::Context& ctx, const API& api, const at::SessionFocusDirectionInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_direction", in);
}

base::Error SessionFocusNextPane(const base::Context& ctx, const API& api, const at::SessionFocusNextPaneInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_next_pane", in);
}

base::Error SessionFocusPreviousPane(const base::Context& ctx, const API& api,
                                     const at::SessionFocusPreviousPaneInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_previous_pane", in);
}

base::Error SessionFocusNextWindow(const base::Context& ctx, const API& api,
                                   const at::SessionFocusNextWindowInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_next_window", in);
}

base::Error SessionFocusPreviousWindow(const base::Context& ctx, const API& api,
                                       const at::SessionFocusPreviousWindowInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_previous_window", in);
}

base::Error SessionFocusWindow(const base::Context& ctx, const API& api, const at::SessionFocusWindowInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.focus_window", in);
}

base::Error SessionResizePane(const base::Context& ctx, const API& api, const at::SessionResizePaneInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "session.resize_pane", in);
}

// ---------------------------------------------------------------- blocks

base::Result<at::BlockCreatorListOutput> BlockCreatorList(const base::Context& ctx, const API& api) {
  return TypedCall<at::BlockCreatorListOutput>(ctx, api.invoker(), "block_creator.list", NoArgs{});
}

base::Result<base::json::Raw> BlockMethod(const base::Context& ctx, const API& api, const at::BlockMethodInput& in) {
  base::json::Raw out;
  JOV_CHECK_ERR(Invoke(ctx, api.invoker(), "block.method", in, &out));
  return out;
}

base::Error BlockEvent(const base::Context& ctx, const API& api, at::SessionID session, at::BlockID block,
                       const block::event::Event& ev) {
  JOV_ASSIGN_OR_RETURN(std::string envelope, block::event::JSONEvent(ev).MarshalJSON());
  return BlockEventRaw(ctx, api, {.SessionID = session, .BlockID = block, .Event = {std::move(envelope)}});
}

base::Error BlockEventRaw(const base::Context& ctx, const API& api, const at::BlockEventInput& in) {
  return TypedCallNoResult(ctx, api.invoker(), "block.event", in);
}

base::Result<at::BlockCloseOutput> BlockClose(const base::Context& ctx, const API& api, const at::BlockCloseInput& in) {
  return TypedCall<at::BlockCloseOutput>(ctx, api.invoker(), "block.close", in, Marks::kSessionGone);
}

}  // namespace sdk::apiclient
