// The help rows of session.*.
#include <string_view>
#include <vector>

#include "internal/server/help/help_rows.h"

namespace internal::server {

// Supplies the help text for the `session.*` methods, from attaching and listing sessions to
// arranging their windows, layers and blocks. The rows are plain data in one constant table, built
// when first asked for and then shared by later callers. They lean on each other: the notes of
// `session.new_block`, `session.new_layer`, `session.new_split` and `session.new_window` refer to
// `session.create` for `idempotency_key`, so the 10-minute and 128-byte rules are spelled out only
// there. Renaming a method or moving such a rule therefore means searching the other rows' notes
// as well as editing its own row.
const std::vector<helpRow>& sessionHelpRows() {
  // A function-local static is built on the first call, and C++ makes other threads wait until
  // that is done; if building throws, the next call tries again. Raw literals keep line breaks and
  // indentation as part of the example, and end at the first `)` followed by a quote, so an
  // example can't contain that pair. The numbers follow the notes: a changing call answers
  // revision 43 after the view's 42, while `session.new_block` stays at 42 because a detached
  // block isn't in the view. Bounds [0.1, 0.1, 0.6, 0.6] reach 0.7 on both axes, inside the
  // window's limit of 1.
  static const std::vector<helpRow> rows = {
      // ---------------------------------------------------------------- session
      {"session.attach",
       "Attach to a session: start receiving its events and get its current view.",
       R"({
  "session_id": "session:<uuid>"
})",
       R"({
  "client_id": "client:<uuid>",
  "view": {
    "revision": 42,
    "session_id": "session:<uuid>",
    "label": "quiet-meadow",
    "windows": []
  }
})",
       {
           "After the call, the connection receives the session's events, each as a `session_event` with the session's ID. Events with a `revision` above the view's are newer than it.",
           "The session sends `client_connected` to the clients already attached.",
           "`client_id` is the connection's client ID. It is the same for every session the connection attaches and stays the same when the connection reconnects.",
           "Attaching a session the connection is already attached to answers the same `client_id` and a fresh view, without attaching again.",
           "If the session doesn't exist, or is destroyed while the call runs, it fails with `session_not_found`.",
           "Requests that name a session with `session_id` need the connection to be attached to it, unless it follows every session with `session.attach_all`; a `session_id` given more than once fails with `bad_request`.",
       }},
      {"session.attach_all",
       "Start receiving events from the whole server and get the list of sessions.",
       R"({
  "event_scope": "session"
})",
       R"({
  "sessions": [
    {
      "session_id": "session:<uuid>",
      "label": "quiet-meadow"
    }
  ]
})",
       {
           "`event_scope` is required: `session` or `all`. Any other value fails with `bad_request`.",
           "With `session`, the connection receives `session_created`, `session_destroyed`, `session_moved` and the events of every session, except `block_event`, which comes only from sessions it attached.",
           "With `all`, it also receives client events such as `client_joined` and `client_left`, and `block_event` from every session.",
           "`sessions` lists every session in the order of `session.list`, as it was when the connection started receiving the events.",
           "Following every session doesn't attach the connection to them: `data.connect` still needs `session.attach`, and the session's clients don't include it.",
           "With an event scope, requests may name any session with `session_id`.",
       }},
      {"session.bootstrap",
       "Set up a new connection in one call: receive events, list sessions, and attach.",
       R"({
  "event_scope": "session",
  "preferred_session_id": "session:<uuid>",
  "data_tickets": [
    {
      "creator_name": "com.brindlewharf.terminal",
      "data_ref_id": "terminal",
      "subprotocol": "jov.data.terminal.v1"
    }
  ]
})",
       R"({
  "client_id": "client:<uuid>",
  "server_status": {
    "pid": 4242,
    "instance_id": "<uuid>",
    "session_count": 1
  },
  "attach_all": {
    "sessions": [
      {
        "session_id": "session:<uuid>",
        "label": "quiet-meadow"
      }
    ]
  },
  "selected_session": {
    "session": {
      "session_id": "session:<uuid>",
      "label": "quiet-meadow"
    },
    "view": {
      "revision": 42
    }
  },
  "data_tickets": []
})",
       {
           "The call does what `session.attach_all` with `event_scope`, `session.attach` and `data.connect` would do, in one step, so no event falls between them.",
           "`event_scope` is required, as for `session.attach_all`.",
           "Without `attach_session_ids`, the server attaches `preferred_session_id` when it is listed, else the first listed session it can, and answers it in `selected_session`. With no sessions, `selected_session` is null.",
           "With `attach_session_ids`, even an empty list, exactly those sessions are attached, in order, and answered in `attached_sessions`; unknown and repeated IDs are skipped, and `selected_session` is null.",
           "`data_tickets` asks for one ticket per matching block of the attached sessions, at most 8 kinds. Each kind needs `creator_name`; a bad kind fails with `bad_request` and nothing changes.",
           "`server_status` is what `server.status` returns, with `session_count` matching `attach_all`.",
           "Call it once per connection, right after the `welcome`.",
       }},
      {"session.close_layer",
       "",
       R"({
  "session_id": "session:<uuid>",
  "layer_id": "layer:<uuid>"
})",
       R"({"revision": 43})",
       {
           "Every block in the floating layer closes too; the session sends `block_closed` for each, then `session_view_changed`.",
           "Focus moves to the block the calling client focused before in that window, when it is still there.",
           "`layer_id` is required and must name a floating layer; the tiled layer can't be closed this way.",
           "A layer that isn't in the session fails with `not_found`. If the session doesn't exist, the call fails with `session_not_found`.",
           "Calls of ordered methods like this one run one at a time per client, in the order they were sent.",
       }},
      {"session.close_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>",
  "undoable": true
})",
       R"({"revision": 43})",
       {
           "Leave `window_id` out to close the active window. Every block in the window closes too.",
           "The session sends `block_closed` for each block, `window_closed`, then `active_window_changed` when the active window changed, and `session_view_changed`.",
           "With `undoable` true, the window's blocks are held for about a minute so the calling client can reopen the window with `client.undo_close`. It only has an effect for a client attached to the session.",
           "The next window becomes active when the active window closes. Closing the last window leaves the session without windows; it keeps running.",
           "A window that isn't in the session fails with `not_found`, and a session without windows fails with `conflict`. If the session doesn't exist, the call fails with `session_not_found`.",
       }},
      {"session.create",
       "",
       R"({
  "label": "work",
  "initial_windows": [
    {
      "layout": {
        "block": {
          "flavor": "com.brindlewharf.terminal.shell"
        }
      }
    }
  ],
  "idempotency_key": "create-work-1"
})",
       R"({
  "session_id": "session:<uuid>",
  "initial_windows": [
    {
      "window_id": "window:<uuid>",
      "block_ids": [
        "block:<uuid>"
      ],
      "revision": 3
    }
  ]
})",
       {
           "Leave `label` out to let the server choose one, such as quiet-meadow. A label may be at most 128 characters.",
           "`initial_windows` are created in order, each with a `layout` as in `session.new_window`. The last one becomes the active window.",
           "If any initial window fails, no session is created and the error names its index, such as `initial_windows[2]`.",
           "Every client that follows sessions receives `session_created`. It is the first event about the session; the events of building its initial windows aren't sent.",
           "The new session goes at the end of `session.list`.",
           "A server at its limit of sessions fails with `conflict`; sessions held for `client.undo_close` count against the limit. A server that is shutting down fails with `conflict` too.",
           "`idempotency_key` makes the call safe to retry: repeating it by the same principal within 10 minutes creates nothing and returns the first response. A key that isn't a string, or is longer than 128 bytes, fails with `bad_request`.",
       }},
      {"session.describe_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>"
})",
       R"({
  "block": {
    "block_id": "block:<uuid>",
    "label": "shell",
    "creator_name": "com.brindlewharf.terminal",
    "flavor": "com.brindlewharf.terminal.shell",
    "placement": "placed",
    "window_id": "window:<uuid>"
  },
  "api": {
    "methods": {}
  }
})",
       {
           "`api` lists the block's methods, events and actions, as `block.method` and `client.action` call them. The call waits for a block that is still starting.",
           "A detached block is described too, with `placement` `detached`. A block that isn't in the session fails with `not_found`.",
       }},
      {"session.destroy",
       "",
       R"({
  "session_id": "session:<uuid>",
  "undoable": true
})",
       "{}",
       {
           "Every block in the session closes, and every client that follows sessions receives `session_destroyed`.",
           "With `undoable` true, the session is held hidden for about a minute, its programs still running, so the calling client can bring it back with `client.undo_close`. It only has an effect for a client attached to the session and a session that has a window.",
           "A held session is gone for everyone else: `session.list` doesn't show it, and requests naming it fail with `session_not_found`. It still counts against the server's limit of sessions.",
           "Attached clients are detached; they receive `client_disconnected` for each client before the session goes.",
           "If the session doesn't exist, the call fails with `session_not_found`.",
       }},
      {"session.detach",
       "Detach the connection from a session. The connection stays open and the session keeps running.",
       R"({
  "session_id": "session:<uuid>"
})",
       "{}",
       {
           "The connection's other attachments, and any events it receives through `session.attach_all`, continue as before.",
           "The client leaves the session. The server sends `client_disconnected`, and each block the client owned passes to the next client in line for it, if there is one.",
           "If the connection isn't attached to the session, the call succeeds and changes nothing, even if the session doesn't exist.",
           "A `session.attach` for the same session that is still in progress isn't canceled. This call succeeds without detaching, and the attach completes.",
           "If the connection attaches to the session again later, its client keeps the same `client_id`.",
       }},
      {"session.detach_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>"
})",
       R"({"revision": 43})",
       {
           "The block keeps running but leaves its window. `session.list_blocks` still lists it, with `placement` `detached`.",
           "Place it again with `session.move_block`, or close it with `block.close`.",
           "The session sends `session_view_changed`. Focus moves to the block the calling client focused before, when there is one.",
           "`block_id` is required; a missing one fails with `bad_request`.",
           "A block that isn't in the session fails with `not_found`. Detaching a block that is already detached changes nothing.",
           "Calls of ordered methods like this one run one at a time per client, in the order they were sent.",
       }},
      {"session.disown_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_ids": [
    "block:<uuid>"
  ]
})",
       R"({
  "blocks": [
    {
      "block_id": "block:<uuid>",
      "owner": "client:<uuid>"
    }
  ]
})",
       {
           "Leave `block_ids` out or empty to give up every block in the session that the calling client owns.",
           "Each block passes to the next client in line for it, if there is one, and the session sends `block_owner_changed`.",
           "`blocks` lists each block's owner after the call; `owner` is left out for a block without one.",
           "Blocks the calling client doesn't own are listed unchanged.",
           "The caller must be a client attached to the session; otherwise the call fails.",
       }},
      {"session.float_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "bounds": [0.1, 0.1, 0.5, 0.5]
})",
       R"({
  "layer_id": "layer:<uuid>",
  "revision": 43
})",
       {
           "The block leaves its window's layout and becomes the only block of a new floating layer at the front of the window.",
           "`bounds` is [x, y, w, h], fractions of the window's width and height, and must fit inside the window with a positive size; otherwise the call fails with `bad_request`.",
           "The block must be in its window's layout: a block already in a floating layer fails with `bad_request`, naming the layer.",
           "Floating the only block of the layout leaves the tiled layer empty. A focused block keeps focus in the new layer; floating another block leaves focus where it was.",
           "The session sends `session_view_changed`.",
           "`block_id` is required; a block that isn't in the session fails with `not_found`.",
       }},
      {"session.focus_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>"
})",
       R"({"revision": 43})",
       {
           "The block must be in a window, which becomes the active window. A detached block fails with `not_found`.",
           "Focus moves to the block wherever it is placed, in the tiled layer or a floating one.",
           "The session sends `session_view_changed`, and `active_window_changed` when the active window changed. Focusing the block that already has focus changes nothing.",
           "`block_id` is required; a block that isn't in the session fails with `not_found`.",
       }},
      {"session.focus_direction",
       "",
       R"({
  "session_id": "session:<uuid>",
  "direction": "left"
})",
       R"({"revision": 43})",
       {
           "Focus moves from the focused block in the active window to the nearest block that way: `left`, `right`, `up` or `down`.",
           "With `wrap` true, focus continues from the opposite edge when no block lies that way. It defaults to false; with nothing that way, nothing changes and the call still succeeds.",
           "If the session has no windows, the call fails with `conflict`.",
       }},
      {"session.focus_next_pane",
       "",
       R"({
  "session_id": "session:<uuid>",
  "wrap": true
})",
       R"({"revision": 43})",
       {
           "The pane order is the layout order of the active window's blocks, then the blocks of its floating layers from back to front.",
           "With `wrap` true, focus goes from the last block back to the first. It defaults to false; at the last block, nothing changes and the call still succeeds.",
           "If the session has no windows, the call fails with `conflict`.",
       }},
      {"session.focus_next_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "wrap": true
})",
       R"({"revision": 42})",
       {
           "The window order is the order of `windows` in `session.view`.",
           "Each window keeps its own focused block, which then receives typing.",
           "If there's no next window, nothing changes and the call still succeeds.",
           "If the session doesn't exist, the call fails with `session_not_found`. If the session has no windows, it fails with `conflict`.",
       }},
      {"session.focus_previous_pane",
       "",
       R"({
  "session_id": "session:<uuid>",
  "wrap": true
})",
       R"({"revision": 43})",
       {
           "The pane order is the layout order of the active window's blocks, then the blocks of its floating layers from back to front.",
           "With `wrap` true, focus goes from the first block back to the last. It defaults to false; at the first block, nothing changes and the call still succeeds.",
           "If the session has no windows, the call fails with `conflict`.",
       }},
      {"session.focus_previous_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "wrap": true
})",
       R"({"revision": 42})",
       {
           "The window order is the order of `windows` in `session.view`.",
           "Each window keeps its own focused block, which then receives typing.",
           "If there's no previous window, nothing changes and the call still succeeds.",
           "If the session doesn't exist, the call fails with `session_not_found`. If the session has no windows, it fails with `conflict`.",
       }},
      {"session.focus_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>"
})",
       R"({"revision": 43})",
       {
           "Focus goes to the block the window last had focused. The session sends `active_window_changed` and `session_view_changed`.",
           "`window_id` is required; a window that isn't in the session fails with `not_found`.",
       }},
      {"session.help",
       "",
       R"({
  "session_id": "session:<uuid>"
})",
       "",
       {
           "The result has the same form as `help.all`, with an added `http` field. It describes only the methods the session answers itself, such as `session.view` and `session.new_split`, and the block methods of the creators that session can use.",
           "Most clients call `help.all` instead, which describes every method the server provides.",
       }},
      {"session.list",
       "",
       "",
       R"({
  "sessions": [
    {
      "session_id": "session:<uuid>",
      "label": "quiet-meadow"
    }
  ]
})",
       {
           "Sessions are listed in the server's order: new sessions go at the end, and `session.move` changes the order. With no sessions, `sessions` is an empty list.",
       }},
      {"session.list_blocks",
       "",
       R"({
  "session_id": "session:<uuid>"
})",
       R"({
  "blocks": [
    {
      "block_id": "block:<uuid>",
      "label": "shell",
      "creator_name": "com.brindlewharf.terminal",
      "flavor": "com.brindlewharf.terminal.shell",
      "placement": "placed",
      "window_id": "window:<uuid>",
      "owner": "client:<uuid>"
    }
  ]
})",
       {
           "Every block is listed, including detached blocks, sorted by the text of their IDs. With none, `blocks` is an empty list.",
           "`placement` is `placed`, with the `window_id` that holds the block, or `detached`, without one.",
           "`owner` is the client that owns the block and is left out when there is none.",
       }},
      {"session.list_clients",
       "",
       R"({
  "session_id": "session:<uuid>"
})",
       R"({
  "clients": [
    {
      "client_id": "client:<uuid>",
      "principal": {
        "kind": "peer",
        "transport": "unix",
        "display": "uid 1000"
      },
      "connected_at": "2025-01-02T03:04:05Z"
    }
  ]
})",
       {
           "Clients are listed in the order they attached; a client whose connection dropped and may still come back has `connection_state` `lost` and `connection_lost_at`.",
       }},
      {"session.lower_layer",
       "",
       R"({
  "session_id": "session:<uuid>",
  "layer_id": "layer:<uuid>"
})",
       R"({"revision": 43})",
       {
           "Leave `relative_layer_id` out to move the layer behind every other floating layer; the tiled layer always stays at the back.",
           "With `relative_layer_id`, the layer goes just below that floating layer, which must be in the same window.",
           "`relative_layer_id` equal to `layer_id`, or given as null, fails with `bad_request`.",
           "A layer that isn't in the session fails with `not_found`. A change sends `session_view_changed`; a layer already in place changes nothing.",
           "Focus doesn't change.",
       }},
      {"session.move",
       "",
       R"({
  "session_id": "session:<uuid>",
  "before_session_id": "session:<uuid>"
})",
       "{}",
       {
           "The session goes just before `before_session_id` in the order of `session.list`. Leave `before_session_id` out to move it to the end.",
           "A move sends `session_moved` with the session's ID and `before_session_id`, which is left out when the session is now last.",
           "A move that changes nothing, such as moving the last session to the end, succeeds and sends nothing.",
           "Naming the session itself as `before_session_id` fails with `bad_request`.",
           "If either session doesn't exist, the call fails with `session_not_found`.",
       }},
      {"session.move_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "anchor_block_id": "block:<uuid>",
  "direction": "vertical",
  "side": "after"
})",
       R"({
  "created_split_id": "split:<uuid>",
  "revision": 43
})",
       {
           "The block moves into a new split beside `anchor_block_id`. It may be detached or placed in any window of the session, and the anchor must be placed in a window.",
           "`direction` defaults to `horizontal` (side by side), `side` to `after` (right or below), and `ratio` to 0.5.",
           "`ratio` is the fraction of the space the before part gets, greater than 0 and less than 1; other values fail with `bad_request`.",
           "`block_id` and `anchor_block_id` are required and must differ.",
           "`created_split_id` is the new split. `removed_split_id` is the split that closed where the block left, and is left out when none did.",
           "The session sends `session_view_changed`. Moving the last block out of a window closes that window, with `window_closed`.",
           "A block or anchor that isn't in the session fails with `not_found`. A window at its limit of panes fails with `conflict`.",
       }},
      {"session.move_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>",
  "before_window_id": "window:<uuid>"
})",
       R"({"revision": 43})",
       {
           "The window goes just before `before_window_id` in the order of `windows` in `session.view`. Leave `before_window_id` out to move it to the end.",
           "`before_window_id` equal to `window_id`, or given as null, fails with `bad_request`.",
           "A window that isn't in the session fails with `not_found`. The active window doesn't change.",
       }},
      {"session.new_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "flavor": "com.brindlewharf.terminal.shell"
})",
       R"({
  "block_id": "block:<uuid>",
  "revision": 42
})",
       {
           "The block starts detached. Place it with `session.move_block`.",
           "`flavor` is a full flavor name from `block_creator.list`; `options` follow the flavor's `options_schema`.",
           "`label` defaults to the flavor's short name, such as shell, and may be at most 128 characters.",
           "The session sends `block_created`. `revision` is unchanged, since a detached block isn't part of the view.",
           "An empty or unknown flavor fails with `bad_request`. `idempotency_key` works as in `session.create`.",
       }},
      {"session.new_layer",
       "",
       R"({
  "session_id": "session:<uuid>",
  "bounds": [0.1, 0.1, 0.6, 0.6],
  "layout": {
    "block": {
      "flavor": "com.brindlewharf.terminal.shell"
    }
  },
  "focus": true
})",
       R"({
  "layer_id": "layer:<uuid>",
  "block_ids": [
    "block:<uuid>"
  ],
  "revision": 43
})",
       {
           "The floating layer goes in front of every other layer of the window. Leave `window_id` out to use the active window.",
           "`bounds` is [x, y, w, h], fractions of the window's width and height, and must fit inside the window with a positive size; otherwise the call fails with `bad_request`.",
           "`layout` is required. Each node holds either `block`, with a `flavor` and optional `options` and `label`, or `split`, with `direction`, `before`, `after` and an optional `ratio`.",
           "`block_ids` lists the new blocks in layout order: a split's before side comes first.",
           "With `focus` true, the window becomes active and the first new block takes focus. It defaults to false.",
           "The session sends `block_created` for each new block, then `session_view_changed`.",
           "If placing the layer fails, every block the call created is closed again, so a failed call leaves no new block behind.",
           "A window that isn't in the session fails with `not_found`, and a session without windows fails with `conflict`.",
           "`idempotency_key` works as in `session.create`.",
           "Calls of ordered methods like this one run one at a time per client, in the order they were sent.",
       }},
      {"session.new_split",
       "",
       R"({
  "session_id": "session:<uuid>",
  "anchor_id": "block:<uuid>",
  "direction": "horizontal",
  "side": "after",
  "layout": {
    "block": {
      "flavor": "com.brindlewharf.terminal.shell"
    }
  },
  "focus": true
})",
       R"({
  "anchor_id": "block:<uuid>",
  "block_ids": [
    "block:<uuid>"
  ],
  "split_ids": [
    "split:<uuid>"
  ],
  "revision": 43
})",
       {
           "`anchor_id` is the block or split whose space to split; a split ID puts the new blocks beside that split and everything under it.",
           "Leave `anchor_id` out to split the focused block of `window_id`, or of the active window. Sending both fails with `bad_request`.",
           "`direction` and `side` are required: `horizontal` or `vertical`, and `before` (left or top) or `after` (right or bottom).",
           "`ratio` is the fraction of the space the before part gets, greater than 0 and less than 1. 0 or leaving it out means 0.5.",
           "`layout` is required. Each node holds either `block`, with a `flavor` and optional `options` and `label`, or `split`, with `direction`, `before`, `after` and an optional `ratio`.",
           "`anchor_id` in the result is the anchor used; `block_ids` lists the new blocks in layout order.",
           "With `focus` true, the anchor's window becomes active and the first new block takes focus. It defaults to false.",
           "The session sends `block_created` for each new block, then `session_view_changed`. If placing the split fails, the new blocks are closed again.",
           "Without an anchor, a session without windows fails with `conflict`, and a window without a focused block fails too; nothing is created. A window at its limit of panes fails with `conflict`.",
           "`idempotency_key` works as in `session.create`.",
       }},
      {"session.new_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_label": "build",
  "layout": {
    "split": {
      "direction": "vertical",
      "before": {
        "block": {
          "flavor": "com.brindlewharf.terminal.shell"
        }
      },
      "after": {
        "block": {
          "flavor": "com.brindlewharf.terminal.shell"
        }
      }
    }
  }
})",
       R"({
  "window_id": "window:<uuid>",
  "block_ids": [
    "block:<uuid>",
    "block:<uuid>"
  ],
  "revision": 43
})",
       {
           "`layout` is required. Each node holds either `block`, with a `flavor` and optional `options` and `label`, or `split`, with `direction`, `before`, `after` and an optional `ratio`.",
           "Leave `window_label` out for a label made from the window's ID, such as Window 89abcdef.",
           "The new window becomes the active window unless `focus` is false. A session with no active window always makes the new one active.",
           "The window goes at the end of the session's windows. `block_ids` lists the new blocks in layout order.",
           "The session sends `block_created` for each block, `window_created`, then `active_window_changed` when it became active, and `session_view_changed`.",
           "If placing the window fails, such as at the session's limit of windows (`conflict`), every block the call created is closed again.",
           "`idempotency_key` works as in `session.create`.",
       }},
      {"session.own_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_ids": [
    "block:<uuid>"
  ],
  "mode": "take"
})",
       R"({
  "blocks": [
    {
      "block_id": "block:<uuid>",
      "owner": "client:<uuid>"
    }
  ]
})",
       {
           "Leave `block_ids` out or empty to claim every block in the session.",
           "`mode` `take`, the default, makes the calling client the owner right away.",
           "`mode` `request` makes it the owner only of blocks that have none; it gets the others when their owner gives them up or leaves.",
           "Any other `mode` fails with `bad_request`.",
           "The owner decides a block's size and theme, such as a terminal's rows and columns.",
           "Each change of owner sends `block_owner_changed`.",
           "`blocks` lists each block's owner after the call; `owner` is left out for a block without one.",
           "The caller must be a client attached to the session; otherwise the call fails.",
       }},
      {"session.raise_layer",
       "",
       R"({
  "session_id": "session:<uuid>",
  "layer_id": "layer:<uuid>"
})",
       R"({"revision": 43})",
       {
           "Leave `relative_layer_id` out to move the layer in front of every other floating layer. With it, the layer goes just above that floating layer of the same window.",
           "`relative_layer_id` equal to `layer_id`, or given as null, fails with `bad_request`.",
           "A layer that isn't in the session fails with `not_found`. A change sends `session_view_changed`; a layer already in place changes nothing.",
           "Focus doesn't change; use `session.focus_block` or `session.set_layer_state` with `focus` for that.",
       }},
      {"session.resize_layer",
       "",
       R"({
  "session_id": "session:<uuid>",
  "layer_id": "layer:<uuid>",
  "bounds": [0.2, 0.2, 0.5, 0.5]
})",
       R"({"revision": 43})",
       {
           "`bounds` is the layer's new [x, y, w, h], fractions of the window's width and height. It must fit inside the window with a positive size, such as [0.5, 0.5, 0.5, 0.5]; otherwise the call fails with `bad_request`.",
           "`layer_id` must name a floating layer; the tiled layer always fills the window.",
           "A layer that isn't in the session fails with `not_found`.",
           "The session sends `session_view_changed`; the same bounds again change nothing.",
       }},
      {"session.resize_pane",
       "",
       R"({
  "session_id": "session:<uuid>",
  "direction": "horizontal",
  "before_block_id": "block:<uuid>",
  "after_block_id": "block:<uuid>",
  "ratio": 0.3
})",
       R"({"revision": 43})",
       {
           "The call moves the border of the split that divides `before_block_id` from `after_block_id`; `direction` is that split's direction.",
           "`ratio` is the fraction of the split's space the before part gets, greater than 0 and less than 1. 0 fails with `bad_request` here.",
           "`before_block_id` and `after_block_id` are required and must differ.",
           "Two blocks that no split of that direction divides, before one and after the other, fail with `bad_request`.",
           "The session sends `session_view_changed`.",
           "A block that isn't in the session fails with `not_found`.",
       }},
      {"session.set_block_label",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "label": "logs"
})",
       R"({"revision": 43})",
       {
           "`block_id` is required; a missing one fails with `bad_request`, although the schema doesn't require it.",
           "An empty or missing `label` restores a default made from the block's ID.",
           "A label may be at most 128 characters, not counting white space around it; it can't contain control characters.",
           "A change sends `session_view_changed`; the same label again changes nothing.",
           "A block that isn't in the session fails with `not_found`.",
       }},
      {"session.set_label",
       "",
       R"({
  "session_id": "session:<uuid>",
  "label": "work"
})",
       R"({"revision": 43})",
       {
           "An empty or missing `label` restores the label the server chose when it created the session.",
           "A label may be at most 128 characters, not counting white space around it; it can't contain control characters.",
           "A change sends `session_label_changed` and `session_view_changed`; `session.list` shows the new label.",
       }},
      {"session.set_layer_state",
       "",
       R"({
  "session_id": "session:<uuid>",
  "layer_id": "layer:<uuid>",
  "state": "normal",
  "focus": true
})",
       R"({"revision": 43})",
       {
           "`state` is `normal` or `minimized`, exactly; any other value, such as `Normal`, fails with `bad_request`.",
           "A minimized layer is hidden, its blocks still running; focus moves to the most recently focused other layer. The window's last visible blocks can't be minimized.",
           "With `focus` true, the layer is also raised, the block last focused in it takes focus, and its window becomes active, all in one change.",
           "`focus` needs `state` `normal`; with `minimized` it fails with `bad_request`. It also needs the layer to have a block.",
           "`layer_id` is required and must name a floating layer.",
           "A layer that isn't in the session fails with `not_found`.",
           "A change sends `session_view_changed`.",
       }},
      {"session.set_window_label",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>",
  "label": "build"
})",
       R"({"revision": 43})",
       {
           "`window_id` is required. A window that isn't in the session fails with `not_found`.",
           "An empty or missing `label` restores a default made from the window's ID, such as Window 89abcdef.",
           "A label may be at most 128 characters, not counting white space around it.",
           "A change sends `window_label_changed` and `session_view_changed`.",
       }},
      {"session.swap_blocks",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:01234567-89ab-cdef-0123-456789abcde1",
  "other_block_id": "block:01234567-89ab-cdef-0123-456789abcde2"
})",
       R"({"revision": 43})",
       {
           "The two blocks trade places, also across windows and floating layers of the session. The order of the two doesn't matter.",
           "`block_id` and `other_block_id` are required and must differ.",
           "Both blocks must be placed in a window; a detached block fails with `not_found` (\"block %s not found in any window\").",
           "Focus moves with the focused block, and its new window becomes active. The session sends `session_view_changed`.",
           "A block that isn't in the session fails with `not_found`.",
       }},
      {"session.transfer_window",
       "",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>",
  "to_session_id": "session:<uuid>"
})",
       R"({
  "revision": 43,
  "to_revision": 12
})",
       {
           "The window moves to `to_session_id` with its blocks still running; their IDs stay the same.",
           "`session_id`, `window_id` and `to_session_id` are required; a missing one fails with `bad_request`.",
           "`to_session_id` must be another session; use `session.move_window` to reorder windows within a session.",
           "Leave `before_window_id` out to put the window at the end of the destination's windows.",
           "With `focus` true, the window becomes the destination's active window. It defaults to false, but a session with no active window always makes it active.",
           "`revision` is the revision of the session the window left, after it left; `to_revision` that of the destination after it arrived.",
           "The source session sends `window_closed` and the destination `window_created`, each with `session_view_changed`.",
           "A destination at its limit of windows or panes fails with `conflict` and nothing changes; so does a window whose block is still starting.",
           "If the transfer fails after the window left, it goes back to its session; a session that doesn't exist fails with `session_not_found`.",
       }},
      {"session.view",
       "",
       R"({
  "session_id": "session:<uuid>"
})",
       R"({
  "revision": 42,
  "session_id": "session:<uuid>",
  "label": "quiet-meadow",
  "active_window_id": "window:<uuid>",
  "windows": [
    {
      "window_id": "window:<uuid>",
      "label": "Window 89abcdef",
      "focused_block_id": "block:<uuid>",
      "layers": []
    }
  ]
})",
       {
           "`revision` rises by one with every change the view shows. A `session_view_changed` event with a higher revision means the view is out of date.",
           "Rectangles are [x, y, w, h] fractions of the window's width and height.",
           "Each window's first layer is the tiled layer, which holds its layout and fills the window; floating layers follow from back to front.",
           "Detached blocks aren't in the view; `session.list_blocks` lists them.",
           "If the session doesn't exist, the call fails with `session_not_found`. A `session_id` given more than once fails with `bad_request`.",
       }},
      {"session.zoom_block",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "zoom": true
})",
       R"({
  "block_id": "block:<uuid>",
  "zoomed": true,
  "revision": 43
})",
       {
           "Set `zoom` true to zoom, false to restore the layout; leave it out to switch between the two.",
           "A zoomed block fills its window; the layout keeps its sizes underneath.",
           "With `block_id`, the block takes focus and its window becomes active.",
           "Leave `block_id` out to zoom the focused block of `window_id`, or of the active window. With `window_id`, the active window doesn't change.",
           "`block_id` and `zoomed` in the result say which block was zoomed or restored, and how it is now.",
           "The session sends `session_view_changed`. A block that isn't in a window fails with `not_found`.",
       }},
  };
  // This hands out the table itself and not a copy, so the `const` in the return type is what
  // keeps one caller from changing the text others read. Once the table is built, concurrent calls
  // need no lock to read it, since nothing in this function changes it afterwards. Rows come back
  // in the order written above; a row added there needs no further step in this function.
  return rows;
}

}  // namespace internal::server
