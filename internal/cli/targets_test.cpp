/*
 * Tests target naming at two levels: the local checks are called directly, and whole __test
 * commands run against a clitest::Fake that answers with canned JSON and records the calls it
 * gets. Expected request arguments are written out in full, so a context or scope that should be
 * absent is tested as much as one that should be present. Most cases sit in tables whose names are
 * traced on failure.
 */
#include "internal/cli/targets.h"

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

// The candidate tables expected below print only the last six digits of an ID, such as c36a33 for
// this one. The IDs share a long prefix and differ at the end, so changing a tail means changing
// the expected error text with it.
constexpr std::string_view kBlockA = "block:01a10d99-0c06-7795-bf67-798ce4c36a33";
constexpr std::string_view kBlockB = "block:01a10d99-0c06-7795-bf67-798ce4c41b07";
constexpr std::string_view kSession = "session:01a10d99-0c06-7795-bf67-798ce4c30001";
constexpr std::string_view kClient = "client:01a10d99-0c06-7795-bf67-798ce4c3c11e";
constexpr std::string_view kWindow = "window:01a10d99-0c06-7795-bf67-798ce4c3a1a1";

// Builds one resolved result; doubled braces are how fmt writes a single brace. The member name is
// a parameter because it varies with the kind, as in block_id or client_id. The query is fixed to
// "q", which no test here asks for, so these replies also show that results are paired by position
// and not by query text.
std::string Resolved(std::string_view kind, std::string_view idMember, std::string_view id) {
  return fmt::format(R"({{"query":"q","status":"resolved","target":{{"kind":"{}","{}":"{}"}}}})", kind, idMember, id);
}

