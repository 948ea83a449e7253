// jov wait through the harness: scripted resolutions, views, descriptions,
// process replies and the events queued right after the attach, checked
// against the exact requests sent, the output and the exit status.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/sync/context.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/errors.h"
#include "internal/cli/session_testfake.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

// Spelled out here rather than taken from kTerminalCreatorName, so a change to that constant makes
// the terminal rows fail.
constexpr std::string_view kWaitTerm = "com.brindlewharf.terminal";

// The target under test is session 1, window 1 and block 7. Other numbers make strangers of the
// same form: events for block 8, window 2 or session 2 must be passed over.
std::string waitS(int n = 1) { return sessionTestID("session", n); }
std::string waitW(int n = 1) { return sessionTestID("window", n); }
std::string waitB(int n = 7) { return sessionTestID("block", n); }

// One target.resolve answer with a single resolved target. The object is built up by kind and left
// open until the last line closes it: a session carries its own ID, a window adds window_id, a
// block adds block_id too. client replaces the whole object and serves the row for a kind wait
// does not know.
std::string waitResolved(std::string_view query, std::string_view kind) {
  std::string target = fmt::format(R"({{"kind":"{}","session_id":"{}")", kind, waitS());
  if (kind == "window" || kind == "block") target += fmt::format(R"(,"window_id":"{}")", waitW());
  if (kind == "block") target += fmt::format(R"(,"block_id":"{}")", waitB());
  if (kind == "client") target = fmt::format(R"({{"kind":"client","client_id":"{}")", sessionTestID("client", 1));
  return fmt::format(R"({{"results":[{{"query":"{}","status":"resolved","target":{}}}}}]}})", query, target);
}

// The attach answer; creator empty: the block is in no window.
std::string waitAttachView(std::string_view creator) {
  std::string blocks = creator.empty() ? "" : fmt::format(R"({{"block_id":"{}","creator_name":"{}"}})", waitB(), creator);
  return fmt::format(R"({{"client_id":"{}","view":{{"session_id":"{}","windows":[{{"window_id":"{}","layers":[{{"blocks":[{}]}}]}}]}}}})",
                     sessionTestID("client", 9), waitS(), waitW(), blocks);
}
std::string waitView(bool withWindow) {
  // The window has no layers, which is enough: waitForWindow compares window IDs and looks no
  // deeper.
  return fmt::format(R"({{"session_id":"{}","windows":[{}]}})", waitS(),
                     withWindow ? fmt::format(R"({{"window_id":"{}","layers":[]}})", waitW()) : "");
}
std::string waitDescribe(std::string_view creator) {
  return fmt::format(R"({{"block":{{"block_id":"{}","creator_name":"{}","placement":"placed"}},"api":{{}}}})", waitB(),
                     creator);
}
std::string waitProcess(std::string_view lastExit) {
  // lastExit is put in as raw JSON: null for a program still running, an object for a recorded
  // exit, or a string such as "soon" for an answer that fails to decode.
  return fmt::format(R"({{"last_exit":{},"home":"/home/me"}})", lastExit);
}

// The outer envelope of an event. seq shows up in errors from the loop, so a bad payload sent with
// 6 is reported as event sequence 6.
std::string waitEvent(int seq, std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"{}","payload":{}}}}})", seq, type, payload);
}
// Adds the second envelope: events inside a session are nested in session_event with the session's
// ID, here session 1. session_destroyed is not nested and goes through waitEvent directly.
std::string waitSessionEvent(int seq, std::string_view type, std::string_view payload) {
  return waitEvent(seq, "session_event",
                   fmt::format(R"({{"session_id":"{}","event":{{"type":"{}","payload":{}}}}})", waitS(), type, payload));
}
// The defaults describe the exit being waited for. Passing another creator or block makes a near
// miss that the handler has to ignore.
std::string waitChildExited(int seq, std::string_view payload, std::string_view creator = kWaitTerm, int block = 7) {
  return waitSessionEvent(seq, "block_event",
                          fmt::format(R"({{"block_id":"{}","creator_name":"{}","name":"child_exited","payload":{}}})",
                                      waitB(block), creator, payload));
}
std::string waitBlockClosed(int seq, int block = 7) {
  return waitSessionEvent(seq, "block_closed", fmt::format(R"({{"block_id":"{}"}})", waitB(block)));
}
std::string waitWindowClosed(int seq, int window = 1) {
  return waitSessionEvent(seq, "window_closed", fmt::format(R"({{"window_id":"{}"}})", waitW(window)));
}
std::string waitDestroyed(int seq, int session = 1) {
  return waitEvent(seq, "session_destroyed", fmt::format(R"({{"session_id":"{}"}})", waitS(session)));
}

