/*
 * Remembers for each principal which blocks had focus lately and steps back through them on
 * request. The caller's key, taken from the client in the context or from an action caller,
 * selects a history. Its reverse walks from newest to oldest and calls back into Sessions, which
 * moves the focus for real. A history stays locked during that walk, so other calls on it wait
 * until focus and list agree again.
 */
#include "internal/client/client.h"
#include "internal/server/registry/sessions.h"

namespace internal::server {
namespace {

namespace identity = ::internal::server::identity;

// These errors mean that the recorded place is gone, which makes the walk go on to an older visit;
// other errors end it.
bool closedOrGone(const base::Error& err) {
  return base::Is(err, session::ErrBlockNotFound) || base::Is(err, session::ErrPlacementChanged) ||
         base::Is(err, session::ErrSessionClosing);
}

// Gives an empty key when the principal does not convert, and callers then record or return
// nothing.
std::string keyOfCaller(const ::sdk::block::action::Caller& caller) {
  auto p = identity::FromAPI(caller.Principal);
  if (!p) return {};
  return p->Key();
}

}  // namespace

// A zero ID switches its condition off, and the remaining ones must all hold. With SessionID S and
// NotWindowID W, a place matches if it is in S but outside W.
bool focusFilter::matches(const focusPlace& p) const {
  return (SessionID.IsZero() || SessionID == p.session) && (NotSessionID.IsZero() || NotSessionID != p.session) &&
         (WindowID.IsZero() || WindowID == p.window) && (NotWindowID.IsZero() || NotWindowID != p.window);
}

void focusHistory::record(const focusPlace& p) {
  if (p.block.IsZero()) return;
  std::lock_guard lock(mu_);
  pushLocked(p);
}

// Expects mu_ to be held. Keeps one visit per block, with sequence numbers rising from front to
// back: pushing A onto A1 B2 gives B2 A3. Pushing the newest block again only updates its place
// and keeps its number.
void focusHistory::pushLocked(const focusPlace& p) {
  if (visits_.capacity() < kFocusHistoryLimit) visits_.reserve(kFocusHistoryLimit);
  if (!visits_.empty() && visits_.back().place.block == p.block) {
    visits_.back().place = p;
    return;
  }
  auto same = std::find_if(visits_.begin(), visits_.end(), [&](const focusVisit& v) { return v.place.block == p.block; });
  if (same != visits_.end()) {
    // Removing the block's earlier visit already makes room, so the oldest visit is dropped only
    // when a new block meets a full list.
    visits_.erase(same);
  } else if (visits_.size() >= kFocusHistoryLimit) {
    visits_.erase(visits_.begin());
  }
  visits_.push_back(focusVisit{++next_, p});
}

std::vector<session::FocusPlace> focusHistory::recent(const SessionID& s) const {
  std::lock_guard lock(mu_);
  std::vector<session::FocusPlace> out;
  for (auto it = visits_.rbegin(); it != visits_.rend(); ++it) {
    if (it->place.session == s) out.push_back(session::FocusPlace{it->place.window, it->place.block});
  }
  return out;
}

std::vector<focusVisit> focusHistory::visits() const {
  std::lock_guard lock(mu_);
  return visits_;
}

// Finds the newest earlier visit that passes the filter and can still take focus. A nonzero cursor
// admits only visits numbered below it: A1 B2 C3 with cursor 2 leaves A1. An empty result means
// there was none; an error from resolve leaves the list as it was.
base::Result<focusHistory::reverseResult> focusHistory::reverse(const resolveFunc& resolve, uint64_t cursor,
                                                              const focusFilter& filter) {
  std::lock_guard lock(mu_);
  if (visits_.empty()) return reverseResult{};
  focusPlace current = visits_.back().place;
  // Walk a copy: pushing reorders the list.
  std::vector<focusVisit> walk(visits_.begin(), visits_.end() - 1);
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    if (cursor != 0 && it->seq >= cursor) continue;
    if (!filter.matches(it->place)) continue;
    // resolve really moves the focus, so the cursor and the filter have to reject a visit before
    // this call.
    auto r = resolve(it->place);
    if (!r) return base::Unexpected(r.error());
    if (!r->ok) continue;
    bool sameSession = r->after.session == current.session;
    // Focus was already there, so the step would change nothing visible; look further back.
    if (sameSession && r->before == r->after) continue;
    // Pushing the place just left before the new one makes it the next to return to: A1 B2 C3 with
    // focus on C becomes A1 C3 B4. In another session, before is that session's own old focus and
    // not where the caller was, so it is not recorded.
    if (sameSession && !r->before.block.IsZero()) pushLocked(r->before);
    pushLocked(r->after);
    // The number is the one the visit had before the push, 2 in that example, so using it as the
    // cursor continues with older visits.
    return reverseResult{it->seq, r->after, true};
  }
  return reverseResult{};
}

