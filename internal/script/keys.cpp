// jov.bind and jov.unbind: while the file loads every call is recorded for
// the script's key-map layer and problems become diagnostics; afterwards
// only functions are bound, at once, and problems raise.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/format.h"
#include "internal/keymap/layer.h"
#include "internal/script/host.h"
#include "internal/script/keys.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"

namespace internal::script {

// The key ctrl+a with the rest b>c gives ctrl+a>b>c; an empty rest adds no trailing separator.
std::string sequenceString(const input::KeyBinding& key, const input::KeySequence& rest) {
  std::string out = key.String();
  if (!rest.empty()) {
    out += '>';
    out += rest.String();
  }
  return out;
}

// Equality is tested on the bindings, not on their texts, and a text is computed once per kept
// key, before sorting. For b, ctrl+a, b, a the result is a, b, ctrl+a; different bindings with the
// same text both stay, in the order given.
std::vector<input::KeyBinding> newKeyInterests(const std::vector<input::KeyBinding>& keys) {
  std::vector<std::pair<std::string, input::KeyBinding>> kept;
  for (const auto& k : keys) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.second == k; });
    if (!seen) kept.emplace_back(k.String(), k);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<input::KeyBinding> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(e.second);
  return out;
}

namespace {

std::string_view keysTypeName(const lua::LValue& v) { return lua::TypeName(v.Type()); }

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text counts as blank, since all_of holds on an empty range; that is how bindingTarget
// refuses an empty action name.
bool blankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isBlankByte);
}

// The key text of argument n: a string, or a number as Lua prints it.
std::optional<std::string> bindingKey(luaHost& h, lua::LState* L, std::string_view fname, int n) {
  lua::LValue v = lualib::OptValue(L, n);
  if (v.IsString() || v.IsNumber()) return v.String();
  // While the file loads this call returns after noting the problem, so the empty result must tell
  // the caller to stop.
  h.rejectArgument(L, std::string(fname) + ": expected a string, got " + std::string(keysTypeName(v)));
  return std::nullopt;
}

std::optional<luaBindingTarget> bindingTarget(luaHost& h, lua::LState* L, std::string_view fname, int n) {
  lua::LValue v = lualib::OptValue(L, n);
  if (v.IsFunction()) return luaBindingTarget{.fn = lua::Pinned(L->G, v)};
  if (v.IsString()) {
    std::string_view name = v.AsString()->view();
    // A blank name raises even while loading and ends the load, unlike a value of the wrong type,
    // which is turned down and lets the load go on.
    if (blankText(name)) L->raiseError(1, "action name is required");
    return luaBindingTarget{.action = std::string(name)};
  }
  h.rejectArgument(L,
                   std::string(fname) + ": expected an action name or function, got " + std::string(keysTypeName(v)));
  return std::nullopt;
}

// The arguments as JSON ("" for none), or nothing when rejected.
std::optional<std::string> bindingArgs(luaHost& h, lua::LState* L, int n) {
  lua::LValue v = lualib::OptValue(L, n);
  // An empty text means no arguments and differs from {}, the JSON of an empty table.
  if (v.IsNil()) return std::string();
  if (v.IsTable()) {
    auto text = luajson::FromLua(v);
    if (!text) L->raiseError(1, "binding arguments: " + text.error().message());
    return std::move(*text);
  }
  h.rejectArgument(L, "jov.bind: expected a table, got " + std::string(keysTypeName(v)));
  return std::nullopt;
}

// A problem with the key text: a diagnostic while loading, nothing after.
void keyTextProblem(luaHost& h, const base::Error& err) {
  if (!h.loaded) h.diagnose(h.callSite(), err.message());
}

// An empty mode means outside every mode; keys holds at least one key, which luaBind relies on
// when it reads keys[0].
struct parsedKeys {
  std::string mode;
  input::KeySequence keys;
};

std::optional<parsedKeys> splitAndParse(luaHost& h, const std::string& text, bool functionTarget,
                                        std::string_view fname, lua::LState* L) {
  auto split = keymap::SplitMode(text);
  if (!split) {
    keyTextProblem(h, split.error());
    return std::nullopt;
  }
  // This comes before the keys are parsed, so a function bound in a mode is refused for that
  // reason even if its key text is also wrong.
  if (functionTarget && !split->mode.empty()) {
    std::string message = std::string(fname) + ": " + base::Quote(text) +
                          " binds a function, but a binding in a mode can only bind an action by name, so define "
                          "one with jov.action and bind that";
    if (h.loaded) L->raiseError(1, message);
    // Pushed directly so that the diagnostic can carry the mode, which the call to h.diagnose in
    // keyTextProblem does not pass.
    h.diagnostics.push_back({.Severity = ::sdk::apitypes::DiagnosticSeverityError,
                             .Source = h.callSite().String(),
                             .Message = std::move(message),
                             .Mode = split->mode});
    return std::nullopt;
  }
  auto keys = input::ParseKeySequence(split->keys);
  if (!keys) {
    keyTextProblem(h, keys.error());
    return std::nullopt;
  }
  return parsedKeys{std::move(split->mode), std::move(*keys)};
}