// scope is appended as it is, so it must start with its comma, as in ,"scope":{"session":"work"}.
// Left empty, the request has no scope key.
std::string waitResolveArgs(std::string_view kinds, std::string_view query, std::string_view scope = "") {
  return fmt::format(R"({{"kinds":[{}],"queries":["{}"]{}}})", kinds, query, scope);
}
// In the order waitTargetKinds lists them, which the comparison of requests depends on.
constexpr std::string_view kWaitAllKinds = R"("block","window","session")";
// Serves session.attach and session.view alike, as both send just the session ID.
std::string waitSessionArgs() { return fmt::format(R"({{"session_id":"{}"}})", waitS()); }
std::string waitBlockArgs() { return fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", waitS(), waitB()); }
std::string waitProcessArgs() {
  return fmt::format(R"({{"session_id":"{}","block_id":"{}","method":"process","args":{{}}}})", waitS(), waitB());
}

// The leading ! makes the fake answer with an error instead of a result. This one reaches the
// command as exit status 3, the one failure of describe that waitForBlock goes on from.
const std::string kWaitNotFound = R"(!{"code":"not_found","message":"no such block","status":404})";
const std::string kWaitBlockPayload = "{\"block_id\":\"" + sessionTestID("block", 7) + "\"}\n";
const std::string kWaitSessionPayload = "{\"session_id\":\"" + sessionTestID("session", 1) + "\"}\n";
const std::string kWaitWindowPayload = "{\"window_id\":\"" + sessionTestID("window", 1) + "\"}\n";

// One scripted run: what the fake answers per method, which events it pushes, and what the command
// must send, print and return. Fields left out either expect nothing (no output, status 0) or skip
// the check (requests, childStatus).
struct waitRow {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::vector<std::string>> replies;
  // Event texts as built above, or an entry by which the server ends the stream: drop, or close
  // followed by a reason.
  std::vector<std::string> events;  // sent right after the answer to eventsAfter
  // Sending right after the attach queues the events before describe and process are answered, the
  // case in which a later attach would lose them. Rows where the server ends the stream name
  // block.method instead, so the requests are answered first.
  std::string eventsAfter = "session.attach";
  std::optional<std::vector<clitest::Call>> requests;
  std::string out;
  std::string err;
  bool errPrefix = false;  // err is only the start of what was printed
  int status = 0;
  // Kept apart from status because a killed child and a child that exits with 1 both give 1, but
  // only the second is the child's own.
  std::optional<bool> childStatus;  // the status is carried as the child's own
};

// The replies of a wait on the terminal block: resolved as given, in the
// view, described as a terminal, its program still running.
std::map<std::string, std::vector<std::string>> waitTerminalReplies(std::string lastExit = "null") {
  return {{"target.resolve", {waitResolved("B", "block")}},
          {"session.attach", {waitAttachView(kWaitTerm)}},
          {"session.describe_block", {waitDescribe(kWaitTerm)}},
          {"block.method", {waitProcess(lastExit)}}};
}
// The full sequence for a terminal. It is the same whether the exit was recorded or comes as an
// event, since a described terminal is asked for its process either way.
std::vector<clitest::Call> waitTerminalCalls() {
  return {{"target.resolve", waitResolveArgs(kWaitAllKinds, "B")},
          {"session.attach", waitSessionArgs()},
          {"session.describe_block", waitBlockArgs()},
          {"block.method", waitProcessArgs()}};
}
// There is no block.method answer, because waitForBlock asks for the process only of a block
// described as a terminal.
std::map<std::string, std::vector<std::string>> waitOtherBlockReplies(std::string_view creator) {
  return {{"target.resolve", {waitResolved("B", "block")}},
          {"session.attach", {waitAttachView(creator)}},
          {"session.describe_block", {waitDescribe(creator)}}};
}

// Runs one row against a fake of its own, so recorded calls and closes do not mix between rows.
void waitExpect(const waitRow& row, const base::Context& ctx = {}) {
  SCOPED_TRACE("row " + row.name);
  sequenceFake fake(row.replies, {{row.eventsAfter, row.events}});
  // The command reaches this fake through the socket path in JOV_SERVER, which is why Run below is
  // given nullptr in its place.
  clitest::Row run{.args = row.args, .env = {{"JOV_SERVER", fake.SocketPath()}, {"JOV_AUTOSTART", "false"}}};
  run.ctx = ctx;
  clitest::Result r = clitest::Run(nullptr, run);
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_EQ(r.out, row.out);
  if (row.errPrefix) {
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
  } else {
    EXPECT_EQ(r.err, row.err);
  }
  // childExitError is what waitExitError gives for a child's own status, so this checks the mark
  // and not just the number.
  if (row.childStatus) {
    EXPECT_EQ(base::As<childExitError>(r.error) != nullptr, *row.childStatus);
  }
  const std::vector<clitest::Call> calls = fake.Calls();
  if (row.requests) {
    // ASSERT leaves this row on a different count, before the loop could index past the shorter
    // list; the rows after it still run.
    ASSERT_EQ(calls.size(), row.requests->size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].method, (*row.requests)[i].method) << "request " << i;
      EXPECT_EQ(calls[i].args, (*row.requests)[i].args) << "request " << i;
    }
  }
  // A client that ends the wait has to close the connection itself, recorded as 1000. That cannot
  // be asked of it when the server ended the stream first or when no call was made.
  const bool serverEnded = !row.events.empty() && (row.events.back() == "drop" || row.events.back().starts_with("close "));
  if (!calls.empty() && !serverEnded) {
    EXPECT_EQ(sessionTestCloseOf(fake), 1000);
  }
}

