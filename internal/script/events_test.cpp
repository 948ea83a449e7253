#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/script/host.h"
#include "internal/script/script.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/session_events.h"

namespace internal::script {
namespace {

using namespace std::chrono_literals;

TEST(EventNameTest, NamesAreNormalisedOrRefusedWithASuggestion) {
  struct Case {
    std::string in;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", "", "an event name is required"},
      {"bell", "bell", ""},
      {"terminal.bell", "com.brindlewharf.terminal.bell", ""},
      {"com.brindlewharf.terminal.bell", "com.brindlewharf.terminal.bell", ""},
      {"a.b.c", "a.b.c", ""},
      {".x", "com.brindlewharf..x", ""},
      {"key:ctrl+a", "", "keys are bound with jov.bind"},
      {"key:", "", "keys are bound with jov.bind"},
      {"input:key", "", "keys are bound with jov.bind"},
      {"input:keys", "", "event names have no prefix: write \"keys\""},
      {"block:bell", "", "event names have no prefix: write \"<creator>.bell\""},
      {"block:terminal.bell", "", "event names have no prefix: write \"terminal.bell\""},
      {"session:", "", "event names have no prefix: write \"session\""},
      {"block:com.brindlewharf.terminal.bell", "", "event names have no prefix: write \"terminal.bell\""},
      {"block:com.brindlewharf.a.b.c", "", "event names have no prefix: write \"com.brindlewharf.a.b.c\""},
      {"x:a\"b", "", "event names have no prefix: write \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto r = parseEventName(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(EventNameTest, AnEventAnswersToItsMostSpecificNamesFirst) {
  struct Case {
    std::string what;
    Event ev;
    std::vector<std::string> names;
    std::string name;
  };
  std::vector<Case> cases = {
      {"bell of a known creator",
       {.Source = "session", .Type = "block_event", .BlockCreatorName = "com.brindlewharf.terminal",
        .BlockEventName = "bell"},
       {"com.brindlewharf.terminal.bell", "block_event"},
       "com.brindlewharf.terminal.bell"},
      {"names read from the payload",
       {.Source = "session", .Type = "block_event", .Payload = R"({"creator_name":"c.d","name":"bell","payload":1})"},
       {"c.d.bell", "block_event"},
       "c.d.bell"},
      {"creator null", {.Source = "session", .Type = "block_event", .Payload = R"({"creator_name":null,"name":"b"})"},
       {"block_event"}, "block_event"},
      {"no creator", {.Source = "session", .Type = "block_event", .BlockEventName = "bell"}, {"block_event"},
       "block_event"},
      {"payload an array", {.Source = "session", .Type = "block_event", .Payload = "[1,2]"}, {"block_event"},
       "block_event"},
      {"payload not JSON", {.Source = "session", .Type = "block_event", .Payload = "{"}, {"block_event"},
       "block_event"},
      {"server", {.Source = "server", .Type = "session_created"}, {"session_created"}, "session_created"},
      {"input", {.Source = "input", .Type = "key"}, {}, "key"},
      {"action", {.Source = "action", .Type = "do.it"}, {}, "do.it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ev.Names(), c.names) << c.what;
    EXPECT_EQ(c.ev.Name(), c.name) << c.what;
  }
}

TEST(EventNameTest, ValidateRefusesBlankFieldsAndPayloadsThatAreNotJSON) {
  EXPECT_FALSE(Event({.Source = "server", .Type = "x"}).Validate());
  EXPECT_EQ(Event({.Source = " \t", .Type = "x"}).Validate().message(), "script event source is required");
  EXPECT_EQ(Event({.Source = "server", .Type = ""}).Validate().message(), "script event type is required");
  EXPECT_EQ(Event({.Source = "server", .Type = "x", .Payload = "{"}).Validate().message(),
            "script event payload must be valid JSON");
}

TEST(WireEventTest, BodiesDecodeOrFailWithTheirText) {
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  struct Case {
    std::string what;
    std::string body;
    std::string err;  // a prefix of the error text
    Event want;
  };
  std::vector<Case> cases = {
      {"server event, null payload", R"({"type":"x","payload":null})", "", {.Source = "server", .Type = "x"}},
      {"server event naming a session", R"({"type":"session_created","payload":{"session_id":"s"}})", "",
       {.Source = "server", .Type = "session_created", .Payload = R"({"session_id":"s"})"}},
      {"no type", R"({"payload":{}})", "event has no type", {}},
      {"not JSON", "{", "decoding event: ", {}},
      {"an array", "[1]", "decoding event: ", {}},
      {"session event", R"({"type":"session_event","payload":{"session_id":")" + sid.String() +
                            R"(","event":{"type":"session_label_changed","payload":{"label":"a"}}}})",
       "",
       {.Source = "session", .Type = "session_label_changed", .SessionID = sid, .Payload = R"({"label":"a"})"}},
      {"block event without payload",
       R"({"type":"session_event","payload":{"session_id":")" + sid.String() + R"(","event":{"type":"block_event"}}})",
       "", {.Source = "session", .Type = "block_event", .SessionID = sid}},
      {"block event", R"({"type":"session_event","payload":{"event":{"type":"block_event","payload":{"block_id":")" +
                          bid.String() + R"(","creator_name":"c.x","name":"bell"}}}})",
       "",
       {.Source = "session", .Type = "block_event", .BlockID = bid,
        .Payload = R"({"block_id":")" + bid.String() + R"(","creator_name":"c.x","name":"bell"})",
        .BlockCreatorName = "c.x", .BlockEventName = "bell"}},
      {"session event without inner type", R"({"type":"session_event","payload":{"event":{}}})",
       "session event has no type", {}},
      {"session event not an object", R"({"type":"session_event","payload":7})", "decoding session event: ", {}},
      {"bad session id", R"({"type":"session_event","payload":{"session_id":"zz","event":{"type":"a"}}})",
       "decoding session event: ", {}},
      {"block event not an object",
       R"({"type":"session_event","payload":{"event":{"type":"block_event","payload":"x"}}})",
       "decoding block event: ", {}},
  };
  for (const auto& c : cases) {
    auto r = FromWireEvent(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->Source, c.want.Source) << c.what;
    EXPECT_EQ(r->Type, c.want.Type) << c.what;
    EXPECT_EQ(r->SessionID, c.want.SessionID) << c.what;
    EXPECT_EQ(r->BlockID, c.want.BlockID) << c.what;
    EXPECT_EQ(r->Payload, c.want.Payload) << c.what;
    EXPECT_EQ(r->BlockCreatorName, c.want.BlockCreatorName) << c.what;
    EXPECT_EQ(r->BlockEventName, c.want.BlockEventName) << c.what;
  }
}

