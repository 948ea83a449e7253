// jov events: every event type's line, and the stream's ends through the harness.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/events_cmd.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {

// Checks the wording of event lines and the ways the command's stream can end. The EventLines
// tests decode raw JSON and describe or render it without any connection, using a fixed clock
// where a time is printed. The EventsCommand tests run the whole command against a clitest::Fake
// that plays scripted replies, events and a close. Where a test must wait for output or make a
// write fail, evWriter takes the place of standard output, and its mutex guards what the command's
// side writes and another thread may read.
std::string evID(std::string_view kind, int n) { return sessionTestID(kind, n); }

std::string evSessionEvent(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"type":"session_event","payload":{{"session_id":"{}","event":{{"type":"{}","payload":{}}}}}}})",
                     evID("session", 1), type, payload);
}

// 13:05:09 on the clock, in local time as the renderer shows it.
base::Time evClock() { return base::DateOf(2026, 3, 14, 13, 5, 9, 0); }
// Goes through the same Local() conversion as the renderer instead of spelling the time out, so
// the expected text agrees with the output in whatever time zone the test runs.
std::string evClockText() {
  const base::Civil c = evClock().Local().Date();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// The human line of one raw event object.
std::string evHumanLine(std::string_view raw) {
  auto ev = decodeStreamEvent(raw);
  // Failures come back as text, so a row that does not decode shows its reason in the comparison
  // instead of stopping the whole table.
  if (!ev) return "decoding failed: " + ev.error().message();
  // Order matters here: the renderer refers to the output and the output to the writer, so each is
  // declared before what uses it.
  base::BufferWriter w;
  eventsOutput out(w);
  auto render = newHumanEventRenderer(evClock, out);
  if (base::Error err = render(*ev, raw)) return "rendering failed: " + err.message();
  // No flush is needed before reading, because the renderer flushes after each event.
  return w.str();
}

TEST(EventLines, EveryRowOnAFixedClock) {
  // Taken once for the whole table, which works because the clock is fixed.
  const std::string t = evClockText();
  struct lineCase {
    std::string name, raw, want;  // want: the line after the time and two blanks
  };
  // The short form shows only digits and not the kind of id. Client, block and window numbers
  // therefore differ from session 1, so a line that shows the wrong id fails: a block_closed row
  // must read 4 as subject and 1 in the detail.
  const std::string s1 = evID("session", 1), s2 = evID("session", 2), c2 = evID("client", 2),
                    c3 = evID("client", 3), b4 = evID("block", 4), w5 = evID("window", 5);
  const std::vector<lineCase> cases = {
      // Server events.
      {"client_script_events_dropped",
       fmt::format(R"({{"type":"client_script_events_dropped","payload":{{"session_id":"{}","client_id":"{}","event_name":"bell\u001b]0;x\u0007"}}}})",
                   s1, c2),
       "client_script_events_dropped  …000001                   client …000002 dropped bell]0;x"},
      {"tailscale_status_changed with name and error",
       R"({"type":"tailscale_status_changed","payload":{"state":"running","dns_name":"box.tail.ts.net","error":"key \u001b[1mexpired"}})",
       "tailscale_status_changed      server                    running box.tail.ts.net key [1mexpired"},
      {"tailscale_status_changed: an escape sequence in the state removed",
       R"({"type":"tailscale_status_changed","payload":{"state":"\u001b[2J\u001b]0;owned\u0007needs_login"}})",
       "tailscale_status_changed      server                    [2J]0;ownedneeds_login"},
      {"client_joined",
       fmt::format(R"({{"type":"client_joined","payload":{{"client":{{"client_id":"{}","info":{{"kind":"app","name":"jov","version":"1.6.0","label":"studio"}}}}}}}})",
                   c3),
       "client_joined                 …000003                   studio jov 1.6.0"},
      {"client_changed with only a kind",
       fmt::format(R"({{"type":"client_changed","payload":{{"client":{{"client_id":"{}","info":{{"kind":"cli"}}}}}}}})", c3),
       "client_changed                …000003                   cli"},
      {"client_left", fmt::format(R"({{"type":"client_left","payload":{{"client_id":"{}"}}}})", c3),
       "client_left                   …000003"},
      {"session_created with a label",
       fmt::format(R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}","label":"build"}}}}}})", s1),
       "session_created               …000001 (build)"},
      {"session_created: newline and tab as single blanks, a right-to-left override dropped",
       fmt::format(R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}","label":"a\nb\tc\u202ed"}}}}}})", s1),
       "session_created               …000001 (a b cd)"},
      {"session_destroyed", fmt::format(R"({{"type":"session_destroyed","payload":{{"session_id":"{}"}}}})", s1),
       "session_destroyed             …000001"},
      {"session_moved before another",
       fmt::format(R"({{"type":"session_moved","payload":{{"session_id":"{}","before_session_id":"{}"}}}})", s1, s2),
       "session_moved                 …000001                   before …000002"},
      {"session_moved to the end", fmt::format(R"({{"type":"session_moved","payload":{{"session_id":"{}"}}}})", s1),
       "session_moved                 …000001                   to end"},
      {"keymap_changed", R"({"type":"keymap_changed","payload":{"generation":4,"hash":"ab\u001b[0m12"}})",
       "keymap_changed                server                    generation 4 hash ab[0m12"},
      {"keymap_changed with an empty hash", R"({"type":"keymap_changed","payload":{"generation":0,"hash":""}})",
       "keymap_changed                server                    generation 0 hash -"},
      {"hosts_changed with an empty hash", R"({"type":"hosts_changed","payload":{"hash":""}})",
       "hosts_changed                 server                    hash -"},
      {"hosts_changed", R"({"type":"hosts_changed","payload":{"hash":"9f86d0"}})",
       "hosts_changed                 server                    hash 9f86d0"},
      {"event_dropped of the server",
       fmt::format(R"({{"type":"event_dropped","payload":{{"event_type":"block_event","block_event_name":"bell","block_id":"{}","creator_name":"x","size":120}}}})",
                   b4),
       "event_dropped                 server                    block_event bell from …000004, 120 bytes"},
      {"event_dropped of a session",
       fmt::format(R"({{"type":"event_dropped","payload":{{"event_type":"session_view_changed","session_id":"{}","size":9}}}})", s1),
       "event_dropped                 …000001                   session_view_changed, 9 bytes"},
      {"an unknown type", R"({"type":"future_thing\u0007","payload":{"a":1}})",
       "future_thing                  -                         unknown event type"},
      {"a known type whose payload does not fit", R"({"type":"session_destroyed","payload":{"session_id":7}})",
       "session_destroyed             -                         unknown event type"},
      {"a record without a line of its own",
       R"({"type":"client_call_requested","payload":{"call_id":"c1","method":"m"}})",
       "unknown                       -                         apitypes.ClientCallRequested"},
      // Session events.
      {"active_window_changed", evSessionEvent("active_window_changed", fmt::format(R"({{"window_id":"{}"}})", w5)),
       "active_window_changed         …000001                   window …000005"},
      {"active_window_changed to none", evSessionEvent("active_window_changed", "{}"),
       "active_window_changed         …000001                   none"},
      {"block_closed", evSessionEvent("block_closed", fmt::format(R"({{"block_id":"{}"}})", b4)),
       "block_closed                  …000004                   session …000001"},
      {"block_created", evSessionEvent("block_created", fmt::format(R"({{"block_id":"{}"}})", b4)),
       "block_created                 …000004                   session …000001"},
      {"block_event without payload",
       evSessionEvent("block_event",
                      fmt::format(R"({{"block_id":"{}","creator_name":"com.brindlewharf.terminal","name":"bell"}})", b4)),
       "block_event                   …000004                   com.brindlewharf.terminal.bell"},
      {"block_event with a payload written with spaces",
       evSessionEvent("block_event",
                      fmt::format(R"({{"block_id":"{}","creator_name":"com.brindlewharf.terminal","name":"title","payload":{{ "title" : "a b" , "n": [1, 2] }}}})",
                                  b4)),
       "block_event                   …000004                   com.brindlewharf.terminal.title {\"title\":\"a b\",\"n\":[1,2]}"},
      {"block_event without a creator",
       evSessionEvent("block_event", fmt::format(R"({{"block_id":"{}","name":"ding"}})", b4)),
       "block_event                   …000004                   ding"},
      {"block_owner_changed with no owner",
       evSessionEvent("block_owner_changed", fmt::format(R"({{"block_id":"{}","previous":"{}"}})", b4, c2)),
       "block_owner_changed           …000004                   owner none previous …000002 reason -"},
      {"block_owner_changed",
       evSessionEvent("block_owner_changed",
                      fmt::format(R"({{"block_id":"{}","owner":"{}","reason":"take"}})", b4, c3)),
       "block_owner_changed           …000004                   owner …000003 previous none reason take"},
      {"client_connected",
       evSessionEvent("client_connected",
                      fmt::format(R"({{"client_id":"{}","principal":{{"kind":"peer","transport":"unix","display":"uid 1000"}},"connected_at":"2026-03-14T13:05:09Z"}})",
                                  c2)),
       "client_connected              …000001                   uid 1000 client …000002"},
      {"client_disconnected without a display",
       evSessionEvent("client_disconnected",
                      fmt::format(R"({{"client_id":"{}","principal":{{"kind":"peer","transport":"unix"}}}})", c2)),
       "client_disconnected           …000001                   client …000002"},
      {"client_connection_changed",
       evSessionEvent("client_connection_changed",
                      fmt::format(R"({{"client_id":"{}","principal":{{"kind":"peer","transport":"unix","display":"uid 1000"}},"connected_at":"2026-03-14T13:05:09Z","connection_state":"lost"}})",
                                  c2)),
       "client_connection_changed     …000001                   uid 1000 client …000002 lost"},
      {"creator_changed", evSessionEvent("creator_changed", "{}"),
       "creator_changed               …000001                   creator catalog changed"},
      {"session_label_changed", evSessionEvent("session_label_changed", R"({"label":"new\tname"})"),
       "session_label_changed         …000001 (new name)        label new name"},
      {"session_view_changed", evSessionEvent("session_view_changed", R"({"revision":12})"),
       "session_view_changed          …000001                   revision 12"},
      {"window_closed", evSessionEvent("window_closed", fmt::format(R"({{"window_id":"{}"}})", w5)),
       "window_closed                 …000005                   session …000001"},
      {"window_created", evSessionEvent("window_created", fmt::format(R"({{"window_id":"{}","label":"logs"}})", w5)),
       "window_created                …000005                   label logs session …000001"},
      {"window_label_changed",
       evSessionEvent("window_label_changed", fmt::format(R"({{"window_id":"{}","label":"l\u001b[0m"}})", w5)),
       "window_label_changed          …000005                   label l[0m"},
      {"an unknown session event", evSessionEvent("later\\u0001", R"({"a":1})"),
       "later                         …000001                   unknown event type"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others, and the row's name says
  // which failed. The trailing newline is part of the comparison.
  for (const auto& c : cases) EXPECT_EQ(evHumanLine(c.raw), t + "  " + c.want + "\n") << c.name;
}

TEST(EventLines, ASubjectLongerThanItsColumnIsNotCut) {
  auto ev = decodeStreamEvent(fmt::format(
      R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}","label":"a label far longer than its column"}}}}}})",
      evID("session", 1)));
  // ASSERT, because the next statement dereferences the result.
  ASSERT_TRUE(ev);
  // Compares the three texts before they are laid out in columns. The subject has 44 characters
  // against a column of 24 and must come back whole, closing parenthesis included.
  EXPECT_EQ(describeEvent(*ev),
            (eventLine{"session_created", "…000001 (a label far longer than its column)", ""}));
}

// A writer that hands every write to a test and can fail.
class evWriter final : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    // The command may write while another thread sits in waitLines, so text and counter change
    // only under the lock.
    std::lock_guard lock(mu);
    // Counts successful writes only. With failAfter at 1 the first write passes, and every later
    // one fails because the counter no longer moves.
    if (failAfter >= 0 && int(writes) >= failAfter) return {0, base::ErrClosedPipe};
    text.append(data);
    ++writes;
    // Wakes waiters on every write; each of them counts the lines again and goes back to sleep if
    // there are too few.
    cv.notify_all();
    return {data.size(), {}};
  }
  // Waits until the text holds n lines.
  bool waitLines(size_t n) {
    std::unique_lock lock(mu);
    // The limit turns a stalled command into a false result instead of a test that hangs. The
    // condition is checked before any waiting, so asking for 0 lines returns at once.
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return size_t(std::count(text.begin(), text.end(), '\n')) >= n; });
  }
  // Guards text and writes. The tests read those without it only after the run has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // Successful writes, not bytes or lines; the flushing test uses it to see that a line is not
  // split over several writes.
  size_t writes = 0;
  // Negative means that writes never fail.
  int failAfter = -1;
};

