// The block, capture, send, client and open commands against the fake
// server: exact requests, output, errors and statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fs/removetree.h"
#include "base/text/format.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

using BcCall = clitest::Call;
using BcReply = clitest::Reply;
using BcRow = clitest::Row;

// The tails of these IDs matter, because the expected tables print an ID by its last six
// characters: kBcB1 shows as 1234ab, kBcB2 as 5678cd, kBcC1 as 00beef. The tails must stay
// distinct, and changing one means changing the expected texts that spell it out by hand.
constexpr std::string_view kBcS1 = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kBcS2 = "session:00000000-0000-4000-8000-000000000002";
constexpr std::string_view kBcW1 = "window:00000000-0000-4000-8000-0000000000a1";
constexpr std::string_view kBcW2 = "window:00000000-0000-4000-8000-0000000000a2";
constexpr std::string_view kBcB1 = "block:00000000-0000-4000-8000-0000001234ab";
constexpr std::string_view kBcB2 = "block:00000000-0000-4000-8000-0000005678cd";
constexpr std::string_view kBcC1 = "client:00000000-0000-4000-8000-00000000beef";
constexpr std::string_view kBcC2 = "client:00000000-0000-4000-8000-00000000cafe";

// The result brings its own quotation marks, so a format string that takes it leaves the
// placeholder bare, while those that take an ID write the marks around it themselves.
std::string BcQuote(std::string_view s) { return base::Quote(s); }

// target.resolve's arguments as the command line sends them.
std::string BcResolveArgs(std::string_view kind, const std::vector<std::string>& queries, std::string_view session = "",
                          std::string_view window = "") {
  // The test for a comma looks at qs and not at a counter. That holds for an empty query too,
  // since its quoted form is two characters long: {"", "b"} gives "","b", and {""} gives one empty
  // string, the query that stands for the current block.
  std::string qs;
  for (const std::string& q : queries) qs += (qs.empty() ? "" : ",") + BcQuote(q);
  std::string out = fmt::format(R"({{"kinds":[{}],"queries":[{}])", BcQuote(kind), qs);
  // With neither a session nor a window the scope member is left out altogether, not sent as an
  // empty object. With both, session comes before window, so -s s -w 2 gives
  // "scope":{"session":"s","window":"2"}.
  if (!session.empty() || !window.empty()) {
    std::string scope;
    if (!session.empty()) scope += R"("session":)" + BcQuote(session);
    if (!window.empty()) scope += std::string(scope.empty() ? "" : ",") + R"("window":)" + BcQuote(window);
    out += R"(,"scope":{)" + scope + "}";
  }
  return out + "}";
}

// The same for the block road, which asks the server to attach to the
// block's session in the same round trip.
std::string BcRoadResolveArgs(std::string_view kind, const std::vector<std::string>& queries,
                              std::string_view session = "", std::string_view window = "") {
  // Built by reopening the plain form: the closing brace is taken off, the new member is added
  // last, and the brace is put back. A scope, if there is one, therefore stays in front of
  // "attach".
  std::string out = BcResolveArgs(kind, queries, session, window);
  out.pop_back();
  return out + R"(,"attach":true})";
}

// The same, carrying the terminal call the command makes next.
std::string BcThen(std::string resolve_args, std::string_view method, std::string_view args) {
  // resolve_args must end in the brace of its outermost object, because the last character is
  // dropped unseen. The four closing braces in the format string come out as two, one for "then"
  // and one for the whole object. args goes in as it is and has to be complete JSON.
  resolve_args.pop_back();
  return resolve_args +
         fmt::format(R"(,"then":{{"method":"{}","args":{},"creator_name":"com.brindlewharf.terminal"}}}})", method, args);
}

// One resolved answer to a block query. The query is echoed back, so it must be the text the row
// passes on its command line, or the empty string when the row names no block. The label is left
// empty here; the tests that show labels take them from other replies.
std::string BcBlockTarget(std::string_view query, std::string_view session, std::string_view block,
                          std::string_view window = kBcW1) {
  return fmt::format(
      R"({{"query":{},"status":"resolved","target":{{"kind":"block","session_id":"{}","window_id":"{}","block_id":"{}","label":""}}}})",
      BcQuote(query), session, window, block);
}
std::string BcClientTarget(std::string_view query, std::string_view client, std::string_view label,
                           std::string_view where = "") {
  // "where" is left out when empty. The row for the owner of the current block passes "Jov.app
  // 1.0" here and finds it again in parentheses in the line that -v prints; no other reply in that
  // row carries the program's name.
  std::string w = where.empty() ? "" : R"(,"where":)" + BcQuote(where);
  return fmt::format(R"({{"query":{},"status":"resolved","target":{{"kind":"client","client_id":"{}","label":{}{}}}}})",
                     BcQuote(query), client, BcQuote(label), w);
}
// The reason is free text that the command passes on to the user: query b with "no such block"
// ends up as: block target "b" not found: no such block, with status 3.
std::string BcNotFound(std::string_view query, std::string_view reason) {
  return fmt::format(R"({{"query":{},"status":"not_found","reason":{}}})", BcQuote(query), BcQuote(reason));
}
// The results go in the order of the queries, one for each, and a query given twice needs its
// result twice, as in the row that closes a a.
std::string BcResults(std::initializer_list<std::string> results) {
  std::string out;
  for (const std::string& r : results) out += (out.empty() ? "" : ",") + r;
  return R"({"results":[)" + out + "]}";
}
// A key event as it goes on the wire.
std::string BcKey(std::string_view key, std::string_view mods, std::string_view text, std::string_view action,
                  int codepoint = 0, std::string_view consumed = "") {
  // The parameters follow the needs of the callers, not the wire: consumed comes last so that most
  // keys can leave it out, yet it is written third. The text is put between plain quotation marks
  // without escaping, so it must not hold a quotation mark, a backslash or a control character.
  return fmt::format(
      R"({{"key":"{}","mods":"{}","consumed_mods":"{}","text":"{}","unshifted_codepoint":{},"composing":false,"action":"{}"}})",
      key, mods, consumed, text, codepoint, action);
}
std::string BcAttach(std::string_view session) { return fmt::format(R"({{"session_id":"{}"}})", session); }
// These two members are also the complete arguments of block.close, and of session.set_block_label
// when the label goes back to the default, so the rows for those methods use this helper as well.
std::string BcDescribeArgs(std::string_view session, std::string_view block) {
  return fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", session, block);
}
// extra is spliced in right behind window_id and must therefore start with its own comma, for
// example ,"owner":"client:...". api has to be a whole JSON object; the default, an empty one,
// describes a block that has no methods and no events.
std::string BcDescribe(std::string_view block, std::string_view creator, std::string_view flavor,
                       std::string_view extra = "", std::string_view api = "{}") {
  return fmt::format(
      R"({{"block":{{"block_id":"{}","label":"","creator_name":"{}","flavor":"{}","placement":"placed","window_id":"{}"{}}},"api":{}}})",
      block, creator, flavor, kBcW1, extra, api);
}
// A block that passes the check for a terminal. Its two methods are the ones capture and send
// call, and the row that calls a missing method expects exactly these names in its error: methods:
// format, write.
std::string BcTerminal(std::string_view block = kBcB1, std::string_view extra = "") {
  return BcDescribe(block, "com.brindlewharf.terminal", "terminal", extra,
                    R"({"methods":{"format":{"description":"Format"},"write":{"description":"Write"}}})");
}
// Empty args leave the member out, which is what the command is expected to send for a call
// without ARGS. Otherwise args is inserted as raw JSON, so an escape such as \n in a raw string
// literal stays two characters, as it is on the wire.
std::string BcMethodArgs(std::string_view method, std::string_view args, std::string_view session = kBcS1,
                         std::string_view block = kBcB1) {
  std::string a = args.empty() ? "" : R"(,"args":)" + std::string(args);
  return fmt::format(R"({{"session_id":"{}","block_id":"{}","method":"{}"{}}})", session, block, method, a);
}

