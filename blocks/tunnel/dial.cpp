/*
 * Makes and runs the tunnel block that connects outward, to one host and port or one Unix socket
 * fixed at creation. Event records the block's id and owner under state_.mu; Data admits only
 * streams of that owner and hands each to the dialer, which relays it until the connection ends.
 * infoAPI reports the same state. The block must see SessionAttached before OwnerChanged, because
 * owner changes are matched against the id the first one brings.
 */
#include <variant>

#include "base/net/addrport.h"
#include "blocks/tunnel/tunnel.h"
#include "internal/netapi/netapi.h"

namespace blocks::tunnel {

namespace blk = ::sdk::block;
namespace data = ::sdk::block::data;
namespace streamrelay = ::internal::streamrelay;

base::Result<std::shared_ptr<DialerBlock>> newDialerBlock(const DialOptions& opts) {
  if (base::Error err = checkClientEnd("client_address", opts.ClientAddress)) return base::Unexpected(err);
  // Stands only when no path is given; a path replaces it below. An empty host is not refused
  // here, so the checks on host and port are NewDialer's.
  std::string target = base::JoinHostPort(opts.Host, opts.Port);
  if (!opts.Path.empty()) {
    if (!opts.Host.empty() || opts.Port != 0) {
      return base::Unexpected(::internal::netapi::NewInvalidRequestError(
          base::New("give either path or host and port, not both")));
    }
    auto resolved = resolvePath("path", opts.Path);
    if (!resolved) return base::Unexpected(resolved.error());
    target = *resolved;
  }
  std::string path = opts.Path.empty() ? std::string() : target;
  auto d = streamrelay::NewDialer(opts.Host, opts.Port, path, streamrelay::kDefaultDialTimeout);
  if (!d) return base::Unexpected(::internal::netapi::NewInvalidRequestError(d.error()));
  std::shared_ptr<DialerBlock> b(new DialerBlock(std::move(*d)));
  b->target_ = std::move(target);
  b->requestedPath_ = opts.Path;
  b->clientAddress_ = opts.ClientAddress;
  return b;
}

std::optional<blk::action::Action> DialerBlock::Event(const blk::event::Event& ev) {
  std::lock_guard lock(state_.mu);
  if (const auto* a = std::get_if<blk::event::SessionAttached>(&ev)) {
    state_.id = a->BlockID;
  } else if (const auto* o = std::get_if<blk::event::OwnerChanged>(&ev)) {
    // Owner changes of other blocks are ignored. A zero owner clears owner but not lastOwner:
    // after client A owns the tunnel and leaves, owner is zero and lastOwner is still A.
    if (o->BlockID == state_.id) {
      state_.owner = o->Owner;
      if (!o->Owner.IsZero()) state_.lastOwner = o->Owner;
    }
  }
  return std::nullopt;
}

// Writes nothing to the snapshot; the only error is that of a context already ended.
base::Error DialerBlock::Snapshot(const base::Context& ctx, sdk::fsx::CreateFS&) { return ctx.Err(); }

base::Error DialerBlock::Data(const base::Context& ctx, const data::Ref& ref, data::Stream& stream) {
  auto caller = checkStream(ctx, ref);
  if (!caller) return caller.error();
  if (!state_.isOwner(caller->client)) return notOwnerError();
  auto release = state_.track();
  auto rs = newRelayStream(ctx, stream);
  // The relay ends the stream through the relay stream's own signals; a
  // cancellation of its context would cut the connection without the
  // half-close ordering the relay keeps.
  base::Error err = dialer_.Serve(base::WithoutCancel(ctx), rs);
  (void)rs->Close();
  // Runs after the relay stream is closed, so the connection stays tracked until the relay is done
  // with it.
  release();
  return relayError(std::move(err));
}

base::Result<Info> DialerBlock::infoAPI(const base::Context&, InfoReq) {
  std::lock_guard lock(state_.mu);
  Info out;
  out.Flavor = "dial";
  out.Target = target_;
  out.RequestedPath = requestedPath_;
  out.ClientAddress = clientAddress_;
  out.LastOwner = state_.lastOwner;
  out.Connections = state_.connections;
  return out;
}

}  // namespace blocks::tunnel
