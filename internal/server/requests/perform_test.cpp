// client.perform: checks against what the asked client declared, its queue
// of at most 16 requests taken in arrival order, the time limits, and the
// client_performed announcements.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/server/streams/calls_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT

std::string performArgs(const StreamPtr& asked, const std::string& action, const std::string& more = {}) {
  return R"({"client_id":")" + asked->ID().String() + R"(","action":")" + action + "\"" + more + "}";
}

struct PerformWorld {
  CallWorld w;
  std::unique_ptr<CallClient> cli = w.connect("cli");
  std::unique_ptr<CallClient> app = w.connect("app", "studio");

  std::future<base::Result<std::string>> start(const std::string& args,
                                               const base::Context& ctx = base::Background()) {
    return std::async(std::launch::async, [this, args, ctx] { return cli->call("client.perform", args, ctx); });
  }
  std::vector<apitypes::ClientPerformed> performed() {
    std::vector<apitypes::ClientPerformed> out;
    for (const auto& ev : w.f.emitted()) {
      if (const auto* p = std::get_if<apitypes::ClientPerformed>(&ev)) out.push_back(*p);
    }
    return out;
  }
  void declare(std::vector<apitypes::Action> actions) { app->s()->client()->SetActions(std::move(actions), w.ports.keymaps); }
};

TEST(Perform, RequestsRefusedBeforeTheAskedClientIsFound) {
  PerformWorld p;
  const std::string id = p.app->s()->ID().String();
  struct Case {
    std::string args;
    std::string code;
    std::string text;
  } cases[] = {
      {R"({"action":"x"})", "bad_request", "client_id is required"},
      {R"({"client_id":")" + id + R"("})", "bad_request", "action is required"},
      {R"({"client_id":")" + id + R"(","action":")" + std::string(257, 'a') + R"("})", "bad_request",
       "action must be at most 256 bytes, but it is 257 bytes"},
      {R"({"client_id":")" + id + R"(","action":"x","timeout_ms":-1})", "bad_request",
       "timeout_ms must not be negative"},
      {R"({"client_id":")" + apitypes::NewClientID().String() + R"(","action":"x"})", "", " not found"},
  };
  for (const auto& c : cases) {
    auto out = p.cli->call("client.perform", c.args);
    ASSERT_FALSE(out) << c.args;
    if (!c.code.empty()) {
      EXPECT_EQ(base::CodeOf(out.error()), c.code) << c.args;
      EXPECT_EQ(out.error().message(), c.text) << c.args;
    } else {
      EXPECT_EQ(base::StatusOf(out.error()), 404);
      EXPECT_TRUE(out.error().message().ends_with(c.text)) << out.error().message();
    }
  }
  // Not on a client connection.
  auto bare = serveClientPerform(*p.w.f.server, base::Background(), {}, {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "client.perform must be sent on a client connection");
  EXPECT_TRUE(p.performed().empty()) << "refusals before the asked client is found are not announced";

  // 256 bytes pass these checks and reach the client.
  auto exact = p.start(performArgs(p.app->s(), std::string(256, 'a')));
  auto ev = p.app->waitEvent<apitypes::ClientPerformRequested>();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(p.app->reply(ev->CallID, R"("result":null)"));
  EXPECT_TRUE(exact.get());
}

TEST(Perform, TheDeclaredActionsDecide) {
  PerformWorld p;
  struct Case {
    std::string name;
    std::vector<apitypes::Action> declared;
    std::string action;
    std::string more;
    std::string err;  // empty: sent to the client
  } cases[] = {
      {"args not an object", {}, "pane.close", R"(,"args":[1,2])", "args must be a JSON object"},
      {"nothing declared", {}, "pane.close", "", ""},
      {"not offered", {{.Name = "pane.split"}}, "pane.close", "", R"("studio" does not offer "pane.close")"},
      {"schema wants a member",
       {{.Name = "pane.split", .Args = base::json::Raw{R"({"required":["direction"]})"}}},
       "pane.split",
       R"(,"args":{"size":1})",
       R"(missing property "direction")"},
      {"schema satisfied",
       {{.Name = "pane.split", .Args = base::json::Raw{R"({"required":["direction"]})"}}},
       "pane.split",
       R"(,"args":{"direction":"right"})",
       ""},
      {"unresolvable schema takes any object",
       {{.Name = "pane.split", .Args = base::json::Raw{R"("bad")"}}},
       "pane.split",
       R"(,"args":{"anything":1})",
       ""},
      {"null args are none", {{.Name = "pane.split"}}, "pane.split", R"(,"args":null)", ""},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    p.declare(c.declared);
    auto run = p.start(performArgs(p.app->s(), c.action, c.more));
    if (!c.err.empty()) {
      auto out = run.get();
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), c.err) << c.name;
      continue;
    }
    auto ev = p.app->waitEvent<apitypes::ClientPerformRequested>(++asked);
    ASSERT_TRUE(ev) << c.name;
    ASSERT_TRUE(p.app->reply(ev->CallID, R"("result":{"ok":true})"));
    auto out = run.get();
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, R"({"result":{"ok":true},"performed_by":")" + p.app->s()->ID().String() + R"("})") << c.name;
    if (c.name == "null args are none") {
      EXPECT_TRUE(ev->Args.empty());
    }
  }
  // Refused without asking: announced with outcome refused.
  auto outcomes = p.performed();
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes[0].Outcome.String(), "refused");
  EXPECT_EQ(outcomes[0].Error->Code.String(), "bad_request");
}

