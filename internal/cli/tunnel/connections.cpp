// The two ways a connection becomes a data stream of its forward's block:
// a Local forward opens one for each connection its listener accepts, under
// a reference it makes up; a Remote forward opens one when the listen block
// announces a connection, under the block's reference.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/logctx.h"
#include "internal/agentsock/agentsock.h"
#include "internal/cli/tunnel/datastream.h"
#include "internal/cli/tunnel/run.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/dataconnect.h"

namespace internal::cli::tunnel {

namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;

std::string serverErrorCode(const base::Error& err) {
  if (const auto* e = base::As<apitypes::StreamResponseError>(err)) return std::string(e->Code.String());
  return "";
}

base::Result<streamrelay::StreamPtr> openLocal(Tunnel& t, forward& f, const base::Context& openCtx) {
  JOV_ASSIGN_OR_RETURN(linkPtr l, t.waitLink(openCtx));
  const apitypes::BlockID block = f.blockID();
  if (block.IsZero()) return base::Unexpected(base::New("tunnel: the forward has no block on the server"));

  // The stream outlives the open (it ends with the tunnel), but while
  // data.connect is in progress the open's own limit must still cut it short.
  auto [streamCtx, cancelStream] = base::WithCancel(t.ctx);
  base::AfterFuncHandle limit =
      base::AfterFunc(openCtx, [cancelStream, openCtx] { cancelStream(base::Cause(openCtx)); });
  auto dc = apiclient::DataConnect(
      streamCtx, *l->control, kBytesSubprotocol,
      apitypes::DataConnectInput{.SessionID = t.cfg.SessionID, .BlockID = block, .DataRefID = newConnRef()});
  if (!limit.Stop()) {
    // The open's limit fired during the call: a stream opened anyway must
    // not stay resumable on the server.
    if (dc) (void)(*dc)->Abort();
    cancelStream();
    return base::Unexpected(base::Cause(openCtx));
  }
  if (!dc) {
    cancelStream();
    return base::Unexpected(dc.error());
  }
  auto stream = std::make_shared<dataStream>(std::move(*dc));
  // The callback holds the stream until it ends, which it does at the
  // latest when the tunnel's context ends.
  (void)base::AfterFunc(stream->Done(), [cancelStream, stream, report = f.refusals] {
    cancelStream();
    if (report && stream->endedUnanswered()) report->note();
  });
  return streamrelay::StreamPtr(stream);
}

void refusalReport::note() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    const base::Clock::MonoTime now = clock_.Monotonic();
    if (last_ && now - *last_ < kRefusedReportEvery) {
      ++held_;
      return;
    }
    line = fmt::format("connect to {} refused", target_);
    if (held_ > 0) line += fmt::format(" ({} more since the last report)", held_);
    last_ = now;
    held_ = 0;
  }
  log_.Warn(line);
}

std::optional<connRequest> connectionRequest(Tunnel& t, const link& l, const apitypes::SessionEvent& ev) {
  if (ev.SessionID != t.cfg.SessionID || !ev.Event) return std::nullopt;
  const auto* be = std::get_if<apitypes::BlockEvent>(&*ev.Event);
  if (!be || be->CreatorName != kTunnelCreator || be->Name != "connection_requested") return std::nullopt;
  blocks::tunnel::ConnectionRequested req;
  if (base::Error err = base::json::Unmarshal(be->Payload.text, req)) {
    t.log.Debug("skipping a connection request that could not be decoded", {"block", be->BlockID.String()},
                base::Err(err));
    return std::nullopt;
  }
  forward* f = closedForward(t, be->BlockID);
  if (!f || !f->spec.Direction.IsRemote() || req.Client != l.client) {
    t.log.Debug("ignoring a connection request for another client", {"block", be->BlockID.String()},
                {"client", req.Client.String()});
    return std::nullopt;
  }
  return connRequest{f, std::move(req)};
}

void answer(Tunnel& t, const base::Context& ctx, const linkPtr& l, forward& f,
            const blocks::tunnel::ConnectionRequested& req) {
  base::Logger log = t.log.With({{"forward", f.spec.String()}, {"peer", req.Peer}});
  auto dc = apiclient::DataConnect(
      ctx, *l->control, kBytesSubprotocol,
      apitypes::DataConnectInput{.SessionID = t.cfg.SessionID, .BlockID = f.blockID(), .DataRefID = req.Ref});
  if (!dc) {
    log.Debug("could not open the connection's stream", base::Err(dc.error()));
    return;
  }
  log.Debug("connection opened");
  auto stream = std::make_shared<dataStream>(std::move(*dc));
  auto dialer = dialerFor(t, f);
  if (!dialer) {
    log.Warn("refusing a connection", base::Err(dialer.error()));
    (void)stream->Abort();
    return;
  }
  base::Error relayed = dialer->Serve(base::WithLogger(ctx, log), stream);
  log.Debug("connection closed", base::Err(relayed));
}

base::Result<streamrelay::Dialer> dialerFor(Tunnel& t, const forward& f) {
  if (f.spec.SSHAgent) {
    // Started from one of the session's own terminals, the agent path is
    // that terminal's link, which leads to this very forward; the server's
    // own agent is what the person meant.
    auto [agent, isLink] = agentsock::TerminalAgent(f.spec.TargetPath, t.cfg.SessionID);
    if (isLink) {
      if (agent.empty()) {
        return base::Unexpected(base::New(
            "the agent to forward is now the socket of a terminal in the session, which leads back to this "
            "forward, and the server has no agent of its own to use instead"));
      }
      return streamrelay::NewDialer("", 0, agent, std::chrono::nanoseconds(0));
    }
  }
  if (!f.dialer) return base::Unexpected(base::New("tunnel: the forward has no dialer"));
  return *f.dialer;
}

}  // namespace internal::cli::tunnel
