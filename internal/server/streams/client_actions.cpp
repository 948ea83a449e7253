// client.action: a configuration-file action or a block type's action or
// method, run for the calling client.
#include <set>

#include "base/text/strings.h"
#include "internal/netapi/ordered.h"
#include "internal/server/streams/client_calls_stream.h"
#include "internal/server/streams/client_ports.h"
#include "internal/session/errors.h"
#include "sdk/block/block.h"

namespace internal::server {
namespace {

base::Error invalidAction(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client action request: {}", cause));
}

base::Error validateActionServers(const apitypes::ClientActionInput& in) {
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < in.Servers.size(); i++) {
    const auto& s = in.Servers[i];
    if (s.Name.empty()) return base::Errorf("servers[{}] has no name", i);
    if (s.ID.empty()) return base::Errorf("server {} has no ID", base::Quote(s.Name));
    if (!names.insert(s.Name).second) return base::Errorf("server {} is listed more than once", base::Quote(s.Name));
  }
  if (!in.Server.empty() && !names.contains(in.Server)) {
    return base::Errorf("server {} is not in servers", base::Quote(in.Server));
  }
  return {};
}

// The session the stream may act in.
base::Result<SessionPtr> allowedSession(Stream& s, const SessionID& id) {
  if (!s.requestAllowed(id)) return base::Unexpected(s.sessionAccessError(id));
  auto [session, ok] = s.server().sessions()->Lookup(id);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(id));
  return session;
}

struct actionResult {
  base::json::Raw result;
  std::vector<apitypes::ClientAction> clientActions;
};

base::Result<actionResult> invokeConfigAction(Stream& s, const base::Context& ctx, const decodedClientAction& d) {
  const auto& in = d.in;
  if (!in.BlockID.IsZero() && in.SessionID.IsZero()) {
    return base::Unexpected(invalidAction(base::New("block_id requires session_id")));
  }
  ScriptInvokeRequest req{.Name = in.Action,
                          .Args = in.Args,
                          .Origin = d.origin,
                          .ClientID = s.ID(),
                          .SessionID = in.SessionID,
                          .BlockID = in.BlockID,
                          .Servers = in.Servers,
                          .Server = in.Server};
  if (in.Server.empty() && !in.SessionID.IsZero()) {
    auto session = allowedSession(s, in.SessionID);
    if (!session) return base::Unexpected(session.error());
    if (req.BlockID.IsZero()) {
      auto focused = (*session)->FocusedBlock();
      if (!focused) return base::Unexpected(focused.error());
      req.BlockID = *focused;
    }
  }
  ConfigLoader* loader = s.server().config().clientMethods.config;
  if (loader == nullptr) {
    return base::Unexpected(newActionError(
        "not_found", base::Errorf("{} {}", ErrConfigNoAction, base::Quote(in.Action))));
  }
  base::Context scoped = WithActionName(s.clientInScope(ctx), in.Action);
  auto got = loader->Invoke(scoped, req);
  if (s.context().Err()) {
    return base::Unexpected(
        actionErrorf("conflict", "action {}: the connection closed while the action ran", base::Quote(in.Action)));
  }
  if (!got) return base::Unexpected(configActionError(ctx, in.Action, got.error()));
  actionResult out;
  // Nothing, nil and true all say only that the action ran.
  const std::string_view result = base::TrimSpace(got->Result.text);
  if (result != "null" && result != "true") out.result = std::move(got->Result);
  out.clientActions = std::move(got->ClientActions);
  return out;
}

base::Result<actionResult> callBlockAction(Stream& s, const base::Context& ctx, const decodedClientAction& d,
                                           const blockAction& a) {
  const auto& in = d.in;
  base::json::Raw args = in.Args;
  if (a.fixedArgs) {
    if (!in.Args.empty()) {
      return base::Unexpected(actionErrorf(
          "bad_request", "action {} has fixed arguments, so the request must not include args", base::Quote(in.Action)));
    }
    args = a.args;
  }
  if (in.SessionID.IsZero()) {
    return base::Unexpected(
        invalidAction(base::Errorf("session_id is required for block action {}", base::Quote(in.Action))));
  }
  auto session = allowedSession(s, in.SessionID);
  if (!session) return base::Unexpected(session.error());
  BlockID block = in.BlockID;
  if (block.IsZero()) {
    auto focused = (*session)->FocusedBlock();
    if (!focused) return base::Unexpected(focused.error());
    block = *focused;
  }
  if (block.IsZero()) {
    return base::Unexpected(actionErrorf("conflict", "action {} needs a block, but session {} has no focused block",
                                         base::Quote(in.Action), in.SessionID.String()));
  }
  auto b = (*session)->GetBlock(block);
  if (!b) return base::Unexpected(base::Errorf("{}: {}", session::ErrBlockNotFound, block.String()));
  if (b->CreatorName() != a.creator) {
    return base::Unexpected(actionErrorf("conflict", "action {} is for {} blocks, but block {} is a {} block",
                                         base::Quote(in.Action), a.creator, block.String(), b->CreatorName()));
  }
  const auto& call = s.server().config().calls.blockMethod;
  if (!call) {
    return base::Unexpected(actionErrorf("not_supported", "action {}: block methods are not available here",
                                         base::Quote(in.Action)));
  }
  auto got = call(s.clientInScope(ctx), apitypes::BlockMethodInput{in.SessionID, block, a.method, args});
  if (!got) return base::Unexpected(got.error());
  actionResult out;
  if (!got->empty()) {
    auto text = got->Encode();
    if (!text) return base::Unexpected(base::Errorf("encoding the result of {}: {}", in.Action, text.error()));
    out.result = base::json::Raw{std::move(*text)};
  }
  return out;
}

}  // namespace