// Returns no Lua values. The arguments are checked in order and the first bad one ends the call,
// so one call gives at most one problem; the helper that gives up has already dealt with reporting
// it.
int luaBind(lua::LState* L) {
  luaHost& h = *hostOf(L);
  auto text = bindingKey(h, L, "jov.bind", 1);
  if (!text) return 0;
  auto target = bindingTarget(h, L, "jov.bind", 2);
  if (!target) return 0;
  auto args = bindingArgs(h, L, 3);
  if (!args) return 0;
  // Placed after the argument checks and before parsing, so wrong types are reported first and an
  // action is refused whatever its key text.
  if (h.loaded && !target->isFunction()) {
    L->raiseError(1, "jov.bind: a binding to an action is read when the file loads and cannot be added while it runs");
  }
  auto parsed = splitAndParse(h, *text, target->isFunction(), "jov.bind", L);
  if (!parsed) return 0;
  const input::KeySequence& keys = parsed->keys;
  // Here the target is a function without a mode, since the checks above raised otherwise. The
  // arguments are dropped, and single keys and sequences go to separate registries; keySequences
  // fills in the binding from the last key.
  if (h.loaded) {
    if (keys.size() >= 2) {
      h.keySequences.add(keys, luaKeyBinding{.target = std::move(*target)});
    } else {
      h.keyBindings.add(keys[0], luaKeyBinding{.binding = keys[0], .target = std::move(*target)});
    }
    return 0;
  }
  // While loading, a sequence too sits in keyBindings under its first key: for ctrl+a>b the entry
  // holds ctrl+a and the record holds b, which luaUnbind compares later.
  input::KeySequence rest(keys.begin() + 1, keys.end());
  std::string mode = parsed->mode;
  int32_t index = h.recordBinding(std::move(*args), std::move(rest), mode);
  h.keyBindings.add(keys[0], luaKeyBinding{.binding = keys[0], .target = std::move(*target), .recordIndex = index});
  if (!mode.empty()) h.noteMode(mode);
  return 0;
}

int pushCount(lua::LState* L, int n) {
  L->Push(lua::LValue(static_cast<double>(n)));
  return 1;
}

int luaUnbind(lua::LState* L) {
  luaHost& h = *hostOf(L);
  lua::LValue first = lualib::OptValue(L, 1);
  if (first.IsTable()) return pushCount(L, h.unbindTable(L, first.AsTable()));
  auto text = bindingKey(h, L, "jov.unbind", 1);
  if (!text) return pushCount(L, 0);
  auto split = keymap::SplitMode(*text);
  if (!split) {
    keyTextProblem(h, split.error());
    return pushCount(L, 0);
  }
  auto keys = input::ParseKeySequence(split->keys);
  if (!keys) {
    keyTextProblem(h, keys.error());
    return pushCount(L, 0);
  }
  std::optional<luaBindingTarget> target;
  // An explicit nil counts as no target, so it removes bindings of either kind.
  if (L->GetTop() >= 2 && !L->Get(2).IsNil()) {
    target = bindingTarget(h, L, "jov.unbind", 2);
    if (!target) return pushCount(L, 0);
  }
  const input::KeyBinding& key = (*keys)[0];
  input::KeySequence rest(keys->begin() + 1, keys->end());
  // A removal is recorded for the layer even when no binding of this script matches; one aimed at
  // a function leaves no record.
  if (!target || !target->isFunction()) h.recordRemoval(key, rest, target ? target->action : "", split->mode);
  auto targetMatches = [&](const luaKeyBinding& b) { return !target || b.target.sameAs(*target); };
  if (h.loaded) {
    // After loading no function can be bound in a mode, so there is nothing to remove.
    if (!split->mode.empty()) return pushCount(L, 0);
    if (keys->size() >= 2) return pushCount(L, h.keySequences.remove(*keys, targetMatches));
  }
  int n = h.keyBindings.removeIf([&](const luaKeyRegistry<luaKeyBinding>::Entry& e) {
    if (!(e.Binding == key) || !targetMatches(e.Value)) return false;
    // Bindings added after loading have recordIndex 0, which names no record of theirs, so the
    // records must not be read here.
    if (h.loaded) return rest.empty() && split->mode.empty();
    // The entry has just the first key, so the record decides: unbinding ctrl+a leaves both
    // m/ctrl+a and ctrl+a>b in place.
    const bindRecord& r = h.bindRecords[static_cast<size_t>(e.Value.recordIndex)];
    return r.mode == split->mode && r.rest == rest;
  });
  return pushCount(L, n);
}

}  // namespace

// luaUnbind drops a binding's entry and leaves its record, so indexes handed out earlier still
// point at the right records.
int32_t luaHost::recordBinding(std::string args, input::KeySequence rest, std::string mode) {
  bindRecords.push_back({.args = std::move(args), .source = callSite(), .rest = std::move(rest), .mode = std::move(mode)});
  return static_cast<int32_t>(bindRecords.size() - 1);
}

void luaHost::recordRemoval(const input::KeyBinding& key, const input::KeySequence& rest, std::string action,
                            std::string mode) {
  if (loaded) return;
  removals.push_back(
      {.Key = key, .Rest = rest, .Action = std::move(action), .Source = callSite(), .Mode = std::move(mode)});
}

// Prepares the matcher first, so the next key press needs no rebuild unless bindings change in
// between. Keys may repeat here; newKeyInterests is what removes duplicates. Sequences are grouped
// under the text of the keys before the last.
scriptInterests luaHost::Interests() {
  keyBindings.prepare();
  scriptInterests out;
  out.Names = handlerNames();
  out.Keys.reserve(keyBindings.len());
  for (const auto& e : keyBindings.entries()) out.Keys.push_back(e.Binding);
  for (const auto& [prefix, registry] : keySequences.registries()) {
    auto& list = out.Sequences[prefix];
    for (const auto& e : registry.entries()) list.push_back(e.Binding);
  }
  return out;
}

void luaHost::installKeys() {
  lua::LValue jov = L->GetGlobal("jov");
  if (!jov.IsTable()) return;
  L->RawSetField(jov.AsTable(), "bind", lua::LValue(L->NewFunction(luaBind)));
  L->RawSetField(jov.AsTable(), "unbind", lua::LValue(L->NewFunction(luaUnbind)));
  installModes();
  installActions();
}

}  // namespace internal::script
