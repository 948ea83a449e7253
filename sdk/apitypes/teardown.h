// The records of session.destroy, block.close and client.undo_close. Same rules as every API
// record (see client.h).
#pragma once

#include <cstdint>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

struct SessionDestroyInput {
  ::sdk::apitypes::SessionID SessionID;
  // A wish and not a guarantee: from a client that isn't attached, or for a session without a
  // window, the session is destroyed just as if this were false.
  bool Undoable = false;

  bool operator==(const SessionDestroyInput&) const = default;

  JOV_JSON_FIELDS(field(&SessionDestroyInput::SessionID, "session_id",
                        "The session to destroy. Every block in it closes."),
                  field(&SessionDestroyInput::Undoable, "undoable", omitempty,
                        "If true, hold the session for about a minute, hidden, so that the calling client can bring "
                        "it back with client.undo_close. Send it when a person destroyed the session. It only has "
                        "an effect for a client attached to the session, and for a session that has a window."))
};

// BlockCloseInput names its block either directly or as whatever has the focus in a window. The
// record doesn't check that exactly one of BlockID and WindowID is set; omitzero keeps the unused
// one out of the JSON. A detached block can only be named by BlockID, as no window holds it.
struct BlockCloseInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::WindowID WindowID;
  // In a window with one tiled and one floating block, the first close succeeds, because two
  // blocks are counted, and the second fails.
  bool KeepLast = false;
  bool Undoable = false;

  bool operator==(const BlockCloseInput&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockCloseInput::SessionID, "session_id", "The session that holds the block."),
      field(&BlockCloseInput::BlockID, "block_id", omitzero,
            "The block to close. It may be a detached block. Send this or window_id, not both."),
      field(&BlockCloseInput::WindowID, "window_id", omitzero,
            "The window whose focused block to close. It doesn't have to be the active window. Send this or "
            "block_id, not both."),
      field(&BlockCloseInput::KeepLast, "keep_last", omitempty,
            "If true, fail rather than close the only block left in a window, counting floating layers. Ignored "
            "for detached blocks."),
      field(&BlockCloseInput::Undoable, "undoable", omitempty,
            "If true, hold the block for about a minute so that the calling client can bring it back with "
            "client.undo_close. Send it when a person closed the block. It only has an effect for a client "
            "attached to the session, and for a block that is in a window and has started."))
};

// BlockCloseOutput names the closed block, which a caller that sent only a window_id may not have
// known.
struct BlockCloseOutput {
  ::sdk::apitypes::BlockID BlockID;
  // Don't wait for a view with a higher revision after closing a detached block, since none comes
  // from that call.
  uint64_t Revision = 0;

  bool operator==(const BlockCloseOutput&) const = default;

  JOV_JSON_FIELDS(field(&BlockCloseOutput::BlockID, "block_id", "The block that closed."),
                  field(&BlockCloseOutput::Revision, "revision",
                        "The session's revision after this call. It is unchanged if the block was detached, "
                        "because a detached block isn't part of the view."))
};

// ClientUndoCloseInput has no members; it is sent as {}.
struct ClientUndoCloseInput {
  // Without members to compare, any two of these are equal.
  bool operator==(const ClientUndoCloseInput&) const = default;
  JOV_JSON_FIELDS()
};

// ClientUndoCloseOutput uses the same three IDs whether a block, a window or a session came back,
// and no member says which it was. Read them as the place to show. BlockID can be zero even after
// a success, when the window has no focused block.
struct ClientUndoCloseOutput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::BlockID BlockID;

  bool operator==(const ClientUndoCloseOutput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientUndoCloseOutput::SessionID, "session_id", omitzero,
            "The session that holds what came back, or the session that came back. It may not be the session the "
            "client is showing."),
      field(&ClientUndoCloseOutput::WindowID, "window_id", omitzero,
            "The window that holds the reopened block, or the reopened window. It is that session's active window. "
            "For a session that came back, it is the session's active window, and is left out if the session has "
            "none."),
      field(&ClientUndoCloseOutput::BlockID, "block_id", omitzero,
            "The reopened block, or the focused block of the reopened window. For a session that came back, it is "
            "the focused block of its active window. Left out if that window has no focused block."))
};

}  // namespace sdk::apitypes
