// jov do through the harness: the checks before connecting, routing,
// typing the words, the calls of each kind with their errors, forwarding
// queued client actions, and completion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "internal/cli/action_args.h"
#include "internal/cli/actions.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/do.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {

// Drives the do command against a scripted fake server and compares exit status, output and the
// requests that reached it. doBase supplies the replies that table rows share, a row overrides
// some by method name, and doRunCase starts a fresh fake, points JOV_SERVER at it, runs the
// command and compares. The ids here go into both the replies and the expected requests, so a
// request that carries one shows that the resolved target was used. Other tests call routing,
// script detection and argument typing directly, with no server.
const std::string kDoSession = sessionTestID("session", 1);
const std::string kDoBlock = sessionTestID("block", 2);
const std::string kDoClient = sessionTestID("client", 3);

// Any kind other than client or block gets the session answer. The block answer carries the
// session id too, which is what lets a block action attach to the session and send both ids. The
// label studio comes back in the not_supported hint, "jov -C studio actions".
std::string doResolved(std::string_view kind) {
  if (kind == "client") {
    return fmt::format(
        R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"client","client_id":"{}","label":"studio"}}}}]}})",
        kDoClient);
  }
  if (kind == "block") {
    return fmt::format(
        R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"block","session_id":"{}","block_id":"{}"}}}}]}})",
        kDoSession, kDoBlock);
  }
  return fmt::format(R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"session","session_id":"{}"}}}}]}})",
                     kDoSession);
}
// A successful reply whose result says not_found, not an error reply. The command turns it into
// exit status 3 for a direct target, but into 1 when queued client actions found no client and -C
// was not given.
const std::string kDoNotFound = R"({"results":[{"query":"","status":"not_found"}]})";
std::string doAttach() {
  return fmt::format(R"({{"client_id":null,"view":{{"revision":1,"session_id":"{}","label":"w","windows":[]}}}})",
                     kDoSession);
}

// The server's action list: a configuration-file action with a schema, one
// listed with no kind, a block action, and a client's.
std::string doKeymap() {
  // plain and odd.name both have no kind, yet they route differently: plain has no dot and runs as
  // a configuration-file action, odd.name has one and goes to a client. In the dev_layout schema
  // branch is required and layout is not, so the error text lists them as "branch, layout?".
  return R"({"bindings":[],"actions":[)"
         R"({"name":"dev_layout","kind":"lua","title":"Dev Layout","args":{"properties":{"branch":{"type":"string"},"layout":{"type":"string"}},"required":["branch"]}},)"
         R"({"name":"plain","title":"Plain"},)"
         R"({"name":"odd.name","title":"Odd"},)"
         R"({"name":"com.brindlewharf.terminal.reset","kind":"block","title":"Reset Terminal"},)"
         R"({"name":"a.b.c","kind":"block","title":"ABC"},)"
         R"({"name":"pane.split","kind":"client","title":"Split"}]})";
}
// The schema of write makes text a string and n an integer, so the words text=1 n=2 are sent as
// "text":"1" and "n":2. The reply names the same block id that doResolved gives for a block.
std::string doDescribe() {
  return fmt::format(
      R"({{"block":{{"block_id":"{}","creator_name":"com.brindlewharf.terminal"}},"api":{{"methods":{{)"
      R"("write":{{"input_schema":{{"properties":{{"text":{{"type":"string"}},"n":{{"type":"integer"}}}}}}}},)"
      R"("reset":{{"actions":[{{"name":"reset","title":"Reset Terminal"}}]}}}}}}}})",
      kDoBlock);
}

// One command line with what it must print, return and send. Fields left out keep their defaults,
// so a short row still demands status 0, empty output and an empty standard error.
struct doCase {
  std::string name;
  std::vector<std::string> args;
  // Replies by method name, used up in order when a method is called more than once: the row with
  // three target.resolve replies feeds a block, a client and then a session lookup. A reply that
  // begins with an exclamation mark is an error reply with code, message and status.
  std::map<std::string, std::vector<std::string>> replies;
  std::string out;
  std::string err;  // exact, without "Error: " and the newline; empty: not checked
  int status = 0;
  // The requests of these methods, in order, as sent; unset: not checked.
  std::optional<std::vector<clitest::Call>> sent;
  // Naming a method here that does not occur in sent checks that it was not called. Left empty,
  // the whole request list is compared.
  std::vector<std::string> methods;  // the methods those requests are filtered by
  std::map<std::string, std::string> env;
  std::string in;
  // A method whose answer the fake holds until a request of the second
  // method came (sequenceFake::HoldUntil).
  std::optional<std::pair<std::string, std::string>> hold;
  // The method whose request the fake waits for before its welcome, and
  // the revision that welcome names (sequenceFake::WelcomeAfter).
  std::optional<std::pair<std::string, int>> welcomeAfter;
};

// An entry in extra replaces the whole reply list of its method instead of adding to it. The map
// is taken by value, so its lists can be moved out without touching the caller's data.
std::map<std::string, std::vector<std::string>> doBase(std::map<std::string, std::vector<std::string>> extra) {
  std::map<std::string, std::vector<std::string>> r = {{"client.keymap", {doKeymap()}},
                                                       {"session.attach", {doAttach()}},
                                                       {"session.describe_block", {doDescribe()}}};
  for (auto& [k, v] : extra) r[k] = std::move(v);
  return r;
}

