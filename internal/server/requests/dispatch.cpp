#include <algorithm>

#include "internal/server/help/schema_tables.h"
#include "internal/server/core/server.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/registry.h"

namespace internal::server {

bool isLocalCaller(const base::Context& ctx) {
  auto p = identity::PrincipalFromContext(ctx);
  if (!p) return false;
  return p->Transport == "unix" || p->Transport == "named_pipe";
}

sdk::block::api::SchemaOptions withStringEnums(sdk::block::api::SchemaOptions o) {
  auto text = ::internal::jsonschema::TypeSchema("string");
  o.Set<apitypes::TailscaleState>(text)
      .Set<apitypes::TailscaleHTTPSState>(text)
      .Set<apitypes::PairingState>(text)
      .Set<apitypes::PrincipalKind>(text)
      .Set<apitypes::PrincipalTransport>(text)
      .Set<apitypes::ServerListenerAdmission>(text)
      .Set<apitypes::DiagnosticSeverity>(text)
      .Set<apitypes::ActionKind>(text)
      .Set<apitypes::ActionOrigin>(text)
      .Set<apitypes::ClientKind>(text)
      .Set<apitypes::ClientPlatform>(text)
      .Set<apitypes::ErrorCode>(text);
  return o;
}

// The stream methods' schemas read the session API's tables: made only
// when a description is asked for.
const sdk::block::api::SchemaOptions& streamSchemaOptions() {
  static const auto options = withStringEnums(schemaOptions());
  return options;
}

const std::vector<netapi::MethodDesc>& fixedStreamMethodDescs() {
  static const std::vector<netapi::MethodDesc> descs = [] {
    std::vector<netapi::MethodDesc> out = streamMethodDescs();
    for (auto& d : out) {
      if (d.Method == "client.set_script") {
        d.Input = netapi::DeferredSchema<apitypes::ClientSetScriptInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientSetScriptOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.key") {
        d.Input = netapi::DeferredSchema<apitypes::ClientKeyInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientKeyOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.keymap") {
        d.Input = netapi::DeferredSchema<apitypes::ClientKeymapInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientKeymapOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.set_label") {
        d.Input = netapi::DeferredSchema<apitypes::ClientSetLabelInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientSetLabelOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.undo_close") {
        d.Input = netapi::DeferredSchema<apitypes::ClientUndoCloseInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientUndoCloseOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.action") {
        d.Input = netapi::DeferredSchema<apitypes::ClientActionInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientActionOutput>(&streamSchemaOptions);
      } else if (d.Method == "client.reply") {
        d.Input = netapi::DeferredSchema<apitypes::ClientReplyInput>(&streamSchemaOptions);
        d.Output = netapi::DeferredSchema<apitypes::ClientReplyOutput>(&streamSchemaOptions);
      }
    }
    return out;
  }();
  return descs;
}

// The marks come from every handler's descriptions, which cost something
// to make: one pass, at the first request, fills all three sets.
const Server::methodMarkSets& Server::markSets() {
  std::call_once(markSetsOnce_, [this] {
    auto add = [this](const std::string& method, bool ordered, bool local, bool quick) {
      if (ordered) markSets_.ordered.insert(method);
      if (local) markSets_.local.insert(method);
      if (quick) markSets_.quick.insert(method);
    };
    for (const auto& d : router_.MethodMarks()) add(d.Method, d.Ordered, d.Local, d.Quick);
    for (const auto& d : fixedStreamMethodDescs()) add(d.Method, d.Ordered, d.Local, d.Quick);
  });
  return markSets_;
}

bool Server::OrderedMethod(std::string_view method) { return markSets().ordered.contains(method); }

bool Server::QuickMethod(std::string_view method) { return markSets().quick.contains(method); }

bool Server::localMethod(std::string_view method) { return markSets().local.contains(method); }

base::Result<netapi::Output> Server::ServeAPI(const base::Context& ctx, const netapi::Request& req) {
  if (localMethod(req.Method) && !isLocalCaller(ctx)) {
    return base::Unexpected(base::MakeError<netapi::LocalMethodError>(req.Method));
  }
  auto out = router_.ServeAPI(ctx, req);
  if (out) return out;
  auto alias = blockMethodAlias(req.Method, out.error(),
                                [this](std::string_view name) { return creators_.contains(std::string(name)); });
  if (!alias) return out;
  auto args = injectBlockMethod(req.Args, alias->second);
  // Arguments that are no object are the caller's fault: a bad request,
  // with the rewriting's own text.
  if (!args) return base::Unexpected(netapi::NewInvalidRequestError(args.error()));
  netapi::Request inner;
  inner.Method = "block.method";
  inner.Args = std::move(*args);
  return blocks_->serveMethod(ctx, inner, alias->first);
}

}  // namespace internal::server
