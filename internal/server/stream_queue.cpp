// The event queue of a stream and the pump of its connection: encoded
// events, shared with every other client, queued under a cap on their
// payload bytes and handed to the transport in order with their sequence
// numbers.
#include <mutex>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/antithesis/antithesis.h"
#include "internal/server/stream.h"
#include "sdk/block/followers.h"

namespace internal::server {
namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Marker kBacklogExceeded = antithesis::Reachable("a client's event queue exceeds its cap");

std::string_view envelopeName(const apitypes::Event& ev) {
  if (std::holds_alternative<apitypes::SessionEvent>(ev)) return "session_event";
  if (const auto* u = std::get_if<apitypes::UnknownEvent>(&ev)) return u->Type;
  // The variant's index picks the row, so the table has to follow the order of the variant's
  // alternatives.
  return apitypes::EventTypes()[ev.index()].Name;
}

}  // namespace

std::pair<EventBytes, base::Error> StreamServer::encodeEvent(const apitypes::Event& ev) const {
  return ::internal::server::encodeEvent(config_.log, config_.marshal, ev);
}

void StreamServer::emitEvent(const apitypes::Event& ev) {
  ::internal::server::emitEvent(config_.log, config_.marshal, *config_.listeners, ev);
}

// Picks the bytes for this client: the shared encoding at the current revision, or a translation
// for an older one. The caller holds mu_, which guards revision_.
base::Result<EventBytes> Stream::eventPayloadLocked(wireEvent& wire) {
  if (wire.err()) return base::Unexpected(wire.err());
  if (revision_ < server_.currentRevision()) {
    // A type newer than the client's revision has no translation to give.
    const std::string name = wire.location().name;
    if (!name.empty() && !server_.history().Exists(revision_, name)) {
      return base::Unexpected(base::Errorf("{}: {} is newer than revision {}", compat::ErrMessageDoesNotExist, name,
                                           revision_.value()));
    }
    return wire.payloadAt(server_.history(), revision_);
  }
  return wire.encoded();
}

// Returns true only when the event was queued. The first failure sticks: it sets eventQueueError_,
// closes eventQueueFailed_, and every later event is refused until a new subscription resets both.
// payload may be null only together with encodingErr, which returns before the payload is read.
bool Stream::queueEventLocked(const EventBytes& payload, const base::Error& encodingErr,
                              std::optional<queueOverflow>& overflow) {
  if (eventQueueError_) return false;
  if (encodingErr) {
    eventQueueError_ = base::Errorf("encoding control event: {}", encodingErr);
    eventQueueFailed_.Close();
    return false;
  }
  const size_t total = eventQueueBytes_ + payload->size();
  // A total equal to the cap still fits. If the cap were 100 with 60 bytes queued, a payload of 40
  // would go in and one of 41 would fail the queue.
  if (total <= kEventQueueCap) {
    // A number is taken only for an event that is queued, so refused events leave no gap in the
    // sequence.
    const uint64_t seq = ++lastEventSequence_;
    eventQueue_.push_back(queuedEvent{seq, payload, server_.clock().Monotonic()});
    eventQueueBytes_ = total;
    (void)eventWake_.TrySend(true);
    return true;
  }
  eventQueueError_ = base::MakeError<eventBacklogError>();
  eventQueueFailed_.Close();
  queueOverflow o;
  // Both figures include the event that did not fit: with three events waiting, count is 4. If the
  // queue was empty, one payload alone passed the cap and there is no oldest age to measure.
  o.bytes = total;
  o.count = eventQueue_.size() + 1;
  if (!eventQueue_.empty()) o.oldestAge = server_.clock().Since(eventQueue_.front().enqueuedAt);
  kBacklogExceeded.Hit([&] {
    return antithesis::DetailMap{{"queued_bytes", static_cast<int64_t>(o.bytes)},
                                 {"queued_count", static_cast<int64_t>(o.count)}};
  });
  overflow = o;
  return false;
}

void Stream::logOverflow(const queueOverflow& o) const {
  server_.config().log.Warn("control event backlog exceeded", base::Field("client_id", ID().String()),
                            base::Field("queued_bytes", static_cast<int64_t>(o.bytes)),
                            base::Field("queued_count", static_cast<int64_t>(o.count)),
                            base::Field("oldest_event_age", o.oldestAge));
}

