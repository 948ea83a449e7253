/*
 * Drives the control route end to end with the SDK client against a fixture server, covering
 * calls, revision translation, refusal, reconnecting, log lines and hooks, plus raw HTTP requests
 * to the neighbouring routes. Most tests build a server, register the fake methods, take a context
 * with a deadline and open a control connection. They then compare what the client got with the
 * counters on the fake API's streams and with the captured log. Effects on the server's side
 * happen on other threads, so tests wait for a log line before reading such counters. The payload
 * table calls the parsing functions directly, with no server.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "internal/server/http/routes_fixture.h"
#include "sdk/apiclient/control.h"

namespace internal::server::http {
namespace {

using routestest::RoutesServer;

struct echoIn {
  std::string Text;
  JOV_JSON_FIELDS(field(&echoIn::Text, "text"))
};
struct echoOut {
  std::string Text;
  // The argument JSON exactly as the method received it, which lets a test see whether anything
  // rewrote the request on its way.
  std::string Args;
  JOV_JSON_FIELDS(field(&echoOut::Text, "text"), field(&echoOut::Args, "args"))
};

base::Result<netapi::Output> echo(const base::Context&, const netapi::Request& req) {
  echoIn in;
  // A call without arguments is parsed as an empty object, so it yields an empty text instead of a
  // JSON error. The reply still carries the original empty string in Args.
  if (base::Error err = base::json::Unmarshal(req.Args.empty() ? "{}" : req.Args, in)) {
    return base::Unexpected(base::MakeError<netapi::InvalidRequestError>(err));
  }
  return netapi::Output::Of(echoOut{in.Text, req.Args});
}

// The fake methods every control test serves.
void registerControlMethods(servertest::FakeHTTPAPI& api) {
  api.handle("fake.echo", echo);
  api.handle("fake.ordered", echo);
  // The handler is the same as for fake.echo; being in this set is the difference.
  // RequestLogLinesAndLevels expects the completion line of this method at DEBUG, and that of
  // fake.echo at INFO.
  api.ordered.insert("fake.ordered");
  api.handle("fake.local", [](const base::Context& ctx, const netapi::Request&) -> base::Result<netapi::Output> {
    // The decision rests on the principal in the context, so a request with no principal is
    // refused just like one from another transport.
    auto p = identity::PrincipalFromContext(ctx);
    if (!p || p->Transport != "unix") return base::Unexpected(base::MakeError<netapi::LocalMethodError>("fake.local"));
    return netapi::Output::Raw("{\"local\":true}");
  });
  // Hands the arguments back untouched, so a field name that differs between the two ends was
  // changed by revision translation and not by the method.
  api.handle("fake.rename", [](const base::Context&, const netapi::Request& req) {
    return base::Result<netapi::Output>(netapi::Output::Raw(req.Args));
  });
  api.handle("fake.added", echo);
  // The plain errors of these last methods carry no status. The tests expect 404 for the two "not
  // found" texts and 500 for the disk error, so the status must come from the server's mapping.
  api.handle("fake.missing", [](const base::Context&, const netapi::Request&) -> base::Result<netapi::Output> {
    return base::Unexpected(base::New("block not found"));
  });
  api.handle("fake.broken", [](const base::Context&, const netapi::Request&) -> base::Result<netapi::Output> {
    return base::Unexpected(base::New("the disk caught fire"));
  });
  api.handle("block.event", [](const base::Context&, const netapi::Request&) -> base::Result<netapi::Output> {
    return base::Unexpected(base::New("window not found"));
  });
}

// The deadline turns a call that hangs into a failed assertion after 20 seconds. It runs from the
// moment this is called, so it covers all calls of a test together.
base::Context testCtx() { return base::WithTimeout(base::Background(), std::chrono::seconds(20)).ctx; }

TEST(ControlRoute, TypedLocalAndHelpCallsEndToEnd) {
  RoutesServer s;
  registerControlMethods(*s.api);
  auto ctx = testCtx();
  auto client = s.client();
  auto control = client.Control(ctx, {});
  ASSERT_TRUE(control.has_value()) << control.error().message();

  echoOut out;
  // Invoke returns an Error that converts to true on failure, so ASSERT_FALSE means the call
  // succeeded.
  ASSERT_FALSE((*control)->Invoke(ctx, "fake.echo", echoIn{"hi"}, &out));
  EXPECT_EQ(out.Text, "hi");
  // The newest revision passes the arguments on as the client sent them.
  EXPECT_EQ(out.Args, "{\"text\":\"hi\"}");

  // The handler answers only a principal whose transport is "unix", so this success also shows how
  // the fixture identifies its default connection.
  auto local = (*control)->InvokeRaw(ctx, "fake.local", "");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local, "{\"local\":true}");

  auto help = client.HelpRaw(ctx);
  ASSERT_TRUE(help.has_value()) << help.error().message();
  for (std::string_view want : {"\"help_path\":\"/api/help\"", "\"control_path\":\"/api/control\"",
                                "\"data_path\":\"/api/data\"", "\"llms_txt_path\":\"/llms.txt\"",
                                "\"llms_html_path\":\"/llms.html\"", "\"name\":\"fake.echo\""}) {
    EXPECT_NE(help->find(want), std::string::npos) << want << " in " << *help;
  }
  // The server may write this line after the client already has its connection, hence the wait.
  // Only the key of uid is matched, since its value depends on who runs the test.
  EXPECT_TRUE(s.log.waitFor({"INFO control opened", "transport=control", "protocol=jov.control.v1", "uid="}));
  ASSERT_FALSE((*control)->Close(1000, ""));
  EXPECT_TRUE(s.log.waitFor({"INFO control closed", "duration="}));
  auto streams = s.api->streams();
  ASSERT_EQ(streams.size(), 1u);
  // An orderly close with 1000 must end the stream for good. DroppedClientIsSuspendedAndResumes
  // checks the opposite pair, suspended 1 and closed 0.
  EXPECT_EQ(streams[0]->closed.load(), 1);
  EXPECT_EQ(streams[0]->suspended.load(), 0);
}

TEST(ControlRoute, LocalOnlyMethodRefusedOffTheLocalSocket) {
  class tcpIdentifier final : public httptransport::Identifier {
   public:
    // Labels every request as coming over tcp, whatever socket it really used, so fake.local sees
    // a principal that is not local.
    std::pair<identity::Principal, base::Error> Identify(const httpserver::Request& r) const override {
      identity::Principal p;
      p.Transport = "tcp";
      p.RemoteAddr = r.RemoteAddr;
      p.Display = "anonymous";
      p.Identity = identity::Anonymous{};
      return {p, {}};
    }
    identity::Transport Transport() const override { return "tcp"; }
  };
  RoutesServer s(servertest::renameHistory(), {.identifier = std::make_shared<tcpIdentifier>()});
  registerControlMethods(*s.api);
  auto ctx = testCtx();
  auto control = s.client().Control(ctx, {});
  // The connection itself must open: the restriction applies to the single method and not to the
  // transport.
  ASSERT_TRUE(control.has_value()) << control.error().message();
  auto local = (*control)->InvokeRaw(ctx, "fake.local", "");
  ASSERT_FALSE(local.has_value());
  EXPECT_NE(local.error().message().find("fake.local"), std::string::npos) << local.error().message();
}

TEST(ControlRoute, OlderClientTranslatedBothWays) {
  RoutesServer s;
  registerControlMethods(*s.api);
  auto ctx = testCtx();
  // A client that knows only revision 1 meets a server that supports 1 to 2, so both settle on 1.
  // The registry is passed by pointer and therefore stays in scope for the whole test.
  auto old = compat::Must(compat::New({.Current = 1, .Min = 1}));
  auto control = s.client().Control(ctx, {sdk::apiclient::testing::WithRegistry(&old)});
  ASSERT_TRUE(control.has_value()) << control.error().message();
  EXPECT_EQ((*control)->Revision(), compat::Revision(1));

  // The server's method sees the newest shape; the client gets its own back.
  auto renamed = (*control)->InvokeRaw(ctx, "fake.rename", "{\"old\":\"v\"}");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(*renamed, "{\"old\":\"v\"}");

  // No change after revision 1: the request object runs as it came.
  echoOut out;
  ASSERT_FALSE((*control)->Invoke(ctx, "fake.echo", echoIn{"x"}, &out));
  EXPECT_EQ(out.Args, "{\"text\":\"x\"}");

  auto added = (*control)->InvokeRaw(ctx, "fake.added", "{}");
  ASSERT_FALSE(added.has_value());
  // Looks for the server's structured reply inside the error. A null here would mean the call
  // failed in another way, for example through a lost connection.
  const auto* re = base::As<sdk::apitypes::StreamResponseError>(added.error());
  ASSERT_NE(re, nullptr) << added.error().message();
  EXPECT_EQ(re->Status, 400);
  EXPECT_EQ(re->Code.String(), "revision_too_low");
  EXPECT_EQ(re->Message,
            "method \"fake.added\" needs API revision 2, but this connection uses revision 1 (the server supports 1 "
            "to 2)");

  // A failing method's error reaches the older client unchanged.
  auto missing = (*control)->InvokeRaw(ctx, "fake.missing", "{}");
  ASSERT_FALSE(missing.has_value());
  re = base::As<sdk::apitypes::StreamResponseError>(missing.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, 404);
  EXPECT_EQ(re->Message, "block not found");
}

TEST(ControlRoute, NoCommonRevisionIsRefused) {
  RoutesServer s;
  auto ctx = testCtx();
  // The client's range 0..0 and the server's 1..2 don't overlap, so the handshake must end with
  // close status 1008, policy violation. No methods are registered because no call gets that far.
  auto ancient = compat::Must(compat::New({.Current = 0, .Min = 0}));
  auto control = s.client().Control(ctx, {sdk::apiclient::testing::WithRegistry(&ancient)});
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(sdk::apiclient::CloseStatusOf(control.error()), 1008) << control.error().message();
  EXPECT_TRUE(s.log.waitFor({"INFO refusing control client with no common API revision", "server_revisions=1..2",
                             "client_revisions=0..0"}));
  EXPECT_TRUE(s.log.waitFor({"WARN closing websocket"}));
  // A refused client must leave no stream behind, and the refusal counts as an expected ending, so
  // the log must not call it unexpected.
  EXPECT_TRUE(s.api->streams().empty());
  EXPECT_TRUE(s.log.matching({"ended unexpectedly"}).empty());
}

TEST(ControlRoute, DroppedClientIsSuspendedAndResumes) {
  RoutesServer s;
  registerControlMethods(*s.api);
  auto ctx = testCtx();
  auto client = s.client();
  auto first = client.Control(ctx, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Copied before the drop, since the token is what the second connection presents to take over
  // the client. CloseNow then cuts the connection without the orderly close that would end the
  // client.
  auto token = (*first)->Welcome().Client->ReconnectToken;
  (*first)->CloseNow();
  // The server has to notice the loss first: before that line, the counters below could still be
  // unchanged and the client not yet ready to be resumed.
  ASSERT_TRUE(s.log.waitFor({"INFO control connection lost, keeping client for reconnect"}));
  auto streams = s.api->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->suspended.load(), 1);
  EXPECT_EQ(streams[0]->closed.load(), 0);

  auto second = client.Control(ctx, {sdk::apiclient::WithReconnectToken(token)});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE((*second)->Resumed());
  // Resuming issues a new token while the client ID stays the same, so a later reconnect must use
  // the token of the latest welcome.
  EXPECT_FALSE((*second)->Welcome().Client->ReconnectToken == token);
  EXPECT_EQ((*second)->Welcome().Client->ID, (*first)->Welcome().Client->ID);
  EXPECT_TRUE(s.log.waitFor({"INFO control connection resumed client"}));

  // Events of the stream reach the connection in order.
  auto now = s.api->streams().back();
  ASSERT_TRUE(now->subscribed().WaitFor(std::chrono::seconds(10)));
  now->pushEvent("{\"type\":\"fake_event\"}");
  auto ev = (*second)->ReadEvent(ctx);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(ev->Payload.text, "{\"type\":\"fake_event\"}");
  // Nothing was pushed before this event, so it carries the first sequence number, 1.
  EXPECT_EQ(ev->Seq, 1u);
}

TEST(ControlRoute, RequestLogLinesAndLevels) {
  RoutesServer s;
  registerControlMethods(*s.api);
  auto ctx = testCtx();
  auto control = s.client().Control(ctx, {});
  ASSERT_TRUE(control.has_value()) << control.error().message();
  // One call and the log lines it must leave. A server error is looked up twice, once as the
  // failure with its cause and once as the completed request; a "not found" is looked up as a
  // completion at WARN.
  struct Case {
    std::string method, args;
    std::vector<std::string> lines;  // each line must hold all of its parts, split at '|'
  } cases[] = {
      {"fake.ordered", "{\"text\":\"a\"}", {"DEBUG control request complete|netapi_method=fake.ordered|rpc_status=200"}},
      {"fake.echo", "{\"session_id\":\"session-1\",\"text\":\"a\"}",
       {"INFO control request complete|netapi_method=fake.echo|session_id=session-1|rpc_status=200"}},
      {"fake.missing", "{\"session_id\":7}", {"WARN control request complete|netapi_method=fake.missing|rpc_status=404"}},
      {"fake.broken", "{}",
       {"ERROR control invoke failed|netapi_method=fake.broken|the disk caught fire",
        "ERROR control request complete|netapi_method=fake.broken|rpc_status=500"}},
      {"block.event", "{\"event\":{\"type\":\"clicked\"}}",
       {"WARN control request complete|netapi_method=block.event|block_event_type=clicked|rpc_status=404"}},
  };
  for (const auto& c : cases) {
    (void)(*control)->InvokeRaw(ctx, c.method, c.args);
    for (const auto& want : c.lines) {
      std::vector<std::string> parts;
      // Splits at each bar: "a|b|c" gives the parts a, b and c, and the last one is taken when no
      // further bar is found.
      for (size_t at = 0;;) {
        size_t bar = want.find('|', at);
        parts.push_back(want.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      bool found = false;
      // Reads the log once without waiting, so the server must have written a request's lines by
      // the time its reply reaches the client.
      for (const auto& l : s.log.snapshot()) {
        // The first part holds level and message and must begin the line; the other parts may
        // stand anywhere in it, in any order.
        bool all = l.starts_with(parts[0]);
        for (size_t i = 1; i < parts.size(); ++i) all = all && l.find(parts[i]) != std::string::npos;
        found = found || all;
      }
      EXPECT_TRUE(found) << c.method << ": " << want;
    }
  }
  // A session_id that is not a string is left out.
  for (const auto& l : s.log.matching({"netapi_method=fake.missing"})) EXPECT_EQ(l.find("session_id"), std::string::npos);
}

TEST(ControlRoute, PayloadFieldsTable) {
  struct Case {
    std::string payload;
    controlIDs want;
    std::optional<std::string> eventType;
  } cases[] = {
      {"{\"session_id\":\"s\",\"window_id\":\"w\",\"block_id\":\"b\"}", {"s", "w", "b"}, std::nullopt},
      {"{\"session_id\":1,\"block_id\":null}", {}, std::nullopt},
      {"{\"session_id\":\"a\\u0062\"}", {"ab", "", ""}, std::nullopt},
      {"not json", {}, std::nullopt},
      {"{\"event\":{\"type\":\"x\"}}", {}, "x"},
      {"{\"event\":{\"type\":3}}", {}, std::nullopt},
      {"{\"event\":\"x\"}", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = controlPayloadIDs(c.payload);
    EXPECT_EQ(got.sessionID, c.want.sessionID) << c.payload;
    EXPECT_EQ(got.windowID, c.want.windowID) << c.payload;
    EXPECT_EQ(got.blockID, c.want.blockID) << c.payload;
    EXPECT_EQ(controlBlockEventType(c.payload), c.eventType) << c.payload;
  }
}

TEST(ControlRoute, HooksAndPostRequests) {
  // Declared before the server because the hooks hold references to them and must not outlive
  // them. They are atomic since the hooks run on the server's threads.
  std::atomic<int> opened{0}, closed{0};
  RoutesServer s(servertest::renameHistory(),
                 {.controlOpened = [&](const base::Context& c) { opened.fetch_add(1); return c; },
                  .controlClosed = [&](const base::Context&) { closed.fetch_add(1); }});
  auto ctx = testCtx();
  auto control = s.client().Control(ctx, {});
  ASSERT_TRUE(control.has_value()) << control.error().message();
  // Checked without a wait, so the opened hook must have run before the client's Control call
  // returns.
  EXPECT_EQ(opened.load(), 1);
  ASSERT_FALSE((*control)->Close(1000, ""));
  ASSERT_TRUE(s.log.waitFor({"INFO control closed"}));
  // Likewise the closed hook has to run before "control closed" is logged, as that line is all the
  // test waits for.
  EXPECT_EQ(closed.load(), 1);

  // A POST to any route is answered before the route runs.
  for (std::string_view path : {"/api/help", "/api/control", "/api/data", "/llms.txt", "/llms.html"}) {
    // Uses a raw socket, opened anew for each path, to send a POST by hand and read the bare
    // status line.
    int fd = s.dial();
    ASSERT_GE(fd, 0);
    std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: jov\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 405")) << path;
  }
  // The guide pages answer 500 until a renderer is set.
  int fd = s.dial();
  std::string req = "GET /llms.txt HTTP/1.1\r\nHost: jov\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 0);
  // The status line and the error text are both searched for in what the one read returned, at
  // most 1024 bytes.
  std::string_view got(buf, size_t(n));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_NE(got.find("rendering llms.txt: "), std::string::npos) << got;
  EXPECT_TRUE(s.log.waitFor({"ERROR rendering llms.txt", "path=/llms.txt"}));
}

}  // namespace
}  // namespace internal::server::http