// Runs one row from start to end with its own fake, so no reply or recorded request carries over
// to the next row. The harness gets a null fake because the command reaches this one through its
// socket path in the environment.
void doRunCase(const doCase& c, const clitest::Setup& setup = {}) {
  SCOPED_TRACE(c.name);
  sequenceFake fake(c.replies);
  // Both arrangements concern the first exchange of the connection, so they must be in place
  // before the command starts.
  if (c.hold) fake.HoldUntil(c.hold->first, c.hold->second);
  if (c.welcomeAfter) fake.WelcomeAfter(c.welcomeAfter->first, c.welcomeAfter->second);
  clitest::Row row{.name = c.name, .args = c.args, .env = c.env, .in = c.in};
  // Written after the row's own environment was copied, so this value wins over a JOV_SERVER a row
  // might set.
  row.env["JOV_SERVER"] = fake.SocketPath();
  clitest::Result r = clitest::Run(nullptr, row, setup);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (!c.err.empty() && c.status == 2) {
    // A usage error: the usage hint follows.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n\nUsage:")) << r.err;
  } else if (!c.err.empty()) {
    // Other failures print this one line and nothing more, hence the exact comparison instead of a
    // prefix.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  } else if (c.status == 0) {
    // Reached when the row gives no error text: with status 0 standard error must be empty, while
    // a failing row such as "no client there" leaves its text unchecked.
    EXPECT_EQ(r.err, "");
  }
  if (c.sent) {
    std::vector<clitest::Call> got;
    for (const clitest::Call& call : fake.Calls()) {
      // The filter keeps the order of arrival, so the comparison below also fails when the right
      // requests go out in the wrong order.
      if (c.methods.empty() || std::find(c.methods.begin(), c.methods.end(), call.method) != c.methods.end()) {
        got.push_back(call);
      }
    }
    EXPECT_EQ(got, *c.sent);
  }
  // A run that sent something must also end its connection with close code 1000, even when the
  // command itself failed. A run that sent nothing is not asked for one.
  if (!fake.Calls().empty()) {
    EXPECT_EQ(sessionTestCloseOf(fake), 1000);
  }
}

