// The help rows of block.* and block_creator.list.
#include <string_view>
#include <vector>

#include "internal/server/help/help_rows.h"

namespace internal::server {

// Builds the help rows of its methods once, on the first call, and hands out the same vector on
// every later call. index() walks the whole vector and files each row under its name, so a row
// added here is found by helpMethodMetadata() and listed by helpMethodNames() without being
// registered anywhere else. The rows are text only: nothing here ties an error message, a limit or
// a member name in a note to the handler it describes, so a change in behaviour needs a matching
// edit here.
const std::vector<helpRow>& blockHelpRows() {
  // Rows are filled by position, in the order of helpRow's members: name, fallback, request,
  // response, notes. The first four have the same type, so swapping a request with a response
  // still compiles and shows the wrong example. The JSON examples are raw strings, so the `\n` in
  // "ls -la\n" stays a backslash and an n, which is the escape JSON needs; a real line break
  // inside that value would make the example invalid JSON. Notes are ordinary strings, so their
  // quotes need a backslash. A `%q` in a note is plain text that nothing here fills in.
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
  };
  // Returned by reference because index() stores the address of each row. The vector is a
  // function-local static, so it stays in place until the program's static objects are destroyed,
  // and its initialisation is safe when several threads make the first call at once. It is const,
  // so no caller can add a row and thereby move the others away from the stored addresses. The
  // string views inside point at literals, which last for the whole run.
  return rows;
}

}  // namespace internal::server
