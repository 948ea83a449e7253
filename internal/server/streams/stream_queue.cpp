// The event queue of a stream and the pump of its connection: encoded
// events, shared with every other client, queued under a cap on their
// payload bytes and handed to the transport in order with their sequence
// numbers.
#include <mutex>

#include "base/sync/parked.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/antithesis/antithesis.h"
#include "internal/server/streams/stream.h"
#include "sdk/block/followers.h"

namespace internal::server {
namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Marker kBacklogExceeded = antithesis::Reachable("a client's event queue exceeds its cap");

std::string_view envelopeName(const apitypes::Event& ev) {
  if (std::holds_alternative<apitypes::SessionEvent>(ev)) return "session_event";
  if (const auto* u = std::get_if<apitypes::UnknownEvent>(&ev)) return u->Type;
  return apitypes::EventTypes()[ev.index()].Name;
}

}  // namespace

std::pair<EventBytes, base::Error> StreamServer::encodeEvent(const apitypes::Event& ev) const {
  return ::internal::server::encodeEvent(config_.log, config_.marshal, ev);
}

void StreamServer::emitEvent(const apitypes::Event& ev) {
  ::internal::server::emitEvent(config_.log, config_.marshal, *config_.listeners, ev);
}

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

bool Stream::queueEventLocked(const EventBytes& payload, const base::Error& encodingErr,
                              std::optional<queueOverflow>& overflow) {
  if (eventQueueError_) return false;
  if (encodingErr) {
    eventQueueError_ = base::Errorf("encoding control event: {}", encodingErr);
    eventQueueFailed_.Close();
    return false;
  }
  const size_t total = eventQueueBytes_ + payload->size();
  if (total <= kEventQueueCap) {
    const uint64_t seq = ++lastEventSequence_;
    eventQueue_.push_back(queuedEvent{seq, payload, server_.clock().Monotonic()});
    eventQueueBytes_ = total;
    (void)eventWake_.TrySend(true);
    return true;
  }
  eventQueueError_ = base::MakeError<eventBacklogError>();
  eventQueueFailed_.Close();
  queueOverflow o;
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
  const uint64_t number = ++eventSubscription_;
  lastEventSequence_ = 0;
  hasEventSubscriber_ = true;
  if (!following_) following_ = sdk::block::FollowEvents();
  eventQueue_ = {};
  eventQueueBytes_ = 0;
  eventWake_ = base::Chan<bool>(1);
  eventQueueFailed_ = base::Signal();
  eventQueueError_ = {};
  std::weak_ptr<Stream> weak = shared_from_this();
  auto unsubscribe = [weak, number] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->mu_);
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
  return subscription{number, eventQueueFailed_, eventWake_, std::move(unsubscribe), true};
}

bool Stream::pumpEvents(const base::Context& ctx, subscription& sub, const EventSendFunc& send, base::Error& out,
                        std::optional<base::Waitable>& blocked) {
  // Sends ev; false when the pump stops here, ev kept when for want of room.
  auto sendOne = [&](queuedEvent& ev) {
    base::Error err = send(ev.seq, ev.payload);
    if (!err) return true;
    if (const auto* nr = base::As<base::NotReadyError>(err)) {
      blocked = nr->Ready;
      sub.held = std::move(ev);
      return false;
    }
    out = err;
    return false;
  };
  for (;;) {
    if (ctx_.IsDone()) {
      out = base::ErrCanceled;
      return false;
    }
    if (ctx.IsDone()) {
      out = ctx.Err();
      return false;
    }
    // Taken before the queue is looked at: an event queued after the look
    // raises it again, and with it the next run.
    (void)sub.wake.TryRecv();
    queuedEvent ev;
    {
      std::lock_guard l(mu_);
      // Replaced by a newer subscription: this pump ends quietly.
      if (!hasEventSubscriber_ || eventSubscription_ != sub.number) return false;
      if (eventQueueError_) {
        out = eventQueueError_;
        return false;
      }
      if (sub.held) {
        ev = std::move(*sub.held);
        sub.held.reset();
      } else if (eventQueue_.empty()) {
        return true;
      } else {
        ev = std::move(eventQueue_.front());
        eventQueue_.pop_front();
        eventQueueBytes_ -= ev.payload->size();
      }
    }
    if (!sendOne(ev)) return false;
  }
}