// Bad combinations and values must be found from the command line alone. The fake has a key map
// ready, so an empty request list means the command chose not to ask, not that it could not.
TEST(DoCommand, ChecksRefuseBeforeConnecting) {
  struct check {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows before "--args {}" with branch=main are mostly about flags that exclude or need each
  // other; the later ones check values. Origin is compared by case, so Key is refused although key
  // is accepted. A target of one space counts as empty, and a control character is shown escaped
  // in the message. The array [1] is valid JSON but still refused, because arguments must form an
  // object.
  const std::vector<check> checks = {
      {{"do"}, "requires an ACTION or a SCRIPT"},
      {{"do", "-", "--args", "-"}, "read the script or --args from stdin, not both"},
      {{"do", "-e", "return 1", "x.lua"}, "use -e or a script file, not both"},
      {{"do", "-e", "return 1", "--action", "a"}, "--action needs a SCRIPT file"},
      {{"do", "dev_layout", "--action", "a"}, "--action needs a SCRIPT file"},
      {{"do", "dev_layout", "--for", "10m"}, "--for needs a SCRIPT"},
      {{"do", "dev_layout", "--all"}, "--all needs a SCRIPT"},
      {{"do", "dev_layout", "--fail-fast"}, "--fail-fast needs a SCRIPT"},
      {{"do", "x.lua", "--action", "a", "--all"}, "use --all or --action, not both"},
      {{"do", "x.lua", "--all", "-s", "w"}, "use --all or --session, not both"},
      {{"do", "x.lua", "--all", "-b", "1"}, "use --all or --block, not both"},
      {{"do", "x.lua", "--for", "0"}, "--for must be greater than zero"},
      {{"do", "dev_layout", "--args", "{}", "branch=main"}, "use --args or KEY=VALUE, not both"},
      {{"do", "dev_layout", "--origin", "Key"}, "--origin must be key, palette, api, or cli, not \"Key\""},
      {{"do", "dev_layout", "-b", " "}, "target must not be empty"},
      {{"do", "dev_layout", "-s", "a\x01"}, "invalid session scope: target \"a\\x01\" contains a control character"},
      {{"do", "dev_layout", "--args", "[1]"}, "JSON from argument must be an object"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.err);
    sequenceFake fake({{"client.keymap", {doKeymap()}}});
    clitest::Row row{.name = c.err, .args = c.args, .env = {{"JOV_SERVER", fake.SocketPath()}}};
    clitest::Result r = clitest::Run(nullptr, row);
    EXPECT_EQ(r.status, 2) << r.err;
    // A prefix check, since a usage hint may follow the first line.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
    EXPECT_TRUE(fake.Calls().empty());
    // The fake reports -1 here, where doRunCase expects 1000 after a run that sent requests.
    EXPECT_EQ(fake.LastClientClose(), -1);
  }
}

// Decides between a script and an action name from the spelling of the word and the platform name
// passed in, so the Windows rows run on any host.
TEST(DoCommand, IsScriptArg) {
  struct row {
    std::string word, platform;
    bool want;
  };
  // A single dash, the suffix .lua in lower case and a slash mark a script. A backslash does so on
  // windows but not on linux, where it can be part of a name. A dot alone is not enough:
  // pane.split stays an action.
  for (const row& r : std::vector<row>{{"-", "linux", true},
                                       {"x.lua", "linux", true},
                                       {"x.LUA", "linux", false},
                                       {"a/b", "linux", true},
                                       {"a\\b", "linux", false},
                                       {"a\\b", "windows", true},
                                       {"dev_layout", "windows", false},
                                       {"pane.split", "linux", false}}) {
    EXPECT_EQ(isScriptArg(r.word, r.platform), r.want) << r.word << " " << r.platform;
  }
  // With the second argument true the words no longer matter: an empty list and the action name
  // dev_layout both count as a script. With it false an empty list does not.
  EXPECT_FALSE(isScript({}, false, "linux"));
  EXPECT_TRUE(isScript({}, true, "linux"));
  EXPECT_TRUE(isScript({"dev_layout"}, true, "linux"));
}

// Checks routeAction alone, with a list in which kinds are set or left empty on purpose.
TEST(DoCommand, Routing) {
  // Sized once and not resized afterwards, because the rows below keep pointers to its elements
  // and a reallocation would leave them dangling.
  std::vector<sdk::apitypes::Action> list(5);
  list[0].Name = "plain";
  list[1].Name = "odd.name";
  list[2].Name = "com.brindlewharf.terminal.reset";
  list[2].Kind = sdk::apitypes::ActionKindBlock;
  list[3].Name = "a.b.c";
  list[3].Kind = sdk::apitypes::ActionKindBlock;
  list[4].Name = "cfg";
  list[4].Kind = sdk::apitypes::ActionKindLua;
  struct row {
    std::string name;
    doKind kind;
    const sdk::apitypes::Action* action;
  };
  // A listed name with kind lua, or with no kind and no dot, runs as a configuration-file action.
  // The names ending in frobnicate and a.b.x are not listed, yet they go to a block, because what
  // stands before their last dot belongs to a listed block action. For a.x that part is just a,
  // which matches none, so it goes to a client, as pane.split does. A name with no dot that is not
  // listed routes nowhere.
  for (const row& r : std::vector<row>{{"plain", doKind::lua, &list[0]},
                                       {"cfg", doKind::lua, &list[4]},
                                       {"odd.name", doKind::client, nullptr},
                                       {"nosuch", doKind::none, nullptr},
                                       {"com.brindlewharf.terminal.reset", doKind::block, &list[2]},
                                       {"com.brindlewharf.terminal.frobnicate", doKind::block, nullptr},
                                       {"a.b.x", doKind::block, nullptr},
                                       {"a.x", doKind::client, nullptr},
                                       {"pane.split", doKind::client, nullptr}}) {
    routed got = routeAction(r.name, list);
    EXPECT_EQ(got.kind, r.kind) << r.name;
    // Compares addresses, not contents: routeAction must return a pointer into the caller's list,
    // or null when the name was routed by its shape alone. The list therefore has to outlive the
    // result.
    EXPECT_EQ(got.action, r.action) << r.name;
  }
}

// Covers configuration-file and block actions from the command line to the printed result, with
// the exit status of each kind of failure.
TEST(DoCommand, Runs) {
  const std::string attachArgs = fmt::format(R"({{"session_id":"{}"}})", kDoSession);
  // The tail of a client.action body, closing brace included. Rows put the action name, and args
  // if there are any, in front of it, so the members must stay in the order action, args, origin,
  // session_id, block_id.
  const std::string blockAction = fmt::format(R"("origin":"cli","session_id":"{}","block_id":"{}"}})", kDoSession, kDoBlock);
  // A word is typed by the schema when there is one: branch=01 stays the string "01", while n=2
  // for plain, which has no schema, becomes a number. A document given with --args skips that
  // check, so {"size":3} is sent although dev_layout has no size and requires branch. A null
  // result and an absent one are treated alike: nothing is printed, or null with --json. After the
  // block action reset, client.perform and session.describe_block stand in the filter to show that
  // neither was called. An error reply with not_found ends in status 3, weird and not_supported in
  // 1.
  const std::vector<doCase> cases = {
      {.name = "a name nobody lists",
       .args = {"do", "nosuch"},
       .replies = doBase({}),
       .err = "no action named \"nosuch\". Run \"jov actions\" to list them.",
       .status = 1,
       .sent = std::vector<clitest::Call>{{"client.keymap", R"({"server_actions":"all"})"}}},
      {.name = "a configuration-file action, typed by its schema, no target",
       .args = {"do", "dev_layout", "branch=01", "layout=x"},
       .replies = doBase({{"client.action", {R"({"result":{"a": [1, 2]},"client_actions":[]})"}}}),
       .out = "{\"a\":[1,2]}\n",
       .sent = std::vector<clitest::Call>{{"client.keymap", R"({"server_actions":"all"})"},
                                          {"client.action",
                                           R"({"action":"dev_layout","args":{"branch":"01","layout":"x"},"origin":"cli"})"}}},
      {.name = "an unknown argument names what the action takes",
       .args = {"do", "dev_layout", "size=3"},
       .replies = doBase({}),
       .err = "no argument named \"size\"; the action takes branch, layout?",
       .status = 2},
      {.name = "listed with no kind and no dot: a configuration-file action, in a session, --json",
       .args = {"do", "-s", "w", "plain", "n=2", "--json", "--origin", "palette"},
       .replies = doBase({{"target.resolve", {doResolved("session")}},
                          {"client.action", {R"({"result":{"a":1},"client_actions":[]})"}}}),
       .out = "{\n  \"a\": 1\n}\n",
       .sent = std::vector<clitest::Call>{
           {"session.attach", attachArgs},
           {"client.action", fmt::format(R"({{"action":"plain","args":{{"n":2}},"origin":"palette","session_id":"{}"}})",
                                         kDoSession)}},
       .methods = {"session.attach", "client.action"}},
      {.name = "null prints nothing",
       .args = {"do", "plain"},
       .replies = doBase({{"client.action", {R"({"result":null,"client_actions":[]})"}}})},
      {.name = "null with --json",
       .args = {"do", "plain", "--json"},
       .replies = doBase({{"client.action", {R"({"client_actions":[]})"}}}),
       .out = "null\n"},
      {.name = "--args is sent unchanged",
       .args = {"do", "dev_layout", "--args", R"( {"size": 3} )"},
       .replies = doBase({{"client.action", {R"({"client_actions":[]})"}}}),
       .sent = std::vector<clitest::Call>{{"client.action", R"({"action":"dev_layout","args":{"size":3},"origin":"cli"})"}},
       .methods = {"client.action"}},
      {.name = "--args from standard input",
       .args = {"do", "dev_layout", "--args", "-"},
       .replies = doBase({{"client.action", {R"({"client_actions":[]})"}}}),
       .sent = std::vector<clitest::Call>{{"client.action", R"({"action":"dev_layout","args":{"b":true},"origin":"cli"})"}},
       .methods = {"client.action"},
       .in = "{\"b\":true}\n"},
      {.name = "the environment's block is the target",
       .args = {"do", "plain"},
       .replies = doBase({{"target.resolve", {doResolved("block")}}, {"client.action", {R"({"client_actions":[]})"}}}),
       .sent = std::vector<clitest::Call>{{"client.action", R"({"action":"plain",)" + blockAction}},
       .methods = {"client.action"},
       .env = {{"JOV_BLOCK", kDoBlock}}},
      {.name = "a block method routed by its prefix and typed by its schema",
       .args = {"do", "com.brindlewharf.terminal.write", "text=1", "n=2"},
       .replies = doBase({{"target.resolve", {doResolved("block")}}, {"client.action", {R"({"client_actions":[]})"}}}),
       .sent = std::vector<clitest::Call>{
           {"target.resolve", R"({"kinds":["block"],"queries":[""]})"},
           {"session.attach", attachArgs},
           {"session.describe_block", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kDoSession, kDoBlock)},
           {"client.action", R"({"action":"com.brindlewharf.terminal.write","args":{"n":2,"text":"1"},)" + blockAction}},
       .methods = {"target.resolve", "session.attach", "session.describe_block", "client.action"}},
      {.name = "a block action takes no words",
       .args = {"do", "com.brindlewharf.terminal.reset", "x=1"},
       .replies = doBase({{"target.resolve", {doResolved("block")}}}),
       .err = "com.brindlewharf.terminal.reset takes no arguments",
       .status = 2},
      {.name = "a block action with no words runs; its queued client actions stay",
       .args = {"do", "com.brindlewharf.terminal.reset"},
       .replies = doBase({{"target.resolve", {doResolved("block")}},
                          {"client.action", {R"({"client_actions":[{"action":"x"}]})"}}}),
       .sent = std::vector<clitest::Call>{{"client.action", R"({"action":"com.brindlewharf.terminal.reset",)" + blockAction}},
       .methods = {"client.action", "session.describe_block", "client.perform"}},
      {.name = "a block action the server refuses as not found",
       .args = {"do", "com.brindlewharf.terminal.reset"},
       .replies = doBase({{"target.resolve", {doResolved("block")}},
                          {"client.action", {R"(!{"code":"not_found","message":"no such block","status":404})"}}}),
       .err = "no such block",
       .status = 3},
      {.name = "an unknown code is shown",
       .args = {"do", "com.brindlewharf.terminal.reset"},
       .replies = doBase({{"target.resolve", {doResolved("block")}},
                          {"client.action", {R"(!{"code":"weird","message":"odd","status":500})"}}}),
       .err = "odd (weird)",
       .status = 1},
      {.name = "not_supported from client.action gets no hint",
       .args = {"do", "com.brindlewharf.terminal.reset"},
       .replies = doBase({{"target.resolve", {doResolved("block")}},
                          {"client.action", {R"(!{"code":"not_supported","message":"nope","status":400})"}}}),
       .err = "nope",
       .status = 1},
  };
  for (const doCase& c : cases) doRunCase(c);
}

