// The typed operations of the API: one per method every client may call,
// each a thin call of Invoke over an API (Client::Api, ControlClient::Api).
//
//   auto v = apiclient::ServerVersion(ctx, client.Api());
//
// This header pulls in the record headers; include it only where typed
// calls are made, never from client.h or control.h.
#pragma once

#include "base/error.h"
#include "base/sync/context.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/teardown.h"

namespace sdk::apiclient {

base::Result<apitypes::VersionOutput> ServerVersion(const base::Context& ctx, const API& api);
base::Result<apitypes::ServerStopOutput> ServerStop(const base::Context& ctx, const API& api,
                                                    const apitypes::ServerStopInput& in);
base::Result<apitypes::ServerApplePrivacyStatusOutput> ServerApplePrivacyStatus(const base::Context& ctx,
                                                                                const API& api);
base::Result<apitypes::ServerWhoamiOutput> ServerWhoami(const base::Context& ctx, const API& api);

base::Result<apitypes::ClientUndoCloseOutput> ClientUndoClose(const base::Context& ctx, const API& api,
                                                              const apitypes::ClientUndoCloseInput& in);

// A session the server no longer has (404) matches ErrSessionGone.
base::Error SessionDestroy(const base::Context& ctx, const API& api, const apitypes::SessionDestroyInput& in);
// A vanished session ("session_not_found") matches ErrSessionGone.
base::Result<apitypes::BlockCloseOutput> BlockClose(const base::Context& ctx, const API& api,
                                                    const apitypes::BlockCloseInput& in);

}  // namespace sdk::apiclient