// Replies that change with what is asked: before each request, the first
// route whose method matches and whose text occurs in the arguments sets
// that method's reply.
struct BcRoute {
  std::string method;
  // Looked for as plain text anywhere in the arguments, so an empty string matches each request of
  // the method. Keep the quotation marks when matching a kind: "client" with both marks does not
  // occur in a query such as "client:0000...", and so cannot be mistaken for it.
  std::string contains;
  // A text that starts with "!" is the error form: what follows is an error object with code,
  // message and status, and the command sees its request fail with them.
  BcReply reply;
  // A route that has counted down to zero is passed over, which lets a later route for the same
  // method and text take its place.
  int times = -1;  // how often it may still match; -1: always
};

// One row of a table and the replies that depend on the request. Without routes the row's own
// replies stand for the whole run, which is why most cases are a single inner brace; a row that
// gets two different answers from one method needs routes.
struct BcCase {
  BcRow row;
  std::vector<BcRoute> routes;
};

// Each case goes through clitest::Expect with a setup that installs a hook on the App. The hook
// runs before a request is answered and swaps the fake's replies to suit it. extra is applied
// first in that setup, so a beforeRequest it sets is replaced when the case has routes and kept
// when it has none.
void BcRun(clitest::Fake& fake, std::vector<BcCase> cases, const clitest::Setup& extra = {}) {
  for (BcCase& c : cases) {
    // Held by shared pointers because the hook is stored in the App and runs after the setup that
    // made it has returned. Copies of the pointers also mean that the countdown of a route and the
    // changes to the table carry over from one request to the next.
    auto routes = std::make_shared<std::vector<BcRoute>>(c.routes);
    // Starts as the row's own replies, so a method that no route names keeps its answer each time
    // the table is handed over anew.
    auto table = std::make_shared<std::map<std::string, BcReply>>(c.row.replies);
    auto mu = std::make_shared<std::mutex>();
    clitest::Expect(&fake, c.row, [&fake, routes, table, mu, extra](App& app) {
      if (extra) extra(app);
      if (routes->empty()) return;
      app.beforeRequest = [&fake, routes, table, mu](std::string_view method, std::string_view args) {
        // One lock spans the search, the countdown and the handing over, so two requests that
        // overlap cannot both use up the last match of a route or change the map at the same time.
        std::lock_guard lock(*mu);
        for (BcRoute& r : *routes) {
          // Routes are tried in the order written and the first that fits ends the search, so a
          // narrow text has to stand before a wider one for the same method.
          if (r.method != method || args.find(r.contains) == std::string_view::npos || r.times == 0) continue;
          if (r.times > 0) --r.times;
          (*table)[r.method] = r.reply;
          // The fake takes the whole table, not a single entry. A reply set by a route stays in
          // it: a later request of that method that matches no route gets the last reply set, not
          // the one the row started with.
          fake.SetReplies(*table);
          return;
        }
      };
    });
  }
}

// The whole of stderr for an error without usage text. The status does not follow from this form:
// a bad_request from the server reads like this and still ends with status 2.
std::string BcErr(std::string_view message) { return "Error: " + std::string(message) + "\n"; }
// A usage error: the message, the command's use line and where to read more.
std::string BcUsage(std::string_view message, std::string_view path, std::string_view use_args) {
  // path is used twice, in the use line and in the hint about --help. use_args brings its own
  // leading blank, " METHOD [ARGS]" for example, so that a command without arguments can pass an
  // empty string and get "jov block ls [flags]" with a single blank.
  return fmt::format("Error: {}\n\nUsage:\n  {}{} [flags]\n\nRun \"{} --help\" for more information.\n", message, path,
                     use_args, path);
}

// ------------------------------------------------------------ block commands