// Covers names that go straight to a client through client.perform, where the client's own schema
// types the words and its errors get their own hints.
TEST(DoCommand, ClientActions) {
  // Here n is declared a string, so the word n=2 must be sent as "2". Read without a schema it
  // would be the number 2.
  const std::string inspect = fmt::format(
      R"({{"client":{{"client_id":"{}"}},"actions":[{{"name":"pane.split","args":{{"properties":{{"direction":{{"type":"string"}},"n":{{"type":"string"}}}}}}}}]}})",
      kDoClient);
  // Without --timeout the request carries timeout_ms 10000. In the row with --session the three
  // resolve answers serve, in order, the block lookup sent ahead, the client and the session;
  // session.attach stands in the filter to show that the session id is passed on without
  // attaching. The not_supported rows expect the same text whether or not the server's message
  // ends in a full stop. The extra sentence about a busy client is expected with --timeout 5s, but
  // not with 15s or with no --timeout.
  const std::vector<doCase> cases = {
      {.name = "typed by the client's schema, timeout_ms of the limit",
       .args = {"do", "pane.split", "direction=right", "n=2"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.inspect", {inspect}},
                          {"client.perform", {R"({"result":"ok"})"}}}),
       .out = "\"ok\"\n",
       // A dotted name sends the block route's resolution ahead with the
       // key map; the client route leaves its answer unread.
       .sent = std::vector<clitest::Call>{
           {"target.resolve", R"({"kinds":["block"],"queries":[""]})"},
           {"target.resolve", R"({"kinds":["client"],"queries":[""]})"},
           {"client.inspect", fmt::format(R"({{"client_id":"{}"}})", kDoClient)},
           {"client.perform",
            fmt::format(R"({{"client_id":"{}","action":"pane.split","args":{{"direction":"right","n":"2"}},"origin":"cli","timeout_ms":10000}})",
                        kDoClient)}},
       .methods = {"target.resolve", "client.inspect", "client.perform"}},
      {.name = "no words: no inspection; --session is passed on unattached",
       .args = {"do", "-s", "w", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("block"), doResolved("client"), doResolved("session")}},
                          {"client.perform", {""}}}),
       .sent = std::vector<clitest::Call>{
           {"client.perform",
            fmt::format(R"({{"client_id":"{}","action":"pane.split","origin":"cli","session_id":"{}","timeout_ms":10000}})",
                        kDoClient, kDoSession)}},
       .methods = {"client.inspect", "client.perform", "session.attach"}},
      {.name = "no client there",
       .args = {"do", "pane.split"},
       .replies = doBase({{"target.resolve", {kDoNotFound}}}),
       .status = 3},
      {.name = "not_supported names the client's actions",
       .args = {"do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"not_supported","message":"unknown action","status":400})"}}}),
       .err = "unknown action. Run \"jov -C studio actions\" to see what it offers.",
       .status = 1},
      {.name = "not_supported ending in a full stop gets no second one",
       .args = {"do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"not_supported","message":"unknown action.","status":400})"}}}),
       .err = "unknown action. Run \"jov -C studio actions\" to see what it offers.",
       .status = 1},
      {.name = "client_unavailable",
       .args = {"do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"client_unavailable","message":"gone","status":409})"}}}),
       .err = "gone",
       .status = 4},
      {.name = "a timeout reply, no --timeout given",
       .args = {"do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"timeout","message":"client did not answer","status":504})"}}}),
       .err = "client did not answer; the action may still run.",
       .status = 1},
      {.name = "a timeout reply with --timeout 5s",
       .args = {"--timeout", "5s", "do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"timeout","message":"client did not answer","status":504})"}}}),
       .err = "client did not answer; the action may still run. Requests to a busy client can wait longer than the "
              "timeout in total.",
       .status = 1},
      {.name = "a timeout reply with --timeout 15s",
       .args = {"--timeout", "15s", "do", "pane.split"},
       .replies = doBase({{"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"timeout","message":"client did not answer","status":504})"}}}),
       .err = "client did not answer; the action may still run.",
       .status = 1},
  };
  for (const doCase& c : cases) doRunCase(c);
}

