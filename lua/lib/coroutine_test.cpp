#include "lua/lib/lib_test_util.h"
#include "lua/opcode.h"

namespace lua::lib {
namespace {

using lua::testing::Asm;

class CoroutineLibTest : public testing::LibTest {
 protected:
  // function(a, b) return a + b end
  LValue adder() {
    Asm a(L);
    a.regs(3, 2).abc(OP_ADD, 2, 0, 1).abc(OP_RETURN, 2, 2, 0);
    LValue f(a.push());
    L->Pop(1);
    kept.emplace_back(L->G, f);
    return f;
  }
  // function(v) local r = y(1, 2); error-free: return r end, y being coroutine.yield
  LValue yielder() {
    L->SetGlobal("y", global("coroutine.yield"));
    Asm a(L);
    a.regs(4, 1)
        .abx(OP_GETGLOBAL, 1, a.k("y"))
        .abx(OP_LOADK, 2, a.k(1.0))
        .abx(OP_LOADK, 3, a.k(2.0))
        .abc(OP_CALL, 1, 3, 2)
        .call("y")
        .abc(OP_RETURN, 1, 2, 0);
    LValue f(a.push());
    L->Pop(1);
    kept.emplace_back(L->G, f);
    return f;
  }
  // function() error("bad") end
  LValue failer() {
    Asm a(L);
    a.regs(2)
        .abx(OP_GETGLOBAL, 0, a.k("error"))
        .abx(OP_LOADK, 1, a.k("bad"))
        .abc(OP_CALL, 0, 2, 1, 3)
        .call("error")
        .abc(OP_RETURN, 0, 1, 0);
    LValue f(a.push());
    L->Pop(1);
    kept.emplace_back(L->G, f);
    return f;
  }
  LValue keep(const LValue& v) {
    kept.emplace_back(L->G, v);
    return v;
  }
};

TEST_F(CoroutineLibTest, ResumeReturnsAndDies) {
  LValue co = keep(call("coroutine.create", {adder()})[0]);
  EXPECT_EQ(text("coroutine.status", {co}), "suspended");
  EXPECT_EQ(text("coroutine.resume", {co, n(1), n(2)}), "true,3");
  EXPECT_EQ(text("coroutine.status", {co}), "dead");
  EXPECT_EQ(text("coroutine.resume", {co}), "false,can not resume a dead thread");
}

TEST_F(CoroutineLibTest, YieldPassesValuesBothWays) {
  LValue co = keep(call("coroutine.create", {yielder()})[0]);
  EXPECT_EQ(text("coroutine.resume", {co}), "true,1,2");
  EXPECT_EQ(text("coroutine.resume", {co, s("x"), s("y"), s("z")}), "true,x");
  LValue co2 = keep(call("coroutine.create", {yielder()})[0]);
  call("coroutine.resume", {co2});
  EXPECT_EQ(text("coroutine.resume", {co2}), "true,nil");
}

TEST_F(CoroutineLibTest, ErrorsAndWrap) {
  LValue co = keep(call("coroutine.create", {failer()})[0]);
  EXPECT_EQ(text("coroutine.resume", {co}), "false,test:3: bad");
  EXPECT_EQ(text("coroutine.status", {co}), "dead");
  LValue w = keep(call("coroutine.wrap", {failer()})[0]);
  EXPECT_EQ(lua::testing::callAs(L, "w", w, {}).text(), "error: test:3: bad");
  EXPECT_EQ(lua::testing::callAs(L, "w", w, {}).text(), "error: test:1: can not resume a dead thread");
  LValue w2 = keep(call("coroutine.wrap", {yielder()})[0]);
  EXPECT_EQ(lua::testing::callAs(L, "w2", w2, {}).text(), "1,2");
  EXPECT_EQ(lua::testing::callAs(L, "w2", w2, {s("back")}).text(), "back");
  EXPECT_EQ(text("coroutine.wrap", {n(42)}), "error: test:1: bad argument #1 to wrap (function expected, got number)");
  EXPECT_EQ(text("coroutine.create", {}), "error: test:1: bad argument #1 to create (function expected, got nil)");
}

TEST_F(CoroutineLibTest, NativeBodiesAndOutsideYields) {
  LValue co = keep(call("coroutine.create", {global("type")})[0]);
  EXPECT_EQ(text("coroutine.resume", {co, n(1)}), "true,number");
  EXPECT_EQ(text("coroutine.status", {co}), "dead");
  EXPECT_EQ(text("coroutine.running", {}), "nil");
  EXPECT_EQ(text("coroutine.yield", {n(1)}), "error: test:1: can not yield from outside of a coroutine");
}

// A thread made but never resumed has its body's frame and not yet its
// window: a collection then must not read the slots the window will take.
TEST_F(CoroutineLibTest, CollectionBeforeTheFirstResume) {
  Asm a(L);
  a.regs(60).abx(OP_LOADK, 59, a.k(7.0)).abc(OP_RETURN, 59, 2, 0);
  LValue body = keep(LValue(a.push()));
  L->Pop(1);
  LValue co = keep(call("coroutine.create", {body})[0]);
  L->G->Collect();
  EXPECT_EQ(text("coroutine.resume", {co}), "true,7");
}

}  // namespace
}  // namespace lua::lib
