/*
 * Follows a control connection's events until something fails, then says how the stream ended.
 * readEvents subscribes first if asked, then decodes frame after frame and passes them to the
 * handler; its only way out is an error. That error goes to classifyEventStreamError, which picks
 * the wording and the exit status. A payload that does not fit its record need not end the loop,
 * as decodeStreamEvent can fall back to an unknown event.
 */
#include "internal/cli/events.h"

#include "base/text/format.h"
#include "internal/cli/errors.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/termtext/termtext.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {

namespace {

// The envelope of an event whose payload does not fit its record.
struct eventsLooseEnvelope {
  std::string Type;
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&eventsLooseEnvelope::Type, "type"), field(&eventsLooseEnvelope::Payload, "payload"))
};

std::string eventsCleanAll(std::string_view text) { return termtext::Clean(text, static_cast<int>(text.size())); }

}  // namespace

base::Error readEvents(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                       const eventSubscribe& subscribe, const eventHandler& handler) {
  if (subscribe) {
    if (base::Error err = subscribe(ctx, control)) return base::Errorf("subscribing to events: {}", err);
  }
  for (;;) {
    auto frame = control.ReadEvent(ctx);
    if (!frame) return frame.error();
    if (frame->Type != sdk::apitypes::kTypeEvent) {
      return base::Errorf("reading events: unexpected stream frame type {}", base::Quote(frame->Type));
    }
    auto ev = decodeStreamEvent(frame->Payload.text);
    if (!ev) return base::Errorf("decoding event sequence {}: {}", frame->Seq, ev.error());
    if (base::Error err = handler(*ev, frame->Payload.text)) {
      return base::Errorf("processing event sequence {}: {}", frame->Seq, err);
    }
  }
}

base::Result<sdk::apitypes::Event> decodeStreamEvent(std::string_view raw) {
  auto ev = sdk::apitypes::DecodeEvent(raw);
  if (ev) return ev;
  eventsLooseEnvelope loose;
  // Unmarshal returns an error, so the negation means success. Without a type there is nothing to
  // name the event by, and the first decoding error is returned instead.
  if (!base::json::Unmarshal(raw, loose) && !loose.Type.empty()) {
    return sdk::apitypes::Event(sdk::apitypes::UnknownEvent{loose.Type, loose.Payload});
  }
  return ev;
}

std::string streamClosedError::message() const {
  std::string msg = "server closed the event stream: " + eventsCleanAll(reason_);
  // Searches the reason as received; just the printed copy is cleaned.
  if (reason_.find("backlog") != std::string::npos) msg += " (more than 8 MiB of events were waiting to be read)";
  return msg;
}

base::Error classifyEventStreamError(base::Error err) {
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled)) return err;
  // Status 1 gives way to a status the error already carries.
  if (!base::Is(err, sdk::apiclient::ErrControlClosed)) return withExitStatus(1, std::move(err));
  if (const auto* closed = base::As<sdk::apiclient::WebSocketCloseError>(err); closed && !closed->Reason.empty()) {
    // Copied because closed points into err, which is moved in the next statement.
    std::string reason = closed->Reason;
    return withExitStatus(4, base::MakeError<streamClosedError>(std::move(reason), std::move(err)));
  }
  // Over an ssh route the end may be the route's, not the server's.
  if (auto lost = server::lifecycle::LostSSHConnection(err)) {
    return withExitStatus(4, base::Errorf("server went away: {}", lost));
  }
  return withExitStatus(4, base::Errorf("server went away: {}", err));
}

}  // namespace internal::cli