TEST(WireEventTest, SessionEventsBecomeScriptEvents) {
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  EXPECT_EQ(FromSessionEvent({.SessionID = sid}).error().message(), "event is required");

  auto label = FromSessionEvent({.SessionID = sid, .Event = ::sdk::apitypes::SessionLabelChanged{.Label = ::sdk::apitypes::Label("x")}});
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(label->Source, "session");
  EXPECT_EQ(label->Type, "session_label_changed");
  EXPECT_EQ(label->SessionID, sid);
  EXPECT_EQ(label->Name(), "session_label_changed");
  EXPECT_NE(label->Payload.find("\"x\""), std::string::npos) << label->Payload;

  auto bell = FromSessionEvent(
      {.SessionID = sid,
       .Event = ::sdk::apitypes::BlockEvent{.BlockID = bid, .CreatorName = "com.brindlewharf.terminal", .Name = "bell"}});
  ASSERT_TRUE(bell) << bell.error().message();
  EXPECT_EQ(bell->Type, "block_event");
  EXPECT_EQ(bell->BlockID, bid);
  EXPECT_EQ(bell->Names(), (std::vector<std::string>{"com.brindlewharf.terminal.bell", "block_event"}));
  EXPECT_EQ(bell->Payload, R"({"block_id":")" + bid.String() + R"(","creator_name":"com.brindlewharf.terminal","name":"bell"})");
}

