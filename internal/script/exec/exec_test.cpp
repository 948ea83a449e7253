/*
 * Drives whole runs of short Lua scripts and checks what a user would see: log lines, reported
 * failures, the end error and what Close leaves behind. A test fills a runFixture, starts the run,
 * then calls Wait or Invoke and compares the captured text. Events come from an in-memory queue
 * that is mostly filled before the start, so their order is fixed and no server is needed. Wait is
 * usually given the background context, so a script under test has to bring about its own end: a
 * stop, a failure, idle timers or the loss of its last followed session.
 */
#include "internal/script/exec/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"

namespace internal::script::exec {
namespace {

using namespace std::chrono_literals;
using ::sdk::apitypes::SessionID;

// One event as the command line's stream gives it.
::sdk::apiclient::Event sessionEvent(SessionID sid, std::string_view type, std::string_view payload = "{}") {
  ::sdk::apiclient::Event ev;
  ev.Type = "session_event";
  ev.SessionID = sid;
  // The payload is pasted in unescaped, so it must itself be valid JSON. The three closing braces
  // end the inner event, the outer payload and the envelope; with {"n":1} the text ends in
  // "payload":{"n":1}}}}.
  ev.Raw.text = R"({"type":"session_event","payload":{"session_id":")" + sid.String() + R"(","event":{"type":")" +
                std::string(type) + R"(","payload":)" + std::string(payload) + "}}}";
  return ev;
}

::sdk::apiclient::Event destroyedEvent(SessionID sid) {
  ::sdk::apiclient::Event ev;
  ev.Type = "session_destroyed";
  // The ID is needed here as well as in the raw text: queuedSource::Next drops the followed
  // session by this field and does not parse Raw.
  ev.SessionID = sid;
  ev.Raw.text = R"({"type":"session_destroyed","payload":{"session_id":")" + sid.String() + R"("}})";
  return ev;
}

::sdk::apiclient::Event rawEvent(std::string type, std::string raw) {
  ::sdk::apiclient::Event ev;
  ev.Type = std::move(type);
  // The text is taken as it is and SessionID stays at its default, which lets a test queue events
  // that do not decode.
  ev.Raw.text = std::move(raw);
  return ev;
}

// An event source fed by the test. Like the command line's stream, it lets
// a session go before it hands out the session's "session_destroyed".
class queuedSource final : public EventSource {
 public:
  explicit queuedSource(std::vector<SessionID> sessions = {}, bool all = false) : all_(all) {
    // IDs are kept as strings in a set, so a session given twice is followed once and one removal
    // is enough to lose it.
    for (auto id : sessions) followed_.insert(id.String());
  }
  // Never blocks, so a test can queue its whole script of events before anything reads. The send's
  // result is dropped, so a test has to keep fewer than 65536 items unread.
  void push(::sdk::apiclient::Event ev) { (void)items_.TrySend(item{std::move(ev), {}}); }
  // The error takes its place in the queue behind the events pushed earlier, so those are
  // delivered first. It is handed out once; a later read waits for the next item, so the run has
  // to remember the failure itself.
  void fail(base::Error err) { (void)items_.TrySend(item{{}, std::move(err)}); }

  void AddSession(SessionID id) override {
    std::lock_guard lock(mu_);
    followed_.insert(id.String());
  }
  bool AllSessions() override { return all_; }
  // Blocks until an item arrives or ctx ends, and takes no lock while blocked, so AddSession and
  // Sessions stay usable from other threads meanwhile.
  base::Result<::sdk::apiclient::Event> Next(const base::Context& ctx) override {
    reads++;
    auto got = items_.Recv(ctx);
    if (!got) return base::Unexpected(got.error());
    if (got->err) return base::Unexpected(got->err);
    // Removing the session before returning means that whoever receives the event already sees
    // Sessions without it. With one followed session, the reader of its session_destroyed finds an
    // empty list and can tell that the last one is gone.
    if (got->ev.Type == "session_destroyed") RemoveSession(got->ev.SessionID);
    return std::move(got->ev);
  }
  bool RemoveSession(SessionID id) override {
    std::lock_guard lock(mu_);
    // True only when the session was followed; a second removal of the same ID gives false.
    return followed_.erase(id.String()) > 0;
  }
  std::vector<SessionID> Sessions() override {
    std::lock_guard lock(mu_);
    std::vector<SessionID> out;
    // The parse result is used unchecked because the set holds nothing but the output of
    // SessionID::String. The order is that of the strings, not the order in which sessions were
    // added.
    for (const auto& s : followed_) out.push_back(*::sdk::apitypes::ParseSessionID(s));
    return out;
  }
  std::atomic<int> reads{0};

 private:
  struct item {
    ::sdk::apiclient::Event ev;
    // When set, Next returns this and ignores ev.
    base::Error err;
  };
  const bool all_;
  base::Chan<item> items_{1 << 16};
  std::mutex mu_;
  std::set<std::string> followed_;
};

// A run under test: its description, what jov.log printed and what the
// failure callback heard.
struct runFixture {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<queuedSource> source;
  std::mutex mu;
  std::vector<std::string> reports;
  Script desc;

