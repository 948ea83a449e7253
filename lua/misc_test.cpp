#include <gtest/gtest.h>

#include <cmath>

#include "lua/asm_test_util.h"
#include "lua/state.h"

namespace lua {
namespace {

using testing::Asm;

class MiscTest : public ::testing::Test {
 protected:
  StatePtr state = NewState();
  LState* L = state.get();
  std::vector<Pinned> kept;
  LTable* table() {
    LTable* t = L->NewTable();
    kept.emplace_back(L->G, LValue(t));
    return t;
  }
  void set(LTable* t, const char* name, const LValue& v) {
    Pinned keep(L->G, v);
    t->RawSetString(L->NewString(name), v);
  }
  std::string run(int nargs) {
    int base = L->GetTop() - nargs - 1;
    auto e = L->PCall(nargs, MultipleResults, nullptr);
    if (e) return "error: " + e->ObjectText;
    std::string s;
    for (int i = base + 1; i <= L->GetTop(); i++) s += (s.empty() ? "" : ",") + L->Get(i).String();
    L->SetTop(base);
    return s;
  }
};

TEST_F(MiscTest, SmallOpcodes) {
  Asm a(L);
  a.regs(10, 1)
      .abc(OP_LOADBOOL, 1, 1, 1)  // true, and skip the next word
      .abc(OP_LOADBOOL, 1, 0, 0)
      .abc(OP_NOT, 2, 1, 0)
      .abc(OP_MOVEN, 3, 0, 2)  // R3 := R0, then R4 := R1, R5 := R2
      .abc(OP_MOVE, 4, 1, 0)
      .abc(OP_MOVE, 5, 2, 0)
      .abc(OP_TESTSET, 6, 2, 1)  // R2 is false: skip, R6 stays nil
      .abx(OP_LOADK, 6, a.k("skipped"))
      .abc(OP_UNM, 7, a.rk("3"), 0)
      .abc(OP_LEN, 8, a.rk("abcd"), 0)
      .abc(OP_LOADNIL, 9, 9, 0)
      .abc(OP_RETURN, 1, 10, 0)
      .push();
  L->Push(LValue(L->NewString("x")));
  EXPECT_EQ(run(1), "true,false,x,true,false,nil,-3,4,nil");
}

int lenMeta(LState* L) {
  L->Push(LValue(42.0));
  return 1;
}
int ltByField(LState* L) {
  LString* k = L->NewString("v");
  double a = L->Get(1).AsTable()->RawGetString(k).AsNumberRaw();
  double b = L->Get(2).AsTable()->RawGetString(k).AsNumberRaw();
  L->Push(LValue(a < b));
  return 1;
}

TEST_F(MiscTest, MetamethodsForLengthAndOrder) {
  LTable* mt = table();
  set(mt, "__len", LValue(L->NewFunction(lenMeta)));
  set(mt, "__lt", LValue(L->NewFunction(ltByField)));
  LTable* x = table();
  LTable* y = table();
  x->Metatable = LValue(mt);
  y->Metatable = LValue(mt);
  set(x, "v", LValue(1.0));
  set(y, "v", LValue(2.0));
  // #x, x < y, x <= y (through not (y < x)), y <= x
  Asm a(L);
  a.regs(7, 2)
      .abc(OP_LEN, 2, 0, 0)
      .abc(OP_LOADBOOL, 3, 0, 0)
      .abc(OP_LT, 1, 0, 1)
      .abc(OP_LOADBOOL, 3, 1, 0)
      .abc(OP_LOADBOOL, 4, 0, 0)
      .abc(OP_LE, 1, 0, 1)
      .abc(OP_LOADBOOL, 4, 1, 0)
      .abc(OP_LOADBOOL, 5, 0, 0)
      .abc(OP_LE, 1, 1, 0)
      .abc(OP_LOADBOOL, 5, 1, 0)
      .abc(OP_RETURN, 2, 5, 0)
      .push();
  L->Push(LValue(x));
  L->Push(LValue(y));
  EXPECT_EQ(run(2), "42,true,true,false");
  // Different __lt functions: no order.
  LTable* mt2 = table();
  set(mt2, "__lt", LValue(L->NewFunction(ltByField)));
  y->Metatable = LValue(mt2);
  Asm b(L);
  b.regs(3, 2).abc(OP_LT, 0, 0, 1).abc(OP_RETURN, 0, 1, 0).abc(OP_RETURN, 0, 1, 0).push();
  L->Push(LValue(x));
  L->Push(LValue(y));
  EXPECT_EQ(run(2), "error: test:1: attempt to compare table with table");
}

TEST_F(MiscTest, NewIndexAndRawKeys) {
  LTable* log = table();
  LTable* t = table();
  LTable* mt = table();
  t->Metatable = LValue(mt);
  set(mt, "__newindex", LValue(log));  // a table: the store lands there
  set(t, "old", LValue(1.0));
  Asm a(L);
  a.regs(2, 1)
      .abc(OP_SETTABLEKS, 0, a.rk("old"), a.rk(2.0))
      .abc(OP_SETTABLEKS, 0, a.rk("new"), a.rk(3.0))
      .abc(OP_RETURN, 0, 1, 0)
      .push();
  L->Push(LValue(t));
  EXPECT_EQ(run(1), "");
  EXPECT_EQ(t->RawGetString(L->NewString("old")).String(), "2");
  EXPECT_TRUE(t->RawGetString(L->NewString("new")).IsNil());
  EXPECT_EQ(log->RawGetString(L->NewString("new")).String(), "3");
  Asm b(L);
  b.regs(2, 1).abc(OP_SETTABLE, 0, 1, b.rk(1.0)).abc(OP_RETURN, 0, 1, 0).push();  // R1 is nil
  L->Push(LValue(table()));
  EXPECT_EQ(run(1), "error: test:1: table index is nil");
}

TEST_F(MiscTest, OpenCellsKeepTheirOrder) {
  LState* th = L;
  Upvalue* u5 = th->findUpvalue(5);
  Pinned k5(L->G, static_cast<GCObject*>(u5));
  Upvalue* u2 = th->findUpvalue(2);
  Pinned k2(L->G, static_cast<GCObject*>(u2));
  Upvalue* u9 = th->findUpvalue(9);
  Pinned k9(L->G, static_cast<GCObject*>(u9));
  EXPECT_EQ(th->findUpvalue(2), u2);
  EXPECT_EQ(th->findUpvalue(9), u9);
  // Highest slot first.
  EXPECT_EQ(th->uvcache, u9);
  EXPECT_EQ(u9->next, u5);
  EXPECT_EQ(u5->next, u2);
  th->closeUpvalues(5);
  EXPECT_TRUE(u5->IsClosed());
  EXPECT_TRUE(u9->IsClosed());
  EXPECT_FALSE(u2->IsClosed());
  EXPECT_EQ(th->uvcache, u2);
  EXPECT_EQ(u2->next, nullptr);
}

TEST_F(MiscTest, LocalNames) {
  Asm a(L);
  a.regs(2).abc(OP_RETURN, 0, 1, 0).local("a", 0, 5).local("b", 1, 3).local("c", 4, 9);
  LFunction* f = a.push();
  std::string name;
  ASSERT_TRUE(f->LocalName(1, 2, &name));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(f->LocalName(2, 2, &name));
  EXPECT_EQ(name, "b");
  EXPECT_FALSE(f->LocalName(2, 4, &name));  // b ended at 3, c starts at 4
  ASSERT_TRUE(f->LocalName(1, 5, &name));  // a ended at 5 too
  EXPECT_EQ(name, "c");
  EXPECT_FALSE(L->NewFunction(lenMeta)->LocalName(1, 0, &name));
}

TEST_F(MiscTest, RegistryOverflowStillPushesTheMessage) {
  StatePtr s = NewState();
  for (int i = 0; i < 5120; i++) s->Push(LNil);
  try {
    s->Push(LNil);
    FAIL();
  } catch (LuaError& e) {
    EXPECT_EQ(e.err.ObjectText, "registry overflow");
    EXPECT_EQ(s->reg.Top(), 5121);
  }
}

int wrappedFailure(LState* L) { L->RaiseError("inner"); }
int resumeWrapped(LState* L) {
  auto [th, c] = L->NewThread();
  Pinned keep(L->G, LValue(th));
  th->wrapped = true;
  Pinned fn(L->G, LValue(L->NewFunction(wrappedFailure)));
  L->Resume(th, fn.get().AsFunction(), {});
  return 0;
}
int setMx(LState* L) {
  L->SetMx(1);
  return 0;
}

TEST_F(MiscTest, WrappedThreadsRaiseInTheResumer) {
  L->Push(LValue(L->NewFunction(resumeWrapped)));
  auto e = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ObjectText, "inner");
  // A running thread may not set the memory limit.
  auto [th, c] = L->NewThread();
  Pinned keep(L->G, LValue(th));
  Pinned fn(L->G, LValue(L->NewFunction(setMx)));
  ResumeResult r = L->Resume(th, fn.get().AsFunction(), {});
  EXPECT_EQ(r.State, ResumeFailed);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->ObjectText, "sub threads are not allowed to set a memory limit");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// Growing the stack moves it; a value taken from one of its own slots must
// survive the move.
TEST(ValueStack, PushOfItsOwnSlotWhileGrowing) {
  Options o;
  o.RegistrySize = 128;
  o.RegistryMaxSize = 100000;
  StatePtr s = NewState(o);
  s->reg.Push(LValue(7.0));
  while (!s->reg.IsFull()) s->reg.Push(LNil);
  s->reg.Push(s->reg.Get(0));
  EXPECT_EQ(s->reg.Get(s->reg.Top() - 1).AsNumberRaw(), 7.0);
  while (!s->reg.IsFull()) s->reg.Push(LNil);
  s->reg.Insert(s->reg.Get(0), 1);
  EXPECT_EQ(s->reg.Get(1).AsNumberRaw(), 7.0);
}

// The integer path of the modulo must give what the exact-remainder
// definition gives, bit for bit: large quotients, mixed signs, zero signs.
TEST(LuaModulo, IntegerPathMatchesTheRemainderDefinition) {
  auto byDefinition = [](double a, double b) {
    double m = std::fmod(a, b);
    if ((b > 0 && m < 0) || (b < 0 && m > 0)) m += b;
    return m;
  };
  const double values[] = {0.0,     -0.0,   1.0,     -1.0,    3.0,          -3.0,          7.0,
                           2147483648.0,    -2147483648.0,    1103515245.0 * 2147483647.0, -2.4e18,
                           4611686018427387904.0,  -9223372036854775808.0, 9007199254740993.0 * 512,
                           9223372036854774784.0,  1e19,   -1e19,   0.5,   -2.5,    1e300,   INFINITY,
                           -INFINITY, NAN};
  for (double a : values) {
    for (double b : values) {
      double got = luaModulo(a, b), want = byDefinition(a, b);
      SCOPED_TRACE(fmt::format("{} % {}", a, b));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
      }
    }
  }
}

