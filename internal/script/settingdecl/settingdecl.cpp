/*
 * Puts two entries in the script API: a function that records or checks one setting, and a table
 * that builds matcher tables on demand. Both library kinds go through install, which hands set a
 * setter record with either a refusal text, a builder or a bare registry, and that record decides
 * what a call does. Lua closures reach their C++ state through userdata upvalues that own it by
 * shared pointer. Mistakes made while the file loads become diagnostics and loading goes on; after
 * loading they are raised as Lua errors.
 */
#include "internal/script/settingdecl/settingdecl.h"

#include <any>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text/format.h"
#include "internal/script/luajson/luajson.h"
#include "sdk/apitypes/config.h"

namespace internal::script::settingdecl {

namespace {

namespace apitypes = ::sdk::apitypes;

// The n-th upvalue of the running host closure.
lua::LValue upvalue(lua::LState* L, int n) { return L->Get(lua::LState::GlobalsPseudoIndex - n); }

// What the holder in upvalue n keeps. A trusted script can replace a host
// closure's upvalues through the debug library; that raises, never crashes.
template <class T>
T* held(lua::LState* L, int n) {
  const lua::LValue up = upvalue(L, n);
  const auto* p = up.Type() == lua::LValueType::UserData ? std::any_cast<std::shared_ptr<T>>(&up.AsUserData()->Value)
                                                          : nullptr;
  // The any_cast matches the exact type, so a holder made for another T also ends here. The return
  // below relies on raiseError not coming back.
  if (!p || !*p) L->raiseError(1, "jov: this function's state was replaced");
  return p->get();
}

// A userdata that owns value for as long as Lua holds it.
template <class T>
lua::LUserData* holder(lua::LState* L, std::shared_ptr<T> value) {
  // The any must hold exactly a std::shared_ptr<T>, since held casts to that type.
  lua::LUserData* u = L->NewUserData();
  u->Value = std::move(value);
  return u;
}

std::string_view typeName(const lua::LValue& v) { return lua::TypeName(v.Type()); }

void report(lualib::Runtime& rt, const overlay::Source& at, apitypes::DiagnosticSeverity severity,
            std::string message) {
  rt.Report(apitypes::ConfigDiagnostic{.Severity = severity, .Source = at.String(), .Message = std::move(message)});
}

// A wrong argument: a diagnostic while the file loads, a Lua error after.
void mistake(lua::LState* L, lualib::Runtime& rt, const std::string& message) {
  // This path returns to the caller, which must still leave a usable result. callUnder, for
  // example, then returns a matcher without "dir".
  if (rt.Loading()) {
    report(rt, rt.CallSite(), apitypes::DiagnosticSeverityError, message);
    return;
  }
  L->raiseError(1, message);
}

// ---------------------------------------------------------------- jov.set

struct setter {
  lualib::Runtime* rt = nullptr;
  std::string refusal;
  std::shared_ptr<settings::Builder> builder;  // the collector's, or none
  const settings::Registry* registry = nullptr;  // the checking library's
};

// Every problem found below is reported and returns no values, so the script continues and one
// load can show several mistakes.
int set(lua::LState* L) {
  setter& s = *held<setter>(L, 1);
  lualib::Runtime& rt = *s.rt;
  if (!rt.Loading()) L->raiseError(1, "jov.set: settings can only be set while the file loads");
  const overlay::Source at = rt.CallSite();
  // Tested before the arguments, so a refused call gives this one warning even when its name or
  // value is wrong too.
  if (!s.refusal.empty()) {
    report(rt, at, apitypes::DiagnosticSeverityWarning, s.refusal);
    return 0;
  }
  const lua::LValue nameValue = L->Get(1);
  if (!nameValue.IsString()) {
    report(rt, at, apitypes::DiagnosticSeverityError,
           fmt::format("jov.set: expected the setting's name as a string, got {}", typeName(nameValue)));
    return 0;
  }
  const std::string name(nameValue.AsString()->view());
  const lua::LValue value = L->Get(2);
  if (value.IsNil()) {
    report(rt, at, apitypes::DiagnosticSeverityError,
           fmt::format("jov.set({}): expected a value, got nil. Set an item to false to remove it",
                       base::QuoteExcerpt(name)));
    return 0;
  }
  // Conversion comes before the name is looked up, so an unknown setting with an unconvertible
  // value is reported for its value.
  auto json = luajson::FromLua(value);
  if (!json) {
    report(rt, at, apitypes::DiagnosticSeverityError,
           fmt::format("jov.set({}): a value may only hold tables, strings, finite numbers and booleans ({})",
                       base::QuoteExcerpt(name), json.error().message()));
    return 0;
  }
  // The builder gets the file and line along with the value. Without a builder the value is only
  // passed to the registry's Check.
  base::Error err = s.builder ? s.builder->Set(name, *json, at.File, at.Line) : s.registry->Check(name, *json);
  if (!err) return 0;
  if (base::Is(err, settings::ErrUnknownSetting)) {
    // A near miss is far likelier a typo than a setting of a later version.
    const std::string near = (s.builder ? s.builder->registry() : *s.registry).Suggest(name);
    const std::string hint = near.empty() ? "" : " (did you mean " + base::QuoteExcerpt(near) + "?)";
    report(rt, at, apitypes::DiagnosticSeverityWarning,
           fmt::format("jov.set: this version of Jov does not know the setting {}{}, so this line has no effect",
                       base::QuoteExcerpt(name), hint));
    return 0;
  }
  report(rt, at, apitypes::DiagnosticSeverityError, "jov.set: " + err.message());
  return 0;
}

// ---------------------------------------------------------------- jov.match

struct matchers {
  lualib::Runtime* rt = nullptr;
};

// A new matcher table named name, left on the stack and returned.
lua::LTable* matcher(lua::LState* L, const lua::LValue& name) {
  lua::LTable* m = L->CreateTable(0, 2);
  L->Push(lua::LValue(m));
  L->RawSetField(m, "match", name);
  return m;
}

// The kind a matcher called as a function makes: its own "match" when that
// is a string or a number, else empty.
lua::LValue kindOf(lua::LState* L) {
  // Argument 1 is the matcher itself, because this runs through "__call"; the user's own arguments
  // start at 2.
  lua::LTable* self = L->CheckTable(1);
  lua::LValue kind = self->RawGetString(L->NewString("match"));
  if (kind.IsString()) return kind;
  // A script may have overwritten the field: 5 becomes the string "5".
  if (kind.IsNumber()) return lua::LValue(L->NewString(kind.String()));
  return lua::LValue(L->NewString(""));
}

// Stores the call's arguments after the matcher, nil ones left out, as the
// list "args" of m.
void storeArgs(lua::LState* L, lua::LTable* m, int top) {
  lua::LTable* args = L->CreateTable(top > 1 ? top - 1 : 0, 0);
  L->Push(lua::LValue(args));
  // Counts only stored values, so the list has no holes: arguments a, nil, b give args[1] = a and
  // args[2] = b.
  int64_t n = 0;
  for (int i = 2; i <= top; ++i) {
    lua::LValue v = L->Get(i);
    if (!v.IsNil()) args->RawSetInt(++n, v);
  }
  L->RawSetField(m, "args", lua::LValue(args));
  L->Pop(1);
}

int callWithOptions(lua::LState* L) {
  // Taken before anything is pushed, as the pushes below would otherwise count as arguments.
  const int top = L->GetTop();
  lua::LValue kind = kindOf(L);
  L->Push(kind);  // rooted while the matcher is made
  lua::LTable* m = matcher(L, kind);
  if (top == 1) return 1;
  if (top == 2) {
    lua::LValue options = L->Get(2);
    // A single table without its own "match" is read as options, and its fields are copied beside
    // the kind: {x = 1} given to the "name" matcher yields {match = "name", x = 1}. A table that
    // has "match" is itself a matcher and goes into "args", which also keeps the copy from
    // overwriting the kind.
    if (options.IsTable() && options.AsTable()->RawGetString(L->NewString("match")).IsNil()) {
      options.AsTable()->ForEach([&](const lua::LValue& k, const lua::LValue& v) { m->RawSet(k, v); });
      return 1;
    }
  }
  storeArgs(L, m, top);
  return 1;
}

// Never unpacks a table, so even a lone options table ends up in "args".
int callUnknown(lua::LState* L) {
  const int top = L->GetTop();
  lua::LValue kind = kindOf(L);
  L->Push(kind);
  lua::LTable* m = matcher(L, kind);
  storeArgs(L, m, top);
  return 1;
}

// A plain function rather than a "__call" handler, so the directory is argument 1.
int callUnder(lua::LState* L) {
  matchers& ms = *held<matchers>(L, 1);
  const lua::LValue dir = L->Get(1);
  lua::LTable* m = matcher(L, lua::LValue(L->NewString("under")));
  if (dir.IsString()) {
    L->RawSetField(m, "dir", dir);
  } else {
    mistake(L, *ms.rt, fmt::format("jov.match.under: expected a directory as a string, got {}", typeName(dir)));
  }
  L->Push(lua::LValue(m));
  return 1;
}

// The metatable cached under name in cache, made with call as "__call" at
// its first use.
lua::LValue sharedMeta(lua::LState* L, lua::LTable* cache, std::string_view name, lua::LGFunction call) {
  lua::LValue meta = cache->RawGetString(L->NewString(name));
  if (meta.IsTable()) return meta;
  lua::LTable* t = L->NewTable();
  L->Push(lua::LValue(t));
  L->RawSetField(t, "__call", lua::LValue(L->NewFunction(call)));
  L->RawSetField(cache, name, lua::LValue(t));
  // The cache now keeps the metatable reachable.
  L->Pop(1);
  return lua::LValue(t);
}

// __index of jov.match: upvalue 1 holds the matchers record, upvalue 2 the
// table of what was made at first use. Nothing is stored in jov.match.
int index(lua::LState* L) {
  const lua::LValue key = L->Get(2);
  if (!key.IsString()) {
    L->Push(lua::LNil);
    return 1;
  }
  const lua::LValue cached = upvalue(L, 2);
  if (!cached.IsTable()) L->raiseError(1, "jov: this function's state was replaced");
  lua::LTable* cache = cached.AsTable();
  const std::string_view k = key.AsString()->view();
  if (k == "under") {
    lua::LValue under = cache->RawGetString(L->NewString("under"));
    if (!under.IsFunction()) {
      // Passes on the same record userdata, so held finds the matchers in the new closure as well.
      under = lua::LValue(L->NewClosureOf(callUnder, {upvalue(L, 1)}));
      L->RawSetField(cache, "under", under);
    }
    L->Push(under);
    return 1;
  }
  // Any other string also gives a matcher instead of nil: an unlisted kind "foo" called with "a"
  // yields {match = "foo", args = {"a"}}.
  const bool options = k == "uuid" || k == "id" || k == "name" || k == "any";
  lua::LValue meta = options ? sharedMeta(L, cache, "options", callWithOptions)
                             : sharedMeta(L, cache, "unknown", callUnknown);
  // Fresh on each access, so a script that changes one matcher does not affect the next; only the
  // metatable is shared.
  lua::LTable* m = matcher(L, key);
  L->SetMetatable(lua::LValue(m), meta);
  return 1;
}

lua::LTable* newMatch(lua::LState* L, lualib::Runtime& rt) {
  lua::LTable* match = L->NewTable();
  L->Push(lua::LValue(match));
  lua::LTable* meta = L->NewTable();
  L->Push(lua::LValue(meta));
  lua::LTable* cache = L->NewTable();
  L->Push(lua::LValue(cache));
  lua::LUserData* record = holder(L, std::make_shared<matchers>(matchers{&rt}));
  L->Push(lua::LValue(record));
  L->RawSetField(meta, "__index", lua::LValue(L->NewClosureOf(index, {lua::LValue(record), lua::LValue(cache)})));
  L->SetMetatable(lua::LValue(match), lua::LValue(meta));
  // Drops the four values pushed above. The returned table is then no longer on the stack, so the
  // caller must push it before allocating.
  L->Pop(4);
  return match;
}

void install(lualib::Runtime& rt, std::shared_ptr<setter> s) {
  lua::LState* L = rt.State();
  const int top = L->GetTop();
  lua::LUserData* u = holder(L, std::move(s));
  L->Push(lua::LValue(u));
  lua::LFunction* fn = L->NewClosureOf(set, {lua::LValue(u)});
  L->Push(lua::LValue(fn));
  rt.Set("set", lua::LValue(fn));
  lua::LTable* match = newMatch(L, rt);
  L->Push(lua::LValue(match));
  rt.Set("match", lua::LValue(match));
  // Restores the caller's stack height, whatever was pushed here.
  L->SetTop(top);
}

// The checking variant. It keeps no installed flag, so it can go into several runtimes, each with
// its own setter; the registry must outlive them all.
class library final : public lualib::Library {
 public:
  explicit library(const settings::Registry* registry) : registry_(registry) {}
  base::Error Install(lualib::Runtime& rt) override {
    if (!registry_) return base::New("settingdecl: the checking library was made without a registry");
    install(rt, std::make_shared<setter>(setter{.rt = &rt, .registry = registry_}));
    return {};
  }

