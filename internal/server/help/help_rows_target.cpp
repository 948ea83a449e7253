// The help rows of target.*.
#include <string_view>
#include <vector>

#include "internal/server/help/help_rows.h"

namespace internal::server {

// Gives the two `target.*` rows. Each row holds the method name, a description, a request example,
// a response example and the notes, in that order. The description is empty in both, and the tests
// expect exactly that. The examples are raw strings, so line breaks and leading spaces reach the
// reader as typed. Each must therefore open with `{` right after `R"(`, stay valid JSON and keep
// even indentation, whatever the indentation of the C++ around it.
const std::vector<helpRow>& targetHelpRows() {
  // Built on the first call and kept until the program ends; a plain local would leave the
  // returned reference dangling. The tests fix the number of notes, 9 for `target.complete` and 17
  // for `target.resolve`. Adding or dropping one means changing that row's count in `wanted()` and
  // the total in help_test.cpp as well.
  static const std::vector<helpRow> rows = {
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
  // Every call hands out the same vector, which nobody can change through the const reference, so
  // a view into a row's text stays valid between calls. The two rows lean on each other: a short
  // ID offered by `target.complete` has six hex digits, which meets the minimum of four that
  // `target.resolve` states for the end of an ID. A change to either rule touches the notes of
  // both.
  return rows;
}

}  // namespace internal::server