  explicit runFixture(std::string src, std::string name = "demo.lua") {
    desc.Name = std::move(name);
    desc.Source = std::move(src);
    // Timestamps are off so that logged lines can be compared whole, as in "INFO tick 1". The
    // debug level keeps low-level records from being filtered out.
    desc.Logger = base::Logger(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  }
  // Gives the run the source; opening counts.
  void withSource(std::shared_ptr<queuedSource> s) {
    source = std::move(s);
    // The callback captures this, so the fixture must stay where it is and outlive the run. The
    // tests declare the fixture before the run, which makes the run go first at the end of the
    // scope.
    desc.OpenEvents = [this](const base::Context&) -> base::Result<std::shared_ptr<EventSource>> {
      opens++;
      // A second opening would hand out the same queue with its remaining events, so it is the
      // opens counter that shows whether the run opened its source more than once.
      return std::shared_ptr<EventSource>(source);
    };
  }
  // Failures are recorded and absorbed.
  void absorbing() {
    // Returning no error is what lets the run continue after a failure. A test that does not call
    // this leaves the callback null, and then the first failed handler or timer ends Wait with its
    // ScriptError.
    desc.OnHandlerError = [this](const base::Error& failure) {
      // The same mutex guards the copy made in reported, so a test may look at the list while
      // callbacks are still adding to it.
      std::lock_guard lock(mu);
      reports.push_back(failure.message());
      return base::Error();
    };
  }
  std::unique_ptr<Run> start() {
    auto r = desc.Start(base::Background());
    EXPECT_TRUE(r) << r.error().message();
    // Null after a failed start, which is why callers assert on the run before they use it. The
    // text streamed above is evaluated only when the expectation fails, so error() is not touched
    // on success.
    return r ? std::move(*r) : nullptr;
  }
  std::vector<std::string> logged() { return sink->Lines(); }
  std::vector<std::string> reported() {
    std::lock_guard lock(mu);
    return reports;
  }
  // Until jov.log printed line; false after a generous deadline.
  bool waitLogged(const std::string& line) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      for (const auto& l : logged()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int opens = 0;
};

int exitCode(const base::Error& err) {
  const auto* e = base::As<ExitError>(err);
  // -1 stands for "no ExitError", so a script stopped with code -1 could not be told from another
  // failure; the codes in these tests avoid it.
  return e ? e->Code : -1;
}

// Nine ways to stop, each tried at three moments, give 27 runs. Whether the stop happens during
// the load, in a timer or in a handler, Wait must give the same result: nothing for code 0, an
// ExitError carrying the code otherwise.
TEST(RunTest, StopsGiveTheirEndResultsAlsoWhileLoading) {
  struct stopCase {
    std::string src;
    int code;  // 0: no error
  };
  const stopCase cases[] = {
      {"jov.stop()", 0},
      {"jov.stop(0)", 0},
      {"os.exit()", 0},
      {"os.exit(0)", 0},
      {"os.exit(true)", 0},
      {"jov.stop(3)", 3},
      {"os.exit(false)", 1},
      {"os.exit(7)", 7},
      {"jov.stop(-2)", -2},
  };
  for (const auto& c : cases) {
    for (std::string where : {"load", "timer", "handler"}) {
      SCOPED_TRACE(c.src + " in " + where);
      auto sid = ::sdk::apitypes::NewSessionID();
      std::string src = c.src;
      // A delay of 0 does not fire during the load: timers are held until Wait, so this stop
      // happens inside the wait.
      if (where == "timer") src = "jov.after(0, function() " + c.src + " end)";
      if (where == "handler") src = "jov.on('window_created', function() " + c.src + " end)";
      runFixture f(src);
      f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
      f.absorbing();
      f.source->push(sessionEvent(sid, "window_created"));
      auto run = f.start();
      ASSERT_TRUE(run);
      base::Error err = run->Wait(base::Background());
      if (c.code == 0) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(exitCode(err), c.code) << err.message();
        EXPECT_EQ(err.message(), "script stopped with code " + std::to_string(c.code));
        EXPECT_TRUE(base::Is(err, ErrStopped));
      }
      // A stop is never a failure to report.
      EXPECT_TRUE(f.reported().empty());
      // After a stop nothing runs: an invocation gives the stop again.
      auto again = run->Invoke(base::Background(), "x", "");
      // The action "x" is not defined, yet the answer is the stop and not an UnknownActionError:
      // an ended run refuses before it looks the name up. That holds for code 0 too, where Wait
      // itself returned no error.
      ASSERT_FALSE(again);
      EXPECT_TRUE(base::Is(again.error(), ErrStopped)) << again.error().message();
      EXPECT_FALSE(run->Close());
    }
  }
  // A code that is no integer is a load failure, not a stop.
  runFixture bad("jov.stop('x')");
  auto r = bad.desc.Start(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "demo.lua:1: jov.stop: code must be an integer, got string");
  // The failure carries the script's position, which Start gives in the same ScriptError form that
  // Wait uses for handlers.
  EXPECT_NE(base::As<ScriptError>(r.error()), nullptr);
}

TEST(RunTest, AScriptStoppedWhileLoadingKeepsItsDiagnostics) {
  runFixture f("jov.host(5)\njov.set('no.such.setting', 1)\njov.stop(3)\njov.log('not reached')",
            "demo.lua");
  // The path differs from the name, so it would show up in the positions below if they were not
  // rewritten from the chunk name to the script's name.
  f.desc.Path = "/home/u/demo.lua";
  auto run = f.start();
  ASSERT_TRUE(run);
  auto ds = run->Diagnostics();
  ASSERT_EQ(ds.size(), 2u);
  // The host and setting checks are there, and speak of the script by its name.
  EXPECT_EQ(ds[0].Source, "demo.lua:1");
  EXPECT_EQ(ds[0].Message, "jov.host: expected a table, got number, so no host was declared");
  EXPECT_EQ(ds[1].Source, "demo.lua:2");
  EXPECT_NE(ds[1].Message.find("no.such.setting"), std::string::npos) << ds[1].Message;
  // The chunk was cut off before it could return a value, so there is no result, which is an empty
  // string and not "null".
  EXPECT_EQ(run->Result(), "");
  EXPECT_TRUE(run->Actions().empty());
  EXPECT_TRUE(run->HandlerEvents().empty());
  base::Error err = run->Wait(base::Background());
  EXPECT_EQ(err.message(), "script stopped with code 3");
  EXPECT_TRUE(f.logged().empty());
}

TEST(RunTest, ARunWithoutHandlersOrTimersEndsAtOnce) {
  runFixture f("jov.log(jov.json.encode(jov.args))\njov.log(tostring(jov.session_id))\nreturn {ok = true}");
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Result(), R"({"ok":true})");
  // The context has no deadline, so a wait that did not notice that nothing is left to do would
  // hang here.
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO {}", "INFO nil"}));
  EXPECT_EQ(f.opens, 0);

