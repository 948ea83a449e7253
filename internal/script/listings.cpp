// What a loading script can look at and take back: jov.bindings lists its
// bindings as tables, jov.modes its modes, and jov.unbind given one of
// those tables (or { mode = name }) removes it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/format.h"
#include "internal/keymap/layer.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"

namespace internal::script {

namespace {

std::string_view listingTypeName(const lua::LValue& v) { return lua::TypeName(v.Type()); }

struct recordFilter {
  std::string mode;
  std::string key;
  std::string action;

  bool matches(const luaKeyBinding& b, const bindRecord& r) const {
    if (!mode.empty() && r.mode != mode) return false;
    if (!action.empty() && (b.target.isFunction() || b.target.action != action)) return false;
    if (!key.empty() && sequenceString(b.binding, r.rest) != key) return false;
    return true;
  }
};

base::Result<std::string> canonicalFilterKey(std::string_view text) {
  if (auto split = keymap::SplitMode(text); split && !split->mode.empty()) {
    return base::Unexpected(base::Errorf("field \"key\" {} names mode {}, which belongs in the field \"mode\"",
                                         base::Quote(text), base::Quote(split->mode)));
  }
  auto keys = input::ParseKeySequence(text);
  if (!keys) return base::Unexpected(keys.error());
  return sequenceString((*keys)[0], input::KeySequence(keys->begin() + 1, keys->end()));
}

base::Result<recordFilter> parseRecordFilter(lua::LTable* t) {
  recordFilter f;
  base::Error problem;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (problem) return;
    if (!k.IsString()) {
      problem = base::Errorf("field names must be strings, got {}", listingTypeName(k));
      return;
    }
    std::string_view name = k.AsString()->view();
    if (name != "key" && name != "mode" && name != "action") {
      problem = base::Errorf("unknown field {}", base::Quote(name));
      return;
    }
    if (!v.IsString()) {
      problem = base::Errorf("field {} must be a string, got {}", base::Quote(name), listingTypeName(v));
      return;
    }
    std::string_view text = v.AsString()->view();
    if (name == "key") {
      auto key = canonicalFilterKey(text);
      if (!key) {
        problem = key.error();
        return;
      }
      f.key = std::move(*key);
    } else if (name == "mode") {
      if (base::Error err = keymap::ValidateModeName(text)) {
        problem = err;
        return;
      }
      f.mode = std::string(text);
    } else {
      f.action = std::string(text);
    }
  });
  if (problem) return base::Unexpected(problem);
  return f;
}

int luaBindings(lua::LState* L) {
  luaHost& h = *hostOf(L);
  if (h.loaded) {
    L->raiseError(1, "jov.bindings: bindings are listed while the file loads and cannot be listed while it runs");
  }
  lua::LTable* out = L->NewTable();
  lua::Pinned keep(L->G, lua::LValue(out));
  lua::LValue arg = lualib::OptValue(L, 1);
  recordFilter filter;
  if (arg.IsTable()) {
    auto f = parseRecordFilter(arg.AsTable());
    if (!f) {
      h.rejectArgument(L, "jov.bindings: " + f.error().message());
      L->Push(lua::LValue(out));
      return 1;
    }
    filter = std::move(*f);
  } else if (!arg.IsNil()) {
    h.rejectArgument(L, "jov.bindings: expected a table, got " + std::string(listingTypeName(arg)));
    L->Push(lua::LValue(out));
    return 1;
  }
  int64_t n = 0;
  for (const auto& e : h.keyBindings.entries()) {
    const bindRecord& r = h.bindRecords[static_cast<size_t>(e.Value.recordIndex)];
    if (!filter.matches(e.Value, r)) continue;
    out->RawSetInt(++n, lua::LValue(h.recordTable(L, e.Value)));
  }
  L->Push(lua::LValue(out));
  return 1;
}

int luaModes(lua::LState* L) {
  luaHost& h = *hostOf(L);
  if (h.loaded) L->raiseError(1, "jov.modes: modes are listed while the file loads and cannot be listed while it runs");
  lua::LTable* out = L->NewTable();
  lua::Pinned keep(L->G, lua::LValue(out));
  int64_t n = 0;
  for (const std::string& name : h.modeOrder) {
    std::optional<keymap::Mode> found;
    for (const keymap::Mode& m : h.modes) {
      if (m.Name == name) found = m;
    }
    if (!found) {
      for (const auto& e : h.keyBindings.entries()) {
        const bindRecord& r = h.bindRecords[static_cast<size_t>(e.Value.recordIndex)];
        if (r.mode == name) {
          found = keymap::Mode{.Name = name, .Source = r.source};
          break;
        }
      }
    }
    if (!found) continue;
    lua::LTable* t = L->CreateTable(0, 3);
    out->RawSetInt(++n, lua::LValue(t));
    L->RawSetField(t, "name", lua::LValue(L->NewString(found->Name)));
    L->RawSetField(t, "exclusive", lua::LValue(found->Exclusive));
    L->RawSetField(t, "source", lua::LValue(L->NewString(found->Source.String())));
  }
  L->Push(lua::LValue(out));
  return 1;
}