TEST(BlockCommandsTest, BlockGroup) {
  clitest::Fake fake;
  // The names are out of order on purpose of the row that reads them: write stands before Zap and
  // title before Bell, while the output has Zap and Bell first, since capitals come before small
  // letters in byte order. The actions paste and copy are expected as given, not sorted.
  const std::string inspect_api =
      R"({"methods":{"write":{"description":"Write bytes","actions":[{"name":"paste","title":"Paste"},{"name":"copy","title":"Copy"}]},"Zap":{"description":"Z"}},"events":{"title":{},"Bell":{}}})";
  // Has no creator, flavor, owner or window and an empty api. inspect is expected to leave the
  // creator and flavor blank but to print "-" for the owner and the window, and call has no method
  // to offer.
  const std::string detached =
      fmt::format(R"({{"block":{{"block_id":"{}","label":"","placement":"detached"}},"api":{{}}}})", kBcB1);
  const std::string one = BcResults({BcBlockTarget("", kBcS1, kBcB1)});
  // The requests that inspect and call begin with when no block is named. rename and close are not
  // built on it: their resolution does not ask for the attach, and they go on without describing
  // the block.
  const std::vector<BcCall> described = {{"target.resolve", BcRoadResolveArgs("block", {""})},
                                       {"session.attach", BcAttach(kBcS1)},
                                       {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)}};
  auto with = [&](std::vector<BcCall> calls) {
    std::vector<BcCall> out = described;
    out.insert(out.end(), calls.begin(), calls.end());
    return out;
  };
  const std::map<std::string, BcReply> terminal = {
      {"target.resolve", one}, {"session.attach", "{}"}, {"session.describe_block", BcTerminal()}};
  // Entries in more replace those of the terminal block. Assigning through out[k] is what makes
  // that work; inserting would keep the old reply for a method that is already there.
  auto replies = [&](std::map<std::string, BcReply> more) {
    std::map<std::string, BcReply> out = terminal;
    for (auto& [k, v] : more) out[k] = v;
    return out;
  };
  // An empty .requests list says that nothing may be sent; leaving it out is different, as the
  // --json row does so and still reaches the server. In the inspect table the widest cell is "
  // action paste", 14 characters, so with two blanks the second column starts after 16. The JSON
  // form is expected to show the session that was resolved, not the "x" in the reply. Closing goes
  // on past a block whose session is gone, with status 0, but an unresolved name stops it before
  // the first attach.
  BcRun(fake, {
      {{.name = "new is a placeholder", .args = {"block", "new", "shell"}, .requests = std::vector<BcCall>{},
        .err = BcErr("command \"jov block new\" is not implemented"), .status = 1}},
      {{.name = "stream is a placeholder", .args = {"block", "stream", "x"}, .requests = std::vector<BcCall>{},
        .err = BcErr("command \"jov block stream\" is not implemented"), .status = 1}},
      {{.name = "inspect detached",
        .args = {"block", "inspect"},
        .replies = replies({{"session.describe_block", detached}}),
        .requests = described,
        .out = fmt::format("block: {}\nsession: {}\nlabel: \ncreator: \nflavor: \nhost: \nplacement: detached\n"
                           "owner: -\nwindow: -\nmethods: 0\nevents: 0\n",
                           kBcB1, kBcS1)}},
      {{.name = "inspect lists methods and events in byte order",
        .args = {"block", "inspect", "logs"},
        .replies = replies({{"target.resolve", BcResults({BcBlockTarget("logs", kBcS1, kBcB1)})},
                            {"session.describe_block",
                             BcDescribe(kBcB1, "com.brindlewharf.terminal", "terminal",
                                        fmt::format(R"(,"owner":"{}")", kBcC1), inspect_api)}}),
        .requests = std::vector<BcCall>{{"target.resolve", BcRoadResolveArgs("block", {"logs"})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)}},
        .out = fmt::format("block: {}\nsession: {}\nlabel: \ncreator: com.brindlewharf.terminal\nflavor: terminal\n"
                           "host: \nplacement: placed\nowner: \u202600beef\nwindow: {}\nmethods: 2\nevents: 2\n"
                           "\nMETHOD          DESCRIPTION\nZap             Z\nwrite           Write bytes\n"
                           "  action paste  Paste\n  action copy   Copy\n\nEVENT\nBell\ntitle\n",
                           kBcB1, kBcS1, kBcW1)}},
      {{.name = "inspect --json leads with session_id once",
        .args = {"block", "inspect", "--json"},
        .replies = replies({{"session.describe_block", R"({"session_id":"x","block":{"block_id":")" +
                                                           std::string(kBcB1) + R"("},"api":{}})"}}),
        .out = fmt::format("{{\n  \"session_id\": \"{}\",\n  \"block\": {{\n    \"block_id\": \"{}\"\n  }},\n"
                           "  \"api\": {{}}\n}}\n",
                           kBcS1, kBcB1)}},
      {{.name = "types with no flavors prints nothing",
        .args = {"block", "types"},
        .replies = {{"block_creator.list", R"({"creators":[{"name":"a","flavors":[]}]})"}},
        .requests = std::vector<BcCall>{{"block_creator.list", ""}}}},
      {{.name = "types",
        .args = {"block", "types"},
        .replies = {{"block_creator.list",
                     R"({"creators":[{"name":"a","flavors":[{"flavor":"a.shell","title":"Shell","description":"A shell"}]},{"name":"b","flavors":[{"flavor":"b.x","title":"X","description":""}]}]})"}},
        // The aligner pads every cell that a tab ends, an empty last one too.
        .out = "FLAVOR   TITLE  DESCRIPTION\na.shell  Shell  A shell\nb.x      X      \n"}},
      {{.name = "call of a missing method sends no block.method",
        .args = {"block", "call", "nosuch"},
        .replies = terminal,
        .requests = described,
        .err = BcErr("block 1234ab has no method \"nosuch\"; methods: format, write"),
        .status = 1}},
      {{.name = "call of a block without methods",
        .args = {"block", "call", "x"},
        .replies = replies({{"session.describe_block", detached}}),
        .err = BcErr("block 1234ab exposes no methods"),
        .status = 1}},
      {{.name = "call without ARGS sends no args, compact into a pipe",
        .args = {"block", "call", "format"},
        .replies = replies({{"block.method", R"({ "content" : "x" })"}}),
        .requests = with({{"block.method", BcMethodArgs("format", "")}}),
        .out = "{\"content\":\"x\"}\n"}},
      {{.name = "call indents on a terminal",
        .args = {"block", "call", "write", R"({"data":"ls\n"})"},
        .replies = replies({{"block.method", R"({"n":3})"}}),
        .requests = with({{"block.method", BcMethodArgs("write", R"({"data":"ls\n"})")}}),
        .out = "{\n  \"n\": 3\n}\n",
        .terminal = true}},
      {{.name = "call ARGS from stdin",
        .args = {"block", "call", "-b", "logs", "format", "-"},
        .replies = replies({{"target.resolve", BcResults({BcBlockTarget("logs", kBcS1, kBcB1)})},
                            {"block.method", ""}}),
        .requests = std::vector<BcCall>{{"target.resolve", BcRoadResolveArgs("block", {"logs"})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)},
                                      {"block.method", BcMethodArgs("format", R"({"trim":true})")}},
        .in = " {\"trim\":true}\n"}},
      {{.name = "call '' fails before connecting",
        .args = {"block", "call", "format", ""},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("JSON argument must not be empty", "jov block call", " METHOD [ARGS]"),
        .status = 2}},
      {{.name = "call METHOD must not be empty",
        .args = {"block", "call", " "},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("METHOD must not be empty", "jov block call", " METHOD [ARGS]"),
        .status = 2}},
      {{.name = "rename to spaces restores the default label",
        .args = {"block", "rename", "logs", "   "},
        .replies = {{"target.resolve", BcResults({BcBlockTarget("logs", kBcS1, kBcB1)})},
                    {"session.attach", "{}"},
                    {"session.set_block_label", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {"logs"})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.set_block_label", BcDescribeArgs(kBcS1, kBcB1)}}}},
      {{.name = "rename with one argument names the current block",
        .args = {"block", "rename", " build "},
        .replies = {{"target.resolve", one}, {"session.attach", "{}"}, {"session.set_block_label", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {""})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.set_block_label",
                                       fmt::format(R"({{"session_id":"{}","block_id":"{}","label":"build"}})", kBcS1,
                                                   kBcB1)}}}},
      {{.name = "close a b where b does not resolve closes nothing",
        .args = {"block", "close", "a", "b"},
        .replies = {{"target.resolve", BcResults({BcBlockTarget("a", kBcS1, kBcB1), BcNotFound("b", "no such block")})}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {"a", "b"})}},
        .err = BcErr("block target \"b\" not found: no such block"),
        .status = 3}},
      {{.name = "close a a closes once",
        .args = {"block", "close", "a", "a"},
        .replies = {{"target.resolve", BcResults({BcBlockTarget("a", kBcS1, kBcB1), BcBlockTarget("a", kBcS1, kBcB1)})},
                    {"session.attach", "{}"},
                    {"block.close", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {"a", "a"})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"block.close", BcDescribeArgs(kBcS1, kBcB1)}}}},
      {{.name = "close skips a block whose session went away",
        .args = {"block", "close", "a", "b"},
        .replies = {{"target.resolve", BcResults({BcBlockTarget("a", kBcS1, kBcB1), BcBlockTarget("b", kBcS2, kBcB2)})},
                    {"block.close", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {"a", "b"})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.attach", BcAttach(kBcS2)},
                                      {"block.close", BcDescribeArgs(kBcS2, kBcB2)}}},
       {{"session.attach", std::string(kBcS1),
         BcReply(R"(!{"code":"session_not_found","message":"session not found","status":404})")},
        {"session.attach", std::string(kBcS2), BcReply("{}")}}},
  });
}