TEST(Perform, TheRequestAndTheAnswers) {
  PerformWorld p;
  auto run = p.start(performArgs(p.app->s(), "pane.split",
                                 R"(,"args":{"n":1},"origin":"cli","session_id":")" +
                                     apitypes::NewSessionID().String() + "\""));
  auto ev = p.app->waitEvent<apitypes::ClientPerformRequested>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Action, "pane.split");
  EXPECT_EQ(ev->Args.text, R"({"n":1})");
  EXPECT_EQ(ev->Origin.String(), "cli");
  EXPECT_FALSE(ev->SessionID.IsZero()) << "passed on unchecked";
  EXPECT_EQ(ev->Requester.ClientID, p.cli->s()->ID());
  EXPECT_EQ(ev->Requester.Principal, p.cli->s()->Principal().API());
  ASSERT_TRUE(p.app->reply(ev->CallID, R"("result":null)"));
  auto out = run.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"performed_by":")" + p.app->s()->ID().String() + R"("})") << "a null result is left out";

  auto refused = p.start(performArgs(p.app->s(), "pane.close"));
  auto ev2 = p.app->waitEvent<apitypes::ClientPerformRequested>(2);
  ASSERT_TRUE(ev2);
  ASSERT_TRUE(p.app->reply(ev2->CallID, R"("error":{"code":"refused","message":"not from the cli"})"));
  auto no = refused.get();
  ASSERT_FALSE(no);
  EXPECT_EQ(base::CodeOf(no.error()), "refused");
  EXPECT_EQ(no.error().message(), "not from the cli");

  auto outcomes = p.performed();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].Outcome.String(), "performed");
  EXPECT_FALSE(outcomes[0].Error);
  EXPECT_EQ(outcomes[0].Requester.ClientID, p.cli->s()->ID());
  EXPECT_EQ(outcomes[1].Outcome.String(), "refused");
  EXPECT_EQ(outcomes[1].Error, (apitypes::ClientCallError{apitypes::ErrorCode("refused"), "not from the cli"}));
}

TEST(Perform, TimeLimits) {
  struct Case {
    int64_t timeoutMS;
    std::chrono::nanoseconds want;
    std::string text;
  } cases[] = {
      {0, std::chrono::seconds(10), "10s"},
      {29999, std::chrono::milliseconds(29999), "29.999s"},
      {30000, std::chrono::seconds(30), "30s"},
      {1000000, std::chrono::seconds(30), "30s"},
  };
  PerformWorld p;
  size_t asked = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(performLimit(c.timeoutMS), c.want);
    const int64_t before = p.w.f.clock.Waiters();
    auto run = p.start(performArgs(p.app->s(), "x", R"(,"timeout_ms":)" + std::to_string(c.timeoutMS)));
    ASSERT_TRUE(p.app->waitEvent<apitypes::ClientPerformRequested>(++asked));
    ASSERT_TRUE(p.w.f.clock.BlockUntilFor(before + 1, std::chrono::seconds(5)));
    p.w.f.clock.Advance(c.want - std::chrono::nanoseconds(1));
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << c.timeoutMS;
    p.w.f.clock.Advance(std::chrono::nanoseconds(1));
    auto out = run.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(base::CodeOf(out.error()), "timeout");
    EXPECT_EQ(out.error().message(), "\"studio\" did not answer within " + c.text);
  }
  auto outcomes = p.performed();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes.back().Outcome.String(), "timeout");
  EXPECT_EQ(outcomes.back().Error->Code.String(), "timeout");
}

