// The attachment methods of a control connection: session.attach,
// session.attach_all and session.detach.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/listedsession.h"
#include "sdk/apitypes/view.h"

namespace sdk::apitypes {

// Which events a connection subscribes to with session.attach_all.
inline constexpr std::string_view kEventScopeAll = "all";
inline constexpr std::string_view kEventScopeSession = "session";

// The member has the same name as its type, so the type is written with its full path; the bare
// name would change meaning inside the struct.
struct SessionAttachInput {
  ::sdk::apitypes::SessionID SessionID;
  // The defaulted comparison picks up a new member by itself, but the JSON field list does not: a
  // member must be added there to be read and written.
  bool operator==(const SessionAttachInput&) const = default;
  JOV_JSON_FIELDS(field(&SessionAttachInput::SessionID, "session_id", "The session to attach the connection to."))
};

struct SessionAttachOutput {
  ::sdk::apitypes::ClientID ClientID;
  SessionView View;
  bool operator==(const SessionAttachOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionAttachOutput::ClientID, "client_id", "The connection's own client ID."),
                  field(&SessionAttachOutput::View, "view", "The session's view when it was attached."))
};

struct SessionAttachAllInput {
  // A plain string, so decoding accepts other text too; a missing member leaves it empty, which
  // equals neither constant.
  std::string EventScope;  // kEventScopeAll or kEventScopeSession
  bool operator==(const SessionAttachAllInput&) const = default;
  JOV_JSON_FIELDS(field(&SessionAttachAllInput::EventScope, "event_scope",
                        "\"session\" for every session's events except block events; \"all\" adds block events "
                        "and client events."))
};

// Also sent inside the session.bootstrap reply as attach_all, so a change to this record alters
// both messages.
struct SessionAttachAllOutput {
  std::vector<ListedSession> Sessions;
  bool operator==(const SessionAttachAllOutput&) const = default;
  // Has no omitempty, so the list is written even when the server has no sessions.
  JOV_JSON_FIELDS(field(&SessionAttachAllOutput::Sessions, "sessions",
                        "Every session on the server at that moment, in the server's order."))
};

struct SessionDetachInput {
  ::sdk::apitypes::SessionID SessionID;
  bool operator==(const SessionDetachInput&) const = default;
  JOV_JSON_FIELDS(field(&SessionDetachInput::SessionID, "session_id", "The session to detach from."))
};

}  // namespace sdk::apitypes