constexpr std::string_view kModeRemovalShape = "expected { mode = name } or a binding from jov.bindings";

base::Result<std::string> parseModeRemoval(lua::LTable* t) {
  std::string name;
  base::Error problem;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (problem) return;
    if (!k.IsString()) {
      problem = base::Errorf("{}, but the table has a {} key", kModeRemovalShape, listingTypeName(k));
      return;
    }
    std::string_view field = k.AsString()->view();
    if (field != "mode") {
      problem = base::Errorf("{}, but the table has the field {}", kModeRemovalShape, base::Quote(field));
      return;
    }
    if (!v.IsString()) {
      problem = base::Errorf("field \"mode\" must be a string, got {}", listingTypeName(v));
      return;
    }
    name = std::string(v.AsString()->view());
  });
  if (problem) return base::Unexpected(problem);
  if (name.empty()) return base::Unexpected(base::New(std::string(kModeRemovalShape)));
  if (base::Error err = keymap::ValidateModeName(name)) return base::Unexpected(err);
  return name;
}

}  // namespace

lua::LTable* luaHost::recordTable(lua::LState* Ls, const luaKeyBinding& b) {
  const bindRecord& r = bindRecords[static_cast<size_t>(b.recordIndex)];
  lua::Pinned args(Ls->G, lua::LNil);
  if (!r.args.empty()) {
    auto v = luajson::ToLua(Ls, r.args);
    if (!v) Ls->raiseError(1, "jov.bindings: arguments: " + v.error().message());
    args = std::move(*v);
  }
  lua::LTable* t = Ls->CreateTable(0, 5);
  lua::Pinned keep(Ls->G, lua::LValue(t));
  Ls->RawSetField(t, "key", lua::LValue(Ls->NewString(sequenceString(b.binding, r.rest))));
  if (!r.mode.empty()) Ls->RawSetField(t, "mode", lua::LValue(Ls->NewString(r.mode)));
  if (b.target.isFunction()) {
    Ls->RawSetField(t, "fn", b.target.fn.get());
  } else {
    Ls->RawSetField(t, "action", lua::LValue(Ls->NewString(b.target.action)));
  }
  if (!args.get().IsNil()) Ls->RawSetField(t, "args", args.get());
  Ls->RawSetField(t, "source", lua::LValue(Ls->NewString(r.source.String())));
  recordTables.insert_or_assign(t, std::pair{lua::Pinned(Ls->G, lua::LValue(t)), b.recordIndex});
  return t;
}

int luaHost::unbindTable(lua::LState* Ls, lua::LTable* tbl) {
  if (loaded) {
    Ls->raiseError(1,
                   "jov.unbind: a mode or a binding from jov.bindings is removed while the file loads and cannot be "
                   "removed while it runs");
  }
  if (auto it = recordTables.find(tbl); it != recordTables.end()) {
    int32_t index = it->second.second;
    int n = keyBindings.removeIf(
        [&](const luaKeyRegistry<luaKeyBinding>::Entry& e) { return e.Value.recordIndex == index; });
    if (n == 0) rejectArgument(Ls, "jov.unbind: this binding from jov.bindings was already removed");
    return n;
  }
  auto name = parseModeRemoval(tbl);
  if (!name) {
    rejectArgument(Ls, "jov.unbind: " + name.error().message());
    return 0;
  }
  return unbindMode(*name);
}

int luaHost::unbindMode(const std::string& name) {
  removals.push_back({.Source = callSite(), .Mode = name});
  std::erase_if(modes, [&](const keymap::Mode& m) { return m.Name == name; });
  std::erase(modeOrder, name);
  modeOrdered.erase(name);
  return keyBindings.removeIf([&](const luaKeyRegistry<luaKeyBinding>::Entry& e) {
    return bindRecords[static_cast<size_t>(e.Value.recordIndex)].mode == name;
  });
}

void luaHost::installListings() {
  lua::LValue jov = L->GetGlobal("jov");
  if (!jov.IsTable()) return;
  L->RawSetField(jov.AsTable(), "bindings", lua::LValue(L->NewFunction(luaBindings)));
  L->RawSetField(jov.AsTable(), "modes", lua::LValue(L->NewFunction(luaModes)));
}

}  // namespace internal::script
