/*
 * Drives the script host with real Lua sources and checks errors, diagnostics, limits and the
 * order of work on the script's task. Most tests build a script with NewContext, run further Lua
 * in it through load, and judge the result by an error that converts to false on success. Queue
 * and close tests go below the public calls through scriptTestAccess, holding the task with one
 * request so that what waits behind it is known exactly. The libraries defined here pass data
 * between Lua and the test, some through static members, so a test must clear what it leaves
 * there.
 */
#include "internal/script/script.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"

// The address sanitizer holds freed memory back for a while (256 MiB by
// default), which a test of the peak memory would count as the script's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace internal::script {
namespace {

using namespace std::chrono_literals;

// A request that holds the script's task until it is let go.
class holdRequest final : public request {
 public:
  // The task closes running once it is inside run, and the test closes release. Between the two
  // the task is busy, so anything queued stays queued.
  base::Signal running;
  base::Signal release;
  std::atomic<bool> ran{false};
  // Room for one value lets cancel leave its error without a receiver waiting.
  base::Chan<base::Error> cancelled{1};
  void cancel(const base::Error& err) override { (void)cancelled.TrySend(err); }
  void run(luaHost&) override {
    // Set before running is closed, so whoever wakes on running already sees it.
    ran = true;
    running.Close();
    release.Wait();
  }
};

// Records which of its two ends a request met: run by the task, or cancelled with an error.
class noopRequest final : public request {
 public:
  std::atomic<bool> ran{false};
  base::Chan<base::Error> cancelled{1};
  void cancel(const base::Error& err) override { (void)cancelled.TrySend(err); }
  void run(luaHost&) override { ran = true; }
};

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. A failed build
// therefore comes back as null, and a caller that goes on to use the script has to check for it.
std::shared_ptr<Script> mustScript(std::vector<Option> options) {
  auto s = NewContext(base::Background(), std::move(options));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Loads body into a ready script as one more source, under limit.
base::Error load(Script& s, const std::string& name, const std::string& body, std::chrono::nanoseconds limit = 2s,
                 bool trusted = false) {
  // The limit covers the whole load. The context is cancelled after loadString has returned, so
  // the cancel releases the timer and cannot be what ended the load.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto r = loadString(scriptTestAccess::core(s), ctx, name, body, trusted, nullptr, false);
  cancel();
  // An empty error means success and tests false, which is why callers write
  // EXPECT_FALSE(load(...)) for a source that should run.
  return r ? base::Error() : r.error();
}

TEST(ScriptTest, WithoutSourcesTheScriptIsReadyAndHearsNothing) {
  auto s = mustScript({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Keymap().Diagnostics.empty());
  EXPECT_TRUE(s->HandlerEvents().empty());
  EXPECT_FALSE(s->Interested(Event{.Source = "server", .Type = "session_created"}));
  EXPECT_FALSE(load(*s, "a.lua", "x = 1"));
  EXPECT_FALSE(s->Close());
}

TEST(ScriptTest, ASecondSourceThatFailsEndsTheLoadWithItsLayer) {
  // The third source does not even compile. Had the load gone on after the second, its error would
  // show up as another diagnostic.
  auto s = NewContext(base::Background(), WithSource("one.lua", "x = 1"),
                      WithSource("two.lua", "local a = 1\nerror('broken')"), WithSource("three.lua", "x = = 1"));
  ASSERT_FALSE(s);
  const auto* le = base::As<LoadError>(s.error());
  ASSERT_NE(le, nullptr) << s.error().message();
  // The name appears twice for two reasons: the host puts the source's name in front, and Lua's
  // own text already starts with chunk and line. The line is 2 because error is called after the
  // newline.
  EXPECT_EQ(s.error().message(), "two.lua: two.lua:2: broken");
  // One diagnostic: the third source never loaded.
  ASSERT_EQ(le->Layer.Diagnostics.size(), 1u);
  // In the diagnostic the position moves out of the text: "two.lua:2" becomes the source and
  // "broken" alone the message.
  EXPECT_EQ(le->Layer.Diagnostics[0].Source, "two.lua:2");
  EXPECT_EQ(le->Layer.Diagnostics[0].Message, "broken");
  EXPECT_EQ(le->Layer.Diagnostics[0].Severity, ::sdk::apitypes::DiagnosticSeverityError);
}

TEST(ScriptTest, LoadFailuresAndTheirPrefixes) {
  // A compile error of an unnamed source is not prefixed by the host.
  auto compile = NewContext(base::Background(), WithSource("", "x = = 1"));
  ASSERT_FALSE(compile);
  EXPECT_TRUE(compile.error().message().starts_with("<string>:1: unexpected symbol near '='"))
      << compile.error().message();
  const auto* le = base::As<LoadError>(compile.error());
  ASSERT_NE(le, nullptr);
  ASSERT_EQ(le->Layer.Diagnostics.size(), 1u);
  // A chunk without a name still gets a position, under the name Lua shows for it.
  EXPECT_EQ(le->Layer.Diagnostics[0].Source, "<string>:1");
  EXPECT_EQ(le->Layer.Diagnostics[0].Message, "unexpected symbol near '='");

  // An ended load context: "<string>" and the context's error, which it matches.
  auto slow = NewContext(base::Background(), WithLoadTimeout(100ms), WithSource("", "while true do end"));
  ASSERT_FALSE(slow);
  // Whether the Lua error or the caller's wait saw the deadline first, the
  // failure matches it, and a Lua error's text gives way to it.
  EXPECT_TRUE(slow.error().message() == "<string>: context deadline exceeded" ||
              slow.error().message() == "context deadline exceeded")
      << slow.error().message();
  // The text may differ by who saw the deadline first, but the cause must be found in the chain
  // either way.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded));
  auto named = NewContext(base::Background(), WithLoadTimeout(100ms), WithSource("loop.lua", "while true do end"));
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message() == "loop.lua: context deadline exceeded" ||
              named.error().message() == "context deadline exceeded")
      << named.error().message();
  EXPECT_TRUE(base::Is(named.error(), base::ErrDeadlineExceeded));

  // The caller's own context ends the load too.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  // A negative load timeout switches the script's own limit off, so the 100 ms of ctx are all that
  // can end this loop.
  auto caller = NewContext(ctx, WithLoadTimeout(-1ns), WithSource("loop.lua", "while true do end"));
  cancel();
  ASSERT_FALSE(caller);
  EXPECT_TRUE(base::Is(caller.error(), base::ErrDeadlineExceeded)) << caller.error().message();
}

TEST(ScriptTest, LimitsByKindAndOption) {
  // One row per way of choosing limits, with the values the script must report. A negative
  // duration stands for no limit.
  struct limitCase {
    const char* name;
    std::vector<Option> options;
    std::chrono::nanoseconds dispatch;
    std::chrono::nanoseconds action;
  };
  std::vector<limitCase> cases;
  cases.push_back({"sandboxed defaults", {}, 5s, 5s});
  cases.push_back({"unsandboxed defaults", {WithSandbox(false)}, -1ns, -1ns});
  // An action limit that was not given follows the dispatch limit when that one was: 2s here, not
  // the 5s of the sandbox.
  cases.push_back({"dispatch alone sets the action limit", {WithDispatchTimeout(2s)}, 2s, 2s});
  cases.push_back({"both", {WithDispatchTimeout(2s), WithActionTimeout(30s)}, 2s, 30s});
  cases.push_back({"negative is none", {WithDispatchTimeout(-1ns)}, -1ns, -1ns});
  for (auto& c : cases) {
    auto s = mustScript(c.options);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->dispatchTimeout(), c.dispatch) << c.name;
    EXPECT_EQ(s->actionTimeout(), c.action) << c.name;
  }
}

TEST(ScriptTest, GlobalJSON) {
  // An empty name and an empty value are both accepted, and the script still loads.
  EXPECT_TRUE(mustScript({WithGlobalJSON("", "{}"), WithGlobalJSON("x", "")}));
  auto bad = NewContext(base::Background(), WithGlobalJSON("args", "{"));
  ASSERT_FALSE(bad);
  // The single brace is not complete JSON. The message names the global as the script would see
  // it, under jov.
  EXPECT_EQ(bad.error().message(), "invalid JSON for jov.args");
}

TEST(ScriptTest, DispatchAfterCloseSaysScriptClosed) {
  auto s = mustScript({});
  ASSERT_FALSE(s->Close());
  // Dispatch has no error result of its own, so a closed script answers on the channels: false on
  // Handled and the error on Done. A caller waiting on either one is released.
  DispatchResult r = s->Dispatch(base::Background(), Event{.Source = "server", .Type = "x"});
  auto handled = r.Handled.Recv(base::Background());
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  auto done = r.Done.Recv(base::Background());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, base::Error(ErrScriptClosed));
  // TryDispatch gives the same refusal directly, with no channels to read.
  auto tried = s->TryDispatch(base::Background(), Event{.Source = "server", .Type = "x"});
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), base::Error(ErrScriptClosed));
}

