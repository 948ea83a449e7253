// The window commands and window listing through the harness.
#include <gtest/gtest.h>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {


// Small numbers stand for whole IDs, so a reply and the text expected from it can be built from
// the same n. The ls tables below show just the end of such an ID, 000003 for winID(3).
std::string winID(int n) { return sessionTestID("window", n); }
std::string winSess(int n) { return sessionTestID("session", n); }
// One entry of a target.resolve reply. A w of 0 leaves window_id out, as a session target needs,
// so windows are numbered from 1. The query is pasted in unescaped and must not hold quotes.
// winTarget("window", "a", 1, 3) gives a target with session 1 and window 3.
std::string winTarget(std::string_view kind, std::string_view query, int s, int w = 0) {
  std::string t = fmt::format(R"({{"kind":"{}","session_id":"{}")", kind, winSess(s));
  if (w != 0) t += fmt::format(R"(,"window_id":"{}")", winID(w));
  return fmt::format(R"({{"query":"{}","status":"resolved","target":{},"label":""}})", query, t + "}");
}
std::string winResults(std::vector<std::string> results) {
  std::string out = R"({"results":[)";
  for (size_t i = 0; i < results.size(); ++i) out += (i ? "," : "") + results[i];
  return out + "]}";
}
// The view names its session but lists no windows, so a command given this reply has to learn of
// them from the resolved target or a later session.view.
std::string winAttach(int s) { return fmt::format(R"({{"view":{{"session_id":"{}"}}}})", winSess(s)); }
std::string winSessOnly(int s) { return fmt::format(R"({{"session_id":"{}"}})", winSess(s)); }
// Serves as the whole request wherever nothing more is said: closing a window, clearing its label
// (no label member) and moving it to the end (no before_window_id).
std::string winPair(int s, int w) { return fmt::format(R"({{"session_id":"{}","window_id":"{}"}})", winSess(s), winID(w)); }
// Every window gets one layer, but blocks goes into the first window only. That is how the ls row
// gets the counts 1 and 0 from windows 3 and 4. An active of 0 leaves active_window_id out, so no
// row is starred.
std::string winViewOf(int s, const std::vector<int>& windows, int active = 0, std::string blocks = "[]") {
  std::string ws;
  for (size_t i = 0; i < windows.size(); ++i) {
    ws += fmt::format(R"({}{{"window_id":"{}","layers":[{{"layer_id":null,"blocks":{}}}]}})", i ? "," : "",
                      winID(windows[i]), i == 0 ? blocks : "[]");
  }
  std::string act = active ? fmt::format(R"(,"active_window_id":"{}")", winID(active)) : "";
  return fmt::format(R"({{"revision":2,"session_id":"{}"{},"windows":[{}]}})", winSess(s), act, ws);
}

