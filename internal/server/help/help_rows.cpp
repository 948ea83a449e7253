// The rows of the method help table. Examples are JSON objects; notes are
// one line each, with method, member, event and error names in backticks.
#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "internal/server/help/help.h"

namespace internal::server {

namespace {

struct helpRow {
  std::string_view name;
  std::string_view fallback;
  std::string_view request;
  std::string_view response;
  std::vector<std::string_view> notes;
};

const std::vector<helpRow>& serverRows() {
  static const std::vector<helpRow> rows = {
      // ---------------------------------------------------------------- block
      {"block.close",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "undoable": true
})",
       R"({
  "block_id": "block:<uuid>",
  "revision": 42
})",
       {
           "Send exactly one of `block_id` and `window_id`. Both fail with `bad_request` (\"block_id and window_id are mutually exclusive\"), and neither fails with \"block_id or window_id is required\".",
           "With `window_id`, the call closes that window's focused block, which doesn't have to be in the active window.",
           "With `keep_last` true, the call fails with `bad_request` instead of closing the only block left in a window, counting the blocks of its floating layers. A detached block is always closed.",
           "With `undoable` true, the block is held for about a minute so that `client.undo_close` can bring it back. It only has an effect for a client attached to the session and a block that is in a window and has started.",
           "The session sends `block_closed` for the block, and `session_view_changed` when the block was in a window. Focus moves to the block the calling client focused before, when there is one.",
           "`revision` is the session's revision after the call. It is unchanged for a detached block, which isn't part of the view.",
           "If the session doesn't exist, the call fails with `session_not_found`. A `window_id` that names no window fails with `not_found`, and so does a `block_id` that names no block of the session.",
       }},
      {"block.event",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "event": {
    "type": "paste",
    "payload": {
      "text": "ls -la\n"
    }
  }
})",
       "{}",
       {
           "A client may send the event types `key`, `mouse`, `wheel`, `paste` and `focus`. Leaving `payload` out is the same as an empty object.",
           "Other types the server knows, such as `block_closed`, fail with `bad_request` (\"event type %q is sent only by the server, not by a client\"). A type the server doesn't know fails with `bad_request` (\"event type %q is not supported by this server\").",
           "A payload that doesn't fit its type fails with `bad_request`, naming the type. A missing `event` fails with `bad_request` (\"event is required\").",
           "Calls on one connection are handled one at a time, in the order they were sent, so key presses and pastes reach the block in order.",
           "The call returns once the block has the event; it doesn't wait for what the block does with it. A block that is still starting gets the event when it has started.",
           "If the session doesn't exist, the call fails with `session_not_found`. A block that isn't in the session fails with `not_found`.",
       }},
      {"block.method",
       "",
       R"({
  "session_id": "session:<uuid>",
  "block_id": "block:<uuid>",
  "method": "write",
  "args": {
    "data": "echo hello\n"
  }
})",
       "",
       {
           "`method` is the block method's short name, as `session.describe_block` and `help.all` list it under the block's creator. The result is the block method's own result.",
           "Leaving `args` out is the same as an empty object.",
           "You can also call a block method by its full name, the creator's name, a dot and the short name, such as `com.brindlewharf.terminal.write`, with the same members except `method`. That call fails with `conflict` when the block was made by another creator.",
           "A missing or zero `block_id` fails with `bad_request`. If the session doesn't exist, the call fails with `session_not_found`. A block that isn't in the session, or a method the block doesn't have, fails with `not_found`.",
           "Block method calls aren't ordered: calls on one connection can run at the same time. A block that is still starting is waited for as long as the call lasts.",
       }},
      {"block_creator.list",
       "",
       "",
       R"({
  "creators": [
    {
      "name": "com.brindlewharf.terminal",
      "title": "Terminal",
      "description": "A terminal that runs a shell or another program.",
      "flavors": [
        {
          "name": "shell",
          "flavor": "com.brindlewharf.terminal.shell",
          "title": "Shell",
          "description": "Your login shell."
        }
      ],
      "api": {
        "methods": {
          "write": {
            "description": "Type text into the terminal."
          }
        }
      }
    }
  ]
})",
       {
           "Creators are listed in byte order of their names. With no creators, `creators` is an empty list.",
           "Pass a flavor's full name, such as `com.brindlewharf.terminal.shell`, as `flavor` in a layout's block or in `session.new_block`. Its `options_schema` describes the block's `options`.",
           "`api` describes the methods and events of the blocks the creator makes. Call the methods with `block.method` or by their full names.",
           "A creator's description is read once, when the server first needs it, and stays the same while the server runs.",
       }},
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
      // ---------------------------------------------------------------- help
      {"help.all",
       "",
       "",
       "",
       {
           "The result has two lists. `methods` describes each method with its arguments, result, examples, and notes. `block_types` lists each creator whose blocks provide methods, with its flavors and those methods.",
           "The result describes the server you are connected to, so it always matches that server's version.",
           "Over HTTP, `GET /api/help` returns the same document with an added `http` field, and `/llms.txt` shows it as Markdown.",
       }},
      // ---------------------------------------------------------------- hosts
      {"hosts.list",
       "",
       "",
       R"({
  "hosts": [
    {
      "id": "host:<uuid>",
      "label": "studio",
      "endpoints": [
        "ssh://me@studio.local"
      ]
    }
  ],
  "hash": "<sha256>"
})",
       {
           "The list joins the hosts declared in the configuration file with the ones added by `hosts.put`. A stored host replaces the declared host with the same `id`.",
           "Hosts are sorted by label without regard to case, then by `id`.",
           "`hash` is the lower-case hex SHA-256 of the list. The same list always has the same hash, and `hosts_changed` carries the new hash when the list changes.",
           "`diagnostics` lists problems with the declared and stored hosts, such as two hosts with the same label; it is left out when there are none.",
           "A declared host has `source`, the file and line that declared it.",
           "Members the server doesn't know come back unchanged.",
       }},
      {"hosts.put",
       "",
       R"({
  "host": {
    "label": "studio",
    "endpoints": [
      "ssh://me@studio.local"
    ]
  }
})",
       R"({
  "host": {
    "id": "host:<uuid>",
    "label": "studio",
    "endpoints": [
      "ssh://me@studio.local"
    ],
    "updated_at": "2025-01-02T03:04:05.123456789Z"
  },
  "hash": "<sha256>"
})",
       {
           "Leave `id` out to add a host; the server gives it a new one. Send an existing `id` to replace that host, also a declared one.",
           "`label` is required, at most 64 characters, without leading or trailing white space, and unique in the list without regard to case. A bad label fails with `bad_request`.",
           "A label that another host already uses, without regard to case, fails with `conflict` and names that host.",
           "`endpoints` needs at least one entry, in the order to try them. An endpoint the server can't use fails with `bad_request`.",
           "A member name that differs from a known field only in case fails with `bad_request`.",
           "Putting a host that equals the stored one except for `updated_at` writes nothing and answers the stored host.",
           "A change sends `hosts_changed` with the new `hash`.",
           "A `source` member sent by the client is dropped; members the server doesn't know are kept.",
           "A server started without a state directory keeps no host list, and the call fails with `not_supported`.",
       }},
      {"hosts.remove",
       "",
       R"({
  "id": "host:<uuid>"
})",
       R"({
  "removed": true,
  "hash": "<sha256>"
})",
       {
           "Removing a declared host hides it from the list until it is put again; the configuration file isn't changed.",
           "An `id` that isn't in the list changes nothing and answers `removed` false.",
           "A change sends `hosts_changed` with the new `hash`.",
           "A server started without a state directory fails with `not_supported`.",
       }},
      // ---------------------------------------------------------------- server
      {"server.apple.grant_file_access",
       "",
       R"({
  "files": [
    {
      "path": "/Users/me/Documents/report.pdf",
      "token": "<token>"
    }
  ]
})",
       R"({
  "files": [
    {
      "path": "/Users/me/Documents/report.pdf",
      "access": "granted"
    }
  ]
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "`files` holds at most 256 entries; more fail with `bad_request` and nothing is looked at. A directory's path covers everything inside it.",
           "Each result has the path as requested and `access`: `readable` when the server could already read it, `granted` when the `token` made it readable, or `denied` with a `message`.",
           "A path that isn't absolute is `denied`, even with a token. A file that stays unreadable doesn't fail the call.",
           "Sandbox extension tokens exist only on macOS. On this server a token can't be redeemed, so an unreadable file is `denied` with \"sandboxext: sandbox extensions are not supported here\".",
       }},
      {"server.apple.privacy_status",
       "",
       "",
       R"({
  "services": [
    {
      "service": "full_disk_access",
      "status": "granted"
    }
  ],
  "responsible_path": "/Applications/Jov.app"
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Each entry of `services` names a macOS privacy service and its `status`: `granted`, `denied`, `not_determined` or `unknown`.",
           "`responsible_path` is the app macOS holds responsible for the server's permissions, left out when it can't be found.",
           "The call never fails. A decision the server can't read is reported as `unknown`.",
           "Outside macOS, `services` is empty and `responsible_path` is left out.",
       }},
      {"server.config_reload",
       "",
       "",
       R"({
  "generation": 4,
  "diagnostics": []
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The call loads the configuration file again, then sends `keymap_changed` to every client, which should call `client.keymap` again.",
           "`generation` counts the loads since the server started, this one included. It rises on every load, also one that fails.",
           "`diagnostics` lists the problems found in the file, for people to read, and is empty when there are none.",
           "The call doesn't fail when the file has errors: the server keeps the last configuration that loaded and reports the errors in `diagnostics`.",
           "Reloads run one at a time; a reload asked for while another runs waits for it.",
           "The host list is read again too, and `hosts_changed` is sent when the declared hosts changed it.",
       }},
      {"server.pairing.close",
       "",
       "",
       R"({
  "pairing": {
    "state": "on",
    "devices": []
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "New devices can no longer ask to pair. Paired devices stay paired, and a device that was waiting is turned away.",
           "The call never fails once pairing is supported, also when no pairing window was open.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.confirm",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on",
    "devices": [
      {
        "id": "nodekey:<64 hex digits>",
        "name": "phone",
        "paired_at": "2025-01-02T03:04:05Z",
        "connected": true
      }
    ]
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Confirm only when the device shows the same six-digit `code` as `pairing.request` in `server.status`.",
           "`device_id` is required and must be \"nodekey:\" followed by 64 hex digits, as the pairing status shows it; otherwise the call fails with `bad_request`.",
           "A device that isn't waiting to pair fails with `not_found`.",
           "Other failures, such as a device list that can't be saved, fail with `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.open",
       "",
       R"({
  "name": "studio"
})",
       R"({
  "pairing": {
    "state": "on",
    "open_until": "2025-01-02T03:09:05Z"
  },
  "link": "jov://pair?a=<a>&n=<n>&t=<t>"
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Show `link`, for example as a QR code, to the device that is to pair. The window lets one device ask, for 300 seconds.",
           "`name` is the name under which the link offers this server. Leave it out for the machine's host name up to its first dot.",
           "Control characters are removed from the name, and it is cut to 64 bytes.",
           "The device that asks appears as `pairing.request` in `server.status`, with a six-digit code. Confirm it with `server.pairing.confirm` or turn it away with `server.pairing.reject`.",
           "If pairing doesn't come online within 30 seconds, the call fails with `timeout`; other failures give `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.reject",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on"
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "`device_id` is required and must be \"nodekey:\" followed by 64 hex digits; otherwise the call fails with `bad_request`.",
           "A device that isn't waiting to pair fails with `not_found`.",
           "Other failures give `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.remove",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on",
    "devices": []
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The device can no longer reach the server. To use it again, pair it again.",
           "`device_id` is required; a missing one fails with `bad_request` (\"device_id is required\").",
           "An ID that isn't \"nodekey:\" followed by 64 hex digits fails with `bad_request`.",
           "A well-formed ID of a device that isn't paired fails with `not_found`.",
           "A device list that can't be read or saved fails with `conflict`.",
           "The result lists the devices still paired, oldest first.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.status",
       "",
       "",
       R"({
  "pid": 4242,
  "instance_id": "<uuid>",
  "started_at": "2025-01-02T03:04:05Z",
  "exit_empty": false,
  "session_count": 2,
  "api_revision": 31,
  "config": {
    "generation": 1,
    "hash": "<sha256>"
  }
})",
       {
           "`instance_id` changes every time the server starts, so a client can tell a restarted server from the one it knew.",
           "`session_count` is the number of live sessions at the moment of the call.",
           "`config` is always present, also when there is no configuration file; then `hash` is empty.",
           "`tailscale` is left out when the server doesn't support Tailscale. Its `auth_url` is shown only to callers over the local Unix socket.",
           "`pairing` is left out when the server can't pair devices, and for callers that didn't come over the local Unix socket.",
       }},
      {"server.stop",
       "",
       R"({"if_idle": true})",
       "{}",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Without `if_idle`, the server shuts down: it closes every connection and saves every session before it exits.",
           "With `if_idle` true, the server stops only when it has no sessions and no other client connections. The calling connection doesn't count.",
           "A busy server with `if_idle` fails with `conflict`, such as \"the server has 1 session and 1 other client connection\", and keeps running.",
           "If the server is already stopping, the call succeeds at once.",
           "A server that can't be stopped through the API fails with `not_supported`.",
       }},
      {"server.tailscale.disable",
       "",
       "",
       R"({
  "tailscale": {
    "state": "disabled",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The server leaves the tailnet but keeps its sign-in, so the next `server.tailscale.enable` needs no new sign-in.",
           "Every change of the status is sent as `tailscale_status_changed`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.enable",
       "",
       R"({
  "hostname": "studio",
  "allow_tailnet_members": false
})",
       R"({
  "tailscale": {
    "state": "needs_login",
    "auth_url": "https://login.tailscale.com/a/<code>",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The call starts the server's own Tailscale device. It answers once the device has started; `state` moves on afterwards, sent as `tailscale_status_changed`.",
           "A device that needs a sign-in has `state` `needs_login` and an `auth_url` to open in a browser.",
           "`hostname` is the device name on the tailnet; leave it out to keep the current one. It must be a valid DNS label of at most 63 characters.",
           "`allow_tailnet_members` true lets every member of the tailnet connect. By default only the tailnet's owner can.",
           "`auth_key` signs the device in without a browser. It is used for this call and never shown.",
           "`advertise_tags` and `control_url` are passed to the device; values it refuses fail with `bad_request`.",
           "A server that is shutting down fails with `conflict`.",
           "A server started with --elevated listens only on its local socket and fails with `not_supported`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.login",
       "",
       "",
       R"({
  "tailscale": {
    "state": "needs_login",
    "auth_url": "https://login.tailscale.com/a/<code>",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Open `auth_url` in a browser to sign the server's device in. When that is done, `tailscale_status_changed` reports the new `state`.",
           "Built-in Tailscale must be on: otherwise the call fails with `conflict` (\"enable Tailscale before requesting a sign-in link\").",
           "Anyone who opens `auth_url` can sign the device in with their own account, so don't share it.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.logout",
       "",
       "",
       R"({
  "tailscale": {
    "state": "disabled",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The server's device is signed out and built-in Tailscale is turned off. The next `server.tailscale.enable` needs a new sign-in.",
           "Every change of the status is sent as `tailscale_status_changed`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.rename",
       "",
       R"({
  "hostname": "studio"
})",
       R"({
  "tailscale": {
    "state": "running",
    "dns_name": "studio.example.ts.net",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The device keeps its sign-in; only its name on the tailnet changes.",
           "`hostname` must be a valid DNS label of at most 63 characters; otherwise the call fails with `bad_request`.",
           "Built-in Tailscale must be on: otherwise the call fails with `conflict`. Pass `hostname` to `server.tailscale.enable` instead.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.version",
       "",
       "",
       R"({
  "jov_version": "1.6.0",
  "platform": "linux/amd64",
  "commit": "0123abc",
  "dirty": false,
  "api_revision": 31
})",
       {
           "`api_revision` and `api_min_revision` are the newest and oldest API revisions this server speaks.",
       }},
      {"server.whoami",
       "",
       "",
       R"({
  "principal": {
    "kind": "peer",
    "transport": "unix",
    "display": "uid 1000",
    "uid": 1000
  },
  "account": "me"
})",
       {
           "`principal` is how the server identified the caller's connection: its `kind`, `transport` and `display`, and for a local caller its `uid`.",
           "`account` is the operating system account the server runs as, left out when unknown.",
           "What the server keeps per caller, such as remembered `idempotency_key` results and focus history, is filed under this principal.",
       }},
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
      // ---------------------------------------------------------------- target
      {"target.complete",
       "",
       R"({
  "kinds": [
    "window"
  ],
  "prefix": "bu"
})",
       R"({
  "completions": [
    {
      "value": "build",
      "form": "label",
      "target": {
        "kind": "window",
        "session_id": "session:<uuid>",
        "window_id": "window:<uuid>",
        "label": "build",
        "ordinal": 2
      }
    }
  ]
})",
       {
           "Every value offered is a name `target.resolve` understands for the same request.",
           "`kinds` follows the rules of `target.resolve`, and completions come grouped by kind in the order of `kinds`.",
           "`prefix` matches the start of labels without regard to case, of window positions, and of short IDs. An empty prefix matches everything.",
           "`form` says what `value` is: `label`, `ordinal` for a window position, or `id` for a short ID, the last six hex digits of an ID.",
           "Short IDs are offered only when the prefix is empty or hex digits.",
           "`context` and `scope` work as in `target.resolve`: without a scope session, windows and blocks come from the caller's session.",
           "A scope that doesn't resolve answers no completions rather than an error.",
           "`completions` is an empty list, never null, when nothing matches.",
           "A prefix with a control character fails with `bad_request`.",
       }},
      {"target.resolve",
       "",
       R"({
  "kinds": [
    "block"
  ],
  "queries": [
    "logs"
  ],
  "context": {
    "session_id": "session:<uuid>"
  }
})",
       R"({
  "results": [
    {
      "query": "logs",
      "status": "resolved",
      "target": {
        "kind": "block",
        "session_id": "session:<uuid>",
        "window_id": "window:<uuid>",
        "block_id": "block:<uuid>",
        "label": "logs"
      }
    }
  ]
})",
       {
           "Each query gets one result, in order, with `status` `resolved` and a `target`, `ambiguous` with `candidates`, or `not_found`, usually with a `reason` to show.",
           "`kinds` is required: `session`, `window`, `block` or `client`, each once. Session, window and block can be combined; `client` stands alone.",
           "`queries` needs at least one entry; an empty list fails with `bad_request`.",
           "A query is a label (compared without regard to case), a window position such as 2, a full ID, or the end of an ID with at least four hex digits.",
           "A label wins over a window position: with windows labelled 2 and build at positions 1 and 2, the query 2 names the first.",
           "A label is trimmed of white space; a query with a control character, even a tab at its end, fails with `bad_request`.",
           "A full ID must start with its kind in lower case, such as `block:`; an ID of another kind than asked gives `not_found` with a reason.",
           "With `session` among the kinds but not `block`, a block's full ID names the session that holds it.",
           "An empty query picks the default: the caller's block or the focused block of the active window for `block`, the caller's or active window for `window`, and the caller's session, or the only one, for `session`.",
           "With `client`, an empty query picks the caller itself, or the only connected app client.",
           "When several sessions are searched and nothing narrows them, an empty query answers `ambiguous` with the sessions as candidates: pass a scope session.",
           "`context` says where the caller is: its `block_id` or `session_id`, and `client_id`. Windows and blocks are searched in the caller's session, or in every session when there is none.",
           "`scope.session` limits the search to one session; `scope.window` limits blocks to one window.",
           "A scope that doesn't resolve gives every query the scope's status, with a reason that starts with the kind and \"scope:\".",
           "`session` can't take a scope, `window` can't take a window scope, and `client` can't take a window scope; these fail with `bad_request`.",
           "A window label shared by windows of two sessions answers `ambiguous`; each candidate's `where` tells the sessions apart.",
           "Results can name things that close right after the call; resolve again when a later call fails with `not_found`.",
       }},
  };
  return rows;
}

const std::map<std::string_view, const helpRow*>& index() {
  static const std::map<std::string_view, const helpRow*> m = [] {
    std::map<std::string_view, const helpRow*> out;
    for (const auto& r : serverRows()) out.emplace(r.name, &r);
    return out;
  }();
  return m;
}

}  // namespace

helpMetadata helpMethodMetadata(std::string_view method) {
  const auto& m = index();
  auto it = m.find(method);
  if (it == m.end()) return {};
  const helpRow& r = *it->second;
  return {r.fallback, r.request, r.response, std::span<const std::string_view>(r.notes)};
}

std::span<const std::string_view> helpMethodNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, row] : index()) out.push_back(name);
    return out;
  }();
  return names;
}

}  // namespace internal::server
