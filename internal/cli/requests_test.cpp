/*
 * Checks the request limits, the calls sent ahead of their turn and the wording of failures. Some
 * tests run commands or a connected App against clitest::Fake, while others pass hand-made errors
 * straight to the functions. The connected tests set their own RequestTimeout and beforeRequest
 * only after connectedApp has connected, so that neither affects the connect. Several of them rely
 * on real delays, so their reply times and limits have to be changed together.
 */
#include "internal/cli/requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/connect.h"
#include "internal/cli/test_world.h"
#include "internal/home/home.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {
namespace {

// A server answer with a fixed request ID and message, for tests where only the code and the
// status matter.
base::Error AnswerError(std::string code, int status) {
  return base::MakeError<sdk::apitypes::StreamResponseError>("1", sdk::apitypes::ErrorCode(code), "no", status);
}

TEST(RequestRows, AgainstTheFake) {
  clitest::Fake fake;
  // The leading ! makes the fake answer with an error instead of a result.
  const std::string notFound = R"(!{"code":"not_found","message":"no block has that ID","status":404})";
  std::vector<clitest::Row> rows = {
      {.name = "an answer",
       .args = {"__test", "call", "session.list", R"({"all":true})"},
       .replies = {{"session.list", R"({"sessions":[]})"}},
       .requests = {{{"session.list", R"({"all":true})"}}},
       .out = "{\"sessions\":[]}\n"},
      {.name = "no answer within the limit",
       .args = {"--timeout", "500ms", "__test", "call", "session.list"},
       .replies = {{"session.list", clitest::Reply("", std::chrono::milliseconds(0), true)}},
       .err = "Error: session.list request timed out after 500ms; increase --timeout: context deadline exceeded\n",
       .status = 1},
      {.name = "404 is status 3",
       .args = {"__test", "call", "block.close", R"({"block_id":"x"})"},
       .replies = {{"block.close", notFound}},
       .status = 3},
      {.name = "other answers keep status 1",
       .args = {"__test", "call", "block.close"},
       .replies = {{"block.close", R"(!{"code":"conflict","message":"busy","status":409})"}},
       .status = 1},
  };
  for (const auto& row : rows) {
    auto r = clitest::Run(&fake, row, clitest::ConnectWithoutLimit);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    // Only the rows that give an error text or a request list have it checked; the 404 and 409
    // rows are about the exit status alone. Standard output is compared for every row, so a
    // failing call must also print nothing there.
    if (!row.err.empty()) { EXPECT_EQ(r.err, row.err); }
    if (row.requests) { EXPECT_EQ(r.calls, *row.requests); }
  }
}

// An App connected to the fake with a limit long enough for the connect
// itself; the test then sets the limit it means.
struct connectedApp {
  // conn is declared last and so destroyed first, while the App is still there: the connection's
  // requestInvoker holds a plain pointer to it.
  App app;
  base::BufferWriter out, err;
  base::Result<server::lifecycle::Connection> conn;
  explicit connectedApp(clitest::Fake& fake) {
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<FakeWorld>();
    // Makes connect reach the fake's socket rather than a server of the machine running the test.
    world->env["JOV_SERVER"] = fake.SocketPath();
    app.World = world;
    app.RequestTimeout = std::chrono::seconds(60);
    // A failure is kept in conn, so a test has to assert conn before it uses the connection.
    conn = app.connect(base::Background());
  }
};

// Each request gets the whole limit: two answers that each take most of
// it both arrive.
TEST(RequestLimit, IsPerRequest) {
  clitest::Fake fake;
  fake.SetReplies({{"session.list", clitest::Reply(R"({"sessions":[]})", std::chrono::milliseconds(400))}});
  connectedApp c(fake);
  ASSERT_TRUE(c.conn) << c.conn.error().message();
  App& app = c.app;
  auto& conn = c.conn;
  // Two answers of 400 ms take 800 ms together. A limit of 700 ms shared by both would cut off the
  // second, while a limit for each leaves 300 ms to spare.
  app.RequestTimeout = std::chrono::milliseconds(700);
  std::vector<std::string> seen;
  app.beforeRequest = [&](std::string_view method, std::string_view args) {
    seen.push_back(std::string(method) + " " + std::string(args));
  };
  for (int i = 0; i < 2; ++i) {
    base::json::Raw raw;
    // Invoke returns an error, so false means that the call succeeded.
    EXPECT_FALSE(sdk::apiclient::Invoke(base::Background(), conn->Control->Api().invoker(), "session.list",
                                        base::json::Raw{R"({"n":1})"}, &raw));
  }
  // The hook sees both calls, though they are identical: neither was sent ahead, so each goes out
  // as its own request.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(session.list {"n":1})", R"(session.list {"n":1})"}));
  (void)conn->Close();
}

// A call sent ahead of its turn over a real connection: in its turn the
// same call waits for that answer instead of going out again, and sees
// what the call made then would have seen.
TEST(RequestAhead, TheCallInItsTurnTakesTheAnswer) {
  using std::chrono::milliseconds;
  const std::string notFound = R"(!{"code":"not_found","message":"no block has that ID","status":404})";
  struct aheadCase {
    std::string name;
    std::map<std::string, clitest::Reply> replies;
    std::string ahead;       // the arguments sent ahead, for session.list
    std::string inTurn;      // those of the call in its turn
    milliseconds limit;      // the request limit
    milliseconds before{0};  // the wait between the two
    std::string result;      // empty: the call fails with err and status
    std::string err;
    int status = 0;
    std::vector<std::string> sent;  // the arguments the server got, in order
  };
  // In the case about where the limit counts from, the answer comes 1500 ms after the send and the
  // turn comes after 1000 ms. The call then waits about 500 ms of its 1000 ms limit and succeeds;
  // a limit counted from the send would have run out before the answer came. In the last case the
  // fake never answers, so the 300 ms limit has to end the wait.
  const std::vector<aheadCase> cases = {
      {.name = "the same call is sent once",
       .replies = {{"session.list", R"({"sessions":[]})"}},
       .ahead = R"({"n":1})",
       .inTurn = R"({"n":1})",
       .limit = milliseconds(5000),
       .result = R"({"sessions":[]})",
       .sent = {R"({"n":1})"}},
      {.name = "other arguments go out in their turn",
       .replies = {{"session.list", R"({"sessions":[]})"}},
       .ahead = R"({"n":1})",
       .inTurn = R"({"n":2})",
       .limit = milliseconds(5000),
       .result = R"({"sessions":[]})",
       .sent = {R"({"n":1})", R"({"n":2})"}},
      {.name = "an error answer keeps its status",
       .replies = {{"session.list", notFound}},
       .ahead = R"({"n":1})",
       .inTurn = R"({"n":1})",
       .limit = milliseconds(5000),
       .err = "stream response \"control-1\" failed: no block has that ID (status=404 code=not_found)",
       .status = 3,
       .sent = {R"({"n":1})"}},
      {.name = "the limit counts from the turn, not from the send",
       .replies = {{"session.list", clitest::Reply(R"({"sessions":[]})", milliseconds(1500))}},
       .ahead = R"({"n":1})",
       .inTurn = R"({"n":1})",
       .limit = milliseconds(1000),
       .before = milliseconds(1000),
       .result = R"({"sessions":[]})",
       .sent = {R"({"n":1})"}},
      {.name = "no answer in its turn is a time-out of that request",
       .replies = {{"session.list", clitest::Reply("", milliseconds(0), true)}},
       .ahead = R"({"n":1})",
       .inTurn = R"({"n":1})",
       .limit = milliseconds(300),
       .err = "session.list request timed out after 300ms; increase --timeout: context deadline exceeded",
       .status = 1,
       .sent = {R"({"n":1})"}},
  };
  for (const aheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and connection for each case keep recorded calls and request numbers from
    // carrying over; one expected error names "control-1", the first request of its connection.
    clitest::Fake fake;
    fake.SetReplies(c.replies);
    connectedApp ca(fake);
    ASSERT_TRUE(ca.conn) << ca.conn.error().message();
    App& app = ca.app;
    auto& conn = ca.conn;
    app.RequestTimeout = c.limit;
    int hooked = 0;
    app.beforeRequest = [&](std::string_view, std::string_view) { ++hooked; };
    // SendAhead is not part of the Invoker interface, so the concrete type is needed. The same
    // object serves the call in its turn below.
    auto* invoker = dynamic_cast<requestInvoker*>(&conn->Control->Api().invoker());
    ASSERT_NE(invoker, nullptr);
    invoker->SendAhead(base::Background(), "session.list", c.ahead);
    std::this_thread::sleep_for(c.before);
    auto got = conn->Control->Api().invoker().InvokeRaw(base::Background(), "session.list", c.inTurn);
    if (c.result.empty()) {
      ASSERT_FALSE(got);
      // InvokeRaw returns the client library's full text, with request ID, status and code.
      // Shortening it is left to withoutReplyWrapping.
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_EQ(ExitStatus(got.error()), c.status);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.result);
    }
    // The App's hook runs once for each request that goes out.
    EXPECT_EQ(hooked, int(c.sent.size()));
    std::vector<std::string> sent;
    for (const clitest::Call& call : fake.Calls()) sent.push_back(call.args);
    // With other arguments in its turn the early call is not claimed, yet the server still got it
    // first, so both show up here in sending order.
    EXPECT_EQ(sent, c.sent);
    (void)conn->Close();
  }
}

