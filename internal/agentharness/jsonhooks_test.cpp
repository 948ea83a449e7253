/*
 * Tests the JSON hook format from the outside, through Parse, Ensure, Find, Remove and Bytes, and
 * a few inner helpers directly. Most tests follow one path: parse a text, make an edit, then
 * compare the edit's report and the resulting text. Two kinds of comparison are used on purpose:
 * exact bytes where the layout is part of the promise, and the standard view where only the JSON
 * content is. Several tests parse the written bytes again before the next step, so the result has
 * to come from the text and not from state held by the edited document. A test must check the
 * pointer from the opening helper before using it, since a failed parse yields null.
 */
#include "internal/agentharness/jsonhooks.h"

#include <gtest/gtest.h>

#include "internal/agentharness/golden_test.h"
#include "internal/jsonc/jsonc.h"

namespace internal::agentharness {
namespace {

using namespace std::chrono_literals;

using golden::kCreated;
using golden::ours;
using golden::withHandler;

// Parses content, or records a failure with the parser's message and returns null. It uses EXPECT
// because gtest's ASSERT macros need a function returning void, so each caller stops its own test
// with ASSERT_TRUE. The message is evaluated only when the check fails, so error() is not touched
// on success.
std::unique_ptr<HookDocument> openDoc(std::string_view content) {
  auto doc = JSONHooks()->Parse(content);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? std::move(*doc) : nullptr;
}

// A failed Bytes call is recorded here and gives an empty string, so the caller's comparison still
// runs and prints its own difference.
std::string bytes(const HookDocument& doc) {
  auto b = doc.Bytes();
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : "";
}

// Each golden row gives a starting file, the expected report and the exact text after Ensure.
TEST(JSONHooks, GoldenEnsure) {
  for (const auto& row : golden::Rows()) {
    SCOPED_TRACE(row.name);
    // A failed row ends at Parse, as no document exists to edit. Such a row must carry a file,
    // because the optional is dereferenced without a fallback.
    if (row.change == Change::failed) {
      EXPECT_FALSE(JSONHooks()->Parse(*row.file));
      continue;
    }
    // A row without a file is treated as empty text, which has to parse into a document that can
    // be edited.
    auto doc = openDoc(row.file.value_or(""));
    ASSERT_TRUE(doc);
    auto edit = doc->Ensure(ours());
    ASSERT_TRUE(edit) << edit.error().message();
    EXPECT_EQ(edit->Change, row.change);
    EXPECT_EQ(edit->Shifted, row.shifted);
    EXPECT_EQ(bytes(*doc), row.want);
    // A second edit finds nothing to do.
    auto again = JSONHooks()->Parse(bytes(*doc));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Ensure(ours())->Change, Change::unchanged);
  }
}

// The sample has line comments, a block comment and trailing commas in both the array and the
// objects, so the insertion has to cope with more than standard JSON. The new event goes after
// PreToolUse and the trailing comma stays in place.
TEST(JSONHooks, CommentsSurviveInstallAndRemove) {
  const std::string file =
      "// editor settings\n"
      "{\n"
      "  \"theme\": \"dark\", /* keep */\n"
      "  \"hooks\": {\n"
      "    // lint before shell commands\n"
      "    \"PreToolUse\": [\n"
      "      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"lint\"}]},\n"
      "    ],\n"
      "  },\n"
      "}\n";
  auto doc = openDoc(file);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Ensure(ours())->Change, Change::created);
  const std::string installed = bytes(*doc);
  EXPECT_EQ(installed,
            "// editor settings\n"
            "{\n"
            "  \"theme\": \"dark\", /* keep */\n"
            "  \"hooks\": {\n"
            "    // lint before shell commands\n"
            "    \"PreToolUse\": [\n"
            "      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"lint\"}]},\n"
            "    ],\n"
            "    \"SessionStart\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"jov __hook session-start\",\n"
            "            \"timeout\": 10,\n"
            "            \"statusMessage\": \"jov\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "  },\n"
            "}\n");
  auto reopened = openDoc(installed);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Find("SessionStart", "jov __hook").size(), 1u);
  auto removed = reopened->Remove("SessionStart", "jov __hook");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Change, Change::removed);
  // Our group was the only one in the SessionStart array, so no other entry changes its index.
  // PreToolUse is a different array and plays no part.
  EXPECT_FALSE(removed->Shifted);
  const std::string after = bytes(*reopened);
  for (const char* kept : {"// editor settings\n", "/* keep */", "// lint before shell commands\n", "\"lint\""}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << " in\n" << after;
  }
  // The comments are checked one by one above and the content is compared here through the
  // standard view, so the whitespace left by the removal is not pinned.
  EXPECT_EQ(jsonc::Parse(after)->Standard(), jsonc::Parse(file)->Standard());
}