std::function<base::Error()> Stream::SubscribeEvents(const base::Context& ctx, EventSendFunc send) {
  EventPumpStart start = StartEvents(ctx, std::move(send));
  if (!start) return {};
  return [start = std::move(start)]() -> base::Error {
    base::Chan<base::Error> result(1);
    start([result](base::Error err) { (void)result.TrySend(std::move(err)); });
    auto got = result.Recv(base::Background());
    return got ? *got : base::Error();
  };
}

namespace {

// The end of one pump, reported once by whichever comes first: the pump's
// own end, or its subscription failing or its stream closing while the
// pump may be held up in a send to a client that does not read (the pump
// then ends at its next step, quietly).
struct pumpEnd {
  std::mutex mu;
  bool reported = false;
  base::AfterFuncHandle onFailed, onClosed;  // set under mu
  std::function<void()> unsubscribe;
  std::function<void(base::Error)> ended;

  void report(base::Error err) {
    std::function<void(base::Error)> fn;
    {
      std::lock_guard l(mu);
      if (reported) return;
      reported = true;
      (void)onFailed.Stop();
      (void)onClosed.Stop();
      fn = std::move(ended);
    }
    unsubscribe();
    fn(std::move(err));
  }
};

// The pump between its runs: parked until an event is queued or, while
// the connection has no room for the next one, until it has.
struct pumpRun : std::enable_shared_from_this<pumpRun> {
  std::shared_ptr<pumpEnd> end;
  std::vector<base::Waitable> events;  // what starts a run
  std::vector<base::Waitable> ends;    // what ends the pump whatever it waits for
  std::function<bool(base::Error& out, std::optional<base::Waitable>& blocked)> step;
  base::Error out;
  std::optional<base::Waitable> blocked;

  void park() {
    base::GoWhenReady(
        "stream-pump", events, [r = shared_from_this()] { return r->step(r->out, r->blocked); },
        [r = shared_from_this()] { r->stopped(); });
  }
  void stopped() {
    if (!blocked) return end->report(std::move(out));
    std::vector<base::Waitable> room = ends;
    room.push_back(std::move(*blocked));
    blocked.reset();
    base::GoWhenReady("stream-pump", std::move(room), [] { return false; }, [r = shared_from_this()] {
      if (r->step(r->out, r->blocked)) return r->park();
      r->stopped();
    });
  }
};

}  // namespace

Stream::EventPumpStart Stream::StartEvents(const base::Context& ctx, EventSendFunc send) {
  // The subscription is made under mu_ here; after that only the pump, one
  // run at a time, touches the queue for it.
  auto sub = std::make_shared<subscription>(subscribeEvents());
  if (!sub->ok) return {};
  return [self = shared_from_this(), ctx, send = std::move(send), sub](std::function<void(base::Error)> ended) {
    auto end = std::make_shared<pumpEnd>();
    end->unsubscribe = sub->unsubscribe;
    end->ended = std::move(ended);
    {
      std::lock_guard l(end->mu);
      end->onFailed = base::AfterFunc(sub->failed, [self, end, number = sub->number] {
        base::Error err;
        {
          std::lock_guard g(self->mu_);
          if (self->eventSubscription_ == number) err = self->eventQueueError_;
        }
        end->report(std::move(err));
      });
      end->onClosed = base::AfterFunc(self->ctx_.Done(), [end] { end->report(base::ErrCanceled); });
    }
    auto run = std::make_shared<pumpRun>();
    run->end = end;
    run->events = {self->ctx_, ctx, sub->wake.Readable(), sub->failed};
    run->ends = {self->ctx_, ctx, sub->failed};
    run->step = [self, ctx, send, sub](base::Error& out, std::optional<base::Waitable>& blocked) {
      return self->pumpEvents(ctx, *sub, send, out, blocked);
    };
    run->park();
  };
}

uint64_t Stream::LastEventSequence() const {
  std::lock_guard l(mu_);
  return lastEventSequence_;
}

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
      const auto rev = revision_;
      l.unlock();
      return base::Unexpected(base::Errorf("{}: the client uses API revision {}, which has no {} event",
                                           ErrClientTooOld, rev.value(), envelopeName(ev)));
    }
    if (payload) {
      queued = queueEventLocked(*payload, {}, overflow);
    } else {
      queued = queueEventLocked(nullptr, payload.error(), overflow);
    }
    if (eventSubscriptionDone_) done = *eventSubscriptionDone_;
  }
  if (overflow) logOverflow(*overflow);
  if (encodingErr) return base::Unexpected(base::Errorf("encoding control event: {}", encodingErr));
  if (queued) return done;
  return base::Unexpected(ErrEventQueueFailed);
}

}  // namespace internal::server
