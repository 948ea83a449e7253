// Running actions: Invoke from outside the Lua state, jov.invoke inside it,
// and the queue of client actions an invocation hands back.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/select.h"
#include "base/text/format.h"
#include "internal/script/host.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"
#include "lua/value.h"

namespace internal::script {

namespace {

// nested jov.invoke calls under way at once, at most.
constexpr int kMaxInvokeDepth = 16;

std::string_view typeNameOf(const lua::LValue& v) { return lua::TypeName(v.Type()); }

bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}


// Restores the host's nesting count on every way out of a nested call.
struct depthGuard {
  int& depth;
  explicit depthGuard(int& d) : depth(d) { ++depth; }
  ~depthGuard() { --depth; }
};

// jov.invoke(name [, args])
int luaInvoke(lua::LState* L) {
  luaHost* h = hostOf(L);
  std::string name(L->CheckString(1));
  constexpr std::string_view call = "jov.invoke";
  if (!h->loaded && !h->hooks.run) {
    return h->pushCallFailure(
        L, call, fmt::format("cannot invoke {} while the file loads: actions run once it has loaded", base::Quote(name)));
  }
  lua::LValue args = L->Get(2);
  if (!args.IsNil() && !args.IsTable()) {
    return h->pushCallFailure(L, call, fmt::format("args must be a table, got {}", typeNameOf(args)));
  }
  auto it = h->actionIndex.find(name);
  if (it == h->actionIndex.end()) {
    if (!h->hooks.invokeFallback) return h->pushCallFailure(L, call, unknownActionError(name).message());
    std::string json;
    if (args.IsTable()) {
      auto encoded = luajson::FromLua(args);
      if (!encoded) return h->pushCallFailure(L, call, "args: " + encoded.error().message());
      json = std::move(*encoded);
    }
    auto r = h->hooks.invokeFallback(L->Context(), name, json);
    if (!r) return h->pushCallFailure(L, call, r.error().message());
    auto v = luajson::ToLua(L, *r);
    if (!v) return h->pushCallFailure(L, call, v.error().message());
    L->Push(v->get());
    L->Push(lua::LNil);
    return 2;
  }
  if (args.IsNil()) {
    args = lua::LValue(L->NewTable());
    L->Replace(2, args);  // keeps the new table alive on the stack
  }
  if (h->active == nullptr) return h->pushCallFailure(L, call, "nothing is being dispatched");
  if (h->invokeDepth >= kMaxInvokeDepth) {
    L->RaiseError("jov.invoke: recursion limit {} exceeded invoking {}", kMaxInvokeDepth, base::Quote(name));
  }
  // The definition may move if the list grew; copy what the call needs.
  const actionDefinition& def = h->actions[it->second];
  lua::LValue fn = def.run.get();
  std::string chunk = def.chunk;
  std::optional<lua::ApiError> err;
  {
    depthGuard depth(h->invokeDepth);
    int top = L->GetTop();
    L->Push(fn);
    L->Push(lua::LValue(h->actionContextTable(*h->active, String(Origin::Script))));
    L->Push(args);
    err = L->PCall(2, 1, nullptr, false);
    if (!err) {
      lua::LValue result = L->Get(-1);
      L->SetTop(top);
      L->Push(result);
      L->Push(lua::LNil);
      return 2;
    }
    L->SetTop(top);
  }
  actionDefinition where{.chunk = std::move(chunk)};
  L->Push(lua::LNil);
  L->Push(lua::LValue(L->NewString(actionErrorMessage(*err, where))));
  return 2;
}

// jov.client.queue(action [, args])
int luaClientQueue(lua::LState* L) {
  luaHost* h = hostOf(L);
  std::string action(L->CheckString(1));
  if (onlyWhiteSpace(action)) L->RaiseError("jov.client.queue: action name is required");
  lua::LValue args = L->Get(2);
  std::string json;
  if (args.IsTable()) {
    auto encoded = luajson::FromLua(args);
    if (!encoded) L->RaiseError("jov.client.queue: args: {}", encoded.error().message());
    json = std::move(*encoded);
  } else if (!args.IsNil()) {
    L->RaiseError("jov.client.queue: expected a table, got {}", typeNameOf(args));
  }
  activeDispatch* d = h->active;
  if (d == nullptr) {
    h->raise(L, base::Errorf("jov.client.queue: {} to perform {}: nothing is being invoked", ErrNoClient,
                             base::Quote(action)));
  }
  auto perform = [&] {
    if (base::Error err = h->hooks.clientPerformer(L->Context(), action, json)) {
      h->raise(L, base::Errorf("jov.client.queue: performing {}: {}", base::Quote(action), err));
    }
    return 0;
  };
  invocation* inv = d->inv;
  if (inv == nullptr) {
    if (h->hooks.clientPerformer) return perform();
    h->raise(L, base::Errorf("jov.client.queue: {}", errKeyHandlerQueue));
  }
  if (inv->client.IsZero() && !h->hooks.clientPerformer) {
    h->raise(L, base::Errorf("jov.client.queue: {} to perform {}", ErrNoClient, base::Quote(action)));
  }
  if (h->hooks.clientPerformer) return perform();
  if (inv == h->hooks.runInvocation.get()) h->raise(L, base::Errorf("jov.client.queue: {}", errQueueDuringRun));
  ::sdk::apitypes::ClientAction queued{.Action = std::move(action)};
  queued.Args.text = std::move(json);
  inv->queued.push_back(std::move(queued));
  return 0;
}

std::string errorText(const lua::ApiError& err) { return err.ObjectText; }

}  // namespace