TEST(WaitCommand, TerminalOutcomes) {
  const std::string closedErr = "Error: block \u2026000007 closed\n";
  // The rows cover an exit recorded earlier, one that arrives as an event, ends without an exit,
  // answers that do not decode and a stream ended by the server. In the exit 0 row four near
  // misses come first (block 8 closing, block 8's exit, another creator's exit, session 2
  // destroyed) and only event 5 ends the wait; its spaced payload is printed compacted.
  std::vector<waitRow> rows = {
      {.name = "an exit already recorded ends the wait at once",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(R"({"exit_code":3,"error":"exit status 3"})"),
       .requests = waitTerminalCalls(),
       .err = "Error: exit status 3\n",
       .status = 3,
       .childStatus = true},
      {.name = "--json writes the recorded exit, then the status",
       .args = {"wait", "--json", "B"},
       .replies = waitTerminalReplies(R"({"exit_code":3,"error":"exit status 3"})"),
       .requests = waitTerminalCalls(),
       .out = "{\"exit_code\":3,\"error\":\"exit status 3\"}\n",
       .err = "Error: exit status 3\n",
       .status = 3},
      {.name = "exit 0 after other blocks' and creators' events",
       .args = {"wait", "--json", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitBlockClosed(1, 8), waitChildExited(2, R"({"exit_code":9})", kWaitTerm, 8),
                  waitChildExited(3, R"({"exit_code":9})", "com.example.other"), waitDestroyed(4, 2),
                  waitChildExited(5, R"({ "exit_code": 0 })")},
       .requests = waitTerminalCalls(),
       .out = "{\"exit_code\":0}\n"},
      {.name = "256 is success",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(1, R"({"exit_code":256})")}},
      {.name = "257 is 1",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(1, R"({"exit_code":257})")},
       .err = "Error: child exited with status 1\n",
       .status = 1,
       .childStatus = true},
      {.name = "no code (a signal) is a plain 1 with the child's text",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(1, R"({"exit_code":-1,"error":"signal: killed"})")},
       .err = "Error: signal: killed\n",
       .status = 1,
       .childStatus = false},
      {.name = "2 is the child's, without the usage hint",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(1, R"({"exit_code":2,"error":"exit status 2"})")},
       .err = "Error: exit status 2\n",
       .status = 2,
       .childStatus = true},
      {.name = "130 is the child's message, not an interrupt",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(1, R"({"exit_code":130,"error":"exit status 130"})")},
       .err = "Error: exit status 130\n",
       .status = 130,
       .childStatus = true},
      {.name = "closed before reporting an exit",
       .args = {"wait", "--json", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitBlockClosed(1)},
       .out = kWaitBlockPayload,
       .err = closedErr,
       .status = 1},
      {.name = "its session destroyed",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitDestroyed(1)},
       .err = "Error: session \u2026000001 destroyed\n",
       .status = 1},
      {.name = "process gone: the events decide",
       .args = {"wait", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {waitAttachView(kWaitTerm)}},
                   {"session.describe_block", {waitDescribe(kWaitTerm)}},
                   {"block.method", {kWaitNotFound}}},
       .events = {waitChildExited(1, R"({"exit_code":4})")},
       .requests = waitTerminalCalls(),
       .err = "Error: child exited with status 4\n",
       .status = 4},
      {.name = "a child exit that does not decode",
       .args = {"wait", "--json", "B"},
       .replies = waitTerminalReplies(),
       .events = {waitChildExited(6, R"({"exit_code":"x"})")},
       .err = "Error: processing event sequence 6: decoding terminal child exit: ",
       .errPrefix = true,
       .status = 1},
      {.name = "a process answer that does not decode",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(R"("soon")"),
       .requests = waitTerminalCalls(),
       .err = "Error: decoding terminal process response: ",
       .errPrefix = true,
       .status = 1},
      {.name = "the server closes the stream with a reason",
       .args = {"wait", "--json", "B"},
       .replies = waitTerminalReplies(),
       .events = {"close server shutting down"},
       .eventsAfter = "block.method",
       .err = "Error: server closed the event stream: server shutting down\n",
       .status = 4},
      {.name = "the server goes away",
       .args = {"wait", "B"},
       .replies = waitTerminalReplies(),
       .events = {"drop"},
       .eventsAfter = "block.method",
       .err = "Error: server went away: ",
       .errPrefix = true,
       .status = 4},
  };
  for (const waitRow& row : rows) waitExpect(row);
}

