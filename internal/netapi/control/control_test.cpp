/*
 * Checks the server side of a control connection from its parts to the whole: first the decoder,
 * the envelope checks and the error mappings as plain calls, then the in-flight table, then
 * complete connections with a raw client at the other end. A connection test fills ServeOptions
 * with a scripted handler and hooks, starts a TestServer, goes through upgrade and hello,
 * exchanges frames, and waits for the error that ended ServeConn. Handlers and event sources run
 * on other threads than the test, so what they share with it sits behind signals, atomics or a
 * mutex. The fixed-seed tests replay a random schedule and compare the server with a small model
 * of its rules.
 */
#include "internal/netapi/control/control.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <set>
#include <tuple>
#include <vector>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/sync/waitgroup.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/netapi/control/internal.h"
#include "internal/netapi/control/rawclient_test.h"
#include "internal/wsconn/native.h"
#include "sdk/block/api/errors.h"

namespace internal::netapi::control {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::TestServer;

// The payload comes back as the raw text of its JSON value, so an absent payload ("") and an
// explicit null ("null") stay distinguishable. For a repeated key the last one wins: ids 1 and 2
// give "2". A null type or id decodes as an empty string and is left for checkEnvelope to reject,
// while a number there is a decoding error.
TEST(DecodeRequest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, id, method, payload;
  };
  // The rows with an escape inside a string or a repeated key must give what a general JSON reader
  // gives, whichever way through decodeRequest they take. Unknown members such as "other" are
  // skipped without an error.
  const Case cases[] = {
      {R"({"type":"request","id":"1","method":"m"})", true, "request", "1", "m", ""},
      {R"({"type":"request","id":"1","method":"m","payload":null})", true, "request", "1", "m", "null"},
      {R"({"type":"request","id":"1","id":"2","method":"m"})", true, "request", "2", "m", ""},
      {R"({"type":"requ\u0065st","id":"1","method":"m"})", true, "request", "1", "m", ""},
      {R"({"type":"request","id":"a\"b","method":"m","payload":{"x":[1,2]}})", true, "request", "a\"b", "m",
       R"({"x":[1,2]})"},
      {R"({"type":null,"id":null,"method":"m","other":{}})", true, "", "", "m", ""},
      {R"({"type":"request","id":7,"method":"m"})", false, "", "", "", ""},
      {R"([1])", false, "", "", "", ""},
      {R"({"type":"request")", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeRequest(c.text);
    ASSERT_EQ(bool(got), c.ok);
    // A refused text leaves no request to look at, so the field comparisons below would
    // dereference an error result.
    if (!c.ok) continue;
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->Method, c.method);
    EXPECT_EQ(got->Payload, c.payload);
  }
}

// Each row repairs one more field than the row before, so the message shows which check ran first.
// With type "event" and both id and method empty, the complaint is about the type; with the type
// right, it moves to the id, then to the method.
TEST(Envelope, ChecksInOrder) {
  struct Case {
    std::string type, id, method, want;
  };
  const Case cases[] = {
      {"", "", "", "control message type is required"},
      {"event", "", "", "control message type must be request"},
      {"request", "", "", "control request id is required"},
      {"request", "1", "", "control request method is required"},
      {"request", "1", "m", ""},
  };
  for (const auto& c : cases) {
    base::Error err = checkEnvelope(c.type, c.id, c.method);
    // An empty want stands for no error at all, which is why a missing error is mapped to an empty
    // string before the comparison.
    EXPECT_EQ(err ? err.message() : "", c.want);
    if (err) {
      // The close frame is chosen from the error itself, so a failed check must carry its status
      // and reason as a CloseStatusError. The assertion stops here because the next two lines
      // dereference the pointer.
      auto* p = base::As<CloseStatusError>(err);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->WebSocketCloseStatus(), 1002);
      EXPECT_EQ(p->WebSocketCloseReason(), "protocol error");
    }
  }
}

// A target with one integer field, enough to make the JSON decoder produce both of its error
// kinds: the text x is no JSON at all, while a string in "a" is valid JSON of the wrong type.
struct Rec {
  int a = 0;
  JOV_JSON_FIELDS(field(&Rec::a, "a"))
};

// The order of the checks decides the status, not the order of errors in the chain. The first row
// joins an invalid request (400) in front of a method not found (404) and still expects 404. The
// "not found" row puts text around the sentinel error, so matching must go through the wrapping;
// an error that matches nothing becomes 500.
TEST(StatusForError, FirstMatchWins) {
  namespace api = sdk::block::api;
  struct Case {
    const char* name;
    base::Error err;
    int want;
  };
  Rec r;
  // These two are real decoder errors rather than hand-made ones, so the mapping is tested against
  // what a handler gets when it decodes bad arguments.
  base::Error syntax = base::json::Unmarshal("x", r);
  base::Error type = base::json::Unmarshal(R"({"a":"s"})", r);
  const Case cases[] = {
      {"method not found before invalid request", base::Join(NewInvalidRequestError({}), base::MakeError<MethodNotFoundError>("m")), 404},
      {"local method", base::MakeError<LocalMethodError>("server.stop"), 403},
      {"invalid request", NewInvalidRequestError(base::New("x")), 400},
      {"invalid input", api::ErrInvalidInput, 400},
      {"not found", base::Errorf("w: {}", api::ErrNotFound), 404},
      {"too large", api::ErrTooLarge, 413},
      {"conflict", api::ErrConflict, 409},
      {"syntax", syntax, 400},
      {"type", type, 400},
      {"unexpected end", base::json::ErrUnexpectedEnd, 400},
      {"other", base::New("boom"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusForError(c.err), c.want) << c.name;
}

// A code carried in the error chain beats the one derived from the status: 403 with a refused code
// gives "refused", but 403 around a plain error has nothing to derive from and gives "internal".
// In the same way 404 alone is "not_found", and 404 with a MethodNotFoundError is
// "method_not_found".
TEST(ErrorForStatus, CodesComeFromTheChainThenTheStatus) {
  base::Error refused = NewCodeError(sdk::apitypes::ErrorCodeRefused, base::New("no"));
  auto a = errorForStatus(403, refused);
  EXPECT_EQ(a.Code.String(), "refused");
  EXPECT_EQ(a.Status, 403);
  auto b = errorForStatus(403, base::New("no"));
  EXPECT_EQ(b.Code.String(), "internal");
  EXPECT_EQ(errorForStatus(500, base::New("x")).Code.String(), "internal");
  EXPECT_EQ(errorForStatus(404, base::New("x")).Code.String(), "not_found");
  EXPECT_EQ(errorForStatus(504, base::New("x")).Code.String(), "timeout");
  EXPECT_EQ(errorForStatus(404, base::MakeError<MethodNotFoundError>("m")).Code.String(), "method_not_found");
}

TEST(CloseErrors, ReasonsTextsAndLoss) {
  // The cut to 123 bytes must not split a UTF-8 character. With two-byte characters 61 of them
  // fill 122 bytes and the 62nd would end at 124, so the expected size is 122; the single-byte
  // reasons below use the full 123. The error's own message keeps the uncut reason, since the
  // limit belongs to the close frame.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";  // 200 bytes
  RefusedError r(two_byte);
  EXPECT_EQ(r.WebSocketCloseReason().size(), 122u);
  EXPECT_EQ(RefusedError("short").WebSocketCloseReason(), "short");
  EXPECT_EQ(RefusedError(std::string(123, 'x')).WebSocketCloseReason().size(), 123u);
  EXPECT_EQ(RefusedError(std::string(300, 'x')).WebSocketCloseReason().size(), 123u);
  EXPECT_EQ(r.message(), "refusing control client: " + two_byte);

  // The names in the message are dug out of the event's payload, two levels deep for a block event
  // inside a session event. When the payload is no object, as with [1], the description is left
  // out and just the sizes remain. The limit printed is kMaxMessageBytes, 1 << 20 = 1048576.
  base::Error big = newEventTooLargeError(
      2000000,
      R"({"type":"session_event","payload":{"session_id":"s1","event":{"type":"block_event","payload":{"block_id":"b1","creator_name":"terminal","name":"output"}}}})");
  EXPECT_EQ(big.message(),
            "control event \"session_event/block_event\" (terminal output, block b1, session s1) frame is 2000000 "
            "bytes, limit is 1048576");
  EXPECT_EQ(newEventTooLargeError(5, "[1]").message(), "control event frame is 5 bytes, limit is 1048576");

  // Being lost decides whether the client's stream stays for a reconnect. A protocol error, a
  // close frame from the client, a cancellation and no error at all are deliberate ends and give
  // false. A silent peer, an idle hang-up, a deadline and an unrecognized transport error give
  // true.
  base::Error lost = base::MakeError<PeerLostError>(base::New("keepalive: x"));
  EXPECT_EQ(lost.message(), "control connection: keepalive: x");
  EXPECT_TRUE(IsConnectionLost(lost));
  EXPECT_FALSE(IsConnectionLost({}));
  EXPECT_FALSE(IsConnectionLost(base::MakeError<ProtocolError>("p")));
  EXPECT_FALSE(IsConnectionLost(base::MakeError<wsconn::CloseError>(1000, "")));
  EXPECT_FALSE(IsConnectionLost(base::ErrCanceled));
  EXPECT_TRUE(IsConnectionLost(base::MakeError<IdleHangupError>(base::New("EOF"))));
  EXPECT_TRUE(IsConnectionLost(base::ErrDeadlineExceeded));
  EXPECT_TRUE(IsConnectionLost(base::New("connection reset by peer")));

  // An event source error closes with 1008 and a fixed reason, so the text of an ordinary cause
  // stays out of the close frame. When the cause chooses a close frame itself, its reason is
  // passed on, here "why".
  base::Error src = base::MakeError<EventSourceError>(base::New("gone"));
  EXPECT_EQ(base::As<CloseStatusError>(src)->WebSocketCloseStatus(), 1008);
  EXPECT_EQ(base::As<CloseStatusError>(src)->WebSocketCloseReason(), "event source failed");
  base::Error src2 = base::MakeError<EventSourceError>(base::MakeError<RefusedError>("why"));
  EXPECT_EQ(base::As<EventSourceError>(src2)->WebSocketCloseReason(), "why");
}

// The in-flight table against a model of its counts.
TEST(Inflight, LimitsWaitsAndTheDoubledEnd) {
  // The limits are two requests and 1000 bytes. The first request brings 5000 bytes and still
  // leaves room, because the byte limit is ignored while fewer than two requests count.
  inflightRequests t(2, 1000);
  EXPECT_TRUE(t.reserve("a", 5000, true).admitted);
  EXPECT_TRUE(t.hasRoom());  // one request may exceed the byte limit alone
  // Reserving admits a request even when it goes over a limit; overLimit tells the caller to wait
  // for room before it takes the next one. Here the count is 2, which is allowed, but with two
  // requests the byte limit applies again and 5010 is more than 1000.
  auto b = t.reserve("b", 10, true);
  EXPECT_TRUE(b.admitted);
  EXPECT_TRUE(b.overLimit);
  // A refused duplicate must leave the first holder of the id untouched: the count checked below
  // is still 2, from a and b.
  EXPECT_FALSE(t.reserve("a", 1, true).admitted);
  EXPECT_TRUE(t.reserve("o", 99, false).admitted);  // ordered: never counts
  EXPECT_FALSE(t.StartWait("o"));
  EXPECT_EQ(t.count(), 2);

  // Stepping out takes both the request's place and its bytes out of the totals: the count goes
  // from 2 to 1 and the bytes from 5010 to 10. The id stays in the table, so it cannot be reused
  // during the wait.
  EXPECT_TRUE(t.StartWait("a"));
  EXPECT_EQ(t.count(), 1);
  EXPECT_EQ(t.bytes(), 10);
  t.EndWait("a");
  t.EndWait("a");  // a second end must not count it twice
  EXPECT_EQ(t.count(), 2);
  EXPECT_EQ(t.bytes(), 10);  // the bytes it held before the wait stay out
  // A held response is added to a counted request's bytes, 10 + 20000 = 20010. The same call for o
  // changes nothing, because an ordered request is not counted.
  t.holdResponse("b", 20000);
  t.holdResponse("o", 20000);
  EXPECT_EQ(t.bytes(), 20010);
  // Releasing b takes back the 20010 bytes that have gathered on it since its admission, and a has
  // none left to give back. Releasing an id that is not in the table must not drive the totals
  // below zero.
  t.release("b");
  t.release("a");
  t.release("zzz");
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.bytes(), 0);
  // Zero totals do not mean an empty table: o is uncounted but still in flight. The choice to run
  // a quick request on the reader depends on this difference.
  EXPECT_FALSE(t.empty());
  t.release("o");
  EXPECT_TRUE(t.empty());
}

// With a limit of one, two reservations leave no room and the waiter has to block. Releasing a
// brings the count to 1, which is within the limit, and must wake it. The false in the result
// means there is room, as opposed to the end of the connection.
TEST(Inflight, WaitForRoomWakesOnRelease) {
  auto t = std::make_shared<inflightRequests>(1, 1 << 20);
  t->reserve("a", 1, true);
  t->reserve("b", 1, true);
  base::Chan<base::Error> errq(3);
  base::Signal done;
  std::pair<bool, base::Error> got;
  base::Go([&] {
    got = t->waitForRoom(base::Background(), errq);
    done.Close();
  });
  // A short real wait shows that the call is blocking; it could otherwise have returned before the
  // release. The result is read after done is closed, which orders it behind the other task's
  // write.
  EXPECT_FALSE(done.WaitFor(20ms));
  t->release("a");
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(got.first);
}

// ---------------------------------------------------------------- over a socket pair

class Echo final : public Handler {
 public:
  // The behaviour is a plain function, so a test can swap it without a class of its own. Unordered
  // requests may call it from several threads at once, so whatever it captures must bear that.
  std::function<base::Result<Output>(const base::Context&, const Request&)> fn;
  base::Result<Output> ServeAPI(const base::Context& ctx, const Request& req) const override { return fn(ctx, req); }
};

// A handler driven by the method name: "fail" returns an error, "big" and "big_written" make a
// JSON string of as many characters as the arguments say, "written" gives back its arguments as
// writer output, and other methods echo theirs, with {} when there are none. The size must be sent
// as a bare number, since stoi reads the raw argument text.
std::shared_ptr<Echo> echoAPI() {
  auto e = std::make_shared<Echo>();
  e->fn = [](const base::Context&, const Request& req) -> base::Result<Output> {
    if (req.Method == "fail") return base::Unexpected(base::New("boom"));
    if (req.Method == "big" || req.Method == "big_written") {
      // The two quotes are added to the requested length, so an argument of 100 gives a payload of
      // 102 bytes. Tests that aim at an exact message size have to allow for them.
      std::string text = "\"" + std::string(size_t(std::stoi(req.Args)), 'x') + "\"";
      return req.Method == "big" ? Output::Raw(std::move(text)) : Output::Written(std::move(text));
    }
    // As if the writer had made the arguments.
    if (req.Method == "written") return Output::Written(req.Args);
    return Output::Raw(req.Args.empty() ? "{}" : req.Args);
  };
  return e;
}

// Id and method go in unescaped, so they must not contain quotes or backslashes. The payload is
// inserted as JSON text, and an empty one leaves the member out, which the server tells apart from
// null.
std::string requestText(std::string id, std::string method, std::string payload = "") {
  std::string s = R"({"type":"request","id":")" + id + R"(","method":")" + method + "\"";
  if (!payload.empty()) s += R"(,"payload":)" + payload;
  return s + "}";
}

