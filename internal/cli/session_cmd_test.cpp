// The session commands and session listing through the harness.
#include <gtest/gtest.h>

#include <random>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {


// Builds one resolved entry of a target.resolve reply, to be wrapped by sessResults. The numbers
// become IDs through sessionTestID; a window or block of 0 means its field is left out, so 0 can't
// stand for a real one. The label is written even when empty. Texts go in unescaped, so a query or
// label holding a quote or backslash would give broken JSON.
std::string sessTarget(std::string_view kind, std::string_view query, int s, int w = 0, int b = 0,
                       std::string_view label = "") {
  // The target object stays open here so that the optional fields can follow; the label's format
  // string below closes it.
  std::string t = fmt::format(R"({{"kind":"{}","session_id":"{}")", kind, sessionTestID("session", s));
  if (w != 0) t += fmt::format(R"(,"window_id":"{}")", sessionTestID("window", w));
  if (b != 0) t += fmt::format(R"(,"block_id":"{}")", sessionTestID("block", b));
  t += fmt::format(R"(,"label":"{}"}})", label);
  return fmt::format(R"({{"query":"{}","status":"resolved","target":{}}})", query, t);
}
// Entries keep the order given, which has to be the order of the queries in the command: the first
// entry answers the first name.
std::string sessResults(std::vector<std::string> results) {
  std::string out = R"({"results":[)";
  for (size_t i = 0; i < results.size(); ++i) out += (i ? "," : "") + results[i];
  return out + "]}";
}
// The target.resolve body a command is expected to send, with the keys in the order kinds,
// queries, scope. For "session" with queries a and b it gives
// {"kinds":["session"],"queries":["a","b"]}. The list {""} still makes one query, the empty one
// sent when the user names no session. The scope is raw JSON and is left out entirely when empty.
std::string sessResolve(std::string_view kind, std::vector<std::string> queries, std::string scope = "") {
  std::string q;
  for (size_t i = 0; i < queries.size(); ++i) q += fmt::format(R"({}"{}")", i ? "," : "", queries[i]);
  std::string out = fmt::format(R"({{"kinds":["{}"],"queries":[{}])", kind, q);
  if (!scope.empty()) out += R"(,"scope":)" + scope;
  return out + "}";
}
// kill's and rename's, which ask the server to attach in the same round trip.
std::string sessResolveAttaching(std::string_view kind, std::vector<std::string> queries) {
  std::string out = sessResolve(kind, std::move(queries));
  // Takes off the closing brace so that attach becomes the last key of the same object. This
  // relies on sessResolve ending in exactly one brace with nothing after it.
  out.pop_back();
  return out + R"(,"attach":true})";
}
std::string sessID(int n) { return sessionTestID("session", n); }
// A body with the session ID and nothing else. Besides attach, view and destroy, it is what
// session.set_label gets when the label is to be cleared and what session.move gets when the
// session goes to the end: in both, the absent second field carries the meaning.
std::string sessOnly(int n) { return fmt::format(R"({{"session_id":"{}"}})", sessID(n)); }
// The label follows from the number, so session 1 is "s1" in a view. The windows argument is raw
// JSON and must be a complete array.
std::string sessView(int n, std::string_view windows = "[]") {
  return fmt::format(R"({{"revision":1,"session_id":"{}","label":"s{}","windows":{}}})", sessID(n), n, windows);
}
// The view inside is the one sessView gives for the same number, with no windows.
std::string sessAttach(int n) { return fmt::format(R"({{"client_id":null,"view":{}}})", sessView(n)); }
// The leading "!" makes the fake answer with an error instead of a result. The 404 belongs to the
// reply; the exit status is the command's own choice: kill skips such a session and succeeds,
// while rename fails with 3.
const char* kSessGone = R"(!{"code":"session_not_found","message":"session not found","status":404})";