// Install followed by remove must restore these files byte for byte. They cover a file without
// "hooks", where the member that was added must vanish again, a file indented with tabs, and an
// existing group with a matcher but no handlers, which must outlive the removal.
TEST(JSONHooks, InstallThenRemoveGivesStandardFilesBack) {
  for (const std::string file : {"{\n  \"theme\": \"dark\"\n}\n", "{\n\t\"a\": [\n\t\t1\n\t],\n\t\"hooks\": {\n\t\t\"Stop\": []\n\t}\n}",
                                 "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"matcher\": \"x\",\n"
                                 "        \"hooks\": []\n      }\n    ]\n  }\n}\n"}) {
    SCOPED_TRACE(file);
    auto doc = openDoc(file);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->Ensure(ours())->Change, Change::created);
    // Removal works on a fresh parse, as it would in a later run of the program.
    auto second = openDoc(bytes(*doc));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->Remove("SessionStart", "jov __hook")->Change, Change::removed);
    EXPECT_EQ(bytes(*second), file);
  }
  // A file with only our hook goes back to an empty object.
  auto doc = openDoc(std::string(kCreated) + "\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Remove("SessionStart", "jov __hook")->Change, Change::removed);
  // The newline after the object is not part of it and survives, while the emptied group, event
  // and "hooks" member all go.
  EXPECT_EQ(bytes(*doc), "{}\n");
  // Removing twice is no error: the second call reports absent.
  EXPECT_EQ(doc->Remove("SessionStart", "jov __hook")->Change, Change::absent);
}

// Removal works upwards: a group left without handlers goes, then an event without groups, then
// "hooks" without members. Shifted is true only when something that stays gets a lower index. With
// ours before theirs, the foreign handler moves from 1 to 0; with theirs first it keeps index 0.
TEST(JSONHooks, RemoveCollapsesAndTellsShifted) {
  const std::string mine = R"({"command":"jov __hook x"})";
  const std::string theirs = R"({"command":"lint"})";
  // Joins ready-made handler objects into the text of one group. For example, two handlers give
  // {"hooks":[first,second]}, with a comma before every handler but the first.
  auto group = [](const std::vector<std::string>& hs) {
    std::string out = R"({"hooks":[)";
    for (size_t i = 0; i < hs.size(); ++i) out += (i ? "," : "") + hs[i];
    return out + "]}";
  };
  struct Row {
    const char* name;
    std::string hooks;  // the "hooks" member's value
    bool shifted;
    std::string left;  // the standard view of the file after Remove
  };
  const std::vector<Row> rows = {
      {"the only event goes with hooks", R"({"SessionStart":[)" + group({mine}) + "]}", false, "{}"},
      {"an event beside it stays", R"({"Stop":null,"SessionStart":[)" + group({mine}) + "]}", false,
       R"({"hooks":{"Stop":null}})"},
      {"groups 0 and 2 go, 1 moves",
       R"({"SessionStart":[)" + group({mine}) + "," + group({theirs}) + "," + group({mine, mine}) + "]}", true,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"lint"}]}]}})"},
      {"last group goes, nothing moves", R"({"SessionStart":[)" + group({theirs}) + "," + group({mine}) + "]}", false,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"lint"}]}]}})"},
      {"ours before a foreign handler", R"({"SessionStart":[)" + group({mine, theirs}) + "]}", true,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"lint"}]}]}})"},
      {"ours after a foreign handler", R"({"SessionStart":[)" + group({theirs, mine}) + "]}", false,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"lint"}]}]}})"},
      {"ours around a foreign handler", R"({"SessionStart":[)" + group({mine, theirs, mine}) + "]}", true,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"lint"}]}]}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = openDoc(R"({"hooks":)" + row.hooks + "}");
    ASSERT_TRUE(doc);
    auto edit = doc->Remove("SessionStart", "jov __hook");
    ASSERT_TRUE(edit) << edit.error().message();
    EXPECT_EQ(edit->Change, Change::removed);
    EXPECT_EQ(edit->Shifted, row.shifted);
    EXPECT_EQ(jsonc::Parse(bytes(*doc))->Standard(), row.left);
  }
}