// Needs no connection, since requestWithTimeout reads nothing from the App but RequestTimeout.
TEST(RequestLimit, LateFailureIsATimeoutAndInterruptIsNot) {
  App app;
  app.RequestTimeout = std::chrono::milliseconds(50);
  auto late = requestWithTimeout(app, base::Background(), "server stop request",
                                 [](const base::Context& ctx) -> base::Result<void> {
                                   // Waits out the 50 ms deadline and then fails for an unrelated
                                   // reason. The time-out must be what is reported, and
                                   // "connection reset" does not appear in the text.
                                   ctx.Done().Wait();
                                   return base::Unexpected(base::New("connection reset"));
                                 });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "server stop request timed out after 50ms; increase --timeout: context deadline exceeded");
  EXPECT_EQ(ExitStatus(late.error()), 1);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  app.RequestTimeout = std::chrono::seconds(10);
  auto stopped = requestWithTimeout(app, ctx, "deleting saved sessions", [&](const base::Context& c) -> base::Result<bool> {
    // Cancels the parent context from inside the call. The 10 second limit is far off, so the
    // error in c can only be the cancellation, which must pass through without time-out wording.
    cancel();
    return base::Unexpected(c.Err());
  });
  ASSERT_FALSE(stopped);
  // 130 is the shell convention for a program stopped by an interrupt: 128 plus signal number 2.
  EXPECT_EQ(ExitStatus(stopped.error()), 130);
  EXPECT_EQ(stopped.error().message().find("timed out"), std::string::npos);

  auto ok = requestWithTimeout(app, base::Background(), "x", [](const base::Context&) -> base::Result<int> { return 7; });
  EXPECT_EQ(*ok, 7);
}

