// The block operations that the start, the repair after a reconnection and
// the close share. Each server call runs under its own RequestTimeout unless
// it says it shares its caller's.
#include <mutex>

#include "base/json/json.h"
#include "blocks/tunnel/records.h"
#include "internal/cli/tunnel/tunnel.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

// The socket a forward has on the server's side; empty when none.
const std::string& serverSocket(const Spec& s) { return s.Direction.IsRemote() ? s.ListenPath : s.TargetPath; }

}  // namespace

base::Error Tunnel::checkServerSockets(sdk::compat::Revision revision) const {
  const uint32_t rev = revision.value();
  if (rev < kAgentRevision) {
    for (const auto& f : forwards) {
      if (f->spec.SSHAgent) {
        return base::Errorf(
            "the server is too old to forward an SSH agent to a session's terminals (it speaks API revision {} and "
            "this needs {})",
            rev, kAgentRevision);
      }
    }
  }
  if (rev < kSocketRevision) {
    for (const auto& f : forwards) {
      if (!serverSocket(f->spec).empty()) {
        return base::Errorf(
            "{}: the server is too old to forward Unix sockets on its side (it speaks API revision {} and this needs "
            "{})",
            f->spec.String(), rev, kSocketRevision);
      }
    }
  }
  return {};
}

base::Error Tunnel::attach(const base::Context& ctx, const tunnel::link& l) {
  auto c = requestContext(ctx);
  auto out = apiclient::SessionAttach(c.ctx, *l.control, cfg.SessionID);
  if (!out) return base::Errorf("attaching to the session: {}", out.error());
  return {};
}

base::Error Tunnel::createBlock(const base::Context& ctx, const tunnel::link& l, forward& f) {
  auto c = requestContext(ctx);
  std::string addr;
  {
    std::lock_guard g(f.mu);
    addr = f.addr;
  }
  const Spec& s = f.spec;
  api::SessionNewBlockInput in;
  in.SessionID = cfg.SessionID;
  in.Label = f.label;
  base::Result<std::string> options;
  if (s.Direction.IsRemote()) {
    in.Flavor = std::string(kListenFlavor);
    blocks::tunnel::ListenOptions o;
    if (s.ListenPath.empty() && !s.SSHAgent) {
      o.Address = s.Listen.Addr().String();
      o.Port = s.Listen.Port();
    }
    o.Path = s.ListenPath;
    o.SSHAgent = s.SSHAgent;
    o.ClientTarget = s.Target();
    options = base::json::Marshal(o);
  } else {
    in.Flavor = std::string(kDialFlavor);
    blocks::tunnel::DialOptions o{.Host = s.Host, .Port = s.Port, .Path = s.TargetPath, .ClientAddress = addr};
    options = base::json::Marshal(o);
  }
  if (!options) return base::Errorf("creating the block for {}: {}", s.String(), options.error());
  in.Options.text = std::move(*options);

  auto out = apiclient::SessionNewBlock(c.ctx, l.control->Api(), in);
  if (!out) {
    if (s.SSHAgent && base::CodeOf(out.error()) == "conflict") {
      return base::Errorf(
          "the session already has a forwarded SSH agent, which another jov forward carries; jov forward ls shows it, "
          "and jov forward close stops it: {}",
          out.error());
    }
    return base::Errorf("creating the block for {}: {}", s.String(), out.error());
  }
  {
    std::lock_guard g(f.mu);
    f.block = out->BlockID;
    if (s.Direction.IsRemote()) f.addr.clear();
  }
  log.Debug("created a tunnel block", {"forward", s}, {"block", out->BlockID});
  return lookupAddr(c.ctx, l, f);
}

