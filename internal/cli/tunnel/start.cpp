// Starting a tunnel: check the server, bind the local listeners, attach to
// the session and make sure every forward has a block. A failure leaves
// nothing running: listeners closed, every block the forwards hold closed.
#include <memory>
#include <utility>

#include "internal/cli/tunnel/run.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

namespace apiclient = ::sdk::apiclient;

// On success the Tunnel is returned with a block for every forward, and its listeners are already
// accepting.
base::Result<std::unique_ptr<Tunnel>> Tunnel::Start(const base::Context& ctx, Config cfg) {
  if (cfg.Forwards.empty()) return base::Unexpected(base::New("tunnel: no forwards"));
  if (!cfg.Control || !cfg.Control->Welcome().Client) {
    return base::Unexpected(base::New("tunnel: the server did not name this client"));
  }
  // The welcome and the revision are read before cfg is moved into the Tunnel.
  const auto named = *cfg.Control->Welcome().Client;
  auto first = std::make_shared<const tunnel::link>(tunnel::link{cfg.Control, named.ID, named.ReconnectToken});
  const auto revision = cfg.Control->Revision();
  auto t = std::make_unique<Tunnel>(std::move(cfg), first);
  // Nothing is bound or attached yet, so this failure needs no undo.
  JOV_CHECK_ERR(t->checkServerSockets(revision));

  // undo is handed first directly, because setLink runs only at the very end.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Tunnel>> {
    t->undo(ctx, *first);
    return base::Unexpected(std::move(err));
  };

  for (auto& fp : t->forwards) {
    forward& f = *fp;
    if (f.spec.Direction.IsRemote()) {
      auto dialer = streamrelay::NewDialer(f.spec.Host, f.spec.Port, f.spec.TargetPath, std::chrono::nanoseconds(0));
      if (!dialer) return fail(base::Errorf("{}: {}", f.spec.String(), streamrelay::Unprefixed(dialer.error())));
      f.dialer = std::move(*dialer);
      continue;
    }
    f.refusals = std::make_shared<refusalReport>(t->log, t->clock, f.spec.Target());
    // Both pointers outlive the return of t: the Tunnel and its forwards are held by unique_ptr,
    // so moving the owner does not move them.
    Tunnel* tp = t.get();
    forward* ff = &f;
    auto listener = streamrelay::Listen(
        f.spec.Listen, f.spec.ListenPath, kMaxListenerConns, std::chrono::nanoseconds(0),
        [tp, ff](const base::Context& openCtx, base::AddrPort) { return openLocal(*tp, *ff, openCtx); });
    if (!listener) {
      return fail(base::Errorf("listening for {}: {}", f.spec.String(), streamrelay::Unprefixed(listener.error())));
    }
    f.listener = std::move(*listener);
    std::lock_guard lock(f.mu);
    f.addr = f.listener->AddrString();
  }

  // The listeners come first, so a port already in use fails before the session is touched.
  if (base::Error err = t->attach(ctx, *first)) return fail(t->mapStartError(ctx, *first, err));
  std::vector<forward*> all = t->allForwards();
  // Apart from a session that is gone, a failed search is harmless: forwards left without a block
  // get a new one below.
  if (base::Error err = t->reuseBlocks(ctx, *first, all)) {
    if (base::Is(err, apiclient::ErrSessionGone)) return fail(t->mapStartError(ctx, *first, err));
    t->log.Debug("could not look for blocks to reuse", base::Err(err));
  }
  t->warnOrphans(ctx, *first);

  for (auto& fp : t->forwards) {
    forward& f = *fp;
    if (!f.blockID().IsZero()) continue;
    base::Error err = t->createBlock(ctx, *first, f);
    if (!err) continue;
    // An empty code means no answer from the server. If the block is set all the same, creation
    // worked and a later step failed, so the start fails and undo closes the block.
    const std::string code = serverErrorCode(err);
    if (code.empty() && f.blockID().IsZero()) {
      // The call got no answer, so the server may have made the block.
      if (t->findLostBlock(ctx, *first, f, err)) continue;
    } else if (f.spec.SSHAgent && code == "conflict") {
      // The result replaces the conflict, so a successful replacement passes the check below.
      err = t->replaceAgent(ctx, *first, f);
    }
    if (err) return fail(t->mapStartError(ctx, *first, err));
  }

  // Published only once every forward has its block.
  t->setLink(first);
  for (auto& fp : t->forwards) t->logForward(*fp);
  return t;
}

}  // namespace internal::cli::tunnel
