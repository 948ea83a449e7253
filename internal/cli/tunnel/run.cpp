// The running tunnel: the event loop over the current control connection,
// and a new connection with back-off whenever that one drops.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/logctx.h"
#include "base/sync/select.h"
#include "internal/cli/tunnel/run.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/events.h"

namespace internal::cli::tunnel {

namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;

// An error from run is returned as it is. A nil one is checked against the server only when
// allStopped is closed, so a run ended by ctx alone returns nil without a request.
base::Error Tunnel::Run(const base::Context& ctx) {
  base::Error err = run(*this, ctx);
  // Every forward ended because its block was closed; that is a normal end
  // unless the session went with them.
  if (!err && allStopped.IsClosed()) return checkSession(*this);
  return err;
}

// All background work joins one group, and each return goes through finish, so no task outlives
// this call. A dropped connection only starts another round of the loop; cancellation, a lost
// session, or a failed reconnect or reclaim ends it.
base::Error run(Tunnel& t, const base::Context& parent) {
  // The stream relay writes each connection's records through the logger
  // the context carries, so they join the tunnel's own.
  auto [ctx, cancel] = base::WithCancel(base::WithLogger(parent, t.log));
  t.ctx = ctx;
  base::WaitGroup group;
  // Cancelling must come before waiting: the tasks block on ctx, and Wait would hang otherwise.
  // The wait also protects wake, a local that one task holds by reference.
  auto finish = [&, cancel = cancel](base::Error err) {
    cancel();
    group.Wait();
    return err;
  };

  // Turns allStopped into cancellation, which ends the event read in serveLink. Waiting on ctx as
  // well lets this task finish when the run ends for another reason.
  group.Go([&t, ctx = ctx, cancel = cancel] {
    base::SignalView stopped = t.allStopped;
    (void)base::WaitAny({stopped, ctx});
    if (stopped.IsClosed()) cancel();
  });
  for (auto& fp : t.forwards) {
    forward* f = fp.get();
    if (!f->listener) continue;
    group.Go([&t, f, ctx = ctx] {
      // A listener that fails is only logged; the other forwards keep running.
      if (base::Error err = f->listener->Serve(ctx)) {
        t.log.Warn("stopped listening", {"forward", f->spec.String()}, base::Err(err));
      }
    });
  }
  wakeSignal wake;
  group.Go([&t, &wake, ctx = ctx] { t.watchLostBlocks(ctx, wake); });

  linkPtr l = t.currentLink();
  base::Error failure;
  while (l) {
    base::Error served = serveLink(t, ctx, l, group, wake);
    // Tested before the error is looked at, because cancellation also makes the read fail and
    // would pass for a dropped connection.
    if (ctx.IsDone()) return finish({});
    if (served == errSessionGone) return finish(served);
    t.setLink(nullptr);
    l->control->CloseNow();
    t.log.Info("lost the connection to the server; reconnecting", base::Err(served));
    auto next = reconnect(t, ctx, *l);
    if (!next) {
      failure = next.error();
      break;
    }
    l = *next;
    if (base::Error err = t.reclaim(ctx, l, group)) {
      failure = err;
      break;
    }
  }
  // l is null here only if there was no link to begin with: the loop replaces it only with a
  // successful reconnect's result, and a failed one leaves the old link in place.
  if (!l) failure = base::New("tunnel: never connected");
  // Cancellation wins over failure. When ctx ends during the back-off, reconnect returns its
  // cause, and this turns that into a normal end.
  if (ctx.IsDone()) return finish({});
  return finish(failure);
}

base::Error serveLink(Tunnel& t, const base::Context& ctx, const linkPtr& l, base::WaitGroup& group,
                      const wakeSignal& wake) {
  for (;;) {
    auto frame = l->control->ReadEvent(ctx);
    if (!frame) return frame.error();
    if (frame->Type != "event") continue;
    auto ev = apitypes::DecodeEvent(frame->Payload.text);
    if (!ev) {
      t.log.Debug("skipping an event that could not be decoded", base::Err(ev.error()));
      continue;
    }
    if (const auto* gone = std::get_if<apitypes::SessionDestroyed>(&*ev)) {
      if (gone->SessionID == t.cfg.SessionID) return errSessionGone;
      continue;
    }
    const auto* se = std::get_if<apitypes::SessionEvent>(&*ev);
    if (!se || se->SessionID != t.cfg.SessionID || !se->Event) continue;
    if (const auto* closed = std::get_if<apitypes::BlockClosed>(&*se->Event)) {
      if (!closed->BlockID.IsZero()) {
        // A closed block that belongs to no forward falls through to the checks below.
        if (forward* f = closedForward(t, closed->BlockID)) {
          // A session being destroyed closes its blocks first; asking tells
          // that apart from another client closing this one.
          if (checkSession(t) == errSessionGone) return errSessionGone;
          t.stop(*f);
          continue;
        }
      }
    }
    if (std::holds_alternative<apitypes::BlockCreated>(*se->Event)) {
      if (t.lostCount() > 0) wake.wake();
      continue;
    }
    if (auto req = connectionRequest(t, *l, *se)) {
      // Answering in the group keeps a slow connection from holding up later events. The task
      // shares ownership of l, so the link outlives a switch to a new one, while f is a plain
      // pointer into t.forwards.
      group.Go([&t, ctx, l, f = req->f, r = std::move(req->req)] { answer(t, ctx, l, *f, r); });
    }
  }
}

forward* closedForward(Tunnel& t, const apitypes::BlockID& block) {
  for (auto& f : t.forwards) {
    // The caller rules out a zero ID first, as it would match a forward whose own ID is zero.
    if (f->blockID() == block) return f.get();
  }
  return nullptr;
}

base::Error checkSession(Tunnel& t) {
  linkPtr l = t.currentLink();
  if (!l) return {};
  auto [ctx, cancel] = t.requestContext(base::Background());
  auto listed = apiclient::SessionListBlocks(ctx, l->control->Api(), {.SessionID = t.cfg.SessionID});
  cancel();
  // Only this code counts as gone. Any other failure, like having no link, gives nil, so nil does
  // not prove that the session exists.
  if (!listed && serverErrorCode(listed.error()) == "session_not_found") return errSessionGone;
  return {};
}

// Failed control calls and failed attaches are retried, except when the attach reports the session
// missing. A welcome without a client ends the attempt at once.
base::Result<linkPtr> reconnect(Tunnel& t, const base::Context& ctx, const link& old) {
  apitypes::data::Secret token;
  {
    // The token is copied under the lock so that t.mu is not held during the network calls and
    // sleeps below.
    std::lock_guard lock(t.mu);
    token = old.token;
  }
  std::vector<apiclient::ControlOption> opts = t.cfg.ControlOptions;
  opts.push_back(apiclient::WithReconnectToken(token));
  const apiclient::Client client = old.control->Client();

  std::chrono::nanoseconds delay = kReconnectFirstDelay;
  for (;;) {
    base::Error failed;
    auto [callCtx, cancel] = t.requestContext(ctx);
    auto control = client.Control(callCtx, opts);
    cancel();
    if (control) {
      const apitypes::ControlWelcome welcome = (*control)->Welcome();
      if (!welcome.Client) {
        (*control)->CloseNow();
        return base::Unexpected(base::New("tunnel: the server did not name this client"));
      }
      auto next = std::make_shared<link>(link{*control, welcome.Client->ID, welcome.Client->ReconnectToken});
      t.addClient(next->client);
      // A resumed client is returned without attaching; a new one must attach to the session
      // before its link is handed out.
      if (welcome.Client->Resumed) {
        t.log.Info("reconnected");
        return linkPtr(next);
      }
      failed = t.attach(ctx, *next);
      if (!failed) {
        t.log.Info("reconnected as a new client");
        return linkPtr(next);
      }
      (void)(*control)->Close(1000, "");
      if (serverErrorCode(failed) == "session_not_found") return base::Unexpected(errSessionGone);
    } else {
      failed = control.error();
    }
    t.log.Debug("could not reconnect", base::Err(failed), {"retry", delay});
    if (t.clock.Sleep(ctx, delay)) return base::Unexpected(base::Cause(ctx));
    // The waits run 500 ms, then min(1 s, 1 s) = 1 s, then min(2 s, 1 s) = 1 s from there on. Each
    // call to reconnect starts again at 500 ms.
    delay = std::min(delay * 2, kReconnectMaxDelay);
  }
}

base::Result<linkPtr> liveLink(Tunnel& t, const base::Context& ctx) {
  linkPtr current, last;
  {
    // Both pointers are read under one lock so they match. It is released before reconnect, which
    // locks t.mu itself.
    std::lock_guard lock(t.mu);
    current = t.link;
    last = t.last;
  }
  // A link can still be set after its connection has ended, so Done is checked too.
  if (current && !current->control->Done().IsClosed()) return current;
  if (!last) return base::Unexpected(base::New("tunnel: never connected"));
  last->control->CloseNow();
  JOV_ASSIGN_OR_RETURN(linkPtr next, reconnect(t, ctx, *last));
  t.setLink(next);
  return next;
}

}  // namespace internal::cli::tunnel
