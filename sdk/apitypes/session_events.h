// Payload records of the session events. A session event always travels
// inside the server event session_event, whose wrapper names the session
// (sdk/apitypes/events.h), so no payload repeats the session's ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace sdk::apitypes {

// active_window_changed
struct ActiveWindowChanged {
  ::sdk::apitypes::WindowID WindowID;

  bool operator==(const ActiveWindowChanged&) const = default;

  // A zero ID is left out and means that no window is active. A reader must clear its active
  // window when the member is missing, not keep the previous one.
  JOV_JSON_FIELDS(field(&ActiveWindowChanged::WindowID, "window_id", omitzero,
                        "The new active window. Left out when the session has no windows."))
};

// block_closed
struct BlockClosed {
  ::sdk::apitypes::BlockID BlockID;
  // Set, in this process only, when the block left for another session
  // rather than closing: for this session's clients it is gone either way,
  // but the saver must keep its row and state for the session it goes to.
  // Not on the wire and not part of equality.
  bool HandedOver = false;

  // Written by hand because a defaulted comparison would include HandedOver. Two records for the
  // same block are equal even if one has HandedOver true and the other false. A new member that
  // should count in equality has to be added here.
  bool operator==(const BlockClosed& o) const { return BlockID == o.BlockID; }

  // HandedOver has no entry, which is what keeps it in this process: a fresh record filled from
  // JSON has it false, whatever the sender had set.
  JOV_JSON_FIELDS(field(&BlockClosed::BlockID, "block_id", "The block that closed."))
};

// block_created
struct BlockCreated {
  ::sdk::apitypes::BlockID BlockID;

  bool operator==(const BlockCreated&) const = default;

  // Label, creator, placement and owner aren't sent. SessionBlockInfo is the record that carries
  // them.
  JOV_JSON_FIELDS(field(&BlockCreated::BlockID, "block_id", "The new block's ID."))
};

// block_event: one of the events a block's creator lists, passed on with its
// fields as the block sent them.
struct BlockEvent {
  ::sdk::apitypes::BlockID BlockID;
  std::string CreatorName;
  std::string Name;
  // Raw JSON because the block's creator sets the shape. CreatorName and Name together say how to
  // read it, as two creators may use the same event name for different fields.
  base::json::Raw Payload;

  bool operator==(const BlockEvent&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockEvent::BlockID, "block_id", "The block that sent the event."),
      field(&BlockEvent::CreatorName, "creator_name", omitempty,
            "The creator that made the block, such as com.brindlewharf.terminal."),
      field(&BlockEvent::Name, "name", "The event's name, as the creator lists it, such as bell."),
      field(&BlockEvent::Payload, "payload", omitempty,
            "The event's fields, in the shape the creator lists for it. Left out when the event has none."))
};

// block_owner_changed
struct BlockOwnerChanged {
  ::sdk::apitypes::BlockID BlockID;
  // ClientID means the type here because this struct has no member of that name. Records with a
  // ClientID member have to write ::sdk::apitypes::ClientID, since the member hides the type.
  ClientID Owner;
  // Read it together with Owner, where a zero ID means no owner. Both set is a change from one
  // client to another, Owner alone is a block that had no owner, and Previous alone is a block
  // that was given up or lost.
  ClientID Previous;
  // Ownership can be updated from Owner alone. The reason only explains the change, so a value the
  // reader doesn't know costs it nothing.
  BlockOwnerReason Reason;

  bool operator==(const BlockOwnerChanged&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockOwnerChanged::BlockID, "block_id", "The block whose owner changed."),
      field(&BlockOwnerChanged::Owner, "owner", omitzero,
            "The client that owns the block now. Left out when the block no longer has an owner."),
      field(&BlockOwnerChanged::Previous, "previous", omitzero,
            "The client that owned the block before. Left out when the block had no owner."),
      field(&BlockOwnerChanged::Reason, "reason", omitempty,
            "Why the owner changed: 'create' (the new owner created the block), 'take' or 'request' (the new "
            "owner called session.own_block with that mode), 'disown' (the previous owner called "
            "session.disown_block), 'lost' (the previous owner's connection dropped), 'disconnect' (the previous "
            "owner detached from the session), or 'restore' (the owner reconnected and got the block back). "
            "Ignore a value you don't know."))
};

// client_connected
struct ClientConnected {
  ::sdk::apitypes::ClientID ClientID;
  ::sdk::apitypes::Principal Principal;
  // The time of attaching to this session, not of connecting to the server, so a client attached
  // to two sessions can have a different time in each.
  base::Time ConnectedAt;