TEST(ScriptTest, AFullQueueRefusesTryDispatchAndKeepsItsRequests) {
  auto s = mustScript({});
  scriptCore& core = scriptTestAccess::core(*s);
  auto hold = std::make_shared<holdRequest>();
  ASSERT_FALSE(core.enqueue(base::Background(), hold));
  // The held request must have left the queue before the filling starts. Otherwise it would take
  // one of the 64 places and the last tryEnqueue would fail.
  ASSERT_TRUE(hold->running.WaitFor(5s));
  std::vector<std::shared_ptr<noopRequest>> queued;
  for (int i = 0; i < 64; i++) {
    queued.push_back(std::make_shared<noopRequest>());
    ASSERT_FALSE(core.tryEnqueue(base::Background(), queued.back())) << i;
  }
  // The task is held and all 64 places are taken, so request 65 finds no room and is refused at
  // once.
  auto full = s->TryDispatch(base::Background(), Event{.Source = "server", .Type = "x"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), base::Error(ErrScriptQueueFull));
  // The refused dispatch left nothing behind and pushed nothing out.
  EXPECT_EQ(core.reqs.Len(), 64u);
  // A waiting Dispatch gives up with its context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  // Dispatch waits here for room that cannot come, since the task is still held. It returns when
  // the 50 ms are over, before cancel is called, so the error is the deadline and not a
  // cancellation.
  DispatchResult late = s->Dispatch(ctx, Event{.Source = "server", .Type = "x"});
  cancel();
  auto lateErr = late.Done.Recv(base::Background());
  ASSERT_TRUE(lateErr);
  EXPECT_TRUE(base::Is(*lateErr, base::ErrDeadlineExceeded));
  // Letting the held request finish starts the queue moving again, which makes room for the next
  // dispatch.
  hold->release.Close();
  // Dispatches answer once the queue moves: no handler takes anything yet.
  DispatchResult r = s->Dispatch(base::Background(), Event{.Source = "server", .Type = "x"});
  auto done = r.Done.Recv(base::Background());
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  // The last dispatch stood behind these 64 requests, so once its Done has arrived each of them
  // has had its turn.
  for (auto& q : queued) EXPECT_TRUE(q->ran);
}

