// The running tunnel's own steps: the connections a forward carries, the
// event loop over one control connection, reconnection with back-off, and
// the closing of the blocks. Tunnel::Start, Run and Close are built from
// these; tests reach them directly.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "blocks/tunnel/records.h"
#include "internal/cli/tunnel/tunnel.h"
#include "internal/streamrelay/streamrelay.h"
#include "sdk/apitypes/events.h"

namespace internal::cli::tunnel {

// The subprotocol of every connection's data stream.
inline constexpr std::string_view kBytesSubprotocol = "jov.data.bytes.v1";
// Reconnection waits 0.5 s after the first failed try, then 1 s between
// tries for as long as it takes. A try against a server that is still away
// fails at once, and through ssh the route itself tries again at most 2 s
// apart, so a server that is back carries the forwards again within about
// 4 s of being reachable.
inline constexpr std::chrono::nanoseconds kReconnectFirstDelay = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kReconnectMaxDelay = std::chrono::seconds(1);

// The server's error code anywhere in err's chain; empty when the call got
// no answer from the server.
std::string serverErrorCode(const base::Error& err);

// ---- connections
// The stream for one connection accepted by f's listener; ctx ends at the
// relay's open time limit.
base::Result<streamrelay::StreamPtr> openLocal(Tunnel& t, forward& f, const base::Context& ctx);

// A connection request this tunnel must answer, and the forward it is for.
struct connRequest {
  forward* f = nullptr;
  blocks::tunnel::ConnectionRequested req;
};
std::optional<connRequest> connectionRequest(Tunnel& t, const link& l, const sdk::apitypes::SessionEvent& ev);
// Opens and relays one requested connection; every outcome is logged.
void answer(Tunnel& t, const base::Context& ctx, const linkPtr& l, forward& f,
            const blocks::tunnel::ConnectionRequested& req);
// The dialer that connects a Remote forward's target.
base::Result<streamrelay::Dialer> dialerFor(Tunnel& t, const forward& f);

// ---- running
base::Error run(Tunnel& t, const base::Context& ctx);
// Handles l's events until its connection or ctx ends; errSessionGone when
// the session went.
base::Error serveLink(Tunnel& t, const base::Context& ctx, const linkPtr& l, base::WaitGroup& group,
                      const wakeSignal& wake);
// The forward whose current block is block; null when none.
forward* closedForward(Tunnel& t, const sdk::apitypes::BlockID& block);
// errSessionGone when the server says the session is gone, else nil; works
// after the running context has ended.
base::Error checkSession(Tunnel& t);
// A new link from old's reconnect token, retried with back-off until ctx ends.
base::Result<linkPtr> reconnect(Tunnel& t, const base::Context& ctx, const link& old);
// A link whose connection is up, reconnecting from the last one if needed.
base::Result<linkPtr> liveLink(Tunnel& t, const base::Context& ctx);

// ---- closing
base::Error closeBlocks(Tunnel& t, const base::Context& ctx, const link& l, std::set<sdk::apitypes::BlockID>& failed,
                        std::vector<base::Error>& errs);
void warnLeftBlocks(Tunnel& t);
void forgetBlocks(Tunnel& t);

}  // namespace internal::cli::tunnel