  bool operator==(const ClientConnected&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientConnected::ClientID, "client_id", "The client that attached."),
      field(&ClientConnected::Principal, "principal",
            "Who the client is, as the server identified it when it accepted the connection."),
      field(&ClientConnected::ConnectedAt, "connected_at",
            "When the client attached to the session, as an RFC 3339 timestamp."))
};

// client_connection_changed
struct ClientConnectionChanged {
  ::sdk::apitypes::ClientID ClientID;
  ::sdk::apitypes::Principal Principal;
  // A lost connection is not a departure: the client still counts as attached, and
  // client_disconnected is the event that says it detached. Removing a client when it is lost
  // would drop one that may come back.
  ClientConnectionState ConnectionState;
  // Has to be cleared when the state returns to connected. omitempty looks at this member and not
  // at ConnectionState, so a leftover time would be sent along with connected.
  std::optional<base::Time> ConnectionLostAt;

  bool operator==(const ClientConnectionChanged&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientConnectionChanged::ClientID, "client_id", "The client whose connection changed."),
      field(&ClientConnectionChanged::Principal, "principal",
            "Who the client is, the same as in its client_connected event."),
      field(&ClientConnectionChanged::ConnectionState, "connection_state",
            "Either connected, if the connection came back, or lost, if it dropped. Treat a value you don't know "
            "as connected."),
      field(&ClientConnectionChanged::ConnectionLostAt, "connection_lost_at", omitempty,
            "When the server noticed the connection drop, as an RFC 3339 timestamp. Set only while "
            "connection_state is lost."))
};

// client_disconnected
struct ClientDisconnected {
  ::sdk::apitypes::ClientID ClientID;
  ::sdk::apitypes::Principal Principal;

  bool operator==(const ClientDisconnected&) const = default;

  // The principal is repeated so that a receiver that didn't see client_connected can still tell
  // who left.
  JOV_JSON_FIELDS(
      field(&ClientDisconnected::ClientID, "client_id", "The client that detached."),
      field(&ClientDisconnected::Principal, "principal",
            "Who the client was, the same as in its client_connected event."))
};

// creator_changed: no fields; written as {} and read from any object.
struct CreatorChanged {
  // With no members, any two of these records are equal, so a comparison can't tell one change
  // from another.
  bool operator==(const CreatorChanged&) const = default;

  JOV_JSON_FIELDS()
};

// session_label_changed
struct SessionLabelChanged {
  ::sdk::apitypes::Label Label;

  bool operator==(const SessionLabelChanged&) const = default;

  // The label is written in every case, and removing a label sends the default one. A reader can
  // show the value as it is and needs no fallback of its own.
  JOV_JSON_FIELDS(field(&SessionLabelChanged::Label, "label",
                        "The session's new label. When the label was removed, this is the default label the "
                        "session went back to."))
};

// session_view_changed
struct SessionViewChanged {
  // The method results report a revision too. A client whose call returned 12 and that then
  // receives 12 here is being told about the revision it already knows.
  uint64_t Revision = 0;

  bool operator==(const SessionViewChanged&) const = default;

  JOV_JSON_FIELDS(field(&SessionViewChanged::Revision, "revision", "The session's revision after the change."))
};

// window_closed
struct WindowClosed {
  ::sdk::apitypes::WindowID WindowID;

  bool operator==(const WindowClosed&) const = default;

  JOV_JSON_FIELDS(field(&WindowClosed::WindowID, "window_id", "The window that closed."))
};

// window_created
struct WindowCreated {
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::Label Label;

  bool operator==(const WindowCreated&) const = default;

  // ID and label are enough to list the window. The record doesn't say where it stands among the
  // other windows or whether it is active, and active_window_changed covers the latter.
  JOV_JSON_FIELDS(field(&WindowCreated::WindowID, "window_id", "The new window's ID."),
                  field(&WindowCreated::Label, "label", "The new window's label."))
};

// window_label_changed
struct WindowLabelChanged {
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::Label Label;

  bool operator==(const WindowLabelChanged&) const = default;

  // As with session_label_changed, a removed label arrives as the default text, so an empty string
  // is not the sign of a removal.
  JOV_JSON_FIELDS(field(&WindowLabelChanged::WindowID, "window_id", "The window whose label changed."),
                  field(&WindowLabelChanged::Label, "label",
                        "The window's new label. When the label was removed, this is the default label the window "
                        "went back to."))
};

}  // namespace sdk::apitypes
