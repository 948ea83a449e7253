// session.bootstrap: everything a freshly connected client needs to start
// drawing, in one request: the event scope, its client ID, the server's
// status, every session, the views of the sessions it attaches and data
// tickets for the blocks it will show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/listedsession.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/view.h"

namespace sdk::apitypes {

// The most ticket kinds one bootstrap may ask for.
inline constexpr size_t kMaxBootstrapDataTicketKinds = 8;

// SessionBootstrapDataTicketKind names the blocks to issue data tickets for.
struct SessionBootstrapDataTicketKind {
  std::string CreatorName;
  data::Ref DataRefID;
  std::string Subprotocol;

  bool operator==(const SessionBootstrapDataTicketKind&) const = default;

  JOV_JSON_FIELDS(
      field(&SessionBootstrapDataTicketKind::CreatorName, "creator_name",
            "Issue tickets for the blocks this creator made, such as the terminal creator's name."),
      field(&SessionBootstrapDataTicketKind::DataRefID, "data_ref_id",
            "Which of each block's data sources the ticket opens, such as terminal."),
      field(&SessionBootstrapDataTicketKind::Subprotocol, "subprotocol", omitempty,
            "When set, each ticket works only on a data connection that uses this subprotocol."))
};

struct SessionBootstrapInput {
  std::string EventScope;  // kEventScopeAll or kEventScopeSession
  ::sdk::apitypes::SessionID PreferredSessionID;
  // Absent (or null) lets the server choose one session; present, even
  // empty, attaches exactly these.
  std::optional<std::vector<SessionID>> AttachSessionIDs;
  std::vector<SessionBootstrapDataTicketKind> DataTickets;

  bool operator==(const SessionBootstrapInput&) const = default;

  JOV_JSON_FIELDS(
      field(&SessionBootstrapInput::EventScope, "event_scope",
            "Which events the connection receives, as for session.attach_all: \"session\" or \"all\"."),
      field(&SessionBootstrapInput::PreferredSessionID, "preferred_session_id", omitzero,
            "The session to attach if it exists; otherwise the server attaches the first session it can. Ignored "
            "when attach_session_ids is present."),
      field(&SessionBootstrapInput::AttachSessionIDs, "attach_session_ids", omitempty,
            "The sessions to attach, in order. Left out to let the server choose one; an empty list attaches "
            "none. IDs of sessions that don't exist, and repeated IDs, are skipped."),
      field(&SessionBootstrapInput::DataTickets, "data_tickets", omitempty,
            "The kinds of block to issue data tickets for, at most 8."))
};

// SessionBootstrapAttachedSession is one attached session and its view,
// read after the connection began receiving the session's events: apply the
// view, then the events whose seq is higher than the response's.
struct SessionBootstrapAttachedSession {
  ListedSession Session;
  SessionView View;

  bool operator==(const SessionBootstrapAttachedSession&) const = default;

  JOV_JSON_FIELDS(field(&SessionBootstrapAttachedSession::Session, "session", "The session's entry in attach_all."),
                  field(&SessionBootstrapAttachedSession::View, "view", "The session's view when it was attached."))
};

// SessionBootstrapSelectedSession is the session the server chose.
struct SessionBootstrapSelectedSession {
  ListedSession Session;
  SessionView View;

  bool operator==(const SessionBootstrapSelectedSession&) const = default;

  JOV_JSON_FIELDS(field(&SessionBootstrapSelectedSession::Session, "session", "The session's entry in attach_all."),
                  field(&SessionBootstrapSelectedSession::View, "view", "The session's view when it was attached."))
};

// SessionBootstrapDataTicket is the ticket data.connect would give for one
// block and kind.
struct SessionBootstrapDataTicket {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  data::Ref DataRefID;
  std::string Subprotocol;
  data::Secret Ticket;
  uint32_t ExpiresInMillis = 0;

  bool operator==(const SessionBootstrapDataTicket&) const = default;

  JOV_JSON_FIELDS(
      field(&SessionBootstrapDataTicket::SessionID, "session_id", "The session that holds the block."),
      field(&SessionBootstrapDataTicket::BlockID, "block_id", "The block."),
      field(&SessionBootstrapDataTicket::DataRefID, "data_ref_id", "Which of the block's data sources it opens."),
      field(&SessionBootstrapDataTicket::Subprotocol, "subprotocol", omitempty,
            "The subprotocol the data connection must use. Left out when any will do."),
      field(&SessionBootstrapDataTicket::Ticket, "ticket",
            "The ticket to present when opening the data connection. It can be used once."),
      field(&SessionBootstrapDataTicket::ExpiresInMillis, "expires_in_ms",
            "Milliseconds until the ticket stops being accepted."))
};

struct SessionBootstrapOutput {
  ::sdk::apitypes::ClientID ClientID;
  ServerStatusOutput ServerStatus;
  SessionAttachAllOutput AttachAll;
  // Unset (written null) when attach_session_ids was given or no session
  // could be attached.
  std::optional<SessionBootstrapSelectedSession> SelectedSession;
  std::vector<SessionBootstrapAttachedSession> AttachedSessions;
  std::vector<SessionBootstrapDataTicket> DataTickets;

  bool operator==(const SessionBootstrapOutput&) const = default;

  JOV_JSON_FIELDS(
      field(&SessionBootstrapOutput::ClientID, "client_id",
            "The connection's own client ID, as session.attach returns it."),
      field(&SessionBootstrapOutput::ServerStatus, "server_status",
            "What server.status returns, counting the sessions in attach_all."),
      field(&SessionBootstrapOutput::AttachAll, "attach_all",
            "Every session on the server when the connection began receiving events, in the server's order."),
      field(&SessionBootstrapOutput::SelectedSession, "selected_session",
            "The session the server chose and attached; null when attach_session_ids was given or no session "
            "could be attached."),
      field(&SessionBootstrapOutput::AttachedSessions, "attached_sessions", omitempty,
            "The sessions attached from attach_session_ids, in the order asked for."),
      field(&SessionBootstrapOutput::DataTickets, "data_tickets", omitempty,
            "One ticket per matching block and kind, in view order: windows in order, layers from back to front, "
            "blocks in layout order."))
};

}  // namespace sdk::apitypes
