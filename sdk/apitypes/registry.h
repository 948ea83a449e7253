// The wire records of the session registry's own methods (session.create,
// session.list, session.destroy, session.move), of block.close, of
// focus_history.reverse and of client.undo_close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/listedsession.h"
#include "sdk/apitypes/session_windows.h"

namespace sdk::apitypes {

// One window to make with a new session. The layout is kept as written and
// read by the window methods, which own the layout request's wire form.
struct SessionInitialWindowInput {
  ::sdk::apitypes::Label WindowLabel;
  // Held as unparsed JSON, so reading this record doesn't check the layout's members. The field is
  // required yet marked omitempty: a request without it still reads and leaves this empty, and the
  // code that uses the layout has to catch that.
  base::json::Raw Layout;

  JOV_JSON_FIELDS(field(&SessionInitialWindowInput::WindowLabel, "window_label", omitempty,
                        "The window's label, up to 128 characters. Leave it out for a label made from the window's "
                        "ID, such as Window 89abcdef."),
                  field(&SessionInitialWindowInput::Layout, "layout", omitempty,
                        "The blocks to create in the window and how to arrange them. Required. Each node holds "
                        "either block, with a flavor and optional options and label, or split, with direction, "
                        "before, after, and an optional ratio."))
};

// Every field may be left out, so {} is a complete request: the server picks the label and makes
// no windows.
struct CreateSessionInput {
  ::sdk::apitypes::Label Label;
  // Order matters, since the last window ends up active. It is all or nothing: if the third of
  // three windows fails, there is no session and the first two are gone as well.
  std::vector<SessionInitialWindowInput> InitialWindows;
  // A key counts per method and per principal, so the same text from another principal doesn't
  // match. The limit is in bytes, so a key with non-ASCII characters holds fewer than 128 of them.
  // Without a key, a retry can create a second session.
  std::string IdempotencyKey;

  JOV_JSON_FIELDS(field(&CreateSessionInput::Label, "label", omitempty,
                        "The session's label, up to 128 characters. Leave it out to let the server choose one, such "
                        "as quiet-meadow."),
                  field(&CreateSessionInput::InitialWindows, "initial_windows", omitempty,
                        "Windows to create with the session, in order. The last one becomes the active window. If "
                        "any of them fails, the server creates no session."),
                  field(&CreateSessionInput::IdempotencyKey, "idempotency_key", omitempty,
                        "A key of up to 128 bytes, chosen by the caller, that makes the call safe to retry. A call "
                        "that repeats the key of an earlier successful call to the same method by the same "
                        "principal, a short time later, creates nothing and returns the earlier response."))
};

struct CreateSessionOutput {
  ::sdk::apitypes::SessionID SessionID;
  // Follows the request's order, so entries can be paired by position. One failing window fails
  // the call, so a successful answer has an entry for each window asked for.
  std::vector<SessionNewWindowOutput> InitialWindows;

  JOV_JSON_FIELDS(field(&CreateSessionOutput::SessionID, "session_id", "The new session's ID."),
                  field(&CreateSessionOutput::InitialWindows, "initial_windows", omitempty,
                        "The windows created with the session, in the order requested."))
};

// A record without members still gives the method a JSON object as input, so an optional member
// can be added later without breaking callers that send {}.
struct ListSessionsInput {
  JOV_JSON_FIELDS()
};

struct ListSessionsOutput {
  // Not marked omitempty, so a server without sessions answers with an empty list instead of
  // leaving the name out. Keep the order when passing it on, because session.move lets people set
  // it.
  std::vector<ListedSession> Sessions;

  JOV_JSON_FIELDS(field(&ListSessionsOutput::Sessions, "sessions",
                        "Every session on the server. New sessions go at the end, and session.move changes the "
                        "order."))
};

struct DestroySessionInput {
  ::sdk::apitypes::SessionID SessionID;
  // A request and not a promise: it does nothing unless the caller is attached to the session and
  // the session has a window. Success therefore doesn't show that client.undo_close can bring the
  // session back, and the hold ends after about a minute.
  bool Undoable = false;

  JOV_JSON_FIELDS(field(&DestroySessionInput::SessionID, "session_id",
                        "The session to destroy. Every block in it closes."),
                  field(&DestroySessionInput::Undoable, "undoable", omitempty,
                        "If true, hold the session for about a minute, hidden, so that the calling client can bring "
                        "it back with client.undo_close. Send it when a person destroyed the session. It only has an "
                        "effect for a client attached to the session, and for a session that has a window."))
};

// Gives the new place by neighbour, not by index. With sessions 1, 2, 3, moving 3 before 1 gives
// 3, 1, 2, and moving 1 without a neighbour gives 2, 3, 1.
struct MoveSessionInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::SessionID BeforeSessionID;

  // The zero ID stands for the end of the list, and omitzero keeps it off the wire, so a sender
  // just leaves BeforeSessionID unset. The session to move has no such default and is written as
  // null if unset.
  JOV_JSON_FIELDS(field(&MoveSessionInput::SessionID, "session_id", "The session to move."),
                  field(&MoveSessionInput::BeforeSessionID, "before_session_id", omitzero,
                        "The session to place it just before. Leave it out to move the session to the end."))
};

// The empty result of session.destroy and session.move.
struct EmptyOutput {
  JOV_JSON_FIELDS()
};

