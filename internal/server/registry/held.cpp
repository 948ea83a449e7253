/*
 * Lets a closed session be brought back for a while, and moves windows between sessions. hold
 * takes a session out of the live list and leaves two callbacks on the client's undo stack, one to
 * restore it and one to free it. Either may run while the registry shuts down, so a settled flag
 * guarded by mu_ lets just one outcome win. A window transfer checks first, then releases the
 * window from its source and has the target adopt it.
 */
#include "base/sync/waitgroup.h"
#include "internal/server/registry/sessions.h"

namespace internal::server {
namespace {

constexpr std::string_view kCloseSession = "Close Session";

}  // namespace

// Returns false, with the session left as it was, if the client has no undo stack or is not
// attached, if the session has no windows, or if the registry stops accepting.
bool Sessions::hold(const SessionID& id, const ClientID& client) {
  auto stack = undoCloseStacks_.lookup(client);
  if (!stack) return false;
  auto [s, ok] = Lookup(id);
  if (!ok || !s->HasClient(client)) return false;
  if (s->View().Windows.empty()) return false;
  auto held = std::make_shared<heldSession>();
  {
    std::unique_lock lock(mu_);
    // The earlier Lookup was over before this lock was taken, so the session may have been removed
    // since; look it up again.
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !accepting_) return false;
    auto at = std::find(order_.begin(), order_.end(), id);
    // The position before removal, which restore uses to put the session back where it was.
    held->index = size_t(at - order_.begin());
    held->state = std::move(it->second);
    sessions_.erase(it);
    order_.erase(at);
    held_[id] = held;
  }
  s->Suspend(client);
  if (held->state.unlisten) held->state.unlisten();
  emitEvent(apitypes::SessionDestroyed{id});
  log_.Info("session held for undo", {"session_id", id.String()}, {"label", s->GetLabel().String()});
  // The undo entry holds the registry weakly, so it cannot keep it alive, but shares held, so the
  // session lasts as long as the entry.
  std::weak_ptr<Sessions> weak = weak_from_this();
  stack->Register(
      [weak, held]() -> base::Result<session::UndoCloseLanding> {
        auto reg = weak.lock();
        if (!reg) return base::Unexpected(base::MakeError<SessionAdmissionClosedError>());
        return reg->restore(held);
      },
      ::internal::undoredo::WithName(std::string(kCloseSession)),
      ::internal::undoredo::ExpiresAfter(kUndoCloseLifetime), ::internal::undoredo::WithRelease([weak, held] {
        if (auto reg = weak.lock()) reg->free(held);
      }));
  return true;
}

base::Result<session::UndoCloseLanding> Sessions::restore(const std::shared_ptr<heldSession>& held) {
  SessionPtr s = held->state.Session;
  // The windows may have gone while the session was held; then there is nothing to show and the
  // session is freed.
  if (s->View().Windows.empty()) {
    free(held);
    return base::Unexpected(session::ErrNothingToReopen);
  }
  // The session is resumed and listened to before it is listed again. If the check under the lock
  // fails, the end of this method undoes that.
  s->Resume();
  std::function<void()> unlisten = listen(s);
  {
    std::unique_lock lock(mu_);
    if (!held->settled && accepting_) {
      // Marked in the same locked section as the move back to sessions_, so a later free finds it
      // settled and leaves the live session alone.
      held->settled = true;
      held_.erase(s->ID());
      held->state.unlisten = unlisten;
      SessionID id = s->ID();
      // The list may have shrunk meanwhile: a saved index of 3 with two sessions left becomes 2,
      // the end.
      size_t index = std::min(held->index, order_.size());
      sessions_.emplace(id, held->state);
      order_.insert(order_.begin() + index, id);
      emitEvent(apitypes::SessionCreated{apitypes::ListedSession{id, s->GetLabel()}});
      // The created event carries no position, so a second event names the session that now
      // follows. Putting B back between A and C reports B before C; at the end of the list no move
      // is sent.
      if (index + 1 < order_.size()) emitEvent(apitypes::SessionMoved{id, order_[index + 1]});
      lock.unlock();
      log_.Info("session restored", {"session_id", id.String()}, {"label", s->GetLabel().String()});
      session::FocusPlace p = s->FocusedPlace();
      return session::UndoCloseLanding{id, p};
    }
  }
  // Either free came first or the registry stopped accepting. In the first case the call below
  // does nothing, in the second it closes the session.
  unlisten();
  free(held);
  return base::Unexpected(base::MakeError<SessionAdmissionClosedError>());
}

