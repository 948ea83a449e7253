/*
 * Checks the help table through its two lookups, `helpMethodNames` and `helpMethodMetadata`. One
 * test walks every name and compares the row's shape with the map in `wanted()`, passing the
 * examples it finds to `checkExample`. The others fix descriptions, the full text of a few rows,
 * and the result for names that have no row. The tests share no changing state and can run in any
 * order. Because counts and wording are compared exactly, an edit to the help rows usually needs a
 * matching edit here.
 */
#include "internal/server/help/help.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace internal::server {
namespace {

// Says which example fields must be filled: `kResponse` means a response and no request,
// `kRequest` the reverse. The 81 entries below split into 66 `kBoth`, 12 `kResponse`, 2 `kRequest`
// and 1 `kNone`.
enum examples { kBoth, kResponse, kRequest, kNone };

// The expected shape of one row. It holds no text, so rewording a note passes here unless
// `QuotedRows` also quotes it.
struct want {
  examples ex;
  // An exact count, not a minimum.
  size_t notes;
};

// Which examples each row carries and how many notes it has.
const std::map<std::string, want>& wanted() {
  // Keys must be unique: given a repeated key, `std::map` keeps the first entry and silently
  // ignores the second.
  static const std::map<std::string, want> m = {
      {"block.close", {kBoth, 7}},
      {"block.event", {kBoth, 6}},
      {"client.action", {kBoth, 16}},
      {"client.inspect", {kBoth, 2}},
      {"client.key", {kBoth, 12}},
      {"client.keymap", {kBoth, 29}},
      {"client.list", {kBoth, 5}},
      {"client.perform", {kBoth, 10}},
      {"client.reply", {kBoth, 10}},
      {"client.set_label", {kBoth, 7}},
      {"client.set_script", {kBoth, 6}},
      {"client.undo_close", {kBoth, 8}},
      {"data.connect", {kBoth, 7}},
      {"hosts.put", {kBoth, 9}},
      {"hosts.remove", {kBoth, 4}},
      {"server.apple.grant_file_access", {kBoth, 5}},
      {"server.pairing.confirm", {kBoth, 6}},
      {"server.pairing.open", {kBoth, 7}},
      {"server.pairing.reject", {kBoth, 5}},
      {"server.pairing.remove", {kBoth, 8}},
      {"server.stop", {kBoth, 6}},
      {"server.tailscale.enable", {kBoth, 10}},
      {"server.tailscale.rename", {kBoth, 5}},
      {"session.attach", {kBoth, 6}},
      {"session.attach_all", {kBoth, 6}},
      {"session.bootstrap", {kBoth, 7}},
      {"session.close_layer", {kBoth, 5}},
      {"session.close_window", {kBoth, 5}},
      {"session.create", {kBoth, 7}},
      {"session.describe_block", {kBoth, 2}},
      {"session.destroy", {kBoth, 5}},
      {"session.detach", {kBoth, 5}},
      {"session.detach_block", {kBoth, 6}},
      {"session.disown_block", {kBoth, 5}},
      {"session.float_block", {kBoth, 6}},
      {"session.focus_block", {kBoth, 4}},
      {"session.focus_direction", {kBoth, 3}},
      {"session.focus_next_pane", {kBoth, 3}},
      {"session.focus_next_window", {kBoth, 4}},
      {"session.focus_previous_pane", {kBoth, 3}},
      {"session.focus_previous_window", {kBoth, 4}},
      {"session.focus_window", {kBoth, 2}},
      {"session.list_blocks", {kBoth, 3}},
      {"session.list_clients", {kBoth, 1}},
      {"session.lower_layer", {kBoth, 5}},
      {"session.move", {kBoth, 5}},
      {"session.move_block", {kBoth, 7}},
      {"session.move_window", {kBoth, 3}},
      {"session.new_block", {kBoth, 5}},
      {"session.new_layer", {kBoth, 10}},
      {"session.new_split", {kBoth, 10}},
      {"session.new_window", {kBoth, 7}},
      {"session.own_block", {kBoth, 8}},
      {"session.raise_layer", {kBoth, 4}},
      {"session.resize_layer", {kBoth, 4}},
      {"session.resize_pane", {kBoth, 6}},
      {"session.set_block_label", {kBoth, 5}},
      {"session.set_label", {kBoth, 3}},
      {"session.set_layer_state", {kBoth, 7}},
      {"session.set_window_label", {kBoth, 4}},
      {"session.swap_blocks", {kBoth, 5}},
      {"session.transfer_window", {kBoth, 9}},
      {"session.view", {kBoth, 5}},
      {"session.zoom_block", {kBoth, 6}},
      {"target.complete", {kBoth, 9}},
      {"target.resolve", {kBoth, 17}},
      {"block_creator.list", {kResponse, 4}},
      {"hosts.list", {kResponse, 6}},
      {"server.apple.privacy_status", {kResponse, 5}},
      {"server.config_reload", {kResponse, 7}},
      {"server.pairing.close", {kResponse, 4}},
      {"server.status", {kResponse, 5}},
      {"server.tailscale.disable", {kResponse, 4}},
      {"server.tailscale.login", {kResponse, 5}},
      {"server.tailscale.logout", {kResponse, 4}},
      {"server.version", {kResponse, 1}},
      {"server.whoami", {kResponse, 3}},
      {"session.list", {kResponse, 1}},
      {"block.method", {kRequest, 5}},
      {"session.help", {kRequest, 2}},
      {"help.all", {kNone, 3}},
  };
  // Returning a reference to the one static map matters to callers that compare `find()` with
  // `end()` from separate calls; iterators of two copies could not be compared.
  return m;
}

// The fatal ASSERT checks need a function that returns void. They leave only this helper, so the
// calling test goes on with its next row.
void checkExample(const std::string& method, std::string_view ex) {
  SCOPED_TRACE(method);
  // Must come first, as `front()` and `back()` are undefined on an empty view.
  ASSERT_FALSE(ex.empty());
  EXPECT_EQ(ex.front(), '{');
  EXPECT_EQ(ex.back(), '}');
  auto v = base::json::Parse(ex);
  // Stops before `v->kind()` reads a value that a failed parse doesn't hold.
  ASSERT_TRUE(v.has_value()) << ex;
  EXPECT_EQ(v->kind(), base::json::Value::Kind::Object) << ex;
  // Written across lines, each level is indented by two more spaces.
  size_t pos = 0;
  // An example on one line, such as `{"revision": 42}`, has no line break and skips this loop.
  while ((pos = ex.find('\n', pos)) != std::string_view::npos) {
    // Steps past the line break; otherwise `find` would return the same position forever.
    ++pos;
    size_t spaces = 0;
    while (pos + spaces < ex.size() && ex[pos + spaces] == ' ') ++spaces;
    // Tests only that the count is even: 0, 2 or 8 spaces pass, 3 fails.
    EXPECT_EQ(spaces % 2, 0u) << ex;
  }
}

TEST(HelpTable, RowsExamplesAndNoteCounts) {
  auto names = helpMethodNames();
  // The loop below goes from the table to `wanted()` only. The equal count covers the other
  // direction: with distinct names, 81 names all found among 81 entries leave no entry unused.
  ASSERT_EQ(names.size(), 81u);
  size_t total = 0;
  for (auto name : names) {
    const std::string n(name);
    SCOPED_TRACE(n);
    auto it = wanted().find(n);
    // Fatal because `it->second` below can't be read from the end iterator. A new method without
    // an entry in `wanted()` stops the test here.
    ASSERT_NE(it, wanted().end());
    auto h = helpMethodMetadata(name);
    const examples ex = it->second.ex;
    // Compares two truths, so it fails both for a missing example and for an unexpected one. For
    // `session.list`, marked `kResponse`, the request must be empty and the response must not.
    EXPECT_EQ(h.requestExample.empty(), ex == kResponse || ex == kNone);
    EXPECT_EQ(h.responseExample.empty(), ex == kRequest || ex == kNone);
    if (!h.requestExample.empty()) checkExample(n + " request", h.requestExample);
    if (!h.responseExample.empty()) checkExample(n + " response", h.responseExample);
    EXPECT_EQ(h.notes.size(), it->second.notes);
    for (auto note : h.notes) {
      EXPECT_FALSE(note.empty());
      EXPECT_EQ(note.find('\n'), std::string_view::npos) << note;
      // Catches a bad joint between adjacent literals: `"a " " b"` becomes one note with two
      // spaces.
      EXPECT_EQ(note.find("  "), std::string_view::npos) << note;
    }
    total += h.notes.size();
  }
  // The sum of the counts in `wanted()`, so a changed count there must change this number too.
  EXPECT_EQ(total, 485u);
}

TEST(HelpTable, FallbackDescriptions) {
  const std::map<std::string, std::string> fallbacks = {
      {"session.attach", "Attach to a session: start receiving its events and get its current view."},
      {"session.attach_all", "Start receiving events from the whole server and get the list of sessions."},
      {"session.bootstrap", "Set up a new connection in one call: receive events, list sessions, and attach."},
      {"session.detach", "Detach the connection from a session. The connection stays open and the session keeps running."},
      {"data.connect",
       "Get a one-time ticket for opening a data connection to a block. A data connection streams a block's content "
       "as it changes, such as a terminal's output."},
  };
  for (auto name : helpMethodNames()) {
    auto it = fallbacks.find(std::string(name));
    // Every method outside the map must have an empty description, so giving one to a further
    // method means listing it above.
    EXPECT_EQ(helpMethodMetadata(name).description, it == fallbacks.end() ? "" : it->second) << name;
  }
}

// Copies the notes into strings of its own, so the result outlives `h` and compares with a vector
// of literals. Order counts in that comparison.
std::vector<std::string> notesOf(std::string_view method) {
  auto h = helpMethodMetadata(method);
  return {h.notes.begin(), h.notes.end()};
}

TEST(HelpTable, QuotedRows) {
  auto all = helpMethodMetadata("help.all");
  EXPECT_TRUE(all.description.empty());
  EXPECT_TRUE(all.requestExample.empty());
  EXPECT_TRUE(all.responseExample.empty());
  EXPECT_EQ(notesOf("help.all"),
            (std::vector<std::string>{
                "The result has two lists. `methods` describes each method with its arguments, result, examples, and "
                "notes. `block_types` lists each creator whose blocks provide methods, with its flavors and those "
                "methods.",
                "The result describes the server you are connected to, so it always matches that server's version.",
                "Over HTTP, `GET /api/help` returns the same document with an added `http` field, and `/llms.txt` "
                "shows it as Markdown.",
            }));

  // Spells out the line break and the two spaces, since the examples are compared character by
  // character, not as JSON.
  const std::string sessionOnly = "{\n  \"session_id\": \"session:<uuid>\"\n}";
  auto help = helpMethodMetadata("session.help");
  EXPECT_EQ(help.requestExample, sessionOnly);
  EXPECT_TRUE(help.responseExample.empty());
  EXPECT_EQ(notesOf("session.help"),
            (std::vector<std::string>{
                "The result has the same form as `help.all`, with an added `http` field. It describes only the "
                "methods the session answers itself, such as `session.view` and `session.new_split`, and the block "
                "methods of the creators that session can use.",
                "Most clients call `help.all` instead, which describes every method the server provides.",
            }));

  auto detach = helpMethodMetadata("session.detach");
  EXPECT_EQ(detach.requestExample, sessionOnly);
  EXPECT_EQ(detach.responseExample, "{}");
  EXPECT_EQ(notesOf("session.detach"),
            (std::vector<std::string>{
                "The connection's other attachments, and any events it receives through `session.attach_all`, "
                "continue as before.",
                "The client leaves the session. The server sends `client_disconnected`, and each block the client "
                "owned passes to the next client in line for it, if there is one.",
                "If the connection isn't attached to the session, the call succeeds and changes nothing, even if the "
                "session doesn't exist.",
                "A `session.attach` for the same session that is still in progress isn't canceled. This call "
                "succeeds without detaching, and the attach completes.",
                "If the connection attaches to the session again later, its client keeps the same `client_id`.",
            }));

  for (const char* method : {"session.focus_next_window", "session.focus_previous_window"}) {
    // Wrapping in a `string_view` compares the text; `==` on two `const char*` would compare
    // addresses. Only the third note depends on the result.
    const bool next = std::string_view(method) == "session.focus_next_window";
    auto h = helpMethodMetadata(method);
    EXPECT_EQ(h.requestExample, "{\n  \"session_id\": \"session:<uuid>\",\n  \"wrap\": true\n}");
    EXPECT_EQ(h.responseExample, R"({"revision": 42})");
    EXPECT_EQ(notesOf(method),
              (std::vector<std::string>{
                  "The window order is the order of `windows` in `session.view`.",
                  "Each window keeps its own focused block, which then receives typing.",
                  next ? "If there's no next window, nothing changes and the call still succeeds."
                       : "If there's no previous window, nothing changes and the call still succeeds.",
                  "If the session doesn't exist, the call fails with `session_not_found`. If the session has no "
                  "windows, it fails with `conflict`.",
              }));
  }
  EXPECT_EQ(helpMethodMetadata("server.stop").requestExample, R"({"if_idle": true})");
}

// Names match exactly: other case, a trailing space or just the part before the dot finds nothing
// and gives an empty result. The notes are checked too because `help.all`, a real row, also has no
// description or examples, yet has 3 notes.
TEST(HelpTable, LookupsWithoutARow) {
  for (const char* name : {"focus_history.reverse", "HELP.ALL", "Session.View", "session.view ", "", "session"}) {
    auto h = helpMethodMetadata(name);
    EXPECT_TRUE(h.description.empty()) << name;
    EXPECT_TRUE(h.requestExample.empty()) << name;
    EXPECT_TRUE(h.responseExample.empty()) << name;
    EXPECT_TRUE(h.notes.empty()) << name;
  }
  // The contrast: a row that exists but has only a request example.
  auto m = helpMethodMetadata("block.method");
  EXPECT_FALSE(m.requestExample.empty());
  EXPECT_TRUE(m.responseExample.empty());
}

}  // namespace
}  // namespace internal::server