Stream::subscription Stream::subscribeEvents() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  // A newer connection ends the older one's pump.
  if (hasEventSubscriber_ && !eventQueueError_) eventQueueFailed_.Close();
  if (eventSubscriptionDone_) eventSubscriptionDone_->Close();
  eventSubscriptionDone_.emplace();
  // The number tells subscriptions apart. A pump or unsubscribe call that carries an older number
  // finds that it is no longer current.
  const uint64_t number = ++eventSubscription_;
  // Each subscription numbers its events from 1 again, and whatever the previous one had not sent
  // is dropped below.
  lastEventSequence_ = 0;
  hasEventSubscriber_ = true;
  if (!following_) following_ = sdk::block::FollowEvents();
  eventQueue_ = {};
  eventQueueBytes_ = 0;
  // Room for one token is enough: it only says that something arrived, and nextEvent() looks at
  // the queue itself after waking. The new channel and signal also keep leftovers of the old
  // subscription away from this one.
  eventWake_ = base::Chan<bool>(1);
  eventQueueFailed_ = base::Signal();
  eventQueueError_ = {};
  // A weak pointer, so an unsubscribe function that is kept around does not keep the stream alive.
  std::weak_ptr<Stream> weak = shared_from_this();
  auto unsubscribe = [weak, number] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->mu_);
    // If subscription 1 was replaced by 2, the late unsubscribe of 1 stops here and leaves the
    // queue of 2 alone. A second call for the same subscription stops here too.
    if (self->eventSubscription_ != number || !self->hasEventSubscriber_) return;
    self->hasEventSubscriber_ = false;
    self->following_.reset();
    if (self->eventSubscriptionDone_) self->eventSubscriptionDone_->Close();
    self->eventSubscriptionDone_.reset();
    self->eventQueue_ = {};
    self->eventQueueBytes_ = 0;
    self->eventWake_ = base::Chan<bool>(1);
    self->eventQueueFailed_ = base::Signal();
    self->eventQueueError_ = {};
  };
  return subscription{number, eventQueueFailed_, std::move(unsubscribe), true};
}

// Waits for the next event of one subscription. The state is checked under mu_ and the wait
// happens outside it, so senders can queue meanwhile; an event queued between the two leaves its
// token in wake and is not missed.
base::Result<Stream::nextResult> Stream::nextEvent(const base::Context& ctx, uint64_t subscription) {
  for (;;) {
    base::Chan<bool> wake{0};
    base::Signal failed;
    {
      std::lock_guard l(mu_);
      if (!hasEventSubscriber_ || eventSubscription_ != subscription) return base::Unexpected(base::ErrCanceled);
      // Checked before the queue, so once the queue has failed the events still waiting in it are
      // not delivered.
      if (eventQueueError_) return base::Unexpected(eventQueueError_);
      if (!eventQueue_.empty()) {
        queuedEvent ev = std::move(eventQueue_.front());
        eventQueue_.pop_front();
        eventQueueBytes_ -= ev.payload->size();
        if (eventQueue_.empty()) eventQueue_ = {};  // gives back its storage
        return nextResult{ev.seq, std::move(ev.payload)};
      }
      wake = eventWake_;
      failed = eventQueueFailed_;
    }
    // The result is the position in this list. A wake or a failure only loops back, since the
    // checks under mu_ decide what it meant.
    switch (base::WaitAny({ctx_, ctx, wake.Readable(), failed})) {
      case 0:
        return base::Unexpected(base::ErrCanceled);
      case 1:
        return base::Unexpected(ctx.Err());
      case 2:
        (void)wake.TryRecv();
        break;
      default:
        break;
    }
  }
}