// Runs each row as a full command line against scripted replies. Rows that leave out .requests are
// about output and status alone. The error rows keep the exit statuses apart: 1 when the server
// refuses the operation, 3 when the target can't be found or has gone.
TEST(SessionCommands, Table) {
  // What a new terminal is given when the server is on another machine and no command was passed:
  // options stays empty, without cwd or path_prepend.
  const std::string shell = R"({"block":{"flavor":"com.brindlewharf.terminal.shell","options":{}}})";
  // Shared session.create reply. The plain form of new prints just the session_id from it, the
  // --json form the whole object.
  const std::string created = fmt::format(R"({{"session_id":"{}","initial_windows":[]}})", sessID(1));
  // In the kill rows every name is resolved in a single request before anything is destroyed, so
  // one unknown name leaves the other sessions alone. The row with two sessions has one
  // session.attach reply, showing session 1, yet its second destroy must name session 2: the ID
  // has to come from the resolve result, not from the attached view.
  std::vector<clitest::Row> rows = {
      {.name = "new: no arguments, remote server",
       .args = {"new"},
       .replies = {{"server.status", "{}"}, {"session.create", created}},
       .requests = {{{"server.status", ""},
                     {"session.create", R"({"initial_windows":[{"layout":)" + shell + "}]}"}}},
       .out = sessID(1) + "\n"},
      {.name = "new: label, window label and command, local server",
       .args = {"new", "work", "--window", " logs ", "--", "make", "-j2"},
       .env = {{"PATH", "/usr/bin:/bin"}},
       .replies = {{"server.status", R"({"host_id":"host-1"})"}, {"session.create", created}},
       .requests = {{{"server.status", ""},
                     {"session.create",
                      R"({"label":"work","initial_windows":[{"window_label":"logs","layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{"command":["make","-j2"],"cwd":"/home/me","path_prepend":["/usr/bin","/bin"]}}}}]})"}}},
       .out = sessID(1) + "\n"},
      {.name = "new: only a command, json",
       .args = {"new", "--json", "--", "top"},
       .replies = {{"server.status", "{}"}, {"session.create", created}},
       .out = "{\n  \"session_id\": \"" + sessID(1) + "\",\n  \"initial_windows\": []\n}\n"},
      {.name = "new: a blank label is no label",
       .args = {"new", "   "},
       .replies = {{"server.status", "{}"}, {"session.create", created}},
       .requests = {{{"server.status", ""},
                     {"session.create", R"({"initial_windows":[{"layout":)" + shell + "}]}"}}},
       .out = sessID(1) + "\n"},
      {.name = "new: the server refuses",
       .args = {"new"},
       .replies = {{"server.status", "{}"},
                   {"session.create", R"(!{"code":"limit","message":"too many sessions","status":409})"}},
       .err = "Error: too many sessions (limit)\n",
       .status = 1},
      {.name = "ls: empty, on a terminal",
       .args = {"ls"},
       .replies = {{"session.list", R"({"sessions":[]})"}},
       .requests = {{{"session.list", ""}}},
       .out = "LABEL  ID\n",
       .err = "No sessions. Run 'jov new' to create one.\n",
       .terminal = true},
      {.name = "ls --json: empty list made []",
       .args = {"ls", "--json"},
       .replies = {{"session.list", R"({"sessions":null})"}},
       .out = "{\n  \"sessions\": []\n}\n"},
      {.name = "ls -q: empty prints nothing", .args = {"ls", "-q"}, .replies = {{"session.list", "{}"}}, .out = ""},
      {.name = "ls: two sessions in server order",
       .args = {"ls"},
       .replies = {{"session.list", fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"work"}},{{"session_id":"{}","label":"b"}}]}})",
                                                sessID(2), sessID(1))}},
       .out = "LABEL  ID\nwork   000002\nb      000001\n"},
      {.name = "ls -q and --short=false print full IDs",
       .args = {"session", "ls", "-q"},
       .replies = {{"session.list", fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"work"}}]}})", sessID(2))}},
       .out = sessID(2) + "\n"},
      {.name = "kill: two sessions, each attached then destroyed",
       .args = {"kill", "a", "b"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "a", 1), sessTarget("session", "b", 2)})},
                   {"session.attach", sessAttach(1)},
                   {"session.destroy", "{}"}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {"a", "b"})},
                     {"session.attach", sessOnly(1)},
                     {"session.destroy", sessOnly(1)},
                     {"session.attach", sessOnly(2)},
                     {"session.destroy", sessOnly(2)}}}},
      {.name = "kill: one session named twice ends once",
       .args = {"kill", "a", "a"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "a", 1), sessTarget("session", "a", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.destroy", "{}"}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {"a", "a"})},
                     {"session.attach", sessOnly(1)},
                     {"session.destroy", sessOnly(1)}}}},
      {.name = "kill: one name resolves nothing, nothing ends",
       .args = {"kill", "a", "zz"},
       .replies = {{"target.resolve",
                    sessResults({sessTarget("session", "a", 1),
                                 R"({"query":"zz","status":"not_found","reason":"no session matches"})"})}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {"a", "zz"})}}},
       .err = "Error: session target \"zz\" not found: no session matches\n",
       .status = 3},
      {.name = "kill: a session gone meanwhile is skipped",
       .args = {"kill", "a"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "a", 1)})}, {"session.attach", kSessGone}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {"a"})}, {"session.attach", sessOnly(1)}}}},
      {.name = "kill: destroy failing otherwise stops with 1",
       .args = {"kill", "a"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "a", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.destroy", R"(!{"code":"internal","message":"disk full","status":500})"}},
       .err = "Error: disk full\n",
       .status = 1},
      {.name = "rename: the label alone restores the default session's",
       .args = {"session", "rename", ""},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.set_label", "{}"}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {""})},
                     {"session.attach", sessOnly(1)},
                     {"session.set_label", sessOnly(1)}}}},
      {.name = "rename: session and label",
       .args = {"session", "rename", "old", "new name"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "old", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.set_label", "{}"}},
       .requests = {{{"target.resolve", sessResolveAttaching("session", {"old"})},
                     {"session.attach", sessOnly(1)},
                     {"session.set_label", fmt::format(R"({{"session_id":"{}","label":"new name"}})", sessID(1))}}}},
      {.name = "rename: a session gone meanwhile fails with 3",
       .args = {"session", "rename", "x"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "", 1)})}, {"session.attach", kSessGone}},
       .err = "Error: session not found\n",
       .status = 3},
      {.name = "inspect: no windows, no clients",
       .args = {"session", "inspect"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.view", sessView(1)},
                   {"session.list_clients", R"({"clients":[]})"}},
       .requests = {{{"target.resolve", sessResolve("session", {""})},
                     {"session.attach", sessOnly(1)},
                     {"session.view", sessOnly(1)},
                     {"session.list_clients", sessOnly(1)}}},
       .out = "session: " + sessID(1) + "\nlabel: s1\nactive-window: -\nwindows: 0\nclients: none\n"},
      {.name = "inspect --json: clients null becomes []",
       .args = {"session", "inspect", "--json", "s1"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "s1", 1)})},
                   {"session.attach", sessAttach(1)},
                   {"session.view", sessView(1)},
                   {"session.list_clients", R"({"clients":null})"}},
       .out = "{\n  \"revision\": 1,\n  \"session_id\": \"" + sessID(1) +
              "\",\n  \"label\": \"s1\",\n  \"windows\": [],\n  \"clients\": []\n}\n"},
  };
  // One fake serves the rows in turn, so replies are replaced and the fake is reset before each
  // run; otherwise a row could meet what the previous one left.
  clitest::Fake fake;
  for (const clitest::Row& row : rows) {
    fake.SetReplies(row.replies);
    fake.Reset();
    clitest::Expect(&fake, row, [](App& app) {
      // Fixes this machine's ID so that the server.status reply alone decides the case: a host_id
      // of "host-1" is the same machine, "{}" is a different one.
      app.hostIDFunc = []() -> base::Result<std::string> { return std::string("host-1"); };
      // Source of the "/home/me" expected as cwd in the local row; with the real directory the
      // expected request would depend on where the test runs.
      app.getwdFunc = []() -> base::Result<std::string> { return std::string("/home/me"); };
    });
    // Checked whatever the row's status: a command that fails must still close its connection the
    // same way as one that succeeds.
    EXPECT_EQ(sessionTestCloseOf(fake), 1000) << row.name;
  }
}

