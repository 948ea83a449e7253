// Events reaching Lua: jov.on, the tables handlers get, and the dispatch
// that calls them under the dispatch's limit; the interest test callers run
// on their own tasks before queueing anything.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"

namespace internal::script {

namespace {

// ---------------------------------------------------------------- jov.on

int luaOn(lua::LState* L) {
  luaHost* h = hostOf(L);
  if (h->loaded) L->RaiseError("jov.on: handlers are registered while the script loads");
  std::string written(L->CheckString(1));
  lua::LFunction* fn = L->CheckFunction(2);
  auto name = parseEventName(written);
  if (!name) {
    h->rejectArgument(L, "jov.on: " + name.error().message());
    return 0;
  }
  h->handlers[*name].emplace_back(L->G, lua::LValue(fn));
  h->handlerEvents.push_back(std::move(written));
  return 0;
}

// ---------------------------------------------------------------- tables

struct eventValues {
  std::string sessionID;
  std::string blockID;
  ::sdk::block::input::KeyEvent key;
  bool hasKey = false;
  std::string keyBinding;
  std::string physicalKeyBinding;
  ::sdk::block::input::KeySequence prefix;
};

eventValues newEventValues(std::optional<::sdk::block::input::KeyEvent> key, const Event& ev,
                           const ::sdk::block::input::KeySequence& prefix) {
  eventValues v;
  if (!ev.SessionID.IsZero()) v.sessionID = ev.SessionID.String();
  if (!ev.BlockID.IsZero()) v.blockID = ev.BlockID.String();
  if (!key && (ev.HasInputKey || (ev.Source == "input" && ev.Type == "key"))) key = ev.InputKeyEvent();
  if (key) {
    v.key = *key;
    v.hasKey = true;
    v.keyBinding = key->LogicalKeyBinding().String();
    v.physicalKeyBinding = key->PhysicalKeyBinding().String();
    v.prefix = prefix;
  }
  return v;
}

int countStringKeys(const lua::LValue& v) {
  if (!v.IsTable()) return 0;
  int n = 0;
  v.AsTable()->ForEach([&](const lua::LValue& k, const lua::LValue&) { n += k.IsString(); });
  return n;
}

lua::LTable* eventContextTable(lua::LState* L, const eventValues& v) {
  lua::LTable* t = L->CreateTable(0, int(!v.sessionID.empty()) + int(!v.blockID.empty()));
  lua::Pinned keep(L->G, lua::LValue(t));
  if (!v.sessionID.empty()) L->RawSetField(t, "session_id", lua::LValue(L->NewString(v.sessionID)));
  if (!v.blockID.empty()) L->RawSetField(t, "block_id", lua::LValue(L->NewString(v.blockID)));
  return t;
}

int coreFieldCount(const eventValues& v) { return 2 + int(!v.sessionID.empty()) + int(!v.blockID.empty()); }

void setCoreEventFields(lua::LState* L, lua::LTable* t, const Event& ev, const eventValues& v) {
  L->RawSetField(t, "source", lua::LValue(L->NewString(ev.Source)));
  L->RawSetField(t, "type", lua::LValue(L->NewString(ev.Type)));
  if (!v.sessionID.empty()) L->RawSetField(t, "session_id", lua::LValue(L->NewString(v.sessionID)));
  if (!v.blockID.empty()) L->RawSetField(t, "block_id", lua::LValue(L->NewString(v.blockID)));
}

// Each string-keyed member of from where to has nothing yet.
void copyMissing(lua::LTable* to, const lua::LValue& from) {
  if (!from.IsTable()) return;
  from.AsTable()->ForEach([&](const lua::LValue& k, const lua::LValue& val) {
    if (k.IsString() && to->RawGet(k).IsNil()) to->RawSet(k, val);
  });
}

void setKeyPrefix(lua::LState* L, lua::LTable* t, const eventValues& v) {
  if (v.prefix.empty()) return;
  lua::LTable* p = L->CreateTable(static_cast<int>(v.prefix.size()), 0);
  L->RawSetField(t, "prefix", lua::LValue(p));
  int64_t i = 1;
  for (const auto& b : v.prefix) p->RawSetInt(i++, lua::LValue(L->NewString(b.String())));
}

void setKeyBindings(lua::LState* L, lua::LTable* t, const eventValues& v) {
  L->RawSetField(t, "keybinding", lua::LValue(L->NewString(v.keyBinding)));
  L->RawSetField(t, "physical_keybinding", lua::LValue(L->NewString(v.physicalKeyBinding)));
  setKeyPrefix(L, t, v);
}

base::Result<std::string_view> inputKeyActionName(::sdk::block::input::KeyAction a) {
  switch (static_cast<int64_t>(a)) {
    case 0: return std::string_view("press");
    case 1: return std::string_view("release");
    case 2: return std::string_view("repeat");
    default: return base::Unexpected(base::Errorf("unknown key action {}", static_cast<int64_t>(a)));
  }
}

base::Result<lua::Pinned> eventTable(lua::LState* L, const eventValues& v, const Event& ev) {
  using namespace ::sdk::block::input;
  if (ev.Payload.empty() && ev.HasInputKey && v.hasKey) {
    auto action = inputKeyActionName(v.key.Action);
    if (!action) return base::Unexpected(action.error());
    lua::Pinned t(L->G, lua::LValue(L->CreateTable(0, coreFieldCount(v) + 7 + 3 + int(!v.prefix.empty()))));
    lua::LTable* tt = t.get().AsTable();
    setCoreEventFields(L, tt, ev, v);
    lua::LTable* p = L->CreateTable(0, 7);
    L->RawSetField(tt, "payload", lua::LValue(p));
    auto both = [&](std::string_view name, const lua::LValue& val) {
      L->RawSetField(p, name, val);
      L->RawSetField(tt, name, val);
    };
    both("key", lua::LValue(L->NewString(String(v.key.Key))));
    both("mods", lua::LValue(L->NewString(String(v.key.Mods))));
    both("consumed_mods", lua::LValue(L->NewString(String(v.key.ConsumedMods))));
    both("text", lua::LValue(L->NewString(v.key.Text)));
    both("unshifted_codepoint", lua::LValue(static_cast<double>(v.key.UnshiftedCodepoint)));
    both("composing", lua::LValue(v.key.Composing));
    both("action", lua::LValue(L->NewString(*action)));
    setKeyBindings(L, tt, v);
    return t;
  }
  lua::Pinned payload(L->G, lua::LNil);
  if (!ev.Payload.empty()) {
    auto converted = luajson::ToLua(L, ev.Payload);
    if (!converted) return base::Unexpected(converted.error());
    payload = std::move(*converted);
  }
  const lua::LValue& pv = payload.get();
  if (ev.Source == "session" && ev.Type == "block_event") {
    lua::LValue own = pv.IsTable() ? pv.AsTable()->RawGet(lua::LValue(L->NewString("payload"))) : lua::LNil;
    lua::Pinned keepOwn(L->G, own);
    lua::Pinned t(L->G, lua::LValue(L->CreateTable(
                            0, coreFieldCount(v) + 1 + countStringKeys(pv) + countStringKeys(own))));
    lua::LTable* tt = t.get().AsTable();
    setCoreEventFields(L, tt, ev, v);
    if (!pv.IsTable()) {
      if (!pv.IsNil()) L->RawSetField(tt, "payload", pv);
      return t;
    }
    pv.AsTable()->ForEach([&](const lua::LValue& k, const lua::LValue& val) {
      if (k.IsString() && k.AsString()->view() != "payload" && tt->RawGet(k).IsNil()) tt->RawSet(k, val);
    });
    if (!own.IsNil()) L->RawSetField(tt, "payload", own);
    copyMissing(tt, own);
    return t;
  }
  lua::Pinned t(L->G, lua::LValue(L->CreateTable(0, coreFieldCount(v) + 1 + countStringKeys(pv) +
                                                        (v.hasKey ? 2 + int(!v.prefix.empty()) : 0))));
  lua::LTable* tt = t.get().AsTable();
  setCoreEventFields(L, tt, ev, v);
  if (!pv.IsNil()) L->RawSetField(tt, "payload", pv);
  copyMissing(tt, pv);
  if (v.hasKey) setKeyBindings(L, tt, v);
  return t;
}

// A failed call of Lua code: the Lua error with the host error raised in it;
// a native fault inside the call reads as a panic.
base::Error callFailure(luaHost& h, const lua::ApiError& e) {
  if (e.Type == lua::ApiErrorType::ApiNativeError) return base::Errorf("script panic: {}", e.ObjectText);
  base::Error err = restoreRaised(luaRunError(e), h.raised);
  h.raised = {};
  return err;
}

base::Error callHandler(luaHost& h, const eventValues& v, const Event& ev, const lua::Pinned& fn) {
  lua::LState* L = h.L.get();
  lua::Pinned ctxTable(L->G, lua::LValue(eventContextTable(L, v)));
  auto evTable = eventTable(L, v, ev);
  if (!evTable) return evTable.error();
  L->Push(fn.get());
  L->Push(ctxTable.get());
  L->Push(evTable->get());
  auto e = L->PCall(2, 0, nullptr, false);
  return e ? callFailure(h, *e) : base::Error();
}

// Calls one function bound to the key; true when it took the key.
std::pair<bool, base::Error> callKeyBinding(luaHost& h, activeDispatch& d, const eventValues& v, const Event& ev,
                                            const luaKeyBinding& b) {
  lua::LState* L = h.L.get();
  lua::Pinned ctxTable(L->G, lua::LValue(eventContextTable(L, v)));
  auto evTable = eventTable(L, v, ev);
  if (!evTable) return {true, evTable.error()};
  int top = L->GetTop();
  L->Push(b.target.fn.get());
  L->Push(ctxTable.get());
  L->Push(evTable->get());
  if (auto e = L->PCall(2, 1, nullptr, false)) {
    L->SetTop(top);
    return {true, callFailure(h, *e)};
  }
  lua::LValue r = L->Get(-1);
  L->SetTop(top);
  if (r.Type() == lua::LValueType::Bool && r.AsBoolRaw()) {
    d.settle(true);
    return {true, {}};
  }
  return {false, {}};
}

// The functions bound to the key, newest first, until one takes it or fails.
// The matches are copied first: a function may bind or unbind keys.
base::Error callMatchingKeyBindings(luaHost& h, activeDispatch& d, const eventValues& v, const Event& ev,
                                    luaKeyRegistry<luaKeyBinding>& registry, const ::sdk::block::input::KeyEvent& key) {
  std::vector<luaKeyBinding> matches = registry.appendPressMatches({}, key);
  for (const luaKeyBinding& b : matches) {
    if (!b.target.isFunction()) continue;
    auto [stop, err] = callKeyBinding(h, d, v, ev, b);
    if (stop) return err;
  }
  return {};
}

// ---------------------------------------------------------------- jov.wait

// Whether the filter accepts the two tables; a function filter runs
// unprotected, so its error ends jov.wait.
bool matchWaitFilter(lua::LState* L, const lua::LValue& filter, lua::LTable* ev, lua::LTable* ctxTable) {
  if (filter.IsNil()) return true;
  if (filter.IsFunction()) {
    L->Push(filter);
    L->Push(lua::LValue(ev));
    L->Push(lua::LValue(ctxTable));
    L->Call(2, 1);
    lua::LValue r = L->Get(-1);
    L->Pop(1);
    return r.Truth();
  }
  bool ok = true;
  filter.AsTable()->ForEach([&](const lua::LValue& k, const lua::LValue& want) {
    if (!ok) return;
    if (L->RawEqualValues(ev->RawGet(k), want)) return;
    if (k.IsString() && (k.AsString()->view() == "session_id" || k.AsString()->view() == "block_id") &&
        L->RawEqualValues(ctxTable->RawGet(k), want)) {
      return;
    }
    ok = false;
  });
  return ok;
}

int luaWait(lua::LState* L) {
  luaHost* h = hostOf(L);
  lua::LValue nameArg = lualib::OptValue(L, 1);
  if (!nameArg.IsString()) {
    L->RaiseError("jov.wait: name must be a string, got {}", lua::TypeName(nameArg.Type()));
  }
  auto name = parseEventName(nameArg.AsString()->view());
  if (!name) L->RaiseError("jov.wait: {}", name.error().message());
  lua::LValue filter = lualib::OptValue(L, 2);
  lua::LValue timeout = lualib::OptValue(L, 3);
  if (filter.IsNumber()) {
    if (!timeout.IsNil()) L->RaiseError("jov.wait: filter must be a table or a function, got number");
    timeout = filter;
    filter = lua::LNil;
  }
  if (!filter.IsNil() && !filter.IsFunction() && !filter.IsTable()) {
    L->RaiseError("jov.wait: filter must be a table or a function, got {}", lua::TypeName(filter.Type()));
  }
  lua::Pinned keepFilter(L->G, filter);
  std::chrono::nanoseconds limit = lualib::kMaxDuration;
  if (!timeout.IsNil()) limit = lualib::CheckSeconds(L, "jov.wait", "timeout", timeout).first;
  base::Context running = L->Context();
  if (running.IsDone()) lualib::RaiseContextError(L, running.Err());
  if (limit.count() == 0) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString("timeout")));
    return 2;
  }
  base::Context waiting = running;
  std::optional<base::CancelFunc> release;
  if (limit != lualib::kMaxDuration) {
    auto [c, cancel] = base::WithTimeout(running, limit);
    waiting = c;
    release = cancel;
  }
  struct releaser {
    std::optional<base::CancelFunc>& r;
    ~releaser() {
      if (r) (*r)();
    }
  } releaseOnExit{release};
  while (!waiting.IsDone()) {
    auto ev = h->hooks.wait(waiting);
    if (!ev) {
      if (waiting.IsDone()) break;
      h->raise(L, base::Errorf("jov.wait: {}", ev.error()));
    }
    std::vector<std::string> names = matchingNames(*ev);
    if (std::find(names.begin(), names.end(), *name) == names.end()) continue;
    auto tables = eventTables(L, *ev);
    if (!tables) h->raise(L, base::Errorf("jov.wait: {}", tables.error()));
    lua::LTable* ctxTable = tables->first.get().AsTable();
    lua::LTable* evTable = tables->second.get().AsTable();
    if (!matchWaitFilter(L, keepFilter.get(), evTable, ctxTable)) continue;
    L->Push(lua::LValue(evTable));
    L->Push(lua::LValue(ctxTable));
    return 2;
  }
  if (running.IsDone()) lualib::RaiseContextError(L, running.Err());
  L->Push(lua::LNil);
  L->Push(lua::LValue(L->NewString("timeout")));
  return 2;
}

}  // namespace