// Parse must refuse these outright, so no edit can start from a file it did not understand. A null
// "hooks" or a null event is not among them: other tests here open both.
TEST(JSONHooks, RefusedFiles) {
  struct Row {
    const char* name;
    std::string file;
    const char* error;  // empty: any parser error
  };
  const std::vector<Row> rows = {
      {"an array", "[]", "the file is not a JSON object"},
      {"a string", "\"x\"", "the file is not a JSON object"},
      {"hooks a string", R"({"hooks":"x"})", "\"hooks\" is not an object"},
      {"hooks an array", R"({"hooks":[]})", "\"hooks\" is not an object"},
      {"an event not an array", R"({"hooks":{"Stop":[],"SessionStart":{}}})", "\"hooks.SessionStart\" is not an array"},
      {"comments only", "// nothing\n", ""},
      {"unparsable", "{\"hooks\": {", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"not UTF-8", "{\"a\": \"\xFF\"}", ""},
      {"repeated member", R"({"hooks":null,"hooks":{}})", ""},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = JSONHooks()->Parse(row.file);
    ASSERT_FALSE(doc);
    // Messages of the format itself are pinned word for word. For the rows with an empty text the
    // refusal is enough, so the JSON parser may change its wording.
    if (*row.error) {
      EXPECT_EQ(doc.error().message(), row.error);
    }
  }
}

// Covers reading entries back and deciding whether they equal a wanted hook. The limits matter
// because timeouts are seconds in the file but int64 nanoseconds in memory.
TEST(JSONHooks, FindAndMatches) {
  auto doc = openDoc(R"({"hooks":{"SessionStart":[
    {"matcher":"startup","hooks":[{"type":"command","command":"jov","args":["__hook","session-start"],"timeout":4.2,"statusMessage":"s"}]},
    {"hooks":[{"type":"shell","command":"jov __hook x","timeout":9223372037}]},
    {"hooks":[{"command":"jov __hook y","timeout":-1},{"command":"jov __hook z","timeout":9223372036.854776}]}
  ]}})");
  ASSERT_TRUE(doc);
  // An empty marker finds nothing instead of everything, which keeps foreign handlers from
  // counting as ours.
  EXPECT_TRUE(doc->Find("SessionStart", "").empty());
  EXPECT_TRUE(doc->Find("Stop", "jov").empty());
  // The marker spans the command "jov" and its two arguments, so the search runs over them joined
  // by spaces.
  auto found = doc->Find("SessionStart", "jov __hook session-start");
  ASSERT_EQ(found.size(), 1u);
  const HookEntry& e = found[0];
  EXPECT_EQ(e.Matcher, "startup");
  EXPECT_EQ(e.Command, "jov");
  EXPECT_EQ(e.Args, (std::vector<std::string>{"__hook", "session-start"}));
  EXPECT_EQ(e.Timeout, 4200ms);
  EXPECT_EQ(e.StatusMessage, "s");
  EXPECT_TRUE(e.Current);
  auto all = doc->Find("SessionStart", "jov __hook");
  ASSERT_EQ(all.size(), 2u);  // 9223372037 and -1 make their handlers invalid
  EXPECT_EQ(all[1].Command, "jov __hook z");
  // 9223372036.854776 seconds is slightly more than int64 nanoseconds can hold, and is read as the
  // maximum. Its neighbour in the same group with timeout -1 is invalid, yet does not hide this
  // one.
  EXPECT_EQ(all[1].Timeout.count(), std::numeric_limits<int64_t>::max());
  // An entry can be found by its marker and still not be current; a row below shows that matches
  // then says no.
  EXPECT_FALSE(all[1].Current);

  Hook h;
  h.Event = "SessionStart";
  h.Matcher = "startup";
  h.Command = "jov";
  h.Args = std::vector<std::string>{"__hook", "session-start"};
  h.Marker = "jov __hook";
  // The base entry has a 5 second timeout and a status message unlike the hook's, so every
  // matching row also shows that the message is ignored.
  HookEntry entry{h.Event, h.Matcher, h.Command, h.Args, 5s, "other", h.Marker, true};
  struct Row {
    const char* name;
    std::function<void(Hook&, HookEntry&)> change;
    bool match;
  };
  // Only the hook's timeout is rounded up: 4200ms becomes 5s and matches, while an entry of 4500ms
  // against 5s does not. The largest timeout fails for the same reason, as the hook rounds to
  // 9223372037s and the entry stays just below. Absent and empty arguments count as different.
  const std::vector<Row> rows = {
      {"a part of a second counts whole", [](Hook& h, HookEntry&) { h.Timeout = 4200ms; }, true},
      {"whole seconds", [](Hook& h, HookEntry&) { h.Timeout = 5s; }, true},
      {"half a second off", [](Hook& h, HookEntry& e) { h.Timeout = 5s, e.Timeout = 4500ms; }, false},
      {"no timeout", [](Hook& h, HookEntry& e) { h.Timeout = 0s, e.Timeout = 0s; }, true},
      {"not current", [](Hook& h, HookEntry& e) { h.Timeout = 5s, e.Current = false; }, false},
      {"args absent", [](Hook& h, HookEntry&) { h.Timeout = 5s, h.Args.reset(); }, false},
      {"args empty", [](Hook& h, HookEntry& e) { h.Timeout = 5s, h.Args = std::vector<std::string>{}, e.Args.reset(); },
       false},
      {"matcher", [](Hook& h, HookEntry&) { h.Timeout = 5s, h.Matcher = ""; }, false},
      {"status message", [](Hook& h, HookEntry&) { h.Timeout = 5s, h.StatusMessage = "new"; }, true},
      {"largest timeout", [](Hook& h, HookEntry& e) { h.Timeout = e.Timeout = std::chrono::nanoseconds::max(); }, false},
  };
  for (const auto& row : rows) {
    // Each row changes its own copies, so no change leaks into the next row.
    Hook hh = h;
    HookEntry ee = entry;
    row.change(hh, ee);
    EXPECT_EQ(matches(ee, hh), row.match) << row.name;
  }
  // The "~1" already in the name must become "~01". Replacing "/" before "~" would escape the new
  // tildes again and turn "/" into "~01" as well.
  EXPECT_EQ(escapePointer("a~/b/~1"), "a~0~1b~1~01");
  EXPECT_EQ(timeoutSeconds(4200ms), 5);
  // The largest duration is 9223372036.854775807 seconds and rounds up to 9223372037. Adding
  // almost a second before dividing would overflow int64 here.
  EXPECT_EQ(timeoutSeconds(std::chrono::nanoseconds::max()), 9223372037);
  // Without a marker nothing is owned, not even a group without handlers, which any real marker
  // owns.
  EXPECT_FALSE(ownedBy(jsonGroup{true, "", false, {}}, ""));
  EXPECT_TRUE(ownedBy(jsonGroup{true, "", false, {}}, "m"));
}

