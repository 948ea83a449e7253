/*
 * Encodes an event once, then hands it with its bytes to the subscribers of a listener set.
 * emitEvent drives the path: encodeEvent marshals without a lock, falling back to
 * replaceOversizedEvent and describeDroppedEvent for a long encoding, and listenerSet::emit then
 * runs the subscribers under mu. Subscriptions of either kind go through addEntry, whose remove
 * functions hold the shared state only weakly. The thread-local delivering marks a thread that is
 * inside a subscriber or close function, and the calls that such code must not make check it
 * before they lock.
 */
#include "internal/server/requests/events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/jsonscan/jsonscan.h"

namespace internal::server {

namespace apitypes = sdk::apitypes;
namespace jsonscan = internal::jsonscan;

namespace {

// The set whose subscribers this thread is running, if any: a subscriber that
// emits or changes subscriptions would deadlock on the set's mu, or reorder
// delivery if the lock allowed it.
thread_local const void* delivering = nullptr;

// The check looks only for a non-null marker, so a subscriber of one set that emits on another set
// aborts too. Callers run it before taking mu, since a check after the lock would never be reached
// by a thread that already holds it.
void checkNotDelivering(const char* what) {
#ifndef NDEBUG
  if (delivering != nullptr) {
    std::fprintf(stderr,
                 "server events: a subscriber called %s while it was receiving an event; subscribers run under "
                 "the listener set's lock and must not emit events or change subscriptions\n",
                 what);
    std::abort();
  }
#else
  (void)what;
#endif
}

// Restores the earlier marker instead of null, so a delivery nested inside another leaves the
// outer one still marked, also when a subscriber throws.
struct deliveringScope {
  explicit deliveringScope(const void* set) : prev(delivering) { delivering = set; }
  ~deliveringScope() { delivering = prev; }
  const void* prev;
};

}  // namespace

// ---------------------------------------------------------------- listener set

listenerSet::listenerSet() : state_(std::make_shared<state>()) {}

RemoveFunc listenerSet::add(base::Chan<apitypes::Event> queue) {
  return addEntry([queue](const apitypes::Event& ev, wireEvent&) { (void)queue.TrySend(ev); },
                  [queue] { queue.Close(); });
}

RemoveFunc listenerSet::addFunc(ListenerFunc emit, CloseFunc close) {
  if (!close) close = [] {};
  return addEntry(std::move(emit), std::move(close));
}

RemoveFunc listenerSet::addEntry(ListenerFunc emit, CloseFunc close) {
  checkNotDelivering("a subscribe");
  std::unique_lock lock(state_->mu);
  if (state_->closed) {
    // Unlocking first lets this close function use the set again; those run by listenerSet::close
    // have mu held.
    lock.unlock();
    if (close) close();
    return [] {};
  }
  base::Uuid key = base::NewV4();
  state_->entries.emplace_back(key, listenerEntry{std::move(emit), std::move(close)});
  lock.unlock();
  std::weak_ptr<state> weak = state_;
  return [weak, key] {
    checkNotDelivering("a remove function");
    // st is declared before the guard, so mu is released before what may be the last reference to
    // the state that contains it.
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard g(st->mu);
    auto& entries = st->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    // Reached on a second call, or after close has cleared the entries.
    if (it == entries.end()) return;
    // Order does not matter, so the last entry fills the hole.
    if (it != entries.end() - 1) *it = std::move(entries.back());
    // Removing A from [A, B, C] leaves [C, B]. If the entry is already last, the move is skipped
    // and this pop alone removes it.
    entries.pop_back();
  };
}

void listenerSet::emit(const apitypes::Event& event, EventBytes encoded, base::Error err) {
  checkNotDelivering("an emit");
  std::lock_guard g(state_->mu);
  // The record must be refilled before the loop, because the subscribers share this one object. A
  // failed encoding arrives here as null bytes with err set, and delivery still goes ahead.
  state_->wire.reset(std::move(encoded), std::move(err));
  deliveringScope scope(state_.get());
  for (auto& [key, entry] : state_->entries) {
    if (entry.emit) entry.emit(event, state_->wire);
  }
}

void listenerSet::close() {
  checkNotDelivering("a close");
  std::lock_guard g(state_->mu);
  if (state_->closed) return;
  // Set under mu, so an addEntry that was waiting for the lock finds the set closed and runs its
  // own close function instead of adding an entry nobody would end.
  state_->closed = true;
  deliveringScope scope(state_.get());
  for (auto& [key, entry] : state_->entries) {
    if (entry.close) entry.close();
  }
  state_->entries.clear();
  // The last event's buffers need not live as long as the set.
  state_->wire.reset(nullptr, {});
}

void listenerSet::awaitEmits() {
  checkNotDelivering("awaitEmits");
  // Taking the lock is the whole wait, as emit holds mu for its entire fan-out. An emit that
  // starts later is not held back.
  std::lock_guard g(state_->mu);
}

size_t listenerSet::size() {
  std::lock_guard g(state_->mu);
  return state_->entries.size();
}

// ---------------------------------------------------------------- encoding and emission

base::Result<std::string> marshalEvent(const apitypes::Event& event) { return apitypes::JSONEvent(event).MarshalJSON(); }

std::pair<EventBytes, base::Error> encodeEvent(const base::Logger& log, const MarshalEventFunc& marshal,
                                               const apitypes::Event& event) {
  auto encoded = marshal(event);
  if (!encoded) return {nullptr, encoded.error()};
  // The limit is inclusive: 1,048,522 bytes go out unchanged, 1,048,523 are replaced.
  if (encoded->size() <= kMaxEventBytes) {
    // Queues count an encoding's length; what they hold should not be twice that.
    encoded->shrink_to_fit();
    return {std::make_shared<const std::string>(std::move(*encoded)), {}};
  }
  return replaceOversizedEvent(log, marshal, *encoded);
}

std::pair<EventBytes, base::Error> replaceOversizedEvent(const base::Logger& log, const MarshalEventFunc& marshal,
                                                         std::string_view encoding) {
  apitypes::EventDropped dropped = describeDroppedEvent(encoding);
  log.Warn("dropped an event too large to send, sending event_dropped instead", {"event_type", dropped.EventType},
           {"session_id", dropped.SessionID.IsZero() ? std::string() : dropped.SessionID.String()},
           {"block_id", dropped.BlockID.IsZero() ? std::string() : dropped.BlockID.String()},
           {"creator_name", dropped.CreatorName}, {"block_event_name", dropped.BlockEventName},
           {"size", dropped.Size}, {"limit", static_cast<int64_t>(kMaxEventBytes)});
  // dropped is moved from only now, after the log call has read its fields.
  auto encoded = marshal(apitypes::Event(std::move(dropped)));
  if (!encoded) return {nullptr, encoded.error()};
  return {std::make_shared<const std::string>(std::move(*encoded)), {}};
}

namespace {

// The decoded string of a raw value; empty when it is not a string.
std::string stringOf(std::string_view raw) {
  auto s = jsonscan::StringValue(raw);
  return s ? std::move(*s) : std::string();
}

}  // namespace

// Descends up to three levels, from envelope to session event to block event, and returns what it
// has at the first level it cannot scan. Size is set first so that it holds on each early return.
// For a block event, EventType goes from "session_event" to "block_event" on the way down.
apitypes::EventDropped describeDroppedEvent(std::string_view encoding) {
  apitypes::EventDropped d;
  d.Size = static_cast<int64_t>(encoding.size());

  jsonscan::TopLevelField top[] = {{.Name = "type"}, {.Name = "payload"}};
  if (!jsonscan::TopLevelFields(encoding, top)) return d;
  d.EventType = stringOf(top[0].Value);
  if (d.EventType != "session_event") return d;

  jsonscan::TopLevelField outer[] = {{.Name = "session_id"}, {.Name = "event"}};
  // A missing payload does not fail the scan above; it leaves an empty Value, which fails here
  // with the type already kept.
  if (!jsonscan::TopLevelFields(top[1].Value, outer)) return d;
  if (auto id = jsonscan::StringValue(outer[0].Value)) {
    if (auto parsed = apitypes::ParseSessionID(*id)) d.SessionID = *parsed;
  }

  jsonscan::TopLevelField inner[] = {{.Name = "type"}, {.Name = "payload"}};
  if (!jsonscan::TopLevelFields(outer[1].Value, inner)) return d;
  // Assigned only when it is a string, so a null inner type leaves "session_event" in place, where
  // stringOf would have cleared it.
  if (auto type = jsonscan::StringValue(inner[0].Value)) d.EventType = std::move(*type);
  if (d.EventType != "block_event") return d;

  jsonscan::TopLevelField block[] = {{.Name = "block_id"}, {.Name = "creator_name"}, {.Name = "name"}};
  if (!jsonscan::TopLevelFields(inner[1].Value, block)) return d;
  if (auto id = jsonscan::StringValue(block[0].Value)) {
    if (auto parsed = apitypes::ParseBlockID(*id)) d.BlockID = *parsed;
  }
  d.CreatorName = stringOf(block[1].Value);
  d.BlockEventName = stringOf(block[2].Value);
  return d;
}

// With concurrent callers, delivery order is the order in which they get mu, not the order in
// which they began encoding. An encoding error goes to the subscribers, not back to the caller.
void emitEvent(const base::Logger& log, const MarshalEventFunc& marshal, listenerSet& set,
               const apitypes::Event& event) {
  auto [encoded, err] = encodeEvent(log, marshal, event);
  set.emit(event, std::move(encoded), std::move(err));
}

RemoveFunc Listen(listenerSet& set, std::function<void(const apitypes::Event&)> fn) {
  return set.addFunc([fn = std::move(fn)](const apitypes::Event& ev, wireEvent&) { fn(ev); });
}

RemoveFunc EventListener(listenerSet& set, base::Chan<apitypes::Event> queue) { return set.add(std::move(queue)); }

}  // namespace internal::server