// Subscribes at once, so events can queue before the returned function runs. On a closed stream
// the function is empty and the caller must test it before calling.
std::function<base::Error()> Stream::SubscribeEvents(const base::Context& ctx, EventSendFunc send) {
  // The subscription is made under mu_ here; after that only the returned
  // function, run once on one task, touches sub.
  auto sub = std::make_shared<subscription>(subscribeEvents());
  if (!sub->ok) return {};
  return [self = shared_from_this(), ctx, send = std::move(send), sub]() -> base::Error {
    // Room for one result lets the pump leave its error and end even when nobody reads it any
    // more.
    base::Chan<base::Error> result(1);
    // The pump owns what it touches: this returns without waiting for it,
    // and it ends at its next step once its subscription is no longer
    // current.
    base::Go("stream-pump", [self, ctx, send, result, number = sub->number] {
      for (;;) {
        auto next = self->nextEvent(ctx, number);
        if (!next) {
          (void)result.TrySend(next.error());
          return;
        }
        // One send at a time keeps the events in sequence order. A send under way can outlast the
        // outer function, so send must own what it uses.
        if (base::Error err = send(next->seq, next->payload)) {
          (void)result.TrySend(err);
          return;
        }
      }
    });
    base::Error out;
    switch (base::WaitAny({self->ctx_, ctx, sub->failed, result.Readable()})) {
      case 0:
        out = base::ErrCanceled;
        break;
      case 1:
        out = ctx.Err();
        break;
      case 2: {
        std::lock_guard l(self->mu_);
        // The signal closes for a queue failure or for a newer subscription. If 3 was replaced by
        // 4, the stored error belongs to 4, so this run reports none.
        out = self->eventSubscription_ == sub->number ? self->eventQueueError_ : base::Error();
        break;
      }
      default: {
        auto got = result.TryRecv();
        out = got ? *got : base::Error();
        break;
      }
    }
    // Has to follow the read of eventQueueError_ above, because unsubscribing clears it.
    sub->unsubscribe();
    return out;
  };
}

// The number of the last event queued, not the last one sent; 0 when the current subscription has
// queued none.
uint64_t Stream::LastEventSequence() const {
  std::lock_guard l(mu_);
  return lastEventSequence_;
}

// Sends an event to this client alone and returns a signal that closes when the subscription it
// was queued on ends. Encoding happens before mu_ is taken. An event over the size limit, or
// unknown to the client's revision, is refused without harming the queue.
base::Result<base::SignalView> Stream::sendEventOnConn(const apitypes::Event& ev) {
  auto encoded = server_.config().marshal(ev);
  EventBytes bytes;
  base::Error encodingErr;
  if (encoded) {
    if (encoded->size() > kMaxEventBytes) {
      return base::Unexpected(base::Errorf("{}: {} bytes, limit is {}", ErrEventTooLarge, encoded->size(),
                                           kMaxEventBytes));
    }
    bytes = std::make_shared<const std::string>(std::move(*encoded));
  } else {
    encodingErr = encoded.error();
  }
  wireEvent wire(bytes, encodingErr);
  std::optional<queueOverflow> overflow;
  bool queued = false;
  base::SignalView done;
  {
    std::unique_lock l(mu_);
    if (closed_) return base::Unexpected(ErrStreamClosed);
    if (!hasEventSubscriber_) return base::Unexpected(ErrConnectionNotReceiving);
    auto payload = eventPayloadLocked(wire);
    if (!payload && base::Is(payload.error(), compat::ErrMessageDoesNotExist)) {
      // Copied while mu_ is still held, because the message is built after the unlock.
      const auto rev = revision_;
      l.unlock();
      return base::Unexpected(base::Errorf("{}: the client uses API revision {}, which has no {} event",
                                           ErrClientTooOld, rev.value(), envelopeName(ev)));
    }
    if (payload) {
      queued = queueEventLocked(*payload, {}, overflow);
    } else {
      // Any other payload error goes through the queue on purpose of its effect: it fails the
      // subscription, and the pump ends with it.
      queued = queueEventLocked(nullptr, payload.error(), overflow);
    }
    if (eventSubscriptionDone_) done = *eventSubscriptionDone_;
  }
  // Logged once mu_ is released, so the logger does not hold up the stream.
  if (overflow) logOverflow(*overflow);
  // Tested before queued so the caller learns the encoding error itself; a failed translation or a
  // full queue gives ErrEventQueueFailed.
  if (encodingErr) return base::Unexpected(base::Errorf("encoding control event: {}", encodingErr));
  if (queued) return done;
  return base::Unexpected(ErrEventQueueFailed);
}

}  // namespace internal::server
