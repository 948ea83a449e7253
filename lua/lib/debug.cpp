// The debug library: frames, locals, upvalues, environments, metatables
// and tracebacks; no hooks.
#include <cmath>

#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

bool levelOf(LState* L, int n, int64_t* level) {
  LValue v = L->Get(n);
  double d;
  if (v.IsNumber()) {
    d = v.AsNumberRaw();
  } else if (!(v.IsString() && toNumber(v.AsString()->view(), &d))) {
    return false;
  }
  if (std::isnan(d)) L->ArgError(n, "number has no integer representation");
  *level = clampToInt64(d);
  return true;
}

int clampLevel(int64_t l) { return static_cast<int>(std::clamp<int64_t>(l, -1, 1 << 30)); }

int debugGetInfo(LState* L) {
  int64_t level = 0;
  bool isLevel = levelOf(L, 1, &level);
  if (!isLevel) L->CheckTypes(1, {LValueType::Function, LValueType::Number});
  std::string what(L->OptString(2, "Slunf"));
  Debug d;
  LValue fn = LNil;
  if (!isLevel) {
    what = ">" + what;
    fn = L->Get(1);
  } else if (level < 0 || !L->GetStack(clampLevel(level), &d)) {
    L->Push(LNil);
    return 1;
  }
  d.CurrentLine = 0;
  auto [f, err] = L->GetInfo(what, &d, fn);
  if (err) {
    L->Push(LNil);
    return 1;
  }
  LTable* t = L->CreateTable(0, 8);
  L->Push(LValue(t));
  auto set = [&](const char* k, const LValue& v) { L->RawSetField(t, k, v); };
  if (!d.Name.empty()) set("name", LValue(L->NewString(d.Name)));
  set("what", LValue(L->NewString(d.What)));
  set("source", LValue(L->NewString(d.Source)));
  set("currentline", LValue(static_cast<double>(d.CurrentLine)));
  set("nups", LValue(static_cast<double>(d.NUpvalues)));
  set("linedefined", LValue(static_cast<double>(d.LineDefined)));
  set("lastlinedefined", LValue(static_cast<double>(d.LastLineDefined)));
  if (f.IsFunction()) set("func", f);
  return 1;
}

int debugGetLocal(LState* L) {
  int64_t level = L->CheckInt(1);
  int64_t n = L->CheckInt(2);
  Debug d;
  if (level < 0 || !L->GetStack(clampLevel(level), &d)) L->ArgError(1, "level out of range");
  auto [name, v] = L->GetLocal(d, static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)));
  if (name.empty()) {
    L->Push(LNil);
    return 1;
  }
  L->Push(LValue(L->NewString(name)));
  L->Push(v);
  return 2;
}

int debugSetLocal(LState* L) {
  int64_t level = L->CheckInt(1);
  int64_t n = L->CheckInt(2);
  LValue v = L->CheckAny(3);
  Debug d;
  if (level < 0 || !L->GetStack(clampLevel(level), &d)) L->ArgError(1, "level out of range");
  std::string name = L->SetLocal(d, static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)), v);
  L->Push(name.empty() ? LNil : LValue(L->NewString(name)));
  return 1;
}

int debugGetUpvalue(LState* L) {
  LFunction* f = L->CheckFunction(1);
  int64_t n = L->CheckInt(2);
  auto [name, v] = L->GetUpvalue(f, static_cast<int>(std::clamp<int64_t>(n, -1, INT32_MAX)));
  if (name.empty()) {
    L->Push(LNil);
    return 1;
  }
  L->Push(LValue(L->NewString(name)));
  L->Push(v);
  return 2;
}

int debugSetUpvalue(LState* L) {
  LFunction* f = L->CheckFunction(1);
  int64_t n = L->CheckInt(2);
  LValue v = L->CheckAny(3);
  std::string name = L->SetUpvalue(f, static_cast<int>(std::clamp<int64_t>(n, -1, INT32_MAX)), v);
  L->Push(name.empty() ? LNil : LValue(L->NewString(name)));
  return 1;
}

int debugGetFEnv(LState* L) {
  L->Push(L->GetFEnv(L->CheckAny(1)));
  return 1;
}

int debugSetFEnv(LState* L) {
  LValue o = L->CheckAny(1);
  LValue e = L->CheckAny(2);
  L->SetFEnv(o, e);
  return 0;
}

int debugGetMetatable(LState* L) {
  L->Push(L->GetMetatable(L->CheckAny(1)));
  return 1;
}

int debugSetMetatable(LState* L) {
  L->CheckTypes(2, {LValueType::Nil, LValueType::Table});
  LValue o = L->Get(1);
  L->SetMetatable(o, L->Get(2));
  L->Push(o);
  return 1;
}

int debugTraceback(LState* L) {
  int64_t level = L->OptInt(2, 1);
  LState* th = L;
  std::string msg;
  if (L->GetTop() >= 1) {
    LValue a = L->Get(1);
    if (a.IsString() || a.IsNumber()) {
      msg = L->ToString(1);
    } else if (a.Type() == LValueType::Thread) {
      th = a.AsThread();
    }
  }
  std::string tb = th->stackTrace(clampLevel(level));
  size_t b = tb.find_first_not_of(" \t\n\r");
  size_t e = tb.find_last_not_of(" \t\n\r");
  tb = b == std::string::npos ? "" : tb.substr(b, e - b + 1);
  L->Push(LValue(L->NewString(msg.empty() ? tb : msg + "\n" + tb)));
  return 1;
}

const LibFunc kDebugFuncs[] = {
    {"getfenv", debugGetFEnv},         {"getinfo", debugGetInfo},       {"getlocal", debugGetLocal},
    {"getmetatable", debugGetMetatable}, {"getupvalue", debugGetUpvalue}, {"setfenv", debugSetFEnv},
    {"setlocal", debugSetLocal},       {"setmetatable", debugSetMetatable}, {"setupvalue", debugSetUpvalue},
    {"traceback", debugTraceback},
};

}  // namespace

int OpenDebug(LState* L) {
  L->Push(L->RegisterModule("debug", kDebugFuncs));
  return 1;
}

}  // namespace lua::lib
