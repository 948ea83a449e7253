/*
 * Exercises channels within one interpreter and across two. The single-threaded tests use buffered
 * channels sized so that no send has to wait. Those that depend on waiting use size 0 and a second
 * thread, which either receives the value in an interpreter of its own or cancels the context.
 * Outcomes are mostly compared as text.
 */
#include <thread>

#include "base/sync/context.h"
#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using ChannelTest = testing::LibTest;

// A global, because the handler is a plain native function that cannot capture a counter; the test
// resets it before use.
int handlerCalls = 0;
int countingHandler(LState* L) {
  handlerCalls++;
  // A receive handler gets the success flag first and the value second.
  EXPECT_TRUE(L->ToBool(1));
  return 0;
}

class Chans : public testing::LibTest {
 protected:
  LValue make(double size) {
    LValue c = call("channel.make", {n(size)})[0];
    // The channel is held only by a C++ variable, so it is also put in kept to survive
    // collections.
    kept.emplace_back(L->G, c);
    return c;
  }
  lua::testing::CallResult method(const char* name, const LValue& ch, std::vector<LValue> args = {}) {
    // The method is looked up through the channel's metatable and the channel becomes argument 1,
    // like c:send(v) in a script. The sent value is therefore argument #2 in the error texts.
    LValue m = L->getField(ch, s(name));
    args.insert(args.begin(), ch);
    return lua::testing::callAs(L, name, m, args);
  }
};

TEST_F(Chans, SendReceiveCloseInOneState) {
  // Two sends fit a capacity of 2; a third before the first receive would leave the only thread
  // waiting.
  LValue c = make(2);
  EXPECT_EQ(method("send", c, {n(1)}).text(), "");
  EXPECT_EQ(method("send", c, {s("two")}).text(), "");
  EXPECT_EQ(method("receive", c).text(), "true,1");
  EXPECT_EQ(method("receive", c).text(), "true,two");
  EXPECT_EQ(method("close", c).text(), "");
  EXPECT_EQ(method("receive", c).text(), "false,nil");
  EXPECT_EQ(method("close", c).text(), "error: test:1: close of closed channel");
  EXPECT_EQ(method("send", c, {n(1)}).text(), "error: test:1: send on closed channel");
  EXPECT_EQ(text("channel.make", {n(-1)}), "error: test:1: bad argument #1 to make (buffer size out of range)");
  EXPECT_EQ(method("send", c).text(), "error: test:1: bad argument #2 to send (value expected)");
}

TEST_F(Chans, UnshareableValuesAreRefusedAnywhere) {
  LValue c = make(4);
  LTable* withMt = table();
  withMt->Metatable = LValue(table());
  // The function lies two tables deep, so refusing it shows that the contents are searched and not
  // just the outer value.
  LTable* nested = table({LValue(table({global("print")}))});
  const std::string refused =
      "error: test:1: bad argument #2 to send (can not send a function, userdata, thread or table that has a metatable)";
  EXPECT_EQ(method("send", c, {global("print")}).text(), refused);
  EXPECT_EQ(method("send", c, {LValue(withMt)}).text(), refused);
  EXPECT_EQ(method("send", c, {LValue(nested)}).text(), refused);
  EXPECT_EQ(method("send", c, {make(0)}).text(), "");
  EXPECT_EQ(method("send", c, {LNil}).text(), "");
}

