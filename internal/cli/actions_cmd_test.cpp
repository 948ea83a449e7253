// jov actions through the harness: the server's actions or a client's, as a
// table or as the records the server sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/cli/actions.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"
#include "sdk/apitypes/keymap.h"

namespace internal::cli {
namespace {

const std::string kActionsClient = sessionTestID("client", 4);
const std::string kActionsKeymapArgs = R"({"server_actions":"all"})";

std::string actionsClientResolved() {
  return fmt::format(R"({{"results":[{{"query":"studio","status":"resolved","target":{{"kind":"client","client_id":"{}","label":"studio"}}}}]}})",
                     kActionsClient);
}
std::string actionsInspect(std::string_view actionsMember) {
  return fmt::format(R"({{"client":{{"client_id":"{}","info":{{"kind":"app"}}}}{}}})", kActionsClient, actionsMember);
}

TEST(ActionsCommand, Rows) {
  const std::string records =
      R"([{"name":"dev_layout","kind":"lua","title":"Dev Layout","args":{"type":"object","properties":{"layout":{"type":"string"},"branch":{"type":"string"}},"required":["branch"]},"source":"init.lua:3","future":{"x":1}},)"
      R"({"name":"com.brindlewharf.terminal.clear","kind":"block","title":"Clear Terminal"},)"
      R"({"name":"evil\u001b]0;owned\u0007","kind":"client","title":"Red \u001b[31mtitle\u001b[0m","args":{"properties":{"a\u001b[2Jb":{}}}}])";
  const std::vector<clitest::Call> keymap = {{"client.keymap", kActionsKeymapArgs}};
  const std::vector<clitest::Call> inspect = {
      {"target.resolve", R"({"kinds":["client"],"queries":["studio"]})"},
      {"client.inspect", fmt::format(R"({{"client_id":"{}"}})", kActionsClient)}};
  const std::vector<clitest::Row> rows = {
      {.name = "a server without actions prints nothing",
       .args = {"actions"},
       .replies = {{"client.keymap", R"({"bindings":[],"config":{}})"}},
       .requests = keymap},
      {.name = "a server without actions, as JSON",
       .args = {"actions", "--json"},
       .replies = {{"client.keymap", R"({"bindings":[],"actions":null})"}},
       .requests = keymap,
       .out = "{\n  \"actions\": []\n}\n"},
      {.name = "the table: required then optional arguments, an empty cell, escapes dropped",
       .args = {"actions"},
       .replies = {{"client.keymap", fmt::format(R"({{"bindings":[],"actions":{}}})", records)}},
       .requests = keymap,
       .out = "NAME                             TITLE             ARGS\n"
              "dev_layout                       Dev Layout        branch, layout?\n"
              "com.brindlewharf.terminal.clear  Clear Terminal\n"
              "evil]0;owned                     Red [31mtitle[0m  a[2Jb?\n"},
      {.name = "JSON passes the records through as sent",
       .args = {"actions", "--json"},
       .replies = {{"client.keymap", fmt::format(R"({{"modes":[],"actions":{},"bindings":[]}})", records)}},
       .requests = keymap,
       .out = "{\n  \"actions\": [\n    {\n      \"name\": \"dev_layout\",\n      \"kind\": \"lua\",\n"
              "      \"title\": \"Dev Layout\",\n      \"args\": {\n        \"type\": \"object\",\n"
              "        \"properties\": {\n          \"layout\": {\n            \"type\": \"string\"\n          },\n"
              "          \"branch\": {\n            \"type\": \"string\"\n          }\n        },\n"
              "        \"required\": [\n          \"branch\"\n        ]\n      },\n"
              "      \"source\": \"init.lua:3\",\n      \"future\": {\n        \"x\": 1\n      }\n    },\n"
              "    {\n      \"name\": \"com.brindlewharf.terminal.clear\",\n      \"kind\": \"block\",\n"
              "      \"title\": \"Clear Terminal\"\n    },\n"
              "    {\n      \"name\": \"evil\\u001b]0;owned\\u0007\",\n      \"kind\": \"client\",\n"
              "      \"title\": \"Red \\u001b[31mtitle\\u001b[0m\",\n      \"args\": {\n        \"properties\": {\n"
              "          \"a\\u001b[2Jb\": {}\n        }\n      }\n    }\n  ]\n}\n"},
      {.name = "a client's actions",
       .args = {"-C", "studio", "actions"},
       .replies = {{"target.resolve", actionsClientResolved()},
                   {"client.inspect",
                    actionsInspect(R"(,"actions":[{"name":"client.url.open","title":"Open URL","args":{"properties":{"url":{}},"required":["url"]}}])")}},
       .requests = inspect,
       .out = "NAME             TITLE     ARGS\nclient.url.open  Open URL  url\n"},
      {.name = "a client that declared none",
       .args = {"-C", "studio", "actions"},
       .replies = {{"target.resolve", actionsClientResolved()}, {"client.inspect", actionsInspect("")}},
       .requests = inspect},
      {.name = "a client that declared none, as JSON",
       .args = {"-C", "studio", "actions", "--json"},
       .replies = {{"target.resolve", actionsClientResolved()}, {"client.inspect", actionsInspect("")}},
       .requests = inspect,
       .out = "{\n  \"actions\": []\n}\n"},
      {.name = "a client that is not there",
       .args = {"-C", "studio", "actions"},
       .replies = {{"target.resolve", R"({"results":[{"query":"studio","status":"not_found"}]})"}},
       .requests = {{inspect[0]}},
       .err = "Error: client target \"studio\" not found\n",
       .status = 3},
      {.name = "a server too old to resolve clients",
       .args = {"-C", "studio", "actions"},
       .replies = {{"target.resolve", R"(!{"code":"bad_request","message":"unknown kind client","status":400})"}},
       .err = "Error: this server is too old for jov actions; it needs Jov 0.1.0 or later\n",
       .status = 4},
      {.name = "a server too old for client.inspect",
       .args = {"-C", "studio", "actions", "--json"},
       .replies = {{"target.resolve", actionsClientResolved()}},
       .err = "Error: this server is too old for jov actions; it needs Jov 0.1.0 or later\n",
       .status = 4},
      {.name = "a server too old for client.keymap",
       .args = {"actions", "--json"},
       .replies = {{"client.keymap", R"(!{"code":"not_found","message":"no such method","status":404})"}},
       .err = "Error: this server is too old for jov actions; it needs Jov 0.1.0 or later\n",
       .status = 4},
      {.name = "client.keymap fails otherwise",
       .args = {"actions"},
       .replies = {{"client.keymap", R"(!{"code":"internal","message":"keymap broke","status":500})"}},
       .err = "Error: keymap broke\n",
       .status = 1},
      {.name = "a reply that is no object",
       .args = {"actions", "--json"},
       .replies = {{"client.keymap", R"([1])"}},
       .err = "Error: ",
       .status = 1},
      {.name = "no arguments",
       .args = {"actions", "extra"},
       .requests = std::vector<clitest::Call>{},
       .err = "Error: unknown command \"extra\" for \"jov actions\"\n",
       .status = 2},
  };
  clitest::Fake fake;
  for (const clitest::Row& row : rows) {
    clitest::Result r = clitest::Run(&fake, row);
    SCOPED_TRACE("row " + row.name);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
    if (row.requests) {
      EXPECT_EQ(r.calls, *row.requests);
    }
    if (!r.calls.empty()) {
      EXPECT_EQ(fake.LastClientClose(), 1000);
    }
  }
}

TEST(RenderActions, CellsOnOneLine) {
  std::vector<sdk::apitypes::Action> list(2);
  list[0].Name = "a\nb";
  list[0].Title = "\x1b[1mBold\x1b[0m \u202eflip";
  list[1].Name = "plain";
  base::BufferWriter w;
  ASSERT_FALSE(renderActions(w, list));
  EXPECT_EQ(w.str(), "NAME   TITLE            ARGS\na b    [1mBold[0m flip\nplain\n");
  base::BufferWriter none;
  ASSERT_FALSE(renderActions(none, {}));
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace internal::cli
