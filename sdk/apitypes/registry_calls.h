// The records of the session registry's methods under the names clients call
// them by, with those of session.transfer_window and block.event, which the
// server declares for itself. Same rules as every API record (see client.h).
#pragma once

#include <cstdint>
#include <optional>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/registry.h"

namespace sdk::apitypes {

using SessionCreateInput = CreateSessionInput;
using SessionCreateOutput = CreateSessionOutput;
using SessionListOutput = ListSessionsOutput;
using SessionMoveInput = MoveSessionInput;
using SessionDestroyInput = DestroySessionInput;

struct SessionTransferWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::SessionID ToSessionID;
  std::optional<::sdk::apitypes::WindowID> BeforeWindowID;
  std::optional<bool> Focus;

  bool operator==(const SessionTransferWindowInput&) const = default;

  JOV_JSON_FIELDS(field(&SessionTransferWindowInput::SessionID, "session_id", "The session that holds the window."),
                  field(&SessionTransferWindowInput::WindowID, "window_id", "The window to move."),
                  field(&SessionTransferWindowInput::ToSessionID, "to_session_id",
                        "The session to move the window to. It must be a different session."),
                  field(&SessionTransferWindowInput::BeforeWindowID, "before_window_id", omitempty,
                        "The window in the destination session to place it just before. Leave it out to put the "
                        "window at the end."),
                  field(&SessionTransferWindowInput::Focus, "focus", omitempty,
                        "Whether to make the window the destination session's active window. Defaults to false. A "
                        "session with no active window always makes it active."))
};

struct SessionTransferWindowOutput {
  uint64_t Revision = 0;
  uint64_t ToRevision = 0;

  bool operator==(const SessionTransferWindowOutput&) const = default;

  JOV_JSON_FIELDS(field(&SessionTransferWindowOutput::Revision, "revision",
                        "The revision of the session the window left, after it left."),
                  field(&SessionTransferWindowOutput::ToRevision, "to_revision",
                        "The revision of the destination session, after the window arrived."))
};

// The event is one envelope ({"type", "payload"}) already encoded, so this
// record does not need the block event types.
struct BlockEventInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  base::json::Raw Event;

  bool operator==(const BlockEventInput&) const = default;

  JOV_JSON_FIELDS(field(&BlockEventInput::SessionID, "session_id", "The session that holds the block."),
                  field(&BlockEventInput::BlockID, "block_id", "The block to send the event to."),
                  field(&BlockEventInput::Event, "event",
                        "The event to send: its type, such as paste, and its payload."))
};

}  // namespace sdk::apitypes