  // The arguments and the run's IDs are the script's to read.
  runFixture ids("jov.log(jov.args.env)\njov.log(jov.session_id == jov.args.sid and 'same' or 'different')\n"
              "jov.log(jov.block_id)");
  auto sid = ::sdk::apitypes::NewSessionID();
  ids.desc.Session = sid;
  // The session ID goes in twice, as the run's own session and as plain text in the arguments. The
  // script can then compare the two, which shows that jov.session_id is a string equal to the ID's
  // text form.
  ids.desc.Args = R"({"env":"prod","sid":")" + sid.String() + R"("})";
  auto run2 = ids.start();
  ASSERT_TRUE(run2);
  EXPECT_EQ(ids.logged(), (std::vector<std::string>{"INFO prod", "INFO same", "INFO nil"}));

  // A run given no server says so at each call.
  runFixture noServer("local r, err = jov.call('session.list')\njov.log(err)");
  auto run3 = noServer.start();
  ASSERT_TRUE(run3);
  // The log line exists because jov.call returns nil and an error when there is no server; had it
  // raised, the load would have failed and Start with it.
  ASSERT_EQ(noServer.logged().size(), 1u);
  EXPECT_NE(noServer.logged()[0].find("calling session.list: the script has no server"), std::string::npos)
      << noServer.logged()[0];

  runFixture notJSON("");
  // An unfinished object is rejected before there is a run. Empty arguments, as in the first run
  // above, are accepted and read as {}.
  notJSON.desc.Args = "{";
  auto r = notJSON.desc.Start(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON for jov.args");
}

// The callback in the first script cancels its own timer, so t is declared on a line of its own:
// in "local t = jov.every(...)" the name inside the function would mean a global t, not the local.
TEST(RunTest, TimersHeldUntilWaitAndARunThatEndsIdle) {
  runFixture f("local n = 0\n"
            "local t\n"
            "t = jov.every(0.001, function() n = n + 1; jov.log('tick ' .. n); if n == 3 then t:cancel() end end)\n"
            "jov.after(0, function() error('tock failed') end)\n");
  f.absorbing();
  auto run = f.start();
  ASSERT_TRUE(run);
  // Fifty times the repeating timer's interval, so a timer that ran before Wait would have left a
  // tick in the log.
  std::this_thread::sleep_for(50ms);
  // Nothing ran before the wait.
  EXPECT_TRUE(f.logged().empty());
  // The repeating timer and the one-shot timer are both live although neither has fired.
  EXPECT_EQ(run->Timers(), 2);
  // A failure that the callback absorbs lets the run go on until the
  // timers are idle.
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO tick 1", "INFO tick 2", "INFO tick 3"}));
  EXPECT_EQ(f.reported(), (std::vector<std::string>{"demo.lua:4: tock failed"}));
  // The third tick cancels the repeating timer and the failed one-shot does not come back, so the
  // count reaches 0, which is what ended the wait.
  EXPECT_EQ(run->Timers(), 0);

  // Without the callback the failure ends the wait, as a ScriptError.
  runFixture g("jov.every(0.001, function() end)\njov.after(0, function() error('tock failed') end)\n");
  auto failing = g.start();
  ASSERT_TRUE(failing);
  base::Error err = failing->Wait(base::Background());
  const auto* se = base::As<ScriptError>(err);
  ASSERT_NE(se, nullptr) << err.message();
  EXPECT_EQ(se->Location, "demo.lua:2");
  EXPECT_EQ(se->Message, "tock failed");
  EXPECT_FALSE(failing->Close());
  // The repeating timer was still live when Wait returned. Close is what removes it.
  EXPECT_EQ(failing->Timers(), 0);
}

TEST(RunTest, HandlersWithoutEventsOnlyWaitForTimers) {
  runFixture f("jov.on('window_created', function() end)\n"
            "local ok, err = pcall(jov.wait, 'window_created')\n"
            "jov.log(err)\n"
            "jov.after(0.01, function() jov.log('timer') end)\n");
  auto run = f.start();
  ASSERT_TRUE(run);
  // The handler is registered and listed even though no event can ever reach it. It does not keep
  // the run alive either: Wait ends once the 0.01 second timer has fired.
  EXPECT_EQ(run->HandlerEvents(), std::vector<std::string>{"window_created"});
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(f.logged(),
            (std::vector<std::string>{"INFO demo.lua:2: jov.wait: no events are available to this script", "INFO timer"}));
  // Having no event source is not a failure, so there is nothing to open and nothing to report.
  EXPECT_FALSE(run->Listen(base::Background()));
}

// A ScriptError splits a failure into a location and a message. The cases cover a missing path, a
// path that differs from the name and a path equal to it, all of which must give the same
// location, and raised texts that carry no real position.
TEST(RunTest, HandlerFailuresForPeople) {
  struct failureCase {
    std::string path;
    std::string raise;
    std::string location;
    std::string message;
  };
  const failureCase cases[] = {
      {"", "error('boom')", "demo.lua:7", "boom"},
      {"/home/u/demo.lua", "error('boom')", "demo.lua:7", "boom"},
      {"demo.lua", "error('boom')", "demo.lua:7", "boom"},
      {"", "error('demo.lua:x: boom', 0)", "", "demo.lua:x: boom"},
      {"/home/u/demo.lua", "error('see /home/u/demo.lua:2', 0)", "", "see demo.lua:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.raise);
    auto sid = ::sdk::apitypes::NewSessionID();
    runFixture f("\n\n\n\n\njov.on('window_created', function()\n  " + c.raise + "\nend)\n");
    f.desc.Path = c.path;
    f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
    f.source->push(sessionEvent(sid, "window_created"));
    auto run = f.start();
    ASSERT_TRUE(run);
    base::Error err = run->Wait(base::Background());
    const auto* se = base::As<ScriptError>(err);
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_EQ(se->Location, c.location);
    EXPECT_EQ(se->Message, c.message);
  }
}

TEST(RunTest, EveryFailedHandlerIsReportedInOrder) {
  auto sid = ::sdk::apitypes::NewSessionID();
  runFixture f("jov.on('window_created', function(ctx, ev) error('first ' .. ev.n) end)\n"
            "jov.on('window_created', function(ctx, ev) error('second ' .. ev.n) end)\n"
            "jov.on('session_destroyed', function() jov.log('gone') end)\n");
  f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  f.absorbing();
  // Handlers that fail on every event, and events that do not decode.
  for (int i = 1; i <= 50; ++i) {
    // Both handlers run for this event, the second even though the first has just failed, which
    // makes two reports for each i.
    f.source->push(sessionEvent(sid, "window_created", "{\"n\":" + std::to_string(i) + "}"));
    // This text is not JSON, and the next one is JSON whose payload is a number. Neither reaches a
    // handler, adds a report or ends the run.
    f.source->push(rawEvent("session_event", "nonsense"));
    f.source->push(rawEvent("session_event", R"({"type":"session_event","payload":7})"));
  }
  // Losing the one followed session ends the wait, but its own handler still runs first, hence the
  // "gone" line.
  f.source->push(destroyedEvent(sid));
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Wait(base::Background()));
  auto got = f.reported();
  // 50 events times 2 handlers. The report for event i from the first handler is at index 2 * (i -
  // 1) and the second's follows it, so index 99 is "second 50".
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0], "demo.lua:1: first 1");
  EXPECT_EQ(got[1], "demo.lua:2: second 1");
  EXPECT_EQ(got[99], "demo.lua:2: second 50");
  EXPECT_EQ(f.logged(), std::vector<std::string>{"INFO gone"});
}

