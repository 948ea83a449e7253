// The base library: the global functions.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <cstdio>

#include "base/fs/files.h"
#include "lua/lib/lib.h"
#include "lua/lib/sys.h"

namespace lua::lib {

namespace {

void writeOut(std::string_view s) { sys::StdoutWrite(s); }

// A true first argument returns the whole argument list unchanged, so assert(1, 2, 3) gives 1,2,3.
// Otherwise the second argument is the message, and since OptString takes numbers too, assert(nil,
// 42) raises "42".
int baseAssert(LState* L) {
  if (L->Get(1).Truth()) return L->GetTop();
  std::string msg(L->OptString(2, "assertion failed!"));
  L->raiseError(1, msg);
}

// The option argument is not read: collectgarbage("count") also runs a collection and returns
// nothing.
int baseCollectGarbage(LState* L) {
  L->G->Collect();
  return 0;
}

// Shared tail of load, loadfile and loadstring. A chunk that does not compile is reported as nil
// plus the message rather than raised, which is where these differ from dofile.
int loadaux(LState* L, std::string_view text, std::string_view name) {
  auto [fn, err] = L->Load(text, name);
  if (err) {
    L->Push(LNil);
    L->Push(LValue(L->NewString(err->ObjectText)));
    return 2;
  }
  L->Push(LValue(fn));
  return 1;
}

int baseDoFile(LState* L) {
  LValue a = L->Get(1);
  std::string path = (a.IsString() || a.IsNumber()) ? L->ToString(1) : "";
  auto [fn, err] = L->LoadFile(path);
  if (err) L->Error(LValue(L->NewString(err->ObjectText)), 0);
  // The top is taken before the function is pushed. The call replaces the function with its
  // results, so the difference is the result count: with one argument and a chunk returning two
  // values, 3 - 1 = 2.
  int top = L->GetTop();
  L->Push(LValue(fn));
  L->Call(0, MultipleResults);
  return L->GetTop() - top;
}

int baseError(LState* L) {
  LValue v = L->CheckAny(1);
  int64_t level = L->OptInt(2, 1);
  // The level is clamped before it is narrowed to int. A plain cast would wrap, turning 2^32 + 1
  // into level 1, while the clamp gives 1 << 20.
  L->Error(v, static_cast<int>(std::clamp<int64_t>(level, -1, 1 << 20)));
}

// A level argument: a number, or a string that reads as one.
bool stackLevel(LState* L, int n, const LValue& v, int64_t* level) {
  double d;
  if (v.IsNumber()) {
    d = v.AsNumberRaw();
  } else if (!(v.IsString() && toNumber(v.AsString()->view(), &d))) {
    return false;
  }
  // NaN raises here instead of returning false, so false tells the caller only that the value is
  // not numeric. getfenv then falls back to the globals and setfenv raises.
  if (std::isnan(d)) L->ArgError(n, "number has no integer representation");
  *level = clampToInt64(d);
  return true;
}

// The frame n steps up from the running native function's frame, or null.
CallFrame* frameAt(LState* L, int64_t n) {
  CallFrame* f = L->currentFrame;
  // Level 1 is the parent of the native function's own frame, that is, its caller. The walk stops
  // at null, so a level deeper than the stack, such as 100, yields null and each caller must test
  // for it.
  for (int64_t i = 0; i < n && f != nullptr; i++) f = f->Parent;
  return f;
}

// The argument may be a function or a level, and no argument means level 1. Native functions (IsG)
// answer with the globals instead of their Env, as does a level past the end of the stack.
int baseGetFEnv(LState* L) {
  LValue v = L->GetTop() == 0 ? LValue(1.0) : L->Get(1);
  LValue globals = L->Get(LState::GlobalsPseudoIndex);
  if (v.IsFunction()) {
    L->Push(v.AsFunction()->IsG ? globals : LValue(v.AsFunction()->Env));
    return 1;
  }
  int64_t level;
  if (stackLevel(L, 1, v, &level)) {
    if (level <= 0) {
      L->Push(LValue(L->Env));
      return 1;
    }
    CallFrame* f = frameAt(L, level);
    L->Push(f == nullptr || f->Fn->IsG ? globals : LValue(f->Fn->Env));
    return 1;
  }
  L->Push(globals);
  return 1;
}

// L->GetMetatable honours a __metatable field: when there is one, the script gets that field's
// value and not the real metatable.
int baseGetMetatable(LState* L) {
  L->Push(L->GetMetatable(L->CheckAny(1)));
  return 1;
}

// Calls the reader until it returns nil or an empty string, joins the pieces and compiles them in
// one go. Numbers count as text, so pieces "return ", 1, nil compile as "return 1". A result of
// any other type ends with nil and a message instead of an error.
int baseLoad(LState* L) {
  LFunction* reader = L->CheckFunction(1);
  std::string name(L->OptString(2, "?"));
  int top = L->GetTop();
  std::string text;
  for (;;) {
    // Back to the original top in each round, so the stack does not grow with the number of
    // pieces.
    L->SetTop(top);
    L->Push(LValue(reader));
    L->callR(0, 1, -1);
    LValue r = L->reg.Pop();
    if (r.IsNil()) break;
    if (r.IsString()) {
      if (r.AsString()->size() == 0) break;
      text += r.AsString()->view();
    } else if (r.IsNumber()) {
      AppendNumber(text, r.AsNumberRaw());
    } else {
      L->Push(LNil);
      L->Push(LValue(L->NewString("reader function must return a string")));
      return 2;
    }
  }
  return loadaux(L, text, name);
}

int baseLoadFile(LState* L) {
  std::string text;
  std::string name;
  if (L->GetTop() >= 1) {
    name = L->CheckString(1);
    auto r = base::ReadFile(name);
    if (!r) {
      L->Push(LNil);
      L->Push(LValue(L->NewString(fmt::format("can not open file: {}", name))));
      return 2;
    }
    text = std::move(*r);
  } else {
    name = "<stdin>";
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      // A signal can interrupt the read before any data arrives; without the retry the chunk would
      // be cut off at that point.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  return loadaux(L, text, name);
}

int baseLoadString(LState* L) {
  std::string text(L->CheckString(1));
  std::string name(L->OptString(2, "<string>"));
  return loadaux(L, text, name);
}

// A missing key is treated as nil, which starts the traversal. After the last entry a single nil
// is returned, not a pair.
int baseNext(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue key = L->GetTop() >= 2 ? L->Get(2) : LNil;
  auto [k, v] = t->Next(key);
  if (k.IsNil()) {
    L->Push(LNil);
    return 1;
  }
  L->Push(k);
  L->Push(v);
  return 2;
}

int basePCall(LState* L) {
  LValue f = L->CheckAny(1);
  // A value that cannot be called is turned into false plus a message before PCall is entered. A
  // non-function passes if its metatable supplies a function for the call event.
  if (!f.IsFunction() && !L->metaOp1(f, L->G->ev(EvCall)).IsFunction()) {
    L->Push(LFalse);
    L->Push(LValue(L->NewString(fmt::format("attempt to call a {} value", TypeName(f.Type())))));
    return 2;
  }
  // The function sits in slot 1 with its arguments above it, exactly the layout PCall takes, so
  // nothing is moved. For pcall(select, "#", 1, 2) the top is 4 and nargs is 3.
  int nargs = L->GetTop() - 1;
  if (auto err = L->PCall(nargs, MultipleResults, nullptr, false)) {
    L->Push(LFalse);
    L->Push(err->Object.get());
    return 2;
  }
  // The results now start at slot 1, so true is slipped in below them and the whole stack is
  // returned.
  L->Insert(LTrue, 1);
  return L->GetTop();
}

int basePrint(LState* L) {
  int top = L->GetTop();
  for (int i = 1; i <= top; i++) {
    // ToStringMeta may hand back something other than a string, hence the second branch that
    // prints the value's plain form.
    LValue s = L->ToStringMeta(L->Get(i));
    if (i > 1) writeOut("\t");
    if (s.IsString()) {
      writeOut(s.AsString()->view());
    } else {
      writeOut(s.String());
    }
  }
  writeOut("\n");
  return 0;
}

int baseRawEqual(LState* L) {
  LValue a = L->CheckAny(1), b = L->CheckAny(2);
  L->Push(LValue(RawEqual(a, b)));
  return 1;
}

int baseRawGet(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(t->RawGet(L->CheckAny(2)));
  return 1;
}

// The store goes through L->RawSet rather than the table itself; a nil key is raised as "table
// index is nil".
int baseRawSet(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue k = L->CheckAny(2), v = L->CheckAny(3);
  L->RawSet(t, k, v);
  return 0;
}

// Returns a count and lets the values already on top of the stack be the results. The top m
// includes the selector itself. For select(-1, "a", "b") m is 3, n becomes 2 and the top 1 value,
// "b", is returned. Only the first character is compared with '#', so "#x" counts as well.
int baseSelect(LState* L) {
  LValue a = L->Get(1);
  int m = L->GetTop();
  if (a.IsString() && !a.AsString()->view().empty() && a.AsString()->view()[0] == '#') {
    L->Push(LValue(static_cast<double>(m - 1)));
    return 1;
  }
  int64_t n = L->CheckInt(1);
  if (n < 0) n += m;
  // An index past the end is cut to m, giving zero results: select(5, "a") has m = 2 and returns 2
  // - 2 = 0 values. Zero, or a negative index reaching before the first value, is an error.
  if (n > m) n = m;
  if (n <= 0) L->ArgError(1, "index out of range");
  return static_cast<int>(m - n);
}

int basePrintRegs(LState* L) {
  L->printReg();
  return 0;
}

int baseSetFEnv(LState* L) {
  LTable* env = L->CheckTable(2);
  LValue v = L->GetTop() == 0 ? LValue(1.0) : L->Get(1);
  if (v.IsFunction()) {
    // A native function's environment is fixed, so it is refused here, and likewise below for a
    // level that lands on a native frame or on no frame.
    if (v.AsFunction()->IsG) L->raiseError(1, "cannot change the environment of given object");
    v.AsFunction()->Env = env;
    L->Push(v);
    return 1;
  }
  int64_t level;
  if (stackLevel(L, 1, v, &level)) {
    // Level 0 and below replaces the environment of the state itself and returns nothing, whereas
    // the other successful paths return the changed function.
    if (level <= 0) {
      L->Env = env;
      return 0;
    }
    CallFrame* f = frameAt(L, level);
    if (f == nullptr || f->Fn->IsG) L->raiseError(1, "cannot change the environment of given object");
    f->Fn->Env = env;
    L->Push(LValue(f->Fn));
    return 1;
  }
  L->raiseError(1, "cannot change the environment of given object");
}

int baseSetMetatable(LState* L) {
  L->CheckTypes(2, {LValueType::Nil, LValueType::Table});
  LValue obj = L->Get(1);
  if (obj.IsNil()) L->raiseError(1, "cannot set metatable to a nil object.");
  LValue cur = L->metatable(obj, true);
  if (cur.IsTable() && !cur.AsTable()->RawGetString(L->G->ev(EvMetatable)).IsNil()) {
    L->raiseError(1, "cannot change a protected metatable");
  }
  L->SetMetatable(obj, L->Get(2));
  // Dropping everything above slot 1 leaves the object itself as the single result.
  L->SetTop(1);
  return 1;
}

// Reads a whole string as an integer in the given base, with optional outer whitespace and sign.
// The base must already be in 2..36, since it is used as a divisor and as the digit limit. Returns
// false on an empty rest or any foreign character, so "1 0" and "1.5" fail.
bool toNumberBase(std::string_view s, int base, double* out) {
  auto sp = [](char c) { return (c >= 9 && c <= 13) || c == ' '; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix is dropped for base 16 only, as x is a digit of its own in bases above 33. "0x1F"
  // leaves "1F", which is 1 * 16 + 15 = 31; a bare "0x" leaves nothing and is refused.
  if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t acc = 0;
  double d = 0;
  bool wide = false;
  for (char c : s) {
    // 36 marks a character that is no digit; it is at least as large as any permitted base, so the
    // next check rejects it.
    int dig = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'z') ? c - 'a' + 10
              : (c >= 'A' && c <= 'Z') ? c - 'A' + 10
                                       : 36;
    if (dig >= base) return false;
    // Digits are summed exactly in 64 bits while the next step still fits, then in double. For 1
    // followed by 64 zeros in base 2, acc reaches 2^63; the limit (2^64 - 1) / 2 is just below
    // that, so d takes over as 2^63 and doubles to 2^64.
    if (!wide && acc <= (UINT64_MAX - static_cast<uint64_t>(dig)) / static_cast<uint64_t>(base)) {
      acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(dig);
      continue;
    }
    if (!wide) {
      wide = true;
      d = static_cast<double>(acc);
    }
    d = d * base + dig;
  }
  double r = wide ? d : static_cast<double>(acc);
  *out = neg ? -r : r;
  return true;
}

int baseToNumber(LState* L) {
  LValue v = L->CheckAny(1);
  int64_t base = L->OptInt(2, 10);
  // Base 10 uses the ordinary number reader, which also accepts fractions and "0x10", and answers
  // nil for other types. Any other base raises for a value that is neither string nor number.
  if (base == 10) {
    double d;
    if (v.IsNumber()) {
      L->Push(v);
    } else if (v.IsString() && toNumber(v.AsString()->view(), &d)) {
      L->Push(LValue(d));
    } else {
      L->Push(LNil);
    }
    return 1;
  }
  if (!v.IsString() && !v.IsNumber()) L->TypeError(1, LValueType::String);
  if (base < 2 || base > 36) L->ArgError(2, "base out of range");
  // A number is first written out and its digits are then reread in the new base, so tonumber(10,
  // 16) is 16.
  std::string text = v.IsString() ? std::string(v.AsString()->view()) : NumberToString(v.AsNumberRaw());
  double d;
  L->Push(toNumberBase(text, static_cast<int>(base), &d) ? LValue(d) : LNil);
  return 1;
}

int baseToString(LState* L) {
  L->Push(L->ToStringMeta(L->CheckAny(1)));
  return 1;
}

int baseType(LState* L) {
  L->Push(LValue(L->NewString(TypeName(L->CheckAny(1).Type()))));
  return 1;
}

// t[k] for an index a script gave: RawGetInt reads only the keys that can
// be the array's, while 0, negative and far keys live in the hash. Past 32
// bits Lua 5.1 wraps the index, which this does not try to copy.
LValue rawIndex(LTable* t, int64_t k) {
  if (k >= 1 && k < ArrayPartLimit) return t->RawGetInt(k);
  if (k < std::numeric_limits<int32_t>::min() || k > std::numeric_limits<int32_t>::max()) return LNil;
  return t->RawGet(LValue(static_cast<double>(k)));
}

// Pushes t[i] to t[j], both ends included, with 1 and the table's length as defaults. An empty
// range returns nothing, while holes come back as nil: unpack({}, 1, 2) gives two nils.
int baseUnpack(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->OptInt(2, 1);
  int64_t j = L->OptInt(3, t->Len());
  if (j < i) return 0;
  int64_t count = static_cast<int64_t>(static_cast<uint64_t>(j) - static_cast<uint64_t>(i)) + 1;
  int64_t room = 1000000;  // the stack's own limit decides below
  if (count <= 0 || count > room) L->raiseError(1, "too many results to unpack");
  // The count is at most 1000000 here, so it fits an int, and the room is claimed once before the
  // pushes.
  L->reg.checkSize(L->reg.Top() + static_cast<int>(count));
  for (int64_t k = 0; k < count; k++) L->Push(rawIndex(t, i + k));
  return static_cast<int>(count);
}

// The function is pushed again above the arguments and run with h as its handler. Results
// therefore begin at top + 1, where true is inserted: with top 2 and one result the stack ends at
// 4, and 4 - 2 = 2 values are returned.
int baseXPCall(LState* L) {
  LFunction* f = L->CheckFunction(1);
  LFunction* h = L->CheckFunction(2);
  int top = L->GetTop();
  L->Push(LValue(f));
  if (auto err = L->PCall(0, MultipleResults, h)) {
    L->Push(LFalse);
    L->Push(err->Object.get());
    return 2;
  }
  L->Insert(LTrue, top + 1);
  return L->GetTop() - top;
}

int baseNewProxy(LState* L) {
  LUserData* u = L->NewUserData();
  u->Env = L->Env;
  LValue a = L->Get(1);
  L->SetTop(1);
  // The userdata goes on the stack before NewTable allocates, so it is already reachable by then.
  // True asks for a fresh metatable, another userdata shares its metatable, and anything else
  // leaves none.
  L->Push(LValue(u));
  if (a.Type() == LValueType::Bool && a.AsBoolRaw()) {
    u->Metatable = LValue(L->NewTable());
  } else if (a.Type() == LValueType::UserData) {
    u->Metatable = L->GetMetatable(a);
  }
  return 1;
}

// One step of ipairs: takes the previous index and returns the next with its value. The first nil
// ends the loop by returning nothing, even if later indexes are filled.
int ipairsaux(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->CheckInt(2) + 1;
  LValue v = rawIndex(t, i);
  if (v.IsNil()) return 0;
  L->Push(LValue(static_cast<double>(i)));
  L->Push(v);
  return 2;
}

int pairsaux(LState* L) {
  LTable* t = L->CheckTable(1);
  auto [k, v] = t->Next(L->Get(2));
  if (k.IsNil()) return 0;
  L->Push(k);
  L->Push(v);
  return 2;
}

// Returns iterator, table and start index 0, which the iterator raises to 1 on its first step. The
// iterator is the closure's first upvalue, read through the pseudo index just below the globals,
// so no function is created per call.
int baseIpairs(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(L->Get(LState::GlobalsPseudoIndex - 1));
  L->Push(LValue(t));
  L->Push(LValue(0.0));
  return 3;
}

int basePairs(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(L->Get(LState::GlobalsPseudoIndex - 1));
  L->Push(LValue(t));
  L->Push(LNil);
  return 3;
}

// ipairs and pairs are absent because each needs its iterator as an upvalue; OpenBase installs
// them as closures.
const LibFunc kBaseFuncs[] = {
    {"assert", baseAssert},
    {"collectgarbage", baseCollectGarbage},
    {"dofile", baseDoFile},
    {"error", baseError},
    {"getfenv", baseGetFEnv},
    {"getmetatable", baseGetMetatable},
    {"load", baseLoad},
    {"loadfile", baseLoadFile},
    {"loadstring", baseLoadString},
    {"next", baseNext},
    {"pcall", basePCall},
    {"print", basePrint},
    {"rawequal", baseRawEqual},
    {"rawget", baseRawGet},
    {"rawset", baseRawSet},
    {"select", baseSelect},
    {"_printregs", basePrintRegs},
    {"setfenv", baseSetFEnv},
    {"setmetatable", baseSetMetatable},
    {"tonumber", baseToNumber},
    {"tostring", baseToString},
    {"type", baseType},
    {"unpack", baseUnpack},
    {"xpcall", baseXPCall},
    {"newproxy", baseNewProxy},
    {"module", loModule},
    {"require", loRequire},
};

}  // namespace

int OpenBase(LState* L) {
  LValue g = L->Get(LState::GlobalsPseudoIndex);
  L->SetGlobal("_G", g);
  L->SetGlobal("_VERSION", LValue(L->NewString("Lua 5.1")));
  L->SetGlobal("_WENDLE_LUA_VERSION", LValue(L->NewString("WendleLua 0.1")));
  L->RegisterModule("_G", kBaseFuncs);
  LTable* gt = g.AsTable();
  LFunction* ia = L->NewFunction(ipairsaux);
  // Nothing else refers to the new iterator yet, so it stays on the stack until the closure built
  // in the next line holds it.
  L->Push(LValue(ia));
  L->RawSetField(gt, "ipairs", LValue(L->NewClosureOf(baseIpairs, {LValue(ia)})));
  L->Pop(1);
  LFunction* pa = L->NewFunction(pairsaux);
  L->Push(LValue(pa));
  L->RawSetField(gt, "pairs", LValue(L->NewClosureOf(basePairs, {LValue(pa)})));
  L->Pop(1);
  L->Push(g);
  return 1;
}

}  // namespace lua::lib
