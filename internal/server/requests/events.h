// internal/server/requests: what comes in and what goes out. Requests are
// dispatched (dispatch.cpp), repeated ones answered once (idempotency.h),
// performed for other clients (perform.cpp) or run for the configuration
// script (invoker.h); the actions bindings can name are in actions.h, the
// permission methods' backends in permissions.h. This header is the events
// the server sends.
//
// Server events: every event is encoded once and handed, with that encoding,
// to every subscriber of one listener set; clients below the newest API
// revision get a translation that is made once per chain of changes and
// shared by every client that needs it.
//
//   listenerSet set;
//   auto remove = set.addFunc([](const apitypes::Event& ev, wireEvent& wire) {
//     auto bytes = wire.payloadAt(registry, revision);   // shared, immutable
//     ...                                               // queue *bytes by reference
//   });
//   emitEvent(log, marshalEvent, set, apitypes::HostsChanged{hash});
//
// Lifetimes: a subscriber may keep what payloadAt gave it (the encoding, a
// translation) for as long as it likes: those buffers are made per emit and
// never changed. The wireEvent record itself is reused by the next emit, so
// a subscriber reads it only during its call.
//
// Locks, in the order they may be taken (the debug-build rank checker of
// base/sync/rwmutex.h asserts it): the session registry's write lock, then a
// listener set's mu, then a client stream's mu, then a wireEvent's mu.
// Subscribers run under the set's mu: they must not block, emit, subscribe
// or unsubscribe; a debug build aborts with a clear message when one does.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/rwmutex.h"
#include "sdk/apitypes/events.h"
#include "sdk/compat/registry.h"

namespace internal::server {

// The longest event encoding, and the longest translation of one, that
// clients receive: a control message holds at most 1,048,576 bytes, and the
// envelope around the event takes the rest.
inline constexpr size_t kMaxEventBytes = 1048522;

// Ranks of the locks named above. The registry's write lock ranks below the
// listener set's.
inline constexpr base::LockRank kListenerSetRank{70, "listenerSet.mu"};
inline constexpr base::LockRank kStreamRank{80, "Stream.mu"};
inline constexpr base::LockRank kWireEventRank{90, "wireEvent.mu"};

// Encoded event bytes: shared, and never changed once made.
using EventBytes = std::shared_ptr<const std::string>;

// Where a raw JSON value lies in an encoding; end is exclusive.
struct span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const span&) const = default;
};

// One translation of an event, kept for every client whose revision maps to
// the same chain of changes. A failure is kept too, and not tried again.
struct eventTranslation {
  const sdk::compat::Chain* chain = nullptr;  // compared by identity
  EventBytes payload;
  base::Error err;
};

// wireEvent carries one encoded event through a fan-out. Safe to use from
// several threads at once.
class wireEvent {
 public:
  wireEvent() = default;
  // A record of one encoding alone, such as a stream's own event.
  explicit wireEvent(EventBytes encoded, base::Error err = {});
  wireEvent(const wireEvent&) = delete;
  wireEvent& operator=(const wireEvent&) = delete;

  // Starts the record over for the next event. The translations' storage
  // stays allocated; the buffers they held are released, not reused.
  void reset(EventBytes encoded, base::Error err);

  // The encoding: the event envelope, or its event_dropped replacement.
  const EventBytes& encoded() const { return encoded_; }
  const base::Error& err() const { return err_; }

  // The encoding that a client at revision receives: the encoding itself
  // when nothing about the event changed after that revision, else the
  // translation for the revision's chain. Fails with the encoding error,
  // with a kept translation failure, or with ErrMessageDoesNotExist (wrapped)
  // when the translation is longer than kMaxEventBytes.
  base::Result<EventBytes> payloadAt(const sdk::compat::Registry& registry, sdk::compat::Revision revision);

  // What locate found, for tests: the translation name and the two spans.
  struct Location {
    std::string name;
    span typ;
    span body;
  };
  Location location();
  // How many translations this record holds now.
  size_t translationCount();

 private:
  void locate();  // mu_ held
  eventTranslation translate(const sdk::compat::Registry& registry, sdk::compat::Revision revision,
                             const sdk::compat::Chain* chain);  // mu_ held