// Both runs pass no fake, because help and the refusal of an unknown subcommand need no server.
TEST(BlockCommandsTest, BlockGroupHelpAndUsage) {
  auto help = clitest::Run(nullptr, {.args = {"block"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Manage blocks"), std::string::npos) << help.out;
  // The subcommands in the order they were added.
  std::vector<std::string> names = {"new", "ls", "inspect", "focus", "types", "send", "send-key", "capture",
                                    "zoom", "move", "swap", "stream", "call", "rename", "close"};
  // Where the last name was found. Each search starts here and not at the top, so a name that is
  // listed but out of place fails the test just like a missing one.
  size_t at = 0;
  for (const std::string& name : names) {
    // The line break and the blank tie the name down at both ends. Without the blank, "send" would
    // also be found in "send-key", and without the line break a name could be found in the middle
    // of a description.
    size_t found = help.out.find("\n  " + name + " ", at);
    // A name may also be followed by a comma in the listing. This second search is made from the
    // same place and only when the first found nothing.
    if (found == std::string::npos) found = help.out.find("\n  " + name + ",", at);
    // Has to stop the test here: going on would store npos as the place to search from, and the
    // names after it would fail as well.
    ASSERT_NE(found, std::string::npos) << name << " in\n" << help.out;
    at = found;
  }
  auto foo = clitest::Run(nullptr, {.args = {"block", "foo"}});
  EXPECT_EQ(foo.status, 2) << foo.err;
}

// ------------------------------------------------------------ block ls

TEST(BlockCommandsTest, BlockList) {
  clitest::Fake fake;
  // The order of the windows in the view is what the WINDOW column counts: kBcW1 is 1 and kBcW2 is
  // 2. The labels a and b do not show up in the table.
  const std::string view = fmt::format(
      R"({{"session_id":"{}","label":"work","windows":[{{"window_id":"{}","label":"a"}},{{"window_id":"{}","label":"b"}}]}})",
      kBcS1, kBcW1, kBcW2);
  // The blocks cover the forms of the WINDOW cell: one in the first window gives 1, a detached one
  // gives "-", one in the second gives 2, and one whose window ends in ff, which the view does not
  // list, gives 0. The members x and y stand on both sides of the array to show that --json keeps
  // them, and in their places.
  const std::string blocks = fmt::format(
      R"({{"x":1,"blocks":[{{"block_id":"{}","label":"sh","flavor":"terminal","placement":"placed","window_id":"{}","owner":"{}"}},{{"block_id":"{}","label":"","flavor":"files","placement":"detached"}},{{"block_id":"block:00000000-0000-4000-8000-000000000777","label":"t","flavor":"terminal","placement":"placed","window_id":"{}"}},{{"block_id":"block:00000000-0000-4000-8000-000000000888","label":"g","flavor":"terminal","placement":"placed","window_id":"window:00000000-0000-4000-8000-0000000000ff"}}],"y":2}})",
      kBcB1, kBcW1, kBcC1, kBcB2, kBcW2);
  // One session chosen by -s: resolve it, attach with its view.
  const std::map<std::string, BcReply> base = {
      {"target.resolve", BcResults({fmt::format(R"({{"query":"work","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"work"}}}})", kBcS1)})},
      {"session.attach", fmt::format(R"({{"client_id":"{}","view":{}}})", kBcC2, view)},
      {"session.view", view},
      {"session.list", fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"work"}}]}})", kBcS1)},
      {"session.list_blocks", blocks}};
  // The answer to -w 2. It names the session as well as the window, which is what lets -w work
  // together with -A.
  const std::string window_target = BcResults({fmt::format(
      R"({{"query":"2","status":"resolved","target":{{"kind":"window","session_id":"{}","window_id":"{}","label":"b","ordinal":2}}}})",
      kBcS1, kBcW2)});
  // With -A the sessions come from one session.attach_all. Its labels fill the SESSION column, and
  // its order is the order of the rows.
  const std::map<std::string, BcReply> all_replies = {
      {"session.attach_all",
       fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"work"}},{{"session_id":"{}","label":"logs"}}]}})", kBcS1,
                   kBcS2)}};
  // Views and block lists are asked for session by session with the same methods, so a single
  // reply for each method would not do. The session ID in the arguments picks the answer; the two
  // IDs differ in their last digit, which is enough for a text search.
  const std::vector<BcRoute> all_routes = {
      {"session.view", std::string(kBcS1), BcReply(view)},
      {"session.view", std::string(kBcS2), BcReply(fmt::format(R"({{"session_id":"{}","label":"logs","windows":[]}})", kBcS2))},
      {"session.list_blocks", std::string(kBcS1),
       BcReply(fmt::format(
           R"({{"blocks":[{{"block_id":"block:00000000-0000-4000-8000-000000000777","label":"t","flavor":"terminal","placement":"placed","window_id":"{}"}}]}})",
           kBcW2))},
      {"session.list_blocks", std::string(kBcS2),
       BcReply(fmt::format(R"({{"blocks":[{{"block_id":"{}","label":"","flavor":"files","placement":"detached"}}]}})",
                           kBcB2))},
  };
  // The row with -w and --json resolves twice, first the session and then the window. The reply in
  // base serves the session, and the route that looks for "window" takes over for the other. Of
  // the four blocks just the one ending in 777 is left. For --json -A the refusal has to come
  // before any request, since the output is the reply for one session and could not hold several.
  BcRun(fake, {
      {{.name = "table",
        .args = {"block", "ls", "-s", "work"},
        .replies = base,
        .out = "WINDOW  ID      FLAVOR    LABEL  PLACEMENT  OWNER\n"
               "1       1234ab  terminal  sh     placed     00beef\n"
               "-       5678cd  files            detached   -\n"
               "2       000777  terminal  t      placed     -\n"
               "0       000888  terminal  g      placed     -\n"}},
      {{.name = "full IDs",
        .args = {"block", "ls", "-s", "work", "--short=false"},
        .replies = base,
        .out = fmt::format("WINDOW  ID                                          FLAVOR    LABEL  PLACEMENT  OWNER\n"
                           "1       {}  terminal  sh     placed     {}\n"
                           "-       {}  files            detached   -\n"
                           "2       block:00000000-0000-4000-8000-000000000777  terminal  t      placed     -\n"
                           "0       block:00000000-0000-4000-8000-000000000888  terminal  g      placed     -\n",
                           kBcB1, kBcC1, kBcB2)}},
      {{.name = "quiet prints full IDs",
        .args = {"block", "ls", "-s", "work", "-q"},
        .replies = base,
        .out = fmt::format("{}\n{}\nblock:00000000-0000-4000-8000-000000000777\nblock:00000000-0000-4000-8000-000000000888\n",
                           kBcB1, kBcB2)}},
      {{.name = "-w keeps the window's blocks, json keeps the other members",
        .args = {"block", "ls", "-s", "work", "-w", "2", "--json"},
        .replies = base,
        .out = "{\n  \"x\": 1,\n  \"blocks\": [\n    {\n      \"block_id\": \"block:00000000-0000-4000-8000-000000000777\",\n"
               "      \"label\": \"t\",\n      \"flavor\": \"terminal\",\n      \"placement\": \"placed\",\n"
               "      \"window_id\": \"" + std::string(kBcW2) + "\"\n    }\n  ],\n  \"y\": 2\n}\n"},
       {{"target.resolve", "\"window\"", BcReply(window_target)}}},
      {{.name = "-A lists every session with a SESSION column",
        .args = {"block", "ls", "-A"},
        .replies = all_replies,
        .out = "SESSION  WINDOW  ID      FLAVOR    LABEL  PLACEMENT  OWNER\n"
               "work     2       000777  terminal  t      placed     -\n"
               "logs     -       5678cd  files            detached   -\n"},
       all_routes},
      {{.name = "-w with -A keeps the window's own session's blocks",
        .args = {"block", "ls", "-A", "-w", "2"},
        .replies = all_replies,
        .out = "SESSION  WINDOW  ID      FLAVOR    LABEL  PLACEMENT  OWNER\n"
               "work     2       000777  terminal  t      placed     -\n"},
       [&] {
         // Works on a copy, so the case before it keeps its routes. The place of the added route
         // does not matter, because no other route in the list is for target.resolve.
         auto r = all_routes;
         r.push_back({"target.resolve", "\"window\"", BcReply(window_target)});
         return r;
       }()},
      {{.name = "--json -A fails before connecting",
        .args = {"block", "ls", "--json", "-A"},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("jov block ls --json requires one session. Pass -s SESSION", "jov block ls", ""),
        .status = 2}},
      {{.name = "empty session: header, hint on a terminal",
        .args = {"block", "ls", "-s", "work"},
        .replies = [&] {
          // An empty list still prints the header to stdout; the hint goes to stderr, and this row
          // asks for a terminal to see it.
          auto r = base;
          r["session.list_blocks"] = R"({"blocks":[]})";
          return r;
        }(),
        .out = "WINDOW  ID  FLAVOR  LABEL  PLACEMENT  OWNER\n",
        .err = "No blocks.\n",
        .terminal = true}},
      {{.name = "empty session quiet: nothing",
        .args = {"block", "ls", "-s", "work", "-q"},
        .replies = [&] {
          // With -q neither the header nor the hint is expected, so a script that reads the IDs
          // gets no lines at all from an empty session.
          auto r = base;
          r["session.list_blocks"] = R"({"blocks":[]})";
          return r;
        }()}},
  });
}

