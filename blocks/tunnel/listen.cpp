/*
 * Runs the tunnel block that listens on a TCP address or a Unix socket and passes each connection
 * to the client that owns the block. The relay calls open for a connection; open files a
 * pendingConn under a random name, emits connection_requested and waits. The owner answers with a
 * stream on that name, and Data finds the entry and hands the stream across. Event ends or refuses
 * waits when the owner changes or goes away. state_.mu guards the pending entries and the owner,
 * so the three see one consistent picture.
 */
#include <cerrno>
#include <variant>

#include "base/fs/files.h"
#include "base/logctx.h"
#include "base/random.h"
#include "base/sync/task.h"
#include "base/text/strings.h"
#include "blocks/tunnel/tunnel.h"
#include "internal/netapi/netapi.h"
#include "sdk/block/api/errors.h"

namespace blocks::tunnel {

namespace blk = ::sdk::block;
namespace data = ::sdk::block::data;
namespace streamrelay = ::internal::streamrelay;
namespace actionqueue = ::sdk::block::actionqueue;
using sdk::apitypes::ClientID;

namespace {

constexpr int kListenSlots = 64;
// Read once as each listener is made, so a change affects only blocks created after it.
std::atomic<int64_t> openTimeoutNs{0};  // 0: the relay's default

base::Error invalidRequest(base::Error cause) { return ::internal::netapi::NewInvalidRequestError(std::move(cause)); }

// Searches the error's chain, so an errno counts even when the error around it has been wrapped.
// An error that carries no errno matches no code.
bool hasErrno(const base::Error& err, int code) {
  const auto* e = base::As<base::ErrnoError>(err);
  return e != nullptr && e->Errno() == code;
}

}  // namespace

void setOpenTimeoutForTest(std::chrono::nanoseconds d) { openTimeoutNs = d.count(); }

base::Error listenError(base::Error err) {
  // The text reaches the person whose forward this is, who knows nothing
  // of the relay inside.
  err = streamrelay::Unprefixed(err);
  // An address already taken is a conflict: the same request could succeed later. The errors
  // listed next come from the request itself, such as a path too long for a socket, and become
  // invalid requests. Whatever is left goes back without a class.
  if (hasErrno(err, EADDRINUSE)) return base::Errorf("{}: {}", blk::api::ErrConflict, err);
  if (hasErrno(err, EADDRNOTAVAIL) || hasErrno(err, EACCES) || hasErrno(err, ENOTDIR) ||
      base::Is(err, streamrelay::ErrNotSocket) || base::Is(err, streamrelay::ErrPathTooLong) ||
      base::As<streamrelay::unsupportedError>(err) != nullptr) {
    return invalidRequest(std::move(err));
  }
  return err;
}

// Settles on a path or an address, starts listening, points the session's agent at the socket if
// asked, and only then starts the serving task. A failure before that last step leaves no task to
// stop.
base::Result<std::shared_ptr<blk::Block>> newListenerBlock(const base::Context& ctx, const ListenOptions& opts,
                                                           const ::internal::agentsock::Dir& agentSockets) {
  if (base::Error err = checkClientEnd("client_target", opts.ClientTarget)) return base::Unexpected(err);
  std::shared_ptr<ListenerBlock> b(new ListenerBlock());
  b->clientTarget_ = opts.ClientTarget;
  b->requestedPath_ = opts.Path;
  b->logger_ = base::LoggerFrom(ctx);

  base::AddrPort addr;
  std::string path;
  if (opts.SSHAgent) {
    if (!opts.Path.empty() || !opts.Address.empty() || opts.Port != 0) {
      return base::Unexpected(
          invalidRequest(base::New("ssh_agent chooses where the tunnel listens, so give no path, address or port")));
    }
    auto [identity, ok] = blk::IdentityFromContext(ctx);
    if (ok) path = agentSockets.ForwardPath(identity.SessionID);
    if (!ok || path.empty()) {
      return base::Unexpected(
          invalidRequest(base::New("this server cannot forward an SSH agent to a session's terminals")));
    }
    b->sshAgent_ = true;
    b->agentSockets_ = agentSockets;
    b->agentSession_ = identity.SessionID;
  } else if (!opts.Path.empty()) {
    if (!opts.Address.empty() || opts.Port != 0) {
      return base::Unexpected(invalidRequest(base::New("give either path or address and port, not both")));
    }
    auto resolved = resolvePath("path", opts.Path);
    if (!resolved) return base::Unexpected(resolved.error());
    path = *resolved;
  } else {
    // Listens on loopback unless told otherwise, so a tunnel is open to other machines only when
    // an address asks for it.
    std::string text = opts.Address.empty() ? std::string("127.0.0.1") : opts.Address;
    // Our address parser knows no zones; one that parses once its zone is
    // cut off is an address with a zone.
    if (auto pct = text.find('%'); pct != std::string::npos) {
      auto bare = base::IPAddr::Parse(std::string_view(text).substr(0, pct));
      if (bare && pct + 1 < text.size() && text.find(':') != std::string::npos) {
        return base::Unexpected(invalidRequest(base::Errorf("listen address {} has a zone", base::Quote(text))));
      }
    }
    auto ip = base::IPAddr::Parse(text);
    if (!ip) return base::Unexpected(invalidRequest(base::Errorf("listen address: {}", ip.error())));
    addr = base::AddrPort(*ip, opts.Port);
  }

  // The callback and the serving task hold a plain pointer, since a shared one would keep the
  // block alive for as long as it serves. This works because the destructor runs Close, which
  // waits for the task.
  ListenerBlock* self = b.get();
  auto listener = streamrelay::Listen(addr, path, kListenSlots, std::chrono::nanoseconds(openTimeoutNs.load()),
                                      [self](const base::Context& c, base::AddrPort peer) { return self->open(c, peer); });
  if (!listener) return base::Unexpected(listenError(listener.error()));
  b->listener_ = std::move(*listener);
  if (b->sshAgent_) {
    // Comes after Listen, so terminals are not led to a socket that does not exist yet. On failure
    // both steps are undone, the forward too, because ForwardUp may have failed partway.
    if (base::Error err = b->agentSockets_.ForwardUp(b->agentSession_)) {
      (void)b->listener_->Close();
      b->listener_.reset();  // never served: Close has nothing to wait for
      (void)b->agentSockets_.ForwardDown(b->agentSession_);
      return base::Unexpected(err);
    }
  }

  // Keeps the values of the creating call's context but not its cancellation: the tunnel outlives
  // the call that made it, and stopServe_ ends it.
  auto [serveCtx, stop] = base::WithCancel(base::WithoutCancel(ctx));
  b->stopServe_ = stop;
  base::Go([self, serveCtx = serveCtx] {
    if (base::Error err = self->listener_->Serve(serveCtx)) {
      self->logger_.Warn("tunnel: listener stopped", base::Err(err));
    }
    // The task's last use of the block. Close waits for this, so anything touching self has to
    // come before it.
    self->served_.Close();
  });
  return std::shared_ptr<blk::Block>(std::move(b));
}

ListenerBlock::~ListenerBlock() { (void)Close(); }

// Turns one accepted connection into the owner's stream, or into an error that says why there is
// none.
base::Result<streamrelay::StreamPtr> ListenerBlock::open(const base::Context& ctx, base::AddrPort peer) {
  const std::string name = base::RandomBase32(26);
  auto pc = std::make_shared<pendingConn>();
  // Lets Data see that this open has ended, even before the code here has woken up and removed its
  // entry.
  pc->openDone = ctx.Done();
  {
    std::lock_guard lock(state_.mu);
    // The owner is checked and the entry filed under one lock. An owner change therefore falls
    // either before, and is seen here, or after, and finds the entry to revoke.
    if (state_.owner.IsZero()) return base::Unexpected(base::New("tunnel: the block has no owner"));
    if (ownerAway_) return base::Unexpected(base::New("tunnel: the block's owner is not connected"));
    pc->owner = state_.owner;
    // Filed before the event goes out, because the owner may answer at once and Data must find the
    // name.
    pending_[name] = pc;
  }
  ConnectionRequested ev;
  ev.Ref = std::string(kRefPrefix) + name;
  ev.Peer = peer.IsValid() ? peer.String() : std::string();
  ev.Client = pc->owner;
  actions_.Emit(actionqueue::Static(blk::action::EventAction<ConnectionRequested>{"connection_requested", ev}));

  // The wait ends with the open context (its time-out, or the block
  // closing), with a change of owner, or with the owner's stream.
  auto [waitCtx, cancelWait] = base::WithCancel(ctx);
  auto onRevoke = base::AfterFunc(pc->revoked, [cancelWait = cancelWait] { cancelWait(); });
  auto got = pc->streams.Recv(waitCtx);
  onRevoke.Stop();
  cancelWait();
  {
    std::lock_guard lock(state_.mu);
    // Data or Event may have taken the entry already, so a missing one is normal here.
    if (auto it = pending_.find(name); it != pending_.end() && it->second == pc) pending_.erase(it);
  }
  // Releases a Data call that took the entry but has not delivered: nobody will receive its stream
  // any more.
  pc->gone.Close();
  // A stream that arrived is used even if the owner changed or the time ran out at the same
  // moment.
  if (got) return streamrelay::StreamPtr(std::move(*got));
  // The owner change is given as the reason only while the open context is still live; otherwise
  // the context's own cause, such as its time-out, is reported.
  if (pc->revoked.IsClosed() && !ctx.IsDone()) {
    return base::Unexpected(base::New("tunnel: the block's owner changed"));
  }
  base::Error cause = base::Cause(ctx);
  return base::Unexpected(cause ? cause : got.error());
}

base::Error ListenerBlock::Data(const base::Context& ctx, const data::Ref& ref, data::Stream& stream) {
  auto caller = checkStream(ctx, ref);
  if (!caller) return caller.error();
  if (!state_.isOwner(caller->client)) return notOwnerError();
  auto notFound = [&] { return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref.String())); };
  std::shared_ptr<pendingConn> pc;
  {
    std::lock_guard lock(state_.mu);
    auto it = pending_.find(caller->name);
    // A ref that belongs to an earlier owner gets the same answer as one that does not exist.
    if (it == pending_.end() || it->second->owner != caller->client) return notFound();
    pc = it->second;
    // Taking the entry out makes a ref good for one stream: a second stream on it finds nothing.
    pending_.erase(it);
  }
  // An open whose time ran out may not have noticed yet, and a hand-off
  // that still met it would give the relay a stream it only aborts: that
  // stream is as late as one whose entry is gone.
  if (pc->openDone.IsClosed()) return notFound();
  auto rs = newRelayStream(ctx, stream);
  // The hand-off gives up when the open has stopped waiting, so a late
  // stream never blocks.
  auto [handCtx, cancelHand] = base::WithCancel(base::Background());
  auto onGone = base::AfterFunc(pc->gone, [cancelHand = cancelHand] { cancelHand(); });
  auto onOpenDone = base::AfterFunc(pc->openDone, [cancelHand = cancelHand] { cancelHand(); });
  base::Error sent = pc->streams.Send(handCtx, rs);
  onGone.Stop();
  onOpenDone.Stop();
  cancelHand();
  if (sent) {
    (void)rs->Close();
    return notFound();
  }
  auto release = state_.track();
  // Holds the call until the relay is finished with the stream, which is only borrowed from the
  // caller and must not be used after the return.
  base::Error cause = rs->Wait();
  release();
  return relayError(std::move(cause));
}

