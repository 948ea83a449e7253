/*
 * Loads short Lua scripts into the host and checks what its callers see: result text, error text
 * and cause, queued client actions, load diagnostics and API calls sent. A script is built by
 * loadActions, or by apiFixture where API traffic matters, and then driven through Invoke or
 * Dispatch. Lua globals outlive a single run, so several tests store a value while loading or in
 * an event handler and read it back through a later action. Expected messages carry Lua line
 * numbers, so adding or moving a line in a script body changes them.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/block/api/spec.h"

namespace internal::script {
namespace {

// ---------------------------------------------------------------- fixtures

// Declares actions for the tests without the declaration library:
// jov.testaction(name, fn) while loading.
int luaTestAction(lua::LState* L) {
  luaHost* h = hostOf(L);
  std::string name(L->CheckString(1));
  lua::LFunction* fn = L->CheckFunction(2);
  // The definition is run later, after this C function has returned, so the Lua function is pinned
  // to the state rather than held as a bare pointer. The chunk is the file of the calling script
  // line.
  actionDefinition d{.action = {.Name = name, .Kind = ::sdk::apitypes::ActionKindLua, .Title = name},
                     .run = lua::Pinned(L->G, lua::LValue(fn)),
                     .chunk = h->callSite().File};
  // The index must be taken before the push: size() is the slot the new definition is about to
  // fill, 0 for the first action. Swapping the two lines would make each entry point one past its
  // action.
  h->actionIndex[name] = h->actions.size();
  h->actions.push_back(std::move(d));
  // Zero is the number of values returned to Lua, so jov.testaction yields nothing to its caller.
  return 0;
}

class testActions final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override {
    rt.Set("testaction", lua::LValue(rt.State()->NewFunction(luaTestAction)));
    return {};
  }
};

// One API call as the script sent it. The strings are copies because InvokeRaw receives views that
// need not outlive the call.
struct sentCall {
  std::string method;
  std::string args;
  std::string server;  // "name/id" of the context's server, empty for none
};

// Records every call; answers from a function of the method.
class fakeInvoker final : public ::sdk::apiclient::Invoker {
 public:
  // Chooses the reply by method name. It is assigned without the lock, so replace it before a
  // script that can call it is loaded. It runs while mu_ is held, so an answer that calls calls()
  // or clear() on the same invoker would deadlock.
  std::function<base::Result<std::string>(std::string_view method)> answer = [](std::string_view) {
    return std::string(R"({"ok":true})");
  };

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    std::lock_guard lock(mu_);
    sentCall c{std::string(method), std::string(args), ""};
    // The server travels in the context, not in the arguments; a call for server "x" with ID
    // "id-x" is recorded as "x/id-x".
    if (auto s = ServerFromContext(ctx)) c.server = s->Name + "/" + s->ID;
    calls_.push_back(std::move(c));
    return answer(method);
  }
  // Returns a copy taken under the lock, so a test can loop over the result or clear the recorder
  // without holding anything.
  std::vector<sentCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<sentCall> calls_;
};

::sdk::block::api::Descriptor descriptorOf(std::initializer_list<std::string> names) {
  ::sdk::block::api::Descriptor d;
  // Only the names are given, and each doubles as its own description. An empty list gives a
  // descriptor without methods, which is how the tests get a namespace that scripts see as nil.
  for (const auto& n : names) d.Methods[n] = {.Description = n};
  return d;
}

// Builds a script from one Lua body. The caller's options go in first, then the library that
// supplies jov.testaction, then the prelude, then the body, so that P already exists when
// top-level code in the body calls it. A load failure is recorded without stopping the test and
// gives nullptr, so callers must assert on the pointer before using it.
std::shared_ptr<Script> loadActions(const std::string& body, std::vector<Option> more = {}) {
  more.push_back(WithLibrary(std::make_shared<testActions>()));
  // P keeps a nil first result visible in the JSON of a result.
  more.push_back(WithSource("prelude.lua", R"(function P(a, b)
    if a == nil then a = "NIL" end
    if b == nil then b = "NIL" end
    return {a, b}
  end)"));
  more.push_back(WithSource("act.lua", body));
  auto s = NewContext(base::Background(), std::move(more));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Folds success and failure into one string so that tables of cases can compare either. Queued
// client actions are dropped here; tests that need them call Invoke directly.
std::string invokeText(Script& s, InvokeRequest req) {
  auto r = s.Invoke(base::Background(), req);
  if (!r) return "error: " + r.error().message();
  return r->Result;
}

// Dispatch hands back a channel, so this blocks until the handlers are done, with no time limit of
// its own. An empty string stands both for a received value without an error and for no value
// received.
std::string dispatchError(Script& s, Event ev) {
  DispatchResult r = s.Dispatch(base::Background(), ev);
  auto err = r.Done.Recv(base::Background());
  return err && *err ? err->message() : "";
}

// Gives the config a default-constructed Run. The resolver tests need it: with a resolver but
// without this option, jov.servers() is empty and the resolver is not asked.
Option asStandaloneRun() {
  return [](config& c) { c.hooks.run = ::internal::script::Run{}; };
}

// ---------------------------------------------------------------- Invoke

TEST(InvokeTest, ResultsAndArgumentsAsTheCallerSeesThem) {
  auto s = loadActions(R"(
    jov.testaction("nothing", function() end)
    jov.testaction("is_nil", function() return nil end)
    jov.testaction("is_true", function() return true end)
    jov.testaction("is_false", function() return false end)
    jov.testaction("ok", function() return {ok = true} end)
    jov.testaction("list", function() return {1, 2} end)
    jov.testaction("fn", function() return string.len end)
    jov.testaction("cycle", function() local t = {}; t.t = t; return t end)
    jov.testaction("echo", function(ctx, args) return args end)
    jov.testaction("count", function(ctx, args) local n = 0; for _ in pairs(args) do n = n + 1 end; return n end)
  )");
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  // No result, nil and true all come back as empty text, while false is encoded. In "echo" the
  // null becomes nil, which a Lua table cannot hold, so {"b":null} returns as {}. Empty args still
  // reach the function as a table, hence the count of 0. Valid JSON that is not an object and text
  // that is not JSON fail with different messages.
  std::vector<Case> cases = {
      {"nothing", "", ""},
      {"is_nil", "", ""},
      {"is_true", "", ""},
      {"is_false", "", "false"},
      {"ok", "", R"({"ok":true})"},
      {"list", "", "[1,2]"},
      {"fn", "", "error: action \"fn\": encoding result: cannot encode Lua function as JSON"},
      {"cycle", "", "error: action \"cycle\": encoding result: cannot encode a table that contains itself"},
      {"echo", R"({"a":[1,{"b":null}]})", R"({"a":[1,{}]})"},
      {"count", "", "0"},
      {"count", " \t\r\n{}", "0"},
      {"count", "[1]", "error: action \"count\": args must be a JSON object"},
      {"count", "5", "error: action \"count\": args must be a JSON object"},
      {"count", "null", "error: action \"count\": args must be a JSON object"},
      {"count", "{", "error: action \"count\": decoding args: text is not valid JSON"},
      {"nosuch", "", "error: unknown action \"nosuch\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invokeText(*s, {.Name = c.name, .Args = c.args}), c.want) << c.name << " " << c.args;
  }
  // The text was compared above; here the error must also match its sentinel, so that callers can
  // tell an unknown action from a failing one without parsing the message.
  auto unknown = s->Invoke(base::Background(), {.Name = "nosuch"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), errUnknownAction));
  EXPECT_TRUE(s->HasAction("ok"));
  EXPECT_FALSE(s->HasAction("nosuch"));
  // Actions come back in the order of declaration, so index 4 is the fifth one declared: nothing,
  // is_nil, is_true, is_false, ok.
  ASSERT_EQ(s->Actions().size(), 10u);
  EXPECT_EQ(s->Actions()[4].Name, "ok");
}

TEST(InvokeTest, ServerListsAreCheckedBeforeAnythingIsQueued) {
  auto s = loadActions(R"(jov.testaction("a", function() return 1 end))");
  ASSERT_TRUE(s);
  struct Case {
    std::vector<ActionServer> servers;
    std::string server;
    std::string want;
  };
  // An entry without a name is reported by its zero-based position, so a bad second entry is
  // servers[1]; the other faults can quote the name. The last two cases are valid and return "1",
  // the action's own result, which shows that the function ran. An empty server name needs no list
  // at all.
  std::vector<Case> cases = {
      {{{.Name = "", .ID = "1"}}, "", R"(error: action "a": servers[0] has no name)"},
      {{{.Name = "x", .ID = "1"}, {.Name = "", .ID = "2"}}, "", R"(error: action "a": servers[1] has no name)"},
      {{{.Name = "x", .ID = ""}}, "", R"(error: action "a": server "x" has no ID)"},
      {{{.Name = "x", .ID = "1"}, {.Name = "x", .ID = "2"}}, "", R"(error: action "a": server "x" is listed more than once)"},
      {{{.Name = "x", .ID = "1"}}, "y", R"(error: action "a": server "y" is not listed)"},
      {{}, "y", R"(error: action "a": server "y" is not listed)"},
      {{{.Name = "x", .ID = "1"}}, "x", "1"},
      {{}, "", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invokeText(*s, {.Name = "a", .Servers = c.servers, .Server = c.server}), c.want) << c.want;
  }
}

TEST(InvokeTest, TheContextTableHoldsWhatTheRequestNames) {
  auto s = loadActions(R"(jov.testaction("ctx", function(ctx) return ctx end))");
  ASSERT_TRUE(s);
  // With nothing set in the request, the table holds just the origin, and the default origin is
  // "key". IDs and server are left out rather than given as empty strings.
  EXPECT_EQ(invokeText(*s, {.Name = "ctx"}), R"({"origin":"key"})");
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  auto cid = ::sdk::apitypes::NewClientID();
  // The list of servers does not appear in the table, only the chosen name. The expected keys are
  // in alphabetical order, not in the order of the request's fields.
  EXPECT_EQ(invokeText(*s, {.Name = "ctx",
                            .Origin = Origin::Palette,
                            .ClientID = cid,
                            .SessionID = sid,
                            .BlockID = bid,
                            .Servers = {{.Name = "far", .ID = "9"}},
                            .Server = "far"}),
            R"({"block_id":")" + bid.String() + R"(","client_id":")" + cid.String() +
                R"(","origin":"palette","server":"far","session_id":")" + sid.String() + R"("})");
  struct Case {
    Origin o;
    std::string text;
  };
  // Values without a name print their number, so Origin(4) gives "origin(4)" instead of failing or
  // borrowing another name.
  for (const auto& c : std::vector<Case>{{Origin::Key, "key"},
                                         {Origin::Palette, "palette"},
                                         {Origin::API, "api"},
                                         {Origin::Script, "script"},
                                         {Origin(4), "origin(4)"},
                                         {Origin(255), "origin(255)"}}) {
    EXPECT_EQ(String(c.o), c.text);
  }
}

TEST(InvokeTest, ErrorsKeepTheRaisedCauseOnlyWhileTheMessageHoldsIt) {
  // None of these requests carries a ClientID, so each jov.client.queue fails with ErrNoClient.
  // "kept" catches that and raises the same text again, with level 0 so that Lua adds no new
  // position; "replaced" catches it and raises other text. The cause must survive the first and be
  // gone after the second, although both went through pcall.
  auto s = loadActions(R"(
    jov.testaction("plain", function() error("boom") end)
    jov.testaction("value", function() error({}) end)
    jov.testaction("kept", function()
      local ok, msg = pcall(jov.client.queue, "x")
      error(msg, 0)
    end)
    jov.testaction("replaced", function()
      pcall(jov.client.queue, "x")
      error("something else")
    end)
    jov.testaction("direct", function() jov.client.queue("x") end)
  )");
  ASSERT_TRUE(s);
  auto plain = s->Invoke(base::Background(), {.Name = "plain"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "act.lua:2: boom");
  EXPECT_NE(base::As<actionError>(plain.error()), nullptr);
  auto value = s->Invoke(base::Background(), {.Name = "value"});
  ASSERT_FALSE(value);
  // A raised table has no message of its own, so its printed form is used. Only the prefix is
  // compared, because what follows it identifies the particular table.
  EXPECT_TRUE(value.error().message().starts_with("table: ")) << value.error().message();
  for (std::string name : {"kept", "direct"}) {
    auto r = s->Invoke(base::Background(), {.Name = name});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrNoClient)) << name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find("jov.client.queue: no client in scope to perform \"x\""), std::string::npos)
        << r.error().message();
  }
  auto replaced = s->Invoke(base::Background(), {.Name = "replaced"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "act.lua:10: something else");
  EXPECT_FALSE(base::Is(replaced.error(), ErrNoClient));
}

TEST(InvokeTest, ClientActionsComeBackInOrderAndOnlyFromInvocations) {
  auto s = loadActions(R"(
    jov.testaction("queue", function()
      jov.client.queue("first")
      jov.client.queue("second", {n = 2})
      jov.invoke("nested")
      return "done"
    end)
    jov.testaction("nested", function() jov.client.queue("third", {}) end)
    jov.testaction("bad", function(ctx, args) jov.client.queue(args.name, args.args) end)
    jov.testaction("fn_args", function() jov.client.queue("x", {f = string.len}) end)
    jov.testaction("str_args", function() jov.client.queue("x", "s") end)
    jov.on("evt", function() jov.client.queue("x") end)
  )");
  ASSERT_TRUE(s);
  // A client ID is what lets jov.client.queue collect here instead of raising; the collected
  // actions come back beside the result.
  auto cid = ::sdk::apitypes::NewClientID();
  auto r = s->Invoke(base::Background(), {.Name = "queue", .ClientID = cid});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result, R"("done")");
  // The nested action queues into the same list as its caller, so "third" follows "first" and
  // "second".
  ASSERT_EQ(r->ClientActions.size(), 3u);
  EXPECT_EQ(r->ClientActions[0].Action, "first");
  // No argument and an empty table stay distinct: the first gives empty text, the later one with
  // {} gives "{}".
  EXPECT_EQ(r->ClientActions[0].Args.text, "");
  EXPECT_EQ(r->ClientActions[1].Action, "second");
  EXPECT_EQ(r->ClientActions[1].Args.text, R"({"n":2})");
  EXPECT_EQ(r->ClientActions[2].Action, "third");
  EXPECT_EQ(r->ClientActions[2].Args.text, "{}");

  // A name made of blanks counts as missing, though a name with other characters keeps its
  // surrounding blanks, as the "spaced" case below shows.
  EXPECT_EQ(invokeText(*s, {.Name = "bad", .Args = R"({"name":"  "})", .ClientID = cid}),
            "error: act.lua:9: jov.client.queue: action name is required");
  EXPECT_EQ(invokeText(*s, {.Name = "fn_args", .ClientID = cid}),
            "error: act.lua:10: jov.client.queue: args: cannot encode Lua function as JSON");
  EXPECT_EQ(invokeText(*s, {.Name = "str_args", .ClientID = cid}),
            "error: act.lua:11: jov.client.queue: expected a table, got string");
  // The name is kept untrimmed.
  auto spaced = s->Invoke(base::Background(), {.Name = "bad", .Args = R"({"name":" a "})", .ClientID = cid});
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->ClientActions.size(), 1u);
  EXPECT_EQ(spaced->ClientActions[0].Action, " a ");

  // An event handler has no invocation result to carry queued actions back, so the same call
  // raises there, and the error reaches the caller through Done.
  DispatchResult d = s->Dispatch(base::Background(), {.Source = "server", .Type = "evt"});
  auto err = d.Done.Recv(base::Background());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE(base::Is(*err, errKeyHandlerQueue)) << err->message();
  EXPECT_EQ(err->message(), "act.lua:12: jov.client.queue: " + std::string(errKeyHandlerQueue.message()));
}

TEST(InvokeTest, AClientPerformerPerformsAtOnceAndARunsOwnInvocationRefuses) {
  // The performer hook writes to this vector by reference, so it is declared before the script and
  // thus destroyed after it.
  std::vector<std::string> performed;
  Option performer = [&](config& c) {
    c.hooks.clientPerformer = [&](const base::Context&, std::string_view action, std::string_view args) {
      // The refusal returns before anything is recorded, which is why "fail" is missing from the
      // expected list.
      if (action == "fail") return base::New("refused");
      performed.push_back(std::string(action) + " " + std::string(args));
      return base::Error();
    };
  };
  auto s = loadActions(R"(
    jov.testaction("q", function() jov.client.queue("a", {x = 1}); jov.client.queue("fail") end)
    jov.on("evt", function() jov.client.queue("b") end)
  )",
                {performer});
  ASSERT_TRUE(s);
  // No client ID is needed once a performer is set. "a" has already been performed when "fail"
  // raises, and it stays performed although the invocation as a whole fails.
  EXPECT_EQ(invokeText(*s, {.Name = "q"}), R"(error: act.lua:2: jov.client.queue: performing "fail": refused)");
  // With a performer the event handler may call jov.client.queue too. It passes no arguments,
  // which the hook sees as empty text, so the record is "b " with a trailing blank.
  EXPECT_EQ(dispatchError(*s, {.Source = "server", .Type = "evt"}), "");
  EXPECT_EQ(performed, (std::vector<std::string>{R"(a {"x":1})", "b "}));
}

TEST(InvokeTest, LimitsCancellationAndCloseEndEveryInvocation) {
  using namespace std::chrono_literals;
  auto s = loadActions(R"(
    jov.testaction("spin", function() while true do end end)
    jov.testaction("ok", function() return 1 end)
  )",
                {WithActionTimeout(200ms)});
  ASSERT_TRUE(s);
  // The loop in Lua never yields, so the deadline has to interrupt running code. The next call
  // shows that the script still works after such an interruption.
  EXPECT_EQ(invokeText(*s, {.Name = "spin"}), R"(error: action "spin": context deadline exceeded)");
  EXPECT_EQ(invokeText(*s, {.Name = "ok"}), "1");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel comes after 50ms, well inside the 200ms action timeout. Were the timeout to fire
  // first, the message would say "deadline exceeded" instead of "canceled".
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = s->Invoke(ctx, {.Name = "spin"});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), R"(action "spin": context canceled)");

  // The negative timeout keeps a deadline from ending the loop, so what ends it is Close.
  auto slow = loadActions(R"(jov.testaction("spin", function() while true do end end))", {WithActionTimeout(-1ns)});
  ASSERT_TRUE(slow);
  std::string first, second;
  std::thread a([&] { first = invokeText(*slow, {.Name = "spin"}); });
  // The pauses set the order: the first call must already be spinning when the second arrives, and
  // the second must be waiting when Close runs. The running call is cancelled, while the waiting
  // one never starts and reports that the script is closed.
  std::this_thread::sleep_for(100ms);
  std::thread b([&] { second = invokeText(*slow, {.Name = "spin"}); });
  std::this_thread::sleep_for(100ms);
  (void)slow->Close();
  // Both threads are joined before their strings are read, since each thread writes one without a
  // lock.
  a.join();
  b.join();
  EXPECT_EQ(first, R"(error: action "spin": context canceled)");
  EXPECT_EQ(second, "error: script closed");
  EXPECT_EQ(invokeText(*slow, {.Name = "spin"}), "error: script closed");
}

// ---------------------------------------------------------------- jov.invoke

TEST(JovInvokeTest, NestedCallsShareTheCallersFactsUpToSixteenDeep) {
  auto s = loadActions(R"(
    jov.testaction("seen", function(ctx, args) args.got = true; return ctx end)
    jov.testaction("outer", function(ctx, args)
      local t = {}
      local r, err = jov.invoke("seen", t)
      return {r = r, err = err, t = t}
    end)
    jov.testaction("chain", function(ctx, args)
      if args.n == 0 then return "bottom" end
      local r, err = jov.invoke("chain", {n = args.n - 1})
      if err then error(err, 0) end
      return r
    end)
    jov.testaction("unknown", function() return P(jov.invoke("nope")) end)
    jov.testaction("badargs", function() return P(jov.invoke("seen", "x")) end)
    jov.testaction("nested_error", function() return P(jov.invoke("fails")) end)
    jov.testaction("fails", function() error("inner") end)
    jov.testaction("noargs", function() return jov.invoke("count") end)
    jov.testaction("count", function(ctx, args) return type(args) end)
    early = P(jov.invoke("seen"))
    jov.testaction("early", function() return early end)
    jov.on("evt", function() last = P(jov.invoke("nope")) end)
  )");
  ASSERT_TRUE(s);
  auto sid = ::sdk::apitypes::NewSessionID();
  auto cid = ::sdk::apitypes::NewClientID();
  // The nested action sees the caller's client, session and server, but its origin turns from
  // "api" into "script". The argument table is handed over itself and not as a copy: "got" is set
  // by the callee and shows up in the caller's t.
  EXPECT_EQ(invokeText(*s, {.Name = "outer",
                            .Origin = Origin::API,
                            .ClientID = cid,
                            .SessionID = sid,
                            .Servers = {{.Name = "a", .ID = "1"}},
                            .Server = "a"}),
            R"({"r":{"client_id":")" + cid.String() + R"(","origin":"script","server":"a","session_id":")" +
                sid.String() + R"("},"t":{"got":true}})");
  // 16 nested calls succeed, the 17th raises.
  EXPECT_EQ(invokeText(*s, {.Name = "chain", .Args = R"({"n":16})"}), R"("bottom")");
  // The outer invocation is not counted. With n = 16 the nested calls run from 15 down to 0, which
  // makes 16; n = 17 needs one more. The error is raised again on its way up through the levels,
  // so the test searches for the message instead of comparing the whole text.
  std::string deep = invokeText(*s, {.Name = "chain", .Args = R"({"n":17})"});
  EXPECT_NE(deep.find(R"(jov.invoke: recursion limit 16 exceeded invoking "chain")"), std::string::npos) << deep;
  EXPECT_EQ(invokeText(*s, {.Name = "unknown"}), R"(["NIL","unknown action \"nope\""])");
  EXPECT_EQ(invokeText(*s, {.Name = "badargs"}), R"(["NIL","args must be a table, got string"])");
  // A failing nested action does not raise in its caller: jov.invoke returns nil and the message,
  // here with the position of the error() call in "fails".
  EXPECT_EQ(invokeText(*s, {.Name = "nested_error"}), R"(["NIL","act.lua:17: inner"])");
  EXPECT_EQ(invokeText(*s, {.Name = "noargs"}), R"("table")");
  // While the file loads, jov.invoke fails softly as well, even for an action declared further up,
  // and in addition leaves a warning.
  EXPECT_EQ(invokeText(*s, {.Name = "early"}),
            R"(["NIL","cannot invoke \"seen\" while the file loads: actions run once it has loaded"])");
  bool warned = false;
  for (const auto& d : s->Keymap().Diagnostics) {
    if (d.Source == "act.lua:20" && d.Severity == ::sdk::apitypes::DiagnosticSeverityWarning &&
        d.Message == R"(jov.invoke: cannot invoke "seen" while the file loads: actions run once it has loaded)") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  // The handler gets nil and a message for the unknown action, so the dispatch itself ends without
  // an error.
  EXPECT_EQ(dispatchError(*s, {.Source = "server", .Type = "evt"}), "");
}

TEST(JovInvokeTest, AFallbackAnswersForActionsTheScriptLacks) {
  std::vector<std::string> asked;
  Option fallback = [&](config& c) {
    c.hooks.run = ::internal::script::Run{};
    // Answers jov.invoke for names the script does not declare, even while the file loads. Its
    // reply is decoded as JSON, so "{" turns into a soft error in the script, just like the
    // refusal for "bad".
    c.hooks.invokeFallback = [&](const base::Context&, std::string_view name,
                                 std::string_view args) -> base::Result<std::string> {
      asked.push_back(std::string(name) + " " + std::string(args));
      if (name == "bad") return base::Unexpected(base::New("no such thing"));
      if (name == "junk") return std::string("{");
      return std::string(R"({"from":"fallback"})");
    };
  };
  auto s = loadActions(R"(
    a = P(jov.invoke("far", {x = 1}))
    b = P(jov.invoke("bad"))
    c = P(jov.invoke("far", {f = string.len}))
    d = P(jov.invoke("junk"))
    jov.testaction("show", function() return {a = a, b = b, c = c, d = d} end)
  )",
                {fallback});
  ASSERT_TRUE(s);
  EXPECT_EQ(invokeText(*s, {.Name = "show"}),
            R"({"a":[{"from":"fallback"},"NIL"],"b":["NIL","no such thing"],"c":["NIL","args: cannot encode Lua function as JSON"],"d":["NIL","text is not valid JSON"]})");
  EXPECT_EQ(asked, (std::vector<std::string>{R"(far {"x":1})", "bad ", "junk "})) << "the arguments that do not convert are not sent";
}

// ---------------------------------------------------------------- API calls

struct apiFixture {
  std::shared_ptr<fakeInvoker> inv = std::make_shared<fakeInvoker>();
  std::shared_ptr<Script> s;

  explicit apiFixture(const std::string& body, std::vector<Option> more = {}) {
    more.push_back(WithInvoker(inv));
    // Here the method names repeat the namespace: jov.session.view sends "session.view". In
    // "short" the name stands alone and jov.short.view sends just "view".
    more.push_back(WithAPI("session", descriptorOf({"session.view", "session.set_label", "session.nothing"})));
    more.push_back(WithAPI("short", descriptorOf({"view"})));
    more.push_back(WithAPI("empty", descriptorOf({})));
    more.push_back(WithAPI("block", descriptorOf({"block.send"})));
    more.push_back(WithAPI("client", descriptorOf({"client.key"})));
    inv->answer = [](std::string_view method) -> base::Result<std::string> {
      // Several of these methods are missing from the descriptors; scripts reach them through
      // jov.call, which takes the method name as text. An empty reply is a success without a
      // value.
      if (method == "session.nothing") return std::string();
      if (method == "session.fail") return base::Unexpected(base::New("the server said no"));
      if (method == "session.array") return std::string("[1,2,3]");
      if (method == "session.null") return std::string("null");
      if (method == "session.junk") return std::string("{\"a\":");
      // Brackets that balance but nest 20000 deep. The decoder refuses them with the same message
      // as broken text, instead of recursing without bound.
      if (method == "session.deep") return std::string(20000, '[') + std::string(20000, ']');
      return std::string(R"({"ok":true})");
    };
    s = loadActions(body, std::move(more));
  }
};

TEST(APITest, SessionIDsAreFilledInHandlersOnlyAndTheCallersTableChanges) {
  apiFixture f(R"(
    main = {jov.session.view()}
    jov.on("evt", function()
      jov.session.view()
      local t = {}
      jov.session.view(t)
      kept = t.session_id
      jov.session.view({session_id = "given"})
      jov.call("session.view")
      jov.call("session.view", {x = 1})
      jov.session.view("text")
      jov.session.view(5)
    end)
    jov.testaction("kept", function() return {kept = kept, main = main} end)
  )");
  ASSERT_TRUE(f.s);
  auto calls = f.inv->calls();
  // The single call so far was made while loading, with no session to fill in, so its arguments
  // are empty.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "session.view");
  EXPECT_EQ(calls[0].args, "");
  f.inv->clear();
  auto sid = ::sdk::apitypes::NewSessionID();
  EXPECT_EQ(dispatchError(*f.s, {.Source = "server", .Type = "evt", .SessionID = sid}), "");
  std::string own = R"({"session_id":")" + sid.String() + R"("})";
  calls = f.inv->calls();
  std::vector<std::string> args;
  for (const auto& c : calls) args.push_back(c.method + " " + c.args);
  // jov.session.view adds the session ID when it gets no argument or a table without one, and a
  // given ID wins. jov.call adds nothing, and text or numbers go out unchanged.
  EXPECT_EQ(args, (std::vector<std::string>{"session.view " + own, "session.view " + own,
                                            R"(session.view {"session_id":"given"})", "session.view ",
                                            R"(session.view {"x":1})", R"(session.view "text")", "session.view 5"}));
  // "kept" is not empty, which shows that the ID was written into the caller's own table t and not
  // into a copy.
  EXPECT_EQ(invokeText(*f.s, {.Name = "kept"}), R"({"kept":")" + sid.String() + R"(","main":[{"ok":true}]})");
}

TEST(APITest, NamespaceFunctionsAreMadeOnFirstLookUpAndStored) {
  // The order inside the probe matters: the rawget for set_label has to come before the first
  // normal look-up, which stores the function in the table. Setting view to nil removes the stored
  // function, and the next look-up makes it again.
  apiFixture f(R"(
    jov.testaction("probe", function()
      local r = {}
      r.same = jov.session.view == jov.session.view
      r.raw = rawget(jov.session, "set_label") == nil
      local fn = jov.session.set_label
      r.stored = rawget(jov.session, "set_label") == fn
      r.nosuch = jov.session.nosuch == nil
      r.number = jov.session[1] == nil
      r.bool = jov.session[true] == nil
      r.short = P(jov.short.view())
      r.empty = jov.empty == nil
      r.block_call = type(jov.block.call)
      r.block_send = jov.block.send == nil
      r.client_key = type(jov.client.key)
      r.client_queue = type(jov.client.queue)
      jov.session.view = nil
      r.again = type(jov.session.view)
      r.call_nosuch = pcall(function() jov.session.nosuch() end)
      return r
    end)
  )");
  ASSERT_TRUE(f.s);
  EXPECT_EQ(invokeText(*f.s, {.Name = "probe"}),
            R"({"again":"function","block_call":"function","block_send":true,"bool":true,"call_nosuch":false,"client_key":"function","client_queue":"function","empty":true,"nosuch":true,"number":true,"raw":true,"same":true,"short":[{"ok":true},"NIL"],"stored":true})");
  auto calls = f.inv->calls();
  // Looking a function up sends nothing; the one recorded call is jov.short.view().
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "view");
}

TEST(APITest, FailuresAreSoftAndNothingIsSentForArgumentsThatDoNotConvert) {
  // Each result goes through P, so a nil first value shows up as "NIL" next to its message. An
  // empty reply and a JSON null both give nil without a message, unlike the failures.
  apiFixture f(R"(
    jov.testaction("probe", function()
      local cyc = {}; cyc.c = cyc
      return {
        nothing = P(jov.session.nothing()),
        fn = P(jov.session.view({f = string.len})),
        cycle = P(jov.session.view(cyc)),
        key = P(jov.session.view({[{}] = 1})),
        fail = P(jov.call("session.fail")),
        array = P(jov.call("session.array")),
        null = P(jov.call("session.null")),
        junk = P(jov.call("session.junk")),
        deep = P(jov.call("session.deep")),
      }
    end)
  )");
  ASSERT_TRUE(f.s);
  EXPECT_EQ(invokeText(*f.s, {.Name = "probe"}),
            R"({"array":[[1,2,3],"NIL"],"cycle":["NIL","cannot encode a table that contains itself"],"deep":["NIL","text is not valid JSON"],"fail":["NIL","the server said no"],"fn":["NIL","cannot encode Lua function as JSON"],"junk":["NIL","text is not valid JSON"],"key":["NIL","cannot encode Lua table key table as JSON object key"],"nothing":["NIL","NIL"],"null":["NIL","NIL"]})");
  std::vector<std::string> methods;
  for (const auto& c : f.inv->calls()) methods.push_back(c.method);
  // The fields of the Lua table are evaluated in the order written, so this is also the order of
  // sending. The calls for fn, cycle and key are absent because their arguments were refused
  // before the invoker was reached.
  EXPECT_EQ(methods, (std::vector<std::string>{"session.nothing", "session.fail", "session.array", "session.null",
                                               "session.junk", "session.deep"}));
}

TEST(APITest, WithoutAnInvokerTheLoadWarnsAtTheCallingLine) {
  auto s = loadActions("local r, err = jov.session.view()\nassert(r == nil and err == 'script API invoker is not configured')\n",
                {WithAPI("session", descriptorOf({"session.view"}))});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Keymap().Diagnostics.size(), 1u);
  const auto& d = s->Keymap().Diagnostics[0];
  EXPECT_EQ(d.Severity, ::sdk::apitypes::DiagnosticSeverityWarning);
  EXPECT_EQ(d.Source, "act.lua:1");
  EXPECT_EQ(d.Message, "jov.session.view: script API invoker is not configured");
}

TEST(APITest, BlockCallsBuildANewTableFromTheEventAndTheParams) {
  apiFixture f(R"(
    jov.on("evt", function()
      jov.block.call("term", "send")
      jov.block.call("term", "send", "text")
      local p = {x = 1}
      jov.block.call("term", "send", p)
      untouched = p.session_id == nil and p.block_id == nil
      jov.block.call("term", "send", {block_id = "b", args = {y = 2}})
      jov.block.call("term", "send", {session_id = "s", z = 3})
      jov.block.call(1, 2)
    end)
    jov.testaction("main", function() jov.block.call("term", "send", {x = 1}); return untouched end)
  )");
  ASSERT_TRUE(f.s);
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  // A block event called "evt" does not reach a handler registered for plain "evt". The six calls
  // counted below all come from the second dispatch.
  EXPECT_EQ(dispatchError(*f.s, {.Source = "session", .Type = "block_event", .SessionID = sid, .BlockID = bid,
                                 .BlockCreatorName = "term", .BlockEventName = "evt"}),
            "");
  EXPECT_EQ(dispatchError(*f.s, {.Source = "server", .Type = "evt", .SessionID = sid, .BlockID = bid}), "");
  std::string ids = R"("block_id":")" + bid.String() + R"(","session_id":")" + sid.String() + R"(")";
  std::vector<std::string> got;
  for (const auto& c : f.inv->calls()) got.push_back(c.method + " " + c.args);
  ASSERT_EQ(got.size(), 6u);
  // The method is the first two arguments joined by a dot, so 1 and 2 give "1.2". The params go
  // under "args", but session_id and block_id are lifted out and take precedence over the event's
  // IDs. A table that has its own args field, such as {block_id = "b", args = {y = 2}}, is not
  // wrapped a second time.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "term.send {" + ids + "}",
                     R"(term.send {"args":"text",)" + ids + "}",
                     R"(term.send {"args":{"x":1},)" + ids + "}",
                     R"(term.send {"args":{"y":2},"block_id":"b","session_id":")" + sid.String() + R"("})",
                     R"(term.send {"args":{"z":3},"block_id":")" + bid.String() + R"(","session_id":"s"})",
                     "1.2 {" + ids + "}",
                 }));
  f.inv->clear();
  // The handler has already set untouched to true, and a true result comes back as empty text; a
  // false one would read "false". The request names no session or block, so the call carries just
  // the args.
  EXPECT_EQ(invokeText(*f.s, {.Name = "main"}), "");
  ASSERT_EQ(f.inv->calls().size(), 1u);
  EXPECT_EQ(f.inv->calls()[0].args, R"({"args":{"x":1}})");
}

// ---------------------------------------------------------------- servers

TEST(ServerTest, AnInvocationsServersAreChosenByName) {
  apiFixture f(R"(
    jov.testaction("probe", function()
      local r = {}
      r.names = jov.servers()
      r.same = jov.server("b") == jov.server("b")
      jov.server("b").session.view()
      jov.server("a").session.view()
      jov.session.view()
      jov.server("b").call("session.view")
      jov.server("b").block.call("t", "m")
      kept = jov.server("b")
      r.missing = select(2, pcall(jov.server, "c"))
      return r
    end)
    jov.testaction("later", function() return {pcall(kept.session.view)} end)
    jov.testaction("own", function() jov.session.view(); return #jov.servers() end)
    jov.on("evt", function() listed = #jov.servers(); gone = select(2, pcall(jov.server, "a")) end)
    jov.testaction("show", function() return {listed, gone} end)
    local ok, err = pcall(jov.server, "a")
    loading = err
    jov.testaction("loading", function() return loading end)
  )");
  ASSERT_TRUE(f.s);
  auto sid = ::sdk::apitypes::NewSessionID();
  std::vector<ActionServer> ab = {{.Name = "a", .ID = "id-a"}, {.Name = "b", .ID = "id-b"}};
  EXPECT_EQ(invokeText(*f.s, {.Name = "probe", .SessionID = sid, .Servers = ab, .Server = "a"}),
            R"({"missing":"act.lua:12: jov.server: no server named \"c\": the request being handled did not list one","names":["a","b"],"same":true})");
  std::string own = R"({"session_id":")" + sid.String() + R"("})";
  std::vector<std::string> got;
  for (const auto& c : f.inv->calls()) got.push_back(c.server + " " + c.args);
  // The session ID belongs to the request's default server, here "a", so it is filled in for calls
  // that go there, named or not. Calls to "b" get no ID: the plain ones send empty arguments and
  // the block call sends {}.
  EXPECT_EQ(got, (std::vector<std::string>{"b/id-b ", "a/id-a " + own, "a/id-a " + own, "b/id-b ",
                                           "b/id-b {}"}));
  f.inv->clear();
  // A kept table works while the next invocation lists its name.
  EXPECT_EQ(invokeText(*f.s, {.Name = "later", .Servers = {{.Name = "b", .ID = "other"}}}), R"([true,{"ok":true}])");
  EXPECT_EQ(f.inv->calls().back().server, "b/other");
  EXPECT_EQ(invokeText(*f.s, {.Name = "later"}),
            R"([false,"act.lua:15: jov.server: no server named \"b\": the request being handled did not list one"])");
  // Servers but no default: the script's own server.
  f.inv->clear();
  EXPECT_EQ(invokeText(*f.s, {.Name = "own", .Servers = ab}), "2");
  EXPECT_EQ(f.inv->calls().back().server, "");
  EXPECT_EQ(dispatchError(*f.s, {.Source = "server", .Type = "evt"}), "");
  // An event has no server list, so jov.servers() is empty there and jov.server raises for every
  // name the earlier requests had listed.
  EXPECT_EQ(invokeText(*f.s, {.Name = "show"}),
            R"([0,"act.lua:17: jov.server: no server named \"a\": the request being handled did not list one"])");
  EXPECT_EQ(invokeText(*f.s, {.Name = "loading"}),
            R"("act.lua:19: jov.server cannot be used while the file loads: it chooses the server for an API call, and API calls run from actions and key handlers after the file has loaded")");
}

// A resolver that fails its first look-up and its first listing and then succeeds, and counts
// both, so a test can tell a retry from a stored answer.
class countingResolver final : public ServerResolver {
 public:
  int resolves = 0;
  int lists = 0;
  bool failNext = true;
  // Held as a member so that a test can check for this very error as the cause, not just for its
  // text.
  base::Error unreachable = base::New("unreachable");
  base::Result<std::string> ResolveServer(const base::Context&, std::string_view name) override {
    resolves++;
    // The exchange returns the old flag and clears it in one step, so the failure happens once.
    if (std::exchange(failNext, false)) return base::Unexpected(unreachable);
    return "id-" + std::string(name);
  }
  base::Result<std::vector<std::string>> ServerNames(const base::Context&) override {
    lists++;
    if (lists == 1) return base::Unexpected(base::New("offline"));
    return std::vector<std::string>{"x", "y"};
  }
};

TEST(ServerTest, AResolverIsAskedOncePerNameAndFailuresAreNotKept) {
  auto resolver = std::make_shared<countingResolver>();
  apiFixture f(R"(
    first = select(2, pcall(jov.server, "x"))
    local x = jov.server("x")
    same = x == jov.server("x")
    x.session.view()
    names1 = select(2, pcall(jov.servers))
    names2 = jov.servers()
    names3 = jov.servers()
    jov.testaction("show", function() return {first = first, same = same, n1 = names1, n2 = names2, n3 = names3} end)
  )",
               {asStandaloneRun(), WithRunServers(resolver)});
  ASSERT_TRUE(f.s);
  // The first look-up fails and is tried again, the second succeeds, and the third jov.server("x")
  // takes the stored table, which makes two calls. The listings go the same way: failure, success,
  // stored.
  EXPECT_EQ(resolver->resolves, 2);
  EXPECT_EQ(resolver->lists, 2);
  EXPECT_EQ(invokeText(*f.s, {.Name = "show"}),
            R"({"first":"act.lua:2: jov.server: unreachable","n1":"act.lua:6: jov.servers: offline","n2":["x","y"],"n3":["x","y"],"same":true})");
  ASSERT_EQ(f.inv->calls().size(), 1u);
  EXPECT_EQ(f.inv->calls()[0].server, "x/id-x");
  // A null resolver clears it; without run facts there is none either.
  auto plain = apiFixture("names = jov.servers()\njov.testaction('n', function() return #names end)",
                          {WithRunServers(resolver)});
  EXPECT_EQ(invokeText(*plain.s, {.Name = "n"}), "0");
  auto cleared = apiFixture("names = jov.servers()\njov.testaction('n', function() return #names end)",
                            {asStandaloneRun(), WithRunServers(resolver), WithRunServers(nullptr)});
  EXPECT_EQ(invokeText(*cleared.s, {.Name = "n"}), "0");
  // Still two, so neither of the last two scripts asked the resolver. In the second of them the
  // later null option overrides the earlier one.
  EXPECT_EQ(resolver->lists, 2);
}

TEST(ServerTest, ARaisedResolverErrorIsTheLoadFailuresCause) {
  auto resolver = std::make_shared<countingResolver>();
  // Calls NewContext directly because this load is meant to fail, which loadActions would record
  // as a test failure. The file name appears twice in the message: once from the load, once from
  // the Lua position.
  auto s = NewContext(base::Background(), asStandaloneRun(), WithRunServers(resolver),
                      WithSource("run.lua", "jov.server('x')"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "run.lua: run.lua:1: jov.server: unreachable");
  EXPECT_TRUE(base::Is(s.error(), resolver->unreachable));
}

}  // namespace
}  // namespace internal::script