// The block route's resolution goes out with the key map, before its answer
// (the fake answers the key map only once the resolution came), and every
// route still sees what it would have seen had the calls gone one by one.
TEST(DoCommand, SendsTheBlockResolutionWithTheKeymap) {
  // This session id comes from the resolved target, not from the command line, which names the
  // session w.
  const std::string attachArgs = fmt::format(R"({{"session_id":"{}"}})", kDoSession);
  // The session w goes along as the scope of the block lookup, so it needs no lookup of its own
  // first. That keeps a block action in a session at four requests.
  const std::string inSession = R"({"kinds":["block"],"queries":[""],"scope":{"session":"w"}})";
  const std::string blockAction =
      fmt::format(R"({{"action":"com.brindlewharf.terminal.reset","origin":"cli","session_id":"{}","block_id":"{}"}})",
                  kDoSession, kDoBlock);
  // The first method is the one whose answer is held, the second the one that releases it. A
  // command that waited for the key map before it sent the resolution would not get its answer, so
  // these rows fail if the two calls go one after the other.
  const std::pair<std::string, std::string> keymapAfterResolve{"client.keymap", "target.resolve"};
  // A block action in session w, and a name without a dot there: the
  // command line, the answers and the four requests of each.
  const std::vector<std::string> blockArgs = {"--timeout", "3s", "do", "-s", "w", "com.brindlewharf.terminal.reset"};
  // One resolve answer is enough here, because the resolution sent ahead is also the one the block
  // route uses.
  const auto blockReplies =
      doBase({{"target.resolve", {doResolved("block")}}, {"client.action", {R"({"client_actions":[]})"}}});
  // Rows that use this list set no method filter, so a fifth request, such as a resolution sent
  // twice, fails them.
  const std::vector<clitest::Call> blockSent = {{"client.keymap", R"({"server_actions":"all"})"},
                                                {"target.resolve", inSession},
                                                {"session.attach", attachArgs},
                                                {"client.action", blockAction}};
  const auto plainReplies =
      doBase({{"target.resolve", {doResolved("session")}}, {"client.action", {R"({"client_actions":[]})"}}});
  // With no dot in the name there is no block lookup: the session w is resolved as a target
  // itself, after the key map.
  const std::vector<clitest::Call> plainSent = {
      {"client.keymap", R"({"server_actions":"all"})"},
      {"target.resolve", R"({"kinds":["session"],"queries":["w"]})"},
      {"session.attach", attachArgs},
      {"client.action", fmt::format(R"({{"action":"plain","origin":"cli","session_id":"{}"}})", kDoSession)}};
  // Sending early must not change what the user sees. When the block is not found, the run stops
  // after two requests, and the empty query is printed as "default". When the key map is refused,
  // that error is reported although the resolution worked, and nothing is attached. For pane.split
  // the first resolve answer, a not_found, belongs to the block lookup and is dropped; the second
  // gives the client. The welcome rows name revisions 31 and 29 and expect the same requests from
  // both, so nothing is sent again once the welcome arrives.
  const std::vector<doCase> cases = {
      {.name = "a block action in a session: four requests, the first two together",
       .args = blockArgs,
       .replies = blockReplies,
       .sent = blockSent,
       .hold = keymapAfterResolve},
      {.name = "the block is not there: reported after routing, nothing attached",
       .args = blockArgs,
       .replies = doBase({{"target.resolve", {kDoNotFound}}}),
       .err = "block target default not found",
       .status = 3,
       .sent = std::vector<clitest::Call>{{"client.keymap", R"({"server_actions":"all"})"},
                                          {"target.resolve", inSession}},
       .hold = keymapAfterResolve},
      {.name = "a key map refused as too old wins over a resolution that worked",
       .args = blockArgs,
       .replies = {{"client.keymap", {R"(!{"code":"method_not_found","message":"no method","status":404})"}},
                   {"target.resolve", {doResolved("block")}}},
       .err = "this server is too old for jov do; it needs Jov 0.1.0 or later",
       .status = 4,
       .sent = std::vector<clitest::Call>{{"client.keymap", R"({"server_actions":"all"})"},
                                          {"target.resolve", inSession}},
       .hold = keymapAfterResolve},
      {.name = "a dotted client action: the failed resolution sent ahead is not reported",
       .args = {"--timeout", "3s", "do", "pane.split"},
       .replies = doBase({{"target.resolve", {kDoNotFound, doResolved("client")}}, {"client.perform", {R"({"result":"ok"})"}}}),
       .out = "\"ok\"\n",
       .sent = std::vector<clitest::Call>{
           {"target.resolve", R"({"kinds":["block"],"queries":[""]})"},
           {"target.resolve", R"({"kinds":["client"],"queries":[""]})"},
           {"client.perform",
            fmt::format(R"({{"client_id":"{}","action":"pane.split","origin":"cli","timeout_ms":3000}})", kDoClient)}},
       .methods = {"target.resolve", "client.perform"},
       .hold = keymapAfterResolve},
      {.name = "a name without a dot sends nothing ahead",
       .args = {"do", "-s", "w", "plain"},
       .replies = plainReplies,
       .sent = plainSent},
      {.name = "the key map and the resolution go out before the welcome",
       .args = blockArgs,
       .replies = blockReplies,
       .sent = blockSent,
       .welcomeAfter = std::pair<std::string, int>{"target.resolve", 31}},
      {.name = "a welcome of an older revision that reads both alike: neither goes again",
       .args = blockArgs,
       .replies = blockReplies,
       .sent = blockSent,
       .welcomeAfter = std::pair<std::string, int>{"target.resolve", 29}},
      {.name = "a name without a dot: the key map alone goes before the welcome",
       .args = {"--timeout", "3s", "do", "-s", "w", "plain"},
       .replies = plainReplies,
       .sent = plainSent,
       .welcomeAfter = std::pair<std::string, int>{"client.keymap", 31}},
  };
  for (const doCase& c : cases) doRunCase(c);
}