TEST(ScriptTest, RequestsQueuedWhenTheScriptClosesAreCancelled) {
  auto s = mustScript({});
  scriptCore& core = scriptTestAccess::core(*s);
  auto hold = std::make_shared<holdRequest>();
  ASSERT_FALSE(core.enqueue(base::Background(), hold));
  ASSERT_TRUE(hold->running.WaitFor(5s));
  auto waiting = std::make_shared<noopRequest>();
  ASSERT_FALSE(core.enqueue(base::Background(), waiting));
  // Close waits for the running request to end. Called on the test's own thread it would block
  // before release could be closed, so it gets a thread of its own.
  std::thread closer([&] { (void)s->Close(); });
  // The close cancels the root first; the held request then ends.
  while (!core.rootCtx.IsDone()) std::this_thread::sleep_for(1ms);
  // Releasing before the root context is done could let the task go on to run the waiting request,
  // and nothing would be left to cancel.
  hold->release.Close();
  closer.join();
  EXPECT_FALSE(waiting->ran);
  // Close has returned by now, so the cancellation must already be there and a receive that does
  // not wait is enough.
  auto err = waiting->cancelled.TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, base::Error(ErrScriptClosed));
  // A request offered after the close is turned away by enqueue itself with the same error.
  EXPECT_EQ(core.enqueue(base::Background(), std::make_shared<noopRequest>()), base::Error(ErrScriptClosed));
}