TEST(ServeConn, RequestResponseAndErrors) {
  ServeOptions o;
  o.api = echoAPI();
  // Responses carry the last event sequence as the source reports it when they are made. Tests
  // that leave this hook unset see "seq":0 instead.
  o.lastEventSequence = [] { return uint64_t(7); };
  auto t = TestServer::Start(o);
  std::string welcome = t->Hello();
  EXPECT_EQ(welcome, R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":1048576}})");
  t->client->Text(requestText("1", "echo", R"({"a":1})"));
  EXPECT_EQ(t->client->ReadMessage().payload, R"({"type":"response","id":"1","seq":7,"payload":{"a":1}})");
  t->client->Text(requestText("2", "fail"));
  EXPECT_EQ(t->client->ReadMessage().payload,
            R"({"type":"response","id":"2","seq":7,"error":{"code":"internal","message":"boom","status":500}})");
  // Ignored after the welcome.
  t->client->Text(R"({"type":"pong"})");
  t->client->Text(R"({"type":"hello"})");
  t->client->Text(requestText("3", "echo"));
  EXPECT_EQ(t->client->ReadMessage().payload, R"({"type":"response","id":"3","seq":7,"payload":{}})");
  // Raw text from elsewhere is checked, compacted and escaped; the writer's
  // own goes in as it is.
  t->client->Text(requestText("4", "echo", R"({ "a" : "<&>" })"));
  EXPECT_EQ(t->client->ReadMessage().payload,
            R"({"type":"response","id":"4","seq":7,"payload":{"a":"\u003c\u0026\u003e"}})");
  t->client->Text(requestText("5", "written", R"({"a":"\u003c\n","b":[1,null]})"));
  EXPECT_EQ(t->client->ReadMessage().payload,
            R"({"type":"response","id":"5","seq":7,"payload":{"a":"\u003c\n","b":[1,null]}})");
  // Opcode 8 is a close frame, and its payload is the status in network byte order: 0x03e8 = 3 *
  // 256 + 232 = 1000. The explicit length fixes the payload at those two bytes.
  t->client->Send(8, std::string("\x03\xe8", 2));
  Frame close = t->client->ReadClose();
  EXPECT_EQ(close.opcode, 8);
  base::Error end = t->Wait();
  ASSERT_NE(base::As<wsconn::CloseError>(end), nullptr) << end.message();
  EXPECT_EQ(base::As<wsconn::CloseError>(end)->Status, 1000);
  // The client said goodbye with a close frame, so the end is an orderly one and its stream need
  // not wait for a reconnect.
  EXPECT_FALSE(IsConnectionLost(end));
}

// Right after an answer, the connection's next request may go to the task
// that served the last one; a request there that blocks must hold back
// neither the requests after it nor its own answer.
TEST(ServeConn, BlockingRequestAfterAnAnswerHoldsBackNoOther) {
  // Whether a request really lands on the task that served the last one depends on timing, so the
  // sequence is repeated to give that path several chances.
  constexpr int kRounds = 20;
  // One signal per round, all created up front: the vector does not grow, so the handler and the
  // test may reach into it from different threads without a lock.
  auto releases = std::make_shared<std::vector<base::Signal>>(kRounds);
  auto api = std::make_shared<Echo>();
  api->fn = [releases](const base::Context&, const Request& req) -> base::Result<Output> {
    // The argument of a held request is its round number, used both as the index of the signal and
    // as the payload that is echoed back.
    if (req.Method == "hold") (*releases)[size_t(std::stoi(req.Args))].Wait();
    return Output::Raw(req.Args.empty() ? "{}" : req.Args);
  };
  ServeOptions o;
  o.api = api;
  auto t = TestServer::Start(o);
  t->Hello();
  auto answer = [](const std::string& id, const std::string& payload) {
    return R"({"type":"response","id":")" + id + R"(","seq":0,"payload":)" + payload + "}";
  };
  for (int round = 0; round < kRounds; ++round) {
    std::string n = std::to_string(round);
    t->client->Text(requestText("a" + n, "echo"));
    EXPECT_EQ(t->client->ReadMessage().payload, answer("a" + n, "{}"));
    // The answer to a has just arrived, so h may be taken up by the task that wrote it. The answer
    // to b must then come while h is still blocked; its signal is closed only after b has been
    // read. If b were queued behind h, the read below would get nothing.
    t->client->Text(requestText("h" + n, "hold", n));
    t->client->Text(requestText("b" + n, "echo"));
    EXPECT_EQ(t->client->ReadMessage().payload, answer("b" + n, "{}"));
    (*releases)[size_t(round)].Close();
    EXPECT_EQ(t->client->ReadMessage().payload, answer("h" + n, n));
  }
  t->client->Send(8, std::string("\x03\xe8", 2));
  EXPECT_EQ(t->client->ReadClose().opcode, 8);
  (void)t->Wait();
}

// The limit applies to the whole message, envelope included. A string of 1 MiB minus the envelope
// fills it exactly and goes through; one character more turns the answer into a 413 error for that
// request while the connection goes on. Both output kinds are tried, since one is copied in as it
// is and the other is checked first.
TEST(ServeConn, ResponseSizeLimit) {
  ServeOptions o;
  o.api = echoAPI();
  auto t = TestServer::Start(o);
  t->Hello();
  // {"type":"response","id":"1","seq":0,"payload":"xx..."} is 46 bytes plus the string.
  const int overhead = int(std::string(R"({"type":"response","id":"1","seq":0,"payload":""})").size());
  for (std::string method : {"big", "big_written"}) {
    t->client->Text(requestText("1", method, std::to_string((1 << 20) - overhead)));
    Frame f = t->client->ReadMessage();
    EXPECT_EQ(f.payload.size(), size_t(1 << 20)) << method;
    // The envelope template ends with the closing quote and brace of an empty payload. Leaving out
    // those two bytes compares everything up to the opening quote of the string.
    EXPECT_EQ(f.payload.substr(0, overhead - 2), R"({"type":"response","id":"1","seq":0,"payload":")") << method;
    t->client->Text(requestText("1", method, std::to_string((1 << 20) - overhead + 1)));
    EXPECT_EQ(t->client->ReadMessage().payload,
              R"({"type":"response","id":"1","seq":0,"error":{"code":"too_large","message":"control response exceeds 1048576 bytes","status":413}})")
        << method;
  }
  // The socket ends without a close frame while no request is pending, which is the idle hang-up.
  // It also counts as a lost connection, so the client may come back to its stream.
  t->client->Drop();
  base::Error end = t->Wait();
  EXPECT_TRUE(IsConnectionLost(end)) << end.message();
  EXPECT_TRUE(IsIdleHangup(end)) << end.message();
}

// One way to end a connection: setup adjusts the options before the server starts, act plays the
// client's part, and the remaining members say what the client and the caller of ServeConn must
// see. The messages are matched by prefix so that a decoder's exact wording is not pinned down.
struct CloseCase {
  const char* name;
  std::function<void(TestServer&)> act;
  int status;
  std::string reason;  // prefix
  std::string text;    // prefix of ServeConn's error
  std::function<void(ServeOptions&)> setup = nullptr;
  std::vector<std::string> server_protocols = {"jov.control.v1"};
};