std::string String(Origin o) {
  switch (o) {
    case Origin::Key: return "key";
    case Origin::Palette: return "palette";
    case Origin::API: return "api";
    case Origin::Script: return "script";
  }
  return fmt::format("origin({})", static_cast<int>(o));
}

base::Error InvokeRequest::validateServers() const {
  for (size_t i = 0; i < Servers.size(); i++) {
    const ActionServer& s = Servers[i];
    if (s.Name.empty()) return base::Errorf("servers[{}] has no name", i);
    if (s.ID.empty()) return base::Errorf("server {} has no ID", base::Quote(s.Name));
    for (size_t j = 0; j < i; j++) {
      if (Servers[j].Name == s.Name) return base::Errorf("server {} is listed more than once", base::Quote(s.Name));
    }
  }
  if (Server.empty()) return {};
  for (const ActionServer& s : Servers) {
    if (s.Name == Server) return {};
  }
  return base::Errorf("server {} is not listed", base::Quote(Server));
}

base::Error unknownActionError(std::string_view name) {
  return base::Errorf("{} {}", errUnknownAction, base::Quote(name));
}

base::Result<std::string> encodeActionResult(const lua::LValue& value) {
  if (value.IsNil() || lua::RawEqual(value, lua::LTrue)) return std::string();
  auto r = luajson::FromLua(value);
  if (!r) return base::Unexpected(base::Errorf("encoding result: {}", r.error()));
  return r;
}

std::string actionErrorMessage(const lua::ApiError& err, const actionDefinition& def) {
  parsedLuaError p = parseLuaError(def.chunk, errorText(err));
  if (p.Line == 0 && p.File.empty()) return p.Message;
  return overlay::Source{p.File, p.Line}.String() + ": " + p.Message;
}

base::Error invokeError(const base::Context& ctx, std::string_view name, const invocation& inv,
                        const lua::ApiError& err, const actionDefinition& def) {
  if (ctx.IsDone()) return base::Errorf("action {}: {}", base::Quote(name), ctx.Err());
  std::string message = actionErrorMessage(err, def);
  if (err.Type == lua::ApiErrorType::ApiNativeError) return base::New("script panic: " + message);
  base::Error cause;
  if (inv.raised && message.find(inv.raised.message()) != std::string::npos) cause = inv.raised;
  return base::MakeError<actionError>(std::move(message), cause);
}

base::Result<lua::Pinned> luaHost::newArgsTable(std::string_view args) {
  lua::LState* Ls = L.get();
  if (args.empty()) return lua::Pinned(Ls->G, lua::LValue(Ls->NewTable()));
  size_t i = args.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || args[i] != '{') return base::Unexpected(base::New("args must be a JSON object"));
  auto v = luajson::ToLua(Ls, args);
  if (!v) return base::Unexpected(base::Errorf("decoding args: {}", v.error()));
  if (!v->get().IsTable()) return base::Unexpected(base::New("args must be a JSON object"));
  return v;
}

// ---------------------------------------------------------------- the body

void invokeRequest::finish(InvokeOutcome outcome, base::Error err) {
  execution->close();
  invokeResult r;
  if (err) {
    r.err = std::move(err);
  } else {
    r.outcome = std::move(outcome);
  }
  (void)result.TrySend(std::move(r));
  result.Close();
}

void invokeRequest::cancel(const base::Error& err) { finish({}, err); }

void invokeRequest::run(luaHost& host) { host.startBody(*this); }

// ---------------------------------------------------------------- Script

base::Result<InvokeOutcome> Script::Invoke(const base::Context& ctx, const InvokeRequest& request) {
  // 1. Only exported actions.
  if (!HasAction(request.Name)) return base::Unexpected(unknownActionError(request.Name));
  // 2. The servers.
  if (base::Error err = request.validateServers()) {
    return base::Unexpected(base::Errorf("action {}: {}", base::Quote(request.Name), err));
  }
  // 3. The request under the action limit.
  auto req = std::make_shared<invokeRequest>();
  req->execution = newExecutionContext(*core_, ctx, core_->actionTimeout);
  req->req = request;
  base::Chan<invokeResult> result = req->result;
  // 4. Queued, or the queueing error itself.
  if (base::Error err = core_->enqueue(ctx, req)) {
    req->execution->close();
    return base::Unexpected(err);
  }
  // 5. The one result. Every queued request is either run or cancelled, so
  // this wait ends.
  auto r = result.Recv(base::Background());
  if (!r) return base::Unexpected(ErrScriptClosed);
  if (r->err) return base::Unexpected(r->err);
  return std::move(r->outcome);
}

bool Script::HasAction(std::string_view name) const { return actionNames_.contains(name); }

// ---------------------------------------------------------------- jov

void luaHost::installClientAPI(lua::LTable* table) {
  lua::LState* Ls = L.get();
  lua::LValue client = table->RawGet(lua::LValue(Ls->NewString("client")));
  if (!client.IsTable()) {
    client = lua::LValue(Ls->NewTable());
    Ls->RawSetField(table, "client", client);
  }
  Ls->RawSetField(client.AsTable(), "queue", lua::LValue(Ls->NewFunction(luaClientQueue)));
}

void luaHost::installJov() {
  lua::LState* Ls = L.get();
  lua::LValue jov = Ls->GetGlobal("jov");
  if (!jov.IsTable()) return;
  lua::LTable* t = jov.AsTable();
  Ls->RawSetField(t, "invoke", lua::LValue(Ls->NewFunction(luaInvoke)));
  installLog(t);
  installHelpers(t, targetKind::byDefault, "");
  installServerFunctions(t);
  installClientAPI(t);
}

}  // namespace internal::script