std::optional<blk::action::Action> ListenerBlock::Event(const blk::event::Event& ev) {
  std::lock_guard lock(state_.mu);
  const ClientID& owner = state_.owner;
  if (const auto* a = std::get_if<blk::event::SessionAttached>(&ev)) {
    state_.id = a->BlockID;
    // An agent tunnel's socket was chosen for the session it was created in, so one attached to
    // another session closes itself.
    if (sshAgent_ && a->SessionID != agentSession_) return blk::action::Action(blk::action::CloseAction{});
  } else if (const auto* o = std::get_if<blk::event::OwnerChanged>(&ev)) {
    // Being told of the same owner again changes nothing, so connections already waiting for that
    // client keep waiting.
    if (o->BlockID != state_.id || o->Owner == owner) return std::nullopt;
    state_.owner = o->Owner;
    if (!o->Owner.IsZero()) state_.lastOwner = o->Owner;
    // A new owner counts as connected until an event says otherwise.
    ownerAway_ = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Ends the waits addressed to the previous owner, since Data would turn that client away
      // from now on. Closing revoked wakes open, which fails the connection.
      if (it->second->owner != o->Owner) {
        it->second->revoked.Close();
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  } else if (const auto* d = std::get_if<blk::event::ClientDisconnected>(&ev)) {
    if (!owner.IsZero() && d->ClientID == owner) ownerAway_ = true;
  } else if (const auto* c = std::get_if<blk::event::ClientConnected>(&ev)) {
    if (!owner.IsZero() && c->ClientID == owner) ownerAway_ = false;
  } else if (const auto* cc = std::get_if<blk::event::ClientConnectionChanged>(&ev)) {
    if (!owner.IsZero() && cc->ClientID == owner) {
      // A lost connection counts as away and any other state as back. While the owner is away,
      // open refuses new connections at once instead of letting them wait for the time-out; those
      // already waiting are left alone.
      ownerAway_ = cc->ConnectionState == sdk::apitypes::ClientConnectionLost;
    }
  }
  return std::nullopt;
}

base::Error ListenerBlock::Snapshot(const base::Context& ctx, sdk::fsx::CreateFS&) { return ctx.Err(); }

base::Result<Info> ListenerBlock::infoAPI(const base::Context&, InfoReq) {
  // Asks the listener before the lock is taken, so its code does not run under state_.mu.
  std::string address = listener_ ? listener_->AddrString() : std::string();
  std::lock_guard lock(state_.mu);
  Info out;
  out.Flavor = "listen";
  out.Address = std::move(address);
  out.RequestedPath = requestedPath_;
  out.SSHAgent = sshAgent_;
  out.ClientTarget = clientTarget_;
  out.LastOwner = state_.lastOwner;
  out.Connections = state_.connections;
  return out;
}

// Takes effect once; the destructor's call after an explicit Close finds the work done. The
// session's agent is restored first, while the socket still listens, so terminals are not left
// pointing at a dead one. actions_ closes only after the serving task has ended.
base::Error ListenerBlock::Close() {
  std::call_once(closeOnce_, [this] {
    if (!listener_) return;  // never listened: nothing started
    if (sshAgent_) {
      if (base::Error err = agentSockets_.ForwardDown(agentSession_)) {
        logger_.Warn("tunnel: restoring the session's SSH agent", base::Err(err));
      }
    }
    stopServe_();
    served_.Wait();
    actions_.Close();
  });
  return {};
}

}  // namespace blocks::tunnel