// ------------------------------------------------------------ capture

TEST(BlockCommandsTest, Capture) {
  clitest::Fake fake;
  // Answers for a capture of the current block, up to the call of its format method. Rows add the
  // result of that call, either as one reply or, when it comes in pieces, as routes.
  const std::map<std::string, BcReply> base = {{"target.resolve", BcResults({BcBlockTarget("", kBcS1, kBcB1)})},
                                             {"session.attach", "{}"},
                                             {"session.describe_block", BcTerminal()}};
  auto replies = [&](std::map<std::string, BcReply> more) {
    auto out = base;
    for (auto& [k, v] : more) out[k] = v;
    return out;
  };
  // The same text is expected twice in a run: inside the resolution as the call to come, and again
  // in the arguments of block.method.
  const std::string text_args = R"({"format":"text","max_bytes":983040})";
  // format is for the rows that change the options of capture. It reaches the resolution only; the
  // matching block.method still has to be listed in calls with the same options, as the --trim row
  // does. An empty format means the plain text_args.
  auto with = [&](std::vector<BcCall> calls, const std::string& format = "") {
    std::vector<BcCall> out = {
        {"target.resolve", BcThen(BcRoadResolveArgs("block", {""}), "format", format.empty() ? text_args : format)},
        {"session.attach", BcAttach(kBcS1)},
        {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)}};
    out.insert(out.end(), calls.begin(), calls.end());
    return out;
  };
  const std::string format_args = BcMethodArgs("format", text_args);
  // The id is the 7 that the format replies below hand out, and offset is the number of bytes
  // received so far: after "abc" it is 3, after "def" it is 6.
  auto blob_args = [](int offset) {
    return BcMethodArgs("blob_read", fmt::format(R"({{"id":7,"offset":{},"max_bytes":983040}})", offset));
  };
  // In the row with pieces, "abc", "def" and "gh" are joined and one newline is added at the end,
  // not one for each piece; reading stops at the reply with eof true. When the second piece fails,
  // "abc" has already been written and stays without a newline. The tunnel row shows that carrying
  // the format call in the resolution does not replace the check: the block is described, refused,
  // and no block.method is sent.
  BcRun(fake, {
      {{.name = "an empty terminal prints one newline",
        .args = {"capture"},
        .replies = replies({{"block.method", R"({"content":""})"}}),
        .requests = with({{"block.method", format_args}}),
        .out = "\n"}},
      {{.name = "a final newline is not doubled",
        .args = {"capture"},
        .replies = replies({{"block.method", R"({"content":"a\nb\n"})"}}),
        .out = "a\nb\n"}},
      {{.name = "pieces are written as one capture",
        .args = {"block", "capture", "--trim"},
        .replies = base,
        .requests = with({{"block.method", BcMethodArgs("format", R"({"format":"text","trim":true,"max_bytes":983040})")},
                          {"block.method", blob_args(3)},
                          {"block.method", blob_args(6)}},
                         R"({"format":"text","trim":true,"max_bytes":983040})"),
        .out = "abcdefgh\n"},
       {{"block.method", "\"format\"", BcReply(R"({"content":"abc","id":7})")},
        {"block.method", "\"offset\":3", BcReply(R"({"data":"def","eof":false})")},
        {"block.method", "\"offset\":6", BcReply(R"({"data":"gh","eof":true})")}}},
      {{.name = "a result that expires keeps the written pieces",
        .args = {"capture"},
        .replies = base,
        .out = "abc",
        .err = BcErr("reading result 7 at byte 3: the server no longer has it, either because it expired or because "
                     "a newer result replaced it: result 7 not found"),
        .status = 1},
       {{"block.method", "\"format\"", BcReply(R"({"content":"abc","id":7})")},
        {"block.method", "\"offset\":3",
         BcReply(R"(!{"code":"not_found","message":"result 7 not found","status":404})")}}},
      {{.name = "HTML in capitals fails before connecting",
        .args = {"capture", "--format", "HTML"},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("invalid format \"HTML\": want text, html, or vt", "jov capture", ""),
        .status = 2}},
      {{.name = "a tunnel block is refused without format",
        .args = {"capture", "-b", "t"},
        .replies = replies({{"target.resolve", BcResults({BcBlockTarget("t", kBcS1, kBcB1)})},
                            {"session.describe_block", BcDescribe(kBcB1, "com.brindlewharf.tunnel", "tunnel")}}),
        .requests = std::vector<BcCall>{{"target.resolve", BcThen(BcRoadResolveArgs("block", {"t"}), "format", text_args)},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)}},
        .err = BcErr("block 1234ab is tunnel, not a terminal"),
        .status = 1}},
  });
}

// The block's resolution goes out right behind the hello: a server that
// writes its welcome only once the resolution came still answers the
// capture, and the resolution made in its turn takes that answer, so every
// request goes once, in the usual order.
TEST(BlockCommandsTest, CaptureSendsTheResolutionBehindTheHello) {
  // One command line and the resolution it must send. revision is what the fake states in its
  // welcome, and the last row lowers it to 29 to cover a server that differs in revision but gets
  // the same request.
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::string resolveArgs;
    int revision = 31;
  };
  const std::string format = R"({"format":"text","max_bytes":983040})";
  const std::vector<row> rows = {
      {"a block by name", {"capture", "-b", "t"}, BcThen(BcRoadResolveArgs("block", {"t"}), "format", format)},
      {"the default block in a session and window", {"capture", "-s", "s", "-w", "2"},
       BcThen(BcRoadResolveArgs("block", {""}, "s", "2"), "format", format)},
      {"a welcome of an older revision that reads the resolution alike", {"capture", "-b", "t"},
       BcThen(BcRoadResolveArgs("block", {"t"}), "format", format), 29},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that Calls() below holds the requests of this row alone. This
    // fake is given its replies as a list per method, with one entry each, in line with the
    // expectation that each method is called once.
    sequenceFake fake({{"target.resolve", {BcResults({BcBlockTarget("t", kBcS1, kBcB1)})}},
                       {"session.attach", {"{}"}},
                       {"session.describe_block", {BcTerminal()}},
                       {"block.method", {R"({"content":"one\ntwo"})"}}});
    // Must be set before the command runs. The fake then holds back its welcome until
    // target.resolve has come in, so a client that waited for the welcome before sending anything
    // would leave both sides waiting.
    fake.WelcomeAfter("target.resolve", c.revision);
    clitest::Row r{.name = c.name, .args = c.args};
    // Put in front of the subcommand. If the two sides do wait for each other, the run ends with
    // an error after three seconds instead of hanging the test.
    r.args.insert(r.args.begin(), {"--timeout", "3s"});
    // Run is given no fake here, because this one is of another type; the command finds it through
    // the environment instead.
    r.env["JOV_SERVER"] = fake.SocketPath();
    clitest::Result got = clitest::Run(nullptr, r);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "one\ntwo\n");
    EXPECT_EQ(got.err, "");
    // target.resolve is listed once. A client that sent the early resolution and then asked again
    // in its usual turn would have two and fail the comparison.
    const std::vector<BcCall> sent = {{"target.resolve", c.resolveArgs},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)},
                                      {"block.method", BcMethodArgs("format", R"({"format":"text","max_bytes":983040})")}};
    EXPECT_EQ(fake.Calls(), sent);
    EXPECT_EQ(sessionTestCloseOf(fake), 1000);
  }
}

