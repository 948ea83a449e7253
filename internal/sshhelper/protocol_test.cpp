// The helper's pieces that speak to the app: messages, error kinds, the
// line writer, the stop, signals, the line reader, questions and states.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/sync/signalwatch.h"
#include "internal/sshhelper/sshhelper.h"
#include "internal/sshhelper/sshhelper_testutil.h"
#include "internal/sshtunnel/errors.h"

namespace internal::sshhelper {
namespace {

using namespace std::chrono_literals;
using testutil::memoryWriter;

// The rows that hold two errors in one chain fix which of them wins; the others cover one kind
// each.
TEST(ErrorKind, TableRowsInOrder) {
  const lc::Endpoint ep = *lc::ParseEndpoint("ssh://host/sock");
  auto tunnelErr = [](sshtunnel::Kind k) { return sshtunnel::NewError(k, "host", "detail", {}, {}); };
  struct row {
    const char* name;
    base::Error err;
    std::string want;
  };
  const std::vector<row> rows = {
      {"none", {}, ""},
      {"jov not found", base::MakeError<lc::SSHJovNotFoundError>(ep, false, false, base::New("x")), "jov_not_found"},
      // The route's own types come before an ssh failure they carry.
      {"no server over auth",
       base::MakeError<lc::SSHNoServerError>(ep, "/s", "", tunnelErr(sshtunnel::KindAuthentication)), "no_server"},
      {"not installed", tunnelErr(sshtunnel::KindNotInstalled), "not_installed"},
      {"auth", base::Errorf("dialing: {}", tunnelErr(sshtunnel::KindAuthentication)), "auth"},
      {"host key", tunnelErr(sshtunnel::KindHostKey), "host_key"},
      {"forward", tunnelErr(sshtunnel::KindForward), "forward"},
      {"connect", tunnelErr(sshtunnel::KindConnect), "connect"},
      {"tunnel no server", tunnelErr(sshtunnel::KindNoServer), "no_server"},
      {"tunnel timeout", tunnelErr(sshtunnel::KindTimeout), "timeout"},
      {"in use", tunnelErr(sshtunnel::KindInUse), "in_use"},
      {"ssh other over a deadline", base::Errorf("{}: {}", tunnelErr(sshtunnel::KindOther), base::ErrDeadlineExceeded),
       "other"},
      {"deadline", base::Errorf("opening: {}", base::ErrDeadlineExceeded), "timeout"},
      {"anything else", base::New("boom"), "other"},
  };
  for (const row& r : rows) EXPECT_EQ(errorKind(r.err), r.want) << r.name;
}

TEST(LoginWaitMessage, Steps) {
  lc::SSHLoginWait n{.ID = 7, .Step = lc::SSHLoginWaitStep::Started, .Lines = {"waiting"}};
  LoginWait m = loginWaitMessage(n);
  EXPECT_EQ(m.ID, "7");
  EXPECT_EQ(m.Step, "started");
  EXPECT_EQ(m.Lines, std::vector<std::string>{"waiting"});
  n.Step = lc::SSHLoginWaitStep::More;
  EXPECT_EQ(loginWaitMessage(n).Step, "more");
  n.Step = lc::SSHLoginWaitStep::Ended;
  const std::pair<lc::SSHLoginWaitResult, const char*> results[] = {
      {lc::SSHLoginWaitResult::LoggedIn, "logged_in"},
      {lc::SSHLoginWaitResult::Stopped, "stopped"},
      {lc::SSHLoginWaitResult::Failed, "failed"},
      {lc::SSHLoginWaitResult::None, "failed"},
  };
  for (auto [res, want] : results) {
    n.Result = res;
    m = loginWaitMessage(n);
    EXPECT_EQ(m.Step, "ended");
    // n still holds the Lines of the first step, so this shows that an ended message leaves them
    // out.
    EXPECT_TRUE(m.Lines.empty());
    EXPECT_EQ(m.Result, want);
  }
  // The JSON leaves out the empty lines member; m holds the last row's result.
  EXPECT_EQ(*base::json::Marshal(m), R"({"type":"login_wait","id":"7","step":"ended","result":"failed"})");
}

// Compares whole strings, so the order of members, the version number and the omission of empty
// members are all pinned. An unset PID is left out as well.
TEST(Messages, MembersInOrderWithOmissions) {
  EXPECT_EQ(*base::json::Marshal(Ready{.Network = "unix", .Socket = "/s", .Mode = "stdio", .Host = "ssh://h"}),
            R"({"type":"ready","version":1,"network":"unix","socket":"/s","mode":"stdio","host":"ssh://h"})");
  EXPECT_EQ(*base::json::Marshal(Ready{.Network = "unix", .Socket = "/s", .Mode = "forward", .Host = "ssh://h",
                                       .RemoteSocket = "/r"}),
            R"({"type":"ready","version":1,"network":"unix","socket":"/s","mode":"forward","host":"ssh://h",)"
            R"("remote_socket":"/r"})");
  EXPECT_EQ(*base::json::Marshal(State{.State = "ready", .Mode = "stdio"}),
            R"({"type":"state","state":"ready","mode":"stdio"})");
  EXPECT_EQ(*base::json::Marshal(State{.State = "refused", .Mode = "stdio", .Reason = "r", .ErrorKind = "auth"}),
            R"({"type":"state","state":"refused","mode":"stdio","reason":"r","error_kind":"auth"})");
  // The reason of an exit is always there, even empty.
  EXPECT_EQ(*base::json::Marshal(Exit{}), R"({"type":"exit","reason":""})");
  EXPECT_EQ(*base::json::Marshal(Prompt{.ID = "1", .Kind = "secret", .Text = "Password:"}),
            R"({"type":"prompt","id":"1","kind":"secret","text":"Password:"})");
  EXPECT_EQ(*base::json::Marshal(Prompt{.ID = "1", .Kind = "confirm", .Text = "ok?", .PID = 42}),
            R"({"type":"prompt","id":"1","kind":"confirm","text":"ok?","pid":42})");
  EXPECT_EQ(*base::json::Marshal(Done{.ID = "3", .Reason = "withdrawn"}),
            R"({"type":"done","id":"3","reason":"withdrawn"})");

  incoming in;
  // Unmarshal returns an error that is false on success. An unknown member, even a nested one, is
  // ignored and the absent text stays empty.
  ASSERT_FALSE(base::json::Unmarshal(R"({"type":"answer","id":"2","extra":[1,{"a":2}]})", in));
  EXPECT_EQ(in.Type, "answer");
  EXPECT_EQ(in.ID, "2");
  EXPECT_EQ(in.Text, "");
}

TEST(LineWriter, NothingAfterTheFinalMessageAndLinesStayWhole) {
  memoryWriter w;
  auto out = std::make_shared<lineWriter>(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Long lines from four threads at once give writes a chance to interleave; a torn line would
      // fail to parse below.
      for (int i = 0; i < 50; ++i) out->send(State{.State = "ready", .Mode = std::string(200, 'a' + t)});
    });
  }
  for (auto& t : threads) t.join();
  out->close(Exit{.Reason = "bye"});
  out->send(State{.State = "late"});
  out->close(Exit{.Reason = "again"});
  const std::vector<std::string> lines = w.lines();
  // 4 threads times 50 messages make 200 lines, and the one exit makes 201.
  ASSERT_EQ(lines.size(), 201u);
  for (size_t i = 0; i < 200; ++i) {
    State s;
    ASSERT_FALSE(base::json::Unmarshal(lines[i], s)) << lines[i];
  }
  EXPECT_EQ(lines.back(), R"({"type":"exit","reason":"bye"})");
  // Each message went out in one write.
  EXPECT_EQ(w.writes(), 201u);
}

TEST(Runner, FirstReasonWinsAndEveryStopCancels) {
  memoryWriter w;
  auto [inner, innerCancel] = base::WithCancel(base::Background());
  // The runner gets the cancel function of inner, so IsDone shows whether stop called it.
  runner r(std::make_shared<lineWriter>(w), base::Logger(), innerCancel);
  EXPECT_EQ(r.stopReason(), std::make_pair(std::string(), false));
  r.stop("standard input was closed");
  EXPECT_TRUE(inner.IsDone());
  r.stop("the app asked the helper to stop");
  EXPECT_EQ(r.stopReason(), std::make_pair(std::string("standard input was closed"), true));
}

TEST(HandleSignals, ReasonsAndUndo) {
  struct row {
    int sig;
    std::string want;
  };
  for (const row& c : {row{SIGINT, "received an interrupt"}, row{SIGTERM, "received terminated"}}) {
    memoryWriter w;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto r = std::make_shared<runner>(std::make_shared<lineWriter>(w), base::Logger(), cancel);
    std::function<void()> undo = handleSignals(r);
    // Tells the watchers directly, without raising a real signal, and they have run when it
    // returns, so the checks need no wait.
    base::NotifyStopSignalWatchers(c.sig);
    EXPECT_EQ(r->stopReason().first, c.want);
    EXPECT_TRUE(ctx.IsDone());
    undo();
  }
  memoryWriter w;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = std::make_shared<runner>(std::make_shared<lineWriter>(w), base::Logger(), cancel);
  // The undo function is called at once, so the signal that follows finds no watcher and the
  // runner isn't stopped.
  handleSignals(r)();
  base::NotifyStopSignalWatchers(SIGTERM);
  EXPECT_FALSE(r->stopReason().second);
}

TEST(ReadLine, LineEndsLimitsAndErrors) {
  // The limit counts the newline: the first string is exactly kMaxLine bytes long with it, the
  // second one byte longer, so only the first comes back with its text.
  const std::string atLimit = std::string(kMaxLine - 1, 'x') + "\n";
  const std::string overLimit = std::string(kMaxLine, 'y') + "\n";
  testutil::stringReader in("a\n"
                            "b\r\n"
                            "c\r\r\n"
                            "\n" +
                                atLimit + overLimit + std::string(70000, 'z') + "\nnext\ntail",
                            3);  // short reads cross every boundary
  lineReader r(in);
  std::vector<std::string> got;
  base::Error err;
  // The line is stored before the error is checked, because the last call returns "tail" and
  // ErrEOF together.
  for (;;) {
    auto [line, e] = readLine(r);
    got.push_back(line);
    if (e) {
      err = e;
      break;
    }
  }
  // Nine results: seven lines ahead of "next", then "next" and "tail". The oversize lines give
  // empty strings instead of vanishing, so they look the same as the truly empty line at index 3.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "c\r");
  EXPECT_EQ(got[3], "");
  EXPECT_EQ(got[4], atLimit.substr(0, atLimit.size() - 1));
  EXPECT_EQ(got[5], "");
  EXPECT_EQ(got[6], "");
  EXPECT_EQ(got[7], "next");
  EXPECT_EQ(got[8], "tail");  // what came before the end
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
}

// Members are built in this order and destroyed in reverse, and later ones use earlier ones: out
// writes to w, and p sends through out and reads alive. Keep w first and p last.
struct protocolFixture : ::testing::Test {
  memoryWriter w;
  std::shared_ptr<lineWriter> out = std::make_shared<lineWriter>(w);
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  base::Logger log{{.sink = logs, .level = base::Level::kDebug, .timestamps = false}};
  base::Cancelable run = base::WithCancel(base::Background());
  std::shared_ptr<runner> r = std::make_shared<runner>(out, log, run.cancel);
  // Stands for the state of the ssh that asked: p's callback returns it for any PID, so the
  // numbers in the tests name no real process.
  std::atomic<bool> alive{true};
  std::shared_ptr<prompter> p =
      std::make_shared<prompter>(out, [this](int64_t) { return alive.load(); }, 20ms);