TEST(InterestTest, NamesAndCreatorsDecideWhichEventsAreHeard) {
  auto m = newInterestMatcher({.Names = {"com.brindlewharf.terminal.bell", ".lead.x", "trail.", "session_created"}});
  EXPECT_EQ(m->blockByCreator.size(), 4u);
  EXPECT_TRUE(m->blockByCreator.at("com").contains("brindlewharf.terminal.bell"));
  EXPECT_TRUE(m->blockByCreator.at("com.brindlewharf").contains("terminal.bell"));
  EXPECT_TRUE(m->blockByCreator.at("com.brindlewharf.terminal").contains("bell"));
  EXPECT_TRUE(m->blockByCreator.at(".lead").contains("x"));
  EXPECT_FALSE(m->blockByCreator.contains("trail"));
  auto block = [](std::string creator, std::string name) {
    return Event{.Source = "session", .Type = "block_event", .BlockCreatorName = creator, .BlockEventName = name};
  };
  EXPECT_TRUE(m->Interested(block("com.brindlewharf.terminal", "bell")));
  EXPECT_TRUE(m->Interested(block("com.brindlewharf", "terminal.bell")));
  EXPECT_FALSE(m->Interested(block("com.brindlewharf.terminal", "title")));
  EXPECT_FALSE(m->Interested(block("", "bell")));
  EXPECT_TRUE(m->Interested({.Source = "server", .Type = "session_created"}));
  EXPECT_TRUE(m->Interested({.Source = "session", .Type = "session_created"}));
  EXPECT_FALSE(m->Interested({.Source = "server", .Type = "session_destroyed"}));
  EXPECT_FALSE(m->Interested({.Source = "input", .Type = "key"}));
  EXPECT_FALSE(m->Interested({.Source = "action", .Type = "session_created"}));

  auto all = newInterestMatcher({.Names = {"block_event"}});
  EXPECT_TRUE(all->Interested(block("", "")));
  auto none = newInterestMatcher({.Names = {"session_created"}});
  EXPECT_FALSE(none->Interested(block("com.brindlewharf.terminal", "bell")));
}

// ---------------------------------------------------------------- dispatch

std::shared_ptr<Script> mustLoad(const std::string& body, std::vector<Option> more = {}) {
  more.push_back(WithSource("events.lua", body));
  auto s = NewContext(base::Background(), std::move(more));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// The dispatch's answers: whether the key was taken, and the error text.
std::pair<bool, std::string> answers(DispatchResult r) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto handled = r.Handled.Recv(ctx);
  auto done = r.Done.Recv(ctx);
  cancel();
  EXPECT_TRUE(handled && done) << "no answer";
  if (!handled || !done) return {false, "<no answer>"};
  return {*handled, *done ? done->message() : ""};
}

Event bell(std::string creator = "com.brindlewharf.terminal") {
  return Event{.Source = "session", .Type = "block_event", .BlockCreatorName = std::move(creator),
               .BlockEventName = "bell"};
}

TEST(DispatchTest, HandlersRunMostSpecificFirstInRegistrationOrderAndFailuresJoin) {
  auto s = mustLoad(R"(
    local seen = {}
    jov.on("terminal.bell", function(c, e) seen[#seen + 1] = "a:" .. e.name end)
    jov.on("terminal.bell", function() seen[#seen + 1] = "b" end)
    jov.on("block_event", function() seen[#seen + 1] = "c"; error(table.concat(seen, ","), 0) end)
    jov.on("session_created", function() error("first", 0) end)
    jov.on("session_created", function() seen = {} end)
    jov.on("session_created", function() error("second", 0) end)
  )");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HandlerEvents(), (std::vector<std::string>{"terminal.bell", "terminal.bell", "block_event",
                                                          "session_created", "session_created", "session_created"}));
  EXPECT_TRUE(s->Interested(bell()));
  Event named = bell();
  named.Payload = R"({"creator_name":"com.brindlewharf.terminal","name":"bell"})";
  EXPECT_EQ(answers(s->Dispatch(base::Background(), named)), std::make_pair(false, std::string("a:bell,b,c")));
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "session_created"})),
            std::make_pair(false, std::string("first\nsecond")));
  // Without a known creator only the block_event handler runs.
  EXPECT_EQ(answers(s->Dispatch(base::Background(), bell(""))), std::make_pair(false, std::string("c")));
  // Nothing answers: no error.
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "other"})),
            std::make_pair(false, std::string()));
  EXPECT_FALSE(s->Close());
}