// Three events, a number the interrupt test relies on. The second is written with blanks between
// its tokens on purpose: the JSON test expects it back without them, which shows that output is
// compacted and not just copied.
std::vector<std::string> evStream() {
  return {
      fmt::format(R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}","label":"build"}}}}}})",
                  evID("session", 1)),
      fmt::format(R"({{ "type" : "session_destroyed", "payload" : {{ "session_id" : "{}" }} }})", evID("session", 1)),
      R"({"type":"hosts_changed","payload":{"hash":"h"}})",
  };
}

// An empty list is enough, since evSubscribe looks only at whether the request succeeded.
std::string evAttachAll() { return R"({"sessions":[]})"; }

TEST(EventsCommand, HumanAndJSONLines) {
  clitest::Fake fake;
  clitest::Reply attach(evAttachAll());
  attach.events = evStream();
  // With a scripted close the stream ends by itself after the last event, so the run finishes
  // without an interrupt.
  attach.closeStatus = 1001;
  // This text has to reappear at the end of the error message in both runs.
  attach.closeReason = "server stopping";
  const std::string t = evClockText();
  // Only the human run is given this clock. The JSON run needs none, as its lines carry no time.
  auto clock = [](App& app) { app.nowFunc = evClock; };
  // Without flags the request must ask for the scope "session". All three lines are expected on
  // standard output even though the run then fails with status 4, so a close by the server does
  // not lose events already received.
  clitest::Expect(&fake,
                  {.name = "human",
                   .args = {"events"},
                   .replies = {{"session.attach_all", attach}},
                   .requests = {{{"session.attach_all", R"({"event_scope":"session"})"}}},
                   .out = t + "  session_created               …000001 (build)\n" + t +
                          "  session_destroyed             …000001\n" + t +
                          "  hosts_changed                 server                    hash h\n",
                   .err = "Error: server closed the event stream: server stopping\n",
                   .status = 4},
                  clock);
  // The same stream with --all, which has to change the requested scope to "all". The objects are
  // expected with their fields in the order sent.
  clitest::Expect(&fake,
                  {.name = "json, --all",
                   .args = {"events", "--json", "--all"},
                   .replies = {{"session.attach_all", attach}},
                   .requests = {{{"session.attach_all", R"({"event_scope":"all"})"}}},
                   .out = fmt::format(R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}","label":"build"}}}}}})",
                                      evID("session", 1)) +
                          "\n" +
                          fmt::format(R"({{"type":"session_destroyed","payload":{{"session_id":"{}"}}}})",
                                      evID("session", 1)) +
                          "\n" + R"({"type":"hosts_changed","payload":{"hash":"h"}})" + "\n",
                   .err = "Error: server closed the event stream: server stopping\n",
                   .status = 4});
}