// Waits where an end is normally a success: other blocks, windows and sessions. Among the
// exceptions are a block whose kind can no longer be told, which gives 1, and a block whose
// session is gone at attach, which gives 3 while a window or session wait succeeds there.
TEST(WaitCommand, OtherTargets) {
  // Ends with describe: block.method must not be called for a block that is not described as a
  // terminal.
  const std::vector<clitest::Call> otherCalls = {{"target.resolve", waitResolveArgs(kWaitAllKinds, "B")},
                                                 {"session.attach", waitSessionArgs()},
                                                 {"session.describe_block", waitBlockArgs()}};
  // -s narrows the kinds to block and window and adds the scope. session.view is asked although
  // the attach already carried a view, and it decides whether the window is still there.
  const std::vector<clitest::Call> windowCalls = {{"target.resolve", waitResolveArgs(R"("block","window")", "2", R"(,"scope":{"session":"work"})")},
                                                  {"session.attach", waitSessionArgs()},
                                                  {"session.view", waitSessionArgs()}};
  // The attach view holds window 1 each time; what varies is the session.view answer, so a row can
  // take the window away between the two.
  auto windowReplies = [](std::string view) -> std::map<std::string, std::vector<std::string>> {
    return {{"target.resolve", {waitResolved("2", "window")}},
            {"session.attach", {waitAttachView("")}},
            {"session.view", {std::move(view)}}};
  };
  // Two rows have the block missing from both view and describe. With nothing queued, status 1
  // comes out; with exit code 5 queued ahead of block_closed, the status is 5. At attach, a
  // conflict answer for a session that is closing counts as gone just as session_not_found does.
  std::vector<waitRow> rows = {
      {.name = "a block that is no terminal closes",
       .args = {"wait", "--json", "B"},
       .replies = waitOtherBlockReplies("com.example.tunnel"),
       .events = {waitChildExited(1, R"({"exit_code":3})", "com.example.tunnel"), waitBlockClosed(2)},
       .requests = otherCalls,
       .out = kWaitBlockPayload},
      {.name = "a block that is no terminal: its session destroyed",
       .args = {"wait", "--json", "B"},
       .replies = waitOtherBlockReplies("com.example.tunnel"),
       .events = {waitDestroyed(1)},
       .requests = otherCalls,
       .out = kWaitSessionPayload},
      {.name = "a block only the view still knows is waited on by its creator there",
       .args = {"wait", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {waitAttachView("com.example.tunnel")}},
                   {"session.describe_block", {kWaitNotFound}}},
       .events = {waitBlockClosed(1)},
       .requests = otherCalls},
      {.name = "gone between resolution and attach, nothing queued",
       .args = {"wait", "--json", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {waitAttachView("")}},
                   {"session.describe_block", {kWaitNotFound}}},
       .requests = otherCalls,
       .out = kWaitBlockPayload,
       .err = "Error: block \u2026000007 closed\n",
       .status = 1},
      {.name = "gone between resolution and attach, its child's exit queued",
       .args = {"wait", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {waitAttachView("")}},
                   {"session.describe_block", {kWaitNotFound}}},
       .events = {waitChildExited(1, R"({"exit_code":5})"), waitBlockClosed(2)},
       .requests = otherCalls,
       .err = "Error: child exited with status 5\n",
       .status = 5},
      {.name = "the block's session gone at attach",
       .args = {"wait", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {R"(!{"code":"session_not_found","message":"no such session","status":404})"}}},
       .err = "Error: no such session\n",
       .status = 3},
      {.name = "describe fails otherwise",
       .args = {"wait", "B"},
       .replies = {{"target.resolve", {waitResolved("B", "block")}},
                   {"session.attach", {waitAttachView(kWaitTerm)}},
                   {"session.describe_block", {R"(!{"code":"internal","message":"disk on fire","status":500})"}}},
       .err = "Error: disk on fire\n",
       .status = 1},
      {.name = "a target already gone",
       .args = {"wait", "gone"},
       .replies = {{"target.resolve", {R"({"results":[{"query":"gone","status":"not_found"}]})"}}},
       .requests = {{{"target.resolve", waitResolveArgs(kWaitAllKinds, "gone")}}},
       .err = "Error: block, window, or session target \"gone\" not found\n",
       .status = 3},
      {.name = "2 -s work names the second window; it closes",
       .args = {"wait", "--json", "2", "-s", "work"},
       .replies = windowReplies(waitView(true)),
       .events = {waitBlockClosed(1), waitWindowClosed(2, 2), waitWindowClosed(3)},
       .requests = windowCalls,
       .out = kWaitWindowPayload},
      {.name = "a window: its session destroyed",
       .args = {"wait", "--json", "2", "-s", "work"},
       .replies = windowReplies(waitView(true)),
       .events = {waitDestroyed(1, 2), waitDestroyed(2)},
       .requests = windowCalls,
       .out = kWaitSessionPayload},
      {.name = "a window already gone from the view",
       .args = {"wait", "--json", "2", "-s", "work"},
       .replies = windowReplies(waitView(false)),
       .requests = windowCalls,
       .out = kWaitWindowPayload},
      {.name = "a window whose session.view is not found",
       .args = {"wait", "--json", "2", "-s", "work"},
       .replies = windowReplies(R"(!{"code":"session_not_found","message":"gone","status":404})"),
       .requests = windowCalls,
       .out = kWaitWindowPayload},
      {.name = "a window whose session is gone at attach",
       .args = {"wait", "--json", "2", "-s", "work"},
       .replies = {{"target.resolve", {waitResolved("2", "window")}},
                   {"session.attach", {R"(!{"code":"conflict","message":"session is closing","status":409})"}}},
       .requests = {{windowCalls[0], windowCalls[1]}},
       .out = kWaitSessionPayload},
      {.name = "2 -s work names a block",
       .args = {"wait", "2", "-s", "work"},
       .replies = {{"target.resolve", {waitResolved("2", "block")}},
                   {"session.attach", {waitAttachView("com.example.tunnel")}},
                   {"session.describe_block", {waitDescribe("com.example.tunnel")}}},
       .events = {waitBlockClosed(1)},
       .requests = {{windowCalls[0], otherCalls[1], otherCalls[2]}}},
      {.name = "-w considers blocks only",
       .args = {"wait", "2", "-s", "work", "-w", "logs"},
       .replies = {{"target.resolve", {waitResolved("2", "block")}},
                   {"session.attach", {waitAttachView("com.example.tunnel")}},
                   {"session.describe_block", {waitDescribe("com.example.tunnel")}}},
       .events = {waitBlockClosed(1)},
       .requests = {{{"target.resolve", waitResolveArgs(R"("block")", "2", R"(,"scope":{"session":"work","window":"logs"})")},
                     otherCalls[1],
                     otherCalls[2]}}},
      {.name = "a session destroyed",
       .args = {"wait", "--json", "work"},
       .replies = {{"target.resolve", {waitResolved("work", "session")}}, {"session.attach", {waitAttachView("")}}},
       .events = {waitWindowClosed(1), waitDestroyed(2, 2), waitDestroyed(3)},
       .requests = {{{"target.resolve", waitResolveArgs(kWaitAllKinds, "work")}, {"session.attach", waitSessionArgs()}}},
       .out = kWaitSessionPayload},
      {.name = "a session gone at attach",
       .args = {"wait", "--json", "work"},
       .replies = {{"target.resolve", {waitResolved("work", "session")}},
                   {"session.attach", {R"(!{"code":"session_not_found","message":"gone","status":404})"}}},
       .out = kWaitSessionPayload},
      {.name = "a kind wait does not know",
       .args = {"wait", "--json", "studio"},
       .replies = {{"target.resolve", {waitResolved("studio", "client")}}},
       .err = "Error: unsupported wait target kind \"client\"\n",
       .errPrefix = true,
       .status = 2},
  };
  for (const waitRow& row : rows) waitExpect(row);
}

