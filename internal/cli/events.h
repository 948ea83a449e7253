// Following the server's events on a control connection: the loop that
// takes each queued event frame, decodes it and hands it on, and the wording
// of how such a stream ended.
//
//   base::Error err = readEvents(ctx, *control, subscribe, [&](const sdk::apitypes::Event& ev,
//                                                              std::string_view raw) { ... });
//   return classifyEventStreamError(err);
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"
#include "sdk/apitypes/events.h"

namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient

namespace internal::cli {

// Subscribes the control client to events (session.attach or attach_all);
// called once, before the first event is read.
using eventSubscribe = std::function<base::Error(const base::Context&, sdk::apiclient::ControlClient&)>;
// One decoded event and the raw event object {type, payload} it came from.
using eventHandler = std::function<base::Error(const sdk::apitypes::Event&, std::string_view raw)>;

// Subscribes, then hands every queued event to handler in arrival order.
// Never returns none: the handler's error ("processing event sequence %d:
// %w"), the subscribe error ("subscribing to events: %w"), a decoding error
// ("decoding event sequence %d: %w"), a frame that is no event, or the
// queue's end (the cancellation or the connection's end) unchanged. Frames
// queued before the end are still handed out.
base::Error readEvents(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                       const eventSubscribe& subscribe, const eventHandler& handler);

// The typed event, or an UnknownEvent for an envelope whose payload does not
// fit its known record.
base::Result<sdk::apitypes::Event> decodeStreamEvent(std::string_view raw);

// The server closed the control connection and gave a reason.
class streamClosedError : public base::ErrorNode {
 public:
  streamClosedError(std::string reason, base::Error err) : reason_(std::move(reason)), err_(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  base::Error err_;
};

// How an event stream ended, with its exit status: an interrupt unchanged
// (130), the server closing or going away 4, anything else 1.
base::Error classifyEventStreamError(base::Error err);

}  // namespace internal::cli