// Closes a held session for good. The release callback, freeHeld and restore can all get here; the
// first to set settled does the work and the others return.
void Sessions::free(const std::shared_ptr<heldSession>& held) {
  {
    std::unique_lock lock(mu_);
    if (held->settled) return;
    held->settled = true;
    held_.erase(held->state.Session->ID());
    // Counted under the same lock that removes the session from held_, so it is not missing from
    // both at any moment; finishClose ends the closing phase.
    closing_++;
  }
  SessionPtr s = held->state.Session;
  std::string label = s->GetLabel().String();
  s->Close();
  log_.Info("held session destroyed", {"session_id", s->ID().String()}, {"label", label});
  finishClose();
}

// Frees the sessions held at this moment in parallel and returns when those calls are done. One
// that another call is already freeing has left held_ and is not waited for.
void Sessions::freeHeld() {
  std::vector<std::shared_ptr<heldSession>> all;
  {
    std::unique_lock lock(mu_);
    // Copied first because free takes mu_ itself and erases from held_.
    for (auto& [id, h] : held_) all.push_back(h);
  }
  base::WaitGroup wg;
  for (auto& h : all) {
    wg.Go([this, h] { free(h); });
  }
  wg.Wait();
}

base::Result<Sessions::transferResult> Sessions::TransferWindow(bool focus, const transferRequest& req) {
  auto required = [](std::string_view name) {
    return netapi::NewInvalidRequestError(base::Errorf("{} is required", name));
  };
  if (req.SessionID.IsZero()) return base::Unexpected(required("session_id"));
  if (req.WindowID.IsZero()) return base::Unexpected(required("window_id"));
  if (req.ToSessionID.IsZero()) return base::Unexpected(required("to_session_id"));
  if (req.SessionID == req.ToSessionID) {
    return base::Unexpected(netapi::NewInvalidRequestError(
        base::New("to_session_id must identify a different session; use session.move_window to reorder windows "
                  "within a session")));
  }
  auto [src, srcOK] = Lookup(req.SessionID);
  if (!srcOK) return base::Unexpected(base::MakeError<SessionNotFoundError>(req.SessionID));
  auto [dst, dstOK] = Lookup(req.ToSessionID);
  if (!dstOK) return base::Unexpected(base::MakeError<SessionNotFoundError>(req.ToSessionID));
  auto w = src->GetWindow(req.WindowID);
  if (!w) return base::Unexpected(base::MakeError<session::WindowNotFoundError>(req.WindowID, false));
  if (!windowOps_) return base::Unexpected(base::New("this server cannot move windows between sessions"));
  const SessionWindowOps& ops = *windowOps_;
  // Asking the target first means that a refusal here leaves the source session untouched.
  if (base::Error err = ops.CheckAdoptWindow(*dst, ops.PaneCount(*w), req.BeforeWindowID)) {
    return base::Unexpected(err);
  }
  // From here until a session takes it in, the window belongs to neither.
  auto released = ops.ReleaseWindow(*src, req.WindowID);
  if (!released) return base::Unexpected(released.error());
  auto adopted = ops.AdoptWindow(*dst, released->window, focus, req.BeforeWindowID, req.ClientID);
  if (adopted) {
    log_.Info("window transferred", {"window_id", req.WindowID.String()}, {"session_id", req.SessionID.String()},
              {"to_session_id", req.ToSessionID.String()});
    return transferResult{released->revision, *adopted};
  }
  base::Error err = adopted.error();
  if (base::Is(err, session::ErrTransferTargetClosed) || base::Is(err, session::ErrWindowClosing)) {
    return base::Unexpected(err);
  }
  // The window goes back to its source, and is closed only if that fails as well. The caller gets
  // the adoption error in both cases; the second error goes to the log.
  if (base::Error back = ops.ReturnWindow(*src, released->window)) {
    ops.CloseTransferred(released->window);
    log_.Warn("window closed after a failed transfer", {"window_id", req.WindowID.String()},
              {"session_id", req.SessionID.String()}, {"to_session_id", req.ToSessionID.String()}, base::Err(err),
              {"restore_err", back});
  }
  return base::Unexpected(err);
}

}  // namespace internal::server