// The top level of the script reads event 1 through jov.wait while loading. A handler wants that
// event too, so it is queued for the event loop, which must deliver it before reading event 2 from
// the source.
TEST(RunTest, AnEventThatJovWaitReadsReachesItsHandlerLater) {
  auto sid = ::sdk::apitypes::NewSessionID();
  runFixture f("jov.on('window_created', function(ctx, ev) jov.log('handler ' .. ev.n) end)\n"
            "local ev = jov.wait('window_created')\n"
            "jov.log('waited ' .. ev.n)\n");
  f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  f.source->push(sessionEvent(sid, "window_created", R"({"n":1})"));
  f.source->push(sessionEvent(sid, "window_created", R"({"n":2})"));
  f.source->push(destroyedEvent(sid));
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(f.logged(), std::vector<std::string>{"INFO waited 1"});
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO waited 1", "INFO handler 1", "INFO handler 2"}));
  // The load's jov.wait opened the source, and the event loop went on with that same one.
  EXPECT_EQ(f.opens, 1);
}

TEST(RunTest, TheLastFollowedSessionEndsTheRunUnlessItFollowsAll) {
  auto a = ::sdk::apitypes::NewSessionID(), b = ::sdk::apitypes::NewSessionID();
  const std::string src = "jov.on('session_destroyed', function(ctx, ev) jov.log('gone') end)\n"
                          "jov.on('window_created', function() jov.log('window') end)\n";
  {
    runFixture f(src);
    f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{a, b}));
    // Session b is still followed after this, so the run continues. The second destroyed event
    // empties the list and ends the run, after its handler has logged.
    f.source->push(destroyedEvent(a));
    f.source->push(sessionEvent(b, "window_created"));
    f.source->push(destroyedEvent(b));
    // Never read: the run is over.
    f.source->push(sessionEvent(b, "window_created"));
    auto run = f.start();
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->Wait(base::Background()));
    EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO gone", "INFO window", "INFO gone"}));
  }
  {
    // A source of every session: the loss of one is no end.
    runFixture f(src + "jov.on('window_closed', function() jov.stop() end)\n");
    // Only a is listed, so its loss leaves the list empty, but AllSessions is true and the run
    // goes on. Events of b still arrive, and jov.stop in the last handler is what ends the wait.
    f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{a}, true));
    f.source->push(destroyedEvent(a));
    f.source->push(sessionEvent(b, "window_created"));
    f.source->push(sessionEvent(b, "window_closed"));
    auto run = f.start();
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->Wait(base::Background()));
    EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO gone", "INFO window"}));
  }
}