// The fake never answers, so only the cancellation can end this request.
TEST(RequestLimit, InterruptDuringARequestIs130) {
  clitest::Fake fake;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper;
  auto r = clitest::Run(&fake,
                        {.args = {"__test", "call", "session.list"},
                         .replies = {{"session.list", clitest::Reply("", std::chrono::milliseconds(0), true)}},
                         .ctx = ctx},
                        [&, cancel = cancel](App& app) {
                          // Starting the stopper from the hook ties the cancellation to the
                          // request: it comes 100 ms after the hook ran, not at some point during
                          // the connect. The hook may run only once here, because assigning to a
                          // std::thread that is still joinable ends the process.
                          app.beforeRequest = [&, cancel](std::string_view, std::string_view) {
                            stopper = std::thread([cancel] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                              cancel();
                            });
                          };
                        });
  // The thread exists only if the hook ran. It has to be joined before the test returns, since
  // destroying a joinable std::thread calls std::terminate.
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "Error: interrupted\n");
}

TEST(TooOld, KeyTable) {
  struct tooOldCase {
    std::string key, code;
    bool tooOld;
  };
  // The negative rows pair a listed method with a code that only other rows list, such as
  // not_found for session.move, or use session.list, which has no row at all. A code must
  // therefore count only for its own method.
  const std::vector<tooOldCase> cases = {
      {"client.list", "method_not_found", true},   {"client.list", "not_found", true},
      {"client.keymap", "not_found", true},        {"session.move", "method_not_found", true},
      {"session.move", "not_found", false},        {"client.inspect", "method_not_found", true},
      {"client.perform", "method_not_found", true}, {"client.set_label", "method_not_found", true},
      {"client.set_label", "bad_request", false},  {"target.resolve client", "bad_request", true},
      {"target.resolve client", "method_not_found", true}, {"session.list", "method_not_found", false},
  };
  for (const auto& c : cases) {
    // Status 3 is what classifyRequestError gives a 404. tooOldError has to find the answer
    // beneath that wrapper and, on a match, put 4 in its place.
    base::Error in = withExitStatus(3, AnswerError(c.code, 404));
    base::Error out = tooOldError(in, "jov client list", c.key);
    SCOPED_TRACE(c.key + " " + c.code);
    if (c.tooOld) {
      EXPECT_EQ(out.message(), "this server is too old for jov client list; it needs Jov 0.1.0 or later");
      EXPECT_EQ(ExitStatus(out), 4);
    } else {
      // Comparing nodes shows that the very same error came back, not a copy with equal text.
      EXPECT_EQ(out.node(), in.node());
    }
  }
  // An error that is no server answer passes through even for a method that has a row.
  base::Error plain = base::New("connection lost");
  EXPECT_EQ(tooOldError(plain, "jov client list", "client.list").node(), plain.node());
}

