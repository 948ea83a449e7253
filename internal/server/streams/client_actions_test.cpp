// client.action: decoding, configuration actions through the loader and the
// mapping of its failures, and block actions resolved from a block type's
// method table.
#include <gtest/gtest.h>

#include <future>

#include "internal/server/streams/calls_fixture.h"
#include "internal/session/errors.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace api = ::sdk::block::api;

api::Descriptor actionTable() {
  api::Descriptor d;
  d.Methods["reset"].Actions = {{.Name = "reset_all", .Args = base::json::Raw{R"({"hard":true})"}}};
  d.Methods["write"] = {};
  // Both offer "dup": the first name in byte order wins.
  d.Methods["b_second"].Actions = {{.Name = "dup", .Args = base::json::Raw{R"({"from":"b"})"}}};
  d.Methods["a_first"].Actions = {{.Name = "dup", .Args = base::json::Raw{R"({"from":"a"})"}}};
  return d;
}

struct ActionWorld {
  CallWorld w{smallHistory(), [](CallPorts& p) {
                p.creators["test.fake"] = std::make_shared<servertest::FakeActionCreator>(actionTable());
                p.creators["other.kind"] = std::make_shared<servertest::FakeActionCreator>(actionTable());
              }};
  std::unique_ptr<CallClient> app = w.connect("app");
  SessionPtr session = create();

  SessionPtr create() {
    apitypes::CreateSessionInput in;
    in.InitialWindows = {window()};
    auto out = w.f.sessions->create(base::Background(), in);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? w.f.sessions->Lookup(out->SessionID).first : nullptr;
  }
  BlockID focused() { return session->FocusedBlock().value(); }
  base::Result<std::string> act(const std::string& args) { return app->call("client.action", args); }
};

std::string withSession(const SessionPtr& s, const std::string& more = {}) {
  return R"(,"session_id":")" + s->ID().String() + "\"" + more;
}

TEST(ClientAction, DecodingRefusals) {
  struct Case {
    std::string args;
    std::string text;  // empty: decodes
    std::string origin;
  } cases[] = {
      {R"({"action":"dev_layout","args":null})", "", "api"},
      {R"({"action":"dev_layout","args":  {"a":1}  ,"origin":"key"})", "", "key"},
      {R"({"action":"dev_layout","origin":"palette"})", "", "palette"},
      {R"({"action":"dev_layout","origin":"cli"})", "", "api"},
      {R"({})", "client action request: action is required", ""},
      {R"({"action":"x","args":[1]})", "client action request: args must be a JSON object", ""},
      {R"({"action":"x","origin":"script"})",
       R"(client action request: origin "script" is reserved for actions called with jov.invoke)", ""},
      {R"({"action":"x","servers":[{"id":"1"}]})", "client action request: servers[0] has no name", ""},
      {R"({"action":"x","servers":[{"name":"a"}]})", R"(client action request: server "a" has no ID)", ""},
      {R"({"action":"x","servers":[{"name":"a","id":"1"},{"name":"a","id":"2"}]})",
       R"(client action request: server "a" is listed more than once)", ""},
      {R"({"action":"x","servers":[{"name":"a","id":"1"}],"server":"b"})",
       R"(client action request: server "b" is not in servers)", ""},
      {R"({"action":"x","client_id":null})",
       R"(client action request: decoding client.action input: "client_id" is not accepted: the request always )"
       R"(acts as the calling client)",
       ""},
  };
  for (const auto& c : cases) {
    auto d = decodeClientActionInput(c.args);
    if (c.text.empty()) {
      ASSERT_TRUE(d) << c.args << ": " << d.error().message();
      EXPECT_EQ(d->origin, c.origin) << c.args;
      continue;
    }
    ASSERT_FALSE(d) << c.args;
    EXPECT_EQ(d.error().message(), c.text);
    EXPECT_TRUE(base::Is(d.error(), netapi::ErrInvalidRequest)) << c.args;
  }
  EXPECT_TRUE(decodeClientActionInput(R"({"action":"x","args":null})")->in.Args.empty())
      << "null args run as no args";
}