// Bad command lines must fail with status 2 before a connection is made. Each passes --json to
// show that stdout stays empty even then.
TEST(WaitCommand, RefusedBeforeAnythingIsSent) {
  struct {
    std::vector<std::string> args;
    // The start of the expected error. The last three cases give just "Error: ", as they are
    // refused over argument count or option syntax and not by wait's own checks.
    std::string err;
  } cases[] = {
      {{"wait", "--json", "--for", "0", "B"}, "Error: --for must be greater than zero\n"},
      {{"wait", "--json", "--for", "-1s", "B"}, "Error: --for must be greater than zero\n"},
      {{"wait", "--json", " "}, "Error: target must not be empty\n"},
      {{"wait", "--json", "a\x1b[2J"}, "Error: target \"a\\x1b[2J\" contains a control character\n"},
      {{"wait", "--json", "-s", " ", "B"}, "Error: invalid session scope: target must not be empty\n"},
      {{"wait", "--json", "-w", "\t", "B"}, "Error: invalid window scope: target must not be empty\n"},
      {{"wait", "--json"}, "Error: "},
      {{"wait", "--json", "a", "b"}, "Error: "},
      {{"wait", "--json", "--for", "soon", "B"}, "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // A new fake for each case, so the connection count below belongs to this command line alone.
    clitest::Fake fake;
    clitest::Result r = clitest::Run(&fake, clitest::Row{.args = c.args});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // A usage error is followed by the usage text; a child's own status 2 is printed without it,
    // as a row of TerminalOutcomes expects.
    EXPECT_NE(r.err.find("\nUsage:\n  jov wait TARGET [flags]\n"), std::string::npos) << r.err;
    EXPECT_EQ(fake.Connections(), 0);
  }
}

// Four answers held back 40 ms each make 160 ms of requests against a limit of 50 ms. All four are
// still sent, because newWaitContext starts the limit after the last answer.
TEST(WaitCommand, ForLimitsOnlyTheEventPhase) {
  // The requests before the events take longer than --for together; only
  // the wait for events counts.
  clitest::Fake fake;
  std::map<std::string, clitest::Reply> replies;
  for (const auto& [method, bodies] : waitTerminalReplies()) replies[method] = clitest::Reply(bodies.front(), std::chrono::milliseconds(40));
  clitest::Expect(&fake, {.name = "times out",
                          .args = {"wait", "--json", "--for", "50ms", "B"},
                          .replies = replies,
                          .requests = waitTerminalCalls(),
                          .err = "Error: wait timed out after 50ms: context deadline exceeded\n",
                          .status = 1});
  // Checked before the second run uses the same fake. A wait that times out closes its connection
  // just as one that ends normally does.
  EXPECT_EQ(fake.LastClientClose(), 1000);

  // A request before the events keeps the per-request limit, --for or not.
  replies["block.method"] = clitest::Reply("", std::chrono::milliseconds(0), true);
  // This time block.method does not answer in time, so the 300 ms request limit ends the command.
  // The 10 minutes of --for neither extend that limit nor word the error, as the wait for events
  // has not begun.
  clitest::Expect(&fake,
                  {.name = "process under --timeout",
                   .args = {"wait", "--json", "--timeout", "300ms", "--for", "10m", "B"},
                   .replies = replies,
                   .requests = waitTerminalCalls(),
                   .err = "Error: block.method request timed out after 300ms; increase --timeout: context deadline "
                          "exceeded\n",
                   .status = 1},
                  clitest::ConnectWithoutLimit);
}

// An interrupt under --for must not be taken for a timeout. The context is then cancelled, not
// past its deadline, so classifyWaitStreamError leaves the wording to classifyEventStreamError and
// the status is 130.
TEST(WaitCommand, InterruptStays130WithFor) {
  sequenceFake fake(waitTerminalReplies());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // cancel is copied into the thread, while fake is shared by reference and has to outlive it,
  // which the join below ensures.
  std::thread interrupt([&fake, cancel = cancel] {
    // Waits for the four requests of a terminal wait, at most 1000 times 10 ms or about 10
    // seconds, so a stuck command cannot hold this loop forever. The extra 100 ms give the command
    // time to take the last answer and start reading events.
    for (int i = 0; i < 1000 && fake.Calls().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  clitest::Row run{.args = {"wait", "--json", "--for", "10m", "B"},
                   .env = {{"JOV_SERVER", fake.SocketPath()}, {"JOV_AUTOSTART", "false"}}};
  run.ctx = ctx;
  clitest::Result r = clitest::Run(nullptr, run);
  // Joined before the checks: destroying a thread that is still joinable ends the program.
  interrupt.join();
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: interrupted\n");
  EXPECT_EQ(sessionTestCloseOf(fake), 1000);
}

// The help pages of wait and actions, line for line.
TEST(WaitCommand, HelpPages) {
  for (const auto& [file, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"help_wait.txt", {"wait", "--help"}}, {"help_actions.txt", {"actions", "--help"}}}) {
    SCOPED_TRACE(file);
    TestRun r = RunJov(args);
    EXPECT_EQ(r.status, 0);
    const std::string path = JOV_TEST_SOURCE_DIR "/testdata/" + file;
    // With JOV_UPDATE_GOLDEN set, the file is rewritten with the current output, so the comparison
    // below then checks nothing new. The temporary stream closes at the end of the statement,
    // before the file is opened for reading.
    if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << r.out;
    // Binary mode compares line ends as they are. A missing file reads as empty and so fails the
    // comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(r.out, golden.str());
  }
}

}  // namespace
}  // namespace internal::cli