// Each row is one command line with the server's replies and what should come of it; requests are
// listed in the order they are sent. A usage mistake such as --to the window's own session expects
// status 1, a vanished window status 3. Closing a and b, which resolve to windows 3 and 4, takes
// two pairs of attach and close, while a and a both resolve to window 3 and take one.
TEST(WindowCommands, Table) {
  // A bare member without outer braces, to be pasted into a larger object. It fits only a new
  // window without a command; the row that runs tail spells its layout out, since the command goes
  // into options.
  const std::string layout = R"("layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{}}})";
  const std::string made = fmt::format(R"({{"window_id":"{}","block_ids":[]}})", winID(5));
  const std::string block = sessionTestID("block", 9);
  std::vector<clitest::Row> rows = {
      {.name = "new --focus=false sends focus false",
       .args = {"window", "new", "--focus=false"},
       .replies = {{"target.resolve", winResults({winTarget("session", "", 1)})},
                   {"server.status", "{}"},
                   {"session.attach", winAttach(1)},
                   {"session.new_window", made}},
       .requests = {{{"target.resolve", R"({"kinds":["session"],"queries":[""]})"},
                     {"server.status", ""},
                     {"session.attach", winSessOnly(1)},
                     {"session.new_window", "{\"session_id\":\"" + winSess(1) + "\"," + layout + ",\"focus\":false}"}}},
       .out = winID(5) + "\n"},
      {.name = "new with a label and a command; focus left out",
       .args = {"window", "new", "-s", "build", "logs", "--", "tail", "-f", "app.log"},
       .replies = {{"target.resolve", winResults({winTarget("session", "build", 1)})},
                   {"server.status", "{}"},
                   {"session.attach", winAttach(1)},
                   {"session.new_window", made}},
       .requests = {{{"target.resolve", R"({"kinds":["session"],"queries":["build"]})"},
                     {"server.status", ""},
                     {"session.attach", winSessOnly(1)},
                     {"session.new_window",
                      "{\"session_id\":\"" + winSess(1) +
                          R"(","window_label":"logs","layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{"command":["tail","-f","app.log"]}}}})"}}},
       .out = winID(5) + "\n"},
      {.name = "move --to the window's own session",
       .args = {"window", "move", "w", "--to", "here"},
       .replies = {{"target.resolve", winResults({winTarget("window", "w", 1, 3)})}},
       .err = "Error: the window is already in that session; leave out --to to reorder it there\n",
       .status = 1},
      {.name = "close: two windows of one session, attached twice",
       .args = {"window", "close", "a", "b"},
       .replies = {{"target.resolve", winResults({winTarget("window", "a", 1, 3), winTarget("window", "b", 1, 4)})},
                   {"session.attach", winAttach(1)},
                   {"session.close_window", "{}"}},
       .requests = {{{"target.resolve", R"({"kinds":["window"],"queries":["a","b"]})"},
                     {"session.attach", winSessOnly(1)},
                     {"session.close_window", winPair(1, 3)},
                     {"session.attach", winSessOnly(1)},
                     {"session.close_window", winPair(1, 4)}}}},
      {.name = "close a a: the window closes once",
       .args = {"window", "close", "a", "a", "-s", "work"},
       .replies = {{"target.resolve", winResults({winTarget("window", "a", 1, 3), winTarget("window", "a", 1, 3)})},
                   {"session.attach", winAttach(1)},
                   {"session.close_window", "{}"}},
       .requests = {{{"target.resolve", R"({"kinds":["window"],"queries":["a","a"],"scope":{"session":"work"}})"},
                     {"session.attach", winSessOnly(1)},
                     {"session.close_window", winPair(1, 3)}}}},
      {.name = "close: a session ended meanwhile is skipped",
       .args = {"window", "close", "a"},
       .replies = {{"target.resolve", winResults({winTarget("window", "a", 1, 3)})},
                   {"session.attach", R"(!{"code":"session_not_found","message":"gone","status":404})"}}},
      {.name = "rename: empty label gives the default window its default",
       .args = {"window", "rename", ""},
       .replies = {{"target.resolve", winResults({winTarget("window", "", 1, 3)})},
                   {"session.attach", winAttach(1)},
                   {"session.set_window_label", "{}"}},
       .requests = {{{"target.resolve", R"({"kinds":["window"],"queries":[""],"attach":true})"},
                     {"session.attach", winSessOnly(1)},
                     {"session.set_window_label", winPair(1, 3)}}}},
      {.name = "ls of one session: no SESSION column, empty labels, the active row starred",
       .args = {"window", "ls", "-s", "x"},
       .replies = {{"target.resolve", winResults({winTarget("session", "x", 1)})},
                   {"session.attach",
                    R"({"view":)" + winViewOf(1, {3, 4}, 4, R"([{"block_id":")" + block + R"("}])") + "}"}},
       .out = "#  LABEL  ID      BLOCKS  ACTIVE\n1         000003  1\n2         000004  0       *\n"},
      {.name = "ls -q prints full IDs whatever --short says",
       .args = {"window", "ls", "-s", "x", "-q", "--short=true"},
       .replies = {{"target.resolve", winResults({winTarget("session", "x", 1)})},
                   {"session.attach", R"({"view":)" + winViewOf(1, {3, 4}) + "}"}},
       .out = winID(3) + "\n" + winID(4) + "\n"},
      {.name = "ls --all with one session: no SESSION column",
       .args = {"window", "ls", "--all"},
       .replies = {{"session.attach_all", fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"a"}}]}})", winSess(1))},
                   {"session.view", winViewOf(1, {3})}},
       .out = "#  LABEL  ID      BLOCKS  ACTIVE\n1         000003  0\n"},
      {.name = "inspect of a window closed before the view",
       .args = {"window", "inspect", "w"},
       .replies = {{"target.resolve", winResults({winTarget("window", "w", 1, 8)})},
                   {"session.attach", winAttach(1)},
                   {"session.view", winViewOf(1, {3})}},
       .err = "Error: window " + winID(8) + " no longer exists\n",
       .status = 3},
      {.name = "inspect --json: session_id first, the rest as the server sent it",
       .args = {"window", "inspect", "--json", "w"},
       .replies = {{"target.resolve", winResults({winTarget("window", "w", 1, 4)})},
                   {"session.attach", winAttach(1)},
                   {"session.view", winViewOf(1, {3, 4})}},
       .out = "{\n  \"session_id\": \"" + winSess(1) + "\",\n  \"window_id\": \"" + winID(4) +
              "\",\n  \"layers\": [\n    {\n      \"layer_id\": null,\n      \"blocks\": []\n    }\n  ]\n}\n"},
  };
  clitest::Fake fake;
  // One fake serves every row, so its replies are replaced and it is reset before each run. A row
  // must not be answered, or judged, by what the row before it left behind.
  for (const clitest::Row& row : rows) {
    fake.SetReplies(row.replies);
    fake.Reset();
    clitest::Expect(&fake, row);
  }
}