  // Asks q on a task of its own; the answer comes in the future.
  base::Future<base::Result<std::string>> ask(sshaskpass::Question q, base::Context ctx = base::Background()) {
    // Ask blocks until the question is settled, so it runs on its own task. The task uses this, so
    // a test has to wait for the future before it ends.
    return base::Async([this, q, ctx] { return p->Ask(ctx, q); });
  }
  void waitLines(size_t n) {
    // Waits up to 1000 times 5 ms, about five seconds, for n lines. Since a prompt is sent after
    // its question is registered, a test that has seen the prompt can deliver a reply.
    for (int i = 0; i < 1000 && w.lines().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(w.lines().size(), n);
  }
};

// Only the stop message stops the runner; bad JSON, a reply without a question and an unknown type
// are logged and skipped. None of them writes a line to the app.
TEST_F(protocolFixture, HandleAppMessages) {
  handle("not json", *r, *p);
  EXPECT_NE(logs->Text().find("skipping a line from the app that is not a JSON message"), std::string::npos);
  handle(R"({"type":"answer","id":"9","text":"secret-text"})", *r, *p);
  EXPECT_NE(logs->Text().find("no prompt is waiting for this reply"), std::string::npos);
  EXPECT_EQ(logs->Text().find("secret-text"), std::string::npos);  // an answer is never logged
  handle(R"({"type":"future"})", *r, *p);
  EXPECT_NE(logs->Text().find("skipping a message of an unknown type"), std::string::npos);
  EXPECT_FALSE(r->stopReason().second);
  handle(R"({"type":"stop"})", *r, *p);
  EXPECT_EQ(r->stopReason().first, "the app asked the helper to stop");
  EXPECT_TRUE(w.lines().empty());
}

TEST_F(protocolFixture, ReadMessagesStopsAtTheEnd) {
  // 70000 bytes are over the limit and come in pieces of 4096, so the line is discarded across
  // several reads. The end of input that follows the stop gives a second reason, which the runner
  // ignores.
  testutil::stringReader in(std::string(70000, 'q') + "\n{\"type\":\"stop\"}\n", 4096);
  readMessages(in, r, p);
  // The oversize line was dropped without a word; the stop after it counted.
  EXPECT_EQ(r->stopReason().first, "the app asked the helper to stop");
  EXPECT_EQ(logs->Text().find("not a JSON message"), std::string::npos);

  // Each ending gets a fresh runner, because the first reason sticks.
  auto r2 = std::make_shared<runner>(out, log, base::CancelFunc());
  testutil::stringReader empty("");
  readMessages(empty, r2, p);
  EXPECT_EQ(r2->stopReason().first, "standard input was closed");

  auto r3 = std::make_shared<runner>(out, log, base::CancelFunc());
  // The reader gives "{}" and then fails; the object has no type and is skipped, so the reason
  // comes from the read error.
  testutil::stringReader broken("{}\n", 10, base::New("device gone"));
  readMessages(broken, r3, p);
  EXPECT_EQ(r3->stopReason().first, "reading standard input: device gone");
}

TEST_F(protocolFixture, MessagePromptIsDoneAtOnce) {
  auto res = p->Ask(base::Background(), {.Prompt = "Welcome", .Kind = std::string(sshaskpass::KindMessage)});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, "");
  EXPECT_EQ(w.lines(), (std::vector<std::string>{R"({"type":"prompt","id":"1","kind":"message","text":"Welcome"})",
                                                  R"({"type":"done","id":"1","reason":"answered"})"}));
  // A message was never registered as waiting, so a reply to it finds nothing.
  EXPECT_FALSE(p->deliver("answer", "1", "late"));
}

TEST_F(protocolFixture, TwoAnswersTheFirstIsUsed) {
  // With a PID set, the poll runs every 20 ms, but alive stays true, so the question isn't
  // withdrawn.
  auto f = ask({.Prompt = "Password:", .Kind = std::string(sshaskpass::KindSecret), .PID = 4242});
  waitLines(1);
  EXPECT_EQ(w.lines()[0], R"({"type":"prompt","id":"1","kind":"secret","text":"Password:","pid":4242})");
  // The first reply fills the one free place in the channel. The next call's result is ignored,
  // because Ask may or may not have finished by then.
  EXPECT_TRUE(p->deliver("answer", "1", "first"));
  (void)p->deliver("answer", "1", "second");  // dropped while the question is still open
  auto res = f.Wait();
  // Two layers: the outer result is the task's, the inner one what Ask returned.
  ASSERT_TRUE(res.has_value() && res->has_value());
  EXPECT_EQ(**res, "first");
  EXPECT_EQ(w.lines().back(), R"({"type":"done","id":"1","reason":"answered"})");
  EXPECT_FALSE(p->deliver("answer", "1", "third"));
}

TEST_F(protocolFixture, CancelContextAndWithdrawal) {
  auto f = ask({.Prompt = "Continue?", .Kind = std::string(sshaskpass::KindConfirm)});
  waitLines(1);
  EXPECT_TRUE(p->deliver("cancel", "1", ""));
  auto res = f.Wait();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->has_value());
  EXPECT_EQ(res->error().message(), "the question was canceled");
  EXPECT_EQ(w.lines().back(), R"({"type":"done","id":"1","reason":"canceled"})");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  f = ask({.Prompt = "Password:", .Kind = std::string(sshaskpass::KindSecret)}, ctx);
  waitLines(3);
  cancel();
  res = f.Wait();
  ASSERT_TRUE(res.has_value() && !res->has_value());
  EXPECT_TRUE(base::Is(res->error(), base::ErrCanceled));
  EXPECT_EQ(w.lines().back(), R"({"type":"done","id":"2","reason":"canceled"})");