// jov new asks whether the server is on this machine right behind the
// hello: the fake writes its welcome only once a server.status came, so a
// client that asks after the welcome gets no answer within --timeout. The
// answer still decides what the terminal is given, and the question goes
// out once.
TEST(SessionCommands, NewAsksTheServersHostBehindTheHello) {
  const std::string created = fmt::format(R"({{"session_id":"{}","initial_windows":[]}})", sessID(1));
  const std::string local = R"({"host_id":"host-1"})";
  // The replies are lists per method, used up call by call. The sent field is the complete
  // expected sequence of calls, not a selection.
  struct hostCase {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> replies;
    std::vector<clitest::Call> sent;
    std::string out;
  };
  // The two cases differ in the server.status reply alone. On the same machine the command travels
  // with cwd and with PATH split at the colons, so "/usr/bin:/bin" becomes two path_prepend
  // entries; on another machine those paths would mean nothing, and only the command is sent.
  const std::vector<hostCase> cases = {
      {"new on this machine: the caller's directory and path",
       {"--timeout", "3s", "new", "work", "--", "make"},
       {{"server.status", {local}}, {"session.create", {created}}},
       {{"server.status", ""},
        {"session.create",
         R"({"label":"work","initial_windows":[{"layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{"command":["make"],"cwd":"/home/me","path_prepend":["/usr/bin","/bin"]}}}}]})"}},
       sessID(1) + "\n"},
      {"new on another machine: neither",
       {"--timeout", "3s", "new", "work", "--", "make"},
       {{"server.status", {"{}"}}, {"session.create", {created}}},
       {{"server.status", ""},
        {"session.create",
         R"({"label":"work","initial_windows":[{"layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{"command":["make"]}}}}]})"}},
       sessID(1) + "\n"},
  };
  for (const hostCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that its reply lists start full and its recorded calls start
    // empty.
    sequenceFake fake(c.replies);
    // Has to be set before the command runs, since it changes how the fake answers the hello.
    fake.WelcomeAfter("server.status");
    // JOV_SERVER leads the command to this fake's socket, which is why Run below is given no fake
    // of its own.
    clitest::Row row{.name = c.name, .args = c.args, .env = {{"JOV_SERVER", fake.SocketPath()}, {"PATH", "/usr/bin:/bin"}}};
    clitest::Result r = clitest::Run(nullptr, row, [](App& app) {
      app.hostIDFunc = []() -> base::Result<std::string> { return std::string("host-1"); };
      app.getwdFunc = []() -> base::Result<std::string> { return std::string("/home/me"); };
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Comparing the whole list catches a second server.status as well as a missing one, or one
    // sent after session.create.
    EXPECT_EQ(fake.Calls(), c.sent);
  }
}

// jov ls writes session.list right behind the hello: the fake writes its
// welcome only once that request came, so a client that waits for the
// welcome first gets no answer within --timeout. Each form prints what it
// printed when the list took a round trip of its own, a refused list still
// fails with its status, and the list goes out once.
TEST(SessionCommands, LsListsBehindTheHello) {
  // The second session has no label on purpose: the table must pad the empty cell so that the ID
  // stays in its column, and -q must still print its ID.
  const std::string two = fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"work"}},{{"session_id":"{}"}}]}})",
                                      sessID(1), sessID(2));
  // The defaults for err and status describe success, so only the refused case spells them out. An
  // empty err is still compared, so a successful ls must write nothing to stderr.
  struct lsCase {
    std::string name;
    std::vector<std::string> args;
    std::string reply;
    std::string out;
    std::string err;
    int status = 0;
  };
  // The empty case runs without a terminal and expects the bare header; the hint to run 'jov new'
  // is expected only in the table test's row that sets .terminal.
  const std::vector<lsCase> cases = {
      {"table", {"--timeout", "3s", "ls"}, two, "LABEL  ID\nwork   000001\n       000002\n"},
      {"quiet", {"--timeout", "3s", "ls", "-q"}, two, sessID(1) + "\n" + sessID(2) + "\n"},
      {"json as the server wrote it", {"--timeout", "3s", "ls", "--json"}, R"({"sessions":[]})",
       "{\n  \"sessions\": []\n}\n"},
      {"empty", {"--timeout", "3s", "ls"}, R"({"sessions":[]})", "LABEL  ID\n"},
      {"refused",
       {"--timeout", "3s", "ls"},
       R"(!{"code":"internal","message":"listing failed","status":500})",
       "",
       "Error: listing failed\n",
       1},
  };
  for (const lsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds a single session.list reply, matching the rule that the list is requested once.
    sequenceFake fake({{"session.list", {c.reply}}});
    fake.WelcomeAfter("session.list");
    clitest::Row row{.name = c.name, .args = c.args, .env = {{"JOV_SERVER", fake.SocketPath()}}};
    clitest::Result r = clitest::Run(nullptr, row);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fake.Calls(), (std::vector<clitest::Call>{{"session.list", ""}}));
    // Holds for the refused case too: an error reply to the early request must not cut the normal
    // close short.
    EXPECT_EQ(sessionTestCloseOf(fake), 1000);
  }
}

