// Modes and the end of loading: jov.mode, and the layer a finished load
// hands its owner.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text/format.h"
#include "internal/keymap/layer.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"

namespace internal::script {

namespace {

std::string unsupportedWarning(std::string_view function, std::string_view what, std::string_view name) {
  return std::string(function) + ": " + std::string(what) + " " + base::Quote(name) +
         " is not supported by this version of Jov and was ignored";
}

// Holds what the second argument of jov.mode says. Option names the code does not know are
// collected here instead of failing the call, and luaMode turns each one into a warning.
struct modeOptions {
  bool exclusive = false;
  std::vector<std::string> unsupported;
};

// Every entry is visited; the first problem is kept and the rest passed over.
base::Result<modeOptions> readModeOptions(lua::LTable* t) {
  modeOptions out;
  base::Error problem;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (problem) return;
    if (!k.IsString()) {
      problem = base::Errorf("option names must be strings, got {}", lua::TypeName(k.Type()));
      return;
    }
    std::string_view name = k.AsString()->view();
    if (name == "exclusive") {
      if (v.Type() != lua::LValueType::Bool) {
        problem = base::Errorf("option {} must be a boolean, got {}", base::Quote(name), lua::TypeName(v.Type()));
        return;
      }
      out.exclusive = v.AsBoolRaw();
      return;
    }
    out.unsupported.emplace_back(name);
  });
  if (problem) return base::Unexpected(problem);
  // ForEach follows the table's own order, which Lua leaves unspecified. Sorting makes the
  // warnings repeatable: {zeta = 1, alpha = 2} warns about alpha first, then zeta.
  std::sort(out.unsupported.begin(), out.unsupported.end());
  return out;
}

// Checks both arguments completely before the first warning or declareMode, and returns after each
// rejection, so a rejected call leaves no half-declared mode. A missing or nil second argument
// keeps the defaults, with exclusive false.
int luaMode(lua::LState* L) {
  luaHost& h = *hostOf(L);
  if (h.loaded) L->raiseError(1, "jov.mode: a mode is declared when the file loads and cannot be declared while it runs");
  lua::LValue name = lualib::OptValue(L, 1);
  if (!name.IsString()) {
    h.rejectArgument(L, "jov.mode: expected a string, got " + std::string(lua::TypeName(name.Type())));
    return 0;
  }
  std::string mode(name.AsString()->view());
  if (base::Error err = keymap::ValidateModeName(mode)) {
    h.rejectArgument(L, "jov.mode: " + err.message());
    return 0;
  }
  // Taken once, so the warnings about options and the declaration itself point to the same place
  // in the script.
  overlay::Source site = h.callSite();
  lua::LValue options = lualib::OptValue(L, 2);
  modeOptions opts;
  if (options.IsTable()) {
    auto read = readModeOptions(options.AsTable());
    if (!read) {
      h.rejectArgument(L, "jov.mode: " + read.error().message());
      return 0;
    }
    opts = std::move(*read);
  } else if (!options.IsNil()) {
    h.rejectArgument(L, "jov.mode: expected a table, got " + std::string(lua::TypeName(options.Type())));
    return 0;
  }
  for (const std::string& option : opts.unsupported) h.warn(site, unsupportedWarning("jov.mode", "option", option));
  h.declareMode(mode, opts.exclusive, site);
  return 0;
}

}  // namespace

// Keeps names in order of first mention. The set's insert reports whether the name is new, so
// noting a, b, a leaves modeOrder as a, b.
void luaHost::noteMode(const std::string& name) {
  if (modeOrdered.insert(name).second) modeOrder.push_back(name);
}

