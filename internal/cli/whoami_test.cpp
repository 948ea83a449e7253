/*
 * Runs the whoami command against a fake server with canned replies and checks its output, exit
 * status and the calls the server received. The helpers build the reply map and the target.resolve
 * answers; a test adds a resolve reply when its environment names a place. Most cases go through
 * the whole command line, while the last one hands whoamiJSON a report directly to reach an error
 * that the request layer would catch earlier. Replies carry odd number spellings and extra members
 * on purpose, to show that the JSON form relays them unchanged.
 */
#include "internal/cli/whoami.h"

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::cli {
namespace {

// The three IDs differ in prefix and last digit, so a session printed on the window line would
// fail the comparison.
constexpr std::string_view kWhoamiSession = "session:01a10d99-0c06-7795-bf67-798ce4c30a01";
constexpr std::string_view kWhoamiWindow = "window:01a10d99-0c06-7795-bf67-798ce4c30a02";
constexpr std::string_view kWhoamiBlock = "block:01a10d99-0c06-7795-bf67-798ce4c30a03";

// Must end with the object's closing brace: the JSON test inserts a further member just before the
// last character.
constexpr std::string_view kWhoamiStatus =
    R"({"pid":42,"instance_id":"inst-1","host_id":"host-9","started_at":"2025-03-04T05:06:07Z",)"
    R"("exit_empty":false,"session_count":2,"config":{"generation":1,"hash":""},)"
    R"("listeners":[{"endpoint":"unix:///tmp/s.sock","addresses":["/tmp/s.sock"],"transport":"unix","admission":"peer_credentials","primary":true}]})";
// The version and API revisions come from this second reply, not from server.status, though the
// command prints them as one status.
constexpr std::string_view kWhoamiVersion =
    R"({"jov_version":"9.9.9","platform":"linux","dirty":false,"api_revision":31,"api_min_revision":1})";
// The server's own member order, a member of the principal this client does
// not model, a number written its own way and a member after the rest.
constexpr std::string_view kWhoamiReply =
    R"({"principal":{"display":"ana","kind":"peer","transport":"unix","uid":1000,"badge":1.50},"account":"ana",)"
    R"("extra":{"n":2.50,"list":[1e3]}})";

// Holds no target.resolve reply, so a test that gives the command a place has to add one. The two
// parameters let a test swap a single reply and keep the rest.
std::map<std::string, clitest::Reply> whoamiReplies(std::string whoami = std::string(kWhoamiReply),
                                                    std::string status = std::string(kWhoamiStatus)) {
  return {{"server.status", std::move(status)},
          {"server.version", std::string(kWhoamiVersion)},
          {"server.whoami", std::move(whoami)}};
}

// The endpoint is printed in its parsed form, so the expected text has to go through the same
// parser as the fake's socket path.
std::string whoamiEndpoint(const clitest::Fake& fake) {
  return server::lifecycle::ParseEndpoint(fake.SocketPath())->String();
}

// The target argument is the bare member text without braces, such as "session_id":"...", because
// the format string supplies them; doubled braces there stand for literal ones.
std::string whoamiResolved(std::string_view kind, std::string_view target) {
  return fmt::format(R"({{"results":[{{"query":"q","status":"resolved","target":{{"kind":"{}",{}}}}}]}})", kind,
                     target);
}

// Leaves out the calls made for identity and status, so a test can compare the place lookups
// exactly, including that there were none.
std::vector<clitest::Call> resolveCalls(const clitest::Result& r) {
  std::vector<clitest::Call> out;
  for (const clitest::Call& c : r.calls) {
    if (c.method == "target.resolve") out.push_back(c);
  }
  return out;
}

// The environment names only the block, yet the output shows session and window too: those lines
// must come from the resolve answer.
TEST(Whoami, TextNamesCallerServerAndPlace) {
  clitest::Fake fake;
  auto replies = whoamiReplies();
  replies["target.resolve"] =
      whoamiResolved("block", fmt::format(R"("session_id":"{}","window_id":"{}","block_id":"{}")", kWhoamiSession,
                                          kWhoamiWindow, kWhoamiBlock));
  auto r = clitest::Expect(&fake, {.name = "inside a terminal",
                                   .args = {"whoami"},
                                   .env = {{"JOV_BLOCK", std::string(kWhoamiBlock)}},
                                   .replies = replies,
                                   .out = "you: ana over unix, acting as ana\n"
                                          "endpoint: " + whoamiEndpoint(fake) + "\n"
                                          "listener: unix:///tmp/s.sock (unix, peer_credentials, primary)\n"
                                          "pid: 42\n"
                                          "instance: inst-1\n"
                                          "host: host-9\n"
                                          "started: 2025-03-04T05:06:07Z\n"
                                          "version: 9.9.9\n"
                                          "api: revision 31 (supports 1 to 31)\n"
                                          "exit-empty: false\n"
                                          "sessions: 2\n"
                                          "session: " + std::string(kWhoamiSession) + "\n"
                                          "window: " + std::string(kWhoamiWindow) + "\n"
                                          "block: " + std::string(kWhoamiBlock) + "\n"});
  // Exactly one lookup, with the block as its single kind and query.
  EXPECT_EQ(resolveCalls(r), (std::vector<clitest::Call>{
                                 {"target.resolve", fmt::format(R"({{"kinds":["block"],"queries":["{}"]}})", kWhoamiBlock)}}));
  // The identity is requested before anything else, the order inspectWhoami keeps.
  EXPECT_EQ(r.calls.front().method, "server.whoami");
  // Shows that the command closed its connection itself; the failing runs further down expect the
  // same value.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

// Compares the whole document, so member order, indentation and omitted members are checked
// together.
TEST(Whoami, JSONLaysTheServersMembersOverTheReport) {
  clitest::Fake fake;
  // Inserting at size() - 1 puts the text before the final brace and keeps the status a valid
  // object. The value 0.10 must come out as 0.10; decoding and encoding it as a number would give
  // 0.1.
  auto replies = whoamiReplies(std::string(kWhoamiReply),
                               std::string(kWhoamiStatus).insert(kWhoamiStatus.size() - 1,
                                                                 R"(,"tailscale":{"state":"running","future":0.10})"));
  // The answer names only a session, so window_id and block_id must be missing from the output.
  // The label it also carries is not printed.
  replies["target.resolve"] =
      whoamiResolved("session", fmt::format(R"("session_id":"{}","label":"work")", kWhoamiSession));
  // The principal and account keep their places but carry the server's values, badge 1.50
  // included. "extra" has no counterpart in the report and follows session_id, with 2.50 and 1e3
  // as sent. There is no log_path because the status reply gives none.
  clitest::Expect(&fake, {.name = "every member",
                          .args = {"whoami", "--json"},
                          .env = {{"JOV_SESSION", std::string(kWhoamiSession)}},
                          .replies = replies,
                          .out = "{\n"
                                 "  \"principal\": {\n"
                                 "    \"display\": \"ana\",\n"
                                 "    \"kind\": \"peer\",\n"
                                 "    \"transport\": \"unix\",\n"
                                 "    \"uid\": 1000,\n"
                                 "    \"badge\": 1.50\n"
                                 "  },\n"
                                 "  \"account\": \"ana\",\n"
                                 "  \"endpoint\": \"" + whoamiEndpoint(fake) + "\",\n"
                                 "  \"pid\": 42,\n"
                                 "  \"instance_id\": \"inst-1\",\n"
                                 "  \"host_id\": \"host-9\",\n"
                                 "  \"started_at\": \"2025-03-04T05:06:07Z\",\n"
                                 "  \"jov_version\": \"9.9.9\",\n"
                                 "  \"api_revision\": 31,\n"
                                 "  \"api_min_revision\": 1,\n"
                                 "  \"exit_empty\": false,\n"
                                 "  \"session_count\": 2,\n"
                                 "  \"tailscale\": {\n"
                                 "    \"state\": \"running\",\n"
                                 "    \"future\": 0.10\n"
                                 "  },\n"
                                 "  \"session_id\": \"" + std::string(kWhoamiSession) + "\",\n"
                                 "  \"extra\": {\n"
                                 "    \"n\": 2.50,\n"
                                 "    \"list\": [\n"
                                 "      1e3\n"
                                 "    ]\n"
                                 "  }\n"
                                 "}\n"});

  // Outside any terminal, with a server that cannot run Tailscale and says
  // nothing of its account: no tailscale, account or ID members, and no
  // target.resolve call.
  auto r = clitest::Run(&fake, {.args = {"whoami", "--json"},
                                .replies = whoamiReplies(R"({"principal":{"kind":"peer","transport":"unix","display":"ana"}})")});
  // Asserted rather than expected: the absence checks below would pass trivially on the empty
  // output of a failed run.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("tailscale"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("account"), std::string::npos) << r.out;
  // Searches for a session value after a name ending in _id, since instance_id and host_id are
  // rightly present.
  EXPECT_EQ(r.out.find("_id\": \"session:"), std::string::npos) << r.out;
  // With session_count as the last member, nothing was appended after it, which rules out
  // window_id and block_id as well.
  EXPECT_TRUE(r.out.ends_with("  \"session_count\": 2\n}\n")) << r.out;
  EXPECT_TRUE(resolveCalls(r).empty());
}

// Covers the outcomes of the place lookup: found by session or by block, not found, malformed,
// failed, and not attempted.
TEST(Whoami, Location) {
  clitest::Fake fake;
  const std::string dashes = "session: -\nwindow: -\nblock: -\n";
  // Starts from the standard replies on each call, so one case's resolve answer does not leak into
  // the next.
  auto withResolve = [](clitest::Reply reply) {
    auto replies = whoamiReplies();
    replies["target.resolve"] = std::move(reply);
    return replies;
  };
  // Successful cases stop after tail and keep an empty err and status 0; failing ones leave tail
  // empty and fill in both.
  struct locationCase {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string resolveReply;
    std::vector<clitest::Call> resolves;
    std::string tail;  // how the output ends
    std::string err;
    int status = 0;
  };
  const std::string sessionQuery = fmt::format(R"({{"kinds":["session"],"queries":["{}"]}})", kWhoamiSession);
  // In the first case JOV_CLIENT is set as well and must not change the query. In the second both
  // JOV_SESSION and JOV_BLOCK are set and the block wins. A reply starting with "!" reaches the
  // client as an error, which is how "boom" ends up in the last case's message.
  const std::vector<locationCase> cases = {
      {"JOV_SESSION alone asks for the session",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}, {"JOV_CLIENT", "client:01a10d99-0c06-7795-bf67-798ce4c30a04"}},
       whoamiResolved("session", fmt::format(R"("session_id":"{}")", kWhoamiSession)),
       {{"target.resolve", sessionQuery}},
       "session: " + std::string(kWhoamiSession) + "\nwindow: -\nblock: -\n"},
      {"JOV_BLOCK asks for the block and the window comes from the answer",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}, {"JOV_BLOCK", std::string(kWhoamiBlock)}},
       whoamiResolved("block", fmt::format(R"("session_id":"{}","window_id":"{}","block_id":"{}")", kWhoamiSession,
                                           kWhoamiWindow, kWhoamiBlock)),
       {{"target.resolve", fmt::format(R"({{"kinds":["block"],"queries":["{}"]}})", kWhoamiBlock)}},
       "window: " + std::string(kWhoamiWindow) + "\nblock: " + std::string(kWhoamiBlock) + "\n"},
      {"a closed terminal is no place",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}},
       R"({"results":[{"query":"q","status":"not_found","reason":"gone"}]})",
       {{"target.resolve", sessionQuery}},
       dashes},
      {"two results for one query",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}},
       R"({"results":[{"query":"q","status":"not_found"},{"query":"q","status":"not_found"}]})",
       {{"target.resolve", sessionQuery}},
       "",
       "Error: target.resolve returned 2 results for 1 query\n",
       1},
      {"resolved without a target",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}},
       R"({"results":[{"query":"q","status":"resolved"}]})",
       {{"target.resolve", sessionQuery}},
       "",
       "Error: target.resolve reported a resolved location without a target\n",
       1},
      {"a failed resolve",
       {"whoami"},
       {{"JOV_SESSION", std::string(kWhoamiSession)}},
       R"(!{"code":"internal","message":"boom","status":500})",
       {{"target.resolve", sessionQuery}},
       "",
       "Error: boom\n",
       1},
  };
  // All cases share one fake, so each run must leave it ready for the next.
  for (const locationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clitest::Run(&fake, {.args = c.args, .env = c.env, .replies = withResolve(c.resolveReply)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Compared for failing cases too: the lookup was made once and not retried.
    EXPECT_EQ(resolveCalls(r), c.resolves);
    // Only the end of a successful output is compared, as the status lines are covered by the text
    // test. A failure must print nothing at all, even though identity and status had already
    // arrived.
    if (c.status == 0) {
      EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fake.LastClientClose(), 1000);
  }

  // -S naming a server other than JOV_SERVER: the environment describes
  // that other server, so its place is not asked for.
  auto r = clitest::Run(&fake, {.args = {"-S", fake.SocketPath(), "whoami"},
                                .env = {{"JOV_SERVER", "/tmp/another-server.sock"},
                                        {"JOV_BLOCK", std::string(kWhoamiBlock)},
                                        {"JOV_SESSION", std::string(kWhoamiSession)}},
                                .replies = withResolve("!{\"code\":\"internal\",\"message\":\"asked\",\"status\":500}")});
  // The resolve reply is an error here, so a command that asked after all would fail with status 1
  // instead of printing dashes.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("sessions: 2\n" + dashes)) << r.out;
  EXPECT_TRUE(resolveCalls(r).empty());
}

// Failures outside the place lookup: a status request that runs out of time, a reply of the wrong
// shape, and a surplus argument.
TEST(Whoami, FailuresOfTheGathering) {
  clitest::Fake fake;
  auto replies = whoamiReplies();
  // With this reply the status request runs into the 2s limit, while the whoami request before it
  // succeeds.
  replies["server.status"] = clitest::Reply("", std::chrono::milliseconds(0), true);
  auto r = clitest::Run(&fake, {.args = {"--timeout", "2s", "whoami"}, .replies = replies}, clitest::ConnectWithoutLimit);
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, since the text after the last colon is the underlying cause. The
  // same holds for the decoding error below.
  EXPECT_TRUE(r.err.starts_with("Error: server status request timed out after 2s; increase --timeout: ")) << r.err;
  EXPECT_EQ(fake.LastClientClose(), 1000);

  // A reply that is no object cannot be laid over the report.
  r = clitest::Run(&fake, {.args = {"whoami", "--json"}, .replies = whoamiReplies("[1]")});
  // The array already fails to decode inside the request, so the message names the API method;
  // whoamiJSON is not reached.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: decoding API method \"server.whoami\" response: ")) << r.err;

  // NoArgs refuses the extra word, and such a usage error exits with 2 where failed requests exit
  // with 1.
  r = clitest::Run(&fake, {.args = {"whoami", "extra"}, .replies = whoamiReplies()});
  EXPECT_EQ(r.status, 2) << r.err;
}

TEST(Whoami, ReplyThatIsNoObject) {
  // The raw reply is split again for the merge: what is no object is
  // reported, never printed half-merged.
  whoamiReport report;
  // Valid JSON, but a string. The rest of the report keeps its defaults, so the first half of
  // whoamiJSON has to cope with those before the merge fails.
  report.whoamiRaw.text = "\"text\"";
  base::BufferWriter out;
  base::Error err = whoamiJSON(out, report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "reading the server.whoami reply: rawjson: value is not a JSON object");
  // The writer is still empty because output comes after the merge.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace internal::cli
