// jov api call, list and describe through the harness.
#include <gtest/gtest.h>

#include "internal/cli/api.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {

// Drives the api commands through the clitest harness, with a fake server where one is needed that
// gives canned replies and reports its connections and close codes. A table row gives a command
// line and the output, error text or exit status it must produce, and some rows also pin the
// requests sent, in order. The small string builders turn a session number into the same test ID
// wherever it occurs, so replies, expected requests and ARGS of a row fit together. One test calls
// the session_id helpers directly, without the harness.
std::string apiSessID(int n) { return sessionTestID("session", n); }
// Builds a target.resolve reply with one resolved session. query is used twice, as the echoed
// query and as the label, so apiResolved("work", 1) describes session 1 labelled work. Doubled
// braces are how fmt writes a literal brace.
std::string apiResolved(std::string_view query, int s) {
  return fmt::format(
      R"({{"results":[{{"query":"{}","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"{}"}}}}]}})",
      query, apiSessID(s), query);
}
// The request that must go out for -s: it asks for sessions only, with the user's text as the
// single query.
std::string apiResolve(std::string_view query) {
  return fmt::format(R"({{"kinds":["session"],"queries":["{}"]}})", query);
}
// Builds a session.attach reply with an empty window list; the rows need just the matching
// session_id in it.
std::string apiAttached(int s) {
  return fmt::format(R"({{"client_id":null,"view":{{"revision":1,"session_id":"{}","label":"s","windows":[]}}}})",
                     apiSessID(s));
}
// Has three uses: the expected session.attach request, the expected arguments of a call that
// carries nothing else, and ARGS typed on the command line.
std::string apiOnlySession(int s) { return fmt::format(R"({{"session_id":"{}"}})", apiSessID(s)); }

// The hint that follows the error line of a usage error. It begins with a line break because a
// blank line separates the two.
std::string apiUsage(std::string_view use, std::string_view path) {
  return fmt::format("\nUsage:\n  {}\n\nRun \"{} --help\" for more information.\n", use, path);
}

// Covers calls that reach the server, from a plain request to sessions taken from -s or from ARGS,
// and the two cases that end in status 3.
TEST(APICall, Table) {
  clitest::Fake fake;
  // Has blanks after its colons and commas, so both the one-line and the indented output differ
  // from the reply; a command that merely copied the reply would fail.
  const std::string status = R"({"pid": 4242, "version": "1.2.3"})";
  const std::string callUse = "jov api call METHOD [ARGS] [flags]";
  // The -s rows follow one pattern: resolve work to session 1, attach to it, then send the call.
  // With z and a in ARGS, the expected request has a, session_id and z in name order. The row with
  // the caller's own session_id attaches to session 1 but still sends session 2, which shows that
  // ARGS win over -s in the request. Without -s, session 3 from ARGS is attached first and nothing
  // is resolved.
  std::vector<clitest::Row> rows = {
      {.name = "no arguments member, one line into a pipe",
       .args = {"api", "call", "server.status"},
       .replies = {{"server.status", status}},
       .requests = {{{"server.status", ""}}},
       .out = "{\"pid\":4242,\"version\":\"1.2.3\"}\n"},
      {.name = "indented on a terminal",
       .args = {"api", "call", "server.status"},
       .replies = {{"server.status", status}},
       .out = "{\n  \"pid\": 4242,\n  \"version\": \"1.2.3\"\n}\n",
       .terminal = true},
      {.name = "-s sends only session_id",
       .args = {"api", "call", "-s", "work", "session.view"},
       .replies = {{"target.resolve", apiResolved("work", 1)},
                   {"session.attach", apiAttached(1)},
                   {"session.view", R"({"ok":true})"}},
       .requests = {{{"target.resolve", apiResolve("work")},
                     {"session.attach", apiOnlySession(1)},
                     {"session.view", apiOnlySession(1)}}},
       .out = "{\"ok\":true}\n"},
      {.name = "-s with other members: all in name order, values unchanged in meaning",
       .args = {"api", "call", "-s", "work", "session.view", R"({"z": [1, 2], "a": {"b": 1}})"},
       .replies = {{"target.resolve", apiResolved("work", 1)},
                   {"session.attach", apiAttached(1)},
                   {"session.view", R"({"ok":true})"}},
       .requests = {{{"target.resolve", apiResolve("work")},
                     {"session.attach", apiOnlySession(1)},
                     {"session.view",
                      fmt::format(R"({{"a":{{"b":1}},"session_id":"{}","z":[1,2]}})", apiSessID(1))}}},
       .out = "{\"ok\":true}\n"},
      {.name = "-s keeps a session_id of the caller's own",
       .args = {"api", "call", "-s", "work", "session.view", apiOnlySession(2)},
       .replies = {{"target.resolve", apiResolved("work", 1)},
                   {"session.attach", apiAttached(1)},
                   {"session.view", R"({"ok":true})"}},
       .requests = {{{"target.resolve", apiResolve("work")},
                     {"session.attach", apiOnlySession(1)},
                     {"session.view", apiOnlySession(2)}}},
       .out = "{\"ok\":true}\n"},
      {.name = "a session_id in ARGS attaches first",
       .args = {"api", "call", "session.view", apiOnlySession(3)},
       .replies = {{"session.attach", apiAttached(3)}, {"session.view", R"({"ok":true})"}},
       .requests = {{{"session.attach", apiOnlySession(3)}, {"session.view", apiOnlySession(3)}}},
       .out = "{\"ok\":true}\n"},
      {.name = "an empty result prints nothing",
       .args = {"api", "call", "session.kill", R"({"x":1})"},
       .replies = {{"session.kill", ""}},
       .requests = {{{"session.kill", R"({"x":1})"}}},
       .out = ""},
      {.name = "the server does not know the method: status 3",
       .args = {"api", "call", "no.such"},
       .err = "Error: no method no.such\n",
       .status = 3},
      {.name = "-s naming no session",
       .args = {"api", "call", "-s", "gone", "session.view"},
       .replies = {{"target.resolve", R"({"results":[{"query":"gone","status":"not_found"}]})"}},
       .err = "Error: session target \"gone\" not found\n",
       .status = 3},
  };
  clitest::ExpectAll(&fake, rows);
}