// Keeps one entry per name. A repeated declaration updates the entry in place: declaring a as
// exclusive, then b, then a without options leaves the order a, b with a no longer exclusive.
void luaHost::declareMode(const std::string& name, bool exclusive, const overlay::Source& source) {
  for (keymap::Mode& m : modes) {
    if (m.Name != name) continue;
    // Must be read before m.Source is overwritten below, because the warning names the place of
    // the previous declaration.
    std::string earlier = m.Source.IsZero() ? std::string() : " at " + m.Source.String();
    if (!loaded) {
      diagnostics.push_back({.Severity = ::sdk::apitypes::DiagnosticSeverityWarning,
                             .Source = source.String(),
                             .Message = "mode " + base::Quote(name) + " is already declared" + earlier +
                                        ", so this declaration replaces its options",
                             .Mode = name});
    }
    m.Exclusive = exclusive;
    m.Source = source;
    return;
  }
  modes.push_back({.Name = name, .Exclusive = exclusive, .Source = source});
  noteMode(name);
}

// Turns the bindings collected while loading into the layer, then strips the host down to what
// dispatch needs. The layer has to be built first: each registry entry holds a recordIndex into
// bindRecords, which step 6 clears.
keymap::Layer luaHost::finishLoading() {
  using Entry = luaKeyRegistry<luaKeyBinding>::Entry;
  const std::vector<Entry>& entries = keyBindings.entries();
  auto restOf = [&](const Entry& e) -> const input::KeySequence& {
    return bindRecords[static_cast<size_t>(e.Value.recordIndex)].rest;
  };
  // 1. The last function binding of each key text.
  std::map<std::string, size_t, std::less<>> lastFunction;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Plain assignment lets the later index win. If entries 0 and 3 bind functions to the same key
    // text, the map holds 3 and the layer loop skips entry 0.
    if (entries[i].Value.target.isFunction()) lastFunction[sequenceString(entries[i].Binding, restOf(entries[i]))] = i;
  }
  // 2-3. The layer.
  keymap::Layer layer;
  layer.Removals = removals;
  layer.Diagnostics = diagnostics;
  layer.Modes = modes;
  layer.Entries.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const bindRecord& r = bindRecords[static_cast<size_t>(e.Value.recordIndex)];
    if (e.Value.target.isFunction()) {
      auto it = lastFunction.find(sequenceString(e.Binding, r.rest));
      if (it == lastFunction.end() || it->second != i) continue;
      layer.Entries.push_back({.Key = e.Binding, .Rest = r.rest, .Script = true, .Source = r.source});
      continue;
    }
    // Bindings to named actions are not reduced to the last one per key: all of them reach the
    // layer in registration order, with their mode and arguments.
    layer.Entries.push_back({.Key = e.Binding,
                             .Rest = r.rest,
                             .Action = e.Value.target.action,
                             .Args = base::json::Raw{r.args},
                             .Source = r.source,
                             .Mode = r.mode});
  }
  // 4. Function sequences move to the prefix registries.
  for (const Entry& e : entries) {
    const input::KeySequence& rest = restOf(e);
    if (!e.Value.target.isFunction() || rest.empty()) continue;
    input::KeySequence seq;
    seq.reserve(rest.size() + 1);
    // The registry entry holds just the first key, and the record holds the others. An entry for a
    // with the rest b, c is added as the sequence a, b, c.
    seq.push_back(e.Binding);
    seq.insert(seq.end(), rest.begin(), rest.end());
    keySequences.add(seq, luaKeyBinding{.target = e.Value.target});
  }
  // 5. The main registry keeps the single keys bound to functions.
  keyBindings.removeIf([&](const Entry& e) { return !e.Value.target.isFunction() || !restOf(e).empty(); });
  // 6. Records go; loading is over.
  bindRecords.clear();
  bindRecords.shrink_to_fit();
  modeOrder.clear();
  modeOrdered.clear();
  recordTables.clear();
  // From here on jov.mode raises an error, and declareMode replaces options without adding a
  // diagnostic.
  loaded = true;
  return layer;
}

void luaHost::installModes() {
  lua::LValue jov = L->GetGlobal("jov");
  if (!jov.IsTable()) return;
  L->RawSetField(jov.AsTable(), "mode", lua::LValue(L->NewFunction(luaMode)));
  installListings();
}

}  // namespace internal::script