// ------------------------------------------------------------ send and send-key

TEST(BlockCommandsTest, SendAndSendKey) {
  clitest::Fake fake;
  // Enough for both commands: block.method answers the write of send, and client.key the events of
  // send-key. The rows differ in what is sent, so few of them need to change a reply.
  const std::map<std::string, BcReply> base = {{"target.resolve", BcResults({BcBlockTarget("", kBcS1, kBcB1)})},
                                             {"session.attach", "{}"},
                                             {"session.describe_block", BcTerminal()},
                                             {"block.method", "{}"},
                                             {"client.key", R"({"handled":true})"}};
  // send's resolution carries its write; send-key's carries nothing.
  auto headFor = [&](std::string_view write) {
    std::string resolve = BcRoadResolveArgs("block", {""});
    // An empty write means that the resolution carries no call, which is the form send-key uses.
    // There is no clash with a real write, because send refuses empty input before it connects.
    if (!write.empty()) resolve = BcThen(resolve, "write", write);
    return std::vector<BcCall>{{"target.resolve", resolve},
                               {"session.attach", BcAttach(kBcS1)},
                               {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)}};
  };
  // write is the same JSON that the row puts into its block.method call. It is needed here too,
  // because the resolution announces it.
  auto with = [&](std::vector<BcCall> calls, std::string_view write = "") {
    auto out = headFor(write);
    out.insert(out.end(), calls.begin(), calls.end());
    return out;
  };
  // event is a finished JSON object, as BcKey makes it, and so stands without quotation marks.
  auto key = [](std::string_view event) {
    return fmt::format(R"({{"session_id":"{}","key":{},"block_id":"{}"}})", kBcS1, event, kBcB1);
  };
  // The text of a key goes with the press and not with the release. For shift+a the press has text
  // "A" and shift as consumed, the release has neither, and both keep code point 97, that of the
  // small a. ctrl+c has no text even when pressed, yet keeps 99. With --action there is one event
  // in place of the pair. send passes blanks and newlines on untouched, so " ls " and "y\n" arrive
  // in full. All keys are parsed first, so a bad second one also holds back the good first one.
  BcRun(fake, {
      {{.name = "piped text is sent exactly",
        .args = {"send"},
        .replies = base,
        .requests = with({{"block.method", BcMethodArgs("write", R"({"data":"y\n"})")}}, R"({"data":"y\n"})"),
        .in = "y\n"}},
      {{.name = "TEXT unchanged",
        .args = {"send", " ls "},
        .replies = base,
        .requests = with({{"block.method", BcMethodArgs("write", R"({"data":" ls "})")}}, R"({"data":" ls "})")}},
      {{.name = "empty TEXT",
        .args = {"send", ""},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("input must not be empty", "jov send", " [TEXT]"),
        .status = 2}},
      {{.name = "empty pipe",
        .args = {"send"},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("input must not be empty", "jov send", " [TEXT]"),
        .status = 2}},
      {{.name = "a files block is refused and nothing is written",
        .args = {"send", "x"},
        .replies = [&] {
          // The creator is what makes the block unfit; the write announced in the resolution is
          // expected all the same, but no block.method may follow.
          auto r = base;
          r["session.describe_block"] = BcDescribe(kBcB1, "com.brindlewharf.files", "files");
          return r;
        }(),
        .requests = headFor(R"({"data":"x"})"),
        .err = BcErr("block 1234ab is files, not a terminal"),
        .status = 1}},
      {{.name = "enter: a press and a release",
        .args = {"send-key", "enter"},
        .replies = base,
        .requests = with({{"client.key", key(BcKey("enter", "", "", "press"))},
                          {"client.key", key(BcKey("enter", "", "", "release"))}})}},
      {{.name = "shift+a types A with shift consumed",
        .args = {"send-key", "shift+a"},
        .replies = base,
        .requests = with({{"client.key", key(BcKey("key_a", "shift", "A", "press", 97, "shift"))},
                          {"client.key", key(BcKey("key_a", "shift", "", "release", 97))}})}},
      {{.name = "ctrl+c types nothing",
        .args = {"send-key", "ctrl+c"},
        .replies = base,
        .requests = with({{"client.key", key(BcKey("key_c", "ctrl", "", "press", 99))},
                          {"client.key", key(BcKey("key_c", "ctrl", "", "release", 99))}})}},
      {{.name = "--action release ctrl+[KeyQ]: one event",
        .args = {"send-key", "--action", "release", "ctrl+[KeyQ]"},
        .replies = base,
        .requests = with({{"client.key", key(BcKey("key_q", "ctrl", "", "release", 113))}})}},
      {{.name = "--action empty",
        .args = {"send-key", "--action=", "enter"},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("unknown key action \"\"", "jov send-key", " KEY..."),
        .status = 2}},
      {{.name = "a bad second KEY sends nothing",
        .args = {"send-key", "enter", "nokey"},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("invalid key \"nokey\": unknown key \"nokey\"", "jov send-key", " KEY..."),
        .status = 2}},
  });
}

// ------------------------------------------------------------ client

TEST(BlockCommandsTest, Clients) {
  clitest::Fake fake;
  // Taken from the real clock, since the command works out the age against its own reading of the
  // time and not against a value the test could hand over.
  const base::Time now = base::Now();
  // Exactly three hours back. The little time that passes until the command runs only adds to
  // that, so the age stays "3h ago" for close to another hour.
  const std::string hours_ago = now.Add(-std::chrono::hours(3)).UTC().FormatRFC3339Nano();
  // An app and a command line client that differ in the points the rows look at: the second has
  // kind cli, no label and a lost connection.
  const std::string list = fmt::format(
      R"({{"clients":[{{"client_id":"{}","info":{{"kind":"app","name":"Jov.app","version":"1.0","label":"studio"}},"principal":{{"kind":"local","transport":"unix","display":"ann"}},"connected_at":"{}"}},{{"client_id":"{}","info":{{"kind":"cli","name":"jov","version":"1.2.3"}},"principal":{{"kind":"local","transport":"unix","display":"ann"}},"connected_at":"{}","connection_state":"lost"}}]}})",
      kBcC1, hours_ago, kBcC2, hours_ago);
  // In the inspect row the label is "-" although the target was resolved as studio: the printed
  // label comes from the inspected client, whose info has none. The cell ARGS shows url without a
  // mark, the property being required. The last row sets no reply for client.list, which stands
  // for a server that does not know the method, and the command turns that failure into its own
  // message with status 4.
  BcRun(fake, {
      {{.name = "cli clients only with --all",
        .args = {"client", "ls"},
        .replies = {{"client.list", list}},
        .requests = std::vector<BcCall>{{"client.list", "{}"}},
        .out = "LABEL   CLIENT       KIND  PRINCIPAL      AGE     ID\n"
               "studio  Jov.app 1.0  app   ann over unix  3h ago  00beef\n"}},
      {{.name = "--all",
        .args = {"client", "ls", "--all", "-q"},
        .replies = {{"client.list", list}},
        .out = fmt::format("{}\n{}\n", kBcC1, kBcC2)}},
      {{.name = "-s resolves the session first",
        .args = {"client", "ls", "-s", "nosuch"},
        .replies = {{"target.resolve", BcResults({BcNotFound("nosuch", "no such session")})}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("session", {"nosuch"})}},
        .err = BcErr("session target \"nosuch\" not found: no such session"),
        .status = 3}},
      {{.name = "inspect with actions",
        .args = {"client", "inspect", "studio"},
        .replies = {{"target.resolve", BcResults({BcClientTarget("studio", kBcC1, "studio")})},
                    {"client.inspect",
                     fmt::format(R"({{"client":{{"client_id":"{}","info":{{"kind":"app","name":"Jov.app","version":"1.0"}},"principal":{{"display":"ann","transport":"unix"}},"connected_at":"{}","connection_state":"lost","session_ids":["{}"]}},"actions":[{{"name":"client.url.open","title":"Open URL","args":{{"properties":{{"url":{{}}}},"required":["url"]}}}}]}})",
                                 kBcC1, hours_ago, kBcS1)}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("client", {"studio"})},
                                      {"client.inspect", fmt::format(R"({{"client_id":"{}"}})", kBcC1)}},
        .out = fmt::format("label:      -\nclient:     Jov.app 1.0\nkind:       app\nplatform:   -\n"
                           "principal:  ann over unix (connection lost)\nconnected:  3h ago\nstate:      lost\n"
                           "sessions:   \u2026000001\nid:         {}\n\n"
                           "NAME             TITLE     ARGS\nclient.url.open  Open URL  url\n",
                           kBcC1)}},
      {{.name = "too old for client.list",
        .args = {"client", "ls"},
        .err = BcErr("this server is too old for jov client ls; it needs Jov 0.1.0 or later"),
        .status = 4}},
  });
}

