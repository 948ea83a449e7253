// The typed operations of the API: one per method every client may call,
// each a thin call of Invoke over an API (Client::Api, ControlClient::Api).
//
//   auto v = apiclient::ServerVersion(ctx, client.Api());
//   auto out = apiclient::SessionNewBlock(ctx, control->Api(), {.SessionID = sid, .Flavor = "terminal"});
//
// An operation sends its argument record as the caller filled it, and
// returns a fresh result record decoded from the reply (the empty one for a
// blank reply), or only an error where the method's result is never read.
// A reply that does not decode fails with "decoding API method %q response:
// %w"; the server has acted all the same. Only the operations marked below
// mark a vanished session (ErrSessionGone).
//
// This header pulls in the record headers; include it only where typed
// calls are made, never from client.h or control.h.
#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/registry_calls.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/server_controls.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/apitypes/target.h"
#include "sdk/apitypes/view.h"
#include "sdk/block/event/event.h"

namespace sdk::apiclient {

class Client;

// GET /api/help decoded; "decoding API help: %w" when it does not decode.
base::Result<apitypes::HelpDoc> Help(const base::Context& ctx, const Client& client);

// ---------------------------------------------------------------- server
base::Result<apitypes::VersionOutput> ServerVersion(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerStatusOutput> ServerStatus(const base::Context& ctx, const API& api);
// Any object is a success: the result has no members.
base::Result<apitypes::ServerStopOutput> ServerStop(const base::Context& ctx, const API& api,
                                                    const apitypes::ServerStopInput& in);
base::Result<apitypes::ServerApplePrivacyStatusOutput> ServerApplePrivacyStatus(const base::Context& ctx,
                                                                                const API& api);
base::Result<apitypes::ServerWhoamiOutput> ServerWhoami(const base::Context& ctx, const API& api);

base::Result<apitypes::ServerTailscaleEnableOutput> ServerTailscaleEnable(
    const base::Context& ctx, const API& api, const apitypes::ServerTailscaleEnableInput& in);
base::Result<apitypes::ServerTailscaleDisableOutput> ServerTailscaleDisable(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerTailscaleLogoutOutput> ServerTailscaleLogout(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerTailscaleLoginOutput> ServerTailscaleLogin(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerTailscaleRenameOutput> ServerTailscaleRename(
    const base::Context& ctx, const API& api, const apitypes::ServerTailscaleRenameInput& in);

base::Result<apitypes::ServerPairingOpenOutput> ServerPairingOpen(const base::Context& ctx, const API& api,
                                                                  const apitypes::ServerPairingOpenInput& in);
base::Result<apitypes::ServerPairingCloseOutput> ServerPairingClose(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerPairingConfirmOutput> ServerPairingConfirm(const base::Context& ctx, const API& api,
                                                                        const apitypes::ServerPairingConfirmInput& in);
base::Result<apitypes::ServerPairingRejectOutput> ServerPairingReject(const base::Context& ctx, const API& api,
                                                                      const apitypes::ServerPairingRejectInput& in);
base::Result<apitypes::ServerPairingRemoveOutput> ServerPairingRemove(const base::Context& ctx, const API& api,
                                                                      const apitypes::ServerPairingRemoveInput& in);

// ---------------------------------------------------------------- sessions and targets
// Sends no arguments: the server chooses the label and makes no window.
base::Result<apitypes::SessionCreateOutput> SessionCreate(const base::Context& ctx, const API& api);
base::Result<apitypes::SessionCreateOutput> SessionCreateWithInput(const base::Context& ctx, const API& api,
                                                                   const apitypes::SessionCreateInput& in);
base::Result<apitypes::SessionListOutput> SessionList(const base::Context& ctx, const API& api);
base::Result<apitypes::TargetResolveOutput> TargetResolve(const base::Context& ctx, const API& api,
                                                          const apitypes::TargetResolveInput& in);
base::Result<apitypes::TargetCompleteOutput> TargetComplete(const base::Context& ctx, const API& api,
                                                            const apitypes::TargetCompleteInput& in);
// Marks: a session the server no longer has (status 404).
base::Error SessionDestroy(const base::Context& ctx, const API& api, const apitypes::SessionDestroyInput& in);
base::Error SessionMove(const base::Context& ctx, const API& api, const apitypes::SessionMoveInput& in);
base::Result<apitypes::SessionTransferWindowOutput> SessionTransferWindow(
    const base::Context& ctx, const API& api, const apitypes::SessionTransferWindowInput& in);

// ---------------------------------------------------------------- inside a session
// The next four mark a vanished session (code "session_not_found").
base::Result<apitypes::SessionView> SessionView(const base::Context& ctx, const API& api,
                                                const apitypes::SessionViewInput& in);
base::Result<apitypes::SessionListBlocksOutput> SessionListBlocks(const base::Context& ctx, const API& api,
                                                                  const apitypes::SessionListBlocksInput& in);
base::Result<apitypes::SessionListClientsOutput> SessionListClients(const base::Context& ctx, const API& api,
                                                                    const apitypes::SessionListClientsInput& in);
base::Error SessionCloseWindow(const base::Context& ctx, const API& api, const apitypes::SessionCloseWindowInput& in);

base::Result<apitypes::SessionDescribeBlockOutput> SessionDescribeBlock(const base::Context& ctx, const API& api,
                                                                        const apitypes::SessionDescribeBlockInput& in);
base::Result<apitypes::SessionNewBlockOutput> SessionNewBlock(const base::Context& ctx, const API& api,
                                                              const apitypes::SessionNewBlockInput& in);
base::Error SessionDetachBlock(const base::Context& ctx, const API& api, const apitypes::SessionDetachBlockInput& in);
base::Error SessionSetLabel(const base::Context& ctx, const API& api, const apitypes::SessionSetLabelInput& in);
base::Error SessionSetWindowLabel(const base::Context& ctx, const API& api,
                                  const apitypes::SessionSetWindowLabelInput& in);
base::Error SessionSetBlockLabel(const base::Context& ctx, const API& api,
                                 const apitypes::SessionSetBlockLabelInput& in);
base::Result<apitypes::SessionNewWindowOutput> SessionNewWindow(const base::Context& ctx, const API& api,
                                                                const apitypes::SessionNewWindowInput& in);
base::Result<apitypes::SessionNewLayerOutput> SessionNewLayer(const base::Context& ctx, const API& api,
                                                              const apitypes::SessionNewLayerInput& in);
base::Result<apitypes::SessionFloatBlockOutput> SessionFloatBlock(const base::Context& ctx, const API& api,
                                                                  const apitypes::SessionFloatBlockInput& in);
base::Error SessionResizeLayer(const base::Context& ctx, const API& api, const apitypes::SessionResizeLayerInput& in);
base::Error SessionSetLayerState(const base::Context& ctx, const API& api,
                                 const apitypes::SessionSetLayerStateInput& in);
base::Error SessionRaiseLayer(const base::Context& ctx, const API& api, const apitypes::SessionRaiseLayerInput& in);
base::Error SessionLowerLayer(const base::Context& ctx, const API& api, const apitypes::SessionLowerLayerInput& in);
base::Error SessionCloseLayer(const base::Context& ctx, const API& api, const apitypes::SessionCloseLayerInput& in);
base::Result<apitypes::SessionNewSplitOutput> SessionNewSplit(const base::Context& ctx, const API& api,
                                                              const apitypes::SessionNewSplitInput& in);
base::Result<apitypes::SessionOwnBlockOutput> SessionOwnBlock(const base::Context& ctx, const API& api,
                                                              const apitypes::SessionOwnBlockInput& in);
base::Result<apitypes::SessionDisownBlockOutput> SessionDisownBlock(const base::Context& ctx, const API& api,
                                                                    const apitypes::SessionDisownBlockInput& in);
base::Result<apitypes::FocusHistoryReverseOutput> FocusHistoryReverse(const base::Context& ctx, const API& api,
                                                                      const apitypes::FocusHistoryReverseInput& in);
base::Error SessionFocusBlock(const base::Context& ctx, const API& api, const apitypes::SessionFocusBlockInput& in);
base::Result<apitypes::SessionZoomBlockOutput> SessionZoomBlock(const base::Context& ctx, const API& api,
                                                                const apitypes::SessionZoomBlockInput& in);
base::Result<apitypes::SessionMoveBlockOutput> SessionMoveBlock(const base::Context& ctx, const API& api,
                                                                const apitypes::SessionMoveBlockInput& in);
base::Error SessionSwapBlocks(const base::Context& ctx, const API& api, const apitypes::SessionSwapBlocksInput& in);
// Sends {}.
base::Result<apitypes::ClientUndoCloseOutput> ClientUndoClose(const base::Context& ctx, const API& api,
                                                              const apitypes::ClientUndoCloseInput& in);
base::Error SessionMoveWindow(const base::Context& ctx, const API& api, const apitypes::SessionMoveWindowInput& in);
base::Error SessionFocusDirection(const base::Context& ctx, const API& api,
                                  const apitypes::SessionFocusDirectionInput& in);
base::Error SessionFocusNextPane(const base::Context& ctx, const API& api,
                                 const apitypes::SessionFocusNextPaneInput& in);
base::Error SessionFocusPreviousPane(const base::Context& ctx, const API& api,
                                     const apitypes::SessionFocusPreviousPaneInput& in);
base::Error SessionFocusNextWindow(const base::Context& ctx, const API& api,
                                   const apitypes::SessionFocusNextWindowInput& in);
base::Error SessionFocusPreviousWindow(const base::Context& ctx, const API& api,
                                       const apitypes::SessionFocusPreviousWindowInput& in);
base::Error SessionFocusWindow(const base::Context& ctx, const API& api, const apitypes::SessionFocusWindowInput& in);
base::Error SessionResizePane(const base::Context& ctx, const API& api, const apitypes::SessionResizePaneInput& in);

// ---------------------------------------------------------------- blocks
base::Result<apitypes::BlockCreatorListOutput> BlockCreatorList(const base::Context& ctx, const API& api);
// The block method's result as the server sent it; empty for a blank reply.
base::Result<base::json::Raw> BlockMethod(const base::Context& ctx, const API& api,
                                          const apitypes::BlockMethodInput& in);
// Encodes ev as its envelope, then sends it as BlockEventRaw would; an event
// that does not encode returns that error and sends nothing.
base::Error BlockEvent(const base::Context& ctx, const API& api, apitypes::SessionID session, apitypes::BlockID block,
                       const block::event::Event& ev);
base::Error BlockEventRaw(const base::Context& ctx, const API& api, const apitypes::BlockEventInput& in);
// Marks a vanished session (code "session_not_found").
base::Result<apitypes::BlockCloseOutput> BlockClose(const base::Context& ctx, const API& api,
                                                    const apitypes::BlockCloseInput& in);

}  // namespace sdk::apiclient