TEST(ServeConn, CloseTable) {
  // Wraps an action so that it starts on a connection that has finished its hello. The rows that
  // fail before the welcome cannot use it, because Hello also reads the welcome.
  auto after_welcome = [](std::function<void(TestServer&)> f) {
    return [f](TestServer& t) {
      t.Hello();
      f(t);
    };
  };
  // The event's string alone fills the limit, so the quotes and the event envelope push the
  // message over it.
  std::string big_event(1 << 20, 'e');
  // A request that runs until the connection ends, and its ID sent again.
  auto sameIDTwice = after_welcome([](TestServer& t) {
    t.client->Text(requestText("1", "block"));
    t.client->Text(requestText("1", "block"));
  });
  // The first request has to be in flight still when its id comes again; an echo would have been
  // answered and its id freed. Waiting on the connection's context lets the handler return once
  // the duplicate has ended the connection.
  auto blockUntilEnd = [](ServeOptions& o) {
    auto e = std::make_shared<Echo>();
    e->fn = [](const base::Context& ctx, const Request&) -> base::Result<Output> {
      ctx.Done().Wait();
      return Output::Raw("{}");
    };
    o.api = e;
  };
  // The status tells the kinds of failure apart: 1002 for a broken protocol, 1003 for a binary
  // message, 1007 for bad UTF-8, 1009 for size and 1008 for a refusal or a failed source. In the
  // first row the server also offers "other", so the upgrade can succeed with it and ServeConn is
  // what refuses. The refused row gives a reason of 300 characters and expects 123 of them in the
  // close frame.
  const CloseCase cases[] = {
      {"subprotocol", [](TestServer& t) { t.client->Upgrade("other"); }, 1002, "protocol error",
       "control subprotocol jov.control.v1 is required", nullptr, {"jov.control.v1", "other"}},
      {"undecodable hello",
       [](TestServer& t) {
         t.client->Upgrade("jov.control.v1");
         t.client->Text("{");
       },
       1002, "protocol error", "decoding control hello: "},
      {"request first",
       [](TestServer& t) {
         t.client->Upgrade("jov.control.v1");
         t.client->Text(requestText("1", "m"));
       },
       1002, "protocol error", "control hello must be the first client frame"},
      {"refused",
       [](TestServer& t) {
         t.client->Upgrade("jov.control.v1");
         t.client->Text(R"({"type":"hello"})");
       },
       1008, std::string(123, 'r'), "choosing control client: refusing control client: rrr",
       [](ServeOptions& o) {
         o.hello = [](const base::Context&, const sdk::apitypes::ControlHello&, sdk::apitypes::ControlWelcome&) {
           return base::MakeError<RefusedError>(std::string(300, 'r'));
         };
       }},
      {"binary", after_welcome([](TestServer& t) { t.client->Send(2, "abc"); }), 1003, "protocol error",
       "control accepts only text messages"},
      {"bad utf-8", after_welcome([](TestServer& t) { t.client->Text("{\"type\":\"\xff\"}"); }), 1007, "protocol error",
       "control text message is not valid UTF-8"},
      {"1 MiB + 1", after_welcome([](TestServer& t) { t.client->Text(std::string((1 << 20) + 1, ' ')); }), 1009,
       "read limited at 1048576 bytes", "read limited at 1048576 bytes"},
      {"numeric id", after_welcome([](TestServer& t) { t.client->Text(R"({"type":"request","id":7,"method":"m"})"); }),
       1002, "protocol error", "decoding control request: "},
      {"no type", after_welcome([](TestServer& t) { t.client->Text(R"({"id":"1","method":"m"})"); }), 1002,
       "protocol error", "control message type is required"},
      {"reused id", sameIDTwice, 1002, "protocol error", "control request id \"1\" is already in flight",
       blockUntilEnd},
      {"reused id of an ordered request", sameIDTwice, 1002, "protocol error",
       "control request id \"1\" is already in flight",
       [&](ServeOptions& o) {
         // Ordered requests are left out of the in-flight count but still occupy their ids, so the
         // duplicate must be found on this lane as well.
         blockUntilEnd(o);
         o.ordered = [](std::string_view) { return true; };
       }},
      {"event over the limit", [](TestServer& t) { t.Hello(); }, 1009, "event exceeds message limit",
       "control event frame is",
       [big_event](ServeOptions& o) {
         // The source returns the error it got from send. That error brings its own status 1009,
         // which must survive the wrapping into an event source error. The payload is a string
         // rather than an object, hence the short message without an event name.
         o.subscribeEvents = [big_event](const base::Context&, const SendFunc& send) {
           return base::Result<std::function<base::Error()>>([big_event, send] {
             return send(1, "\"" + big_event + "\"");
           });
         };
       }},
      {"event source failed", [](TestServer& t) { t.Hello(); }, 1008, "event source failed", "subscription lost",
       [](ServeOptions& o) {
         o.subscribeEvents = [](const base::Context&, const SendFunc&) {
           return base::Result<std::function<base::Error()>>([] { return base::New("subscription lost"); });
         };
       }},
      {"subscription refused",
       [](TestServer& t) {
         t.client->Upgrade("jov.control.v1");
         t.client->Text(R"({"type":"hello"})");
       },
       1008, "event source failed", "no stream",
       [](ServeOptions& o) {
         // Subscribing happens before the welcome is written, so a refusal here closes the
         // connection with no welcome sent. That is why this row's client sends its hello by hand
         // instead of calling Hello.
         o.subscribeEvents = [](const base::Context&, const SendFunc&) -> base::Result<std::function<base::Error()>> {
           return base::Unexpected(base::New("no stream"));
         };
       }},
      {"subscribed source failed", [](TestServer& t) { t.Hello(); }, 1008, "event source failed", "subscription lost",
       [](ServeOptions& o) {
         o.subscribeEvents = [](const base::Context&, const SendFunc&) -> base::Result<std::function<base::Error()>> {
           return std::function<base::Error()>([] { return base::New("subscription lost"); });
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.api = echoAPI();
    if (c.setup) c.setup(o);
    auto t = TestServer::Start(o, c.server_protocols);
    c.act(*t);
    Frame f = t->client->ReadClose();
    ASSERT_EQ(f.opcode, 8);
    EXPECT_EQ(f.closeCode(), c.status);
    // rfind with position 0 can match at the start alone, so comparing with 0 is a test for a
    // prefix.
    EXPECT_EQ(f.closeReason().rfind(c.reason, 0), 0u) << f.closeReason();
    base::Error end = t->Wait();
    EXPECT_EQ(end.message().rfind(c.text, 0), 0u) << end.message();
    // Each row is a deliberate close by the server, and none may be mistaken for a client that
    // vanished.
    EXPECT_FALSE(IsConnectionLost(end)) << end.message();
  }
}

TEST(ServeConn, EscapedRequestTypeIsStillARequest) {
  ServeOptions o;
  o.api = echoAPI();
  auto t = TestServer::Start(o);
  t->Hello();
  t->client->Text(R"({"type":"requ\u0065st","id":"9","method":"echo","payload":[1]})");
  EXPECT_EQ(t->client->ReadMessage().payload, R"({"type":"response","id":"9","seq":0,"payload":[1]})");
  t->cancel();
  (void)t->Wait();
}

// The size limit has to hold for the inflated message, not for the bytes on the wire: the
// compressed frame is far below 1 MiB, and its content is 64 times the limit. The server must stop
// inflating there and close with the same 1009 as for a plain oversized message.
TEST(ServeConn, DeflateBombStopsAtTheLimit) {
  ServeOptions o;
  o.api = echoAPI();
  auto t = TestServer::Start(o);
  std::string head = t->client->Upgrade("jov.control.v1", true);
  // Without the extension in the handshake's answer the compressed frame would fail for another
  // reason and prove nothing about the limit.
  ASSERT_NE(head.find("permessage-deflate"), std::string::npos) << head;
  t->client->Text(R"({"type":"hello"})");
  ASSERT_EQ(t->client->ReadMessage().opcode, 1);
  t->client->DeflatedText(std::string(64 << 20, ' '));  // 64 MiB in about 64 KiB
  Frame f = t->client->ReadClose();
  EXPECT_EQ(f.closeCode(), 1009);
  EXPECT_EQ(f.closeReason(), "read limited at 1048576 bytes");
  EXPECT_EQ(t->Wait().message(), "read limited at 1048576 bytes");
}

// The hello must be complete within kHelloTimeout, five seconds, however the bytes trickle in. The
// fake clock goes forward by 4 s and then 1 s; bytes that arrive in between must not start the
// time anew.
TEST(ServeConn, HelloDeadlineOnTheClock) {
  base::FakeClock clock;
  ServeOptions o;
  o.api = echoAPI();
  o.clock = &clock;
  auto t = TestServer::Start(o);
  t->client->Upgrade("jov.control.v1");
  // A hello dribbled in a byte at a time, never finished.
  std::string frame = testing::RawClient::Encode(1, R"({"type":"hello"})");
  t->client->WriteAll(frame.substr(0, 3));
  // The clock may move only after the server has armed its timer. An earlier Advance would be lost
  // on it, and the deadline would then lie beyond the five seconds the test goes through.
  ASSERT_TRUE(clock.BlockUntilFor(1, 5s));
  clock.Advance(4s);
  t->client->WriteAll(frame.substr(3, 2));
  // Real time is given to the server here to react to the partial frame; at four seconds on the
  // fake clock the connection must still be open.
  EXPECT_FALSE(t->done.WaitFor(20ms));
  clock.Advance(1s);
  Frame f = t->client->ReadClose();
  EXPECT_EQ(f.closeCode(), 1008);
  EXPECT_EQ(f.closeReason(), "protocol error");
  EXPECT_EQ(t->Wait().message(), "control hello deadline exceeded");
}

// With an interval of 1 s, a timeout of 1 s and three misses allowed, a silent client is given up
// after 1 + 3 * 1 = 4 seconds. The loop checks before each step that the connection is still open,
// the last time with three seconds gone.
TEST(ServeConn, KeepaliveTimeoutAtFourSeconds) {
  base::FakeClock clock;
  ServeOptions o;
  o.api = echoAPI();
  o.clock = &clock;
  o.keepalive = keepalive::Schedule{1s, 1s, 3};
  auto t = TestServer::Start(o);
  t->Hello();
  // The client never answers: it reads nothing until the end.
  for (int second = 1; second <= 4; ++second) {
    // Waiting for a timer on the clock shows that the server has dealt with the previous second
    // and armed the next one. Without it two steps could fall together and one timeout would be
    // missed.
    ASSERT_TRUE(clock.BlockUntilFor(1, 5s)) << second;
    EXPECT_FALSE(t->done.IsClosed()) << second;
    clock.Advance(1s);
  }
  Frame f = t->client->ReadClose();
  EXPECT_EQ(f.closeCode(), 1001);
  EXPECT_EQ(f.closeReason(), "keepalive timeout");
  base::Error end = t->Wait();
  EXPECT_EQ(end.message().rfind("control connection: keepalive: peer did not answer 3 pings in a row: ", 0), 0u)
      << end.message();
  // The server sent a close frame of its own, 1001, yet the connection counts as lost: the client
  // may be asleep or cut off, and its stream has to stay for a reconnect.
  EXPECT_TRUE(IsConnectionLost(end));
}

// For a resumed client the server needs proof that the welcome arrived before it confirms it. It
// sends a ping right after the welcome, and the pong, or a message if one comes first, triggers
// confirmWelcome. The request sent later must not trigger it a second time.
TEST(ServeConn, ResumedClientIsConfirmedByItsFirstPong) {
  std::atomic<int> confirms = 0;
  ServeOptions o;
  o.api = echoAPI();
  o.confirmWelcome = [&] { ++confirms; };
  o.hello = [](const base::Context&, const sdk::apitypes::ControlHello&, sdk::apitypes::ControlWelcome& w) {
    w.Client = sdk::apitypes::ControlWelcomeClient{};
    w.Client->Resumed = true;
    return base::Error();
  };
  auto t = TestServer::Start(o);
  t->Hello();
  Frame ping = t->client->Read();
  ASSERT_EQ(ping.opcode, 9);
  // Opcode 10 is a pong and has to carry the ping's payload back, which is how the server matches
  // the two.
  t->client->Send(10, ping.payload);
  // The pong is handled on another thread, so the counter is polled, for about a second at most. A
  // confirmation that does not come shows up as a failed comparison rather than a hang.
  for (int i = 0; i < 500 && confirms == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(confirms, 1);
  t->client->Text(requestText("1", "echo"));  // a message confirms too, but only once in all
  t->client->ReadMessage();
  EXPECT_EQ(confirms, 1);
  t->cancel();
  (void)t->Wait();
}

TEST(ServeConn, EventsWaitForTheSubscriptionAndFollowTheWelcome) {
  ServeOptions o;
  o.api = echoAPI();
  base::Signal release;
  // The outer function runs while the hello is being served and holds up the welcome until it
  // returns; the inner one then runs on a task of its own. Both get the same send, so the order of
  // events spans the two: 1 is queued during the subscription and 2 follows from the task.
  o.subscribeEvents = [&](const base::Context& ctx, const SendFunc& send) -> base::Result<std::function<base::Error()>> {
    (void)send(1, R"({"type":"a"})");  // sent while subscribing: queued behind the welcome
    release.Wait();
    return [ctx, send] {
      (void)send(2, R"({"type":"b"})");
      ctx.Done().Wait();
      return base::Error();
    };
  };
  auto t = TestServer::Start(o);
  t->client->Upgrade("jov.control.v1");
  t->client->Text(R"({"type":"hello"})");
  EXPECT_EQ(t->client->Read(100).opcode, -1);  // no welcome before the subscription
  release.Close();
  EXPECT_EQ(t->client->ReadMessage().payload.rfind(R"({"type":"welcome")", 0), 0u);
  EXPECT_EQ(t->client->ReadMessage().payload, R"({"type":"event","seq":1,"payload":{"type":"a"}})");
  EXPECT_EQ(t->client->ReadMessage().payload, R"({"type":"event","seq":2,"payload":{"type":"b"}})");
  t->cancel();
  (void)t->Wait();
}

// A source that subscribes at once does so before the welcome and before
// any request is served, even one that came right behind the hello; what it
// sends meanwhile waits behind the welcome, and its sending task follows.
TEST(ServeConn, EventsSubscribedAtOnceAreInPlaceBeforeTheFirstRequest) {
  ServeOptions o;
  auto api = std::make_shared<Echo>();
  std::atomic<bool> subscribed{false};
  // The handler reports whether the subscription was in place when it ran, so the answer itself
  // carries the proof. The request is sent without waiting for the welcome, which gives a server
  // that serves too early the chance to answer false.
  api->fn = [&](const base::Context&, const Request&) -> base::Result<Output> {
    return Output::Raw(subscribed.load() ? "true" : "false");
  };
  o.api = api;
  o.subscribeEvents = [&](const base::Context&, const SendFunc& send) -> base::Result<std::function<base::Error()>> {
    subscribed.store(true);
    (void)send(1, R"({"type":"a"})");
    return std::function<base::Error()>([send] {
      (void)send(2, R"({"type":"b"})");
      return base::Error();
    });
  };
  auto t = TestServer::Start(o);
  t->client->Upgrade("jov.control.v1");
  t->client->Text(R"({"type":"hello"})");
  t->client->Text(requestText("1", "m"));
  EXPECT_EQ(t->client->ReadMessage().payload.rfind(R"({"type":"welcome")", 0), 0u);
  // The response comes from a different task than the events, so its place among the three
  // messages is open. What is fixed is that all three arrive and that event 1 precedes event 2.
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) rest.push_back(t->client->ReadMessage().payload);
  // Gives a message's position, or 3 when it is missing. The comparisons below thus check presence
  // and order together: the second event below 3 and the first below the second means both came.
  auto at = [&](const std::string& m) { return std::find(rest.begin(), rest.end(), m) - rest.begin(); };
  const auto first = at(R"({"type":"event","seq":1,"payload":{"type":"a"}})");
  const auto second = at(R"({"type":"event","seq":2,"payload":{"type":"b"}})");
  EXPECT_LT(first, second);
  EXPECT_LT(second, 3);
  EXPECT_LT(at(R"({"type":"response","id":"1","seq":0,"payload":true})"), 3) << ::testing::PrintToString(rest);
  t->cancel();
  (void)t->Wait();
}

// A server handles one connection per client call: once one ends, nothing
// of it may stay (its buffers alone are tens of KiB).
TEST(ServeConn, AnEndedConnectionLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool drop, ordered;
  };
  // The ways to end differ in who lets go of the connection last: an orderly close, a socket that
  // just goes away, and an ordered request, whose executor holds on to the connection as well.
  for (const Case& c : {Case{"client closed", false, false}, Case{"client dropped the socket", true, false},
                        Case{"after an ordered request", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool drop = c.drop;
    ServeOptions o;
    o.api = echoAPI();
    if (c.ordered) o.ordered = [](std::string_view) { return true; };
    auto t = TestServer::Start(o);
    t->Hello();
    t->client->Text(requestText("1", "echo", R"({"a":1})"));
    EXPECT_EQ(t->client->ReadMessage().opcode, 1);
    if (drop) {
      t->client->Drop();
    } else {
      t->client->Send(8, std::string("\x03\xe8", 2));
      (void)t->client->ReadClose();
    }
    (void)t->Wait();
    bool gone = false;
    // Tasks of the connection may still be winding down when Wait returns, so the weak pointer is
    // given up to five seconds to expire. A reference cycle would keep it alive beyond that.
    for (int i = 0; i < 500 && !gone; i++) {
      gone = t->conn.expired();
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the connection, and the server that holds it, stayed";
  }
}

// After the connection ended, send reports the end rather than success,
// even while the outbound queue has room.
TEST(ServeConn, SendAfterTheEndFails) {
  auto result = std::make_shared<base::Error>();
  auto sent = std::make_shared<base::Signal>();
  ServeOptions o;
  o.api = echoAPI();
  // The source waits for the end on purpose and calls send afterwards. With an empty queue the
  // message would fit, so success would be easy to report by mistake; a source that loops until
  // send fails would then not stop.
  o.subscribeEvents = [result, sent](const base::Context& ctx, const SendFunc& send) {
    return base::Result<std::function<base::Error()>>([ctx, send, result, sent] {
      ctx.Done().Wait();
      *result = send(1, "{}");
      sent->Close();
      return base::Error();
    });
  };
  auto t = TestServer::Start(o);
  t->Hello();
  t->client->Drop();
  (void)t->Wait();
  // ServeConn's end does not show that the source's task has finished. The signal is closed after
  // the result was stored, so waiting for it makes the result ready to read.
  ASSERT_TRUE(sent->WaitFor(5s));
  EXPECT_TRUE(base::Is(*result, base::ErrCanceled)) << result->message();
}

// The hello fails to decode because of api_revision, while the token beside it is well formed. The
// message may say what went wrong after its prefix but must not repeat a member's value, since
// error texts travel further than the hello does.
TEST(ServeConn, HelloErrorNeverQuotesItsMembers) {
  ServeOptions o;
  o.api = echoAPI();
  auto t = TestServer::Start(o);
  t->client->Upgrade("jov.control.v1");
  const std::string token = "c2VjcmV0LXRva2VuLXZhbHVl";
  t->client->Text(R"({"type":"hello","reconnect_token":")" + token + R"(","api_revision":"x")");
  t->client->ReadClose();
  base::Error end = t->Wait();
  EXPECT_EQ(end.message().find(token), std::string::npos) << end.message();
  EXPECT_EQ(end.message().find("secret"), std::string::npos) << end.message();
  EXPECT_EQ(end.message().rfind("decoding control hello: ", 0), 0u) << end.message();
}

// ---------------------------------------------------------------- ordered lane

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so callers can go through it while handlers keep adding.
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return events;
  }
};

// Four ordered requests where the second gives up its turn and then waits. Requests 3 and 4 must
// run and answer during that wait, so the answers come as 1, 3, 4 and, once the signal is closed,
// 2. The starts keep the order of arrival, and OrderedAfter names the previous ordered request
// even when that one has not finished: 3 comes after 2.
TEST(ServeConn, OrderedRequestsRunOneAtATimeAndReleaseTheirTurn) {
  auto rec = std::make_shared<Recorder>();
  auto gate = std::make_shared<OrderedGate>();
  auto person = std::make_shared<base::Signal>();
  auto e = std::make_shared<Echo>();
  e->fn = [rec, person](const base::Context& ctx, const Request& req) -> base::Result<Output> {
    rec->add("start " + req.ID + " after " + OrderedAfter(ctx).value_or("-"));
    if (req.Method == "prompt") {
      // A turn can be given up once. The first call reports success and the second false, so a
      // handler that calls it twice does not let two successors in.
      EXPECT_TRUE(ReleaseOrderedTurn(ctx));
      EXPECT_FALSE(ReleaseOrderedTurn(ctx));
      person->Wait();
    } else {
      // The pause widens the window in which a request that started too early would put its entry
      // before this one's end.
      std::this_thread::sleep_for(5ms);
    }
    rec->add("end " + req.ID);
    return Output::Raw("{}");
  };
  ServeOptions o;
  o.api = e;
  o.ordered = [](std::string_view m) { return m != "free"; };
  o.orderedGate = [gate] { return gate; };
  auto t = TestServer::Start(o);
  t->Hello();
  t->client->Text(requestText("1", "key"));
  t->client->Text(requestText("2", "prompt"));
  t->client->Text(requestText("3", "key"));
  t->client->Text(requestText("4", "key"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto f = t->client->ReadMessage();
    ids.push_back(jsonscan::TopLevelString(f.payload, "id").value_or(std::to_string(f.opcode) + " " + f.payload));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4"}));
  person->Close();
  auto f = t->client->ReadMessage();
  EXPECT_EQ(jsonscan::TopLevelString(f.payload, "id").value_or(f.payload), "2");
  auto ev = rec->get();
  std::vector<std::string> starts;
  for (auto& s : ev) {
    if (s.rfind("start", 0) == 0) starts.push_back(s);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"start 1 after -", "start 2 after 1", "start 3 after 2",
                                              "start 4 after 3"}));
  // 1 ends before 2 starts.
  EXPECT_EQ(ev[0], "start 1 after -");
  // If request 2 had started while 1 was running, its start would stand at index 1 in place of
  // this end.
  EXPECT_EQ(ev[1], "end 1");
  // The executor frees the gate just after it handed the last response over.
  for (int i = 0; i < 500 && gate->Held(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(gate->Held());
  t->cancel();
  (void)t->Wait();
}

// A full lane holds back what came after it, ordered or not, until it
// has room; then everything runs in the order it came.
TEST(ServeConn, FullLaneHoldsBackTheRequestsBehindIt) {
  auto rec = std::make_shared<Recorder>();
  auto go = std::make_shared<base::Signal>();
  auto e = std::make_shared<Echo>();
  e->fn = [rec, go](const base::Context&, const Request& req) -> base::Result<Output> {
    rec->add("start " + req.ID);
    if (req.Method == "block") go->Wait();
    return Output::Raw("{}");
  };
  ServeOptions o;
  o.api = e;
  o.ordered = [](std::string_view m) { return m != "free"; };
  // A lane of one place makes the overflow easy to reach: request 1 has left the queue and runs, 2
  // takes the place, and 3 finds none. Request 4 is unordered and could run at once, but it must
  // not pass 3, which was read before it.
  o.orderedBuffer = 1;
  auto t = TestServer::Start(o);
  t->Hello();
  t->client->Text(requestText("1", "block"));  // runs and blocks
  t->client->Text(requestText("2", "key"));    // fills the lane
  t->client->Text(requestText("3", "key"));    // waits for room
  t->client->Text(requestText("4", "free"));   // behind 3
  for (int i = 0; i < 500 && rec->get().empty(); ++i) std::this_thread::sleep_for(2ms);
  // Once the first start is recorded, a short wait gives a wrongly admitted request time to show
  // up in the list as well.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->get(), (std::vector<std::string>{"start 1"}));
  go->Close();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto f = t->client->ReadMessage();
    ids.push_back(jsonscan::TopLevelString(f.payload, "id").value_or(f.payload));
  }
  // Request 4 runs beside the lane once it is let in, so its answer may fall anywhere among the
  // last ones. The answers are therefore compared as a set, and the order is checked on the starts
  // of the lane's own requests.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  std::vector<std::string> ordered;
  for (const auto& s : rec->get()) {
    if (s != "start 4") ordered.push_back(s);
  }
  EXPECT_EQ(ordered, (std::vector<std::string>{"start 1", "start 2", "start 3"}));
  t->cancel();
  (void)t->Wait();
}

// With a limit of one in flight, requests 1 and 2 both block for good until the test lets them go.
// Request 3 can be answered first only if each of them gives back its place through StartWait. The
// guard is active because unordered requests are counted, and it counts the request again when it
// is destroyed.
TEST(ServeConn, StartWaitLetsAHeldBackRequestIn) {
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto go = std::make_shared<base::Signal>();
  auto e = std::make_shared<Echo>();
  e->fn = [entered, go](const base::Context&, const Request& req) -> base::Result<Output> {
    ++*entered;
    if (req.Method == "wait") {
      WaitGuard w = req.StartWait();
      EXPECT_TRUE(w.Active());
      go->Wait();
    }
    return Output::Raw("{}");
  };
  ServeOptions o;
  o.api = e;
  o.maxInFlight = 1;
  auto t = TestServer::Start(o);
  t->Hello();
  t->client->Text(requestText("1", "wait"));
  t->client->Text(requestText("2", "wait"));
  // The name "quick" means nothing to this server, as the quick hook is not set; the handler
  // simply returns at once for a method other than "wait".
  t->client->Text(requestText("3", "quick"));
  // 1 steps out, so 2 may start; 2 steps out, so 3 may start and answer.
  auto f = t->client->ReadMessage();
  EXPECT_EQ(jsonscan::TopLevelString(f.payload, "id").value_or(f.payload), "3");
  go->Close();
  t->client->ReadMessage();
  t->client->ReadMessage();
  EXPECT_EQ(*entered, 3);
  t->cancel();
  (void)t->Wait();
}

// ---------------------------------------------------------------- quick requests

// The thread of the process's WebSocket loop, which reads every connection.
std::thread::id loopThread() {
  // The loop has no accessor for its thread, so a posted function reports the thread it runs on.
  // The promise may live on this stack because get blocks until the value has been set.
  std::promise<std::thread::id> p;
  auto f = p.get_future();
  boost::asio::post(**wsconn::IOContext(), [&p] { p.set_value(std::this_thread::get_id()); });
  return f.get();
}

// A quick request runs on the reader's thread only while nothing else of
// its connection is in flight and nothing more was read with it;
// otherwise it goes to a task of its own, as any unordered request does,
// and answers while what came before it still holds. Once the connection
// is idle again, the reader runs it again.
TEST(ServeConn, QuickRequestRunsOnTheReaderOnlyWhileItsConnectionIsIdle) {
  struct Case {
    const char* name;
    const char* before;  // a request that holds until released; "" for none
    const char* method;  // of the request after it
    bool onReader;
    bool together = false;  // the request written in one piece with another after it
  };
  // Being idle is judged by the requests in the table, not by the in-flight count. The ordered
  // request and the one that stepped out to wait are both uncounted, and still a quick request
  // behind them must leave the reader. In the last row the connection is idle, but a second
  // message was read along with the first, and it must not wait for a handler on the reader.
  const Case cases[] = {
      {"an idle connection", "", "status", true},
      {"a method that is not quick", "", "echo", false},
      {"behind an unordered request", "hold", "status", false},
      {"behind an ordered request", "key", "status", false},
      {"behind a request that stepped out to wait", "wait", "status", false},
      {"sent together with the next", "", "status", false, true},
  };
  const std::thread::id loop = loopThread();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<base::Signal>();
    auto ranOn = std::make_shared<std::map<std::string, std::thread::id>>();  // by request id
    auto mu = std::make_shared<std::mutex>();
    auto e = std::make_shared<Echo>();
    e->fn = [release, ranOn, mu](const base::Context&, const Request& req) -> base::Result<Output> {
      if (req.Method == "wait") {
        WaitGuard w = req.StartWait();
        release->Wait();
      } else if (req.Method == "hold" || req.Method == "key") {
        release->Wait();
      } else {
        std::lock_guard l(*mu);
        (*ranOn)[req.ID] = std::this_thread::get_id();
      }
      return Output::Raw("{}");
    };
    ServeOptions o;
    o.api = e;
    o.ordered = [](std::string_view m) { return m == "key"; };
    o.quick = [](std::string_view m) { return m == "status"; };
    auto t = TestServer::Start(o);
    t->Hello();
    if (*c.before) t->client->Text(requestText("b", c.before));
    if (c.together) {
      // Both frames go out in one send so that the reader finds them in the same read. Two
      // separate writes could be read one by one, and the first would then rightly run on the
      // reader.
      const std::string both = testing::RawClient::Encode(1, requestText("q", c.method)) +
                               testing::RawClient::Encode(1, requestText("n", "echo"));
      ASSERT_EQ(::send(t->client->fd(), both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));
    } else {
      t->client->Text(requestText("q", c.method));
    }
    auto f = t->client->ReadMessage();
    std::string first = jsonscan::TopLevelString(f.payload, "id").value_or(f.payload);
    // Each of the two runs on a task of its own, so either answer may come first; the one for q
    // ends up in first in both cases.
    if (c.together && first == "n") {
      f = t->client->ReadMessage();
      first = jsonscan::TopLevelString(f.payload, "id").value_or(f.payload);
    } else if (c.together) {
      EXPECT_EQ(jsonscan::TopLevelString(t->client->ReadMessage().payload, "id").value_or(""), "n");
    }
    EXPECT_EQ(first, "q");
    // The release comes after the answer to q has been read, which proves that q did not wait for
    // the request before it.
    release->Close();
    bool againOnReader = false;
    if (*c.before) {
      f = t->client->ReadMessage();
      EXPECT_EQ(jsonscan::TopLevelString(f.payload, "id").value_or(f.payload), "b");
      // A task that answered may wait a moment for the next request, and
      // longer when it lost its core: the reader runs one that comes after.
      for (int i = 0; i < 100 && !againOnReader; ++i) {
        std::this_thread::sleep_for(20ms);
        // Each attempt takes a new id, so the thread recorded under it belongs to this attempt and
        // not to an earlier one. A single run on the reader is enough; the loop allows 100 tries.
        const std::string id = "again" + std::to_string(i);
        t->client->Text(requestText(id, c.method));
        f = t->client->ReadMessage();
        EXPECT_EQ(jsonscan::TopLevelString(f.payload, "id").value_or(f.payload), id);
        std::lock_guard l(*mu);
        againOnReader = ranOn->contains(id) && ranOn->at(id) == loop;
      }
    }
    {
      std::lock_guard l(*mu);
      // The entry must exist before it is read with at, which would throw and hide the actual
      // failure.
      ASSERT_TRUE(ranOn->contains("q"));
      EXPECT_EQ(ranOn->at("q") == loop, c.onReader);
      if (c.together) EXPECT_TRUE(ranOn->contains("n"));
      if (*c.before) EXPECT_TRUE(againOnReader) << "idle again, the reader runs it";
    }
    t->cancel();
    (void)t->Wait();
  }
}

// A client that sends its first messages right behind its hello, before
// the welcome came: the welcome still goes first, then what the messages
// ask for, each answered once, ordered requests in their order. A message
// that ends the connection ends it as it would after the welcome; where
// the reading refuses it with a close of its own, or it is the client's
// close, that close may overtake the welcome. A plain or quick request
// right behind the hello is started by the task that wrote the welcome;
// anything else goes the reader's way.
TEST(ServeConn, MessagesSentBehindTheHelloAreServedAfterTheWelcome) {
  struct Frames {
    std::vector<std::pair<int, std::string>> list;  // opcode and payload
    // Two ways to write a row's frames: plain strings become text messages with opcode 1, and
    // pairs bring their own opcode, for the binary message and the close frame.
    Frames(std::initializer_list<std::string> texts) {
      for (const auto& t : texts) list.emplace_back(1, t);
    }
    Frames(std::initializer_list<std::pair<int, std::string>> frames) : list(frames) {}
  };
  struct Case {
    const char* name;
    Frames frames;                  // sent in one write with the hello
    std::vector<std::string> want;  // the answers after the welcome; only those to ordered requests ("k...") in order
    int closeStatus = 0;            // the close frame's status after them, 0 for none
    std::string end = "";           // the start of ServeConn's error, with closeStatus
    bool onHelloTask = false;       // request "1" ran without the reader: on the task that wrote the welcome
    bool closeMayLead = false;      // the close may come without the welcome
  };
  auto answer = [](const std::string& id, const std::string& payload) {
    return R"({"type":"response","id":")" + id + R"(","seq":0,"payload":)" + payload + "}";
  };
  const std::string welcome = R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":1048576}})";
  const Case cases[] = {
      {"a plain request", {requestText("1", "echo", R"({"a":1})")}, {answer("1", R"({"a":1})")}, 0, "", true},
      {"two plain requests",
       {requestText("1", "echo", "1"), requestText("2", "echo", "2")},
       {answer("1", "1"), answer("2", "2")},
       0,
       "",
       true},
      {"a plain request, then ordered ones",
       {requestText("1", "echo", "1"), requestText("k1", "key", "1"), requestText("k2", "key", "2"),
        requestText("2", "echo", "2")},
       {answer("1", "1"), answer("k1", "1"), answer("k2", "2"), answer("2", "2")},
       0,
       "",
       true},
      {"ordered requests first",
       {requestText("k1", "key", "1"), requestText("1", "echo", "1"), requestText("k2", "key", "2")},
       {answer("k1", "1"), answer("1", "1"), answer("k2", "2")}},
      {"a failing request",
       {requestText("1", "fail")},
       {R"({"type":"response","id":"1","seq":0,"error":{"code":"internal","message":"boom","status":500}})"},
       0,
       "",
       true},
      {"a quick request", {requestText("1", "quick")}, {answer("1", "{}")}, 0, "", true},
      {"a message of another type, then a request", {R"({"type":"pong"})", requestText("2", "echo")}, {answer("2", "{}")}},
      {"a request without an id",
       {R"({"type":"request","method":"echo"})"},
       {},
       1002,
       "control request id is required"},
      {"text that is no request", {"{"}, {}, 1002, "decoding control request: "},
      {"a binary message", {{2, std::string("abc")}}, {}, 1003, "control accepts only text messages"},
      {"text that is not UTF-8",
       {"{\"type\":\"\xff\"}"},
       {},
       1007,
       "control text message is not valid UTF-8",
       false,
       true},
      {"a message over the limit",
       {std::string((1 << 20) + 1, ' ')},
       {},
       1009,
       "read limited at 1048576 bytes",
       false,
       true},
      {"the client's close", {{8, std::string("\x03\xe8", 2)}}, {}, 1000, "websocket closed: status 1000", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook holds the connection's strand, and so its reader, once the
    // reader has had time to read what came with the hello; the strand
    // goes on once request "1" has run, or after a while. A request that
    // ran while the strand was held was started without the reader.
    struct Held {
      std::mutex mu;
      // The connection is held weakly so that the state shared with the handler does not keep it
      // alive past its end.
      std::weak_ptr<wsconn::Conn> conn;
      base::Signal holding, done;
      std::atomic<bool> held{false};
      std::atomic<bool> firstWhileHeld{false};
    };
    auto h = std::make_shared<Held>();
    auto e = std::make_shared<Echo>();
    e->fn = [h](const base::Context&, const Request& req) -> base::Result<Output> {
      if (req.ID == "1") {
        // The flag is copied before done is closed. Closing it lets the strand go on, which clears
        // held, so a copy made afterwards could say that the reader was free although the request
        // ran without it.
        h->firstWhileHeld.store(h->held.load());
        h->done.Close();
      }
      if (req.Method == "fail") return base::Unexpected(base::New("boom"));
      // The first of the ordered requests takes a while: one that left
      // its lane would overtake it.
      if (req.ID == "k1") std::this_thread::sleep_for(20ms);
      return Output::Raw(req.Args.empty() ? "{}" : req.Args);
    };
    ServeOptions o;
    o.api = e;
    o.ordered = [](std::string_view m) { return m == "key"; };
    o.quick = [](std::string_view m) { return m == "quick"; };
    o.hello = [h](const base::Context&, const sdk::apitypes::ControlHello&,
                  sdk::apitypes::ControlWelcome&) -> base::Error {
      std::this_thread::sleep_for(50ms);
      std::shared_ptr<wsconn::Conn> conn;
      {
        std::lock_guard l(h->mu);
        conn = h->conn.lock();
      }
      if (!conn) return {};
      // The posted function occupies the strand, and waiting for holding makes sure it does so
      // before the hello returns and the welcome is written. The wait on the strand is bounded: if
      // request 1 does need the reader, the strand is freed after two seconds and the test fails
      // by its flag instead of hanging.
      conn->Post([h] {
        h->held.store(true);
        h->holding.Close();
        (void)h->done.WaitFor(2s);
        h->held.store(false);
      });
      h->holding.Wait();
      return {};
    };
    auto t = TestServer::Start(o);
    std::string head = t->client->Upgrade("jov.control.v1");
    ASSERT_NE(head.find("101"), std::string::npos) << head;
    // The hook finds the connection through h->conn, so the pointer has to be stored before the
    // hello is sent. Without it the hook would return early and the strand would not be held.
    t->accepted.Wait();
    {
      std::lock_guard l(h->mu);
      h->conn = t->conn;
    }
    std::string all = testing::RawClient::Encode(1, R"({"type":"hello"})");
    // Hello and frames are joined and sent in one write, so the messages are already there when
    // the server starts on the hello.
    for (const auto& [op, payload] : c.frames.list) all += testing::RawClient::Encode(op, payload);
    t->client->WriteAll(all);
    if (!c.onHelloTask) h->done.Close();  // the reader is not held up
    std::vector<std::string> got;
    Frame close;
    if (c.closeStatus) {
      for (;;) {
        Frame f = t->client->ReadMessage();
        if (f.opcode != 1) {
          close = f;
          break;
        }
        got.push_back(f.payload);
      }
      const bool closed = std::any_of(c.frames.list.begin(), c.frames.list.end(), [](const auto& f) { return f.first == 8; });
      // Answers the server's close with the same status, its first two payload bytes, to complete
      // the closing handshake. When the client's own frames contained a close, the server's is
      // already the answer to it.
      if (close.opcode == 8 && !closed) t->client->Send(8, close.payload.substr(0, 2));
    } else {
      // One message more than the expected answers, for the welcome.
      for (size_t i = 0; i <= c.want.size(); ++i) got.push_back(t->client->ReadMessage().payload);
    }
    if (!got.empty() && got.front() == welcome) {
      got.erase(got.begin());
    } else {
      EXPECT_TRUE(c.closeMayLead) << "the welcome came first";
    }
    auto ordered = [](const std::vector<std::string>& v) {
      std::vector<std::string> out;
      for (const auto& m : v) {
        if (m.find(R"("id":"k)") != std::string::npos) out.push_back(m);
      }
      return out;
    };
    // The answers are compared twice. Those of the ordered lane must match in sequence, and then
    // the full lists are compared sorted, which catches a missing or doubled answer but leaves the
    // unordered ones free in their order.
    EXPECT_EQ(ordered(got), ordered(c.want));
    std::vector<std::string> sortedGot = got, sortedWant = c.want;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(sortedGot, sortedWant);
    if (c.closeStatus) {
      EXPECT_EQ(close.opcode, 8);
      EXPECT_EQ(close.closeCode(), c.closeStatus);
      base::Error end = t->Wait();
      EXPECT_EQ(end.message().rfind(c.end, 0), 0u) << end.message();
      EXPECT_FALSE(IsConnectionLost(end)) << end.message();
    } else {
      // Nothing more comes: each request was answered once.
      t->client->Send(8, std::string("\x03\xe8", 2));
      EXPECT_EQ(t->client->ReadClose().opcode, 8);
      (void)t->Wait();
    }
    if (c.onHelloTask) {
      EXPECT_TRUE(h->firstWhileHeld.load()) << "request 1 waited for the reader";
    }
  }
}

// The reader runs a quick request while the writer is stuck behind a
// client that reads nothing and the outbound queue is full: the answer
// must not wait there, on the thread whose writer would drain the queue.
// Once the client reads again, every event and the answer arrive.
TEST(ServeConn, QuickAnswerThatFindsTheQueueFullLeavesTheReaderFree) {
  // 300 events of 64 KiB are close to 19 MiB, meant to be far more than the socket buffers and the
  // outbound queue take while the client reads nothing.
  constexpr int kEvents = 300;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  ServeOptions o;
  o.api = echoAPI();
  o.quick = [](std::string_view m) { return m == "echo"; };
  o.subscribeEvents = [accepted](const base::Context& ctx, const SendFunc& send) {
    return base::Result<std::function<base::Error()>>([accepted, ctx, send] {
      std::mt19937 rng(7);
      std::string payload = "\"";
      // Random letters compress badly, so an event keeps its weight on the wire even where
      // messages are deflated. The fixed seed makes the payload the same in each run.
      for (int i = 0; i < (64 << 10); ++i) payload.push_back(char('a' + rng() % 26));
      payload += "\"";
      for (int seq = 1; seq <= kEvents && !ctx.IsDone(); ++seq) {
        if (send(uint64_t(seq), payload)) break;
        ++*accepted;
      }
      ctx.Done().Wait();
      return base::Error();
    });
  };
  auto t = TestServer::Start(o);
  t->Hello();
  // The sender stops gaining once the socket and the queue are full.
  int last = -1;
  // Send blocks once the queue is full, so the counter stands still. Two equal readings 100 ms
  // apart are taken as the sign of that; the start value -1 makes sure at least two are made.
  for (int i = 0; i < 100 && accepted->load() != last; ++i) {
    last = accepted->load();
    std::this_thread::sleep_for(100ms);
  }
  // If all events had been accepted, the quick request would find room and the case under test
  // would not arise.
  ASSERT_LT(accepted->load(), kEvents) << "the queue never filled";
  t->client->Text(requestText("q", "echo", R"({"a":1})"));
  std::this_thread::sleep_for(50ms);
  int events = 0;
  bool answered = false;
  // The answer may come anywhere among the events; the loop ends when all events and the answer
  // have arrived. A reader stuck on the full queue would stop the writer too, and the read would
  // fail by its opcode.
  while (events < kEvents || !answered) {
    Frame f = t->client->ReadMessage(true, 10000);
    ASSERT_EQ(f.opcode, 1) << "after " << events << " events, answered " << answered;
    auto type = jsonscan::TopLevelString(f.payload, "type");
    if (type == "event") {
      ++events;
    } else {
      EXPECT_EQ(f.payload, R"({"type":"response","id":"q","seq":0,"payload":{"a":1}})");
      answered = true;
    }
  }
  t->cancel();
  (void)t->Wait();
}

// A quick request whose connection ends while it runs on the reader is
// not answered, and leaves the in-flight table; so does the request the
// client sent meanwhile, which the reader comes to only after the end.
TEST(ServeConn, QuickRequestOfAnEndingConnectionLeavesNothingBehind) {
  // The handler needs the server's cancel function, which exists only after Start. It is filled in
  // before the hello, so no request can run while it is still empty.
  auto cancel = std::make_shared<base::CancelFunc>();
  auto entered = std::make_shared<base::Signal>();
  auto proceed = std::make_shared<base::Signal>();
  auto table = std::make_shared<std::shared_ptr<inflightRequests>>();
  auto e = std::make_shared<Echo>();
  e->fn = [cancel, entered, proceed](const base::Context&, const Request& req) -> base::Result<Output> {
    if (req.Method == "end") {
      entered->Close();
      proceed->Wait();
      (*cancel)();
    }
    return Output::Raw("{}");
  };
  ServeOptions o;
  o.api = e;
  o.quick = [](std::string_view) { return true; };
  // The test keeps its own share of the table, so it can be inspected after the connection and its
  // tasks are gone.
  o.inspectInflight = [table](std::shared_ptr<inflightRequests> t) { *table = std::move(t); };
  auto t = TestServer::Start(o);
  *cancel = t->cancel;
  t->Hello();
  t->client->Text(requestText("1", "echo"));
  EXPECT_EQ(jsonscan::TopLevelString(t->client->ReadMessage().payload, "id").value_or(""), "1");
  t->client->Text(requestText("2", "end"));
  // Request 2 is now inside its handler, on the reader's thread if the quick path was taken.
  // Request 3 is sent while that thread is busy, so the server meets it after the cancellation.
  ASSERT_TRUE(entered->WaitFor(5s));
  t->client->Text(requestText("3", "echo"));
  std::this_thread::sleep_for(20ms);
  proceed->Close();
  // A text message here would be an answer to 2 or 3, and both came too late for one. A close or
  // the end of the stream finishes the loop.
  for (;;) {
    Frame f = t->client->ReadMessage(true, 5000);
    if (f.opcode != 1) break;  // the close, or the end of the stream
    ADD_FAILURE() << "answered after the end: " << f.payload;
  }
  (void)t->Wait();
  ASSERT_TRUE(*table);
  // Both requests must have given up their entries although neither was answered; an entry left
  // behind would keep its id and its place taken.
  EXPECT_EQ((*table)->entries(), 0u);
  EXPECT_EQ((*table)->count(), 0);
}

}  // namespace
}  // namespace internal::netapi::control

namespace internal::netapi::control {
namespace {

// An error of the source that picks its own close frame. The test expects its reason at the client
// unchanged, not the general text for a failed source.
class BacklogError final : public CloseStatusError {
 public:
  std::string message() const override { return "event backlog exceeded"; }
  int WebSocketCloseStatus() const override { return 1008; }
  std::string WebSocketCloseReason() const override { return "event backlog exceeded"; }
};

// An event source whose events keep coming while the client reads nothing:
// once 8 MiB wait unsent it fails, as a client stream's backlog would.
// Its sender goes on until send fails, and closes senderDone then.
EventsSubscribeFunc stalledSource(std::shared_ptr<base::Signal> senderDone) {
  // The sending runs on a second task because send blocks on a stalled client, and the source must
  // be able to fail meanwhile. The source itself counts one payload as produced per millisecond. A
  // payload is 65538 bytes with its quotes, so 128 unaccepted ones make 8388864 bytes, just over
  // the 8 MiB of 8388608, and the source gives up.
  return [senderDone](const base::Context& ctx, const SendFunc& send) -> base::Result<std::function<base::Error()>> {
    return [senderDone, ctx, send]() -> base::Error {
      // The counter is shared because the sender goes on after the source has returned its error,
      // until the ended connection makes send fail.
      auto accepted = std::make_shared<std::atomic<int64_t>>(0);
      const std::string payload = "\"" + std::string(64 << 10, 'e') + "\"";
      base::Go("test sender", [send, accepted, payload, senderDone] {
        for (uint64_t seq = 1;; ++seq) {
          if (send(seq, payload)) break;
          *accepted += int64_t(payload.size());
        }
        senderDone->Close();
      });
      int64_t produced = 0;
      while (!ctx.IsDone()) {
        produced += int64_t(payload.size());
        if (produced - accepted->load() > (8 << 20)) return base::MakeError<BacklogError>();
        std::this_thread::sleep_for(1ms);
      }
      return base::Error();
    };
  };
}

// One round trip on each of the other connections, one after the other, so a single connection
// held up by the stalled one stops the round. The assertion leaves this function only; the
// caller's loop goes on.
void serveOthers(std::vector<std::shared_ptr<TestServer>>& others, int round) {
  for (size_t i = 0; i < others.size(); ++i) {
    std::string id = std::to_string(round) + "-" + std::to_string(i);
    others[i]->client->Text(requestText(id, "echo"));
    auto f = others[i]->client->ReadMessage();
    ASSERT_EQ(jsonscan::TopLevelString(f.payload, "id").value_or(""), id);
  }
}

TEST(ServeConn, StalledClientIsClosedOrDroppedWhileOthersAreServed) {
  std::vector<std::shared_ptr<TestServer>> others;
  for (int i = 0; i < 50; ++i) {
    ServeOptions o;
    o.api = echoAPI();
    others.push_back(TestServer::Start(o));
    others.back()->Hello();
  }
  // The source fails while the client is not reading. In the first round the client then reads on
  // and must find the close frame behind the queued events. In the second it stays silent, so the
  // close frame cannot get through and the server has to drop the connection by itself, within
  // nine seconds.
  for (bool resumes : {true, false}) {
    SCOPED_TRACE(resumes ? "resumes reading" : "never reads again");
    ServeOptions o;
    o.api = echoAPI();
    auto senderDone = std::make_shared<base::Signal>();
    o.subscribeEvents = stalledSource(senderDone);
    auto t = TestServer::Start(o);
    t->Hello();
    auto start = std::chrono::steady_clock::now();
    int round = 0;
    while (!t->done.IsClosed() && std::chrono::steady_clock::now() - start < 1s) serveOthers(others, round++);
    if (resumes) {
      Frame f = t->client->ReadClose(10000);
      EXPECT_EQ(f.opcode, 8);
      EXPECT_EQ(f.closeCode(), 1008);
      EXPECT_EQ(f.closeReason(), "event backlog exceeded");
    } else {
      while (!t->done.IsClosed() && std::chrono::steady_clock::now() - start < 15s) serveOthers(others, round++);
      EXPECT_TRUE(t->done.IsClosed());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    }
    base::Error end = t->Wait();
    // In both rounds the caller gets the source's error, not a write or close failure that
    // followed from it.
    EXPECT_EQ(end.message(), "event backlog exceeded");
    EXPECT_GT(round, 0);
    // Once the connection is over, send fails and the sender stops.
    EXPECT_TRUE(senderDone->WaitFor(5s));
  }
  for (auto& o : others) o->cancel();
  for (auto& o : others) (void)o->Wait();
}

}  // namespace
}  // namespace internal::netapi::control

namespace internal::netapi::control {
namespace {

// A fixed-seed schedule of admissions, waits (ended once or twice), held
// responses and releases, checked against a model after every step; at the
// end every request is released and the counts are zero.
TEST(Inflight, FixedSeedScheduleMatchesTheModel) {
  // What the model knows of one request. An ordered request and one that stepped out look the
  // same: not counted and with no bytes.
  struct Entry {
    bool counted;
    int64_t bytes;
  };
  std::mt19937 rng(26);
  // The limits do not enter the model, because reserve admits requests beyond them; only a
  // repeated id is refused.
  inflightRequests t(8, 4096);
  std::map<std::string, Entry> model;
  auto check = [&](int step) {
    int64_t count = 0, bytes = 0;
    for (auto& [id, e] : model) {
      if (e.counted) {
        ++count;
        bytes += e.bytes;
      }
    }
    ASSERT_EQ(t.count(), count) << "step " << step;
    ASSERT_EQ(t.bytes(), bytes) << "step " << step;
    ASSERT_EQ(t.entries(), model.size()) << "step " << step;
  };
  auto pick = [&]() -> std::string {
    // With an empty model an id that was not reserved is used, so the calls are also tried on an
    // unknown request, where they must change nothing.
    if (model.empty()) return "none";
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };
  for (int step = 0; step < 5000; ++step) {
    switch (rng() % 6) {
      case 0:
      case 1: {
        // Just 64 ids over 5000 steps make repeats frequent, so both the refusal of an id in use
        // and the reuse of a released one are covered.
        std::string id = std::to_string(rng() % 64);
        bool counted = rng() % 3 != 0;  // a third are ordered
        int64_t n = int64_t(rng() % 3000);
        auto r = t.reserve(id, n, counted);
        bool fresh = !model.contains(id);
        ASSERT_EQ(r.admitted, fresh);
        if (fresh) model[id] = Entry{counted, counted ? n : 0};
        break;
      }
      case 2: {
        std::string id = pick();
        bool want = model.contains(id) && model[id].counted;
        ASSERT_EQ(t.StartWait(id), want);
        if (want) model[id] = Entry{false, 0};
        break;
      }
      case 3: {
        std::string id = pick();
        int ends = 1 + int(rng() % 2);  // an end run twice must change nothing more
        for (int i = 0; i < ends; ++i) t.EndWait(id);
        // The table does not remember why an entry is uncounted. Ending a wait makes it counted
        // with no bytes, even for an ordered one that did not wait, so a caller must end only a
        // wait whose StartWait returned true. A second end finds the entry counted already and
        // changes nothing.
        if (model.contains(id) && !model[id].counted) model[id] = Entry{true, 0};
        break;
      }
      case 4: {
        std::string id = pick();
        int64_t n = 16384 + int64_t(rng() % 1000);
        t.holdResponse(id, n);
        if (model.contains(id) && model[id].counted) model[id].bytes += n;
        break;
      }
      default: {
        std::string id = pick();
        t.release(id);
        model.erase(id);
        break;
      }
    }
    check(step);
    // A fatal assertion inside the lambda leaves the lambda alone, so the loop has to look for it
    // here.
    if (HasFatalFailure()) return;
  }
  for (auto& [id, e] : std::map<std::string, Entry>(model)) t.release(id);
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.bytes(), 0);
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace internal::netapi::control

namespace internal::netapi::control {
namespace {

// The whole connection against a model, on a fixed seed: ordered and
// unordered requests, waits, released turns, slow handlers, paused reads and
// a drop at a random point. After every step the in-flight table settles to
// the model's counts; ordered requests start in arrival order; every
// request gets one response at most, and exactly one unless the connection
// was dropped first.
enum class Kind { kQuick, kSlow, kWait, kRelease };

// The script shared by the test and the handlers, guarded by mu: what kind of request each id is,
// the signal that lets it finish, and what has started and ended so far. An id must be added
// before its request is sent, since the handler looks it up with at, which throws for an unknown
// one.
struct Scripted {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Kind> kind;
  std::map<std::string, std::shared_ptr<base::Signal>> finish;
  std::set<std::string> started, ended;
  std::vector<std::string> orderedStarts;

  void add(const std::string& id, Kind k) {
    std::lock_guard l(mu);
    kind[id] = k;
    finish[id] = std::make_shared<base::Signal>();
  }
  void mark(std::set<std::string>& s, const std::string& id, bool ordered = false) {
    std::lock_guard l(mu);
    s.insert(id);
    // The set's address tells a start from an end, so an ordered request enters the sequence of
    // starts once.
    if (ordered && &s == &started) orderedStarts.push_back(id);
    cv.notify_all();
  }
};

std::shared_ptr<Echo> scriptedAPI(std::shared_ptr<Scripted> sc) {
  auto e = std::make_shared<Echo>();
  e->fn = [sc](const base::Context& ctx, const Request& req) -> base::Result<Output> {
    Kind k;
    std::shared_ptr<base::Signal> fin;
    {
      // Kind and signal are copied under the lock and the lock is dropped before the handler
      // blocks. Otherwise a slow request would keep the test from finishing it.
      std::lock_guard l(sc->mu);
      k = sc->kind.at(req.ID);
      fin = sc->finish.at(req.ID);
    }
    bool ordered = req.Method == "o";
    sc->mark(sc->started, req.ID, ordered);
    if (k == Kind::kRelease) {
      EXPECT_TRUE(ReleaseOrderedTurn(ctx));
    }
    std::optional<WaitGuard> w;
    if (k == Kind::kWait) w.emplace(req.StartWait());
    if (k != Kind::kQuick) fin->Wait();
    // The wait ends before the request is marked as ended, so for a moment it counts again in the
    // table. The comparison with the model is repeated until the request has been released.
    w.reset();
    sc->mark(sc->ended, req.ID);
    return Output::Raw("{}");
  };
  return e;
}

// The test's own view of a request. The bytes are the length of the payload text as the server
// reserves it, and zero for ordered requests, which hold none.
struct Sent {
  bool ordered;
  Kind kind;
  int64_t bytes;
  bool finished = false;
};

void runSchedule(uint32_t seed, bool drop) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (drop ? ", dropped" : ""));
  std::mt19937 rng(seed);
  auto sc = std::make_shared<Scripted>();
  auto gate = std::make_shared<OrderedGate>();
  auto table = std::make_shared<std::shared_ptr<inflightRequests>>();
  ServeOptions o;
  o.api = scriptedAPI(sc);
  o.ordered = [](std::string_view m) { return m == "o"; };
  o.orderedGate = [gate] { return gate; };
  o.inspectInflight = [table](std::shared_ptr<inflightRequests> t) { *table = std::move(t); };
  auto t = TestServer::Start(o);
  t->Hello();
  ASSERT_TRUE(*table);
  // The reference stays good after the connection has ended, because the test's shared pointer
  // keeps the table alive.
  inflightRequests& in = **table;

  // The client's reader, which pauses on request.
  std::atomic<bool> paused{false};
  std::mutex rmu;
  std::map<std::string, int> responses;
  std::thread reader([&] {
    for (;;) {
      while (paused.load()) std::this_thread::sleep_for(1ms);
      // A pause takes effect between messages: a reader already waiting here still takes one more.
      // While it pauses, answers gather in the socket and in the server's queue.
      Frame f = t->client->ReadMessage(true, 30000);
      if (f.opcode != 1) return;
      std::lock_guard l(rmu);
      ++responses[jsonscan::TopLevelString(f.payload, "id").value_or("?")];
    }
  });

  std::vector<std::pair<std::string, Sent>> sent;  // arrival order
  std::vector<std::string> ordered;
  // Derives the whole state from the requests in arrival order. Say o0 is slow and unfinished and
  // o1 quick: o0 has started and blocks the lane, so o1 has not started. If o0 had released its
  // turn, o1 would have started and ended. Unordered requests count unless done or waiting, and
  // whatever has not ended keeps an entry in the table.
  auto expected = [&] {
    // Ordered request i starts once every earlier one is done or released
    // its turn.
    std::set<std::string> started, ended;
    bool lane_free = true;
    int64_t count = 0, bytes = 0;
    for (auto& [id, s] : sent) {
      bool st = !s.ordered || lane_free;
      bool done = st && (s.kind == Kind::kQuick || s.finished);
      if (st) started.insert(id);
      if (done) ended.insert(id);
      if (s.ordered && !(done || (st && s.kind == Kind::kRelease))) lane_free = false;
      if (!s.ordered && !done && s.kind != Kind::kWait) {
        ++count;
        bytes += s.bytes;
      }
    }
    return std::tuple{started, ended, count, bytes, sent.size() - ended.size()};
  };
  // The server catches up on its own threads, so the state is polled until it matches. The values
  // are read one after another and may not fit together for a moment, but once the server is at
  // rest they stay equal to the model.
  auto settle = [&](int step) {
    auto [started, ended, count, bytes, entries] = expected();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool same;
      {
        std::lock_guard l(sc->mu);
        same = sc->started == started && sc->ended == ended;
      }
      same = same && in.count() == count && in.bytes() == bytes && in.entries() == entries;
      if (same) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "step " << step << ": count " << in.count() << " want " << count << ", bytes " << in.bytes()
                      << " want " << bytes << ", entries " << in.entries() << " want " << entries;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };

  // At 300 steps the requests stay below the default limit of 512 in flight, and their small
  // payloads below the byte limit, so the model needs no rule for held-back requests.
  const int steps = 300;
  const int drop_at = drop ? int(rng() % steps) : steps;
  int next_id = 0;
  for (int step = 0; step < drop_at; ++step) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {  // unordered
        std::string id = "u" + std::to_string(next_id++);
        Kind k = std::array{Kind::kQuick, Kind::kSlow, Kind::kWait}[rng() % 3];
        std::string payload = "\"" + std::string(rng() % 200, 'p') + "\"";
        // The script entry comes first; the request could otherwise reach its handler before the
        // handler can look it up.
        sc->add(id, k);
        sent.push_back({id, Sent{false, k, int64_t(payload.size())}});
        t->client->Text(requestText(id, "u", payload));
        break;
      }
      case 3:
      case 4: {  // ordered
        std::string id = "o" + std::to_string(next_id++);
        Kind k = std::array{Kind::kQuick, Kind::kSlow, Kind::kRelease}[rng() % 3];
        sc->add(id, k);
        sent.push_back({id, Sent{true, k, 0}});
        ordered.push_back(id);
        t->client->Text(requestText(id, "o"));
        break;
      }
      case 5:
      case 6: {  // a slow handler, a waiter or a released turn finishes
        // An ordered request that has not started may be picked too. Its signal is then closed in
        // advance, and it runs straight through when its turn comes.
        std::vector<size_t> open;
        for (size_t i = 0; i < sent.size(); ++i) {
          if (sent[i].second.kind != Kind::kQuick && !sent[i].second.finished) open.push_back(i);
        }
        if (open.empty()) break;
        auto& [id, s] = sent[open[rng() % open.size()]];
        s.finished = true;
        std::lock_guard l(sc->mu);
        sc->finish.at(id)->Close();
        break;
      }
      default:
        paused.store(!paused.load());
        break;
    }
    settle(step);
    if (::testing::Test::HasFailure()) break;
  }

  if (drop) {
    ::shutdown(t->client->fd(), SHUT_RDWR);
  }
  // The reader must run again to see the remaining answers or the end of the stream. The loop
  // below then lets go of each handler that still blocks; signals closed during the steps are
  // closed once more.
  paused.store(false);
  for (auto& [id, s] : sent) {
    s.finished = true;
    std::lock_guard l(sc->mu);
    sc->finish.at(id)->Close();
  }
  if (!drop) {
    settle(-1);
    // Every response reaches the client.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The answers have to arrive before the connection is cancelled, because those still queued at
    // that point may be lost.
    for (;;) {
      size_t n;
      {
        std::lock_guard l(rmu);
        n = responses.size();
      }
      if (n == sent.size() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    t->cancel();
  }
  (void)t->Wait();
  ::shutdown(t->client->fd(), SHUT_RDWR);
  // The reader leaves its loop when the stream ends, which the shutdown just before ensures.
  // Between the start of this thread and the join there must be no ASSERT: returning early would
  // destroy a joinable thread and terminate the program.
  reader.join();
  // The table empties whether the connection ended or not.
  for (int i = 0; i < 5000 && !in.empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(in.count(), 0);
  EXPECT_EQ(in.bytes(), 0);
  EXPECT_TRUE(in.empty());

  std::lock_guard l(rmu);
  for (auto& [id, n] : responses) EXPECT_EQ(n, 1) << id;
  if (!drop) {
    EXPECT_EQ(responses.size(), sent.size());
  }
  std::lock_guard l2(sc->mu);
  // After a drop the later ordered requests may not have started, so the starts are compared with
  // a prefix of the arrival order of the same length.
  std::vector<std::string> want(ordered.begin(), ordered.begin() + ptrdiff_t(sc->orderedStarts.size()));
  EXPECT_EQ(sc->orderedStarts, want);
}

TEST(ServeConn, FixedSeedScheduleMatchesTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) runSchedule(seed, false);
  for (uint32_t seed : {4u, 5u, 6u}) runSchedule(seed, true);
}

}  // namespace
}  // namespace internal::netapi::control

namespace internal::netapi::control {
namespace {

// Pings on a short interval while 1 MiB responses go out back to back:
// every ping is answered, every response arrives whole, and the keepalive
// never gives up. The client keeps four requests ahead of its reading, so
// the writer always has the next response queued while the handlers' large
// allocations stay few (two dozen at once made a loaded machine take many
// seconds over the first one).
TEST(ServeConn, PingsDuring1MiBWrites) {
  ServeOptions o;
  o.api = echoAPI();
  o.keepalive = keepalive::Schedule{.Interval = 2ms, .Timeout = 5s, .Misses = 3};
  auto t = TestServer::Start(o);
  t->Hello();
  const int overhead = int(std::string(R"({"type":"response","id":"1","seq":0,"payload":""})").size());
  const int n = 24, ahead = 4;
  std::atomic<int> whole{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < n && !stop; ++i) {
      while (i - whole.load() >= ahead && !stop) std::this_thread::sleep_for(1ms);
      std::string id = std::to_string(i % 10);  // one digit: every response is exactly 1 MiB
      // The envelope was measured with a one-character id. The id here has three, such as "3-1"
      // for i = 13, so the string is shortened by two more and the message is exactly 1 MiB.
      t->client->Text(requestText(id + "-" + std::to_string(i / 10), "big", std::to_string((1 << 20) - overhead - 2)));
    }
  });
  // On a failed assertion the connection is ended first, so a writer stuck
  // in a send is let go.
  struct Joiner {
    std::thread& th;
    std::atomic<bool>& stop;
    TestServer& ts;
    // A failed ASSERT returns from the test, and a std::thread destroyed while joinable terminates
    // the program. This object is declared after the server and the thread, so it is destroyed
    // first and both are still there. Setting stop ends the waiting loop, and cancelling frees a
    // blocked send.
    ~Joiner() {
      stop = true;
      ts.cancel();
      th.join();
    }
  } joiner{writer, stop, *t};
  int pings = 0;
  std::string msg;
  while (whole < n) {
    Frame f = t->client->Read(30000);
    ASSERT_GE(f.opcode, 0) << "after " << whole << " responses";
    // Frames are read one at a time, because a ping may come between the pieces of a large
    // message. It is answered at once and leaves the partly gathered message as it is.
    if (f.opcode == 9) {
      ++pings;
      t->client->Send(10, f.payload);
      continue;
    }
    ASSERT_TRUE(f.opcode == 1 || f.opcode == 0) << f.opcode << " " << f.closeReason();
    msg += f.payload;
    if (!f.fin) continue;
    EXPECT_EQ(msg.size(), size_t(1 << 20));
    EXPECT_EQ(msg.find(R"("error")"), std::string::npos);
    msg.clear();
    // Counting the response lets the writer thread send its next request, which keeps it at most
    // four ahead.
    ++whole;
  }
  EXPECT_GT(pings, 0);
  EXPECT_FALSE(t->done.IsClosed());
  t->cancel();
  (void)t->Wait();
}

// Responses written by their own tasks, events from the event source and
// keepalive pings all share the line: every message arrives whole, each
// request gets exactly its answer, and the events keep their order.
TEST(ServeConn, ResponsesEventsAndPingsShareTheLineWhole) {
  constexpr int kRequests = 600, kEvents = 2000;
  ServeOptions o;
  o.api = echoAPI();
  o.keepalive = keepalive::Schedule{.Interval = 1ms, .Timeout = 5s, .Misses = 3};
  o.subscribeEvents = [](const base::Context& ctx, const SendFunc& send) {
    return base::Result<std::function<base::Error()>>([ctx, send]() -> base::Error {
      for (int i = 1; i <= kEvents && !ctx.IsDone(); ++i) {
        // The error of send is handed back as the source's own, so a failure during the run would
        // end the connection and show in the reads below.
        if (base::Error err = send(uint64_t(i), R"({"type":"tick","n":)" + std::to_string(i) + "}")) return err;
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
      ctx.Done().Wait();
      return base::Error();
    });
  };
  auto t = TestServer::Start(o);
  t->Hello();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kRequests && !stop; ++i) {
      t->client->Text(requestText("r" + std::to_string(i), "echo", R"({"i":)" + std::to_string(i) + "}"));
      if (i % 16 == 0) std::this_thread::sleep_for(50us);
    }
  });
  struct Joiner {
    std::thread& th;
    std::atomic<bool>& stop;
    TestServer& ts;
    ~Joiner() {
      stop = true;
      ts.cancel();
      th.join();
    }
  } joiner{writer, stop, *t};
  std::set<std::string> answered;
  uint64_t lastSeq = 0;
  int events = 0, pings = 0;
  while (int(answered.size()) < kRequests || events < kEvents) {
    Frame f = t->client->Read(30000);
    ASSERT_GE(f.opcode, 0) << answered.size() << " responses and " << events << " events";
    if (f.opcode == 9) {
      ++pings;
      t->client->Send(10, f.payload);
      continue;
    }
    ASSERT_EQ(f.opcode, 1);
    // A message this small must come in a single frame. If two writers got onto the line at once,
    // their bytes would mix and the frame or its JSON would not parse.
    ASSERT_TRUE(f.fin);
    auto type = jsonscan::TopLevelString(f.payload, "type");
    ASSERT_TRUE(type) << f.payload;
    if (*type == "event") {
      // The number advances only by a match, so a lost, repeated or swapped event fails at once.
      // The closing braces belong to the search text: without them the 1 of event 1 would also
      // match event 10.
      std::string want = R"(,"payload":{"type":"tick","n":)" + std::to_string(lastSeq + 1) + "}}";
      ASSERT_NE(f.payload.find(want), std::string::npos) << "after event " << lastSeq << ": " << f.payload;
      ++lastSeq;
      ++events;
      continue;
    }
    ASSERT_EQ(*type, "response") << f.payload;
    auto id = jsonscan::TopLevelString(f.payload, "id");
    ASSERT_TRUE(id);
    ASSERT_TRUE(answered.insert(*id).second) << "answered twice: " << *id;
    // Request r17 sent {"i":17}, so the digits of the id say what its answer must contain. This
    // finds answers that were given to the wrong request.
    std::string want = R"("payload":{"i":)" + id->substr(1) + "}}";
    EXPECT_NE(f.payload.find(want), std::string::npos) << f.payload;
  }
  // Without a single ping the run would not have exercised the sharing of the line between
  // messages and the keepalive.
  EXPECT_GT(pings, 0);
  EXPECT_FALSE(t->done.IsClosed());
  t->cancel();
  (void)t->Wait();
}

}  // namespace
}  // namespace internal::netapi::control