base::Error Tunnel::lookupAddr(const base::Context& ctx, const tunnel::link& l, forward& f) {
  api::BlockID asked;
  {
    std::lock_guard g(f.mu);
    if (!f.spec.Direction.IsRemote() || f.block.IsZero() || !f.addr.empty()) return {};
    asked = f.block;
  }
  auto c = requestContext(ctx);
  auto reply = apiclient::BlockMethod(c.ctx, l.control->Api(),
                                      api::BlockMethodInput{.SessionID = cfg.SessionID, .BlockID = asked, .Method = "info"});
  base::Error failed;
  blocks::tunnel::Info info;
  if (!reply) {
    failed = reply.error();
  } else if (base::Error err = base::json::Unmarshal(reply->text, info)) {
    failed = base::Errorf("decoding the block's info: {}", err);
  } else if (info.Address.empty()) {
    failed = base::New("the block reported no address");
  }
  if (failed) return base::Errorf("asking the block for {} where it listens: {}", f.spec.String(), failed);
  std::lock_guard g(f.mu);
  // The block may have been replaced while the call ran; its address is
  // not this one's.
  if (f.block == asked) f.addr = info.Address;
  return {};
}

base::Error Tunnel::replaceAgent(const base::Context& ctx, const tunnel::link& l, forward& f) {
  base::Result<Forwards> found = [&] {
    auto c = requestContext(ctx);
    return listForwards(c.ctx, l.control->Api(), cfg.SessionID);
  }();
  if (!found) return found.error();
  for (const Listing& other : found->forwards) {
    if (!other.sshAgent) continue;
    if (base::Error err = closeBlock(ctx, l, other.BlockID)) {
      return base::Errorf("closing the SSH agent forward the session already has: {}", err);
    }
    log.Warn("replaced the SSH agent forward the session already had", {"block", other.BlockID},
             {"client", other.ClientLabel}, {"state", other.State});
  }
  return createBlock(ctx, l, f);
}

void Tunnel::warnOrphans(const base::Context& ctx, const tunnel::link& l) {
  auto c = requestContext(ctx);
  auto blocks = apiclient::SessionListBlocks(c.ctx, l.control->Api(), api::SessionListBlocksInput{cfg.SessionID});
  if (!blocks) {
    log.Debug("could not look for orphaned tunnel blocks", base::Err(blocks.error()));
    return;
  }
  for (const api::SessionBlockInfo& b : blocks->Blocks) {
    if (b.CreatorName != kTunnelCreator || !b.Owner.IsZero()) continue;
    log.Warn("found a forward that nothing is carrying; close it with jov forward close", {"block", b.BlockID},
             {"label", b.Label});
  }
}

void Tunnel::logForward(const forward& f) {
  std::string addr;
  {
    std::lock_guard g(f.mu);
    addr = f.addr;
  }
  if (f.spec.Direction.IsRemote()) {
    log.Info("forwarding", {"listen", addr}, {"on", cfg.Server}, {"to", f.spec.Target()});
  } else {
    log.Info("forwarding", {"listen", addr}, {"to", f.spec.Target()}, {"via", cfg.Server});
  }
}

base::Error Tunnel::closeBlock(const base::Context& ctx, const tunnel::link& l, const api::BlockID& block) {
  auto c = requestContext(ctx);
  auto out = apiclient::BlockClose(c.ctx, l.control->Api(), api::BlockCloseInput{.SessionID = cfg.SessionID, .BlockID = block});
  if (!out) return out.error();
  return {};
}

base::Error Tunnel::mapStartError(const base::Context& ctx, const tunnel::link& l, base::Error err) {
  if (base::Is(err, apiclient::ErrSessionGone)) return newSessionGoneError(std::move(err));
  if (ctx.IsDone()) return err;
  auto c = requestContext(ctx);
  if (base::Error gone = CheckSessionExists(c.ctx, l.control->Api(), cfg.SessionID)) {
    return newSessionGoneError(std::move(gone));
  }
  return err;
}

void Tunnel::undo(const base::Context& ctx, const tunnel::link& l) {
  // An interrupted start still takes its blocks down; each close has its
  // own limit instead of the ended context.
  const base::Context keep = base::WithoutCancel(ctx);
  for (const auto& f : forwards) {
    if (f->listener != nullptr) (void)f->listener->Close();
    const api::BlockID block = f->blockID();
    if (block.IsZero()) continue;
    base::Error err = closeBlock(keep, l, block);
    if (err && !base::Is(err, apiclient::ErrSessionGone)) {
      log.Warn("could not close a tunnel block", {"block", block}, base::Err(err));
    }
  }
}

}  // namespace internal::cli::tunnel
