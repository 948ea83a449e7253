// data.connect: a ticket for one data source of a block in an attached session.
#include <mutex>

#include "internal/server/dataplane/data.h"

namespace internal::server {

base::Result<apitypes::DataConnectOutput> Stream::dataConnect(const base::Context& ctx,
                                                               const apitypes::DataConnectInput& in) {
  const auto& data = server_.config().data;
  if (!data) return base::Unexpected(base::MakeError<netapi::MethodNotFoundError>("data.connect"));
  bool attached = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Unexpected(base::ErrCanceled);
    auto it = attached_.find(in.SessionID);
    attached = it != attached_.end() && !it->second.pending();
  }
  // The refusal reads the registry, whose lock comes before the stream's
  // (sessions emit under it into the streams): decided under mu, built after.
  if (!attached) return base::Unexpected(sessionAccessError(in.SessionID));
  auto [s, ok] = server_.sessions()->Lookup(in.SessionID);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(in.SessionID));
  if (base::Error e = s->WaitBlockStarted(ctx, in.BlockID)) return base::Unexpected(e);
  return data->issue(s, *client_, DataRef(in.DataRefID), in.Subprotocol, in.BlockID);
}

}  // namespace internal::server