// Covers the refusals made without a server. An empty want means the text is accepted.
TEST(TargetChecks, LocalRefusals) {
  struct checkCase {
    std::string text, want;
  };
  // The accepted rows guard against refusing too much. The rocket emoji is f0 9f 9a 80, whose last
  // three bytes all lie in 0x80–0x9f, yet none follows a c2, so it must pass. In "a\xc2\x85" the
  // same kind of byte does follow a c2 and is refused as U+0085.
  const std::vector<checkCase> cases = {
      {"", "target must not be empty"},
      {" \t ", "target must not be empty"},
      {"a\tb", "target \"a\\tb\" contains a control character"},
      {"a\x7f", "target \"a\\x7f\" contains a control character"},
      {"a\xc2\x85", "target \"a\\u0085\" contains a control character"},
      {"a\x85", ""},  // a lone byte that is not UTF-8 reads as U+FFFD
      {"build \xf0\x9f\x9a\x80", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    base::Error err = checkTarget(c.text);
    EXPECT_EQ(err ? err.message() : "", c.want) << base::Quote(c.text);
  }
  // The parentheses around the braces are needed: without them the preprocessor would split the
  // macro argument at the comma inside.
  EXPECT_EQ((scopeOptions{" ", ""}).validate().message(), "invalid session scope: target must not be empty");
  EXPECT_EQ((scopeOptions{"", "a\tb"}).validate().message(),
            "invalid window scope: target \"a\\tb\" contains a control character");
  // Both scopes are bad here, which pins the order: the session is the one reported.
  EXPECT_EQ((scopeOptions{"x\n", "a\tb"}).validate().message(),
            "invalid session scope: target \"x\\n\" contains a control character");
  EXPECT_FALSE((scopeOptions{"\xf0\x9f\x98\x80", "2"}).validate());
}

// One case for each path through the function; commas start at three kinds.
TEST(TargetChecks, KindsInASentence) {
  EXPECT_EQ(formatTargetKinds({}), "target");
  EXPECT_EQ(formatTargetKinds({"block"}), "block");
  EXPECT_EQ(formatTargetKinds({"block", "window"}), "block or window");
  EXPECT_EQ(formatTargetKinds({"block", "window", "session"}), "block, window, or session");
}

// A scope of one space is not empty, so validate looks at it and refuses it. That is a usage error
// with status 2 and the usage text, unlike the status 3 of a name the server could not resolve.
TEST(TargetChecks, ScopeOptionsAreRefusedBeforeConnecting) {
  clitest::Fake fake;
  clitest::Expect(&fake, {.args = {"__test", "resolve", "block", "-s", " ", "x"},
                          .requests = std::vector<clitest::Call>{},
                          .err = "Error: invalid session scope: target must not be empty\n\nUsage:\n  jov __test resolve "
                                 "KIND[,KIND...] QUERY... [flags]\n\nRun \"jov __test resolve --help\" for more "
                                 "information.\n",
                          .status = 2});
  // An empty request list alone would also fit a command that connected and then sent nothing, so
  // the connection count is checked as well.
  EXPECT_EQ(fake.Connections(), 0);
}

// Runs the resolve command through the outcomes of target.resolve: resolved, ambiguous, not found,
// an unknown status, and answers of the wrong shape. Wrong shapes give status 1, unresolved names
// status 3.
TEST(TargetResolve, Rows) {
  clitest::Fake fake;
  // Three results for the queries a, build and gone. The last is not_found, but the expected error
  // speaks only of build, because takeResolution stops at the first result that is not resolved.
  const std::string ambiguous =
      fmt::format(R"({{"results":[{},{{"query":"build","status":"ambiguous","reason":"2 blocks are labelled build",)"
                  R"("candidates":[{{"kind":"block","block_id":"{}","label":"build","where":"work: 1"}},)"
                  R"({{"kind":"block","block_id":"{}","label":"build","where":"logs: 2"}}]}},)"
                  R"({{"query":"gone","status":"not_found"}}]}})",
                  Resolved("block", "block_id", kBlockA), kBlockA, kBlockB);
  const std::string env = std::string(kSession);
  // In the scope and context row JOV_BLOCK does not parse, so only session_id is expected; in the
  // row where neither variable parses, the whole context member is missing. The last two rows
  // expect status 3 although the resolving code passes 1 to withExitStatus, so that 1 must not
  // replace the status of a not-found answer.
  std::vector<clitest::Row> rows = {
      {.name = "one resolved, no caller context",
       .args = {"__test", "resolve", "block", "build"},
       .replies = {{"target.resolve", fmt::format(R"({{"results":[{}]}})", Resolved("block", "block_id", kBlockA))}},
       .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":["build"]})"}}},
       .out = std::string("block ") + std::string(kBlockA) + "\n"},
      {.name = "second of three ambiguous",
       .args = {"__test", "resolve", "block", "a", "build", "gone"},
       .replies = {{"target.resolve", ambiguous}},
       .out = "",
       .err = "Error: block target \"build\" is ambiguous: 2 blocks are labelled build\n"
              "  build  \u2026c36a33  work: 1\n"
              "  build  \u2026c41b07  logs: 2\n",
       .status = 3},
      {.name = "empty query is the default",
       .args = {"__test", "resolve", "block", ""},
       .replies = {{"target.resolve", R"({"results":[{"query":"","status":"not_found","reason":"no block has focus"}]})"}},
       .err = "Error: block target default not found: no block has focus\n",
       .status = 3},
      {.name = "scope and caller context",
       .args = {"__test", "resolve", "block", "-s", "work", "x"},
       .env = {{"JOV_SESSION", env}, {"JOV_BLOCK", "not-an-id"}},
       .replies = {{"target.resolve", fmt::format(R"({{"results":[{}]}})", Resolved("block", "block_id", kBlockA))}},
       .requests = {{{"target.resolve", fmt::format(R"({{"kinds":["block"],"queries":["x"],"context":{{"session_id":"{}"}},)"
                                                    R"("scope":{{"session":"work"}}}})",
                                                    kSession)}}},
       .out = std::string("block ") + std::string(kBlockA) + "\n"},
      {.name = "no variable parses: no context member",
       .args = {"__test", "resolve", "block", "x"},
       .env = {{"JOV_BLOCK", "block:nope"}, {"JOV_SESSION", "7"}},
       .replies = {{"target.resolve", fmt::format(R"({{"results":[{}]}})", Resolved("block", "block_id", kBlockA))}},
       .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":["x"]})"}}},
       .out = std::string("block ") + std::string(kBlockA) + "\n"},
      {.name = "wrong count",
       .args = {"__test", "resolve", "block", "x", "y"},
       .replies = {{"target.resolve", fmt::format(R"({{"results":[{}]}})", Resolved("block", "block_id", kBlockA))}},
       .err = "Error: target.resolve returned 1 results for 2 queries\n",
       .status = 1},
      {.name = "resolved without a target",
       .args = {"__test", "resolve", "block", "x"},
       .replies = {{"target.resolve", R"({"results":[{"query":"x","status":"resolved"}]})"}},
       .err = "Error: target.resolve result 0 is resolved without a target\n",
       .status = 1},
      {.name = "any of several kinds",
       .args = {"__test", "resolve", "block,window,session", "x"},
       .replies = {{"target.resolve", R"({"results":[{"query":"x","status":"weird"}]})"}},
       .requests = {{{"target.resolve", R"({"kinds":["block","window","session"],"queries":["x"]})"}}},
       .err = "Error: block, window, or session target \"x\" was not resolved\n",
       .status = 3},
      {.name = "kinds differ in the candidate table",
       .args = {"__test", "resolve", "block,window", "x"},
       .replies = {{"target.resolve",
                    fmt::format(R"({{"results":[{{"query":"x","status":"ambiguous","candidates":[)"
                                R"({{"kind":"window","window_id":"{}","session_id":"{}","label":"x"}},)"
                                R"({{"kind":"block","block_id":"{}","label":"x"}}]}}]}})",
                                kWindow, kSession, kBlockA)}},
       .err = "Error: block or window target \"x\" is ambiguous\n"
              "  window  x  \u2026c3a1a1\n"
              "  block   x  \u2026c36a33\n",
       .status = 3},
      {.name = "a 404 answer keeps status 3",
       .args = {"__test", "resolve", "block", "x"},
       .replies = {{"target.resolve", R"(!{"code":"not_found","message":"gone","status":404})"}},
       .status = 3},
      {.name = "no such method is status 3 too",
       .args = {"__test", "resolve", "block", "x"},
       .status = 3},
  };
  for (const auto& row : rows) {
    auto r = clitest::Run(&fake, row);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    // A failing row without err text leaves stderr unchecked, as the last two rows do. A row that
    // expects status 0 always compares, so an empty err there demands that nothing was printed.
    if (!row.err.empty() || row.status == 0) {
      EXPECT_EQ(r.err, row.err);
    }
    // Requests are compared only where a row sets them; unset means not checked, whereas an empty
    // list would demand that no call was made.
    if (row.requests) {
      EXPECT_EQ(r.calls, *row.requests);
    }
  }
}

