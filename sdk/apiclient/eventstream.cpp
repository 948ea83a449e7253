#include "sdk/apiclient/eventstream.h"

#include "internal/jsonscan/jsonscan.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/errors.h"

namespace sdk::apiclient {

namespace {

// The session ID in member name of obj: a string that parses and is not zero.
std::optional<apitypes::SessionID> sessionIn(std::string_view obj, std::string_view name) {
  auto text = internal::jsonscan::TopLevelString(obj, name);
  if (!text) return std::nullopt;
  auto id = apitypes::ParseSessionID(*text);
  if (!id || id->IsZero()) return std::nullopt;
  return *id;
}

struct Envelope {
  std::string Type;
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&Envelope::Type, "type"), field(&Envelope::Payload, "payload"))
};

}  // namespace

base::Result<std::unique_ptr<EventStream>> OpenEventStream(const base::Context& ctx,
                                                           std::shared_ptr<ControlClient> control,
                                                           const EventScope& scope) {
  auto es = std::make_unique<EventStream>(control, scope.AllSessions);
  auto listed = SessionAttachAll(ctx, *control, scope.ServerEvents ? apitypes::kEventScopeAll
                                                                   : apitypes::kEventScopeSession);
  if (!listed) return base::Unexpected(base::Errorf("subscribing to events: {}", listed.error()));
  if (scope.AllSessions) {
    for (const auto& s : *listed) JOV_CHECK_ERR(es->follow(ctx, s.SessionID));
  } else {
    for (const auto& id : scope.Sessions) {
      auto r = es->Attach(ctx, id);
      if (!r) return base::Unexpected(r.error());
    }
  }
  return es;
}

bool EventStream::has(apitypes::SessionID id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(id.String());
}

base::Error EventStream::follow(const base::Context& ctx, apitypes::SessionID id) {
  if (has(id)) return {};
  auto r = Attach(ctx, id);
  if (r || base::Is(r.error(), ErrSessionGone)) return {};
  return base::Errorf("attaching session {}: {}", id.String(), r.error());
}

base::Result<apitypes::SessionAttachOutput> EventStream::Attach(const base::Context& ctx, apitypes::SessionID id) {
  auto r = SessionAttach(ctx, *control_, id);
  if (r) AddSession(id);
  return r;
}

base::Error EventStream::Detach(const base::Context& ctx, apitypes::SessionID id) {
  bool was = RemoveSession(id);
  base::Error err = SessionDetach(ctx, *control_, id);
  if (err && was) AddSession(id);
  return err;
}

void EventStream::AddSession(apitypes::SessionID id) {
  std::lock_guard lock(mu_);
  sessions_.insert(id.String());
}

bool EventStream::RemoveSession(apitypes::SessionID id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id.String()) > 0;
}

std::vector<apitypes::SessionID> EventStream::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<apitypes::SessionID> out;
  for (const auto& s : sessions_) out.push_back(*apitypes::ParseSessionID(s));
  return out;
}

base::Result<Event> EventStream::Next(const base::Context& ctx) {
  for (;;) {
    JOV_ASSIGN_OR_RETURN(auto msg, control_->ReadEvent(ctx));
    Envelope env;
    if (base::json::Unmarshal(msg.Payload.text, env) || env.Type.empty()) {
      return base::Unexpected(base::Errorf("decoding event sequence {}: not an event", msg.Seq));
    }
    Event ev{std::move(msg.Payload), msg.Seq, env.Type, {}};
    if (env.Type == "session_event") {
      auto id = sessionIn(env.Payload.text, "session_id");
      if (!id || !has(*id)) continue;
      ev.SessionID = *id;
      return ev;
    }
    if (env.Type == "session_created") {
      auto session = internal::jsonscan::TopLevelValue(env.Payload.text, "session");
      auto id = session ? sessionIn(*session, "session_id") : std::nullopt;
      if (id) {
        ev.SessionID = *id;
        if (all_) {
          // The attach is not cut short by the caller's context: a followed
          // session must not be half attached.
          JOV_CHECK_ERR(follow(base::WithoutCancel(ctx), *id));
        }
      }
      return ev;
    }
    if (env.Type == "session_destroyed") {
      if (auto id = sessionIn(env.Payload.text, "session_id")) {
        ev.SessionID = *id;
        RemoveSession(*id);
      }
      return ev;
    }
    return ev;
  }
}

}  // namespace sdk::apiclient