// Each row here must fail on the command line's own content, with status 2 and the usage hint
// after the error. This guards the order in callAPIMethod: moving a check behind the connect would
// break the connection count even if the message stayed the same.
TEST(APICall, RefusedBeforeConnecting) {
  const std::string callUse = "jov api call METHOD [ARGS] [flags]";
  // Shared by the whole table, since every refusal ends in the same text and only the first line
  // differs.
  const std::string hint = apiUsage(callUse, "jov api call");
  // The first two rows fail at different stages: 7 is not a string at all, while "nope" is a
  // string that does not parse as a session ID. The tab in a METHOD must show up escaped in the
  // message, as \t, and not as a raw tab.
  std::vector<clitest::Row> rows = {
      {.name = "session_id a number",
       .args = {"api", "call", "session.view", R"({"session_id":7})"},
       .err = "Error: session_id: want a string, got a number\n" + hint,
       .status = 2},
      {.name = "session_id not an ID",
       .args = {"api", "call", "session.view", R"({"session_id":"nope"})"},
       .err = "Error: invalid session_id: session ID must start with \"session:\": \"nope\"\n" + hint,
       .status = 2},
      {.name = "no METHOD",
       .args = {"api", "call"},
       .err = "Error: accepts between 1 and 2 arg(s), received 0\n" + hint,
       .status = 2},
      {.name = "three arguments",
       .args = {"api", "call", "a", "{}", "c"},
       .err = "Error: accepts between 1 and 2 arg(s), received 3\n" + hint,
       .status = 2},
      {.name = "a blank METHOD",
       .args = {"api", "call", "   "},
       .err = "Error: METHOD must not be empty\n" + hint,
       .status = 2},
      {.name = "a METHOD holding a tab",
       .args = {"api", "call", "a\tb"},
       .err = "Error: METHOD \"a\\tb\" contains a control character\n" + hint,
       .status = 2},
      {.name = "ARGS an array",
       .args = {"api", "call", "m", "[1]"},
       .err = "Error: JSON from argument must be an object\n" + hint,
       .status = 2},
      {.name = "ARGS a number",
       .args = {"api", "call", "m", "3"},
       .err = "Error: JSON from argument must be an object\n" + hint,
       .status = 2},
      {.name = "a blank --session",
       .args = {"api", "call", "-s", " ", "m"},
       .err = "Error: invalid session scope: target must not be empty\n" + hint,
       .status = 2},
  };
  // A fake that would answer anything, and must see no connection at all.
  clitest::Fake fake;
  // Runs row by row instead of through ExpectAll, so that the connection count is looked at after
  // each one and a failure names the row that caused it.
  for (const auto& row : rows) {
    clitest::Expect(&fake, row);
    EXPECT_EQ(fake.Connections(), 0) << row.name;
  }
}

