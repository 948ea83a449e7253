// The server's API as scripts see it: a table per namespace whose functions
// are made on first look-up from the method descriptors, jov.block.call and
// jov.call; and the choice of server behind every call (jov.server,
// jov.servers, a standalone run's resolver).
#include <string>
#include <string_view>
#include <utility>

#include "base/text/format.h"
#include "internal/script/host.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"
#include "sdk/apiclient/invoke.h"

namespace internal::script {

namespace {

constexpr std::string_view kLoadingServer =
    "jov.server cannot be used while the file loads: it chooses the server for an API call, and API calls run from "
    "actions and key handlers after the file has loaded";

lua::LValue upvalue(lua::LState* L, int n) { return L->Get(lua::LState::GlobalsPseudoIndex - n); }

std::string_view upText(lua::LState* L, int n) {
  lua::LValue v = upvalue(L, n);
  return v.IsString() ? v.AsString()->view() : std::string_view();
}

targetKind upKind(lua::LState* L, int n) {
  lua::LValue v = upvalue(L, n);
  return v.Type() == lua::LValueType::Number && v.AsNumberRaw() == 1 ? targetKind::named : targetKind::byDefault;
}

lua::LValue kindValue(targetKind k) { return lua::LValue(static_cast<double>(static_cast<int>(k))); }

lua::LValue text(lua::LState* L, std::string_view s) { return lua::LValue(L->NewString(s)); }

// jov.<ns>.<key>([args]); upvalues: kind, name, call name, method.
int luaNamespaceCall(lua::LState* L) {
  luaHost* h = hostOf(L);
  resolvedTarget target = h->resolveTarget(L, upKind(L, 1), upText(L, 2));
  lua::LValue args = h->apiArgs(L, L->Get(1), target.isDefault);
  lua::Pinned keep(L->G, args);
  return h->callAPI(L, target, upText(L, 3), upText(L, 4), args);
}

// __index of a namespace table; upvalues: namespace, kind, name.
int luaNamespaceIndex(lua::LState* L) {
  lua::LValue t = L->Get(1);
  lua::LValue key = L->Get(2);
  if (!t.IsTable() || !key.IsString()) {
    L->Push(lua::LNil);
    return 1;
  }
  luaHost* h = hostOf(L);
  std::string ns(upText(L, 1));
  auto api = h->apis.find(ns);
  if (api == h->apis.end() || !api->second) {
    L->Push(lua::LNil);
    return 1;
  }
  std::string k(key.AsString()->view());
  std::string method = apiMethodName(ns, api->second->Methods, k);
  if (method.empty()) {
    L->Push(lua::LNil);
    return 1;
  }
  lua::LFunction* fn =
      L->NewClosureOf(luaNamespaceCall, {upvalue(L, 2), upvalue(L, 3), text(L, "jov." + ns + "." + k), text(L, method)});
  lua::LValue fv(fn);
  L->Push(fv);
  L->RawSet(t.AsTable(), key, fv);
  return 1;
}

// jov.block.call(creator, method [, params]); upvalues: kind, name.
int luaBlockCall(lua::LState* L) {
  std::string creator(L->CheckString(1));
  std::string method(L->CheckString(2));
  luaHost* h = hostOf(L);
  resolvedTarget target = h->resolveTarget(L, upKind(L, 1), upText(L, 2));
  lua::LTable* out = h->blockMethodArgs(L, L->Get(3), target.isDefault);
  lua::Pinned keep(L->G, lua::LValue(out));
  return h->callAPI(L, target, "jov.block.call", creator + "." + method, keep.get());
}

// jov.call(method [, args]); upvalues: kind, name.
int luaCall(lua::LState* L) {
  std::string method(L->CheckString(1));
  luaHost* h = hostOf(L);
  resolvedTarget target = h->resolveTarget(L, upKind(L, 1), upText(L, 2));
  return h->callAPI(L, target, "jov.call", method, L->Get(2));
}

invocation* currentInvocation(const luaHost& h) { return h.active ? h.active->inv : nullptr; }

// jov.server(name)
int luaServer(lua::LState* L) {
  std::string name(L->CheckString(1));
  luaHost* h = hostOf(L);
  if (!h->loaded && !h->hooks.run) L->raiseError(1, kLoadingServer);
  if (h->hooks.runServers) {
    L->Push(lua::LValue(h->luaRunServer(L, *h->hooks.runServers, name)));
    return 1;
  }
  if (invocation* inv = currentInvocation(*h)) {
    for (const ActionServer& s : inv->servers) {
      if (s.Name != name) continue;
      auto it = inv->serverTables.find(name);
      if (it == inv->serverTables.end()) {
        lua::LTable* t = h->newHelpers(targetKind::named, name);
        it = inv->serverTables.emplace(name, lua::Pinned(L->G, lua::LValue(t))).first;
      }
      L->Push(it->second.get());
      return 1;
    }
  }
  L->RaiseError("jov.server: no server named {}: the request being handled did not list one", base::Quote(name));
}

// jov.servers()
int luaServers(lua::LState* L) {
  luaHost* h = hostOf(L);
  std::vector<std::string> names;
  if (runServers* rs = h->hooks.runServers.get()) {
    if (!rs->listed) {
      auto r = rs->resolver->ServerNames(h->callContext());
      if (!r) h->raise(L, base::Errorf("jov.servers: {}", r.error()));
      rs->names = std::move(*r);
      rs->listed = true;
    }
    names = rs->names;
  } else if (invocation* inv = currentInvocation(*h)) {
    for (const ActionServer& s : inv->servers) names.push_back(s.Name);
  }
  lua::LTable* t = L->CreateTable(static_cast<int>(names.size()), 0);
  L->Push(lua::LValue(t));
  int64_t i = 1;
  for (const std::string& n : names) t->RawSetInt(i++, text(L, n));
  return 1;
}

}  // namespace

std::string apiMethodName(std::string_view ns, const std::map<std::string, ::sdk::block::api::MethodDescriptor>& methods,
                          std::string_view key) {
  std::string full = std::string(ns) + "." + std::string(key);
  if (methods.contains(full)) return full;
  std::string shortName(key);
  if (methods.contains(shortName)) return shortName;
  return {};
}

void luaHost::installAPIs(lua::LTable* table, targetKind kind, std::string_view name) {
  lua::LState* Ls = L.get();
  for (const auto& [ns, d] : apis) {
    if (ns.empty() || !d || d->Methods.empty()) continue;
    lua::Pinned t(Ls->G, lua::LValue(Ls->NewTable()));
    lua::Pinned mt(Ls->G, lua::LValue(Ls->CreateTable(0, 1)));
    Ls->RawSetField(mt.get().AsTable(), "__index",
                    lua::LValue(Ls->NewClosureOf(luaNamespaceIndex, {text(Ls, ns), kindValue(kind), text(Ls, name)})));
    Ls->SetMetatable(t.get(), mt.get());
    Ls->RawSetField(table, ns, t.get());
  }
}

void luaHost::installBlockAPI(lua::LTable* table, targetKind kind, std::string_view name) {
  lua::LState* Ls = L.get();
  lua::Pinned block(Ls->G, lua::LValue(Ls->CreateTable(0, 1)));
  Ls->RawSetField(block.get().AsTable(), "call",
                  lua::LValue(Ls->NewClosureOf(luaBlockCall, {kindValue(kind), text(Ls, name)})));
  Ls->RawSetField(table, "block", block.get());
}

void luaHost::installHelpers(lua::LTable* table, targetKind kind, std::string_view name) {
  installAPIs(table, kind, name);
  installBlockAPI(table, kind, name);
  lua::LState* Ls = L.get();
  Ls->RawSetField(table, "call", lua::LValue(Ls->NewClosureOf(luaCall, {kindValue(kind), text(Ls, name)})));
}

void luaHost::installServerFunctions(lua::LTable* table) {
  lua::LState* Ls = L.get();
  Ls->RawSetField(table, "server", lua::LValue(Ls->NewFunction(luaServer)));
  Ls->RawSetField(table, "servers", lua::LValue(Ls->NewFunction(luaServers)));
}

lua::LTable* luaHost::newHelpers(targetKind kind, std::string_view name) {
  lua::LState* Ls = L.get();
  lua::Pinned t(Ls->G, lua::LValue(Ls->NewTable()));
  installHelpers(t.get().AsTable(), kind, name);
  return t.get().AsTable();
}

base::Context luaHost::callContext() {
  if (active && active->ctx.node()) return active->ctx;
  return L->Context();
}

lua::LTable* luaHost::luaRunServer(lua::LState* Ls, runServers& rs, std::string_view name) {
  if (auto it = rs.helpers.find(name); it != rs.helpers.end()) return it->second.get().AsTable();
  auto id = rs.resolver->ResolveServer(callContext(), name);
  if (!id) raise(Ls, base::Errorf("jov.server: {}", id.error()));
  rs.servers.push_back(ActionServer{.Name = std::string(name), .ID = std::move(*id)});
  lua::LTable* t = newHelpers(targetKind::named, name);
  rs.helpers.emplace(std::string(name), lua::Pinned(Ls->G, lua::LValue(t)));
  return t;
}

resolvedTarget luaHost::resolveTarget(lua::LState* Ls, targetKind kind, std::string_view name) {
  invocation* inv = currentInvocation(*this);
  std::string_view def = inv ? std::string_view(inv->server) : std::string_view();
  std::string_view wanted = kind == targetKind::byDefault ? def : name;
  resolvedTarget r;
  r.isDefault = kind == targetKind::byDefault || wanted == def;
  if (wanted.empty()) return r;
  const std::vector<ActionServer>* list = nullptr;
  if (kind == targetKind::named && hooks.runServers) {
    list = &hooks.runServers->servers;
  } else if (inv) {
    list = &inv->servers;
  }
  if (list) {
    for (const ActionServer& s : *list) {
      if (s.Name == wanted) {
        r.server = s;
        r.chosen = true;
        return r;
      }
    }
  }
  Ls->RaiseError("jov.server: no server named {}: the request being handled did not list one", base::Quote(wanted));
}

lua::LValue luaHost::apiArgs(lua::LState* Ls, const lua::LValue& args, bool isDefault) {
  if (!isDefault || !active || active->event.SessionID.IsZero()) return args;
  lua::LValue out = args;
  if (out.IsNil()) out = lua::LValue(Ls->NewTable());
  if (out.IsTable() && out.AsTable()->RawGet(text(Ls, "session_id")).IsNil()) {
    lua::Pinned keep(Ls->G, out);
    Ls->RawSetField(out.AsTable(), "session_id", text(Ls, active->event.SessionID.String()));
  }
  return out;
}

lua::LTable* luaHost::blockMethodArgs(lua::LState* Ls, const lua::LValue& params, bool isDefault) {
  lua::Pinned out(Ls->G, lua::LValue(Ls->CreateTable(0, 3)));
  lua::LTable* o = out.get().AsTable();
  lua::Pinned args(Ls->G, params);
  if (params.IsTable()) {
    lua::LTable* p = params.AsTable();
    lua::LValue sid = p->RawGet(text(Ls, "session_id"));
    if (!sid.IsNil()) Ls->RawSetField(o, "session_id", sid);
    lua::LValue bid = p->RawGet(text(Ls, "block_id"));
    if (!bid.IsNil()) Ls->RawSetField(o, "block_id", bid);
    lua::LValue inner = p->RawGet(text(Ls, "args"));
    if (!inner.IsNil()) {
      args.set(inner);
    } else {
      lua::Pinned rest(Ls->G, lua::LValue(Ls->NewTable()));
      p->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
        if (k.IsString() && (k.AsString()->view() == "session_id" || k.AsString()->view() == "block_id")) return;
        Ls->RawSet(rest.get().AsTable(), k, v);
      });
      args = rest;
    }
  }
  if (isDefault && active) {
    if (o->RawGet(text(Ls, "session_id")).IsNil() && !active->event.SessionID.IsZero()) {
      Ls->RawSetField(o, "session_id", text(Ls, active->event.SessionID.String()));
    }
    if (o->RawGet(text(Ls, "block_id")).IsNil() && !active->event.BlockID.IsZero()) {
      Ls->RawSetField(o, "block_id", text(Ls, active->event.BlockID.String()));
    }
  }
  if (!args.get().IsNil()) Ls->RawSetField(o, "args", args.get());
  return o;
}

