#include "internal/script/exec/calls.h"

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/script/script.h"
#include "sdk/apitypes/attach.h"

namespace internal::script::exec {

std::string UnknownActionError::message() const { return "script defines no action named " + base::Quote(Name); }

std::string ClientActionError::message() const {
  return Action + " ran, but client action " + std::to_string(Index + 1) + " of " + std::to_string(Count) + ", " +
         ClientAction + ", failed: " + Err[0].message();
}

base::Error PerformClientActions(const base::Context& ctx, Client* client, std::string_view action,
                                 const std::vector<::sdk::apitypes::ClientAction>& actions) {
  for (size_t i = 0; i < actions.size(); ++i) {
    base::Error err = client ? client->Perform(ctx, actions[i]) : base::Error(ErrNoClient);
    if (!err) continue;
    auto e = std::make_shared<ClientActionError>();
    e->Action = std::string(action);
    e->ClientAction = actions[i].Action;
    e->Index = static_cast<int>(i);
    e->Count = static_cast<int>(actions.size());
    e->Err[0] = err;
    return base::Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
  }
  return {};
}

base::Result<std::shared_ptr<::sdk::apiclient::Invoker>> serverSet::invoker(const base::Context& ctx,
                                                                            std::string_view id) {
  if (!directory_)
    return base::Unexpected(base::Errorf("no server with ID {}: the script has no other servers", base::Quote(id)));
  std::lock_guard lock(mu_);
  if (auto it = servers_.find(id); it != servers_.end()) return it->second;
  if (closed_) return base::Unexpected(base::New("the script has been closed"));
  auto opened = directory_->OpenServer(ctx, id);
  if (!opened) return base::Unexpected(opened.error());
  servers_.emplace(std::string(id), *opened);
  return *opened;
}

base::Error serverSet::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<base::Error> errs;
  for (auto& [id, server] : servers_) errs.push_back(server->Close());
  servers_.clear();
  return base::Join(errs);
}

base::Result<std::string> invokeOnServer(const base::Context& ctx, ::sdk::apiclient::Invoker& server, Client* client,
                                         const fallbackCall& call, std::string_view action, std::string_view args) {
  ::sdk::apitypes::ClientActionInput in;
  in.Action = std::string(action);
  in.Args.text = std::string(args);
  in.Origin = call.origin;
  in.SessionID = call.session;
  in.BlockID = call.block;
  ::sdk::apitypes::ClientActionOutput out;
  if (base::Error err = ::sdk::apiclient::Invoke(ctx, server, "client.action", in, &out)) return base::Unexpected(err);
  if (base::Error err = PerformClientActions(ctx, client, action, out.ClientActions)) return base::Unexpected(err);
  return out.Result.text;
}

base::Result<std::string> sessionInvoker::InvokeRaw(const base::Context& ctx, std::string_view method,
                                                    std::string_view args) {
  if (auto target = ServerFromContext(ctx)) {
    auto server = servers_ ? servers_->invoker(ctx, target->ID) : serverSet(nullptr).invoker(ctx, target->ID);
    if (!server) return base::Unexpected(server.error());
    return (*server)->InvokeRaw(ctx, method, args);
  }
  bool attach = method == "session.attach";
  if (!attach && method != "session.detach") return server_->InvokeRaw(ctx, method, args);
  // A call the server must refuse goes to it as it is.
  ::sdk::apitypes::SessionAttachInput in;
  if (base::json::Unmarshal(args, in) || in.SessionID.IsZero()) return server_->InvokeRaw(ctx, method, args);
  EventSource* source = nullptr;
  if (events_) {
    auto opened = events_(ctx);
    if (!opened) return base::Unexpected(opened.error());
    source = *opened;
  }
  if (!source) return server_->InvokeRaw(ctx, method, args);
  if (attach) {
    auto r = server_->InvokeRaw(ctx, method, args);
    if (!r) return r;
    source->AddSession(in.SessionID);
    if (heard_) heard_();
    return r;
  }
  // Let the session go first, so no event of it is read as still wanted;
  // follow it again when the server refuses.
  bool followed = source->RemoveSession(in.SessionID);
  auto r = server_->InvokeRaw(ctx, method, args);
  if (!r) {
    if (followed) source->AddSession(in.SessionID);
    return r;
  }
  if (heard_) heard_();
  return r;
}

}  // namespace internal::script::exec