bool Interest::Matches(const Event& event) const { return host != nullptr && host->hasHandlerFor(event); }

void luaHost::installBlocking() {
  if (hooks.interest) hooks.interest->host = this;
  if (!hooks.wait) return;
  lua::LValue jov = L->GetGlobal("jov");
  if (jov.IsTable()) L->RawSetField(jov.AsTable(), "wait", lua::LValue(L->NewFunction(luaWait)));
}

base::Result<std::pair<lua::Pinned, lua::Pinned>> eventTables(lua::LState* L, const Event& ev) {
  eventValues v = newEventValues(std::nullopt, ev, {});
  lua::Pinned ctxTable(L->G, lua::LValue(eventContextTable(L, v)));
  auto t = eventTable(L, v, ev);
  if (!t) return base::Unexpected(t.error());
  return std::pair{std::move(ctxTable), std::move(*t)};
}

void luaHost::installEvents() {
  lua::LValue jov = L->GetGlobal("jov");
  if (jov.IsTable()) L->RawSetField(jov.AsTable(), "on", lua::LValue(L->NewFunction(luaOn)));
}

bool luaHost::hasHandlerFor(const Event& event) const {
  for (const std::string& name : matchingNames(event)) {
    if (handlers.contains(name)) return true;
  }
  return false;
}