TEST(RunTest, ASessionTheScriptAttachesIsFollowed) {
  auto sid = ::sdk::apitypes::NewSessionID();
  struct server final : ::sdk::apiclient::Invoker {
    std::mutex mu;
    std::vector<std::string> calls;
    bool refuseDetach = true;
    base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view) override {
      std::lock_guard lock(mu);
      calls.emplace_back(m);
      // Attaching succeeds and detaching is refused, so the script gets an error back from the
      // second call and the session has to stay followed.
      if (m == "session.detach" && refuseDetach) return base::Unexpected(base::New("session is busy"));
      return std::string("{}");
    }
  };
  auto srv = std::make_shared<server>();
  runFixture f("jov.on('session_destroyed', function() jov.log('gone') end)\n"
            "assert(jov.session.attach({session_id = jov.args.sid}))\n"
            "local ok, err = jov.session.detach({session_id = jov.args.sid})\n"
            "jov.log(tostring(err))\n");
  f.desc.Args = R"({"sid":")" + sid.String() + R"("})";
  f.desc.Server = srv;
  // The source follows nothing at first: only the attach makes the loss of
  // the session the end of the run.
  f.withSource(std::make_shared<queuedSource>());
  // Queued before the script attaches, but not read until Wait, because nothing in the script
  // waits for events while loading. By then the attach has added the session to the source.
  f.source->push(destroyedEvent(sid));
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(srv->calls, (std::vector<std::string>{"session.attach", "session.detach"}));
  // The refused detach leaves the session followed.
  EXPECT_EQ(f.source->Sessions().size(), 1u);
  // The list goes from one session to none here. That change ends the run; an empty list alone, as
  // at the start, does not.
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"INFO session is busy", "INFO gone"}));
}

// A plain name gets the "session." prefix, so set_label calls session.set_label. A name that
// contains a dot is sent as it stands. An unknown name reads as nil and makes no call, which is
// why three calls are expected from four lines.
TEST(RunTest, SessionMethodsAreReachedByTheirNames) {
  struct server final : ::sdk::apiclient::Invoker {
    std::mutex mu;
    std::vector<std::string> calls;
    base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view) override {
      std::lock_guard lock(mu);
      calls.emplace_back(m);
      return std::string("{}");
    }
  };
  auto srv = std::make_shared<server>();
  runFixture f("assert(jov.session.set_label({session_id = jov.args.sid, label = 'x'}))\n"
               "assert(jov.session.list_blocks({session_id = jov.args.sid}))\n"
               "assert(jov.session['block_creator.list']({session_id = jov.args.sid}))\n"
               "assert(jov.session.no_such_method == nil)\n");
  f.desc.Args = R"({"sid":")" + ::sdk::apitypes::NewSessionID().String() + R"("})";
  f.desc.Server = srv;
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(srv->calls,
            (std::vector<std::string>{"session.set_label", "session.list_blocks", "block_creator.list"}));
}

TEST(RunTest, TheSourceFailingMidRun) {
  auto sid = ::sdk::apitypes::NewSessionID();
  runFixture f("jov.on('window_created', function() jov.log('window') end)\n");
  f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  f.source->push(sessionEvent(sid, "window_created"));
  f.source->fail(base::New("connection lost"));
  auto run = f.start();
  ASSERT_TRUE(run);
  // The event ahead of the failure is handled first, then the source's error comes back from Wait
  // with its text unchanged.
  EXPECT_EQ(run->Wait(base::Background()).message(), "connection lost");
  EXPECT_EQ(f.logged(), std::vector<std::string>{"INFO window"});

  // A handler failing because jov.wait met the failure gives the source's
  // failure, not the handler's.
  runFixture g("jov.on('window_created', function() assert(jov.wait('window_closed')) end)\n");
  g.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  g.absorbing();
  g.source->push(sessionEvent(sid, "window_created"));
  g.source->fail(base::New("connection lost"));
  auto run2 = g.start();
  ASSERT_TRUE(run2);
  EXPECT_EQ(run2->Wait(base::Background()).message(), "connection lost");
  // The callback would have absorbed a handler failure and let the run go on. It is not asked
  // here, because the cause is the source and not the script.
  EXPECT_TRUE(g.reported().empty());

  // A source that cannot be opened fails the wait, and only once.
  runFixture h("jov.on('window_created', function() end)\n");
  int opens = 0;
  h.desc.OpenEvents = [&](const base::Context&) -> base::Result<std::shared_ptr<EventSource>> {
    opens++;
    return base::Unexpected(base::New("server refused the subscription"));
  };
  auto run3 = h.start();
  ASSERT_TRUE(run3);
  EXPECT_EQ(run3->Listen(base::Background()).message(), "server refused the subscription");
  EXPECT_EQ(run3->Wait(base::Background()).message(), "server refused the subscription");
  // Listen met the failure and Wait gave the remembered one. Opening again would have raised the
  // count to 2.
  EXPECT_EQ(opens, 1);
}