// The connection must be closed with code 1000 after a failed request just as after a good one,
// although callAPIMethod leaves by a different return.
TEST(APICall, ClosesWith1000) {
  clitest::Fake fake;
  clitest::Expect(&fake, {.name = "ok",
                          .args = {"api", "call", "server.status"},
                          .replies = {{"server.status", "{}"}},
                          .out = "{}\n"});
  EXPECT_EQ(fake.LastClientClose(), 1000);
  // The leading ! makes the fake answer with an error instead of a result. Of its members only the
  // message reaches the user, as "Error: boom", and the exit status is 1, not the 500 in the
  // reply.
  clitest::Expect(&fake, {.name = "failed",
                          .args = {"api", "call", "server.status"},
                          .replies = {{"server.status", R"(!{"code":"internal","message":"boom","status":500})"}},
                          .err = "Error: boom\n",
                          .status = 1});
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

// Checks the two helpers on inputs whose results would be hard to tell apart through a whole
// command.
TEST(APICall, SessionIDArgs) {
  // There are two layers to test: the outer result says that nothing went wrong, the inner
  // optional that there is no session_id. Blank ARGS must give success with an empty optional.
  auto none = sessionIDFromAPIArgs("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Only the top-level member counts; a repeated one takes the last value.
  auto nested = sessionIDFromAPIArgs(R"({"x":{"session_id":7}})");
  ASSERT_TRUE(nested);
  EXPECT_FALSE(*nested);
  // The first session_id is a number and would be refused if it were decoded. Success with session
  // 5 shows that just the surviving last value is looked at.
  auto last = sessionIDFromAPIArgs(fmt::format(R"({{"session_id":7,"session_id":"{}"}})", apiSessID(5)));
  ASSERT_TRUE(last) << last.error().message();
  // Must hold before the ID is read here and in the calls below, hence ASSERT and not EXPECT.
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->String(), apiSessID(5));

  // Blank ARGS are treated as an object without members, so the result holds session_id and
  // nothing else.
  auto added = addSessionIDToAPIArgs("", *(*last));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, apiOnlySession(5));
  added = addSessionIDToAPIArgs(R"({"b":"\u00e9", "a":null})", *(*last));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, fmt::format(R"({{"a":null,"b":"\u00e9","session_id":"{}"}})", apiSessID(5)));
}

// A help document with a local server method, a block method of the same
// short name and a description holding an escape sequence.
const char* kAPIHelp = R"({
  "http": {"help_path": "/api/help", "control_path": "/api/control", "llms_txt_path": "/llms.txt", "llms_html_path": "/llms.html"},
  "methods": [
    {"name": "server.status", "description": "Report the server's status.", "invoke": {"method": "server.status"},
     "output_schema": {"type": "object"}, "response_example": {"pid": 1}},
    {"name": "x", "description": "The server's x.", "invoke": {"method": "x"}, "local": true,
     "input_schema": {"type": "object", "properties": {}}, "request_example": {"a": 1},
     "validation_notes": ["a must be 1", "b is ignored"]}
  ],
  "block_types": [
    {"creator": "com.example.notes", "methods": [
      {"name": "x", "description": "Paint it \u001b[31mred\u001b[0m\nnow", "invoke": {"method": "x"}},
      {"name": "take", "description": "Take a note.", "invoke": {"method": "com.example.notes.take"},
       "args_schema": {"type": "object"}}
    ]}
  ]
})";