TEST(DispatchTest, OneFailureAloneIsTheResult) {
  auto s = mustLoad(R"(
    jov.on("x", function() error("boom") end)
    jov.on("x", function() end)
  )");
  ASSERT_TRUE(s);
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "x"})).second, "events.lua:2: boom");
}

TEST(DispatchTest, OnRefusesBadNamesWhileLoadingAndEverythingAfterwards) {
  auto s = mustLoad(R"(
    jov.on("key:ctrl+a", function() end)
    jov.on("x", function() jov.on("y", function() end) end)
  )");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Keymap().Diagnostics.size(), 1u);
  EXPECT_EQ(s->Keymap().Diagnostics[0].Message, "jov.on: keys are bound with jov.bind");
  EXPECT_EQ(s->Keymap().Diagnostics[0].Source, "events.lua:2");
  EXPECT_EQ(s->HandlerEvents(), std::vector<std::string>{"x"});
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "x"})).second,
            "events.lua:3: jov.on: handlers are registered while the script loads");
  EXPECT_FALSE(s->Interested({.Source = "server", .Type = "y"}));

  // Lua's own argument checks (a number is a string to them).
  for (std::string code : {"jov.on({}, function() end)", "jov.on('x', 1)", "jov.on()"}) {
    auto r = NewContext(base::Background(), WithSource("bad.lua", code));
    EXPECT_FALSE(r) << code;
  }
}

TEST(DispatchTest, HostileHandlersEndWithTheirErrorsAndTheScriptGoesOn) {
  auto s = mustLoad(R"(
    jov.on("loop", function() while true do end end)
    jov.on("loop", function() error("never reached", 0) end)
    jov.on("deep", function() local function f() return f() + 1 end f() end)
    jov.on("big", function() local t = {} for i = 1, 1e9 do t[i] = ("x"):rep(1024) .. i end end)
    jov.on("ok", function() error("fine", 0) end)
  )",
                    {WithDispatchTimeout(300ms), WithMemoryLimit(16 << 20)});
  ASSERT_TRUE(s);
  auto loop = answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "loop"}));
  EXPECT_FALSE(loop.second.empty());
  EXPECT_EQ(loop.second.find("never reached"), std::string::npos) << loop.second;
  EXPECT_FALSE(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "deep"})).second.empty());
  EXPECT_FALSE(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "big"})).second.empty());
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "ok"})).second, "fine");
  EXPECT_FALSE(s->Close());
}

TEST(DispatchTest, ACancelledCallerEndsTheHandler) {
  auto s = mustLoad(R"(jov.on("loop", function() while true do end end))", {WithDispatchTimeout(-1ns)});
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto r = answers(s->Dispatch(ctx, {.Source = "server", .Type = "loop"}));
  cancel();
  EXPECT_FALSE(r.second.empty());
  EXPECT_FALSE(s->Close());
}