TEST(EventsCommand, SessionScopeAndRefusals) {
  clitest::Fake fake;
  // A reply for one session, used by the row that passes -s; the other rows either ask for all
  // sessions or fail earlier.
  clitest::Reply attach(fmt::format(
      R"({{"client_id":null,"view":{{"revision":1,"session_id":"{}","label":"work","windows":[]}}}})", evID("session", 1)));
  attach.events = {evSessionEvent("creator_changed", "{}")};
  attach.closeStatus = 1008;
  // The expected message adds an explanation in parentheses to this reason, whereas "server
  // stopping" in the test above is passed on as it is.
  attach.closeReason = "event backlog exceeded";
  // Follows errors in how the command was called, which end with status 2. Failures reported by
  // the server come without it.
  const std::string hint = "\nUsage:\n  jov events [flags]\n\nRun \"jov events --help\" for more information.\n";
  // The rows cover four exit statuses: 4 when the server closes the stream, 3 when the session is
  // not found, 1 when the server refuses, and 2 for wrong usage. The first row also fixes the
  // requests: the name "work" goes to target.resolve, and session.attach then carries the id that
  // came back. The usage rows script no replies, because they must fail before any request is
  // made.
  std::vector<clitest::Row> rows = {
      {.name = "-s attaches to the session; a backlog close",
       .args = {"events", "--json", "-s", "work"},
       .replies = {{"target.resolve",
                    fmt::format(R"({{"results":[{{"query":"work","status":"resolved","target":{{"kind":"session","session_id":"{}"}}}}]}})",
                                evID("session", 1))},
                   {"session.attach", attach}},
       .requests = {{{"target.resolve", R"({"kinds":["session"],"queries":["work"]})"},
                     {"session.attach", fmt::format(R"({{"session_id":"{}"}})", evID("session", 1))}}},
       .out = evSessionEvent("creator_changed", "{}") + "\n",
       .err = "Error: server closed the event stream: event backlog exceeded (more than 8 MiB of events were waiting "
              "to be read)\n",
       .status = 4},
      {.name = "-s naming no session",
       .args = {"events", "-s", "gone"},
       .replies = {{"target.resolve", R"({"results":[{"query":"gone","status":"not_found"}]})"}},
       .err = "Error: subscribing to events: session target \"gone\" not found\n",
       .status = 3},
      {.name = "attach_all refused",
       .args = {"events"},
       .replies = {{"session.attach_all", R"(!{"code":"refused","message":"no","status":403})"}},
       .err = "Error: subscribing to events: no\n",
       .status = 1},
      {.name = "--all with --session",
       .args = {"events", "--all", "-s", "work"},
       .err = "Error: options --all and --session cannot be used together\n" +
              hint,
       .status = 2},
      {.name = "a control character in -s",
       .args = {"events", "-s", "a\x01"},
       .err = "Error: invalid session scope: target \"a\\x01\" contains a control character\n" + hint,
       .status = 2},
      {.name = "a positional argument",
       .args = {"events", "x"},
       .err = "Error: unknown command \"x\" for \"jov events\"\n" + hint,
       .status = 2},
  };
  clitest::ExpectAll(&fake, rows);
}