TEST(ClientAction, ConfigurationActionsRunThroughTheLoader) {
  ActionWorld a;
  ASSERT_TRUE(a.app->s()->attach(a.session->ID()));
  a.w.ports.loader.invoke = [&](const base::Context& ctx, const ScriptInvokeRequest& req) -> base::Result<ScriptInvokeResult> {
    EXPECT_EQ(StreamFromContext(ctx), a.app->s()) << "the stream is the client in scope";
    EXPECT_EQ(ActionNameFromContext(ctx), req.Name);
    if (req.Name == "queue") {
      return ScriptInvokeResult{base::json::Raw{"true"}, {{.Action = "pane.split", .Args = base::json::Raw{"{}"}}}};
    }
    return ScriptInvokeResult{base::json::Raw{R"({"n":1})"}, {}};
  };
  auto out = a.act(R"({"action":"dev_layout","origin":"cli")" + withSession(a.session, "}"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"result":{"n":1},"client_actions":[]})");
  auto req = a.w.ports.loader.calls().back();
  EXPECT_EQ(req.Origin, "api");
  EXPECT_EQ(req.ClientID, a.app->s()->ID());
  EXPECT_EQ(req.BlockID, a.focused()) << "the block defaults to the session's focused block";

  auto queued = a.act(R"({"action":"queue"})");
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, R"({"client_actions":[{"action":"pane.split","args":{}}]})") << "true is left out";

  // Another server's session and block pass unchecked.
  const auto foreignSession = apitypes::NewSessionID();
  const auto foreignBlock = apitypes::NewBlockID();
  auto remote = a.act(R"({"action":"dev_layout","servers":[{"name":"laptop","id":"s1"}],"server":"laptop",)"
                      R"("session_id":")" + foreignSession.String() + R"(","block_id":")" + foreignBlock.String() +
                      R"("})");
  ASSERT_TRUE(remote) << remote.error().message();
  req = a.w.ports.loader.calls().back();
  EXPECT_EQ(req.SessionID, foreignSession);
  EXPECT_EQ(req.BlockID, foreignBlock);
  EXPECT_EQ(req.Servers, (std::vector<apitypes::ActionServer>{{"laptop", "s1"}}));

  // Here, the session must be one the stream may act in.
  auto other = a.create();
  auto refused = a.act(R"({"action":"dev_layout")" + withSession(other, "}"));
  ASSERT_FALSE(refused);
  EXPECT_NE(base::As<StreamSessionNotAttachedError>(refused.error()), nullptr) << refused.error().message();
  auto lone = a.act(R"({"action":"dev_layout","block_id":")" + foreignBlock.String() + R"("})");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(), "client action request: block_id requires session_id");
}