int luaHost::pushCallFailure(lua::LState* Ls, std::string_view callName, std::string_view message) {
  if (!loaded && !hooks.run) {
    std::string prefix = std::string(callName) + ": ";
    warn(callSite(), message.starts_with(prefix) ? std::string(message) : prefix + std::string(message));
  }
  Ls->Push(lua::LNil);
  Ls->Push(text(Ls, message));
  return 2;
}

int luaHost::callAPI(lua::LState* Ls, const resolvedTarget& target, std::string_view callName,
                     std::string_view method, const lua::LValue& args) {
  // 1. Someone to send to.
  if (!invoker) return pushCallFailure(Ls, callName, "script API invoker is not configured");
  // 2. The arguments; nothing is sent when they do not convert.
  auto json = luajson::FromLua(args);
  if (!json) return pushCallFailure(Ls, callName, json.error().message());
  // 3. The context of the dispatch, else of the script's main state.
  base::Context ctx = callContext();
  // 4. The chosen server travels in the context to the script's invoker.
  // A body that can yield waits for another server's reply off the task.
  if (target.chosen) {
    ctx = WithServer(ctx, target.server);
    if (canSuspend(Ls)) return deferCall(Ls, callName, ctx, method, *json);
  }
  // 5. At once, on the script's task.
  auto r = invoker->InvokeRaw(ctx, method, *json);
  if (!r) return pushCallFailure(Ls, callName, r.error().message());
  auto v = luajson::ToLua(Ls, *r);
  if (!v) return pushCallFailure(Ls, callName, v.error().message());
  // 6. The value and nil.
  Ls->Push(v->get());
  Ls->Push(lua::LNil);
  return 2;
}

}  // namespace internal::script
