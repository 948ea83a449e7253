#include "sdk/apiclient/api.h"

#include "sdk/apiclient/typedcall.h"

namespace sdk::apiclient {

using detail::TypedCall;

base::Result<apitypes::VersionOutput> ServerVersion(const base::Context& ctx, const API& api) {
  return TypedCall<apitypes::VersionOutput>(ctx, api.invoker(), "server.version", NoArgs{});
}

base::Result<apitypes::ServerStopOutput> ServerStop(const base::Context& ctx, const API& api,
                                                    const apitypes::ServerStopInput& in) {
  return TypedCall<apitypes::ServerStopOutput>(ctx, api.invoker(), "server.stop", in);
}

base::Result<apitypes::ServerApplePrivacyStatusOutput> ServerApplePrivacyStatus(const base::Context& ctx,
                                                                                const API& api) {
  return TypedCall<apitypes::ServerApplePrivacyStatusOutput>(ctx, api.invoker(), "server.apple.privacy_status",
                                                             NoArgs{});
}

base::Result<apitypes::ServerWhoamiOutput> ServerWhoami(const base::Context& ctx, const API& api) {
  return TypedCall<apitypes::ServerWhoamiOutput>(ctx, api.invoker(), "server.whoami", NoArgs{});
}

base::Result<apitypes::ClientUndoCloseOutput> ClientUndoClose(const base::Context& ctx, const API& api,
                                                              const apitypes::ClientUndoCloseInput& in) {
  return TypedCall<apitypes::ClientUndoCloseOutput>(ctx, api.invoker(), "client.undo_close", in);
}

base::Error SessionDestroy(const base::Context& ctx, const API& api, const apitypes::SessionDestroyInput& in) {
  return detail::TypedCallNoResult(ctx, api.invoker(), "session.destroy", in, detail::Marks::kSessionGone);
}

base::Result<apitypes::BlockCloseOutput> BlockClose(const base::Context& ctx, const API& api,
                                                    const apitypes::BlockCloseInput& in) {
  return TypedCall<apitypes::BlockCloseOutput>(ctx, api.invoker(), "block.close", in, detail::Marks::kSessionGone);
}

}  // namespace sdk::apiclient
