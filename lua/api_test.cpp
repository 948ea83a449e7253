/*
 * Checks the native interface of LState by running C++ bodies as functions called from Lua and
 * comparing the text that comes back. Most cases go through the fixture's call(), which stores a
 * lambda in the one shared body, wraps trampoline in a function value and hands it to callAs;
 * text() then gives the results joined by commas, or the error message. Other cases use the state
 * directly, with no calling frame. The compiler hooks are process-wide, so the loading tests
 * install a fake and put null back when done. The memory tests make their own states with a 4 MiB
 * budget and run endless loops into it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lua/asm_test_util.h"
#include "lua/state.h"

namespace lua {
namespace {

using testing::callAs;

// The body the native trampoline runs; tests set it before each call.
std::function<int(LState*)> body;
// Every function value made from this runs whatever body holds at the time of the call, not at the
// time it was made. It also lets lambdas with captures be called from Lua.
int trampoline(LState* L) { return body(L); }

// A directory of one test's own, removed with it: the shards of this
// program run side by side, and a file name shared in /tmp was written by
// one while another read it.
struct ownDir {
  // mkdtemp replaces the X's in place, so it needs the writable buffer of t. If it fails the path
  // is empty, which the file tests assert against before using it.
  std::string path = [] {
    std::string t = ::testing::TempDir() + "lua-api-XXXXXX";
    return ::mkdtemp(t.data()) ? t : std::string();
  }();
  ~ownDir() {
    // Passing an error_code makes remove_all report a failure there instead of throwing out of a
    // destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Members are destroyed in reverse order, so the pins in kept are released while the state they
// were made on still exists. Keep kept declared after state.
class ApiTest : public ::testing::Test {
 protected:
  ownDir tmp;
  StatePtr state = NewState();
  LState* L = state.get();
  std::vector<Pinned> kept;
  // The pin keeps the string alive until the test ends, though only C++ variables refer to it.
  LValue str(const char* s) {
    LValue v(L->NewString(s));
    kept.emplace_back(L->G, v);
    return v;
  }
  // The name given here is the one that error messages show, as in "bad argument #1 to fn".
  testing::CallResult call(std::function<int(LState*)> f, std::initializer_list<LValue> args,
                           const char* name = "fn") {
    body = std::move(f);
    return callAs(L, name, LValue(L->NewFunction(trampoline)), args);
  }
};

TEST_F(ApiTest, StackIndices) {
  auto r = call(
      [](LState* L) {
        EXPECT_EQ(L->GetTop(), 2);
        EXPECT_EQ(L->Get(1).String(), "a");
        EXPECT_EQ(L->Get(-2).String(), "a");
        EXPECT_TRUE(L->Get(3).IsNil());
        EXPECT_TRUE(L->Get(-3).IsNil());
        EXPECT_TRUE(L->Get(0).IsNil());
        // Raising the top from 2 to 5 fills the new slots with nil.
        L->SetTop(5);
        EXPECT_EQ(L->GetTop(), 5);
        EXPECT_TRUE(L->Get(5).IsNil());
        // Five values with -2 give 5 - 2 + 1 = 4.
        L->SetTop(-2);
        EXPECT_EQ(L->GetTop(), 4);
        L->SetTop(2);
        L->Insert(L->Get(2), 1);  // b, a, b
        EXPECT_EQ(L->Get(1).String(), "b");
        EXPECT_EQ(L->Get(2).String(), "a");
        // Takes the inserted b off again, leaving a, b; the next call aims past the top and must
        // change nothing.
        L->Remove(1);
        L->Remove(9);
        EXPECT_EQ(L->GetTop(), 2);
        L->Replace(2, LValue(3.0));
        L->Replace(7, LValue(4.0));  // no slot: nothing
        EXPECT_EQ(L->GetTop(), 2);
        return 2;
      },
      {str("a"), str("b")});
  EXPECT_EQ(r.text(), "a,3");
  r = call(
      [](LState* L) {
        // With the frame emptied, one more pop would reach into the caller's registers, so it has
        // to raise.
        L->SetTop(0);
        L->Pop(1);
        return 0;
      },
      {str("a")});
  EXPECT_EQ(r.text(), "error: test:1: register underflow");
}

TEST_F(ApiTest, ReplaceOfPseudoIndices) {
  struct Case {
    int idx;
    LValue v;
    const char* want;
  };
  std::vector<Case> cases = {
      {LState::GlobalsPseudoIndex, LValue(1.0), "error: test:1: _G must be a table(number)"},
      {LState::EnvironPseudoIndex, LTrue, "error: test:1: environment must be a table(boolean)"},
      {LState::RegistryPseudoIndex, LNil, "error: test:1: registry must be a table(nil)"},
  };
  for (const Case& c : cases) {
    int idx = c.idx;
    LValue v = c.v;
    auto r = call(
        [idx, v](LState* L) {
          L->Replace(idx, v);
          return 0;
        },
        {});
    EXPECT_EQ(r.text(), c.want);
  }
  try {
    // Called from outside any running function, so there is no current frame and the error arrives
    // as a C++ exception.
    L->Replace(LState::EnvironPseudoIndex, LValue(L->NewTable()));
    FAIL();
  } catch (LuaError& e) {
    EXPECT_EQ(e.err.ObjectText, "no calling environment");
  }
  // An upvalue index writes the closed cell.
  body = [](LState* L) {
    L->Replace(LState::GlobalsPseudoIndex - 1, LValue(7.0));
    L->Push(L->Get(LState::GlobalsPseudoIndex - 1));
    return 1;
  };
  // The single value becomes the first upvalue, which the body reaches one below
  // GlobalsPseudoIndex. Reading back 7 and not 1 shows that the write went to the cell.
  LFunction* f = L->NewClosureOf(trampoline, {LValue(1.0)});
  EXPECT_EQ(callAs(L, "f", LValue(f), {}).text(), "7");
}

TEST_F(ApiTest, Conversions) {
  // With no function running, index 1 is the first value pushed here. Index 9, used below, lies
  // past the top and reads as nil.
  L->Push(str("12.7"));
  L->Push(str("nope"));
  L->Push(LValue(1e300));
  L->Push(LValue(-1e300));
  L->Push(LValue(0.0 / 0.0));
  EXPECT_EQ(L->ToInt(1), 12);
  EXPECT_EQ(L->ToInt(2), 0);
  // Values out of range stop at the nearest limit, and NaN, which has no nearest integer, gives 0.
  EXPECT_EQ(L->ToInt(3), INT64_MAX);
  EXPECT_EQ(L->ToInt(4), INT64_MIN);
  EXPECT_EQ(L->ToInt(5), 0);
  EXPECT_EQ(L->ToString(3), "1e+300");
  EXPECT_EQ(L->ToString(9), "");
  EXPECT_FALSE(L->ToBool(9));
  EXPECT_TRUE(L->ToBool(2));
  EXPECT_EQ(L->ToTable(1), nullptr);
}

TEST_F(ApiTest, MetatablesAndLength) {
  LTable* mt = L->NewTable();
  L->Push(LValue(mt));
  L->SetMetatable(str("x"), LValue(mt));
  // The metatable was set through a different string, so finding it here proves that the slot
  // belongs to the type.
  EXPECT_EQ(L->GetMetatable(str("other")).AsTable(), mt);  // every string
  // Must be cleared, or the strings used in the rest of this test would still carry mt.
  L->SetMetatable(str("x"), LNil);
  EXPECT_TRUE(L->GetMetatable(str("y")).IsNil());
  auto r = call(
      [](LState* L) {
        L->SetMetatable(LValue(L->NewTable()), LValue(5.0));
        return 0;
      },
      {});
  EXPECT_EQ(r.text(), "error: test:1: metatable must be a table or nil, but got number");

  body = [](LState* L) {
    // A string that looks like a number: ObjLen must not convert it.
    L->Push(LValue(L->NewString("7")));
    return 1;
  };
  LTable* t = L->NewTable();
  L->Push(LValue(t));
  t->RawSetInt(1, LTrue);
  // Measured before a metatable is set, so this is the table's own length; the same call gives 0
  // once __len is in place.
  EXPECT_EQ(L->ObjLen(LValue(t)), 1);
  LTable* tm = L->NewTable();
  L->Push(LValue(tm));
  L->RawSetField(tm, "__len", LValue(L->NewFunction(trampoline)));
  L->SetMetatable(LValue(t), LValue(tm));
  EXPECT_EQ(L->ObjLen(LValue(t)), 0);  // a string result counts as 0
  EXPECT_EQ(L->ObjLen(str("abc")), 3);
  EXPECT_EQ(L->ObjLen(LValue(1.0)), 0);
  EXPECT_EQ(L->Concat({str("a"), LValue(1.0), str("b")}), "a1b");
  auto r2 = call(
      [](LState* L) {
        L->SetFEnv(LValue(L->NewFunction(trampoline)), LValue(1.0));
        return 0;
      },
      {});
  EXPECT_EQ(r2.text(), "error: test:1: cannot use number as an environment");
}

TEST_F(ApiTest, GetInfo) {
  auto r = call(
      [](LState* L) {
        Debug d;
        // Level 1 is the chunk that called fn, and level 0 is fn itself.
        EXPECT_TRUE(L->GetStack(1, &d));
        // S is handled before x is refused, so the fields are filled although an error comes back.
        auto [v, err] = L->GetInfo("Sx", &d, LNil);
        EXPECT_EQ(d.What, "main");
        EXPECT_EQ(d.Source, "test");
        EXPECT_TRUE(err.has_value());
        if (err) {
          EXPECT_EQ(err->ObjectText, "invalid what: x");
        }
        Debug self;
        L->GetStack(0, &self);
        auto [f, err2] = L->GetInfo("Slnuf", &self, LNil);
        EXPECT_FALSE(err2.has_value());
        EXPECT_EQ(self.What, "G");
        EXPECT_EQ(self.Name, "fn");
        EXPECT_EQ(self.CurrentLine, -1);
        EXPECT_TRUE(f.IsFunction());
        // The '>' makes GetInfo ignore the frame held in self and look only at the number, which
        // it refuses.
        auto [n, err3] = L->GetInfo(">S", &self, LValue(1.0));
        EXPECT_EQ(err3->ObjectText, "can not get debug info(an object in not a function)");
        // The native frame's own values are temporaries.
        auto [name, val] = L->GetLocal(self, 1);
        EXPECT_EQ(name, "(*temporary)");
        EXPECT_EQ(val.String(), "a");
        // The call passed one argument, so the second slot is already past the frame's top.
        EXPECT_EQ(L->GetLocal(self, 2).first, "");
        return 0;
      },
      {str("a")});
  EXPECT_EQ(r.text(), "");
}

TEST_F(ApiTest, LoadWithoutCompilerIsASyntaxError) {
  int top = L->GetTop();
  auto [fn, err] = L->LoadString("x = ");
  EXPECT_EQ(fn, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::ApiSyntaxError);
  // A failed load must leave nothing on the stack.
  EXPECT_EQ(L->GetTop(), top);
}

// A stand-in compiler that keeps the text it was given.
std::string lastText, lastChunk;
// Text containing "bad" stands for a syntax error. On success the pin in the result keeps the
// prototype alive until Load has made a function from it.
base::Result<CompiledChunk> fakeCompile(LState* L, std::string_view text, std::string_view chunk) {
  lastText = text;
  lastChunk = chunk;
  if (text.find("bad") != std::string_view::npos) return base::Unexpected(base::Errorf("bad chunk"));
  FunctionProto* p = L->NewProto(std::string(chunk));
  return CompiledChunk{p, Pinned(L->G, p)};
}

TEST_F(ApiTest, LoadFileKeepsLineNumbers) {
  SetChunkCompiler(fakeCompile);
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string content, want;
  };
  for (const Case& c : std::vector<Case>{{"#!/bin/lua\nerror()\n", "\nerror()\n"},
                                         {"", ""},
                                         {"#only", ""},
                                         {"x=1\n", "x=1\n"}}) {
    std::string path = dir + "/lf.lua";
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before LoadFile opens it.
    std::ofstream(path) << c.content;
    auto [fn, err] = L->LoadFile(path);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(lastText, c.want);
    EXPECT_EQ(lastChunk, path);
  }
  auto [fn, err] = L->LoadFile(dir + "/missing.lua");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::ApiFileError);
  EXPECT_NE(err->ObjectText.find("no such file or directory"), std::string::npos);
  auto [fn2, err2] = L->LoadString("bad");
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(err2->Type, ApiErrorType::ApiSyntaxError);
  EXPECT_EQ(err2->ObjectText, "bad chunk");
  // The hook outlives the fixture; left in place, it would break a later test that expects no
  // compiler.
  SetChunkCompiler(nullptr);
}

// A stand-in reader compiler that reads its chunk three bytes at a time.
base::Result<CompiledChunk> fakeReaderCompile(LState* L, ChunkReader& reader, std::string_view chunk) {
  lastText.clear();
  lastChunk = chunk;
  char buf[3];
  // The tiny buffer makes a skipped first line span several reads. The loop also stops on a
  // negative count without reporting it, so the read error expected below can't come from this
  // function.
  for (long n; (n = reader.Read(buf, sizeof buf)) > 0;) lastText.append(buf, static_cast<size_t>(n));
  FunctionProto* p = L->NewProto(chunk);
  return CompiledChunk{p, Pinned(L->G, p)};
}

TEST_F(ApiTest, LoadFileStreamsToAReaderCompiler) {
  SetChunkReaderCompiler(fakeReaderCompile);
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string content, want;
  };
  for (const Case& c : std::vector<Case>{{"#!/bin/lua\nerror()\n", "\nerror()\n"},
                                         {"#\nx", "\nx"},
                                         {"", ""},
                                         {"#only", ""},
                                         {"x=1\n# not the first line\n", "x=1\n# not the first line\n"}}) {
    std::string path = dir + "/lf.lua";
    std::ofstream(path) << c.content;
    auto [fn, err] = L->LoadFile(path);
    EXPECT_FALSE(err.has_value());
    // The content is printed on failure because the cases share one path and would look alike. The
    // last one shows that a # beyond the first line is left alone.
    EXPECT_EQ(lastText, c.want) << c.content;
    EXPECT_EQ(lastChunk, path);
  }
  // Failures to open or to read are file errors, not the compiler's.
  auto [fn, err] = L->LoadFile(dir + "/missing.lua");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::ApiFileError);
  EXPECT_EQ(err->ObjectText, "open " + dir + "/missing.lua: no such file or directory");
  // Here the open succeeds and the first read fails, which covers the second kind of file error.
  auto [fn2, err2] = L->LoadFile(dir);
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(err2->Type, ApiErrorType::ApiFileError);
  EXPECT_EQ(err2->ObjectText, "read " + dir + ": is a directory");
  SetChunkReaderCompiler(nullptr);
}

TEST_F(ApiTest, ArgumentChecks) {
  struct Case {
    std::function<int(LState*)> f;
    LValue arg;
    std::string want;
  };
  auto checkInt = [](LState* L) {
    // Pushed as a double, so the clamped result of 1e300 prints as 9.223372036854776e+18.
    // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    L->Push(LValue(static_cast<double>(L->CheckInt(1))));
    return 1;
  };
  auto checkStr = [](LState* L) {
    L->Push(LValue(L->CheckLString(1)));
    return 1;
  };
  std::vector<Case> cases = {
      {checkInt, LValue(3.9), "3"},
      {checkInt, LValue(-3.9), "-3"},
      {checkInt, str("0x10"), "16"},
      {checkInt, str(" 7 "), "7"},
      {checkInt, LValue(1e300), "9.223372036854776e+18"},
      {checkInt, LValue(0.0 / 0.0), "error: test:1: bad argument #1 to fn (number has no integer representation)"},
      {checkInt, str("abc"), "error: test:1: bad argument #1 to fn (number expected, got string)"},
      {checkInt, LNil, "error: test:1: bad argument #1 to fn (number expected, got nil)"},
      {checkStr, LValue(12.0), "12"},
      {checkStr, LValue(0.5), "0.5"},
      {[](LState* L) { return L->CheckBool(1) ? 0 : 0; }, LNil,
       "error: test:1: bad argument #1 to fn (boolean expected, got nil)"},
      {[](LState* L) {
         // A nil argument counts as absent, so the default is returned.
         L->Push(LValue(L->OptBool(1, true)));
         return 1;
       },
       LNil, "true"},
      {[](LState* L) {
         // The argument is the number 5, and the result shows that it is converted to text and not
         // replaced by the default.
         L->Push(LValue(L->NewString(L->OptString(1, "d"))));
         return 1;
       },
       LValue(5.0), "5"},
      {[](LState* L) {
         // Only one argument is passed, so the second is truly absent; the call after the loop
         // passes an explicit nil, which is accepted.
         L->CheckAny(2);
         return 0;
       },
       LTrue, "error: test:1: bad argument #2 to fn (value expected)"},
      {[](LState* L) {
         L->CheckTypes(1, {LValueType::String, LValueType::Number});
         return 0;
       },
       LTrue, "error: test:1: bad argument #1 to fn (string or number expected, got boolean)"},
      {[](LState* L) {
         // The result is the position in the list counted from zero, so "b" gives 1.
         L->Push(LValue(static_cast<double>(L->CheckOption(1, {"a", "b"}))));
         return 1;
       },
       str("b"), "1"},
      {[](LState* L) { return L->CheckOption(1, {"a", "b"}); }, str("c"),
       "error: test:1: bad argument #1 to fn (invalid option: c (must be one of a,b))"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.f, {c.arg}).text(), c.want);
  // CheckAny(2) with a nil second argument gives nil.
  EXPECT_EQ(call(
                [](LState* L) {
                  L->Push(L->CheckAny(2));
                  return 1;
                },
                {LTrue, LNil})
                .text(),
            "nil");
}

TEST_F(ApiTest, FindTableAndModules) {
  LTable* g = L->G->Globals;
  // No table named a exists yet: the search creates each missing step, as the lookups below
  // confirm.
  LValue c = L->FindTable(g, "a.b.c", 2);
  ASSERT_TRUE(c.IsTable());
  LValue a = g->RawGetString(L->NewString("a"));
  ASSERT_TRUE(a.IsTable());
  EXPECT_TRUE(a.AsTable()->RawGetString(L->NewString("b")).IsTable());
  g->RawSetString(L->NewString("x"), LValue(5.0));
  // The number stored at x can't hold a field, so the search gives nil and leaves x in place. The
  // module test further down relies on x still being 5.
  EXPECT_TRUE(L->FindTable(g, "x.y", 0).IsNil());

  static const LibFunc one[] = {{"f", trampoline}};
  static const LibFunc two[] = {{"g", trampoline}};
  LValue m1 = L->RegisterModule("mod", one);
  // Registering the same name again returns the existing table and adds nothing to it, so g stays
  // absent.
  LValue m2 = L->RegisterModule("mod", two);
  EXPECT_EQ(m1.AsTable(), m2.AsTable());
  EXPECT_TRUE(m1.AsTable()->RawGetString(L->NewString("g")).IsNil());
  EXPECT_TRUE(L->RegisterModule("sub.mod", one).IsTable());
  auto r = call(
      [](LState* L) {
        static const LibFunc f[] = {{"f", trampoline}};
        L->RegisterModule("x.y", f);
        return 0;
      },
      {});
  EXPECT_EQ(r.text(), "error: test:1: name conflict for module(x.y)");

  LTable* mt = L->NewTypeMetatable("thing");
  EXPECT_EQ(L->NewTypeMetatable("thing"), mt);
  EXPECT_EQ(L->GetTypeMetatable("thing").AsTable(), mt);
}

TEST_F(ApiTest, ToStringMetaKeepsTheResult) {
  body = [](LState* L) {
    L->Push(LValue(42.0));
    return 1;
  };
  LTable* t = L->NewTable();
  L->Push(LValue(t));
  LTable* mt = L->NewTable();
  L->Push(LValue(mt));
  L->RawSetField(mt, "__tostring", LValue(L->NewFunction(trampoline)));
  L->SetMetatable(LValue(t), LValue(mt));
  LValue v = L->ToStringMeta(LValue(t));
  // The metamethod returned the number 42, and it comes back as a number and not as text.
  EXPECT_TRUE(v.IsNumber());
  EXPECT_EQ(L->ToStringMeta(LValue(2.5)).String(), "2.5");
  EXPECT_TRUE(L->CallMeta(LValue(1.0), "__tostring").IsNil());
}

// A handler made for the call and held nowhere else outlives a collection
// the failing call runs.
TEST_F(ApiTest, PCallKeepsItsHandler) {
  // The lambda has no return statement, so its int result type must be written out. The collection
  // runs while the handler is referred to only by the PCall in progress.
  L->Push(LValue(L->NewFunction([](LState* L) -> int {
    L->G->Collect();
    L->Error(LValue(L->NewString("boom")), 0);
  })));
  // The handler finds the error value at index 1, and what it returns replaces the error that
  // PCall reports.
  auto err = L->PCall(0, 0, L->NewFunction([](LState* L) {
    L->Push(LValue(L->NewString("handled: " + L->ToString(1))));
    return 1;
  }));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ObjectText, "handled: boom");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

int hoard(LState* L) {
  LTable* t = L->NewTable();
  L->Push(LValue(t));
  // The table on the stack keeps every string reachable, so collecting can't help and only a
  // failed allocation ends the loop. The number at the end makes each string different. At 1000
  // bytes or more apiece, 4 MiB hold fewer than 4,195 of them.
  for (int i = 0;; i++) t->RawSetInt(i + 1, LValue(L->NewString(std::string(1000, 'x') + std::to_string(i))));
}

TEST(MemoryLimit, AnAllocationPastTheBudgetFails) {
  StatePtr state = NewState(Options{.MemoryLimit = 4 << 20});
  LState* L = state.get();
  L->Push(LValue(L->NewFunction(hoard)));
  // The error has to come back as a result here, with no handler to run, and leave the state
  // usable.
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ObjectText, "not enough memory");
  // What the failed call held is garbage now; the state goes on.
  L->G->Collect();
  EXPECT_LT(L->G->LiveBytes(), size_t{4 << 20});
  EXPECT_TRUE(L->NewString("still works") != nullptr);
}

// Threads kept in a table, each with a deep value stack (64 KiB): the stacks
// count against the budget as they grow, not only at the next collection.
int hoardThreads(LState* L) {
  LTable* t = L->NewTable();
  L->Push(LValue(t));
  for (int i = 0;; i++) {
    LState* th = L->NewThread().first;
    // Keeps the new thread reachable while the table may grow to take it; once stored, it is
    // popped so that this stack stays level.
    L->Push(LValue(th));
    t->RawSetInt(i + 1, LValue(th));
    L->Pop(1);
    th->reg.checkSize(4000);
    // Written only after the thread's stack has grown, so the count covers stacks that were really
    // obtained.
    L->SetGlobal("made", LValue(static_cast<double>(i + 1)));
  }
}

// A count far above the expected number would mean that stack growth was noticed only at
// collections. The bound of 80 leaves some room above the estimate.
TEST(MemoryLimit, GrowingThreadStacksCountAgainstTheBudget) {
  StatePtr state = NewState(Options{.MemoryLimit = 4 << 20});
  LState* L = state.get();
  L->Push(LValue(L->NewFunction(hoardThreads)));
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ObjectText, "not enough memory");
  // 4 MiB hold about 64 such stacks.
  EXPECT_LT(L->GetGlobal("made").AsNumberRaw(), 80);
}

}  // namespace
}  // namespace lua