TEST(EventsCommand, EachEventIsWrittenBeforeTheNextIsSent) {
  // Shared, because the fake's hook and the closure that sets up the app each keep a copy of the
  // pointer.
  auto writer = std::make_shared<evWriter>();
  clitest::FakeOptions fo;
  // The fake sends event i only once the command has written i lines: a
  // renderer that held lines back would stall here.
  fo.beforeEvent = [writer](size_t i) { EXPECT_TRUE(writer->waitLines(i)) << "event " << i << " was not written"; };
  // The hook is set before the fake is built from these options. For the first event it asks for 0
  // lines and passes at once; for the fifth it needs four lines already written.
  clitest::Fake fake(fo);
  clitest::Reply attach(evAttachAll());
  // The hashes 0 to 4 keep the five events distinct.
  for (int i = 0; i < 5; ++i) attach.events.push_back(R"({"type":"hosts_changed","payload":{"hash":")" + std::to_string(i) + "\"}}");
  attach.closeStatus = 1000;
  attach.closeReason = "bye";
  // The app gets a bare pointer to the writer, which the shared pointers keep alive throughout the
  // run.
  clitest::Result r = clitest::Run(&fake, {.name = "flushed", .args = {"events", "--json"}, .replies = {{"session.attach_all", attach}}},
                                   [writer](App& app) { app.Stdout = writer.get(); });
  EXPECT_EQ(r.status, 4) << r.err;
  // Each line is far below the 4096 byte buffer, so it is collected whole and leaves in a single
  // flush: 5 events, 5 writes. A count above 5 would mean a line was written in pieces.
  EXPECT_EQ(writer->writes, 5u) << "one write per event";
  // Together with the count of writes this shows one complete line per write.
  EXPECT_EQ(std::count(writer->text.begin(), writer->text.end(), '\n'), 5);
}