// The environment's IDs reach only the server JOV_SERVER names.
TEST(TargetResolve, ServerOptionAndEnvironment) {
  // JOV_BLOCK and JOV_CLIENT are the same in all cases. Only JOV_SERVER and the options change, so
  // any difference in the request comes from those.
  clitest::Fake fake;
  const std::string reply = fmt::format(R"({{"results":[{}]}})", Resolved("client", "client_id", kClient));
  // The client ID appears twice because JOV_CLIENT feeds both clientQuery, as the query, and
  // targetContext, as client_id.
  const std::string withContext =
      fmt::format(R"({{"kinds":["client"],"queries":["{}"],"context":{{"block_id":"{}","client_id":"{}"}}}})", kClient,
                  kBlockA, kClient);
  struct envCase {
    std::string name;
    std::vector<std::string> args;
    std::string jovServer;
    std::string want;
  };
  const std::vector<envCase> cases = {
      {"no -S", {"__test", "client"}, fake.SocketPath(), withContext},
      {"-S with the same canonical text", {"-S", "unix://" + fake.SocketPath(), "__test", "client"}, fake.SocketPath(),
       withContext},
      {"-S another endpoint", {"-S", fake.SocketPath(), "__test", "client"}, "/tmp/elsewhere.sock",
       R"({"kinds":["client"],"queries":[""]})"},
      {"-C wins and the context stays", {"-C", "laptop", "__test", "client"}, fake.SocketPath(),
       fmt::format(R"({{"kinds":["client"],"queries":["laptop"],"context":{{"block_id":"{}","client_id":"{}"}}}})",
                   kBlockA, kClient)},
      {"-C alone picks the client on another server", {"-S", fake.SocketPath(), "-C", "laptop", "__test", "client"},
       "/tmp/elsewhere.sock", R"({"kinds":["client"],"queries":["laptop"]})"},
  };
  for (const auto& c : cases) {
    auto r = clitest::Run(&fake, {.args = c.args,
                                  .env = {{"JOV_SERVER", c.jovServer},
                                          {"JOV_BLOCK", std::string(kBlockA)},
                                          {"JOV_CLIENT", std::string(kClient)}},
                                  .replies = {{"target.resolve", reply}}});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, 0) << r.err;
    // ASSERT and not EXPECT, because the next line reads calls[0] and an empty list must end the
    // test first.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].args, c.want);
  }
}

// Of the three completions, term is left out of the expected output because its where is "cli".
// The entry ipad stays although it does not begin with the typed "l": the prefix is sent along and
// matching it is left to the server.
TEST(TargetComplete, ClientValuesWithWhere) {
  clitest::Fake fake;
  const std::string reply = fmt::format(
      R"({{"completions":[{{"value":"laptop","form":"label","target":{{"kind":"client","client_id":"{}","where":"Jov app on laptop"}}}},)"
      R"({{"value":"term","form":"label","target":{{"kind":"client","client_id":"{}","where":"cli"}}}},)"
      R"({{"value":"ipad","form":"label","target":{{"kind":"client","client_id":"{}","where":"Jov app on ipad"}}}}]}})",
      kClient, kClient, kClient);
  auto r = clitest::Expect(&fake, {.args = {"__test", "complete-client", "l"},
                                   .env = {{"JOV_AUTOSTART", "maybe"}},
                                   .replies = {{"target.complete", reply}},
                                   .requests = {{{"target.complete", R"({"kinds":["client"],"prefix":"l"})"}}},
                                   .out = "laptop\tJov app on laptop\nipad\tJov app on ipad\n:4\n"});
  // Shows that completion closes its connection with code 1000 and does not just drop it.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

// With no fake to talk to, connect fails and completeClient returns early. The output is then the
// directive line alone, with status 0 and an empty stderr, even though JOV_AUTOSTART holds an odd
// value.
TEST(TargetComplete, NoServerOffersAndStartsNothing) {
  // The default socket in the run's own runtime directory: autostart would
  // start a server there if completion allowed it.
  auto r = clitest::Run(nullptr, {.args = {"__test", "complete-client", ""}, .env = {{"JOV_AUTOSTART", "maybe"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace internal::cli