TEST(JSONHooks, EnsureEditsAndFailures) {
  // The marker in the arguments; a matcher set in place on our own group.
  Hook exec = ours();
  exec.Command = "jov";
  exec.Args = std::vector<std::string>{"__hook", "session-start", "<&>"};
  exec.Matcher = "startup";
  // A zero timeout and an empty status message are left out of the written handler, as the
  // expected text below shows.
  exec.Timeout = 0s;
  exec.StatusMessage = "";
  auto doc = openDoc(R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"jov","args":["__hook"]}]}]}})");
  ASSERT_TRUE(doc);
  auto edit = doc->Ensure(exec);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->Change, Change::updated);
  EXPECT_EQ(jsonc::Parse(bytes(*doc))->Standard(),
            R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"jov","args":["__hook","session-start","<&>"]}],"matcher":"startup"}]}})");
  EXPECT_EQ(doc->Ensure(exec)->Change, Change::unchanged);
  exec.Args = std::vector<std::string>{};
  exec.Command = "jov __hook";
  ASSERT_EQ(doc->Ensure(exec)->Change, Change::updated);
  // Empty arguments are written as an empty array, not dropped, since absent and empty do not
  // match each other.
  EXPECT_NE(bytes(*doc).find(R"("args": [])"), std::string::npos) << bytes(*doc);

  Hook bad = ours();
  bad.Marker = "";
  auto failed = doc->Ensure(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "hook has no marker");

  // A patch whose result is not a hook file leaves the document alone: an
  // event name with a slash is escaped, so it cannot reach a wrong place.
  auto slash = openDoc("{\"hooks\":{}}");
  ASSERT_TRUE(slash);
  Hook odd = ours();
  odd.Event = "a/b~c";
  ASSERT_EQ(slash->Ensure(odd)->Change, Change::created);
  EXPECT_EQ(slash->Find("a/b~c", "jov __hook").size(), 1u);
  EXPECT_EQ(slash->Remove("a/b~c", "jov __hook")->Change, Change::removed);
  // The file began with an empty "hooks" object, but removing the last event takes that member
  // away too.
  EXPECT_EQ(bytes(*slash), "{}");

  // Unedited documents give their bytes back exactly.
  const std::string file = "{ /* x */ \"hooks\" : null , }";
  auto same = openDoc(file);
  ASSERT_TRUE(same);
  EXPECT_EQ(doc->Find("x", "y").size(), 0u);
  EXPECT_EQ(bytes(*same), file);
}

}  // namespace
}  // namespace internal::agentharness