 private:
  const settings::Registry* registry_;
};

}  // namespace

base::Error Collector::Install(lualib::Runtime& rt) {
  // One collector serves one installation, since its builder gathers the settings of that run.
  if (installed_) return ErrAlreadyInstalled;
  installed_ = true;
  // The builder is shared, not moved, so what set records later is visible through Layer.
  install(rt, std::make_shared<setter>(setter{.rt = &rt, .refusal = refusal_, .builder = builder_}));
  return {};
}

// A refusing collector has no builder and yields an empty layer.
settings::Layer Collector::Layer() const { return builder_ ? builder_->Layer() : settings::Layer{}; }

std::shared_ptr<Collector> Collect(std::shared_ptr<settings::Builder> builder) {
  return std::make_shared<Collector>("", std::move(builder));
}

std::shared_ptr<Collector> Refuse(std::string message) { return std::make_shared<Collector>(std::move(message), nullptr); }

std::shared_ptr<lualib::Library> Library(const settings::Registry* registry) {
  // A null registry is logged here, but a library is still returned; its Install then fails with
  // an error.
  if (!registry) {
    base::Logger(base::LoggerOptions{}).Error("settingdecl: internal error: Library needs a registry");
  }
  return std::make_shared<library>(registry);
}

}  // namespace internal::script::settingdecl
