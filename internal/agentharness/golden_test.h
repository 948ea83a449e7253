// The golden table of agents' hook files: each file, what installing Jov's
// hook does to it, and its exact bytes afterwards. The document's own test
// and the plan's test on real files both run it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentharness/harness.h"

namespace internal::agentharness::golden {

// The expected bytes below are written for the default of ten seconds, "timeout": 10; another
// value does not match them. The marker is only the front part of the command, so a handler with
// another subcommand, such as "jov __hook old", is still found as ours.
inline Hook ours(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  Hook h;
  h.Event = "SessionStart";
  h.Command = "jov __hook session-start";
  h.Marker = "jov __hook";
  h.Timeout = timeout;
  h.StatusMessage = "jov";
  return h;
}

// A new file holding only our hook, in the standard layout.
inline const char* const kCreated =
    "{\n"
    "  \"hooks\": {\n"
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
    "    ]\n"
    "  }\n"
    "}";

// Has no statusMessage, yet rows built on it expect unchanged when nothing else differs: a handler
// lacking that one field counts as current. A handler that does get rewritten gains it.
inline const char* const kHandler = R"({"type": "command", "command": "jov __hook session-start", "timeout": 10})";

inline std::string withHandler(std::string_view text, std::string_view handler = kHandler) {
  std::string out(text);
  // Searches from the start again after each replacement, so a handler that itself contained OURS
  // would never let the loop end. The 4 is the length of that word.
  for (size_t at; (at = out.find("OURS")) != std::string::npos;) out.replace(at, 4, handler);
  return out;
}

// One case: the file before, then what the change must report and leave behind. An absent file and
// an empty one are separate cases, though both end as created.
struct Row {
  const char* name;
  std::optional<std::string> file;  // none: no file
  Change change;
  // True when taking our handler out moves a foreign one to another index. In [OURS, lint] lint
  // goes from 1 to 0; in [lint, OURS] it stays at 0, so that row has false.
  bool shifted;
  std::string want;  // the bytes after Ensure; failed: the file refused, unchanged
};

// Unchanged and failed rows want the input back byte for byte, even in a compact layout. Compact
// files that do change come out in the standard two-space layout, while a file already spread over
// lines keeps its own indentation and comments.
inline std::vector<Row> Rows() {
  // kCreated has no final newline because "{}" without one must stay without; the other files that
  // end as this text, including those from empty or blank input, get one.
  const std::string created = std::string(kCreated) + "\n";
  const std::string comments =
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
  // Our event's lines up to the end of the document. The row for comments drops the last 7
  // characters, "\n  }\n}\n", which leaves the text ending in "    ]", and then closes with
  // trailing commas as the user's file does.
  const std::string ourGroup = created.substr(created.find("    \"SessionStart\""));
  // A group that holds only our handler is rewritten in place and loses its matcher; from a group
  // shared with a foreign handler ours is taken out and put into a new group at the end. A handler
  // with the marker but args of [1] is not taken for ours, so the search goes on to the valid one
  // behind it. created.substr(2) skips "{\n", so that text starts at the hooks member.
  std::vector<Row> rows = {
      {"absent", std::nullopt, Change::created, false, created},
      {"empty", "", Change::created, false, created},
      {"comments and trailing commas", comments, Change::created, false,
       comments.substr(0, comments.find("  },\n}")) + ourGroup.substr(0, ourGroup.size() - 7) + ",\n  },\n}\n"},
      {"two spaces", "{\n  \"theme\": \"dark\"\n}\n", Change::created, false,
       "{\n  \"theme\": \"dark\",\n" + created.substr(2)},
      {"unparsable", "{\"hooks\": ", Change::failed, false, "{\"hooks\": "},
      {"hooks a string", "{\"hooks\": \"x\"}\n", Change::failed, false, "{\"hooks\": \"x\"}\n"},
      {"white space", " \n\t\n", Change::created, false, created},
      {"{} without a final newline", "{}", Change::created, false, kCreated},
      {"{}", "{}\n", Change::created, false, created},
      {"hooks null", "{\"hooks\": null}\n", Change::created, false, created},
      {"hooks empty", "{\"hooks\": {}}\n", Change::created, false, created},
      {"event null", "{\"hooks\": {\"SessionStart\": null}}\n", Change::created, false, created},
      {"tabs", "{\n\t\"theme\": \"<dark> & co\"\n}\n", Change::created, false,
       "{\n\t\"theme\": \"<dark> & co\",\n\t\"hooks\": {\n\t\t\"SessionStart\": [\n\t\t\t{\n\t\t\t\t\"hooks\": [\n"
       "\t\t\t\t\t{\n\t\t\t\t\t\t\"type\": \"command\",\n\t\t\t\t\t\t\"command\": \"jov __hook session-start\",\n"
       "\t\t\t\t\t\t\"timeout\": 10,\n\t\t\t\t\t\t\"statusMessage\": \"jov\"\n\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n"
       "\t\t]\n\t}\n}\n"},
      {"one compact line", "{\"hooks\":{\"SessionStart\":[]}}\n", Change::created, false, created},
      {"no final newline, four spaces", "{\n    \"a\": 1\n}", Change::created, false,
       "{\n    \"a\": 1,\n    \"hooks\": {\n        \"SessionStart\": [\n            {\n                \"hooks\": [\n"
       "                    {\n                        \"type\": \"command\",\n"
       "                        \"command\": \"jov __hook session-start\",\n"
       "                        \"timeout\": 10,\n                        \"statusMessage\": \"jov\"\n"
       "                    }\n                ]\n            }\n        ]\n    }\n}"},
      {"present and current", created, Change::unchanged, false, created},
      {"current in its own layout", withHandler("{\"hooks\":{\"SessionStart\":[{\"hooks\":[OURS]}]}}"),
       Change::unchanged, false, withHandler("{\"hooks\":{\"SessionStart\":[{\"hooks\":[OURS]}]}}")},
      {"another timeout",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"hooks\":[OURS]}]}}\n",
                   R"({"type":"command","command":"jov __hook session-start","timeout":4.5})"),
       Change::updated, false, created},
      {"without type",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"hooks\":[OURS]}]}}\n",
                   R"({"command":"jov __hook session-start","timeout":10})"),
       Change::updated, false, created},
      {"in a foreign matcher group, first",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"matcher\":\"Bash\",\"hooks\":[OURS,{\"command\":\"lint\"}]}]}}\n"),
       Change::updated, true,
       "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n"
       "          {\n            \"command\": \"lint\"\n          }\n        ]\n      },\n" +
           created.substr(created.find("      {\n        \"hooks\""))},
      {"in a foreign matcher group, last",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"matcher\":\"Bash\",\"hooks\":[{\"command\":\"lint\"},OURS]}]}}\n"),
       Change::updated, false,
       "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n"
       "          {\n            \"command\": \"lint\"\n          }\n        ]\n      },\n" +
           created.substr(created.find("      {\n        \"hooks\""))},
      {"our own group with a matcher loses it",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"matcher\":\"x\",\"hooks\":[OURS]}]}}\n"), Change::updated, false,
       created},
      {"foreign hooks beside ours",
       withHandler("{\"hooks\":{\"Stop\":[],\"SessionStart\":[{\"hooks\":[{\"command\":\"a\"}]},{\"hooks\":[OURS]}]}}\n"),
       Change::unchanged, false,
       withHandler("{\"hooks\":{\"Stop\":[],\"SessionStart\":[{\"hooks\":[{\"command\":\"a\"}]},{\"hooks\":[OURS]}]}}\n")},
      {"two of ours: only the first is looked at",
       withHandler("{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"command\":\"jov __hook old\"}]},{\"hooks\":[OURS]}]}}\n"),
       Change::updated, false,
       "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"jov __hook session-start\",\n"
       "            \"timeout\": 10,\n            \"statusMessage\": \"jov\"\n          }\n        ]\n      },\n"
       "      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
       "            \"command\": \"jov __hook session-start\",\n            \"timeout\": 10\n          }\n        ]\n"
       "      }\n    ]\n  }\n}\n"},
      {"invalid groups and handlers stay in place",
       withHandler("{\"hooks\":{\"SessionStart\":[1,{\"hooks\":\"x\"},{\"hooks\":[{\"command\":\"jov __hook\",\"args\":[1]},OURS]}]}}\n"),
       Change::unchanged, false,
       withHandler("{\"hooks\":{\"SessionStart\":[1,{\"hooks\":\"x\"},{\"hooks\":[{\"command\":\"jov __hook\",\"args\":[1]},OURS]}]}}\n")},
  };
  return rows;
}

}  // namespace internal::agentharness::golden
