// The fan-out of server events to the streams that may take them.
#include <mutex>

#include "internal/server/streams/stream.h"

namespace internal::server {

// Lists are keyed by the stream's address and hold weak pointers, so being listed does not keep a
// stream alive. Assigning over an existing key keeps a repeated add to one entry and replaces a
// stale pointer if the address is reused.
void streamInterests::add(const StreamPtr& s) {
  std::lock_guard l(mu_);
  every_.insert_or_assign(s.get(), s);
}

void streamInterests::remove(const Stream* s) {
  std::lock_guard l(mu_);
  every_.erase(s);
  scoped_.erase(s);
  all_.erase(s);
  // Sessions are not tracked per stream, so each list is visited. Lists left empty are erased, as
  // in removeSession.
  for (auto it = bySession_.begin(); it != bySession_.end();) {
    it->second.erase(s);
    it = it->second.empty() ? bySession_.erase(it) : std::next(it);
  }
}

// Keeps all_ a subset of scoped_: scope all is in both, session only in scoped_, none in neither.
// Going from all to session therefore only leaves all_.
void streamInterests::setScope(const StreamPtr& s, Scope scope) {
  std::lock_guard l(mu_);
  if (scope == Scope::none) {
    scoped_.erase(s.get());
  } else {
    scoped_.insert_or_assign(s.get(), s);
  }
  if (scope == Scope::all) {
    all_.insert_or_assign(s.get(), s);
  } else {
    all_.erase(s.get());
  }
}

void streamInterests::addSession(const SessionID& id, const StreamPtr& s) {
  std::lock_guard l(mu_);
  bySession_[id].insert_or_assign(s.get(), s);
}

void streamInterests::removeSession(const SessionID& id, const Stream* s) {
  std::lock_guard l(mu_);
  auto it = bySession_.find(id);
  if (it == bySession_.end()) return;
  it->second.erase(s);
  if (it->second.empty()) bySession_.erase(it);
}

// Counts entries, including those of streams that have expired but were not removed yet.
size_t streamInterests::sessionFollowers(const SessionID& id) {
  std::lock_guard l(mu_);
  auto it = bySession_.find(id);
  return it == bySession_.end() ? 0 : it->second.size();
}

// The caller holds mu_. Expired streams are passed over, and the strong pointers put in out keep
// the others alive after mu_ is released.
void streamInterests::append(const members& m, std::vector<StreamPtr>& out, const members* skip) {
  for (const auto& [key, weak] : m) {
    if (skip && skip->contains(key)) continue;
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
}

void streamInterests::collect(const apitypes::Event& ev, std::vector<StreamPtr>& out) {
  std::lock_guard l(mu_);
  // The lists that stand for the filter's columns (acceptEventLocked): a
  // scope, and for events of one session the streams with an entry for it.
  auto withSession = [&](const members& scope, const SessionID& id) {
    append(scope, out);
    // Skipping members of scope keeps each stream to one copy: with A in both lists and B only in
    // the session's, out gets A, then B.
    if (auto it = bySession_.find(id); it != bySession_.end()) append(it->second, out, &scope);
  };
  std::visit(
      [&]<class T>(const T& e) {
        if constexpr (std::is_same_v<T, apitypes::SessionCreated> || std::is_same_v<T, apitypes::SessionMoved> ||
                      std::is_same_v<T, apitypes::TailscaleStatusChanged>) {
          append(scoped_, out);
        } else if constexpr (std::is_same_v<T, apitypes::SessionDestroyed>) {
          // Every stream with an entry for the session drops it, whatever it takes.
          withSession(scoped_, e.SessionID);
        } else if constexpr (std::is_same_v<T, apitypes::SessionEvent>) {
          // Block events reach a stream of session scope only if it has an entry for that session.
          // A SessionEvent with no inner event is treated as a non-block one.
          const bool block = e.Event && std::holds_alternative<apitypes::BlockEvent>(*e.Event);
          withSession(block ? all_ : scoped_, e.SessionID);
        } else if constexpr (std::is_same_v<T, apitypes::KeymapChanged> || std::is_same_v<T, apitypes::HostsChanged>) {
          append(every_, out);
        } else if constexpr (std::is_same_v<T, apitypes::ClientScriptEventsDropped>) {
          withSession(all_, e.SessionID);
        } else {
          append(all_, out);
        }
      },
      ev);
}

// Streams are dispatched to after collect has released the index's mutex, because a stream's own
// mutex may be held while the index is updated. The list is a member reused between events, so
// calls must not overlap.
void StreamServer::fanOut(const apitypes::Event& ev, wireEvent& wire) {
  interests_->collect(ev, fanOutTo_);
  for (const StreamPtr& s : fanOutTo_) s->dispatchEvent(ev, wire);
  // Drops the strong pointers, which would otherwise keep closed streams alive until the next
  // event.
  fanOutTo_.clear();
}

}  // namespace internal::server