TEST(ClientAction, TheLoadersFailuresMapToCodes) {
  auto [liveCtx, liveCancel] = base::WithCancel(base::Background());
  auto [deadCtx, deadCancel] = base::WithCancel(base::Background());
  deadCancel();
  const base::Error plain = base::New("the action broke");
  struct Case {
    std::string name;
    base::Error err;
    base::Context ctx;
    std::string code;
    std::string text;  // empty: the error's own
  } cases[] = {
      {"no such action", base::Errorf("{} {}", ErrConfigNoAction, base::Quote("x")), liveCtx, "not_found", ""},
      {"loader closed", ErrConfigLoaderClosed, liveCtx, "conflict",
       R"(action "x": the server closed before the action finished: configuration loader is closed)"},
      {"script closed", base::Errorf("dispatch: {}", ::internal::client::ErrScriptClosed), liveCtx, "conflict",
       R"(action "x": the configuration file was reloaded before the action started: dispatch: script closed)"},
      {"reentry", ErrConfigReentry, liveCtx, "conflict", ""},
      {"deadline", base::Errorf("x: {}", base::ErrDeadlineExceeded), liveCtx, "timeout", ""},
      {"cancelled by a reload", base::ErrCanceled, liveCtx, "conflict",
       R"(action "x": the configuration file was reloaded while the action ran: context canceled)"},
      {"the request was cancelled", base::ErrCanceled, deadCtx, "", ""},
      {"anything else", plain, liveCtx, "", ""},
  };
  for (const auto& c : cases) {
    base::Error got = configActionError(c.ctx, "x", c.err);
    EXPECT_EQ(base::CodeOf(got), c.code) << c.name;
    EXPECT_EQ(got.message(), c.text.empty() ? c.err.message() : c.text) << c.name;
    EXPECT_TRUE(base::Is(got, c.err)) << c.name << ": the cause stays reachable";
  }
  liveCancel();

  // Through the stream, and a connection that closed while the action ran.
  ActionWorld a;
  auto missing = a.act(R"({"action":"nothing_here"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::StatusOf(missing.error()), 404);
  EXPECT_EQ(missing.error().message(), R"(the configuration file defines no action "nothing_here")");
  a.w.ports.loader.invoke = [&](const base::Context&, const ScriptInvokeRequest&) -> base::Result<ScriptInvokeResult> {
    a.app->s()->Close();
    return ScriptInvokeResult{};
  };
  auto closed = a.act(R"({"action":"dev_layout"})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(base::CodeOf(closed.error()), "conflict");
  EXPECT_EQ(closed.error().message(), R"(action "dev_layout": the connection closed while the action ran)");
}

TEST(ClientAction, BlockActions) {
  ActionWorld a;
  ASSERT_TRUE(a.app->s()->attach(a.session->ID()));
  a.w.ports.blocks.result = R"({"written":3})";
  const std::string block = a.focused().String();
  struct Case {
    std::string name;
    std::string args;
    std::string method;  // the method called; empty: refused
    std::string callArgs;
    std::string err;
  } cases[] = {
      {"an action with fixed arguments", R"({"action":"test.fake.reset_all")" + withSession(a.session, "}"), "reset",
       R"({"hard":true})", ""},
      {"fixed arguments refuse the request's", R"({"action":"test.fake.reset_all","args":{"hard":false})" +
                                                   withSession(a.session, "}"),
       "", "", R"(action "test.fake.reset_all" has fixed arguments, so the request must not include args)"},
      {"a method by name takes the request's arguments",
       R"({"action":"test.fake.write","args":{"data":"x"})" + withSession(a.session, R"(,"block_id":")" + block + "\"}"),
       "write", R"({"data":"x"})", ""},
      {"two methods offer the action", R"({"action":"test.fake.dup")" + withSession(a.session, "}"), "a_first",
       R"({"from":"a"})", ""},
      {"no such block type", R"({"action":"nobody.reset")" + withSession(a.session, "}"), "", "",
       R"(the server cannot perform "nobody.reset" because no block type is named "nobody" (client actions are )"
       R"(performed by the client))"},
      {"no such action", R"({"action":"test.fake.fly")" + withSession(a.session, "}"), "", "",
       R"(block type "test.fake" has no action or method named "fly")"},
      {"another server's session", R"({"action":"test.fake.write","servers":[{"name":"l","id":"1"}],"server":"l"})",
       "", "", R"(block action "test.fake.write" cannot be performed for a session on server "l": perform it on that server)"},
      {"no session", R"({"action":"test.fake.write"})", "", "",
       R"(client action request: session_id is required for block action "test.fake.write")"},
      {"the focused block is another kind", R"({"action":"other.kind.write")" + withSession(a.session, "}"), "", "",
       R"(action "other.kind.write" is for other.kind blocks, but block )" + block + " is a test.fake block"},
      {"a block the session does not have",
       R"({"action":"test.fake.write")" +
           withSession(a.session, R"(,"block_id":")" + apitypes::NewBlockID().String() + "\"}"),
       "", "", "block not found: "},
  };
  size_t called = 0;
  for (const auto& c : cases) {
    auto out = a.act(c.args);
    if (c.method.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().message().starts_with(c.err)) << c.name << ": " << out.error().message();
      EXPECT_EQ(a.w.ports.blocks.calls().size(), called) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, R"({"result":{"written":3},"client_actions":[]})") << c.name;
    auto calls = a.w.ports.blocks.calls();
    ASSERT_EQ(calls.size(), ++called) << c.name;
    EXPECT_EQ(calls.back().in.Method, c.method) << c.name;
    EXPECT_EQ(calls.back().in.Args.text, c.callArgs) << c.name;
    EXPECT_EQ(calls.back().in.BlockID.String(), block) << c.name;
    EXPECT_EQ(calls.back().client, a.app->s()->ID()) << c.name << ": the block sees the client";
  }
  // A method that gives nothing leaves result out.
  a.w.ports.blocks.result.clear();
  auto none = a.act(R"({"action":"test.fake.write")" + withSession(a.session, "}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"client_actions":[]})");
}

// Which method answers does not depend on the table's order of insertion.
TEST(ClientAction, FindBlockActionSearchesMethodsInByteOrder) {
  api::Descriptor d;
  d.Methods["apple"].Actions = {{.Name = "go"}};
  d.Methods["Zed"].Actions = {{.Name = "go"}};
  d.Methods["go"] = {};
  CreatorTable creators{{"c", std::make_shared<servertest::FakeActionCreator>(d)}};
  auto found = findBlockAction(creators, "c", "go");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->method, "Zed") << "'Z' sorts before 'a'; an action beats a method of the same name";
  EXPECT_TRUE(found->fixedArgs);
  auto method = findBlockAction(creators, "c", "apple");
  ASSERT_TRUE(method);
  EXPECT_FALSE(method->fixedArgs);
}

}  // namespace
}  // namespace internal::server