TEST(RunTest, AnOpeningGivenUpByItsCallerIsTriedAgain) {
  runFixture f("jov.on('window_created', function() end)\n");
  auto sid = ::sdk::apitypes::NewSessionID();
  auto source = std::make_shared<queuedSource>(std::vector<SessionID>{sid});
  source->push(destroyedEvent(sid));
  int opens = 0;
  f.desc.OpenEvents = [&](const base::Context& ctx) -> base::Result<std::shared_ptr<EventSource>> {
    // The first opening fails with the caller's own cancellation. Unlike a real refusal, that must
    // not be remembered, or the later Wait with a live context would fail as well.
    if (++opens == 1) return base::Unexpected(ctx.Err());
    return std::shared_ptr<EventSource>(source);
  };
  auto run = f.start();
  ASSERT_TRUE(run);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Listen is called, so ctx.Err() is already set when the opening callback reads
  // it.
  cancel();
  EXPECT_TRUE(base::Is(run->Listen(ctx), base::ErrCanceled));
  // The second opening gets the source, whose queued session_destroyed then ends the run normally.
  EXPECT_FALSE(run->Wait(base::Background()));
  EXPECT_EQ(opens, 2);
}

TEST(RunTest, TooManyTimersFromACallback) {
  const std::string src = "jov.after(0, function()\n  for i = 1, 10000 do jov.after(60, function() end) end\nend)\n";
  runFixture f(src);
  auto run = f.start();
  ASSERT_TRUE(run);
  base::Error err = run->Wait(base::Background());
  const auto* se = base::As<ScriptError>(err);
  ASSERT_NE(se, nullptr) << err.message();
  EXPECT_EQ(se->Location, "demo.lua:2");
  EXPECT_EQ(se->Message, "jov.after: too many timers: a script may have at most 1024 at once");
  EXPECT_FALSE(run->Close());
  EXPECT_EQ(run->Timers(), 0);

  // Absorbed, the failure leaves the stop with status 1.
  runFixture g(src);
  g.absorbing();
  auto run2 = g.start();
  ASSERT_TRUE(run2);
  // Even with the failure absorbed, the run does not carry on: Wait returns an ExitError with code
  // 1. The failure is still reported once, with position and message joined in one text.
  EXPECT_EQ(exitCode(run2->Wait(base::Background())), 1);
  EXPECT_EQ(g.reported(),
            std::vector<std::string>{"demo.lua:2: jov.after: too many timers: a script may have at most 1024 at once"});
}

TEST(RunTest, ScriptsThatNeverReturn) {
  runFixture f("while true do end");
  // The loop calls no function, so the deadline has to interrupt the interpreter in the middle of
  // running code.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto r = f.desc.Start(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();

  auto sid = ::sdk::apitypes::NewSessionID();
  runFixture g("jov.on('window_created', function() while true do end end)\n");
  g.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  g.source->push(sessionEvent(sid, "window_created"));
  auto run = g.start();
  ASSERT_TRUE(run);
  // The context given to Start bounds only the load, so the endless handler must be cut off by the
  // context of Wait.
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 200ms);
  EXPECT_TRUE(base::Is(run->Wait(wctx), base::ErrDeadlineExceeded));
  wcancel();
  // Running out of time in Wait is not a failure of Close, which still succeeds after the handler
  // was interrupted.
  EXPECT_FALSE(run->Close());
}

// Pool threads that are running a task, not waiting for one.
int64_t busyThreads() {
  auto st = base::GetTaskPoolStats();
  // The pool's figures may include work that has nothing to do with the run, so a caller compares
  // against a count taken beforehand and does not expect 0.
  return st.threads - st.idle;
}