std::vector<std::string> luaHost::handlerNames() const {
  std::vector<std::string> out;
  out.reserve(handlers.size());
  for (const auto& [name, list] : handlers) out.push_back(name);
  return out;
}

void luaHost::Dispatch(const base::Context& ctx, const Event& event, const ::sdk::block::input::KeySequence& prefix,
                       base::Chan<bool> handled, base::Chan<base::Error> done, executionContext* execution) {
  // 1. The handler lists, most specific name first.
  std::vector<const std::vector<lua::Pinned>*> lists;
  for (const std::string& name : matchingNames(event)) {
    auto it = handlers.find(name);
    if (it != handlers.end()) lists.push_back(&it->second);
  }
  // 2-4. The key press and the registry it is looked up in.
  std::optional<::sdk::block::input::KeyEvent> key;
  if (keyBindings.len() > 0 || !keySequences.empty()) key = event.InputKeyEvent();
  const std::string prefixText = prefix.empty() ? std::string() : prefix.String();
  auto registryFor = [&]() -> luaKeyRegistry<luaKeyBinding>* {
    return prefixText.empty() ? &keyBindings : keySequences.find(prefixText);
  };
  luaKeyRegistry<luaKeyBinding>* registry = key ? registryFor() : nullptr;
  bool keyMatches = registry != nullptr && registry->hasMatch(*key);
  activeDispatch d{.ctx = ctx, .event = event, .handled = handled, .done = done};
  // The execution's release takes the locks the caller's next dispatch
  // takes to make its own; done first, the two contend.
  auto answer = [&](const base::Error& err) {
    d.settle(false);
    if (execution) execution->close();
    d.finish(err);
  };
  // 5. Nothing answers: no Lua, no tables.
  if (lists.empty() && !keyMatches) {
    answer({});
    return;
  }
  std::function<void()> restore = beginActiveDispatch(d);
  // A fault of host code while the body runs (an allocation past the
  // budget outside a protected call, say) fails this dispatch only; the run
  // is still unbound from ctx on the way out.
  base::Error result = runWithContext(ctx, [&]() -> base::Error {
    try {
      eventValues values = newEventValues(key, event, prefix);
      std::vector<base::Error> failures;
      auto joined = [&] {
        if (failures.size() == 1) return failures.front();
        return base::Join(std::span<const base::Error>(failures));
      };
      for (const auto* list : lists) {
        for (const lua::Pinned& fn : *list) {
          base::Error err = callHandler(*this, values, event, fn);
          if (!err) continue;
          if (stopped) {
            failures.push_back(ErrScriptStopped);
            return joined();
          }
          failures.push_back(std::move(err));
          if (ctx.IsDone() || rootCtx.IsDone()) return joined();
        }
      }
      // Looked up again: a handler may have unbound the prefix's last key.
      registry = keyMatches ? registryFor() : nullptr;
      if (registry) {
        if (base::Error err = callMatchingKeyBindings(*this, d, values, event, *registry, *key)) {
          failures.push_back(stopped ? base::Error(ErrScriptStopped) : std::move(err));
        }
      }
      return joined();
    } catch (const std::exception& e) {
      return base::Errorf("script panic: {}", e.what());
    }
  });
  restore();
  answer(result);
}