  EventBytes encoded_;
  base::Error err_;
  base::Mutex mu_{kWireEventRank};
  bool located_ = false;
  std::string name_;
  span typ_;
  span body_;
  std::vector<eventTranslation> translations_;
  // The chain of each revision asked about during this emit, so the
  // registry's index is searched once per revision rather than per client.
  struct knownChain {
    const sdk::compat::Registry* registry;
    sdk::compat::Revision revision;
    const sdk::compat::Chain* chain;
  };
  std::vector<knownChain> chains_;
};

// The raw values of the top-level members "type" and "payload" of an
// object; ok only when both are present.
struct envelope {
  std::string_view type;
  std::string_view payload;
  bool ok = false;
};
envelope envelopeFields(std::string_view bytes);

// The text of a raw JSON string value, escapes decoded; ok only for a string.
std::pair<std::string, bool> typeName(std::string_view raw);

// ---------------------------------------------------------------- listener set

using ListenerFunc = std::function<void(const sdk::apitypes::Event&, wireEvent&)>;
using CloseFunc = std::function<void()>;
// Ends one subscription; calling it again does nothing. It does not run the
// subscription's close function.
using RemoveFunc = std::function<void()>;

// listenerSet: the subscribers of the server's events. Remove functions may
// outlive the set.
class listenerSet {
 public:
  listenerSet();
  listenerSet(const listenerSet&) = delete;
  listenerSet& operator=(const listenerSet&) = delete;

  // Subscribes a queue: each event is put in without waiting, and dropped
  // for this subscriber when the queue is full; the queue is closed when the
  // set closes.
  RemoveFunc add(base::Chan<sdk::apitypes::Event> queue);
  // Subscribes a function; close (may be empty) runs when the set closes.
  RemoveFunc addFunc(ListenerFunc emit, CloseFunc close = {});
  // The common path of both. On a closed set, close runs at once.
  RemoveFunc addEntry(ListenerFunc emit, CloseFunc close);
  // Hands the event and its encoding to every subscriber, under mu.
  void emit(const sdk::apitypes::Event& event, EventBytes encoded, base::Error err);
  // Ends every subscription, running their close functions. Idempotent.
  void close();
  // Returns once no emit is under way: a subscriber that stopped taking
  // events by other means hears nothing more after it.
  void awaitEmits();

  // The number of subscriptions, for tests.
  size_t size();

 private:
  struct listenerEntry {
    ListenerFunc emit;
    CloseFunc close;
  };
  struct state {
    base::Mutex mu{kListenerSetRank};
    bool closed = false;
    // By subscription key; a list, since every emit walks it and
    // subscriptions change rarely.
    std::vector<std::pair<base::Uuid, listenerEntry>> entries;
    wireEvent wire;
  };
  std::shared_ptr<state> state_;
};

// ---------------------------------------------------------------- encoding and emission

// marshalEvent is the server's encoding of one event: the JSONEvent envelope.
using MarshalEventFunc = std::function<base::Result<std::string>(const sdk::apitypes::Event&)>;
base::Result<std::string> marshalEvent(const sdk::apitypes::Event& event);

// The bytes subscribers get for an event: its encoding, or that of its
// event_dropped replacement when the encoding is longer than kMaxEventBytes.
std::pair<EventBytes, base::Error> encodeEvent(const base::Logger& log, const MarshalEventFunc& marshal,
                                               const sdk::apitypes::Event& event);
// Logs the oversized encoding and gives the encoding of its event_dropped.
std::pair<EventBytes, base::Error> replaceOversizedEvent(const base::Logger& log, const MarshalEventFunc& marshal,
                                                         std::string_view encoding);
// What can be read out of an encoding without decoding it: its type (the
// inner type of a session event), session, block, creator and block event
// names, and its size. Members that cannot be read stay empty or zero.
sdk::apitypes::EventDropped describeDroppedEvent(std::string_view encoding);

// Encodes the event outside any lock and hands it to every subscriber. The
// subscribers see the event value as emitted, also when its encoding was
// replaced.
void emitEvent(const base::Logger& log, const MarshalEventFunc& marshal, listenerSet& set,
               const sdk::apitypes::Event& event);
// Subscribes a function that gets every event value; nothing runs when the
// set closes.
RemoveFunc Listen(listenerSet& set, std::function<void(const sdk::apitypes::Event&)> fn);
// Subscribes a queue, as add does.
RemoveFunc EventListener(listenerSet& set, base::Chan<sdk::apitypes::Event> queue);

}  // namespace internal::server