base::Result<decodedClientAction> decodeClientActionInput(std::string_view args) {
  decodedClientAction d;
  const refusedMember refused[] = {kRefuseClientID};
  if (base::Error err = decodeClientRequest("client.action", args, d.in, refused)) {
    return base::Unexpected(invalidAction(std::move(err)));
  }
  if (d.in.Action.empty()) return base::Unexpected(invalidAction(base::New("action is required")));
  const std::string_view raw = base::TrimSpace(d.in.Args.text);
  if (raw.empty() || raw == "null") {
    d.in.Args = {};
  } else if (raw.front() != '{') {
    return base::Unexpected(invalidAction(base::New("args must be a JSON object")));
  } else {
    d.in.Args = base::json::Raw{std::string(raw)};
  }
  if (d.in.Origin == "key" || d.in.Origin == "palette") {
    d.origin = d.in.Origin;
  } else if (d.in.Origin == "script") {
    return base::Unexpected(invalidAction(
        base::Errorf("origin {} is reserved for actions called with jov.invoke", base::Quote(d.in.Origin))));
  } else {
    d.origin = "api";
  }
  if (base::Error err = validateActionServers(d.in)) return base::Unexpected(invalidAction(std::move(err)));
  return d;
}

base::Error configActionError(const base::Context& ctx, std::string_view action, const base::Error& err) {
  if (base::Is(err, ErrConfigNoAction)) return newActionError("not_found", err);
  if (base::Is(err, ErrConfigLoaderClosed)) {
    return actionErrorf("conflict", "action {}: the server closed before the action finished: {}",
                        base::Quote(action), err);
  }
  if (base::Is(err, ::internal::client::ErrScriptClosed)) {
    return actionErrorf("conflict", "action {}: the configuration file was reloaded before the action started: {}",
                        base::Quote(action), err);
  }
  if (base::Is(err, ErrConfigReentry)) return newActionError("conflict", err);
  if (base::Is(err, base::ErrDeadlineExceeded)) return newActionError("timeout", err);
  if (base::Is(err, base::ErrCanceled) && !ctx.Err()) {
    return actionErrorf("conflict", "action {}: the configuration file was reloaded while the action ran: {}",
                        base::Quote(action), err);
  }
  return err;
}

base::Result<blockAction> findBlockAction(const CreatorTable& creators, std::string_view creator,
                                          std::string_view action) {
  auto it = creators.find(creator);
  if (it == creators.end() || !it->second) {
    return base::Unexpected(actionErrorf(
        "not_found",
        "the server cannot perform {} because no block type is named {} (client actions are performed by the client)",
        base::Quote(std::string(creator) + "." + std::string(action)), base::Quote(creator)));
  }
  const ::sdk::block::api::Descriptor desc = it->second->DescribeAPI();
  // The method table is ordered by name, byte by byte: when two methods
  // offer the same action, the first name wins, every time.
  for (const auto& [name, method] : desc.Methods) {
    for (const auto& a : method.Actions) {
      if (a.Name == action) return blockAction{std::string(creator), name, true, a.Args};
    }
  }
  if (desc.Methods.contains(std::string(action))) {
    return blockAction{std::string(creator), std::string(action), false, {}};
  }
  return base::Unexpected(actionErrorf("not_found", "block type {} has no action or method named {}",
                                       base::Quote(creator), base::Quote(action)));
}

base::Result<apitypes::ClientActionOutput> clientAction(Stream& s, const base::Context& ctx,
                                                        const decodedClientAction& d) {
  const std::string& action = d.in.Action;
  const auto dot = action.rfind('.');
  base::Result<actionResult> got;
  if (dot == std::string::npos) {
    got = invokeConfigAction(s, ctx, d);
  } else if (!d.in.Server.empty()) {
    return base::Unexpected(actionErrorf(
        "bad_request", "block action {} cannot be performed for a session on server {}: perform it on that server",
        base::Quote(action), base::Quote(d.in.Server)));
  } else {
    auto found = findBlockAction(s.server().config().calls.creators, std::string_view(action).substr(0, dot),
                                 std::string_view(action).substr(dot + 1));
    if (!found) return base::Unexpected(found.error());
    got = callBlockAction(s, ctx, d, *found);
  }
  if (!got) return base::Unexpected(got.error());
  apitypes::ClientActionOutput out;
  out.Result = std::move(got->result);
  out.ClientActions = std::move(got->clientActions);
  out.OrderedAfter = netapi::OrderedAfter(ctx).value_or("");
  return out;
}

base::Result<netapi::Output> serveClientActionRequest(Stream& s, const base::Context& ctx,
                                                      const netapi::Request& req) {
  auto d = decodeClientActionInput(req.Args);
  if (!d) return base::Unexpected(d.error());
  auto out = clientAction(s, ctx, *d);
  if (!out) return base::Unexpected(out.error());
  return netapi::Output::Of(std::move(*out));
}

}  // namespace internal::server