// Listing what sessions hold: the choice of sessions shared by window ls
// and the block list.
TEST(SessionCommands, ChoosingListedSessions) {
  // The reply that separates the forms of window ls: the plain one falls back to listing every
  // session, the --json one must stop with status 2 because its output describes a single session.
  const std::string ambiguous =
      R"({"results":[{"query":"","status":"ambiguous","reason":"several sessions","candidates":[]}]})";
  // One window without layers, hence 0 blocks and an empty ACTIVE cell. The same session.view
  // reply answers for both listed sessions, so window 7 appears twice. The SESSION column shows
  // "a" and "b", the labels from session.attach_all, and not "s1" from the view.
  const std::string window = fmt::format(R"([{{"window_id":"{}","label":"w","layers":[]}}])", sessionTestID("window", 7));
  // With --all there is no target.resolve at all, and a session that vanishes before its view is
  // read just drops out. With -s the same error is final and reported with status 3. The last row
  // has no session.view reply: the view in the attach reply is enough. Its unknown field z has to
  // survive, while null windows become [].
  std::vector<clitest::Row> rows = {
      {.name = "ambiguous default lists every session",
       .args = {"window", "ls"},
       .replies = {{"target.resolve", ambiguous},
                   {"session.attach_all",
                    fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"a"}},{{"session_id":"{}","label":"b"}}]}})",
                                sessID(1), sessID(2))},
                   {"session.view", sessView(1, window)}},
       .requests = {{{"target.resolve", sessResolve("session", {""})},
                     {"session.attach_all", R"({"event_scope":"session"})"},
                     {"session.view", sessOnly(1)},
                     {"session.view", sessOnly(2)}}},
       .out = "SESSION  #  LABEL  ID      BLOCKS  ACTIVE\na        1  w      000007  0\nb        1  w      000007  0\n"},
      {.name = "ambiguous default with --json fails after resolving",
       .args = {"window", "ls", "--json"},
       .replies = {{"target.resolve", ambiguous}},
       .requests = {{{"target.resolve", sessResolve("session", {""})}}},
       .err = "Error: jov window ls --json requires one session. Pass -s SESSION\n\nUsage:\n  jov window ls [flags]\n\nRun \"jov window ls --help\" for more information.\n",
       .status = 2},
      {.name = "a named session destroyed before the attach",
       .args = {"window", "ls", "-s", "x"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "x", 1)})}, {"session.attach", kSessGone}},
       .err = "Error: session target \"x\" not found: the session was destroyed\n",
       .status = 3},
      {.name = "a session gone while listing all is left out",
       .args = {"window", "ls", "--all"},
       .replies = {{"session.attach_all", fmt::format(R"({{"sessions":[{{"session_id":"{}","label":"a"}}]}})", sessID(1))},
                   {"session.view", kSessGone}},
       .requests = {{{"session.attach_all", R"({"event_scope":"session"})"}, {"session.view", sessOnly(1)}}},
       .out = "#  LABEL  ID  BLOCKS  ACTIVE\n"},
      {.name = "one session: --json prints the attach reply's view as sent",
       .args = {"window", "ls", "-s", "x", "--json"},
       .replies = {{"target.resolve", sessResults({sessTarget("session", "x", 1)})},
                   {"session.attach", fmt::format(R"({{"view":{{"session_id":"{}", "windows" : null,"z":1}}}})", sessID(1))}},
       .out = "{\n  \"session_id\": \"" + sessID(1) + "\",\n  \"windows\": [],\n  \"z\": 1\n}\n"},
  };
  clitest::Fake fake;
  for (const clitest::Row& row : rows) {
    fake.SetReplies(row.replies);
    fake.Reset();
    clitest::Expect(&fake, row);
  }
}