// ---------------------------------------------------------------- interests

std::shared_ptr<const interestMatcher> newInterestMatcher(scriptInterests interests) {
  auto m = std::make_shared<interestMatcher>();
  m->keySequences = std::move(interests.Sequences);
  if (interests.Keys.size() > 8) {
    m->keyBindingSet = ::sdk::block::input::NewKeyBindingSet(interests.Keys);
  } else {
    m->keyBindings = std::move(interests.Keys);
  }
  for (const std::string& name : interests.Names) {
    m->names.insert(name);
    if (name == "block_event") {
      m->allBlockEvents = true;
      continue;
    }
    // Filed under every split at an inner dot: a.b.c under a (b.c) and a.b (c).
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '.') m->blockByCreator[name.substr(0, i)].insert(name.substr(i + 1));
    }
  }
  return m;
}

bool interestMatcher::interestedInSequence(const ::sdk::block::input::KeySequence& prefix, const Event& ev) const {
  if (ev.Source != "input" || ev.Type != "key" || keySequences.empty()) return false;
  auto it = keySequences.find(prefix.String());
  if (it == keySequences.end()) return false;
  auto key = ev.InputKeyEvent();
  if (!key) return false;
  for (const auto& b : it->second) {
    if (b.MatchPress(*key)) return true;
  }
  return false;
}