TEST(BlockCommandsTest, ClientTableMarksTheAskingClient) {
  sdk::apitypes::ClientView you;
  // The ID is filled by decoding a JSON string, hence the quoting. An error value counts as true
  // when something failed, so ASSERT_FALSE is the check for success, here and at the call of
  // renderClientTable.
  ASSERT_FALSE(base::json::Unmarshal(BcQuote(kBcC2), you.ClientID));
  // 45 characters are above the limit of 40, so the cell is cut to 39 and the ellipsis, which
  // makes 40 characters again.
  you.Info.Name = std::string(45, 'n');
  // The transport is left empty, and that explains the two blanks expected below: "ann over " ends
  // in one and " (you)" starts with the other.
  you.Principal.Display = "ann";
  // Passed again below as the current time, so the age is zero no matter how long the test takes.
  you.ConnectedAt = base::Now();
  base::BufferWriter out;
  listOptions opts;
  std::vector<sdk::apitypes::ClientView> clients = {you};
  // The asking client is the listed one itself, which is what brings in " (you)". Calling the
  // function directly, without a server, lets the test choose this ID.
  ASSERT_FALSE(renderClientTable(out, opts, clients, you.ClientID, you.ConnectedAt));
  EXPECT_NE(out.str().find(std::string(39, 'n') + "\u2026"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("ann over  (you)"), std::string::npos) << out.str();
  // LABEL is the first column and has no blanks in front of it, so this dash must come from a
  // later cell that has no value.
  EXPECT_NE(out.str().find("  -  "), std::string::npos) << out.str();
}

// ------------------------------------------------------------ open

class BlockCommandsOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("block_commands_open_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before a command looks at it.
    std::ofstream(dir_ / "page.html") << "x";
    // Must be read before the change of directory that follows, or TearDown would have nowhere to
    // return to. The change itself lets the rows pass relative names such as page.html and "." and
    // find them in dir_.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The process leaves the directory before it is removed. The working directory belongs to the
    // whole process, so without this step the tests that run afterwards would start in a directory
    // that no longer exists.
    std::filesystem::current_path(old_);
    (void)base::RemoveTree(dir_);
  }
  std::filesystem::path dir_, old_;
};

TEST_F(BlockCommandsOpenTest, ClientChoiceAndFailures) {
  clitest::Fake fake;
  // Plain joining gives the same URL as fileURL as long as the path of the temporary directory
  // holds no byte that has to be percent-escaped.
  const std::string page = "file://" + dir_.string() + "/page.html";
  // The default terminal block with an owner added; the comma at the start is needed because the
  // text is spliced in behind another member.
  const std::string owned = BcTerminal(kBcB1, fmt::format(R"(,"owner":"{}")", kBcC1));
  // The request that asks a client to open one URL. The session and block are those of the current
  // block and go between origin and timeout_ms. The 10000 milliseconds are what the command sends
  // when no --timeout is given, as in the rows of this test.
  auto perform = [](std::string_view client, std::string_view url, bool with_block = true) {
    std::string block =
        with_block ? fmt::format(R"(,"session_id":"{}","block_id":"{}")", kBcS1, kBcB1) : std::string();
    return fmt::format(
        R"({{"client_id":"{}","action":"client.url.open","args":{{"url":{}}},"origin":"cli"{},"timeout_ms":10000}})",
        client, BcQuote(url), block);
  };
  const std::string current = BcResults({BcBlockTarget("", kBcS1, kBcB1)});
  // target.resolve is asked twice in most rows, first for the block and then for the client, so
  // the routes tell the two apart by kind. With -C the block is still resolved, as the request
  // carries it, but not described, since its owner is not needed. After mailto:b fails, mailto:c
  // is not sent. Arguments are checked before connecting: page.html would be fine, yet the
  // directory behind it stops the command with no request made.
  BcRun(fake, {
      {{.name = "the owner of the current block",
        .args = {"-v", "open", "page.html"},
        .replies = {{"session.attach", "{}"}, {"session.describe_block", owned}, {"client.perform", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {""})},
                                      {"session.attach", BcAttach(kBcS1)},
                                      {"session.describe_block", BcDescribeArgs(kBcS1, kBcB1)},
                                      {"target.resolve", BcResolveArgs("client", {std::string(kBcC1)})},
                                      {"client.perform", perform(kBcC1, page)}},
        .err = "jov open: using studio (Jov.app 1.0), the owner of block 1234ab\n"},
       {{"target.resolve", "\"block\"", BcReply(current)},
        {"target.resolve", "\"client\"", BcReply(BcResults({BcClientTarget(std::string(kBcC1), kBcC1, "studio", "Jov.app 1.0")}))}}},
      {{.name = "two apps and an unowned block",
        .args = {"open", "mailto:someone"},
        .replies = {{"session.attach", "{}"}, {"session.describe_block", BcTerminal()}},
        .err = BcErr("client target default is ambiguous: multiple app clients are connected"),
        .status = 3},
       {{"target.resolve", "\"block\"", BcReply(current)},
        {"target.resolve", "\"client\"",
         BcReply(R"({"results":[{"query":"","status":"ambiguous","reason":"multiple app clients are connected"}]})")}}},
      {{.name = "-C names one",
        .args = {"-v", "-C", "studio", "open", "mailto:someone"},
        .replies = {{"client.perform", "{}"}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {""})},
                                      {"target.resolve", BcResolveArgs("client", {"studio"})},
                                      {"client.perform", perform(kBcC1, "mailto:someone")}},
        .err = "jov open: using studio, named by --client\n"},
       {{"target.resolve", "\"block\"", BcReply(current)},
        {"target.resolve", "\"client\"", BcReply(BcResults({BcClientTarget("studio", kBcC1, "studio")}))}}},
      {{.name = "the second of three fails",
        .args = {"-C", "studio", "open", "mailto:a", "mailto:b", "mailto:c"},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("block", {""})},
                                      {"target.resolve", BcResolveArgs("client", {"studio"})},
                                      {"client.perform", perform(kBcC1, "mailto:a")},
                                      {"client.perform", perform(kBcC1, "mailto:b")}},
        .err = BcErr("mailto:b: no app for mailto"),
        .status = 1},
       {{"target.resolve", "\"block\"", BcReply(current)},
        {"target.resolve", "\"client\"", BcReply(BcResults({BcClientTarget("studio", kBcC1, "studio")}))},
        {"client.perform", "mailto:a", BcReply("{}")},
        {"client.perform", "mailto:b", BcReply(R"(!{"code":"refused","message":"no app for mailto","status":403})")}}},
      {{.name = "a directory second opens nothing",
        .args = {"open", "page.html", "."},
        .requests = std::vector<BcCall>{},
        .err = BcUsage(". is a directory, and only files can be opened", "jov open", " URL|FILE..."),
        .status = 2}},
      {{.name = "a missing file",
        .args = {"open", "nosuchfile"},
        .requests = std::vector<BcCall>{},
        .err = BcErr("nosuchfile: no such file, and not a URL"),
        .status = 3}},
      {{.name = "an empty argument",
        .args = {"open", ""},
        .requests = std::vector<BcCall>{},
        .err = BcUsage("an empty argument names nothing to open", "jov open", " URL|FILE..."),
        .status = 2}},
  });
}