// Names its target in one of two ways: the block itself, or a window whose focused block is meant.
// The struct can hold both IDs or neither, so the method has to check which are zero before it
// acts.
struct BlockCloseInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::WindowID WindowID;
  // Floating layers count as blocks: with one other block and one floating layer in the window,
  // either may close, but the one that is left then makes the call fail.
  bool KeepLast = false;
  // Follows other conditions than the session's flag: the block must be in a window and have
  // started, so a detached block can't be brought back.
  bool Undoable = false;

  JOV_JSON_FIELDS(field(&BlockCloseInput::SessionID, "session_id", "The session that holds the block."),
                  field(&BlockCloseInput::BlockID, "block_id", omitzero,
                        "The block to close. It may be a detached block. Send this or window_id, not both."),
                  field(&BlockCloseInput::WindowID, "window_id", omitzero,
                        "The window whose focused block to close. It doesn't have to be the active window. Send "
                        "this or block_id, not both."),
                  field(&BlockCloseInput::KeepLast, "keep_last", omitempty,
                        "If true, fail rather than close the only block left in a window, counting floating layers. "
                        "Ignored for detached blocks."),
                  field(&BlockCloseInput::Undoable, "undoable", omitempty,
                        "If true, hold the block for about a minute so that the calling client can bring it back "
                        "with client.undo_close. Send it when a person closed the block. It only has an effect for a "
                        "client attached to the session, and for a block that is in a window and has started."))
};

// Returns the block's ID because a request by window doesn't name it; this is how that caller
// learns which block was closed.
struct BlockCloseOutput {
  ::sdk::apitypes::BlockID BlockID;
  // Written even when 0. For a detached block it equals the revision before the call, so don't
  // wait for it to rise as a sign that the close worked.
  uint64_t Revision = 0;

  JOV_JSON_FIELDS(field(&BlockCloseOutput::BlockID, "block_id", "The block that closed."),
                  field(&BlockCloseOutput::Revision, "revision",
                        "The session's revision after this call. It is unchanged if the block was detached, because "
                        "a detached block isn't part of the view."))
};

// A filter left at the zero ID is not sent and restricts nothing, and those that are set narrow
// the search together. For example, session_id with not_window_id asks for a block in the same
// session but outside that window.
struct FocusHistoryReverseInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::SessionID NotSessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::WindowID NotWindowID;
  // Zero means starting from the present focus and is left off the wire, so it can't serve as a
  // saved position. To step back repeatedly, send none at first and then the cursor from each
  // result.
  uint64_t Cursor = 0;

  JOV_JSON_FIELDS(field(&FocusHistoryReverseInput::SessionID, "session_id", omitzero,
                        "Only go back to a block in this session. The client must be attached to it."),
                  field(&FocusHistoryReverseInput::NotSessionID, "not_session_id", omitzero,
                        "Only go back to a block in another session than this one."),
                  field(&FocusHistoryReverseInput::WindowID, "window_id", omitzero,
                        "Only go back to a block in this window."),
                  field(&FocusHistoryReverseInput::NotWindowID, "not_window_id", omitzero,
                        "Only go back to a block in another window than this one."),
                  field(&FocusHistoryReverseInput::Cursor, "cursor", omitempty,
                        "The cursor from an earlier result, to keep stepping back from where that call stopped. "
                        "Leave it out to start from where focus is now."))
};

struct FocusHistoryReverseOutput {
  // Look at this first. It is written even when false, and then {"reversed":false} is the whole
  // result, so the IDs and the cursor hold nothing to act on.
  bool Reversed = false;
  // Meant to be handed back unchanged; its number tells the caller nothing about how many steps
  // are left.
  uint64_t Cursor = 0;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::BlockID BlockID;

  bool operator==(const FocusHistoryReverseOutput&) const = default;
  JOV_JSON_FIELDS(field(&FocusHistoryReverseOutput::Reversed, "reversed",
                        "Whether the call moved focus. False means no place the request allows was left to go back "
                        "to, and the other fields are left out."),
                  field(&FocusHistoryReverseOutput::Cursor, "cursor", omitempty,
                        "Pass this as cursor in the next call to keep stepping back."),
                  field(&FocusHistoryReverseOutput::SessionID, "session_id", omitzero,
                        "The session that holds the block focus moved to. It may not be the session the client is "
                        "showing."),
                  field(&FocusHistoryReverseOutput::WindowID, "window_id", omitzero,
                        "The window that holds the block focus moved to. It is that session's active window."),
                  field(&FocusHistoryReverseOutput::BlockID, "block_id", omitzero, "The block focus moved to."))
};

// Takes no ID, so the caller can't choose what comes back. It concerns what the same client closed
// or destroyed with undoable set, while the hold lasts.
struct ClientUndoCloseInput {
  JOV_JSON_FIELDS()
};

// Covers three outcomes, a block, a window or a session coming back, with no member that says
// which. The IDs tell where to look afterwards, not what kind of thing was restored.
struct ClientUndoCloseOutput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::BlockID BlockID;

  bool operator==(const ClientUndoCloseOutput&) const = default;
  // An omitted ID reads back as the zero ID, so test for that before using one. A session that
  // returns without an active window gives session_id alone, and a window without a focused block
  // gives no block_id.
  JOV_JSON_FIELDS(field(&ClientUndoCloseOutput::SessionID, "session_id", omitzero,
                        "The session that holds what came back, or the session that came back. It may not be the "
                        "session the client is showing."),
                  field(&ClientUndoCloseOutput::WindowID, "window_id", omitzero,
                        "The window that holds the reopened block, or the reopened window. It is that session's "
                        "active window. For a session that came back, it is the session's active window, and is "
                        "left out if the session has none."),
                  field(&ClientUndoCloseOutput::BlockID, "block_id", omitzero,
                        "The reopened block, or the focused block of the reopened window. For a session that came "
                        "back, it is the focused block of its active window. Left out if that window has no focused "
                        "block."))
};

}  // namespace sdk::apitypes