TEST_F(Chans, SelectCases) {
  LValue c = make(1);
  LTable* recv = table({s("|<-"), c});
  LTable* def = table({s("default")});
  // The channel is empty, so the second case, default, is chosen: position 2, no value, and false
  // because nothing was received. Once 5 has been sent, the same select picks the receive instead.
  EXPECT_EQ(text("channel.select", {LValue(recv), LValue(def)}), "2,nil,false");
  method("send", c, {n(5)});
  EXPECT_EQ(text("channel.select", {LValue(recv), LValue(def)}), "1,5,true");
  method("send", c, {n(6)});
  handlerCalls = 0;
  LValue handler(L->NewFunction(countingHandler));
  kept.emplace_back(L->G, handler);
  LTable* withHandler = table({s("|<-"), c, handler});
  EXPECT_EQ(text("channel.select", {LValue(withHandler)}), "1,6,true");
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_EQ(text("channel.select", {LValue(table({s("->"), c}))}),
            "error: test:1: bad argument #1 to select (invalid channel direction:->)");
  EXPECT_EQ(text("channel.select", {LValue(table({s("|<-"), n(1)}))}),
            "error: test:1: bad argument #1 to select (invalid select case)");
  // An empty select without a context would wait for ever.
  EXPECT_EQ(text("channel.select", {}), "error: test:1: bad argument #1 to select (table expected, got nil)");
}

TEST_F(Chans, ATableSentBetweenTasksIsRebuiltThere) {
  // Without a buffer the value goes from one running task to the other, so the receiver must be on
  // its own thread.
  LValue c = make(0);
  // {shared, shared, self = <the table>, n = 1.5}
  LTable* shared = table({s("x")});
  LTable* t = table({LValue(shared), LValue(shared)});
  t->RawSetString(L->NewString("self"), LValue(t));
  t->RawSetString(L->NewString("n"), n(1.5));
  // Only the shared queue crosses to the other thread. The channel object belongs to L, so the
  // receiver wraps the queue in a new object of its own interpreter.
  std::shared_ptr<void> impl = c.AsChannel()->impl;
  std::string seen;
  std::thread receiver([&] {
    StatePtr other = NewState(Options{.SkipOpenLibs = true});
    LState* R = other.get();
    OpenLibs(R);
    LChannel* rc = R->G->alloc<LChannel>(0);
    rc->impl = impl;
    R->Push(LValue(rc));
    LValue recv = R->getField(LValue(rc), R->NewString("receive"));
    auto r = lua::testing::callAs(R, "receive", recv, {LValue(rc)});
    LTable* got = r[1].AsTable();
    LTable* a = got->RawGetInt(1).AsTable();
    // Everything is written to a plain string while the second interpreter still exists, and it is
    // read only after the join. The pointer comparisons show that the shared table arrived once
    // and that self leads back to the rebuilt table.
    seen = fmt::format("{} {} {} {} {}", r[0].String(), a == got->RawGetInt(2).AsTable(),
                       got->RawGetString(R->NewString("self")).AsTable() == got, a->RawGetInt(1).String(),
                       got->RawGetString(R->NewString("n")).String());
    R->G->Collect();
  });
  EXPECT_EQ(method("send", c, {LValue(t)}).text(), "");
  receiver.join();
  EXPECT_EQ(seen, "true true true x 1.5");
  // The sender's own table is untouched and separate.
  EXPECT_EQ(t->RawGetString(L->NewString("self")).AsTable(), t);
}

TEST_F(Chans, ACancelledSendEnds) {
  // With no buffer and no receiver, the send can end only through the cancellation about 20 ms
  // later.
  LValue c = make(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  L->SetContext(ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(method("send", c, {n(1)}).text(), "error: test:1: context canceled");
  canceller.join();
  // Called straight from native code, with no Lua frame to notice the
  // context first: receive gives false and nil, select nothing.
  L->Push(L->getField(c, s("receive")));
  L->Push(c);
  ASSERT_FALSE(L->PCall(1, MultipleResults, nullptr).has_value());
  EXPECT_EQ(L->GetTop(), 2);
  EXPECT_EQ(L->Get(1).String() + "," + L->Get(2).String(), "false,nil");
  // The stack is emptied first so that a top of 0 after the next call proves that select returned
  // nothing.
  L->SetTop(0);
  L->Push(global("channel.select"));
  L->Push(LValue(table({s("|<-"), c})));
  ASSERT_FALSE(L->PCall(1, MultipleResults, nullptr).has_value());
  EXPECT_EQ(L->GetTop(), 0);
  L->RemoveContext();
}

}  // namespace
}  // namespace lua::lib