// How a failed client.perform reads: by code, by status, and by whether
// --timeout was given.
TEST(BlockCommandsTest, ActionErrors) {
  clitest::Fake fake;
  const std::string current = BcResults({BcBlockTarget("", kBcS1, kBcB1)});
  // Builds a case in which everything up to client.perform works and that request fails with
  // error. flags go in front of -C and the subcommand. The label is that of the resolved client
  // and not the name given with -C, so a row can pass an empty one to see what the hint falls back
  // on.
  auto row = [&](std::string name, std::vector<std::string> flags, std::string error, std::string err, int status,
                 std::string label = "studio") {
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"-C", "studio", "open", "mailto:a"});
    // The route for client.perform has an empty text and so matches whatever the arguments are;
    // the "!" put before error marks the reply as a failure, so rows pass the bare error object.
    return BcCase{{.name = std::move(name), .args = args, .err = std::move(err), .status = status},
                  {{"target.resolve", "\"block\"", BcReply(current)},
                   {"target.resolve", "\"client\"", BcReply(BcResults({BcClientTarget("studio", kBcC1, label)}))},
                   {"client.perform", "", BcReply("!" + error)}}};
  };
  const std::string timeout = R"({"code":"timeout","message":"the client did not answer","status":504})";
  // The text for a short --timeout. The last sentence is expected with 5s, but not with 15s and
  // not when the flag is missing, though the server's error is the same in all three.
  const std::string both =
      "the client did not answer; the action may still run. Requests to a busy client can wait longer than the "
      "timeout in total.";
  // The status follows the kind of failure: 1 for a timeout, an unsupported action or an unknown
  // code, 2 for a bad request, 3 for not found and 4 for an unavailable client. The server's
  // message is kept and gets a full stop only when a further sentence follows: "no such action"
  // and "no such action." both read the same before the hint. The hint names the client by its
  // label, or by its full ID when the label is empty. An unknown code is added in parentheses.
  BcRun(fake, {
      row("timeout under a short --timeout", {"--timeout", "5s"}, timeout, BcErr(both), 1),
      row("timeout under a long --timeout", {"--timeout", "15s"}, timeout,
          BcErr("the client did not answer; the action may still run."), 1),
      row("timeout without --timeout", {}, timeout, BcErr("the client did not answer; the action may still run."), 1),
      row("not supported names the client", {}, R"({"code":"not_supported","message":"no such action","status":400})",
          BcErr("no such action. Run \"jov -C studio actions\" to see what it offers."), 1),
      row("not supported keeps one full stop and names an unlabelled client by ID", {},
          R"({"code":"not_supported","message":"no such action.","status":400})",
          BcErr(fmt::format("no such action. Run \"jov -C {} actions\" to see what it offers.", kBcC1)), 1, ""),
      row("bad request is a usage error without a hint", {},
          R"({"code":"bad_request","message":"url must be absolute","status":400})", BcErr("url must be absolute"), 2),
      row("client unavailable", {}, R"({"code":"client_unavailable","message":"the app went away","status":409})",
          BcErr("the app went away"), 4),
      row("404 wins", {}, R"({"code":"not_found","message":"no client","status":404})", BcErr("no client"), 3),
      row("an unknown code is shown", {}, R"({"code":"odd","message":"strange","status":500})",
          BcErr("strange (odd)"), 1),
  });
}

TEST(BlockCommandsTest, MoreRows) {
  clitest::Fake fake;
  // Used as text in the expected JSON as well, where it must come out unchanged, so the rows share
  // this one string.
  const std::string hours_ago = base::Now().Add(-std::chrono::hours(2)).UTC().FormatRFC3339Nano();
  // Holds a single client of kind cli, which the plain table leaves out and --json keeps.
  const std::string list = fmt::format(
      R"({{"clients":[{{"client_id":"{}","info":{{"kind":"cli","name":"jov"}},"principal":{{"display":"ann","transport":"unix"}},"connected_at":"{}"}}]}})",
      kBcC2, hours_ago);
  // The same list gives a full document with --json and a bare header without it. No hint about
  // the empty table is expected here, since the row does not ask for a terminal. When inspect gets
  // no name it sends an empty query and then inspects the ID in the answer. The last row has no
  // replies at all, and the failed resolution is reported as a server that is too old, with status
  // 4.
  BcRun(fake, {
      {{.name = "client ls --json keeps cli clients",
        .args = {"client", "ls", "--json"},
        .replies = {{"client.list", list}},
        .out = fmt::format("{{\n  \"clients\": [\n    {{\n      \"client_id\": \"{}\",\n      \"info\": {{\n"
                           "        \"kind\": \"cli\",\n        \"name\": \"jov\"\n      }},\n"
                           "      \"principal\": {{\n        \"display\": \"ann\",\n        \"transport\": \"unix\"\n"
                           "      }},\n      \"connected_at\": \"{}\"\n    }}\n  ]\n}}\n",
                           kBcC2, hours_ago)}},
      {{.name = "client ls of only cli clients: the header",
        .args = {"client", "ls"},
        .replies = {{"client.list", list}},
        .out = "LABEL  CLIENT  KIND  PRINCIPAL  AGE  ID\n"}},
      {{.name = "client inspect lets the server pick the app",
        .args = {"client", "inspect", "--json"},
        .replies = {{"target.resolve", BcResults({BcClientTarget("", kBcC1, "")})},
                    {"client.inspect", fmt::format(R"({{"client":{{"client_id":"{}"}}}})", kBcC1)}},
        .requests = std::vector<BcCall>{{"target.resolve", BcResolveArgs("client", {""})},
                                        {"client.inspect", fmt::format(R"({{"client_id":"{}"}})", kBcC1)}},
        .out = fmt::format("{{\n  \"client\": {{\n    \"client_id\": \"{}\"\n  }}\n}}\n", kBcC1)}},
      {{.name = "client inspect of a server without client targets",
        .args = {"client", "inspect", "x"},
        .err = BcErr("this server is too old for jov client inspect; it needs Jov 0.1.0 or later"),
        .status = 4}},
  });
}

// The case without TEXT where stdin is a terminal: the command refuses at once instead of waiting
// for someone to type. It has its own message, unlike an empty pipe, which is told that the input
// must not be empty.
TEST(BlockCommandsTest, SendRefusesAnInteractiveStdin) {
  auto r = clitest::Run(nullptr, {.args = {"send"}}, [](App& app) {
    // The setup runs before the command does, so the change to the world is in place when send
    // looks at its input. The cast is needed to reach the set of terminals, which belongs to the
    // fake world.
    auto* world = dynamic_cast<FakeWorld*>(app.World.get());
    // A failed assertion leaves this lambda and not the test, which is enough to keep the null
    // pointer from being used; the checks after the run are still made.
    ASSERT_NE(world, nullptr);
    world->terminalInputs.insert(app.Stdin);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, BcUsage("TEXT or piped input is required", "jov send", " [TEXT]"));
}

}  // namespace
}  // namespace internal::cli