// Follows a client.action reply whose client_actions must be carried on to a client by the
// command, and checks how a failure there is reported after the action itself has already run.
TEST(DoCommand, ForwardsQueuedClientActions) {
  const std::string one = R"({"result":1,"client_actions":[{"action":"open_url","args":{"url":"x"}}]})";
  // Has no result member, so the rows that use it expect no output; the reply above has the result
  // 1, which is printed even when forwarding fails afterwards.
  const std::string three =
      R"({"client_actions":[{"action":"first"},{"action":"second","args":{"a":1}},{"action":"third"}]})";
  // Forwarding stops at the first failure: with three queued actions the second is refused, the
  // message counts it as 2 of 3, and the third reply stays unused. A failed perform keeps the exit
  // status of its error, so a not_found ends in 3. When no client can be resolved, the message
  // gives the number of undelivered actions instead. That case ends in status 1 with the -C hint
  // if no client was named, but in 3 with the target error if -C studio was given.
  const std::vector<doCase> cases = {
      {.name = "one client action goes to the targeted client",
       .args = {"do", "plain"},
       .replies = doBase({{"client.action", {one}}, {"target.resolve", {doResolved("client")}},
                          {"client.perform", {""}}}),
       .out = "1\n",
       .sent = std::vector<clitest::Call>{
           {"target.resolve", R"({"kinds":["client"],"queries":[""]})"},
           {"client.perform",
            fmt::format(R"({{"client_id":"{}","action":"open_url","args":{{"url":"x"}},"origin":"cli","timeout_ms":10000}})",
                        kDoClient)}},
       .methods = {"target.resolve", "client.perform"}},
      {.name = "the second of three fails and the third is not sent",
       .args = {"do", "plain"},
       .replies = doBase({{"client.action", {three}},
                          {"target.resolve", {doResolved("client")}},
                          {"client.perform", {"", R"(!{"code":"refused","message":"no way","status":403})", ""}}}),
       .err = "plain ran, but client action 2 of 3, second, failed: no way",
       .status = 1,
       .sent = std::vector<clitest::Call>{
           {"client.perform", fmt::format(R"({{"client_id":"{}","action":"first","origin":"cli","timeout_ms":10000}})", kDoClient)},
           {"client.perform",
            fmt::format(R"({{"client_id":"{}","action":"second","args":{{"a":1}},"origin":"cli","timeout_ms":10000}})",
                        kDoClient)}},
       .methods = {"client.perform"}},
      {.name = "a 404 keeps its status through forwarding",
       .args = {"do", "plain"},
       .replies = doBase({{"client.action", {one}},
                          {"target.resolve", {doResolved("client")}},
                          {"client.perform", {R"(!{"code":"not_found","message":"gone","status":404})"}}}),
       .out = "1\n",
       .err = "plain ran, but client action 1 of 1, open_url, failed: gone",
       .status = 3},
      {.name = "nothing targeted",
       .args = {"do", "plain"},
       .replies = doBase({{"client.action", {three}}, {"target.resolve", {kDoNotFound}}}),
       .err = "plain ran, but its 3 client actions were not delivered: no client is targeted. Use -C.",
       .status = 1},
      {.name = "the client named is not there",
       .args = {"-C", "studio", "do", "plain"},
       .replies = doBase({{"client.action", {one}},
                          {"target.resolve", {R"({"results":[{"query":"studio","status":"not_found"}]})"}}}),
       .out = "1\n",
       .err = "plain ran, but its client action was not delivered: client target \"studio\" not found",
       .status = 3},
  };
  for (const doCase& c : cases) doRunCase(c);
}

// A configuration-file action may wait for a person, so the default limit must not cut it off,
// while a --timeout the user gave must.
TEST(DoCommand, ConfigurationActionTimeLimit) {
  // Without --timeout the call waits past the default limit.
  doCase waits{.name = "no --timeout: no limit",
               .args = {"do", "plain"},
               .replies = doBase({{"client.action", {R"({"result":"late","client_actions":[]})"}}}),
               .out = "\"late\"\n"};
  // The reply comes 1.5 s late under a default limit of 1 s.
  {
    SCOPED_TRACE(waits.name);
    clitest::Fake fake;
    std::map<std::string, clitest::Reply> replies;
    // Copies the first reply of each method, which is enough because the shared replies hold one
    // each.
    for (auto& [k, v] : waits.replies) replies[k] = clitest::Reply(v[0]);
    // Replaces the immediate reply copied by the loop, so it has to come after it.
    replies["client.action"] = clitest::Reply(R"({"result":"late","client_actions":[]})", std::chrono::milliseconds(1500));
    clitest::Row row{.name = waits.name, .args = waits.args, .replies = replies, .out = waits.out};
    clitest::Result r = clitest::Run(&fake, row, [](App& app) {
      clitest::ConnectWithoutLimit(app);
      // A call that took this default as its limit would give up half a second before the reply
      // and fail the status check.
      app.defaultTimeout = std::chrono::seconds(1);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"late\"\n");
  }
  {
    clitest::Fake fake;
    // The action must stay unanswered here, so that the run can end through its own limit of two
    // seconds and nothing else.
    std::map<std::string, clitest::Reply> replies = {{"client.keymap", clitest::Reply(doKeymap())},
                                                     {"client.action", clitest::Reply("", std::chrono::milliseconds(0), true)}};
    clitest::Row row{.name = "--timeout 2s", .args = {"--timeout", "2s", "do", "plain"}, .replies = replies};
    const auto start = std::chrono::steady_clock::now();
    clitest::Result r = clitest::Run(&fake, row, clitest::ConnectWithoutLimit);
    // Allows 100 ms below the two seconds for timer inaccuracy. The steady clock keeps changes of
    // the system time out of the measurement. There is no upper bound, so a slow machine does not
    // fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "Error: action \"plain\" did not finish within --timeout 2s. It may be waiting for someone to answer a "
              "prompt in a Jov app. Leave out --timeout to wait until it finishes\n");
  }
  // An empty name is written as "the action" without quotes. The first 42 characters end right
  // after --timeout, so the way 90 seconds is printed is not checked here.
  EXPECT_EQ(actionTimeoutError("", std::chrono::seconds(90)).message().substr(0, 42),
            "the action did not finish within --timeout");
}