TEST(ScriptTest, CloseTwiceAndFromTwoTasks) {
  auto s = mustScript({});
  scriptCore& core = scriptTestAccess::core(*s);
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    // Four closers race. One does the work and the others must not return before it is finished,
    // which the check of done inside each thread verifies.
    ts.emplace_back([&] {
      EXPECT_FALSE(s->Close());
      // Whoever returns finds the task ended.
      EXPECT_TRUE(core.done.IsClosed());
      returned++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(returned, 4);
  // A close long after the first is still a success, not an error.
  EXPECT_FALSE(s->Close());
}

// An enqueue that passed the closing check before Close began pushes after
// the task has emptied the queue: its caller still hears "script closed".
TEST(ScriptTest, AnEnqueueHeldAcrossCloseIsStillAnswered) {
  // The threads interleave differently each time, so the race is repeated with a new script per
  // round.
  for (int round = 0; round < 20; round++) {
    auto s = mustScript({});
    scriptCore& core = scriptTestAccess::core(*s);
    base::Signal inHook;
    core.enqueueHook = [&] {
      // Tells the test that the dispatcher is inside enqueue, past the closing check. Only then
      // may the close begin.
      inHook.Close();
      // Held until the task has ended and emptied the queue; Close waits
      // for this enqueue meanwhile.
      core.done.Wait();
    };
    // Written by the dispatcher thread and read after its join, so it needs no lock.
    DispatchResult r;
    std::thread dispatcher([&] { r = s->Dispatch(base::Background(), Event{.Source = "server", .Type = "x"}); });
    ASSERT_TRUE(inHook.WaitFor(5s));
    std::thread closer([&] { (void)s->Close(); });
    dispatcher.join();
    closer.join();
    // The bound turns a dispatch that nobody answers into a failed round instead of a test that
    // hangs.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    auto done = r.Done.Recv(ctx);
    cancel();
    ASSERT_TRUE(done) << "round " << round << ": nobody answered the dispatch";
    EXPECT_EQ(*done, base::Error(ErrScriptClosed));
  }
}

// ---------------------------------------------------------------- the sandbox

TEST(SandboxTest, WhatASandboxedScriptCannotReach) {
  auto s = mustScript({});
  ASSERT_TRUE(s);
  // Globals that must be absent under the default options, which sandbox a script.
  const char* names[] = {"io",         "os",      "package",  "debug",      "coroutine", "channel",
                         "require",    "load",    "loadstring", "loadfile", "dofile",    "module",
                         "collectgarbage", "newproxy", "print", "_printregs"};
  for (const char* name : names) {
    // Each name is looked up four ways: as a plain global, through the environment getfenv
    // returns, through _G, and with rawget, which passes over metatables. The text in each assert
    // tells which way found it.
    std::string n(name);
    std::string code = "assert(" + n + " == nil, 'direct') assert(getfenv(0)." + n + " == nil, 'getfenv') assert(_G." + n +
                       " == nil, '_G') assert(rawget(_G, '" + n + "') == nil, 'rawget')";
    EXPECT_FALSE(load(*s, "sandbox.lua", code)) << name;
  }
  // What it keeps.
  EXPECT_FALSE(load(*s, "keeps.lua",
                    "assert(string.format('%d', 3) == '3') local t = {} table.insert(t, 1) assert(#t == 1) "
                    "assert(math.floor(1.5) == 1) assert(pcall(error) == false) setmetatable(t, {}) "
                    "assert(type(jov) == 'table')"));
}

// The highest resident size the process has reached, in KiB on Linux. It never goes down, so
// callers compare growth between two readings, not current use.
long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(SandboxTest, HugeAllocationsFailWithinTheBudget) {
  auto s = mustScript({});
  ASSERT_TRUE(s);
  long before = peakRSSKiB();
  // Each case reaches the 64 MiB default budget by a different road: one huge string, doubling,
  // many small tables, array growth, many large strings, gsub, concat, format. In the gsub case
  // every round multiplies the length by 64: 1 KiB, 64 KiB, 4 MiB, then 256 MiB. In the last case
  // five copies of 16 MiB ask for 80 MiB.
  const char* hostile[] = {
      "local s = string.rep('x', 2^30)",
      "local s = 'x' while true do s = s .. s end",
      "local t = {} while true do t = {t, t, {}} end",
      "local t = {} for i = 1, 1e9 do t[i] = {i} end",
      "local s = string.rep('x', 2^20) local t = {} for i = 1, 1e4 do t[i] = s .. i end",
      "local s = string.rep('a', 2^10) while true do s = s:gsub('a', string.rep('a', 64)) end",
      "local p = {} for i = 1, 2^12 do p[i] = string.rep('y', 2^12) end local s = table.concat(p) "
      "local u = table.concat({s, s, s, s})",
      "local s = string.rep('z', 2^24) local u = string.format('%s%s%s%s%s', s, s, s, s, s)",
  };
  for (const char* code : hostile) {
    // Read anew for every case, because the peak keeps what earlier cases added.
    long at = peakRSSKiB();
    // The time limit is only a backstop here: each case must end on memory.
    base::Error err = load(*s, "hog.lua", code, 180s);
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow of each page written counts in the peak too.
    EXPECT_LT(peakRSSKiB() - at, 128 * 1024) << code;
#else
    (void)at;
#endif
    // Checked after the memory growth, so a case that wrongly succeeds still has its growth
    // reported.
    ASSERT_TRUE(err) << code;
    EXPECT_NE(err.message().find("not enough memory"), std::string::npos) << code << ": " << err.message();
    // The script serves its next request.
    EXPECT_FALSE(load(*s, "after.lua", "local t = {} for i = 1, 100 do t[i] = i end")) << code;
  }
  // Taken over all cases together. Each may come close to its budget, but if they did not give the
  // memory back for the next one to use, the sum would pass 128 MiB.
  long grown = peakRSSKiB() - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what each case freed in pools of its
  // own size classes, so there only each case's growth is bounded.
  EXPECT_LT(grown, 128 * 1024) << "peak RSS grew by " << grown << " KiB";
#else
  (void)grown;
#endif
}

TEST(SandboxTest, ASourceTooLargeToCompileWithinTheBudgetFails) {
  std::string code = "local t = {";
  // The number makes every constant different, so the compiler has to keep 200000 separate strings
  // and cannot share one.
  for (int i = 0; i < 200000; i++) code += "'constant number " + std::to_string(i) + "',";
  code += "}";
  // Compiling it takes seconds in a sanitized build on a busy machine; the
  // load's time limit must not be what ends it.
  auto s = NewContext(base::Background(), WithMemoryLimit(int64_t{4} << 20), WithLoadTimeout(180s),
                      WithSource("big.lua", code));
  ASSERT_FALSE(s);
  // The error must name memory. A deadline error here would mean that the 4 MiB budget was not
  // what stopped the compiler.
  EXPECT_NE(s.error().message().find("not enough memory"), std::string::npos) << s.error().message();
  // Within a budget that fits it, the same source loads.
  auto fits = NewContext(base::Background(), WithLoadTimeout(180s), WithSource("big.lua", code));
  EXPECT_TRUE(fits) << fits.error().message();
}

TEST(SandboxTest, RunawayCodeEndsWithTheLimit) {
  auto s = mustScript({});
  ASSERT_TRUE(s);
  // Ways in which code might outlast its limit: a bare loop, a loop that catches the error with
  // pcall and starts again, a loop inside a metamethod, a pattern that backtracks over a long run
  // of letters with no b to find, a callback called from gsub, and pcall recursion without end.
  const char* hostile[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "local t = setmetatable({}, {__index = function(t, k) while true do end end}) local x = t.key",
      "local s = string.rep('a', 1e5) while true do s:gsub('a*a*a*a*b', '') end",
      "local s = string.rep('a', 3e4) s:gsub('a', function() while true do end end)",
      "local function f() return pcall(f) end while true do f() end",
  };
  for (const char* code : hostile) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = load(*s, "spin.lua", code, 300ms);
    ASSERT_TRUE(err) << code;
    // The deadline may arrive as a cause in the chain or only as text within a Lua error; both
    // count.
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded) ||
                err.message().find("context deadline exceeded") != std::string::npos)
        << code << ": " << err.message();
    // Far above the 300 ms limit, to leave room for slow machines while still catching code that
    // ran on long after its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << code;
    // Ending a runaway chunk must leave the same Lua state usable for the next one.
    EXPECT_FALSE(load(*s, "after.lua", "x = 1")) << code;
  }
}

