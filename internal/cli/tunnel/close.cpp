// Closing a tunnel: its listeners, its blocks on the server and its control
// connection. Every block is tried; a dropped connection is reopened while
// the caller's context lasts; what could not be closed is warned about.
#include <set>
#include <vector>

#include "internal/cli/tunnel/run.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;

// Three ways out: a session that is gone counts as closed and gives no error; failing to get a
// link gives that one error at once; otherwise the block failures and the control connection's own
// close error are joined.
base::Error Tunnel::Close(const base::Context& ctx) {
  for (auto& f : forwards) {
    if (f->listener) (void)f->listener->Close();
  }
  // Both outlive a round of the loop, so a block that failed is neither tried again nor reported
  // twice after a reconnect.
  std::set<apitypes::BlockID> failed;
  std::vector<base::Error> errs;
  linkPtr l;
  for (;;) {
    auto live = liveLink(*this, ctx);
    if (!live) {
      if (live.error() == errSessionGone) {
        forgetBlocks(*this);
        return {};
      }
      warnLeftBlocks(*this);
      return base::Errorf("closing the tunnel: could not reach the server: {}", live.error());
    }
    l = *live;
    base::Error stopped = closeBlocks(*this, ctx, *l, failed, errs);
    // An error here means the control connection dropped mid-call. Blocks closed before that have
    // a zero ID by now, so the next round takes up the rest.
    if (stopped && !ctx.IsDone()) {
      setLink(nullptr);
      continue;
    }
    break;
  }
  warnLeftBlocks(*this);
  if (base::Error err = l->control->Close(1000, "")) errs.push_back(err);
  return base::Join(std::span<const base::Error>(errs));
}

// Returns an error only when the control connection closed under a call; other failures are
// recorded and the loop moves on to the next forward.
base::Error closeBlocks(Tunnel& t, const base::Context& ctx, const link& l, std::set<apitypes::BlockID>& failed,
                        std::vector<base::Error>& errs) {
  for (auto& fp : t.forwards) {
    forward& f = *fp;
    const apitypes::BlockID block = f.blockID();
    if (block.IsZero() || failed.contains(block)) continue;
    base::Error err = t.closeBlock(ctx, l, block);
    if (err && base::Is(err, apiclient::ErrControlClosed)) return err;
    // A block or session the server no longer knows has nothing left to close, so it counts as
    // closed.
    if (!err || serverErrorCode(err) == "not_found" || base::Is(err, apiclient::ErrSessionGone)) {
      std::lock_guard lock(f.mu);
      // The call ran without the lock, so the ID is compared again: one recorded meanwhile must
      // not be wiped.
      if (f.block == block) f.block = {};
      continue;
    }
    failed.insert(block);
    errs.push_back(base::Errorf("closing the block for {}: {}", f.spec.String(), err));
  }
  return {};
}

void warnLeftBlocks(Tunnel& t) {
  for (auto& f : t.forwards) {
    const apitypes::BlockID block = f->blockID();
    if (block.IsZero()) continue;
    t.log.Warn("the tunnel block may still be running; close it with jov block close", {"block", block.String()},
               {"forward", f->spec.String()});
  }
}

void forgetBlocks(Tunnel& t) {
  for (auto& f : t.forwards) {
    std::lock_guard lock(f->mu);
    f->block = {};
  }
}

}  // namespace internal::cli::tunnel