// Checks how KEY=VALUE words become one JSON object, first without a usable schema and then with
// one.
TEST(ActionArgs, Typing) {
  // Each property covers one way to declare a type. loose has none and other has an unknown one,
  // so both are read as if there were no schema. code has string enum values and no type, which
  // makes code=1 the string "1". branch alone is required, so it is the one name listed without a
  // question mark.
  const std::string schema =
      R"({"properties":{"branch":{"type":"string"},"layout":{"type":"string"},)"
      R"("mixed":{"type":["integer","string"]},"strict":{"type":["integer","boolean"]},"flag":{"type":"boolean"},)"
      R"("code":{"enum":["1","2"]},"loose":{},"obj":{"type":"object"},"list":{"type":"array"},"nul":{"type":"null"},)"
      R"("n":{"type":"number"},"other":{"type":"thing"}},"required":["branch"]})";
  // An empty schema stands for an action that declares none.
  struct row {
    std::string schema;
    std::vector<std::string> words;
    std::string want;  // the object, or "!" and the error
  };
  // Without a schema a value that is valid JSON is taken as such and anything else becomes a
  // string: true is a boolean, but True and {a are text. An unreadable schema, or one with no
  // properties, behaves the same. The split is at the first equals sign, so a=b=c gives a the
  // value b=c. With a schema the declared types decide: mixed takes 7 as a number and seven as a
  // string, while strict has no string type and refuses seven. Booleans also accept no and YES,
  // but not off.
  const std::vector<row> rows = {
      {"", {"n=2", "name=x", "flag=true", "up=True", "empty="}, R"({"empty":"","flag":true,"n":2,"name":"x","up":"True"})"},
      {"", {"obj= {\"a\": [1]} ", "bad={a", "arr=[1,2]"}, R"({"arr":[1,2],"bad":"{a","obj":{"a":[1]}})"},
      {"", {"a=b=c"}, R"({"a":"b=c"})"},
      {"not json", {"x=null", "y=-1.5e3"}, R"({"x":null,"y":-1.5e3})"},
      {R"({"properties":{}})", {"x=01"}, R"({"x":"01"})"},
      {"", {"=x"}, "!argument \"=x\" must be written KEY=VALUE"},
      {"", {"x"}, "!argument \"x\" must be written KEY=VALUE"},
      {"", {"k=1", "k=2"}, "!argument \"k\" is given more than once"},
      // Names that differ only in bytes that are not UTF-8 would be written as one.
      {"", {"n\x8b={\x95", "n\xff="}, "!argument name \"n\\x8b\" is not valid UTF-8"},
      {schema, {"size=3"}, "!no argument named \"size\"; the action takes branch, code?, flag?, layout?, list?, loose?, "
                           "mixed?, n?, nul?, obj?, other?, strict?"},
      {schema, {"mixed=7"}, R"({"mixed":7})"},
      {schema, {"mixed=seven"}, R"({"mixed":"seven"})"},
      {schema, {"strict=seven"}, "!strict: expected integer or boolean, got \"seven\""},
      {schema, {"strict=no"}, R"({"strict":false})"},
      {schema, {"flag=YES"}, R"({"flag":true})"},
      {schema, {"flag=off"}, "!flag: expected true or false, got \"off\""},
      {schema, {"code=1", "loose=1"}, R"({"code":"1","loose":1})"},
      {schema, {"branch=42"}, R"({"branch":"42"})"},
      {schema, {"n=.5"}, "!n: expected a number, got \".5\""},
      {schema, {"obj=[1]"}, "!obj: expected a JSON object, got \"[1]\""},
      {schema, {"list={}"}, "!list: expected a JSON array, got \"{}\""},
      {schema, {"nul=nil"}, "!nul: expected null, got \"nil\""},
      {schema, {"other=3"}, R"({"other":3})"},
  };
  for (const row& r : rows) {
    auto got = parseActionArgs(r.schema, r.words);
    // Folds the three outcomes into one text: the object, "none" for success without an object, or
    // an exclamation mark and the error message.
    const std::string text = got ? (*got ? **got : "none") : "!" + got.error().message();
    // The first word labels a failure, so a row must have at least one word.
    EXPECT_EQ(text, r.want) << r.words[0];
  }
  // No words is a success without an object, although the schema requires branch: a required
  // argument that was not given is not reported here. The rows above that leave out branch pass
  // for the same reason.
  auto none = parseActionArgs(schema, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Checks the JSON number grammar on text, along with the fallback that turns other text into a
// string.
TEST(ActionArgs, Numbers) {
  // 1e999 passes although a double cannot hold it, because what counts is the spelling, not the
  // value. Spaces around the number are accepted, but the spaces alone are not.
  for (std::string_view yes : {"2", "-1.5e3", " 2 ", "0", "-0", "1E+2", "1e999", "0.25"}) {
    EXPECT_TRUE(isJSONNumber(yes)) << yes;
  }
  // JSON allows no leading zero or plus sign, and wants digits on both sides of the point and
  // after the e. The last entry is a quoted string that contains a number.
  for (std::string_view no : {"", " ", "01", "+1", ".5", "1.", "NaN", "0x10", "1 2", "-", "1e", "2x", "\"2\""}) {
    EXPECT_FALSE(isJSONNumber(no)) << no;
  }
  // Valid JSON comes back unchanged, spaces included. Null with a capital is not JSON, so it comes
  // back as a quoted string.
  EXPECT_EQ(parseUntyped(" 2 "), " 2 ");
  EXPECT_EQ(parseUntyped("null"), "null");
  EXPECT_EQ(parseUntyped("Null"), "\"Null\"");
}

// Empty, blank, broken and property-free schemas give no result, which is what makes the typing
// fall back to the rules without a schema.
TEST(ActionArgs, SchemaProperties) {
  EXPECT_FALSE(schemaProperties(""));
  EXPECT_FALSE(schemaProperties("  "));
  EXPECT_FALSE(schemaProperties("{"));
  EXPECT_FALSE(schemaProperties(R"({"type":"object"})"));
  EXPECT_FALSE(schemaProperties(R"({"properties":{}})"));
  // The type of c is neither a name nor a list of names. It leaves the type list empty and does
  // not make the whole schema unusable, so a and b keep their types.
  auto got = schemaProperties(R"({"properties":{"a":{"type":"string"},"b":{"type":["null","integer"]},"c":{"type":3,"enum":[1,"x"]}}})");
  // An assertion that stops the test, because the lines below dereference the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("a").types, std::vector<std::string>{"string"});
  EXPECT_EQ(got->at("b").types, (std::vector<std::string>{"null", "integer"}));
  EXPECT_TRUE(got->at("c").types.empty());
  // Enum values are kept as JSON text, so the number 1 and a string "1" stay distinct: the string
  // would carry its quotes, as "x" does here.
  EXPECT_EQ(got->at("c").enumValues, (std::vector<std::string>{"1", "\"x\""}));
  EXPECT_EQ(describeActionArgs(""), "");
  // A schema with no properties is described by its type name.
  EXPECT_EQ(describeActionArgs(R"({"type":"object"})"), "object");
}

// Splits at newlines and drops text after the last one, so output that does not end in a newline
// loses its last piece. Empty output gives no lines.
std::vector<std::string> doCompletionLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(out.substr(start, nl - start));
  return lines;
}

// Runs the hidden __complete command and compares its lines. The last line of each answer is a
// colon and a number, which tells the shell how to treat the lines before it.
TEST(DoCommand, Completion) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("jov-do-complete-{}", ::getpid());
  // A directory whose name ends in .lua, and the notes.txt below: neither may appear among the
  // scripts offered.
  fs::create_directories(dir / "sub.lua");
  std::ofstream(dir / "layout.lua") << "return 1\n";
  std::ofstream(dir / "dev.lua") << "return 1\n";
  std::ofstream(dir / "notes.txt") << "x\n";
  // The current directory belongs to the whole process and scripts are looked up relative to it,
  // so it is saved here and put back at the end.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Actions come in key map order with their titles after a tab, then the scripts by name: dev.lua
  // stands before layout.lua although it was created later. When nothing matches, or the word is a
  // path such as ./l, the answer is the extension lua for the shell's own file completion. After
  // an action name the keys of its schema are offered sorted, without those already typed. Once
  // branch= is typed, its value is left to the user.
  const std::vector<row> rows = {
      {"the first word: actions with titles, then scripts",
       {"__complete", "do", "d"},
       {"dev_layout\tDev Layout", "dev.lua\tLua script", ":4"}},
      {"every action and script", {"__complete", "do", ""},
       {"dev_layout\tDev Layout", "plain\tPlain", "odd.name\tOdd", "com.brindlewharf.terminal.reset\tReset Terminal",
        "a.b.c\tABC", "pane.split\tSplit", "dev.lua\tLua script", "layout.lua\tLua script", ":4"}},
      {"nothing matches: lua files", {"__complete", "do", "zz"}, {"lua", ":8"}},
      {"a path: lua files", {"__complete", "do", "./l"}, {"lua", ":8"}},
      {"KEY= not yet typed, sorted", {"__complete", "do", "dev_layout", ""}, {"branch=", "layout=", ":6"}},
      {"a typed key is not offered again", {"__complete", "do", "dev_layout", "branch=x", ""}, {"layout=", ":6"}},
      {"a value is not completed", {"__complete", "do", "dev_layout", "branch="}, {":6"}},
      {"a script takes no completion", {"__complete", "do", "x.lua", ""}, {":4"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The key map is the one reply these runs need, since completion reads the list and performs
    // nothing.
    sequenceFake fake({{"client.keymap", {doKeymap()}}});
    clitest::Row cr{.name = r.name, .args = r.args, .env = {{"JOV_SERVER", fake.SocketPath()}}};
    clitest::Result got = clitest::Run(nullptr, cr);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(doCompletionLines(got.out), r.want) << got.out;
  }
  {
    SCOPED_TRACE("no server");
    // No server address is given, so there is no action list to read. layout.lua begins with l,
    // yet the expected answer is the plain file completion, not a list of scripts.
    clitest::Row cr{.name = "no server", .args = {"__complete", "do", "l"}};
    clitest::Result got = clitest::Run(nullptr, cr);
    EXPECT_EQ(doCompletionLines(got.out), (std::vector<std::string>{"lua", ":8"})) << got.out;
  }
  // Must come before the removal, or the process would stand in a deleted directory and later
  // calls that ask for the current path could fail. The checks above are of the kind that carry on
  // after a failure, so a failed row still gets here.
  fs::current_path(before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::cli