// Checks how --to, --index and --after turn into one request. The request names a window to insert
// before, not a position, so the command has to find it in the destination's order: index 1 in
// windows 6, 7 becomes before_window_id 6, and --after window 3 in 3, 4, 5 becomes
// before_window_id 4. The end has no such window, so --index 99 and --after the last window send
// no before_window_id.
TEST(WindowCommands, Move) {
  struct {
    std::string name;
    std::vector<std::string> args;
    // Replies to target.resolve in the order of the lookups: the window to move first, then the
    // destination session or the anchor window.
    std::vector<std::string> resolves;
    std::vector<int> order;  // the destination's windows
    // An empty sentMethod means that nothing may be moved. sent is compared as text, so the order
    // of the JSON members matters as well as their values.
    std::string sentMethod, sent;
    // Without the leading "Error: " and the newline, which the check adds. When this is empty, the
    // error output isn't compared.
    std::string err;
    int status = 0;
  } cases[] = {
      {"only --to: the end of the destination",
       {"window", "move", "w", "--to", "ops"},
       {winResults({winTarget("window", "w", 1, 3)}), winResults({winTarget("session", "ops", 2)})},
       {},
       "session.transfer_window",
       fmt::format(R"({{"session_id":"{}","window_id":"{}","to_session_id":"{}"}})", winSess(1), winID(3), winSess(2))},
      {"--to and --index 1 with --focus",
       {"window", "move", "w", "--to", "ops", "--index", "1", "--focus"},
       {winResults({winTarget("window", "w", 1, 3)}), winResults({winTarget("session", "ops", 2)})},
       {6, 7},
       "session.transfer_window",
       fmt::format(R"({{"session_id":"{}","window_id":"{}","to_session_id":"{}","before_window_id":"{}","focus":true}})",
                   winSess(1), winID(3), winSess(2), winID(6))},
      {"--after the last moves to the end",
       {"window", "move", "w", "--after", "z"},
       {winResults({winTarget("window", "w", 1, 3)}), winResults({winTarget("window", "z", 1, 5)})},
       {3, 4, 5},
       "session.move_window",
       winPair(1, 3)},
      {"--after itself leaves the order",
       {"window", "move", "w", "--after", "w"},
       {winResults({winTarget("window", "w", 1, 3)})},
       {3, 4, 5},
       "session.move_window",
       fmt::format(R"({{"session_id":"{}","window_id":"{}","before_window_id":"{}"}})", winSess(1), winID(3), winID(4))},
      {"--index 99",
       {"window", "move", "--index", "99"},
       {winResults({winTarget("window", "", 1, 3)})},
       {3, 4},
       "session.move_window",
       winPair(1, 3)},
      {"--after an anchor closed since resolving",
       {"window", "move", "w", "--after", "z"},
       {winResults({winTarget("window", "w", 1, 3)}), winResults({winTarget("window", "z", 1, 9)})},
       {3, 4},
       "",
       "",
       "anchor window " + winID(9) + " no longer exists",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view names session 2 in all cases, even for moves inside session 1; the expected
    // requests take their session from the resolved target. Both move methods have a reply, so a
    // command that picks the wrong one fails on the method check below and not on a missing reply.
    sequenceFake fake({{"target.resolve", c.resolves},
                       {"session.attach", {winAttach(1)}},
                       {"session.view", {winViewOf(2, c.order)}},
                       {"session.move_window", {"{}"}},
                       {"session.transfer_window", {"{}"}}});
    clitest::Result r = clitest::Run(nullptr, clitest::Row{.args = c.args, .env = {{"JOV_SERVER", fake.SocketPath()}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    }
    // Only requests that move a window are judged; resolving, attaching and viewing on the way are
    // ignored.
    std::vector<clitest::Call> moves;
    for (const clitest::Call& call : fake.Calls()) {
      if (call.method == "session.move_window" || call.method == "session.transfer_window") moves.push_back(call);
    }
    // A vanished anchor has to stop the command before it changes anything, so the right error
    // alone is not enough here.
    if (c.sentMethod.empty()) {
      EXPECT_TRUE(moves.empty());
    } else {
      // This must be an ASSERT: with no call recorded, moves[0] below would read past the end. A
      // failure here also ends the whole test, so later cases don't run.
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].method, c.sentMethod);
      EXPECT_EQ(moves[0].args, c.sent);
    }
  }
}

}  // namespace
}  // namespace internal::cli