TEST(EventTableTest, TablesHoldTheCoreFieldsThenThePayload) {
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  // Each handler reports its two tables as JSON through its error.
  auto s = mustLoad(R"(
    local function report(c, e)
      local keys = {}
      for k in pairs(c) do keys[#keys + 1] = "c." .. k end
      e.payload = e.payload ~= nil and jov.json.encode(e.payload) or nil
      error(jov.json.encode(c) .. " " .. jov.json.encode(e), 0)
    end
    jov.on("x", report)
    jov.on("block_event", report)
  )");
  ASSERT_TRUE(s);
  struct Case {
    std::string what;
    Event ev;
    std::string want;
  };
  std::string ids = R"("session_id":")" + sid.String() + "\"";
  std::vector<Case> cases = {
      {"server event with members", {.Source = "server", .Type = "x", .Payload = R"({"session_id":"x","a":1})"},
       R"({} {"a":1,"payload":"{\"a\":1,\"session_id\":\"x\"}","session_id":"x","source":"server","type":"x"})"},
      {"members do not replace core fields",
       {.Source = "server", .Type = "x", .Payload = R"({"type":"t","source":"s","payload":3})"},
       R"({} {"payload":"{\"payload\":3,\"source\":\"s\",\"type\":\"t\"}","source":"server","type":"x"})"},
      {"array payload", {.Source = "server", .Type = "x", .Payload = "[1,2]"},
       R"({} {"payload":"[1,2]","source":"server","type":"x"})"},
      {"no payload", {.Source = "session", .Type = "x", .SessionID = sid},
       "{" + ids + "} {" + ids + R"(,"source":"session","type":"x"})"},
      {"block event with its own payload",
       {.Source = "session", .Type = "block_event", .SessionID = sid, .BlockID = bid,
        .Payload = R"({"block_id":"b","creator_name":"c.t","name":"bell","payload":{"count":2,"name":"no"}})"},
       R"({"block_id":")" + bid.String() + "\"," + ids + R"(} {"block_id":")" + bid.String() +
           R"(","count":2,"creator_name":"c.t","name":"bell","payload":"{\"count\":2,\"name\":\"no\"}",)" + ids +
           R"(,"source":"session","type":"block_event"})"},
      {"block event without its own payload",
       {.Source = "session", .Type = "block_event", .Payload = R"({"creator_name":"c.t","name":"bell"})"},
       R"({} {"creator_name":"c.t","name":"bell","source":"session","type":"block_event"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers(s->Dispatch(base::Background(), c.ev)).second, c.want) << c.what;
  }
  // Deep payloads fail the table, not the script.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto r = answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "x", .Payload = deep}));
  EXPECT_FALSE(r.second.empty());
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "x", .Payload = "\"\xff\""})).second,
            "{} {\"payload\":\"\\\"\xEF\xBF\xBD\\\"\",\"source\":\"server\",\"type\":\"x\"}");
  EXPECT_FALSE(s->Close());
}

TEST(EventTableTest, HandlersGetFreshTablesEachCall) {
  auto s = mustLoad(R"(
    jov.on("x", function(c, e) e.type = "changed"; c.session_id = "changed" end)
    jov.on("x", function(c, e) error(e.type .. tostring(c.session_id), 0) end)
  )");
  ASSERT_TRUE(s);
  EXPECT_EQ(answers(s->Dispatch(base::Background(), {.Source = "server", .Type = "x"})).second, "xnil");
}

}  // namespace
}  // namespace internal::script