TEST(Perform, SixteenAdmittedTakenInArrivalOrder) {
  PerformWorld p;
  auto& queue = p.app->s()->calls().performs;
  auto waitAdmitted = [&](int n) {
    for (int i = 0; i < 5000 && queue.admitted() != n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return queue.admitted() == n;
  };
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < performQueue::kMaxAdmitted; i++) {
    runs.push_back(p.start(performArgs(p.app->s(), "a" + std::to_string(i))));
    ASSERT_TRUE(waitAdmitted(i + 1));
    // Let it reach the turn queue before the next one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto refused = p.cli->call("client.perform", performArgs(p.app->s(), "a16"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::CodeOf(refused.error()), "client_unavailable");
  EXPECT_EQ(refused.error().message(), "\"studio\" is busy: 16 requests are already waiting");

  // One at a time, in the order they came.
  for (int i = 0; i < performQueue::kMaxAdmitted; i++) {
    auto ev = p.app->waitEvent<apitypes::ClientPerformRequested>(size_t(i + 1));
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Action, "a" + std::to_string(i));
    EXPECT_EQ(p.app->events<apitypes::ClientPerformRequested>().size(), size_t(i + 1)) << "one performed at a time";
    ASSERT_TRUE(p.app->reply(ev->CallID, R"("result":)" + std::to_string(i)));
    auto out = runs[i].get();
    ASSERT_TRUE(out) << out.error().message();
  }
  EXPECT_EQ(queue.admitted(), 0);
}

TEST(Perform, TheAskedClientGoesAway) {
  // Its connection drops after the request went out.
  {
    PerformWorld p;
    auto run = p.start(performArgs(p.app->s(), "x"));
    ASSERT_TRUE(p.app->waitEvent<apitypes::ClientPerformRequested>());
    p.app->conn.closeFunc()();
    auto out = run.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "\"studio\" lost its connection before it answered");
    EXPECT_EQ(base::CodeOf(out.error()), "client_unavailable");
  }
  // Its stream closes while a request waits for its turn.
  {
    PerformWorld p;
    auto first = p.start(performArgs(p.app->s(), "x"));
    ASSERT_TRUE(p.app->waitEvent<apitypes::ClientPerformRequested>());
    auto second = p.start(performArgs(p.app->s(), "y"));
    for (int i = 0; i < 5000 && p.app->s()->calls().performs.admitted() != 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.app->s()->Close();
    for (auto* run : {&first, &second}) {
      auto out = run->get();
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "\"studio\" disconnected while the request waited");
    }
  }
  // The requester gives up while waiting for its turn.
  {
    PerformWorld p;
    auto first = p.start(performArgs(p.app->s(), "x"));
    ASSERT_TRUE(p.app->waitEvent<apitypes::ClientPerformRequested>());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto second = p.start(performArgs(p.app->s(), "y"), ctx);
    for (int i = 0; i < 5000 && p.app->s()->calls().performs.admitted() != 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel();
    auto out = second.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "waiting for \"studio\" to take the request: context canceled");
    ASSERT_TRUE(p.app->reply("1", R"("result":1)"));
    EXPECT_TRUE(first.get());
  }
  // A lost connection is refused at once.
  {
    PerformWorld p;
    p.app->s()->client()->SetConnectionLost(base::Now());
    auto out = p.cli->call("client.perform", performArgs(p.app->s(), "x"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "\"studio\" is waiting to reconnect");
  }
}

TEST(Perform, DisplayNames) {
  CallWorld w;
  struct Case {
    apitypes::ClientInfo info;
    std::string want;
  } cases[] = {
      {{.Label = "studio"}, "\"studio\""},
      {{.Label = R"(say "hi" \)"}, R"("say \"hi\" \\")"},
      {{.Name = "jov", .Version = "1.6.0"}, "jov 1.6.0"},
      {{.Name = "jov"}, "jov"},
      {{.Kind = apitypes::ClientKindApp}, "app"},
  };
  for (const auto& c : cases) {
    servertest::FakeControlConn conn;
    apitypes::ControlHello h = hello();
    h.Client = c.info;
    auto sc = w.f.connect(conn, h);
    EXPECT_EQ(displayName(*sc.Stream()), c.want);
  }
  servertest::FakeControlConn bare;
  auto sc = w.f.connect(bare);
  EXPECT_EQ(displayName(*sc.Stream()), sc.Stream()->ID().String());
}

}  // namespace
}  // namespace internal::server