TEST(RunTest, CloseDuringACallback) {
  auto sid = ::sdk::apitypes::NewSessionID();
  for (std::string where : {"timer", "handler"}) {
    SCOPED_TRACE(where);
    const int64_t busyBefore = busyThreads();
    // The callback leaves a child running and sleeps.
    std::string body = "local p = jov.exec.start({'sleep', '600'}); jov.log('pid ' .. p.pid); jov.sleep(600)";
    runFixture f(where == "timer" ? "jov.after(0, function() " + body + " end)\njov.every(1, function() end)\n"
                                  : "jov.on('window_created', function() " + body + " end)\n");
    f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
    f.source->push(sessionEvent(sid, "window_created"));
    auto run = f.start();
    ASSERT_TRUE(run);
    base::Error waited;
    // Wait blocks for as long as the callback sleeps, so it gets its own thread. The thread writes
    // waited, which is read only after the join.
    std::thread waiter([&] { waited = run->Wait(base::Background()); });
    std::string pid;
    for (auto until = std::chrono::steady_clock::now() + 30s; pid.empty() && std::chrono::steady_clock::now() < until;) {
      for (const auto& l : f.logged()) {
        // "INFO pid " is nine characters long, so the rest of the line is the process ID. Seeing
        // it also proves that the callback is running when Close is called.
        if (l.starts_with("INFO pid ")) pid = l.substr(9);
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(pid.empty());
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run->Close());
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(base::Is(waited, ErrScriptClosed)) << waited.message();
    EXPECT_EQ(run->Timers(), 0);
    // Neither the child nor a task of the run is left.
    bool childGone = false, tasksDone = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      // On Linux a child that has exited keeps its /proc entry until its parent collects it, so a
      // missing entry means that it was both ended and reaped.
      childGone = !std::filesystem::exists("/proc/" + pid);
      // Polled together with the child, since pool threads may take a moment to go back to idle
      // after Close returns.
      tasksDone = busyThreads() <= busyBefore;
      if (childGone && tasksDone) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(childGone) << pid;
    EXPECT_TRUE(tasksDone) << busyThreads() << " busy, " << busyBefore << " before";
  }
}

// The event loop and jov.wait in timer callbacks read one source at the
// same time: every event reaches the handler once, in order.
TEST(RunTest, AHandlerAndJovWaitRaceForTheSource) {
  // Small enough for the source's queue of 65536 to hold every event even if nothing were read.
  constexpr int kEvents = 2000;
  auto sid = ::sdk::apitypes::NewSessionID();
  // The handler accepts only the next number: a lost, repeated or reordered event raises, and with
  // no failure callback set, that error ends Wait. The timer competes for the source by waiting up
  // to 2 ms at a time, and the last event logs whether it ever got one, so the check cannot pass
  // without a real race.
  runFixture f("local want, waited = 1, 0\n"
            "jov.on('window_created', function(ctx, ev)\n"
            "  if ev.n ~= want then error('got ' .. ev.n .. ', want ' .. want) end\n"
            "  want = want + 1\n"
            "  if ev.n == " + std::to_string(kEvents) + " then jov.log('waited ' .. (waited > 0 and 'some' or 'none')); jov.stop() end\n"
            "end)\n"
            "jov.every(0.001, function()\n"
            "  if jov.wait('window_created', 0.002) then waited = waited + 1 end\n"
            "end)\n");
  f.withSource(std::make_shared<queuedSource>(std::vector<SessionID>{sid}));
  auto run = f.start();
  ASSERT_TRUE(run);
  std::thread producer([&] {
    for (int i = 1; i <= kEvents; ++i) {
      f.source->push(sessionEvent(sid, "window_created", "{\"n\":" + std::to_string(i) + "}"));
      // A pause after every 50 events, 40 in total, spreads the events over at least 40 ms, so the
      // timer callbacks get a chance to wait while some are still coming.
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  base::Error err = run->Wait(base::Background());
  producer.join();
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(f.logged().size(), 1u);
  EXPECT_EQ(f.logged()[0], "INFO waited some");
  EXPECT_FALSE(run->Close());
}

TEST(RunTest, InvokeRunsTheScriptsActions) {
  runFixture f("jov.action{name = 'a', title = 'A', run = function(ctx, args) return {got = args.x, origin = ctx.origin} end}\n"
            "jov.action{name = 'b', title = 'B', run = function() error('boom') end}\n"
            "jov.action{name = 's', title = 'S', run = function() jov.stop(4) end}\n");
  f.desc.Path = "/home/u/demo.lua";
  f.desc.Origin = "palette";
  auto run = f.start();
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Actions().size(), 3u);
  auto r = run->Invoke(base::Background(), "a", R"({"x":5})");
  ASSERT_TRUE(r) << r.error().message();
  // The arguments arrive as a Lua table, the run's origin is visible through the action's context,
  // and the returned table comes back as JSON.
  EXPECT_EQ(*r, R"({"got":5,"origin":"palette"})");

  auto unknown = run->Invoke(base::Background(), "c", "");
  ASSERT_FALSE(unknown);
  const auto* ue = base::As<UnknownActionError>(unknown.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Name, "c");
  // The error lists the actions that do exist, so a caller can show them next to the unknown name.
  EXPECT_EQ(ue->Defined, (std::vector<std::string>{"a", "b", "s"}));
  EXPECT_EQ(unknown.error().message(), "script defines no action named \"c\"");

  auto failed = run->Invoke(base::Background(), "b", "");
  ASSERT_FALSE(failed);
  const auto* se = base::As<ScriptError>(failed.error());
  ASSERT_NE(se, nullptr) << failed.error().message();
  // Unlike a failed handler, a failed action leaves Location empty and keeps the position inside
  // the message. The path is still replaced by the script's name there.
  EXPECT_EQ(se->Location, "");
  EXPECT_NE(se->Message.find("demo.lua:2: boom"), std::string::npos) << se->Message;
  EXPECT_EQ(se->Message.find("/home/u"), std::string::npos) << se->Message;

  auto stopped = run->Invoke(base::Background(), "s", "");
  ASSERT_FALSE(stopped);
  // A stop inside an action comes back as an ExitError and not as a ScriptError. It also ends the
  // run: action "a", which worked before, gives the same code 4 afterwards.
  EXPECT_EQ(exitCode(stopped.error()), 4) << stopped.error().message();
  // Nothing runs after the stop.
  auto after = run->Invoke(base::Background(), "a", "{}");
  ASSERT_FALSE(after);
  EXPECT_EQ(exitCode(after.error()), 4);
}

TEST(RunTest, TheInvokeFallbackPerformsTheClientActionsThatComeBack) {
  struct actionServer final : ::sdk::apiclient::Invoker {
    std::string method, args;
    base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view a) override {
      method = std::string(m);
      args = std::string(a);
      // One reply carries both a result and two actions for the client to perform, so jov.invoke
      // has work left after the server has answered.
      return std::string(R"({"result":7,"client_actions":[{"action":"focus"},{"action":"open_url"}]})");
    }
  };
  struct failingClient final : Client {
    ::sdk::apitypes::ClientID id = ::sdk::apitypes::NewClientID();
    std::vector<std::string> performed;
    ::sdk::apitypes::ClientID ID() override { return id; }
    base::Error Perform(const base::Context&, const ::sdk::apitypes::ClientAction& a) override {
      performed.push_back(a.Action);
      // The first action succeeds and the second fails, which is where "2 of 2" in the expected
      // message comes from. The failure reaches the script as the error of jov.invoke although the
      // server did run the action.
      return a.Action == "open_url" ? base::New("no browser") : base::Error();
    }
  };
  auto server = std::make_shared<actionServer>();
  auto client = std::make_shared<failingClient>();
  runFixture f("jov.log(jov.client_id)\n"
            "jov.action{name = 'go', title = 'Go', run = function()\n"
            "  local r, err = jov.invoke('deploy', {env = 'prod'})\n"
            "  if err then error(err, 0) end\n"
            "  return r\n"
            "end}\n");
  // Server stays null. The script defines "go" but not "deploy", so jov.invoke sends the latter
  // here, wrapped in a client.action call with its name and arguments.
  f.desc.ActionServer = server;
  f.desc.Client = client;
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(f.logged(), std::vector<std::string>{"INFO " + client->id.String()});
  auto r = run->Invoke(base::Background(), "go", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("deploy ran, but client action 2 of 2, open_url, failed: no browser"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(client->performed, (std::vector<std::string>{"focus", "open_url"}));
  EXPECT_EQ(server->method, "client.action");
  EXPECT_EQ(server->args, R"({"action":"deploy","args":{"env":"prod"}})");
}

TEST(RunTest, OtherServersOpenOnceAndCloseWithTheRun) {
  struct other final : InvokeCloser {
    // Points at the directory's counter and is set in OpenServer before the server is handed out.
    // The test keeps the directory, so the counter is still there when the run closes the server.
    std::atomic<int>* closes;
    base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
      return std::string("[]");
    }
    base::Error Close() override {
      ++*closes;
      return {};
    }
  };
  struct directory final : ServerDirectory {
    std::atomic<int> opens{0}, closes{0};
    base::Result<std::shared_ptr<InvokeCloser>> OpenServer(const base::Context&, std::string_view id) override {
      // The script says "laptop", and the ID expected here is what ResolveServer makes of it, so a
      // name must be resolved before its server is opened.
      EXPECT_EQ(id, "srv-laptop");
      ++opens;
      auto s = std::make_shared<other>();
      s->closes = &closes;
      return s;
    }
    base::Result<std::string> ResolveServer(const base::Context&, std::string_view name) override {
      return "srv-" + std::string(name);
    }
    base::Result<std::vector<std::string>> ServerNames(const base::Context&) override {
      return std::vector<std::string>{"laptop"};
    }
  };
  auto dir = std::make_shared<directory>();
  runFixture f("local laptop = jov.server('laptop')\n"
            "assert(laptop.call('session.list'))\n"
            "assert(laptop.call('session.list'))\n"
            "jov.log(table.concat(jov.servers(), ','))\n");
  f.desc.Servers = dir;
  auto run = f.start();
  ASSERT_TRUE(run);
  EXPECT_EQ(f.logged(), std::vector<std::string>{"INFO laptop"});
  // The two calls through the same server share one connection, which stays open until the run is
  // closed.
  EXPECT_EQ(dir->opens, 1);
  EXPECT_EQ(dir->closes, 0);
  EXPECT_FALSE(run->Close());
  EXPECT_FALSE(run->Close());
  // The second Close above gives no error and does not close the server again.
  EXPECT_EQ(dir->closes, 1);

  // Without a directory the script names no server.
  runFixture g("local ok, err = pcall(jov.server, 'laptop')\njov.log(err)\n");
  auto run2 = g.start();
  ASSERT_TRUE(run2);
  // With no directory, jov.server raises and pcall turns that into the logged error, so the script
  // itself still loads.
  ASSERT_EQ(g.logged().size(), 1u);
  EXPECT_NE(g.logged()[0].find("laptop"), std::string::npos) << g.logged()[0];
}

}  // namespace
}  // namespace internal::script::exec