TEST(SandboxTest, ErrorsInEveryPhaseOfALoad) {
  struct failCase {
    const char* code;
    const char* source;
    const char* message;
  };
  const failCase cases[] = {
      {"x = = 1", "demo.lua:1", "unexpected symbol near '='"},
      {"function f()\n  if x then\n", "demo.lua:3", "'end' expected (to close 'if' at line 2) near '<eof>'"},
      {"io.open('notes.txt')", "demo.lua:1", "attempt to index a non-table object(nil) with key 'open'"},
      {"\n\n\n\n\n\nerror('seventh')", "demo.lua:7", "seventh"},
      {"error({})", "", ""},
      {"error('no position', 0)", "", "no position"},
  };
  for (const auto& c : cases) {
    auto s = NewContext(base::Background(), WithSource("demo.lua", c.code));
    ASSERT_FALSE(s) << c.code;
    const auto* le = base::As<LoadError>(s.error());
    ASSERT_NE(le, nullptr) << c.code;
    // Even an error without text or position leaves exactly one diagnostic.
    ASSERT_EQ(le->Layer.Diagnostics.size(), 1u) << c.code;
    EXPECT_EQ(le->Layer.Diagnostics[0].Source, c.source) << c.code;
    // An empty expected message means the text is not checked, as for the error value that is a
    // table.
    if (*c.message) {
      EXPECT_EQ(le->Layer.Diagnostics[0].Message, c.message) << c.code;
    }
  }
}

// ---------------------------------------------------------------- modules

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovmod.XXXXXX";
    // mkdtemp replaces the X characters in place, so the name must be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // script can require it.
    std::ofstream(p) << text;
  }
  std::string dir_;
};

TEST_F(ModuleTest, AScriptFindsModulesBesideItself) {
  write("util/text.lua", "return {name = 'text.lua'}");
  write("util/other/init.lua", "return {name = 'init.lua'}");
  std::vector<std::string> recorded;
  auto s = NewContext(base::Background(), WithSandbox(false),
                      WithModuleRecorder([&](std::string_view path, std::string_view) { recorded.emplace_back(path); }),
                      WithSource(dir_ + "/init.lua",
                                 "assert(require('util.text').name == 'text.lua') "
                                 "assert(require('util.other').name == 'init.lua') "
                                 "assert(package.path == '" + dir_ + "/?.lua;" + dir_ + "/?/init.lua')"));
  ASSERT_TRUE(s) << s.error().message();
  // Two entries, in the order of the require calls: the recorder hears of modules, not of the main
  // source.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], dir_ + "/util/text.lua");
  EXPECT_EQ(recorded[1], dir_ + "/util/other/init.lua");
  // A module required after the load is not recorded.
  write("late.lua", "return 1");
  // The module is still found, because package.path outlives the load. Only the recording has
  // ended.
  EXPECT_FALSE(load(**s, "", "require('late')"));
  EXPECT_EQ(recorded.size(), 2u);
}

TEST_F(ModuleTest, RequireExplainsWhereItLooked) {
  // A source name without a directory gives no place to look, so package.path stays empty and the
  // error says so.
  auto relative = NewContext(base::Background(), WithSandbox(false), WithSource("init.lua", "require('nothing')"));
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message().find("package.path is empty, so require looked for no files."),
            std::string::npos)
      << relative.error().message();
  auto own = NewContext(base::Background(), WithSandbox(false),
                        WithSource("init.lua", "package.path = '/nowhere/?.lua' require('nothing')"));
  // Here the script set package.path itself, and the explanation points at that path instead.
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().message().find("Jov looks for modules only where package.path says"), std::string::npos)
      << own.error().message();
}

TEST_F(ModuleTest, AShebangLineKeepsLineNumbers) {
  write("bang.lua", "#!/usr/bin/env lua\nlocal x = 1\nerror('third')\n");
  auto s = NewContext(base::Background(), WithSandbox(false),
                      WithModuleRecorder([](std::string_view, std::string_view) {}),
                      WithSource(dir_ + "/init.lua", "require('bang')"));
  ASSERT_FALSE(s);
  // The first line is skipped but still counted: the error call is on the third line of the file
  // and is reported there.
  EXPECT_NE(s.error().message().find(dir_ + "/bang.lua:3: third"), std::string::npos) << s.error().message();
}

// ---------------------------------------------------------------- reading errors