TEST(EventsCommand, AClosedPipeEndsWithStatus1) {
  auto writer = std::make_shared<evWriter>();
  // The first event is written and the second meets the closed pipe, so the failure comes in the
  // middle of the stream.
  writer->failAfter = 1;
  clitest::Fake fake;
  clitest::Reply attach(evAttachAll());
  // No close is scripted, so it is the failed write that has to end the run, not the server.
  attach.events = evStream();
  clitest::Result r = clitest::Run(&fake, {.name = "pipe", .args = {"events"}, .replies = {{"session.attach_all", attach}}},
                                   [writer](App& app) { app.Stdout = writer.get(); });
  EXPECT_EQ(r.status, 1);
  // The number points to the event that could not be written. The first went through, so the
  // second is named; only the start is compared, as the rest is the wording of the write error.
  EXPECT_TRUE(r.err.starts_with("Error: processing event sequence 2: ")) << r.err;
  // The command must still close its connection in an orderly way after the write error, and the
  // fake sees that close.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

TEST(EventsCommand, AnInterruptEndsWith130AfterEverythingRead) {
  clitest::Fake fake;
  clitest::Reply attach(evAttachAll());
  attach.events = evStream();  // and the connection stays open
  // The context goes into the run below and the cancel function to the thread, which together play
  // the part of the user's interrupt.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto writer = std::make_shared<evWriter>();
  // A thread of its own is needed because Run does not return until the command ends, and nothing
  // else would end it here.
  std::thread stopper([writer, cancel = cancel] {
    // Waiting for all three lines makes the outcome repeatable; cancelling earlier could stop the
    // command with events still unread. The result is not checked, so after a timeout the cancel
    // still happens and the run can end, leaving the line count below to fail.
    writer->waitLines(3);
    cancel();
  });
  clitest::Result r = clitest::Run(
      &fake, {.name = "interrupt", .args = {"events", "--json"}, .replies = {{"session.attach_all", attach}}, .ctx = ctx},
      [writer](App& app) { app.Stdout = writer.get(); });
  // Joined before anything is checked: destroying a thread that is still joinable would terminate
  // the program.
  stopper.join();
  // The usual shell convention for an interrupt, 128 plus signal number 2.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "Error: interrupted\n");
  // Everything read before the interrupt has been written, and nothing twice.
  EXPECT_EQ(std::count(writer->text.begin(), writer->text.end(), '\n'), 3);
  // An interrupt also closes the connection from the client's side, with the same code as after a
  // failed write.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

}  // namespace
}  // namespace internal::cli