namespace internal::script {
namespace {

// A wait function over a fixed list of events; then it fails, or waits for
// the context's end.
struct eventFeed {
  std::vector<Event> events;
  size_t next = 0;
  int asked = 0;
  std::string failure;
  base::Result<Event> operator()(const base::Context& ctx) {
    ++asked;
    if (next < events.size()) return events[next++];
    if (!failure.empty()) return base::Unexpected(base::New(failure));
    ctx.Done().Wait();
    return base::Unexpected(ctx.Err());
  }
};

// Runs body as the script's only source with the feed; the load's error text.
std::string runWaiting(const std::string& body, std::shared_ptr<eventFeed> feed) {
  auto s = NewContext(base::Background(), WithWait([feed](const base::Context& c) { return (*feed)(c); }),
                      WithSource("wait.lua", body));
  if (!s) return s.error().message();
  (void)(*s)->Close();
  return "";
}

TEST(WaitTest, ArgumentsAreCheckedWithTheirTexts) {
  struct Case {
    std::string code;
    std::string err;
  };
  std::vector<Case> cases = {
      {"jov.wait('x', 5, 1)", "jov.wait: filter must be a table or a function, got number"},
      {"jov.wait('x', 'y')", "jov.wait: filter must be a table or a function, got string"},
      {"jov.wait(1)", "jov.wait: name must be a string, got number"},
      {"jov.wait('key:ctrl+a')", "jov.wait: keys are bound with jov.bind"},
      {"jov.wait('x', nil, -1)", "jov.wait: timeout must be zero or more, got -1"},
      {"jov.wait('x', nil, 'soon')", "jov.wait: timeout must be a number, got string"},
  };
  for (const auto& c : cases) {
    auto feed = std::make_shared<eventFeed>();
    std::string err = runWaiting(c.code, feed);
    EXPECT_NE(err.find(c.err), std::string::npos) << c.code << ": " << err;
    EXPECT_EQ(feed->asked, 0) << c.code;
  }
}

TEST(WaitTest, EventsAreMatchedByNameAndFilter) {
  auto sid = ::sdk::apitypes::NewSessionID();
  auto bid = ::sdk::apitypes::NewBlockID();
  auto other = ::sdk::apitypes::NewBlockID();
  Event bellOf{.Source = "session", .Type = "block_event", .SessionID = sid, .BlockID = bid,
               .Payload = R"({"creator_name":"com.brindlewharf.terminal","name":"bell","payload":{"n":1}})"};
  Event otherBell = bellOf;
  otherBell.BlockID = other;
  auto feed = std::make_shared<eventFeed>();
  feed->events = {{.Source = "server", .Type = "session_created"}, otherBell, bellOf, bellOf, bellOf, bellOf};
  std::string code = R"(
    local r, why = jov.wait("x", 0)
    assert(r == nil and why == "timeout")
    local e, c = jov.wait("terminal.bell", {block_id = ")" + bid.String() + R"("})
    assert(e.name == "bell" and e.n == 1 and c.block_id == ")" + bid.String() + R"(", "first")
    local e2 = jov.wait("block_event", function(e, c) return 0 end)
    assert(e2.type == "block_event", "second")
    local e3 = jov.wait("block_event", function(e, c) return "" end)
    assert(e3 ~= nil, "third")
    local r4, why4 = jov.wait("block_event", {payload = {}}, 0.2)
    assert(r4 == nil and why4 == "timeout", "fourth")
  )";
  EXPECT_EQ(runWaiting(code, feed), "");
  EXPECT_EQ(feed->next, 6u);
}

TEST(WaitTest, AFailingWaitFunctionAndATimeout) {
  auto feed = std::make_shared<eventFeed>();
  feed->failure = "no events are available to this script";
  EXPECT_NE(runWaiting("jov.wait('x', 5)", feed).find("jov.wait: no events are available to this script"),
            std::string::npos);
  auto quiet = std::make_shared<eventFeed>();
  quiet->events = {{.Source = "server", .Type = "y"}};
  EXPECT_EQ(runWaiting("local r, w = jov.wait('x', 0.1) assert(r == nil and w == 'timeout')", quiet), "");
  // Without a wait function there is no jov.wait.
  auto s = NewContext(base::Background(), WithSource("none.lua", "assert(jov.wait == nil)"));
  EXPECT_TRUE(s) << s.error().message();
}

TEST(WaitTest, AnInterestAnswersOnceTheScriptRuns) {
  Interest interest;
  EXPECT_FALSE(interest.Matches({.Source = "server", .Type = "x"}));
  auto s = NewContext(base::Background(), WithInterest(&interest), WithSource("i.lua", "jov.on('x', function() end)"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(interest.Matches({.Source = "server", .Type = "x"}));
  EXPECT_FALSE(interest.Matches({.Source = "server", .Type = "y"}));
  (void)(*s)->Close();
}

}  // namespace
}  // namespace internal::script
