#include "internal/server/help/help_all.h"

#include <algorithm>
#include <functional>

#include "base/text/strings.h"
#include "internal/server/help/help.h"
#include "internal/server/registry/routing.h"
#include "internal/server/help/schema_tables.h"
#include "internal/server/core/server.h"
#include "internal/server/registry/sessions.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/bootstrap.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/config_reload.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/registry.h"
#include "sdk/apitypes/secret_text.h"
#include "sdk/apitypes/server_status.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/apitypes/target.h"

namespace internal::server {
namespace {

namespace js = ::internal::jsonschema;
namespace at = ::sdk::apitypes;
using optionsRef = const sdk::block::api::SchemaOptions*;

const sdk::block::api::SchemaOptions& helpRecordOptions() {
  static const auto o = [] {
    auto opts = withStringEnums(schemaOptions());
    auto text = js::TypeSchema("string");
    opts.Set<at::Label>(text)
        .Set<at::FileAccess>(text)
        .Set<at::PrivacyStatus>(text)
        .Set<at::PrivacyService>(text)
        .Set<at::SecretText>(text)
        .Set<at::data::Ref>(text)
        .Set<at::PerformOutcome>(text)
        .Set<at::BlockOwnerReason>(text)
        .Set<at::PromptEndReason>(text)
        .Set<at::PromptKind>(text)
        .Set<at::ClientConnectionState>(text)
        .Set<at::LayerKind>(text)
        .Set<at::LayerState>(text)
        .Set<at::SplitDirection>(text)
        .Set<at::LayerID>(text)
        .Set<at::SplitID>(text);
    return opts;
  }();
  return o;
}

const sdk::block::api::SchemaOptions& helpBlockOptions() {
  static const auto o = withStringEnums(serverSchemaOptions());
  return o;
}

template <class T>
js::ConstSchemaPtr helpSchemaOf(optionsRef opts) {
  return netapi::MustSchema<T>(opts);
}

struct helpOverrideRow {
  std::string method;
  helpSchemaOverride schemas;
};

template <class In, class Out>
helpOverrideRow helpOverrideOf(std::string method, optionsRef opts) {
  return {std::move(method), {helpSchemaOf<In>(opts), helpSchemaOf<Out>(opts)}};
}

// The schemas never change, so they are made once, on first use.
const std::vector<helpOverrideRow>& helpOverrideTable() {
  static const std::vector<helpOverrideRow> rows = [] {
    const optionsRef rec = &helpRecordOptions();
    const optionsRef blk = &helpBlockOptions();
    const optionsRef create = &createSchemaOptions();
    std::vector<helpOverrideRow> r;
    r.push_back({"help.all", {}});
    r.push_back(helpOverrideOf<at::ClientKeyInput, at::ClientKeyOutput>("client.key", rec));
    r.push_back(helpOverrideOf<at::BlockCloseInput, at::BlockCloseOutput>("block.close", blk));
    r.push_back(helpOverrideOf<BlockEventInput, BlockEventOutput>("block.event", blk));
    r.push_back(helpOverrideOf<at::ServerStopInput, at::ServerStopOutput>("server.stop", rec));
    r.push_back(helpOverrideOf<at::ListSessionsInput, at::ListSessionsOutput>("session.list", blk));
    // session.move and session.destroy answer an empty record.
    r.push_back(helpOverrideOf<at::MoveSessionInput, at::EmptyOutput>("session.move", blk));
    r.push_back({"block.method", {helpSchemaOf<at::BlockMethodInput>(blk), nullptr}});
    r.push_back(helpOverrideOf<at::ClientReplyInput, at::ClientReplyOutput>("client.reply", rec));
    r.push_back(helpOverrideOf<at::ClientActionInput, at::ClientActionOutput>("client.action", rec));
    r.push_back(helpOverrideOf<at::ClientKeymapInput, at::ClientKeymapOutput>("client.keymap", rec));
    r.push_back(helpOverrideOf<at::ServerStatusInput, at::ServerStatusOutput>("server.status", rec));
    r.push_back(helpOverrideOf<at::VersionInput, at::VersionOutput>("server.version", rec));
    r.push_back(helpOverrideOf<at::CreateSessionInput, at::CreateSessionOutput>("session.create", create));
    r.push_back(helpOverrideOf<at::TargetResolveInput, at::TargetResolveOutput>("target.resolve", rec));
    r.push_back(helpOverrideOf<at::DestroySessionInput, at::EmptyOutput>("session.destroy", blk));
    r.push_back(helpOverrideOf<at::TargetCompleteInput, at::TargetCompleteOutput>("target.complete", rec));
    r.push_back(helpOverrideOf<at::ClientSetLabelInput, at::ClientSetLabelOutput>("client.set_label", rec));
    r.push_back(helpOverrideOf<at::ClientSetScriptInput, at::ClientSetScriptOutput>("client.set_script", rec));
    r.push_back(helpOverrideOf<at::ClientUndoCloseInput, at::ClientUndoCloseOutput>("client.undo_close", rec));
    r.push_back(helpOverrideOf<at::BlockCreatorListInput, at::BlockCreatorListOutput>("block_creator.list", rec));
    r.push_back(helpOverrideOf<at::ServerConfigReloadInput, at::ServerConfigReloadOutput>("server.config_reload", rec));
    r.push_back(helpOverrideOf<TransferWindowInput, TransferWindowOutput>("session.transfer_window", blk));
    r.push_back(helpOverrideOf<at::ServerApplePrivacyStatusInput, at::ServerApplePrivacyStatusOutput>(
        "server.apple.privacy_status", rec));
    r.push_back(helpOverrideOf<at::ServerAppleGrantFileAccessInput, at::ServerAppleGrantFileAccessOutput>(
        "server.apple.grant_file_access", rec));
    return r;
  }();
  return rows;
}

base::json::Raw helpSchemaText(const js::ConstSchemaPtr& s) {
  if (!s) return {};
  auto text = js::Write(*s);
  return text ? base::json::Raw{std::move(*text)} : base::json::Raw{};
}

base::json::Raw helpExample(std::string_view text) {
  auto trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  return base::json::Raw{std::string(trimmed)};
}

}  // namespace

std::optional<helpSchemaOverride> helpMethodSchemas(std::string_view method) {
  for (const auto& row : helpOverrideTable()) {
    if (row.method == method) return row.schemas;
  }
  return std::nullopt;
}

std::vector<std::string> helpOverrideNames() {
  std::vector<std::string> out;
  for (const auto& row : helpOverrideTable()) out.push_back(row.method);
  return out;
}

apitypes::HelpMethod buildHelpMethod(const std::string& name, std::string_view description,
                                     const js::ConstSchemaPtr& input, const js::ConstSchemaPtr& output, bool,
                                     bool local) {
  const helpMetadata meta = helpMethodMetadata(name);
  js::ConstSchemaPtr in = input;
  js::ConstSchemaPtr out = output;
  if (auto o = helpMethodSchemas(name)) {
    in = o->input;
    out = o->output;
  }
  apitypes::HelpMethod m;
  m.Name = name;
  m.Description = std::string(base::TrimSpace(description));
  if (m.Description.empty()) m.Description = std::string(meta.description);
  if (m.Description.empty()) m.Description = base::Errorf("Call the {} method. No description is available.", name).message();
  m.Invoke.Method = name;
  m.Local = local;
  m.InputSchema = helpSchemaText(in);
  m.OutputSchema = helpSchemaText(out);
  m.RequestExample = helpExample(meta.requestExample);
  m.ResponseExample = helpExample(meta.responseExample);
  m.ValidationNotes.assign(meta.notes.begin(), meta.notes.end());
  if (local) m.ValidationNotes.emplace_back(kHelpLocalNote);
  return m;
}

const std::vector<netapi::MethodDesc>& helpStreamDescs() {
  static const std::vector<netapi::MethodDesc> descs = [] {
    const optionsRef rec = &helpRecordOptions();
    auto desc = [](std::string name, js::ConstSchemaPtr in, js::ConstSchemaPtr out) {
      netapi::MethodDesc d;
      d.Method = std::move(name);
      d.Input = std::move(in);
      d.Output = std::move(out);
      return d;
    };
    return std::vector<netapi::MethodDesc>{
        desc("session.attach", helpSchemaOf<at::SessionAttachInput>(rec), helpSchemaOf<at::SessionAttachOutput>(rec)),
        desc("session.detach", helpSchemaOf<at::SessionDetachInput>(rec), helpSchemaOf<at::EmptyOutput>(rec)),
        desc("session.attach_all", helpSchemaOf<at::SessionAttachAllInput>(rec),
             helpSchemaOf<at::SessionAttachAllOutput>(rec)),
        desc("session.bootstrap", helpSchemaOf<at::SessionBootstrapInput>(rec),
             helpSchemaOf<at::SessionBootstrapOutput>(rec)),
        desc("data.connect", helpSchemaOf<at::DataConnectInput>(rec), helpSchemaOf<at::DataConnectOutput>(rec)),
    };
  }();
  return descs;
}

std::vector<apitypes::HelpBlockMethod> describeBlockMethods(
    const std::string& creator, const std::map<std::string, sdk::block::api::MethodDescriptor>& methods) {
  std::vector<apitypes::HelpBlockMethod> out;
  out.reserve(methods.size());
  // The map holds its names in ascending byte order.
  for (const auto& [name, d] : methods) {
    apitypes::HelpBlockMethod m;
    m.Name = name;
    m.Description = std::string(base::TrimSpace(d.Description));
    if (m.Description.empty()) {
      m.Description =
          base::Errorf("Call the {} method on a block made by {}. No description is available.", name, creator)
              .message();
    }
    const std::string full = creator + "." + name;
    m.Invoke.Method = full;
    m.ArgsSchema = helpSchemaText(d.Input);
    m.OutputSchema = helpSchemaText(d.Output);
    for (const auto& a : d.Actions) {
      m.Actions.push_back(apitypes::BlockActionDesc{a.Name, a.Title, a.Description, a.Category, a.Keywords, a.Args,
                                                    a.Repeats});
    }
    m.ValidationNotes.push_back(base::Errorf(
        "Call it as `{}` with `session_id`, `block_id`, and this method's own arguments under `args`.", full)
                                    .message());
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<apitypes::HelpBlockType> describeBlockTypes(const creatorMap& creators) {
  std::vector<apitypes::HelpBlockType> out;
  for (const auto& [name, creator] : creators) {
    if (!creator) continue;
    auto api = creator->DescribeAPI();
    if (api.Methods.empty()) continue;
    apitypes::HelpBlockType t;
    t.Creator = name;
    for (const auto& [flavor, f] : creator->Flavors()) t.Flavors.push_back(name + "." + flavor);
    t.Methods = describeBlockMethods(name, api.Methods);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<netapi::MethodDesc> Server::describeMethods() {
  std::vector<netapi::MethodDesc> all = router_.MethodDesc();
  const auto& stream = helpStreamDescs();
  all.insert(all.end(), stream.begin(), stream.end());
  const auto& client = fixedStreamMethodDescs();
  all.insert(all.end(), client.begin(), client.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Method < b.Method; });
  return all;
}

std::pair<std::vector<apitypes::HelpMethod>, std::vector<apitypes::HelpBlockType>> Server::DescribeHelp() {
  std::vector<apitypes::HelpMethod> methods;
  for (const auto& d : describeMethods()) {
    methods.push_back(buildHelpMethod(d.Method, d.Description, d.Input, d.Output, d.Ordered, d.Local));
  }
  return {std::move(methods), describeBlockTypes(creators_)};
}

helpAllHandler::helpAllHandler(Server& s) : s_(s), input_(netapi::DeferredSchema<HelpAllInput>()) {}

std::vector<netapi::MethodDesc> helpAllHandler::MethodDesc() const {
  netapi::MethodDesc d;
  d.Method = "help.all";
  d.Description = "Describe every method the server provides, including block methods.";
  d.Input = input_;
  return {d};
}

base::Result<netapi::Output> helpAllHandler::ServeAPI(const base::Context&, const netapi::Request& req) const {
  HelpAllInput in;
  if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
  auto [methods, types] = s_.DescribeHelp();
  apitypes::HelpCatalog c;
  c.Methods = std::move(methods);
  c.BlockTypes = std::move(types);
  return netapi::Output::Of(std::move(c));
}

void Server::registerHelpAll() { router_.Handle("help.all", std::make_shared<helpAllHandler>(*this)); }

}  // namespace internal::server
