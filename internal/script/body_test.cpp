/*
 * Runs action bodies through small Lua scripts and checks how they suspend, resume, run out of
 * time, fail and pass on their coroutine. The fixture builds a script with a test library, whose
 * waits the test answers by hand, and a fake invoker, which keeps the reply channels of deferred
 * calls. Invocations made through the fixture run on threads of their own, so a test starts one,
 * waits until the expected wait, call or mark has appeared, then answers it, advances a fake clock
 * or closes the script, and reads the future last. The final test uses no script: it builds a host
 * and calls startBody directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/clock.h"
#include "base/sync/task.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "sdk/block/api/spec.h"

namespace internal::script {
namespace {

using namespace std::chrono_literals;

// One wait a test answers by hand.
class handWait : public lualib::PersonWait {
 public:
  // Room for one answer, so a test can send it before Await has begun to receive.
  base::Chan<std::string> answer{1};
  // Runs off the script's task. It gives false when the context ends before an answer comes; the
  // resume request is then marked expired and the body fails with its context's error instead of
  // going on.
  bool Await(const base::Context& ctx) override {
    auto r = answer.Recv(ctx);
    if (!r) return false;
    got_ = *r;
    return true;
  }
  // Runs on the script's task after Await gave true, so got_ is already set. The one value becomes
  // what jov.testwait returns in Lua.
  std::vector<lua::Pinned> Resume(lua::LState* L) override {
    std::vector<lua::Pinned> out;
    out.emplace_back(L->G, lua::LValue(L->NewString(got_)));
    return out;
  }
  // Empty because scheduleResume recognises a person's wait by its type and needs no call to it.
  void WaitsForPerson() override {}

 private:
  std::string got_;
};

// The same without the person marker: its wait is cut by the time limit.
class plainWait final : public lualib::Suspension {
 public:
  // Held as a member, not inherited from: a cast of plainWait to PersonWait must fail, or
  // scheduleResume would pause the time limit. The library lists this inner wait, so tests answer
  // both kinds in the same way.
  std::shared_ptr<handWait> inner = std::make_shared<handWait>();
  bool Await(const base::Context& ctx) override { return inner->Await(ctx); }
  std::vector<lua::Pinned> Resume(lua::LState* L) override { return inner->Resume(L); }
};

// Shared by the script's task, which adds waits and marks, and the test's thread, which looks for
// them. The list only grows, so an index stays valid over several invocations of one script.
struct waits {
  std::mutex mu;
  std::vector<std::shared_ptr<handWait>> list;
  std::atomic<int> marks{0};
  // Waits (in real time, bounded) until jov.testmark() has run n times.
  bool marked(int n) {
    // At most 4000 sleeps of 5 ms, about 20 s.
    for (int i = 0; i < 4000 && marks.load() < n; i++) std::this_thread::sleep_for(5ms);
    // Read again, so that a mark made during the last sleep still counts.
    return marks.load() >= n;
  }
  void add(std::shared_ptr<handWait> w) {
    std::lock_guard lock(mu);
    list.push_back(std::move(w));
  }
  // Waits (in real time, bounded) until the n-th wait exists, and gives it.
  std::shared_ptr<handWait> nth(size_t n) {
    // n counts from zero, so nth(0) needs a list of at least one. The limit is 2000 sleeps of 5
    // ms, about 10 s.
    for (int i = 0; i < 2000; i++) {
      {
        // The lock ends with this inner block, before the sleep; held through the sleep, it would
        // keep add() out for nearly the whole wait.
        std::lock_guard lock(mu);
        if (list.size() > n) return list[n];
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "wait " << n << " never came";
    // A fresh wait in place of null lets callers use the result without a check; the failure is
    // already recorded.
    return std::make_shared<handWait>();
  }
};

// jov.testwait(kind) suspends on a hand-answered wait ("person" or
// "plain") when the body can, and answers "cannot" otherwise;
// jov.testcreated() counts the body coroutines made; jov.testaction
// declares actions.
class bodyLibrary final : public lualib::Library {
 public:
  // Keeps a reference, so the waits must outlive the library.
  explicit bodyLibrary(waits& w) : waits_(w) {}
  base::Error Install(lualib::Runtime& rt) override {
    lua::LState* L = rt.State();
    // The natives are static functions and cannot capture the library, so wait and mark get it as
    // an upvalue in this userdata. The others reach what they need through hostOf or the state
    // alone.
    lua::LUserData* self = L->NewUserData();
    self->Value = this;
    // Keeps the userdata alive while the closures that will refer to it are still being made.
    lua::Pinned keep(L->G, lua::LValue(self));
    rt_ = &rt;
    rt.Set("testwait", lua::LValue(L->NewClosureOf(wait, {lua::LValue(self)})));
    rt.Set("testcreated", lua::LValue(L->NewFunction(created)));
    rt.Set("testaction", lua::LValue(L->NewFunction(action)));
    rt.Set("testrawyield", lua::LValue(L->NewFunction(rawYield)));
    rt.Set("testmark", lua::LValue(L->NewClosureOf(mark, {lua::LValue(self)})));
    return {};
  }

 private:
  static int wait(lua::LState* L) {
    // The slot just below the globals pseudo-index is the closure's first upvalue, the userdata
    // from Install.
    auto* lib = std::any_cast<bodyLibrary*>(L->Get(lua::LState::GlobalsPseudoIndex - 1).AsUserData()->Value);
    std::string kind(L->CheckString(1));
    // Asked before any wait is made: a body inside pcall or a nested invoke has no way to yield,
    // and a listed wait that nobody awaits would shift the indices that tests count on.
    if (!lib->rt_->CanSuspend(L)) {
      L->Push(lua::LValue(L->NewString("cannot")));
      return 1;
    }
    if (kind == "person") {
      auto w = std::make_shared<handWait>();
      // Listed before Suspend, because the yield ends this function: the values from Resume go
      // straight to the Lua caller.
      lib->waits_.add(w);
      return lib->rt_->Suspend(L, w);
    }
    auto w = std::make_shared<plainWait>();
    lib->waits_.add(w->inner);
    return lib->rt_->Suspend(L, w);
  }
  static int mark(lua::LState* L) {
    auto* lib = std::any_cast<bodyLibrary*>(L->Get(lua::LState::GlobalsPseudoIndex - 1).AsUserData()->Value);
    lib->waits_.marks++;
    return 0;
  }
  // A native yield that bypasses Suspend.
  static int rawYield(lua::LState* L) { return L->Yield({}); }
  // Reads the count when it is called, so a body that calls it after a wait sees coroutines made
  // in the meantime.
  static int created(lua::LState* L) {
    L->Push(lua::LValue(static_cast<double>(hostOf(L)->bodies.created)));
    return 1;
  }
  static int action(lua::LState* L) {
    luaHost* h = hostOf(L);
    std::string name(L->CheckString(1));
    lua::LFunction* fn = L->CheckFunction(2);
    // The index is taken before the push, so it names the slot about to be filled: the second
    // action gets 1. Declaring a name again points it at the newer entry.
    h->actionIndex[name] = h->actions.size();
    // The pin keeps the Lua function alive, as the host's list is not something the collector can
    // see.
    h->actions.push_back({.action = {.Name = name, .Title = name},
                          .run = lua::Pinned(L->G, lua::LValue(fn)),
                          .chunk = h->callSite().File});
    return 0;
  }
  waits& waits_;
  lualib::Runtime* rt_ = nullptr;
};

// Answers InvokeRaw at once and hands each deferred call's reply queue to
// the test.
class deferring final : public DeferredInvoker {
 public:
  // Guards both lists: the script's task fills them while the test's thread reads them.
  std::mutex mu;
  std::vector<std::string> raw;
  std::vector<std::pair<std::string, base::Chan<Reply>>> deferred;

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    std::lock_guard lock(mu);
    auto s = ServerFromContext(ctx);
    // The space after the method is there even without arguments: a bare view on server b is
    // recorded as "session.view  @b" with two spaces, and one on the script's own server as
    // "session.view " with one at the end.
    raw.push_back(std::string(method) + " " + std::string(args) + (s ? " @" + s->Name : ""));
    return std::string(R"({"now":true})");
  }
  base::Result<base::Chan<Reply>> InvokeDeferred(const base::Context& ctx, std::string_view method,
                                                 std::string_view args) override {
    std::lock_guard lock(mu);
    // An error instead of a channel: deferCall then pushes the failure without suspending, and the
    // script sees nil and "no route". Like session.now, it is not listed, so it takes no index in
    // nth().
    if (method == "session.refused") return base::Unexpected(base::New("no route"));
    if (method == "session.now") {
      // The reply is in the channel before the call returns, so replySuspension::ready takes it
      // and resumeBody continues the body in its loop, with no task and no resume request.
      base::Chan<Reply> ready(1);
      (void)ready.TrySend(Reply{.Result = R"("at once")"});
      return ready;
    }
    auto s = ServerFromContext(ctx);
    base::Chan<Reply> ch(1);
    // The stored copy and the returned one share one queue, so what the test sends on its copy
    // reaches the waiting body.
    deferred.emplace_back(std::string(method) + " " + std::string(args) + (s ? " @" + s->Name : ""), ch);
    return ch;
  }
  // Waits (bounded) until the n-th deferred call exists.
  std::pair<std::string, base::Chan<Reply>> nth(size_t n) {
    // Zero-based and limited to about 10 s, as in waits::nth, with the lock again released before
    // each sleep.
    for (int i = 0; i < 2000; i++) {
      {
        std::lock_guard lock(mu);
        if (deferred.size() > n) return deferred[n];
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "deferred call " << n << " never came";
    return {"", base::Chan<Reply>(1)};
  }
};

struct bodyFixture {
  // Declared before the script, so it is destroyed after it: the library inside the script refers
  // to it.
  waits w;
  std::shared_ptr<deferring> inv = std::make_shared<deferring>();
  // Stays null if the script fails to load, which is why the tests assert it before going on.
  std::shared_ptr<Script> s;

  // Without an invoker the host has no deferredInvoker, so canSuspend refuses even for a plain
  // top-level body.
  explicit bodyFixture(const std::string& src, std::vector<Option> more = {}, bool withInvoker = true) {
    ::sdk::block::api::Descriptor d;
    d.Methods["session.view"] = {.Description = "view"};
    d.Methods["session.refused"] = {.Description = "refused"};
    d.Methods["session.now"] = {.Description = "answered at once"};
    more.push_back(WithLibrary(std::make_shared<bodyLibrary>(w)));
    if (withInvoker) more.push_back(WithInvoker(inv));
    more.push_back(WithAPI("session", d));
    more.push_back(WithSource("body.lua", src));
    auto r = NewContext(base::Background(), std::move(more));
    EXPECT_TRUE(r) << r.error().message();
    if (r) s = *r;
  }

  // Invoke blocks until the body has finished, so it needs its own thread for the test to answer
  // waits meanwhile. The launch policy matters: a deferred start would run only at get(), and
  // nth() would wait in vain. The task uses the fixture, which must outlive the future.
  std::future<std::string> start(InvokeRequest req) {
    return std::async(std::launch::async, [this, req] {
      auto r = s->Invoke(base::Background(), req);
      return r ? r->Result : "error: " + r.error().message();
    });
  }
  std::string invoke(InvokeRequest req) { return start(std::move(req)).get(); }
};

TEST(BodyTest, CoroutinesAreReusedAndASuspendedBodyKeepsItsOwn) {
  bodyFixture f(R"(
    jov.testaction("count", function() return jov.testcreated() end)
    jov.testaction("waiting", function() return jov.testwait("plain") .. " after " .. jov.testcreated() end)
    jov.testaction("nothing", function() end)
  )");
  ASSERT_TRUE(f.s);
  EXPECT_EQ(f.invoke({.Name = "count"}), "1");
  // A body that returns nothing is treated as returning nil, which comes out as an empty result.
  EXPECT_EQ(f.invoke({.Name = "nothing"}), "");
  EXPECT_EQ(f.invoke({.Name = "count"}), "1");
  auto first = f.start({.Name = "waiting"});
  auto w = f.w.nth(0);
  // The first body holds the parked coroutine; the second gets a new one
  // and parks it.
  EXPECT_EQ(f.invoke({.Name = "count"}), "2");
  // TrySend returns an error, so false means that the answer was sent.
  ASSERT_FALSE(w->answer.TrySend(std::string("answered")));
  // Lua calls testcreated after the wait has returned, so the text shows 2, although only one
  // coroutine existed when this body began.
  EXPECT_EQ(first.get(), R"("answered after 2")");
  // The first body's coroutine was dropped: the parked one serves on.
  EXPECT_EQ(f.invoke({.Name = "count"}), "2");
}

// The limit is 30 s. The first wait uses 10 s, leaving 20 s, and the person's 60 s are free. In
// the last wait 19 s still fit, while 19 + 2 = 21 s do not.
TEST(BodyTest, AWaitForAPersonPausesTheTimeLimit) {
  base::FakeClock clock;
  bodyFixture f(R"(
    jov.testaction("ask", function()
      local a = jov.testwait("plain")
      local b = jov.testwait("person")
      local c = jov.testwait("plain")
      return a .. b .. c
    end)
  )",
                {withClock(clock), WithActionTimeout(30s)});
  ASSERT_TRUE(f.s);
  for (bool inTime : {true, false}) {
    // Each pass makes three waits and the list is never cleared, so the second pass finds its own
    // at 3, 4 and 5.
    size_t base = inTime ? 0 : 3;
    auto r = f.start({.Name = "ask"});
    auto a = f.w.nth(base);
    clock.Advance(10s);
    ASSERT_FALSE(a->answer.TrySend(std::string("a")));
    auto b = f.w.nth(base + 1);
    // 60 s with a person do not count against the 30 s.
    clock.Advance(60s);
    ASSERT_FALSE(b->answer.TrySend(std::string("b")));
    auto c = f.w.nth(base + 2);
    clock.Advance(19s);
    if (inTime) {
      ASSERT_FALSE(c->answer.TrySend(std::string("c")));
      EXPECT_EQ(r.get(), R"("abc")");
    } else {
      // Now 21 s have passed since the limit was resumed with 20 s left, so Await gives false with
      // no answer sent.
      clock.Advance(2s);
      EXPECT_EQ(r.get(), R"(error: action "ask": context deadline exceeded)");
    }
  }
}

TEST(BodyTest, CallsToAnotherServerSuspendFromBodiesAndNotFromHandlers) {
  base::FakeClock clock;
  bodyFixture f(R"(
    jov.testaction("far", function()
      local v, err = jov.server("b").session.view({x = 1})
      local v2, err2 = jov.server("b").session.view()
      local v3, err3 = jov.server("b").session.refused()
      local ok, v4 = pcall(function() return jov.server("b").session.view() end)
      local here = jov.session.view()
      local now = jov.server("b").session.now()
      return {v = v, err2 = err2, err3 = err3, v4 = v4, here = here, now = now}
    end)
    jov.on("evt", function() jov.call("session.view") end)
    jov.testaction("slow", function() return jov.server("b").session.view() end)
  )",
                {withClock(clock), WithActionTimeout(30s)});
  ASSERT_TRUE(f.s);
  std::vector<ActionServer> servers = {{.Name = "b", .ID = "id-b"}};
  auto r = f.start({.Name = "far", .Servers = servers});
  auto [what, reply] = f.inv->nth(0);
  EXPECT_EQ(what, R"(session.view {"x":1} @b)");
  ASSERT_FALSE(reply.TrySend(Reply{.Result = R"({"far":1})"}));
  // Index 1 is the second view: refused, the view inside pcall and now add nothing to the deferred
  // list.
  auto [what2, reply2] = f.inv->nth(1);
  ASSERT_FALSE(reply2.TrySend(Reply{.Err = base::New("b is gone")}));
  // The keys come out sorted, and the variables that are nil, such as err2's partner v2, are not
  // in the table at all.
  EXPECT_EQ(r.get(), R"({"err2":"b is gone","err3":"no route","here":{"now":true},"now":"at once","v":{"far":1},"v4":{"now":true}})");
  {
    std::lock_guard lock(f.inv->mu);
    // Inside pcall the body cannot yield: the call is made at once.
    EXPECT_EQ(f.inv->raw, (std::vector<std::string>{"session.view  @b", "session.view "}));
  }
  // A reply that never comes ends with the body's limit.
  auto slow = f.start({.Name = "slow", .Servers = servers});
  (void)f.inv->nth(2);
  // Past the 30 s limit: the context ends the wait in replySuspension::Await while the reply
  // channel is still open.
  clock.Advance(31s);
  EXPECT_EQ(slow.get(), R"(error: action "slow": context deadline exceeded)");
}

// Threads of the task pool that are running something at this moment.
int64_t busyPoolThreads() {
  base::TaskPoolStats st = base::GetTaskPoolStats();
  return st.threads - st.idle;
}

TEST(BodyTest, ClosingFinishesEveryWaitingBody) {
  // Taken before the fixture exists, so that work begun by its script counts as an increase.
  int64_t busyBefore = busyPoolThreads();
  {
  bodyFixture f(R"(
    jov.testaction("ask", function() return jov.testwait("person") end)
    jov.testaction("plain", function() return jov.testwait("plain") end)
    jov.testaction("far", function() return jov.server("b").session.view() end)
  )");
  ASSERT_TRUE(f.s);
  // The three bodies start on separate threads and may reach their waits in any order, so the test
  // asks for the second wait and the first deferred call before it closes the script.
  auto a = f.start({.Name = "ask"});
  auto b = f.start({.Name = "plain"});
  auto c = f.start({.Name = "far", .Servers = {{.Name = "b", .ID = "1"}}});
  (void)f.w.nth(1);
  (void)f.inv->nth(0);
  (void)f.s->Close();
  // The cancelled context is what gets reported: failSuspended looks at the body's context and the
  // root before it falls back to ErrScriptClosed, and a resume request that expired builds the
  // same text.
  EXPECT_EQ(a.get(), R"(error: action "ask": context canceled)");
  EXPECT_EQ(b.get(), R"(error: action "plain": context canceled)");
  EXPECT_EQ(c.get(), R"(error: action "far": context canceled)");
  }
  // No suspension's task stays blocked: the busy pool threads come back to
  // their level (bounded wait; other tests' tasks may still be ending).
  int64_t busy = busyPoolThreads();
  // At most 400 sleeps of 10 ms, about 4 s.
  for (int i = 0; i < 400 && busy > busyBefore; i++) {
    std::this_thread::sleep_for(10ms);
    busy = busyPoolThreads();
  }
  EXPECT_LE(busy, busyBefore);
}

TEST(BodyTest, WhatCannotSuspend) {
  bodyFixture f(R"(
    jov.testaction("inner", function() return jov.testwait("plain") end)
    jov.testaction("outer", function() return (jov.invoke("inner")) end)
    jov.testaction("direct", function() return jov.testwait("plain") end)
    jov.testaction("yield", function() coroutine.yield(1) end)
    jov.testaction("raw", function() jov.testrawyield() end)
    jov.testaction("wrap", function()
      local f = coroutine.wrap(function() coroutine.yield(1); return 2 end)
      return f()
    end)
  )",
                {WithSandbox(false)});
  ASSERT_TRUE(f.s);
  // The inner body runs inside the outer one's call to jov.invoke, where canSuspend says no, so
  // testwait answers at once.
  EXPECT_EQ(f.invoke({.Name = "outer"}), R"("cannot")");
  EXPECT_EQ(f.invoke({.Name = "yield"}),
            "error: body.lua:5: coroutine.yield: an action's body cannot yield, only a coroutine that the body creates "
            "can");
  // The coroutine yielded, but neither suspend set a wait nor the loop's own yield set finished,
  // which leads to the last branch of resumeOnce.
  EXPECT_EQ(f.invoke({.Name = "raw"}), R"(error: action "raw": the body yielded outside a coroutine)");
  // The yield stays within the coroutine that the body made; its first value, 1, is the body's
  // result.
  EXPECT_EQ(f.invoke({.Name = "wrap"}), "1");
  // Without a deferred invoker nothing suspends.
  bodyFixture none(R"(jov.testaction("direct", function() return jov.testwait("plain") end))", {}, false);
  ASSERT_TRUE(none.s);
  EXPECT_EQ(none.invoke({.Name = "direct"}), R"("cannot")");
}

// A body stopped mid-run (the interpreter raises "context canceled" inside
// it) ends with the cause of the stop, which callers test for, not with the
// text the stop reached Lua as.
TEST(BodyTest, ABodyStoppedMidRunEndsWithTheCause) {
  base::FakeClock clock;
  bodyFixture f(R"(jov.testaction("spin", function() jov.testmark(); while true do end end))",
                {withClock(clock), WithActionTimeout(30s)});
  ASSERT_TRUE(f.s);
  // Returns the result itself and not text as the fixture does, because the error's identity is
  // tested too.
  auto spin = [&](const base::Context& ctx) {
    return std::async(std::launch::async, [&f, ctx] { return f.s->Invoke(ctx, {.Name = "spin"}); });
  };
  auto check = [](base::Result<InvokeOutcome> out, const base::Error& cause, std::string_view text) {
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), cause)) << out.error().message();
    EXPECT_EQ(out.error().message(), text);
  };
  // Counts over both blocks, as they share one script: the first waits for mark 1, the second for
  // mark 2.
  int marks = 0;
  {
    SCOPED_TRACE("the caller's context is cancelled");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto r = spin(ctx);
    // The mark shows that the body is already running; cancelled earlier, the invocation might end
    // before it reached the interpreter.
    ASSERT_TRUE(f.w.marked(++marks));
    cancel();
    check(r.get(), base::ErrCanceled, R"(action "spin": context canceled)");
  }
  {
    SCOPED_TRACE("the action's time limit passes");
    auto r = spin(base::Background());
    ASSERT_TRUE(f.w.marked(++marks));
    clock.Advance(31s);
    check(r.get(), base::ErrDeadlineExceeded, R"(action "spin": context deadline exceeded)");
  }
  (void)f.s->Close();
  // The script closes: under its own root context, or under a caller's
  // context that the closing cancels from another task.
  for (bool rooted : {true, false}) {
    SCOPED_TRACE(rooted ? "the script closes (root context)" : "the script closes (caller's context)");
    bodyFixture g(R"(jov.testaction("spin", function() jov.testmark(); while true do end end))");
    ASSERT_TRUE(g.s);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Context use = rooted ? base::Background() : ctx;
    auto r = std::async(std::launch::async, [&g, use] { return g.s->Invoke(use, {.Name = "spin"}); });
    ASSERT_TRUE(g.w.marked(1));
    // Queued behind the spinning body: cancelled by the closing.
    auto queued = std::async(std::launch::async, [&g] { return g.s->Invoke(base::Background(), {.Name = "spin"}); });
    (void)g.s->Close();
    // The text names the action because this body had started. The queued one below never did, and
    // ends with the plain ErrScriptClosed.
    check(r.get(), base::ErrCanceled, R"(action "spin": context canceled)");
    auto out = queued.get();
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), ErrScriptClosed)) << out.error().message();
    // Called only after the checks, so this cancel cannot be what ended the bodies.
    cancel();
  }
}

// The script's root ends between taking an invocation off the queue and
// starting its body: even the host's own body loop is then cut short by the
// interpreter, and the body ends with the root's error, not a panic.
TEST(BodyTest, ABodyStartedAsTheRootEndsEndsWithTheRootsError) {
  // Without a compiled loop, getThread must load and run it under the ended root, and what it
  // throws goes through panicError. With one, the earlier body has parked its coroutine, and the
  // resume itself is cut short. Both ways ask interruption() first.
  for (bool loopCompiled : {false, true}) {
    SCOPED_TRACE(loopCompiled ? "loop compiled before" : "first body");
    scriptCore core(4, 0ns, 0ns);
    auto h = newLuaHost(core.rootCtx, {.sandbox = true});
    lua::LState* L = h->state();
    // The compiled chunk serves as the action's function, so running it returns 1.
    auto [fn, err] = L->Load("return 1", "a.lua");
    ASSERT_FALSE(err);
    h->actionIndex["a"] = 0;
    h->actions.push_back(
        {.action = {.Name = "a", .Title = "a"}, .run = lua::Pinned(L->G, lua::LValue(fn)), .chunk = "a.lua"});
    auto invoke = [&]() -> invokeResult {
      invokeRequest req;
      req.execution = newExecutionContext(core, base::Background(), 0ns);
      req.req.Name = "a";
      // Kept apart from the request so that the result can be read after startBody.
      base::Chan<invokeResult> result = req.result;
      h->startBody(req);
      // No waiting is needed: startBody runs on this thread and this body never suspends, so its
      // result is in the channel on return.
      auto r = result.TryRecv();
      EXPECT_TRUE(r);
      return r ? std::move(*r) : invokeResult{};
    };
    if (loopCompiled) {
      invokeResult first = invoke();
      EXPECT_FALSE(first.err);
      EXPECT_EQ(first.outcome.Result, "1");
    }
    core.cancel();
    invokeResult r = invoke();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err.message();
    EXPECT_EQ(r.err.message(), R"(action "a": context canceled)");
  }
}

}  // namespace
}  // namespace internal::script