// Dead values left above the top inside the high water are cleared by a
// collection, so raising the top over them later shows nils, and the
// objects they held may go; fresh slots are nil however far up they lie,
// and only slots near the high water are set at all.
TEST(ValueStack, CollectionClearsDeadSlotsUpToTheHighWater) {
  StatePtr s = NewState();
  Registry& reg = s->reg;
  ASSERT_GE(reg.ZeroedSize(), static_cast<size_t>(reg.HighWater() + Registry::kReach));
  EXPECT_LT(reg.ZeroedSize(), reg.PhysicalSize());
  for (size_t i = 0; i < reg.ZeroedSize(); i++) ASSERT_TRUE(reg.data()[i].IsNil()) << i;
  int top = reg.Top();
  {
    // Held until stored: with a collection at every allocation, an object
    // made first would go while the next one is made.
    Pinned table(s->G, LValue(s->NewTable()));
    Pinned text(s->G, LValue(s->NewString("dead too")));
    reg.checkSize(top + 3000);
    reg.data()[top + 2999] = table.get();
    reg.data()[top + 10] = text.get();
    EXPECT_GE(reg.HighWater(), top + 3000);
  }
  s->G->Collect();
  EXPECT_LT(reg.HighWater(), top + 3000);
  reg.checkSize(top + 3000);
  ASSERT_GE(reg.ZeroedSize(), static_cast<size_t>(top + 3000 + Registry::kReach));
  for (int i = top; i < top + 3000; i++) ASSERT_TRUE(reg.data()[i].IsNil()) << i;
}