// session move against a server whose replies change from call to call.
struct sessMoveCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> resolves;  // one target.resolve reply per call
  // Session numbers in the server's order, as the command will read them. The session being moved
  // is number 1 in each case.
  std::vector<int> order;             // session.list
  std::optional<int> before;          // the before_session_id sent; none: left out
  // When false, the command must fail before it sends any session.move.
  bool moved = true;
  // Without the "Error: " prefix and the final newline, which sessRunMove adds. Left empty, stderr
  // isn't compared.
  std::string err;
  int status = 0;
};

// Turns numbers into a session.list reply in the same order: {2, 1, 3} lists s2, s1, s3. An empty
// order gives an empty list, which suits cases where the command doesn't read it.
std::string sessListReply(const std::vector<int>& order) {
  std::string out = R"({"sessions":[)";
  for (size_t i = 0; i < order.size(); ++i) {
    out += fmt::format(R"({}{{"session_id":"{}","label":"s{}"}})", i ? "," : "", sessID(order[i]), order[i]);
  }
  return out + "]}";
}

// Runs one case and checks the exit status, the error text and the session.move body. Other calls
// are not compared, so a case may supply a list the command never requests.
void sessRunMove(const sessMoveCase& c) {
  SCOPED_TRACE(c.name);
  // The resolve replies are used in call order, so a case gives the moved session first and the
  // anchor, if there is one, second.
  sequenceFake fake({{"target.resolve", c.resolves},
                     {"session.list", {sessListReply(c.order)}},
                     {"session.attach", {sessAttach(1)}},
                     {"session.move", {"{}"}}});
  clitest::Row row{.name = c.name, .args = c.args, .env = {{"JOV_SERVER", fake.SocketPath()}}};
  clitest::Result r = clitest::Run(nullptr, row);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.err.empty()) {
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // Optional, to tell "no session.move was sent" from a call with an empty body.
  std::optional<std::string> sent;
  for (const clitest::Call& call : fake.Calls()) {
    if (call.method == "session.move") sent = call.args;
  }
  if (!c.moved) {
    // The streamed *sent is evaluated only if the expectation fails, that is when sent holds a
    // value, so an empty optional is never read here.
    EXPECT_FALSE(sent) << *sent;
    return;
  }
  // ASSERT rather than EXPECT: it returns from this function on failure, so *sent below is read
  // only when there is a value.
  ASSERT_TRUE(sent);
  const int moved = 1;
  // With no session to go before, the field must be missing from the body rather than null or
  // empty; that form asks for the end of the list.
  EXPECT_EQ(*sent, c.before ? fmt::format(R"({{"session_id":"{}","before_session_id":"{}"}})", sessID(moved),
                                          sessID(*c.before))
                            : sessOnly(moved));
}