TEST(TooLarge, KiBTexts) {
  struct largeCase {
    int64_t size, limit;
    std::string subject, want;
  };
  const std::string advice = "a server from Jov 0.1.0-preview.10 or later, which accepts 1024 KiB";
  // 70000 bytes are 68.4 KiB and read as 69; 2000000 bytes are 1953.1 KiB and read as 1954. A
  // limit of 65536 bytes brings the advice about a later server, while 1048576 bytes, already 1024
  // KiB, does not.
  const std::vector<largeCase> cases = {
      {70000, 65536, "", "the request is too large to send: it is 69 KiB, and the server accepts at most 64 KiB; use " + advice},
      {2000000, 1048576, "", "the request is too large to send: it is 1954 KiB, and the server accepts at most 1024 KiB"},
      {70000, 65536, "the arguments",
       "the arguments are too large to send: the request is 69 KiB, and the server accepts at most 64 KiB; pass less "
       "data, or use " + advice},
      {2000000, 1048576, "the arguments",
       "the arguments are too large to send: the request is 1954 KiB, and the server accepts at most 1024 KiB; pass "
       "less data"},
  };
  for (const auto& c : cases) {
    // The failure sits one level down, so it has to be found through the chain. The "session.run:
    // " prefix is not carried into the new wording.
    base::Error big = base::Errorf("session.run: {}",
                                   base::Error(base::MakeError<sdk::apiclient::RequestTooLargeError>(c.size, c.limit)));
    base::Error out = requestTooLarge(big, c.subject);
    EXPECT_EQ(out.message(), c.want);
    EXPECT_EQ(ExitStatus(out), 1);
    // The original failure remains reachable as the cause of the worded one.
    EXPECT_NE(base::As<sdk::apiclient::RequestTooLargeError>(out), nullptr);
    EXPECT_EQ(requestTooLarge(out, "").node(), out.node()) << "worded once";
  }
  base::Error other = base::New("x");
  EXPECT_EQ(requestTooLarge(other, "").node(), other.node());
}

TEST(TooLarge, RenderedAndKeptWhenAlreadyWorded) {
  App app;
  base::BufferWriter err;
  app.Stderr = &err;
  app.World = std::make_shared<FakeWorld>();
  base::Error big = base::MakeError<sdk::apiclient::RequestTooLargeError>(2000000, 1048576);
  // RenderError is given the bare library error and has to word it itself, without a subject.
  app.RenderError(withExitStatus(1, big));
  EXPECT_EQ(err.str(),
            "Error: the request is too large to send: it is 1954 KiB, and the server accepts at most 1024 KiB\n");
  base::BufferWriter err2;
  app.Stderr = &err2;
  // This error already names its subject. Rendering must keep that text and not replace it with
  // the general one.
  app.RenderError(requestTooLarge(big, "the arguments"));
  EXPECT_EQ(err2.str(),
            "Error: the arguments are too large to send: the request is 1954 KiB, and the server accepts at most 1024 "
            "KiB; pass less data\n");
}

}  // namespace
}  // namespace internal::cli