// A dead thread's stack goes to the next thread with every slot it wrote
// cleared, so no value of the old thread (nor a pointer to a freed object)
// shows through.
TEST(ValueStack, ADeadThreadsStackComesBackNil) {
  StatePtr s = NewState();
  {
    LState* th = s->NewThread().first;
    Pinned keep(s->G, LValue(th));
    Pinned text(s->G, LValue(s->NewString("old thread's value")));
    th->reg.checkSize(3000);
    for (int i : {0, 1, 255, 256, 1000, 2999}) th->reg.data()[i] = text.get();
    th->reg.Push(text.get());
  }
  s->G->Collect();
  ASSERT_EQ(s->G->stacks.Count(), 1u);
  LState* th = s->NewThread().first;
  Pinned keep(s->G, LValue(th));
  EXPECT_EQ(s->G->stacks.Count(), 0u);
  EXPECT_EQ(th->reg.Top(), 0);
  EXPECT_GE(th->reg.ZeroedSize(), 3000u + Registry::kReach);
  for (size_t i = 0; i < th->reg.ZeroedSize(); i++) ASSERT_TRUE(th->reg.data()[i].IsNil()) << i;
}

// A stack that grows keeps its values and its zeroed reach: every slot an
// instruction can name above the new high water reads nil.
TEST(ValueStack, GrowthKeepsValuesAndNilsAboveThem) {
  Options o;
  o.RegistrySize = 128;
  o.RegistryMaxSize = 100000;
  StatePtr s = NewState(o);
  Registry& reg = s->reg;
  int top = reg.Top();
  for (int i = 0; i < 6000; i++) reg.Push(LValue(static_cast<double>(i)));
  ASSERT_GE(reg.Capacity(), top + 6000);
  for (int i = 0; i < 6000; i++) ASSERT_EQ(reg.Get(top + i).AsNumberRaw(), i) << i;
  ASSERT_GE(reg.ZeroedSize(), static_cast<size_t>(reg.HighWater() + Registry::kReach));
  for (size_t i = static_cast<size_t>(reg.Top()); i < reg.ZeroedSize(); i++) ASSERT_TRUE(reg.data()[i].IsNil()) << i;
}

}  // namespace
}  // namespace lua