TEST(SessionCommands, Move) {
  // Also used by the --index cases, which name no session: the default one then resolves to
  // session 1.
  const std::string m = sessResults({sessTarget("session", "m", 1)});
  // The anchor's number is the one thing that varies; the query text "a" stays the same whichever
  // session it stands for.
  auto anchor = [](int n) { return sessResults({sessTarget("session", "a", n)}); };
  // Positions are worked out on the list without session 1. Order {2, 1, 3} with --after 2: the
  // next entry is session 1 itself, so the request names 3. Order {1, 2, 3} with --index 2: what
  // remains is {2, 3}, whose second place is before 3. Index 99 runs past the end and sends no
  // before_session_id. Anchor 4 resolves but isn't in the list, so nothing is moved and the status
  // is 3.
  std::vector<sessMoveCase> cases = {
      {"--before names B; the order is not read", {"session", "move", "m", "--before", "a"}, {m, anchor(3)}, {}, 3},
      {"--after the last moves to the end", {"session", "move", "m", "--after", "a"}, {m, anchor(3)}, {1, 2, 3}, {}},
      {"--after skips the moved session", {"session", "move", "m", "--after", "a"}, {m, anchor(2)}, {2, 1, 3}, 3},
      {"--after itself leaves it in place", {"session", "move", "m", "--after", "m"}, {m, m}, {2, 1, 3}, 3},
      {"--index 1 goes to the front", {"session", "move", "--index", "1"}, {m}, {2, 3, 1}, 2},
      {"--index counts without the moved one", {"session", "move", "--index", "2"}, {m}, {1, 2, 3}, 3},
      {"--index past the end", {"session", "move", "--index", "99"}, {m}, {2, 1, 3}, {}},
      {"--after an anchor gone since resolving",
       {"session", "move", "m", "--after", "a"},
       {m, anchor(4)},
       {1, 2, 3},
       {},
       false,
       "anchor session " + sessID(4) + " no longer exists",
       3},
  };
  for (const auto& c : cases) sessRunMove(c);

  // Random orders: B as sent, applied by the server's rule, gives the order
  // a list model predicts.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    // Between 2 and 5 sessions, numbered from 1. Session 1 is thus present in every order, with at
    // least one other beside it.
    const int n = 2 + int(rng() % 4);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), rng);
    // A new case each round, so that before starts out unset and moved starts out true.
    sessMoveCase c;
    c.name = "random " + std::to_string(round);
    std::vector<int> want = order;
    // Removes the value 1, not the element at index 1. The model takes the moved session out first
    // and then puts it back at its new place.
    std::erase(want, 1);
    if (rng() % 2 == 0) {
      const int a = order[rng() % n];
      c.args = {"session", "move", "m", "--after", "a"};
      c.resolves = {m, anchor(a)};
      // An anchor equal to the moved session means no change. It needs its own branch because 1 is
      // no longer in want: the search would return end(), and stepping past that is invalid.
      if (a == 1) {
        want = order;
      } else {
        // The anchor is certain to be found here. For order {3, 1, 2} and anchor 3, want goes from
        // {3, 2} to {3, 1, 2}, so the request must name 2.
        want.insert(std::find(want.begin(), want.end(), a) + 1, 1);
      }
    } else {
      // Ranges from 1 to n + 1. Session 1 has n possible places among the other n - 1, so the
      // highest value tests an index past the end.
      const int index = 1 + int(rng() % (n + 1));
      c.args = {"session", "move", "--index", std::to_string(index)};
      c.resolves = {m};
      // Turns the 1-based index into an offset and caps it at the end. With n = 3, want holds two
      // entries: index 4 gives offset 3, capped to 2, which appends.
      want.insert(want.begin() + std::min<int>(index - 1, int(want.size())), 1);
    }
    // The fake is given the order before the move, with session 1 still in its old place; want is
    // the expected result and is never sent.
    c.order = order;
    // The B the model implies: whatever follows the moved one in the result.
    auto at = std::find(want.begin(), want.end(), 1);
    // If session 1 ends up last, nothing follows it and before stays unset, so sessRunMove expects
    // a body with the session ID alone.
    if (at + 1 != want.end()) c.before = *(at + 1);
    sessRunMove(c);
  }
}

}  // namespace
}  // namespace internal::cli