TEST(ParseLuaErrorTest, Cases) {
  struct parseCase {
    const char* chunk;
    const char* text;
    parsedLuaError want;
  };
  const parseCase cases[] = {
      {"init.lua", "init.lua:12: boom\nstack traceback:\n\t[G]: in ?", {"init.lua", 12, "boom"}},
      {"init.lua", "init.lua:12:   spaced \n  out  ", {"init.lua", 12, "spaced out"}},
      {"init.lua", "init.lua:23: 'end' expected (to close 'function' at line 12) near '<eof>'",
       {"init.lua", 23, "'end' expected (to close 'function' at line 12) near '<eof>'"}},
      {"", "<string>:3: x", {"<string>", 3, "x"}},
      {"init.lua", "mod.lua:4: in a module\nstack traceback:\n x", {"", 0, "mod.lua:4: in a module"}},
      {"init.lua", "init.lua:1x: not a line", {"", 0, "init.lua:1x: not a line"}},
      {"init.lua", "init.lua: 1: blank before", {"", 0, "init.lua: 1: blank before"}},
      {"init.lua", "init.lua:5", {"", 0, "init.lua:5"}},
      {"init.lua", "init.lua:5:   ", {"", 0, "init.lua:5:"}},
      {"init.lua", "init.lua:-2: signed", {"init.lua", -2, "signed"}},
      {"init.lua", "init.lua:99999999999999999999: big", {"", 0, "init.lua:99999999999999999999: big"}},
      {"init.lua", "  no position at all  ", {"", 0, "no position at all"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLuaError(c.chunk, c.text), c.want) << c.text;
}

// ---------------------------------------------------------------- libraries

class twiceLibrary final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override {
    rt.Set("thing", lua::LValue(1.0));
    rt.Set("thing", lua::LValue(2.0));
    // Install itself reports success, so the failure the test sees comes from the second Set of
    // the same name.
    return {};
  }
};

// Counts its stops in a counter owned by the test, which must still exist whenever the host may
// stop the library.
class stoppingLibrary final : public lualib::Library, public lualib::Stopper {
 public:
  std::atomic<int>* stops;
  explicit stoppingLibrary(std::atomic<int>* s) : stops(s) {}
  base::Error Install(lualib::Runtime& rt) override {
    rt.Set("stopping", lua::LValue(true));
    return {};
  }
  void Stop() override { (*stops)++; }
};

TEST(LibraryTest, SettingOneNameTwiceFailsTheInstall) {
  auto s = NewContext(base::Background(), WithLibrary(std::make_shared<twiceLibrary>()), WithSource("a.lua", "x = 1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "jov.thing is already set, so a library cannot set it");
  // Libraries are installed before any source runs, so there is no layer to carry and the error is
  // a plain one.
  EXPECT_EQ(base::As<LoadError>(s.error()), nullptr);
}

TEST(LibraryTest, AStopperIsStoppedOnceWhenTheScriptEnds) {
  std::atomic<int> stops{0};
  auto s = mustScript({WithLibrary(std::make_shared<stoppingLibrary>(&stops)),
                       WithSource("a.lua", "assert(jov.stopping == true)")});
  ASSERT_TRUE(s);
  // Loading, even of a source that used the library, must not stop it.
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  // The second Close returned success without stopping the library again.
  EXPECT_EQ(stops, 1);
}


// Keeps the runtime it was installed with, and the thread of the install.
class runtimeLibrary final : public lualib::Library {
 public:
  lualib::Runtime* rt = nullptr;
  // Install runs on the script's task, so this is the thread on which posted functions must run
  // too.
  std::thread::id task;
  base::Error Install(lualib::Runtime& r) override {
    rt = &r;
    task = std::this_thread::get_id();
    return {};
  }
};

TEST(PostTest, EveryPostRunsOnceOnTheScriptsTaskAndNoneAfterClose) {
  auto lib = std::make_shared<runtimeLibrary>();
  auto s = mustScript({WithLibrary(lib)});
  ASSERT_TRUE(s);
  constexpr int kTasks = 16, kPosts = 10000;
  // One counter for each of the 160000 posts, at index t * kPosts + i; post 7 of thread 3 is
  // 30007. A lost post leaves 0 and a repeated one gives 2, which a single total could hide by
  // adding up.
  std::vector<std::atomic<int>> runs(kTasks * kPosts);
  std::atomic<int> offTask{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kTasks; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; i++) {
        // The index is captured by value, because i has moved on by the time the task runs the
        // function.
        lib->rt->Post([&, k = t * kPosts + i] {
          if (std::this_thread::get_id() != lib->task) offTask++;
          if (closed) afterClose++;
          runs[static_cast<size_t>(k)]++;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // Every post reaches the task: wait for the last of them.
  auto until = std::chrono::steady_clock::now() + 60s;
  // Looks for any counter still at zero. Doubled runs pass here and are caught by the exact
  // comparison below.
  auto allRan = [&] {
    for (auto& r : runs) {
      if (r.load() == 0) return false;
    }
    return true;
  };
  while (!allRan() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  for (size_t k = 0; k < runs.size(); k++) ASSERT_EQ(runs[k].load(), 1) << k;
  EXPECT_EQ(offTask, 0);
  // Posts racing a close: those that run, run before it ends; none after.
  std::thread late([&] {
    // How many of these run is left open. Each that does run checks closed, which is set once
    // Close has returned.
    for (int i = 0; i < 20000; i++) lib->rt->Post([&] {
        if (closed) afterClose++;
      });
  });
  EXPECT_FALSE(s->Close());
  closed = true;
  late.join();
  // Gives a function that was wrongly left over time to run and be counted before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(afterClose, 0);
}


// jov.probe(kind, text): Warn, Fail or Report through the runtime.
class probeLibrary final : public lualib::Library {
 public:
  // Static because the function Lua calls is a plain one and carries no object. Each install
  // replaces it, so one script at a time may use this library.
  static inline lualib::Runtime* rt = nullptr;
  base::Error Install(lualib::Runtime& r) override {
    rt = &r;
    r.Set("probe", lua::LValue(r.State()->NewFunction(probe)));
    return {};
  }
  static int probe(lua::LState* L) {
    std::string kind(L->CheckString(1));
    std::string text(L->CheckString(2));
    if (kind == "warn") {
      rt->Warn(text);
      return 0;
    }
    if (kind == "report") {
      rt->Report({.Severity = ::sdk::apitypes::DiagnosticSeverityError, .Source = "x:1", .Message = text});
      return 0;
    }
    // Fail leaves nil and the message for the script and returns their count, so the Lua code can
    // go on after the failure.
    return rt->Fail(L, "jov.probe", text);
  }
};

TEST(LibraryTest, WarningsAndSoftFailuresWhileLoading) {
  auto s = NewContext(base::Background(), WithLibrary(std::make_shared<probeLibrary>()),
                      WithSource("w.lua",
                                 "jov.probe('warn', 'careful')\n"
                                 "local v, msg = jov.probe('fail', 'jov.probe: already prefixed')\n"
                                 "assert(v == nil and msg == 'jov.probe: already prefixed')\n"
                                 "local v2, msg2 = jov.probe('fail', 'bare')\n"
                                 "assert(v2 == nil and msg2 == 'bare')\n"
                                 "jov.probe('report', 'reported')"));
  ASSERT_TRUE(s) << s.error().message();
  const auto& d = (*s)->Keymap().Diagnostics;
  // One warning, two soft failures and one report, in the order of the calls.
  ASSERT_EQ(d.size(), 4u);
  // The position is the Lua line that called jov.probe, found by the host and not given by the
  // library.
  EXPECT_EQ(d[0].Source, "w.lua:1");
  EXPECT_EQ(d[0].Message, "careful");
  EXPECT_EQ(d[0].Severity, ::sdk::apitypes::DiagnosticSeverityWarning);
  EXPECT_EQ(d[1].Message, "jov.probe: already prefixed");
  EXPECT_EQ(d[1].Source, "w.lua:2");
  // The diagnostic gets the function's name in front, since "bare" lacks it; the text above that
  // already began with it was not prefixed twice. The script itself received "bare" unchanged.
  EXPECT_EQ(d[2].Message, "jov.probe: bare");
  EXPECT_EQ(d[3].Message, "reported");
  // After the load, nothing more is recorded and the layer stays as it was.
  EXPECT_FALSE(load(**s, "late.lua", "jov.probe('warn', 'late') jov.probe('report', 'late') jov.probe('fail', 'late')"));
  EXPECT_EQ((*s)->Keymap().Diagnostics.size(), 4u);
}

TEST(LibraryTest, ALibraryCannotTakeABuiltInMember) {
  class jsonAgain final : public lualib::Library {
   public:
    base::Error Install(lualib::Runtime& rt) override {
      // The host has put its own json into jov before libraries are installed, so this first Set
      // by a library already collides.
      rt.Set("json", lua::LValue(true));
      return {};
    }
  };
  auto s = NewContext(base::Background(), WithLibrary(std::make_shared<jsonAgain>()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "jov.json is already set, so a library cannot set it");
  auto deep = NewContext(base::Background(), WithGlobalJSON("deep", std::string(10001, '[') + std::string(10001, ']')));
  ASSERT_FALSE(deep);
  // The validity check before anything starts already refuses it.
  EXPECT_EQ(deep.error().message(), "invalid JSON for jov.deep");
}


// ---------------------------------------------------------------- stops

int stopHere(lua::LState* L) {
  hostOf(L)->runtime->Stop(L, 3);
  return 0;
}

TEST(StopTest, AStoppedHostRunsNothingMore) {
  // A bare host without Script, queue or task: the test's thread plays the part of the script's
  // task.
  auto h = newLuaHost(base::Background(), {.sandbox = true});
  std::vector<int> codes;
  h->hooks.stop = [&](int code) { codes.push_back(code); };
  std::atomic<int> stops{0};
  auto lib = std::make_shared<stoppingLibrary>(&stops);
  ASSERT_FALSE(h->installLibraries({lib}, {}));
  lua::LState* L = h->state();
  L->SetGlobal("stop", lua::LValue(L->NewFunction(stopHere)));
  // Compiles and calls the chunk inside runWithContext, which is where a stop is turned into the
  // error of the run.
  auto runChunk = [&](std::string_view code) {
    return h->runWithContext(base::Background(), [&]() -> base::Error {
      auto [fn, err] = L->Load(code, "s.lua");
      if (err) return luaRunError(*err);
      L->Push(lua::LValue(fn));
      if (auto e = L->PCall(0, 0, nullptr, false)) return luaRunError(*e);
      return {};
    });
  };
  // The run that stops ends with "script stopped", even through a pcall.
  base::Error err = runChunk("pcall(stop) stop() x = 1");
  EXPECT_TRUE(base::Is(err, ErrScriptStopped)) << err.message();
  // The assignment after the stop was not reached.
  EXPECT_TRUE(L->GetGlobal("x").IsNil());
  // The hook was called once, with the code given to Stop, although the chunk names stop twice.
  EXPECT_EQ(codes, std::vector<int>{3});
  // The stop itself already stopped the library; no close was needed.
  EXPECT_EQ(stops, 1);
  // A run that begins afterwards does not run at all.
  bool ran = false;
  // The refusal comes before the function is called, so a stopped host cannot touch its Lua state
  // through a new run.
  EXPECT_EQ(h->runWithContext(base::Background(), [&] {
    ran = true;
    return base::Error();
  }),
            base::Error(ErrScriptStopped));
  EXPECT_FALSE(ran);
}

TEST(StopTest, WithoutAStopHookStopDoesNothing) {
  auto h = newLuaHost(base::Background(), {.sandbox = true});
  ASSERT_FALSE(h->installLibraries({}, {}));
  // False tells the caller that nothing was stopped, and the host stays able to run.
  EXPECT_FALSE(h->runtime->Stop(h->state(), 1));
  EXPECT_FALSE(h->stopped);
}


// ---------------------------------------------------------------- callbacks

inline constexpr base::Sentinel errHostBroke{"host broke"};

// jov.later(fn) keeps fn; jov.hostfail() raises a host error into Lua.
class callbackLibrary final : public lualib::Library {
 public:
  static inline lualib::Runtime* rt = nullptr;
  // Pinned so that Lua's collector keeps the function while only C++ refers to it. The pin belongs
  // to one Lua state and has to be dropped before that state goes.
  static inline std::optional<lua::Pinned> kept;
  base::Error Install(lualib::Runtime& r) override {
    rt = &r;
    r.Set("later", lua::LValue(r.State()->NewFunction(later)));
    r.Set("hostfail", lua::LValue(r.State()->NewFunction(hostfail)));
    return {};
  }
  static int later(lua::LState* L) {
    kept.emplace(L->G, lua::LValue(L->CheckFunction(1)));
    return 0;
  }
  // Raise does not come back, so no count of results follows.
  static int hostfail(lua::LState* L) { hostOf(L)->raise(L, errHostBroke); }
};

// Runs fn where Lua may be touched: the call is posted to the script's task and the calling thread
// waits for its error. The wait has no limit, so fn must come to an end, and calling this from the
// script's task itself would block it.
base::Error callOnTask(lualib::Runtime* rt, const lua::LValue& fn) {
  base::Chan<base::Error> out(1);
  rt->Post([rt, fn, out] { (void)out.TrySend(rt->Call(fn, "timer")); });
  auto err = out.Recv(base::Background());
  return err ? *err : err.error();
}

TEST(LibraryTest, CallRunsACallbackWithItsContextTableAndHandsBackHostErrors) {
  struct callCase {
    const char* body;
    const char* text;  // empty: success
    bool hostError;
  };
  // The name given to Call appears as ctx.origin, and without a session session_id is nil. The
  // last case raises the host error inside a pcall and then fails on its own: the error swallowed
  // earlier must not be taken for the cause of the later one.
  const callCase cases[] = {
      {"assert(ctx.origin == 'timer' and ctx.session_id == nil)", "", false},
      {"error('plain')", "c.lua:1: plain", false},
      {"jov.hostfail()", "c.lua:1: host broke", true},
      {"pcall(jov.hostfail) error('later')", "c.lua:1: later", false},
  };
  for (const auto& c : cases) {
    callbackLibrary::kept.reset();
    auto s = NewContext(base::Background(), WithLibrary(std::make_shared<callbackLibrary>()),
                        WithSource("c.lua", std::string("jov.later(function(ctx) ") + c.body + " end)"));
    // Loading has only stored the function; its body first runs in callOnTask.
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(callbackLibrary::kept);
    base::Error err = callOnTask(callbackLibrary::rt, callbackLibrary::kept->get());
    if (*c.text == 0) {
      EXPECT_FALSE(err) << c.body << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err.message(), c.text) << c.body;
      // Matching text alone would not show this: the host's error must remain a cause that can be
      // tested for, not just words in a Lua message.
      EXPECT_EQ(base::Is(err, errHostBroke), c.hostError) << c.body;
    }
    // The pin is let go while the Lua state still exists, before Close.
    callbackLibrary::kept.reset();
    (void)(*s)->Close();
  }
}

TEST(LibraryTest, AHostErrorRaisedWhileLoadingStaysTheLoadsCause) {
  auto s = NewContext(base::Background(), WithLibrary(std::make_shared<callbackLibrary>()),
                      WithSource("c.lua", "jov.hostfail()"));
  ASSERT_FALSE(s);
  // Built as for a Lua error: the source's name from the host, then the position from Lua, then
  // the text of the host error.
  EXPECT_EQ(s.error().message(), "c.lua: c.lua:1: host broke");
  EXPECT_TRUE(base::Is(s.error(), errHostBroke));
  callbackLibrary::kept.reset();
}

}  // namespace
}  // namespace internal::script