bool interestMatcher::Interested(const Event& ev) const {
  using namespace std::string_view_literals;
  if (ev.Source == "input"sv) {
    if (ev.Type != "key"sv || (keyBindings.empty() && keyBindingSet.Len() == 0)) return false;
    // Every key press is asked about: the carried key is read in place.
    std::optional<::sdk::block::input::KeyEvent> decoded;
    const ::sdk::block::input::KeyEvent* key = &ev.InputKey;
    if (!ev.HasInputKey) {
      decoded = ev.InputKeyEvent();
      if (!decoded) return false;
      key = &*decoded;
    }
    if (keyBindingSet.Len() > 0) return keyBindingSet.MatchPress(*key);
    for (const auto& b : keyBindings) {
      if (b.MatchPress(*key)) return true;
    }
    return false;
  }
  if (ev.Source == "server") return names.contains(ev.Type);
  if (ev.Source == "session") {
    if (ev.Type != "block_event") return names.contains(ev.Type);
    if (allBlockEvents) return true;
    if (blockByCreator.empty()) return false;
    auto [creator, name] = ev.BlockEvent();
    if (creator.empty() || name.empty()) return false;
    auto it = blockByCreator.find(creator);
    return it != blockByCreator.end() && it->second.contains(name);
  }
  return false;
}

}  // namespace internal::script
