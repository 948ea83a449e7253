// What a standalone run gives its script (jov.stop, jov.log, the run's
// options), and the standard functions every script without the sandbox
// gets in a safer form: os.exit never ends the server, and an action body's
// own coroutine cannot be yielded by hand.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/text/format.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "lua/value.h"

namespace internal::script {

namespace {

// Registry key of a table that maps names such as "coroutine.yield" to the functions that wrappers
// replaced. It also holds the values io.stdin and io.input found at installation.
constexpr std::string_view kOriginalsKey = "_JOVORIGINALS";

// An integer code: a number equal to its truncation, in 32 bits.
bool integerCode(double d, int& out) {
  // The range test comes before the cast because converting a double outside int's range is
  // undefined in C++. So 3.0 gives 3, while 2.5, 2147483648, NaN and the infinities are refused
  // and leave out untouched.
  if (std::isnan(d) || d != std::trunc(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}

std::string numberText(lua::LState* L, const lua::LValue& v) { return std::string(L->ToStringMeta(v).AsString()->view()); }

// Has no check for the stop hook, since installStop registers this function only when the hook
// exists. Numeric strings are not converted: jov.stop('3') is an error.
int luaStop(lua::LState* L) {
  lua::LValue v = L->Get(1);
  int code = 0;
  if (v.IsNil()) {
    code = 0;
  } else if (v.Type() == lua::LValueType::Number) {
    if (!integerCode(v.AsNumberRaw(), code)) {
      L->raiseError(1, "jov.stop: code must be an integer, got " + numberText(L, v));
    }
  } else {
    L->raiseError(1, "jov.stop: code must be an integer, got " + std::string(lua::TypeName(v.Type())));
  }
  luaHost* h = hostOf(L);
  h->runtime->Stop(L, code);
  return 0;
}

int luaExit(lua::LState* L) {
  luaHost* h = hostOf(L);
  // Tested before the argument, so without a stop hook a bad code gets the same refusal as a good
  // one.
  if (!h->hooks.stop) {
    L->raiseError(1, "os.exit: this script cannot end the program that runs it, so return or call error() instead");
  }
  lua::LValue v = L->Get(1);
  int code = 0;
  if (v.IsNil()) {
    code = 0;
  } else if (v.Type() == lua::LValueType::Bool) {
    code = v.AsBoolRaw() ? 0 : 1;
  } else if (v.Type() == lua::LValueType::Number) {
    if (!integerCode(v.AsNumberRaw(), code)) {
      L->raiseError(1, "os.exit: code must be an integer or a boolean, got " + numberText(L, v));
    }
  } else {
    L->raiseError(1, "os.exit: code must be an integer or a boolean, got " + std::string(lua::TypeName(v.Type())));
  }
  h->runtime->Stop(L, code);
  return 0;
}

// A single argument is the message, even if it spells a level: jov.log('warn') logs "warn" at info
// level. The first argument is read as a level from two arguments up.
int luaLog(lua::LState* L) {
  luaHost* h = hostOf(L);
  // Returns before looking at the arguments, so without a logger even an unknown level raises
  // nothing.
  if (!h->hooks.logger) return 0;
  int n = L->GetTop();
  base::Level level = base::Level::kInfo;
  int from = 1;
  if (n >= 2) {
    lua::LValue lv = L->Get(1);
    std::string text;
    // Numbers are converted so that the error can show them: jov.log(1, 'x') reports got "1".
    // Other types leave text empty and fail the comparison below.
    if (lv.IsString() || lv.Type() == lua::LValueType::Number) text = L->ToString(1);
    if (text == "debug") {
      level = base::Level::kDebug;
    } else if (text == "info") {
      level = base::Level::kInfo;
    } else if (text == "warn") {
      level = base::Level::kWarn;
    } else if (text == "error") {
      level = base::Level::kError;
    } else {
      L->raiseError(1, "jov.log: level must be debug, info, warn or error, got " + base::Quote(text));
    }
    from = 2;
  }
  std::string message;
  // Counts up to the stack top, so trailing nils are kept: jov.log('warn', 'a', 1, nil) logs a, 1
  // and nil with tabs between them.
  for (int i = from; i <= n; i++) {
    if (i > from) message += '\t';
    message += std::string(L->ToStringMeta(L->Get(i)).AsString()->view());
  }
  h->hooks.logger->Log(level, message);
  return 0;
}

// The replaced native function of name, kept in the registry.
lua::LFunction* original(lua::LState* L, std::string_view name) {
  lua::LValue t = L->G->Registry->RawGet(lua::LValue(L->NewString(kOriginalsKey)));
  if (!t.IsTable()) return nullptr;
  lua::LValue f = t.AsTable()->RawGet(lua::LValue(L->NewString(name)));
  return f.Type() == lua::LValueType::Function ? f.AsFunction() : nullptr;
}

// L is the thread that called yield. A coroutine created inside the body runs on a thread of its
// own, differs from bodies.running->thread, and may yield.
int guardedYield(lua::LState* L) {
  luaHost* h = hostOf(L);
  if (h->bodies.running && h->bodies.running->thread == L) {
    L->raiseError(1, "coroutine.yield: an action's body cannot yield, only a coroutine that the body creates can");
  }
  lua::LFunction* yield = original(L, "coroutine.yield");
  // Calls the native body directly on the same state, so it sees the caller's arguments and its
  // return value still counts the results. It runs in the wrapper's frame, which is why wrapperOf
  // copies the upvalues.
  return yield ? yield->GFunction(L) : 0;
}

// A wrapper of fn as a new native function carrying copies of its upvalues,
// so that the replaced body finds the same values under the wrapper.
lua::LFunction* wrapperOf(lua::LState* L, lua::LFunction* fn, lua::LGFunction body, std::string_view name) {
  lua::LValue t = L->G->Registry->RawGet(lua::LValue(L->NewString(kOriginalsKey)));
  if (!t.IsTable()) {
    t = lua::LValue(L->NewTable());
    L->RawSetField(L->G->Registry, kOriginalsKey, t);
  }
  // Stored before the wrapper exists, because the guard bodies look the original up by this name
  // when they are called. Each wrapped function therefore needs a distinct name.
  L->RawSetField(t.AsTable(), name, lua::LValue(fn));
  int n = static_cast<int>(fn->Upvalues.size());
  // The debug accessor hides a native function's upvalues: read the cells.
  for (int i = 0; i < n; i++) {
    lua::Upvalue* u = fn->Upvalues[static_cast<size_t>(i)];
    // An empty cell is pushed as nil, so the upvalues after it keep their index. They go on in
    // order 0 to n-1, and NewClosure takes those n values.
    L->Push(u ? u->Value() : lua::LNil);
  }
  return L->NewClosure(body, n);
}

// Wrappers run the original through GFunction, which a function written in Lua does not offer, so
// callers test this before wrapping.
bool nativeFunction(const lua::LValue& v) { return v.Type() == lua::LValueType::Function && v.AsFunction()->IsG; }

// Unlike original, returns a kept value of whatever type, because io.stdin is userdata. Gives nil
// when nothing was kept.
lua::LValue kept(lua::LState* L, std::string_view name) {
  lua::LValue t = L->G->Registry->RawGet(lua::LValue(L->NewString(kOriginalsKey)));
  return t.IsTable() ? t.AsTable()->RawGet(lua::LValue(L->NewString(name))) : lua::LNil;
}

void keep(lua::LState* L, std::string_view name, const lua::LValue& v) {
  lua::LValue t = L->G->Registry->RawGet(lua::LValue(L->NewString(kOriginalsKey)));
  if (!t.IsTable()) {
    t = lua::LValue(L->NewTable());
    L->RawSetField(L->G->Registry, kOriginalsKey, t);
  }
  L->RawSetField(t.AsTable(), name, v);
}

int runOriginal(lua::LState* L, std::string_view name) {
  lua::LFunction* fn = original(L, name);
  return fn ? fn->GFunction(L) : 0;
}

// Whether the default input is still the standard input the script started
// with: the io.input found at installation, asked for its current file.
bool readsStdin(lua::LState* L) {
  lua::LValue input = kept(L, "io.input");
  lua::LValue stdinFile = kept(L, "io.stdin");
  // Without both kept values there is nothing to compare, and the guard lets the call through.
  if (input.IsNil() || stdinFile.IsNil()) return false;
  int top = L->GetTop();
  // Uses the io.input saved at installation, so a script that assigns its own io.input does not
  // change the answer. Called without arguments, it returns the current default input file.
  L->Push(input);
  L->Call(0, 1);
  bool same = lua::RawEqual(L->Get(-1), stdinFile);
  // Drops the result pushed for the comparison, so the original function that runs next sees the
  // caller's arguments alone.
  L->SetTop(top);
  return same;
}

int guardedDofile(lua::LState* L) {
  lua::LValue a = L->Get(1);
  // A missing argument, nil, a table or an empty string all end as an empty name and are refused.
  // A number is accepted as Lua accepts it: 12 means the file named "12".
  std::string name = a.IsString() || a.Type() == lua::LValueType::Number ? L->ToString(1) : std::string();
  if (name.empty()) L->raiseError(1, "dofile: a file name is required, because this script cannot read stdin");
  return runOriginal(L, "dofile");
}

int guardedLoadfile(lua::LState* L) {
  if (L->GetTop() == 0) L->raiseError(1, "loadfile: a file name is required, because this script cannot read stdin");
  return runOriginal(L, "loadfile");
}

int guardedRead(lua::LState* L) {
  if (readsStdin(L)) {
    L->raiseError(1, "io.read: this script cannot read stdin, so open a file with io.open or io.input first");
  }
  return runOriginal(L, "io.read");
}

int guardedLines(lua::LState* L) {
  // With a file name io.lines opens that file and leaves the default input alone, so the current
  // input matters only for a call without arguments.
  if (L->GetTop() == 0 && readsStdin(L)) {
    L->raiseError(1, "io.lines: a file name is required, because this script cannot read stdin");
  }
  return runOriginal(L, "io.lines");
}

int guardedFileRead(lua::LState* L) {
  // The method sits in the metatable that all file handles share, so the guard compares the
  // receiver with the kept stdin. Handles from io.open go on to the original.
  if (lua::RawEqual(L->Get(1), kept(L, "io.stdin"))) L->raiseError(1, "io.stdin:read: this script cannot read stdin");
  return runOriginal(L, "FILE*.read");
}

int guardedFileLines(lua::LState* L) {
  if (lua::RawEqual(L->Get(1), kept(L, "io.stdin"))) L->raiseError(1, "io.stdin:lines: this script cannot read stdin");
  return runOriginal(L, "FILE*.lines");
}

}  // namespace

// Like the options below, returns a closure that does no more than write to the config. NewContext
// applies them in order, so the last WithRun wins.
Option WithRun(Run run) {
  return [run](config& c) { c.hooks.run = run; };
}
Option WithStop(std::function<void(int code)> stop) {
  return [stop = std::move(stop)](config& c) { c.hooks.stop = stop; };
}
Option WithClientPerformer(
    std::function<base::Error(const base::Context&, std::string_view action, std::string_view args)> perform) {
  return [perform = std::move(perform)](config& c) { c.hooks.clientPerformer = perform; };
}
Option WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](config& c) { c.hooks.logger = logger; };
}
Option WithInvokeFallback(
    std::function<base::Result<std::string>(const base::Context&, std::string_view action, std::string_view args)>
        fallback) {
  return [fallback = std::move(fallback)](config& c) { c.hooks.invokeFallback = fallback; };
}

void luaHost::installLog(lua::LTable* jov) { L->RawSetField(jov, "log", lua::LValue(L->NewFunction(luaLog))); }

void luaHost::installStop() {
  // Without a hook jov.stop stays absent, so a script can test jov.stop == nil to learn whether it
  // may end the run.
  if (!hooks.stop) return;
  lua::LValue jov = L->GetGlobal("jov");
  if (!jov.IsTable()) return;
  L->RawSetField(jov.AsTable(), "stop", lua::LValue(L->NewFunction(luaStop)));
}

// Called by serve when the sandbox is off. A standalone run, which has hooks.run set, gets steps 1
// and 2 and returns; other hosts also get the guards around standard input.
void luaHost::overrideStandaloneFunctions() {
  lua::LState* Ls = L.get();
  // 1. coroutine.yield refuses a body's own coroutine.
  lua::LValue co = Ls->GetGlobal("coroutine");
  if (co.IsTable()) {
    lua::LValue y = co.AsTable()->RawGet(lua::LValue(Ls->NewString("yield")));
    if (nativeFunction(y)) {
      Ls->RawSetField(co.AsTable(), "yield",
                      lua::LValue(wrapperOf(Ls, y.AsFunction(), guardedYield, "coroutine.yield")));
    }
  }
  // 2. os.exit ends only what a stop hook lets it end.
  lua::LValue os = Ls->GetGlobal("os");
  // Replaced outright, whatever was there before, and with no copy of the original kept, since
  // luaExit never calls it.
  if (os.IsTable()) Ls->RawSetField(os.AsTable(), "exit", lua::LValue(Ls->NewFunction(luaExit)));
  // 3. A standalone script may read its standard input.
  if (hooks.run) return;
  // 4. dofile and loadfile need a file name.
  for (auto [name, body] : {std::pair<std::string_view, lua::LGFunction>{"dofile", guardedDofile},
                            std::pair<std::string_view, lua::LGFunction>{"loadfile", guardedLoadfile}}) {
    lua::LValue fn = Ls->GetGlobal(name);
    if (nativeFunction(fn)) Ls->SetGlobal(name, lua::LValue(wrapperOf(Ls, fn.AsFunction(), body, name)));
  }
  // 5. Reads of the server's standard input.
  lua::LValue io = Ls->GetGlobal("io");
  if (!io.IsTable()) return;
  lua::LTable* iot = io.AsTable();
  lua::LValue in = iot->RawGet(lua::LValue(Ls->NewString("stdin")));
  lua::LValue input = iot->RawGet(lua::LValue(Ls->NewString("input")));
  // The guards compare handles and call io.input, so if either is not as expected the wrappers are
  // not installed at all.
  if (in.Type() != lua::LValueType::UserData || input.Type() != lua::LValueType::Function) return;
  keep(Ls, "io.stdin", in);
  keep(Ls, "io.input", input);
  struct wrap {
    lua::LTable* table;
    std::string_view member;
    std::string_view key;
    lua::LGFunction body;
  };
  std::vector<wrap> wraps = {{iot, "read", "io.read", guardedRead}, {iot, "lines", "io.lines", guardedLines}};
  // io.stdin:read() reaches its method through this metatable and not through io.read, so wrapping
  // the io table alone would leave that path open.
  lua::LValue mt = Ls->GetTypeMetatable("FILE*");
  if (mt.IsTable()) {
    wraps.push_back({mt.AsTable(), "read", "FILE*.read", guardedFileRead});
    wraps.push_back({mt.AsTable(), "lines", "FILE*.lines", guardedFileLines});
  }
  for (const wrap& w : wraps) {
    lua::LValue fn = w.table->RawGet(lua::LValue(Ls->NewString(w.member)));
    if (nativeFunction(fn)) Ls->RawSetField(w.table, w.member, lua::LValue(wrapperOf(Ls, fn.AsFunction(), w.body, w.key)));
  }
}

}  // namespace internal::script