// Covers the three output forms of list on one document, then a document without block types and a
// failed fetch.
TEST(APIList, Table) {
  clitest::Fake fake;
  fake.SetHelp(200, kAPIHelp);
  // Each column is as wide as its widest cell plus two blanks: server.status has 13 characters, so
  // DESCRIPTION starts after 15. Cleaning drops the escape character but leaves the printable [31m
  // after it, and turns the line break into a blank. In the names form x appears twice, once for
  // the server method and once for the block method.
  std::vector<clitest::Row> rows = {
      {.name = "tables, cells cleaned to one line",
       .args = {"api", "list"},
       .out = "METHOD         DESCRIPTION\n"
              "server.status  Report the server's status.\n"
              "x              The server's x.\n"
              "\n"
              "Block methods:\n"
              "CREATOR            METHOD                  DESCRIPTION\n"
              "com.example.notes  x                       Paint it [31mred[0m now\n"
              "com.example.notes  com.example.notes.take  Take a note.\n"},
      {.name = "names",
       .args = {"api", "ls", "-q"},
       .out = "server.status\nx\nx\ncom.example.notes.take\n"},
      {.name = "--json: the document on one line",
       .args = {"api", "list", "--json"},
       .out = std::string(R"({"http":{"help_path":"/api/help","control_path":"/api/control","llms_txt_path":"/llms.txt","llms_html_path":"/llms.html"},"methods":[{"name":"server.status","description":"Report the server's status.","invoke":{"method":"server.status"},"output_schema":{"type":"object"},"response_example":{"pid":1}},{"name":"x","description":"The server's x.","invoke":{"method":"x"},"local":true,"input_schema":{"type":"object","properties":{}},"request_example":{"a":1},"validation_notes":["a must be 1","b is ignored"]}],"block_types":[{"creator":"com.example.notes","methods":[{"name":"x","description":"Paint it \u001b[31mred\u001b[0m\nnow","invoke":{"method":"x"}},{"name":"take","description":"Take a note.","invoke":{"method":"com.example.notes.take"},"args_schema":{"type":"object"}}]}]})") +
              "\n"},
      {.name = "-q with --json",
       .args = {"api", "list", "-q", "--json"},
       .err = "Error: options --quiet and --json cannot be used together\n" +
              apiUsage("jov api list [flags]", "jov api list"),
       .status = 2},
  };
  clitest::ExpectAll(&fake, rows);

  // Replaces the earlier document; this one has no block_types member at all, which must read as
  // an empty list and not as an error.
  fake.SetHelp(200, R"({"http":{},"methods":[{"name":"a","description":"A.","invoke":{"method":"a"}}]})");
  // Both headers are still printed. The column is now set by the header METHOD, 6 characters plus
  // 2, so a is followed by seven blanks.
  clitest::Expect(&fake, {.name = "no block methods",
                          .args = {"api", "list"},
                          .out = "METHOD  DESCRIPTION\na       A.\n\nBlock methods:\nCREATOR  METHOD  DESCRIPTION\n"});

  // The help request fails here while the control connection itself works.
  fake.SetHelp(500, R"({"error":"boom"})");
  // Uses Run and separate checks because the exact message is left open: it must start with
  // "Error: ", and nothing may have been written to the output.
  clitest::Result r = clitest::Run(&fake, {.name = "500", .args = {"api", "list"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // A failed HTTP fetch must not keep the control connection from being closed in the usual way.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

// Uses the same document as the list test, in which x is both a server method and a block method,
// to pin which one describe picks.
TEST(APIDescribe, Table) {
  clitest::Fake fake;
  fake.SetHelp(200, kAPIHelp);
  // For x the server's description and "Local: true" show that the server method was chosen. Its
  // schema is indented with members in document order, while the request example stays on one
  // line, and there is no heading for the output schema or response example it lacks. take is not
  // found because its invoke name is com.example.notes.take. The --json row expects the document's
  // member names.
  std::vector<clitest::Row> rows = {
      {.name = "a server method wins over a block method of the same name",
       .args = {"api", "describe", "x"},
       .out = "The server's x.\n"
              "\nMethod: x\n"
              "Local: true\n"
              "\nInput schema:\n{\n  \"type\": \"object\",\n  \"properties\": {}\n}\n"
              "\nRequest example:\n{\"a\": 1}\n"
              "\nValidation notes:\n- a must be 1\n- b is ignored\n"},
      {.name = "a block method by its full name",
       .args = {"api", "describe", "com.example.notes.take"},
       .out = "Take a note.\n\nMethod: com.example.notes.take\n\nInput schema:\n{\n  \"type\": \"object\"\n}\n"},
      {.name = "not by its short name",
       .args = {"api", "describe", "take"},
       .err = "Error: API method \"take\" not found. Run jov api list\n",
       .status = 3},
      {.name = "output schema and response example",
       .args = {"api", "describe", "server.status"},
       .out = "Report the server's status.\n\nMethod: server.status\n\nOutput schema:\n{\n  \"type\": \"object\"\n}\n"
              "\nResponse example:\n{\"pid\": 1}\n"},
      {.name = "--json: the record with its own member names",
       .args = {"api", "describe", "x", "--json"},
       .out = R"({"name":"x","description":"The server's x.","invoke":{"method":"x"},"local":true,"input_schema":{"type":"object","properties":{}},"request_example":{"a":1},"validation_notes":["a must be 1","b is ignored"]})"
              "\n"},
      {.name = "no METHOD",
       .args = {"api", "describe"},
       .err = "Error: accepts 1 arg(s), received 0\n" + apiUsage("jov api describe METHOD [flags]", "jov api describe"),
       .status = 2},
  };
  clitest::ExpectAll(&fake, rows);
}

// Passes no fake, because the group alone prints its help and needs no server.
TEST(APIGroup, AloneShowsItsHelp) {
  clitest::Result r = clitest::Run(nullptr, {.name = "api", .args = {"api"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Inspect and call methods exposed by the server's control API.\n")) << r.out;
  // Pins the order in which newAPICommand adds its children and the alias shown beside list. A
  // substring search leaves the rest of the help text free to change.
  EXPECT_NE(r.out.find("Commands:\n  call      Call a server API method\n  list, ls  List server API methods\n  describe  Describe a server API method\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace internal::cli