  // The ssh that asked went away: withdrawn within the poll.
  f = ask({.Prompt = "Password:", .Kind = std::string(sshaskpass::KindSecret), .PID = 99});
  waitLines(5);
  alive = false;
  const auto started = std::chrono::steady_clock::now();
  res = f.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(res.has_value() && !res->has_value());
  EXPECT_EQ(res->error().message(), "the ssh that asked has exited");
  EXPECT_EQ(w.lines().back(), R"({"type":"done","id":"3","reason":"withdrawn"})");
}

TEST(StateReporter, RepeatsAndConnectionReports) {
  memoryWriter w;
  auto out = std::make_shared<lineWriter>(w);
  stateReporter rep(out, {.State = "ready", .Mode = "stdio"});
  rep.set({.State = "ready", .Mode = "stdio"});  // only repeats what "ready" said
  EXPECT_TRUE(w.lines().empty());

  const base::Error auth = sshtunnel::NewError(sshtunnel::KindAuthentication, "h", "denied", {}, {});
  const base::Error hostKey = sshtunnel::NewError(sshtunnel::KindHostKey, "h", "changed", {}, {});
  connReport other = rep.startConn();
  // errorKind gives "other" here, and only "auth" and "host_key" count as refusals.
  other.failed(base::New("connection reset"));  // not a login refusal
  EXPECT_TRUE(w.lines().empty());

  connReport a = rep.startConn();
  // Both reports start with the same count. The refusal by a raises the reporter's count, which
  // leaves stale one behind, so its later calls are ignored.
  connReport stale = rep.startConn();
  a.failed(auth);
  ASSERT_EQ(w.lines().size(), 1u);
  State s;
  ASSERT_FALSE(base::json::Unmarshal(w.lines()[0], s));
  EXPECT_EQ(s.State, "refused");
  EXPECT_EQ(s.Mode, "stdio");
  EXPECT_EQ(s.ErrorKind, "auth");
  EXPECT_EQ(s.Reason, auth.message());
  // Began before the refusal: neither its success nor its failure counts.
  stale.answered(true);
  stale.failed(hostKey);
  EXPECT_EQ(w.lines().size(), 1u);
  connReport again = rep.startConn();
  // again started after the refusal and is current, so it is the equal kind, not its age, that
  // keeps this silent.
  again.failed(auth);  // already refused for that kind
  again.answered(false);  // answered without its own login: says nothing
  EXPECT_EQ(w.lines().size(), 1u);
  connReport good = rep.startConn();
  good.answered(true);
  ASSERT_EQ(w.lines().size(), 2u);
  EXPECT_EQ(w.lines()[1], R"({"type":"state","state":"ready","mode":"stdio"})");
  // The first answer raised the count, so good is out of date too, and the state is no longer
  // "refused".
  good.answered(true);
  EXPECT_EQ(w.lines().size(), 2u);
}

}  // namespace
}  // namespace internal::sshhelper