// Callers without an identity get no history, since they would all share one. The shared pointer
// stays usable after the map's lock is released.
std::shared_ptr<focusHistory> focusHistories::forKey(const std::string& key) {
  if (key.empty() || key == "anonymous") return nullptr;
  std::lock_guard lock(mu_);
  auto& h = byPrincipal_[key];
  if (!h) h = std::make_shared<focusHistory>();
  return h;
}

void Sessions::recordFocus(const std::string& key, const focusPlace& place) {
  if (auto h = focus_.forKey(key)) h->record(place);
}

std::vector<session::FocusPlace> Sessions::recentFocus(const std::string& key, const SessionID& s) {
  if (auto h = focus_.forKey(key)) return h->recent(s);
  return {};
}

void Sessions::RecordFocus(const ::sdk::block::action::Caller& caller, const SessionID& s,
                           const session::FocusPlace& place) {
  std::string key = keyOfCaller(caller);
  if (key.empty()) return;
  recordFocus(key, focusPlace{s, place.WindowID, place.BlockID});
}

std::vector<session::FocusPlace> Sessions::RecentFocus(const ::sdk::block::action::Caller& caller,
                                                       const SessionID& s) {
  std::string key = keyOfCaller(caller);
  if (key.empty()) return {};
  return recentFocus(key, s);
}

std::vector<session::FocusPlace> Sessions::recentFocusFor(const base::Context& ctx, const SessionID& s) {
  auto c = ::internal::client::FromContext(ctx);
  if (!c) return {};
  return recentFocus(c->Principal().Key(), s);
}

void Sessions::recordFocusAfter(const base::Context& ctx, session::Session& s) {
  auto c = ::internal::client::FromContext(ctx);
  if (!c) return;
  // If nothing has focus the block ID is zero, and record drops the place.
  session::FocusPlace p = s.FocusedPlace();
  recordFocus(c->Principal().Key(), focusPlace{s.ID(), p.WindowID, p.BlockID});
}

// Moves focus to a recorded place and reports the focus before and after. A vanished session or
// block comes back with ok false and no error.
base::Result<focusHistory::resolved> Sessions::focusRecordedPlace(const focusPlace& place) {
  auto [s, ok] = Lookup(place.session);
  if (!ok) return focusHistory::resolved{};
  session::FocusPlace b = s->FocusedPlace();
  focusHistory::resolved out;
  out.before = focusPlace{s->ID(), b.WindowID, b.BlockID};
  if (auto r = s->FocusBlock(place.block); !r) {
    if (closedOrGone(r.error())) return focusHistory::resolved{};
    return base::Unexpected(r.error());
  }
  // Read the place back from the session, because the window stored with the visit may be out of
  // date.
  session::FocusPlace a = s->FocusedPlace();
  out.after = focusPlace{s->ID(), a.WindowID, a.BlockID};
  out.ok = true;
  return out;
}

base::Result<apitypes::FocusHistoryReverseOutput> Sessions::reverseFocus(const base::Context& ctx,
                                                                         const apitypes::FocusHistoryReverseInput& in) {
  auto c = ::internal::client::FromContext(ctx);
  if (!c) return apitypes::FocusHistoryReverseOutput{};
  auto h = focus_.forKey(c->Principal().Key());
  if (!h) return apitypes::FocusHistoryReverseOutput{};
  focusFilter filter{in.SessionID, in.NotSessionID, in.WindowID, in.NotWindowID};
  auto r = h->reverse([this](const focusPlace& p) { return focusRecordedPlace(p); }, in.Cursor, filter);
  if (!r) return base::Unexpected(r.error());
  if (!r->reversed) return apitypes::FocusHistoryReverseOutput{};
  return apitypes::FocusHistoryReverseOutput{true, r->seq, r->place.session, r->place.window, r->place.block};
}

}  // namespace internal::server
