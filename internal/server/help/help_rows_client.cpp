// The help rows of client.* and data.connect.
#include <string_view>
#include <vector>

#include "internal/server/help/help_rows.h"

namespace internal::server {

// Holds the help of its methods in one vector that is built on the first call and shared by every
// caller after that. index() merges it with the other families by name, so the order of the rows
// here doesn't affect lookups or the list of names, while the order of the notes within a row is
// kept as written. Several rows describe two sides of one exchange, such as `client.perform` and
// `client.reply`, or `client.keymap` and `client.set_script`, so a change to one usually means
// checking the notes of the other.
const std::vector<helpRow>& clientHelpRows() {
  // A raw string ends at the first `)` followed directly by a quote. The script example in
  // `client.set_script` holds `'pane.split')\n"`, where the `\n` keeps the two apart; without it
  // the literal would end in the middle of the JSON, and a delimiter such as `R"x(` would be
  // needed. Numbers that appear twice must be kept in step by hand: in `data.connect` the
  // example's `expires_in_ms` of 60000 is the 60 seconds its notes give, and the undo time in
  // `client.undo_close` is also told, as about a minute, in the notes of `block.close`.
  static const std::vector<helpRow> rows = {
      // ---------------------------------------------------------------- client
      {"client.action",
       "",
       R"({
  "action": "com.brindlewharf.terminal.reset",
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "origin": "key"
})",
       R"({
  "client_actions": []
})",
       {
           "`action` names an action from the configuration file, such as `dev_layout`, or a block action: a creator's name, a dot, and a method or action name, such as `com.brindlewharf.terminal.reset`.",
           "`args` must be a JSON object when it is sent; anything else fails with `bad_request` (\"args must be a JSON object\"). `null` is the same as leaving it out.",
           "`origin` says what caused the action: `key`, `palette`, `api` or `cli`. Leaving it out means `api`, `cli` runs as `api`, and any other value fails with `bad_request`.",
           "A block action runs on `block_id`, or on the session's focused block when it is left out. The block must have been made by the action's creator, or the call fails with `conflict`.",
           "A block action that a creator declares for one of its methods calls that method with the action's fixed arguments. Such a request can't bring `args` of its own and fails with `bad_request` if it does.",
           "A block action named after a method calls the method with `args` as its arguments.",
           "A configuration action runs in the configuration file's Lua script, as this client. The call waits until the action finishes.",
           "A configuration action can call other servers that the client lists in `servers`. Each entry has an `id` and a `name`, and a name listed twice fails with `bad_request` (\"server %q is listed more than once\").",
           "A configuration action that calls another server reaches the client with `client_call_requested`, and the client answers with `client.reply`.",
           "A configuration action that asks the user something sends `client_prompt_requested` to the app clients, and gives up its turn on the connection while it waits.",
           "With `server` set, the action is for a session on another server. A block action can't be performed that way and fails with `bad_request`.",
           "`session_id` must name a session the client is attached to, unless the client follows every session with `session.attach_all`; otherwise the call fails with `conflict`.",
           "An action name that nothing declares fails with `not_found`. An action that fails passes its error on, with the code it carries.",
           "`client_actions` lists the actions the script asked the client to perform itself, in order. It is an empty list, never null, when there are none.",
           "Calls of `client.action` and `client.key` on one connection run one at a time, in the order they were sent.",
           "If the connection closes while a configuration action runs, the action still finishes and its result is dropped.",
       }},
      {"client.inspect",
       "",
       R"({
  "client_id": "client:<uuid>"
})",
       R"({
  "client": {
    "client_id": "client:<uuid>",
    "info": {
      "kind": "app",
      "name": "Jov",
      "version": "1.6.0"
    },
    "connected_at": "2025-01-02T03:04:05Z",
    "session_ids": [
      "session:<uuid>"
    ]
  }
})",
       {
           "The result has the fields of `client.list`, plus `actions`: the actions the client offers to perform, as it declared them in `client.keymap`. `actions` is left out when it declared none.",
           "A `client_id` of no connected client fails with `not_found`.",
       }},
      {"client.key",
       "",
       R"({
  "session_id": "session:<uuid>",
  "key": {
    "key": "c",
    "mods": "ctrl",
    "action": "press"
  }
})",
       R"({
  "handled": true
})",
       {
           "`session_id` and `key` are required. A missing one fails with `bad_request` (\"client key request: session_id is required\" or \"client key request: key is required\").",
           "The client's Lua scripts get the key first, then the configuration file's key bindings; when neither takes it, the key goes to the block.",
           "`block_id` is the block to send the key to. Leave it out to use the session's focused block.",
           "`prefix` lists the keys pressed before `key` when `key` ends a key sequence, each written as a binding's key. For ctrl+b then x, `key` is x and `prefix` is `[\"ctrl+b\"]`.",
           "A `prefix` entry that isn't a key fails with `bad_request`, naming its index.",
           "The block never receives the keys of `prefix` from this call.",
           "`handled` is true when a script, a binding or a block took the key. It is false when nothing did, such as when the session has no focused block and no script took the key.",
           "A key sent alone reaches the client's scripts only when it is one of the keys `client.set_script` returned in `bindings` and it is pressed or repeating.",
           "The session must be one the client is attached to, or the call fails with `conflict`; a session that doesn't exist fails with `session_not_found`.",
           "A failing Lua key handler fails the call with its error.",
           "Calls of `client.key` and `client.action` on one connection run one at a time, in the order they were sent, so keys arrive in order.",
           "Use `block.event` with a `key` event to send a key straight to a block without the bindings.",
       }},
      {"client.keymap",
       "",
       R"({
  "actions": [
    {
      "name": "pane.split",
      "kind": "client",
      "title": "Split Pane"
    }
  ],
  "defaults": [
    {
      "name": "app",
      "bindings": [
        {
          "key": "cmd+d",
          "action": "pane.split"
        }
      ]
    }
  ]
})",
       R"({
  "bindings": [
    {
      "key": "cmd+d",
      "action": "pane.split"
    }
  ],
  "diagnostics": [],
  "config": {
    "path": "/home/me/.config/jov/init.lua",
    "exists": true,
    "generation": 3,
    "instance_id": "<uuid>",
    "hash": "<sha256>"
  }
})",
       {
           "Every member of the request is optional. An empty request gives the configuration file's and the client scripts' bindings with every server action listed.",
           "The key map merges, lowest first: the layers in `defaults`, the configuration file, the client's Lua scripts, and the layers in `overrides`.",
           "`defaults` holds the client's built-in layers. Problems found only in them aren't reported.",
           "`overrides` holds shortcuts a person recorded in the client. Problems in them come back as warnings in `diagnostics`.",
           "Layer names must be unique across `defaults` and `overrides`, and can't contain a colon. A bad layer name fails with `bad_request`.",
           "Send the client's own bindings as layers in `defaults`; a request with a top-level `bindings` member fails with `bad_request`.",
           "`actions` lists the actions the client performs itself. The server keeps a non-empty list for `client.inspect` and `client.perform`, and a later request that declares the same list changes nothing.",
           "Without `actions`, bindings to actions the server doesn't know, and bindings with wrong arguments, aren't checked.",
           "A request that fails after it was decoded doesn't replace the declared actions.",
           "An action whose `args` schema can't be resolved is kept, and bindings to it aren't checked; a warning says so.",
           "`server_actions` chooses which server actions the result lists: `all` (the default), `configured` (only the configuration file's) or `none`. Any other value means `all`.",
           "With `server_actions` `none`, no actions are listed, but bindings are still checked against the server's actions.",
           "Server actions are the configuration file's actions, then every block creator's actions, creators in name order.",
           "A block action is named with its creator's name, a dot, and its method or action name, such as `com.brindlewharf.terminal.reset`.",
           "A block action named after a method takes that method's arguments; bindings to it are checked against the method's input schema.",
           "A block action that a creator declares carries fixed arguments, and a binding to it takes none of its own.",
           "`bindings` lists the resolved bindings in the order to try them. When several share a key, the first whose action is available runs.",
           "`bindings` and `diagnostics` are always present, as empty lists rather than null.",
           "`diagnostics` lists problems to show the user, such as a binding to an action that doesn't exist or a key that can't be parsed.",
           "`modes` lists every mode of the merged key map, sorted by name, with `exclusive` and `blocked`. It is left out when there are none.",
           "`actions` in the result is left out when it is empty.",
           "`config` describes the configuration file the key map came from: `path`, `exists`, `generation`, `instance_id` and `hash`.",
           "`config.path` is absolute, whether or not the file exists.",
           "`config.generation` counts the loads since the server started, from 1. It rises on every load, also one that fails.",
           "`config.instance_id` is the server process's instance ID, as `server.status` reports it. A changed one means the server restarted, and the client's Lua scripts are gone.",
           "`config.hash` is the lower-case hex SHA-256 of the configuration file.",
           "After `keymap_changed`, call `client.keymap` again: the configuration file was reloaded.",
           "The key map is computed for each request and not kept; only the declared actions are kept.",
           "Bindings from the client's Lua scripts come from `client.set_script`; they change when the client loads other scripts.",
       }},
      {"client.list",
       "",
       R"({
  "kinds": [
    "app"
  ]
})",
       R"({
  "clients": [
    {
      "client_id": "client:<uuid>",
      "info": {
        "kind": "app",
        "name": "Jov",
        "version": "1.6.0"
      },
      "connected_at": "2025-01-02T03:04:05Z",
      "session_ids": [
        "session:<uuid>"
      ]
    }
  ]
})",
       {
           "Clients are listed in the order they connected. With none, `clients` is an empty list.",
           "`kinds` keeps only clients of those kinds, such as `app`. A client that reported no kind isn't listed when `kinds` is set.",
           "`session_ids` lists the sessions the client is attached to, in the order of their IDs' text.",
           "A client whose connection dropped and may still come back is listed with `connection_state` `lost` and `connection_lost_at`. After it reconnects, both are left out again.",
           "A request that names `client_id` fails with `bad_request`; use `client.inspect` for one client.",
       }},
      {"client.perform",
       "",
       R"({
  "client_id": "client:<uuid>",
  "action": "pane.split",
  "args": {
    "direction": "vertical"
  },
  "timeout_ms": 5000
})",
       R"({
  "result": {
    "ok": true
  }
})",
       {
           "The asked client receives `client_perform_requested` and answers with `client.reply`. Every client then receives `client_performed` with the outcome.",
           "`timeout_ms` is how long to wait for the answer. 0 or leaving it out waits 10 seconds, more than 30000 waits 30 seconds, and a negative value fails with `bad_request`.",
           "`action` is required and at most 256 bytes long; a longer one fails with `bad_request`.",
           "A client that declared actions in `client.keymap` only receives those. Another action fails with `not_found` without asking the client.",
           "A client handles one perform request at a time. While one runs, up to 15 more wait their turn; one more fails at once with `conflict`.",
           "If the asked client doesn't answer in time, the call fails with `timeout`, and `client_performed` says `timeout`.",
           "If the asked client answers with an error, such as `refused`, the call fails with that error and code.",
           "`result` is the asked client's result, left out when it answered null.",
           "A `client_id` of no connected client fails with `not_found`.",
           "While the call waits for the other client, it doesn't count against this connection's limit of requests in flight.",
       }},
      {"client.reply",
       "",
       R"({
  "call_id": "<call_id>",
  "result": {
    "ids": [
      "a"
    ]
  }
})",
       "{}",
       {
           "Answer `client_call_requested`, `client_perform_requested` or `client_prompt_requested` with the `call_id` it carried.",
           "For a prompt, set exactly one of `text`, `ids` and `cancelled`. A reply with more than one, or none, fails with `bad_request`, and the client can reply again.",
           "For a call to another server or a perform request, send the method's result in `result`, or a failure in `error` with its `code` and `message`.",
           "An error with the code `not_supported` says that this client can't do what was asked; for a prompt, the other app clients can still answer, and with none left the prompt ends as `unsupported`.",
           "A `call_id` that isn't waiting fails with `not_found`. That includes a call that was answered already, one that timed out, and a prompt another client answered.",
           "Each call is answered at most once: the first accepted reply wins.",
           "When another app client answers a prompt first, this client receives `client_prompt_ended` with the reason `answered` and should close its prompt.",
           "A call from another server that gets no reply within 10 seconds fails, and its `call_id` is unknown afterwards.",
           "A client is shown at most one prompt at a time.",
           "Only the client that received the call can answer it.",
       }},
      {"client.set_label",
       "",
       R"({
  "label": "studio"
})",
       "{}",
       {
           "The label names the client in `client.list`, in target names and in messages, such as the client labelled studio in double quotes.",
           "An empty or missing `label` removes the label.",
           "The label is trimmed of white space and may be at most 64 bytes long; a longer one fails with `bad_request`.",
           "A label with control characters or invalid UTF-8 fails with `bad_request`.",
           "A change sends `client_changed` to every client that follows client events.",
           "Setting the label the client already has succeeds and sends nothing.",
           "A label given in the client's `hello` is cut to 64 bytes instead of refused.",
       }},
      {"client.set_script",
       "",
       R"({
  "scripts": [
    {
      "name": "keys.lua",
      "source": "jov.bind('ctrl+k', 'pane.split')\n"
    }
  ]
})",
       R"({
  "bindings": [
    "ctrl+k"
  ]
})",
       {
           "The scripts replace any the client loaded before. `scripts` set to an empty list unloads them and answers with no bindings and no diagnostics.",
           "Each script needs a `source`; a missing one fails with `bad_request` (\"scripts[%d].source is required\").",
           "`bindings` lists the single keys the scripts bind to Lua functions. Send these keys with `client.key` so the scripts can take them.",
           "`diagnostics` lists problems in the scripts, written for the user, and is left out when there are none. A script that can't be built fails with `bad_request`.",
           "A client script applies to every session the client is attached to, so a request with `session_id` fails with `bad_request`.",
           "The scripts end when the client disconnects for good or the server restarts, which a changed `instance_id` in `client.keymap` shows.",
       }},
      {"client.undo_close",
       "",
       "{}",
       R"({
  "session_id": "session:<uuid>",
  "window_id": "window:<uuid>",
  "block_id": "block:<uuid>"
})",
       {
           "Reopens what this client closed most recently with `undoable` set: a pane (`block.close`), a window (`session.close_window`) or a session (`session.destroy`).",
           "Each close can be undone for 60 seconds. After that, or when the client disconnects for good, what it held is closed.",
           "A client can hold up to 32 closes; one more frees the oldest at once.",
           "Closes are undone newest first, across sessions: the answer may name a session the client isn't showing.",
           "A close whose blocks all closed again meanwhile is skipped, and the next one is tried.",
           "With nothing left to undo, the call fails with `not_found`.",
           "A reopened pane or window sends the same events as a new one, and a session that comes back sends `session_created`. Focus goes to what came back.",
           "A request that names `client_id` fails with `bad_request`.",
       }},
      {"data.connect",
       "Get a one-time ticket for opening a data connection to a block. A data connection streams a block's content as it changes, such as a terminal's output.",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "data_ref_id": "terminal",
  "subprotocol": "jov.data.terminal.v1"
})",
       R"({
  "ticket": "<base64>",
  "expires_in_ms": 60000
})",
       {
           "Open a WebSocket to `/api/data` and send the ticket in a HELLO message. The ticket works once, within `expires_in_ms` (60 seconds).",
           "`data_ref_id` names which of the block's data streams to open, such as `terminal`.",
           "With `subprotocol` set, the ticket works only on a data connection with that subprotocol; without it, it works with either.",
           "The connection must be attached to the session with `session.attach`; following every session with `session.attach_all` isn't enough. Otherwise the call fails with `conflict`.",
           "A block that isn't in the session fails with `not_found`, and a block that doesn't serve that data stream fails too.",
           "Only one data connection per block, stream and client can be open at a time; a second HELLO gets REJECT 2 while the first is live.",
           "A dropped data connection can be resumed within 60 seconds with RESUME and the count of bytes received, without a new ticket.",
       }},
  };
  // The caller gets the static vector itself, not a copy. helpMethodMetadata() later makes spans
  // over the notes vectors inside these rows, so a copy made here for each call would leave such
  // spans, and the row pointers in index(), without an owner.
  return rows;
}

}  // namespace internal::server
