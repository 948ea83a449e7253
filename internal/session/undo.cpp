// Closes held for undo: recording, checking and dropping the entries on a
// client's undo-close stack, and bringing a held set back in place.
//
// An undo entry's release frees its blocks, and freeing takes mu, so every
// Register, Invalidate and dropUndo here runs with no session lock held.

#include <mutex>
#include <shared_mutex>

#include "internal/session/session.h"

namespace internal::session {

namespace ur = ::internal::undoredo;
using namespace std::chrono_literals;

Option WithUndoCloseStacks(UndoCloseStacks stacks) {
  return [stacks = std::move(stacks)](Session& s) -> base::Error {
    s.undoCloseStacks_ = stacks;
    return {};
  };
}

bool Session::undoRecordable(const ClientID& client) const {
  std::shared_lock r(mu_);
  if (state_ != sessionState::open) return false;
  return clients_.contains(client) || (!undoKeeper_.IsZero() && undoKeeper_ == client);
}

std::shared_ptr<UndoCloseStack> Session::undoCloseStack(const ClientID& client) const {
  if (client.IsZero() || !undoCloseStacks_) return nullptr;
  if (!undoRecordable(client)) return nullptr;
  return undoCloseStacks_(client);
}

void Session::recordUndo(const std::shared_ptr<UndoCloseStack>& stack, UndoCloseStack::Handler handler,
                         std::vector<ur::EntryOption> options, const ClientID& client) {
  if (!stack) return;
  undoToken token{id_, client};
  options.push_back(ur::WithTokens(token));
  stack->Register(std::move(handler), [&options](ur::EntryConfig& c) {
    for (auto& o : options) {
      if (o) o(c);
    }
  });
  // The client may have left, or the session begun to close, while the
  // entry went in; whichever came second removes it.
  if (!undoRecordable(client)) stack->Invalidate(ur::Token(token));
}

void Session::dropUndo(const ClientID& client) {
  if (!undoCloseStacks_ || client.IsZero()) return;
  auto stack = undoCloseStacks_(client);
  if (!stack) return;
  stack->Invalidate(ur::Token(undoToken{id_, client}));
}

bool Session::holdClosingBlock(const std::shared_ptr<ClosingBlocks>& set, const ClientID& client) {
  if (!set || set->blocks_.size() != 1 || !set->blocks_.front().place || !set->counted_) return false;
  auto stack = undoCloseStack(client);
  if (!stack) return false;
  auto self = shared_from_this();
  recordUndo(
      stack, [self, set, client]() { return self->undoClose(set, client); },
      {ur::WithName("Close Pane"), ur::ExpiresAfter(60s), ur::WithRelease([set] { set->free(); })}, client);
  return true;
}

base::Result<UndoCloseLanding> Session::undoClose(const std::shared_ptr<ClosingBlocks>& set, const ClientID& client) {
  if (reopenStep_) return reopenBlocks(set, reopenStep_, client);
  return reopenBlocks(
      set,
      [this](ClosingBlocks& held) -> base::Error {
        if (held.blocks_.empty()) return ErrNothingToReopen;
        const closingBlock& e = held.blocks_.front();
        closedPlace place = e.place ? *e.place : closedPlace{};
        JOV_CHECK_ERR(reopenBlockLocked(place, e.sb->id_));
        focusReopenedBlockLocked(e.sb->id_);
        return {};
      },
      client);
}

base::Result<UndoCloseLanding> Session::reopenBlocks(const std::shared_ptr<ClosingBlocks>& set,
                                                     const reopenPlaceFunc& place, const ClientID& client) {
  std::shared_ptr<ClosingBlocks> asked;
  base::Error err;
  bool placeFailed = false;
  UndoCloseLanding landing;
  uint64_t rev = 0;
  std::vector<BlockID> reopened;
  {
    std::unique_lock w(mu_);
    if (state_ != sessionState::open) {
      err = ErrSessionClosing;
    } else {
      // A block that asked to close while held is not brought back.
      asked = set->split([](const closingBlock& e) { return !e.sb->closeAsked_; });
      if (set->blocks_.empty()) {
        err = ErrNothingToReopen;
      } else {
        try {
          err = place ? place(*set) : base::New("session: no reopen step");
        } catch (const std::exception& e) {
          err = base::Errorf("internal error: {}", std::string_view(e.what()));
        } catch (...) {
          err = base::New("internal error: the reopen step threw");
        }
        placeFailed = bool(err);
      }
    }
    if (!err) {
      for (auto& e : set->blocks_) {
        e.sb->state_ = blockState::open;
        e.sb->placement_ = blockPlacementState::placed;
        reopened.push_back(e.sb->id_);
      }
      rev = markViewChangedLocked();
      emitActiveWindowChangedLocked();
      auto a = activeWindowLocked();
      landing.SessionID = id_;
      if (a) {
        landing.Place.WindowID = a->id_;
        std::shared_lock r(a->mu_);
        auto [b, ok] = a->focusedBlockLocked();
        if (ok) landing.Place.BlockID = b;
      }
    }
  }
  if (err) {
    if (asked) asked->free();
    // Only a place that could not be found again keeps the entry (and the
    // held blocks) for a later try; anything else consumes it.
    if (placeFailed) return base::Unexpected(ur::Keep(err));
    set->free();
    return base::Unexpected(err);
  }
  if (set->settle() && set->counted_) backgroundCloses_.Done();
  if (asked) asked->free();
  reconcileFocusAndEmitViewChange(rev);
  // A client that is no longer attached takes nothing: the blocks come back
  // without owner.
  (void)OwnBlocks(client, reopened, kOwnModeTake);
  return landing;
}

// ---------------------------------------------------------------- the reopen step

void Session::insertWindowLocked(const std::shared_ptr<Window>& w, int index) {
  index = std::clamp(index, 0, int(windows_.size()));
  windows_.insert(windows_.begin() + index, w);
  if (active_ < 0) {
    active_ = index;
  } else if (active_ >= index) {
    ++active_;
  }
  if (state_ == sessionState::open) emitToListeners(apitypes::WindowCreated{w->id_, w->label_});
}

}  // namespace internal::session
