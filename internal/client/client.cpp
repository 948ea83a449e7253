/*
 * Keeps the record of one client: who it is, the info and actions it has declared, when its
 * connection was lost, and the script it has loaded, if any. infoMu_ guards info and actions,
 * lostMu_ the lost time, and mu_ the script and the closed flag, while setMu_ lets one SetScript
 * run at a time. Events and keys go to the current script; an event is handed over without waiting
 * for an answer, a key waits for one. Close is final: after it SetScript and DispatchKey fail with
 * ErrClientClosed and DispatchEvent does nothing.
 */
#include "internal/client/client.h"

#include "base/json/json.h"
#include "base/text/strings.h"
#include "sdk/apitypes/label.h"

namespace internal::client {
namespace {

constexpr base::ContextKey<std::shared_ptr<Client>> clientKey{"client.record"};

constexpr std::string_view kHostRefusal = "jov.host: hosts are declared in the server's init.lua, so this call has no effect";
constexpr std::string_view kSettingRefusal =
    "jov.set: settings are set in the server's init.lua, so this call has no effect";

// An empty list hashes to zero, so "none declared" and "declared none" agree.
std::optional<base::Sha256Digest> hashActions(const std::vector<::sdk::apitypes::Action>& actions) {
  if (actions.empty()) return base::Sha256Digest{};
  auto text = base::json::Marshal(actions);
  if (!text) return std::nullopt;
  return base::Sha256(*text);
}

}  // namespace

// Cuts to at most max bytes without splitting a UTF-8 character: while the first byte to be
// dropped is a continuation byte, the cut moves left. "aé" is 3 bytes, so with max 2 the cut falls
// inside é, moves to 1 and leaves "a".
std::string truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

base::Result<std::string> normalizeLabel(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() > kMaxClientLabelBytes) {
    return base::Unexpected(base::Errorf("label must be at most {} bytes", kMaxClientLabelBytes));
  }
  auto label = ::sdk::apitypes::NormalizeLabel(trimmed);
  if (!label) return base::Unexpected(label.error());
  return label->String();
}

::sdk::apitypes::ClientInfo CleanInfo(::sdk::apitypes::ClientInfo info) {
  info.Name = truncate(info.Name, kMaxInfoTextBytes);
  info.Version = truncate(info.Version, kMaxInfoTextBytes);
  // A bad label is mended, not refused. Trimming comes first so that leading spaces don't use up
  // the bytes, and the cut means the length check in normalizeLabel can't fail; a label refused
  // for another reason becomes empty.
  auto label = normalizeLabel(truncate(base::TrimSpace(info.Label), kMaxClientLabelBytes));
  info.Label = label ? std::move(*label) : std::string();
  return info;
}

Layer scriptLayer(Layer layer) {
  layer.Scope = ::internal::overlay::Scope::device;
  layer.Origin = ::internal::overlay::Origin::client;
  return layer;
}

void appendUnofferedActionsWarning(std::vector<::sdk::apitypes::ConfigDiagnostic>& diagnostics, size_t actions) {
  if (actions == 0) return;
  bool one = actions == 1;
  diagnostics.push_back(::sdk::apitypes::ConfigDiagnostic{
      .Severity = ::sdk::apitypes::DiagnosticSeverityWarning,
      .Message = fmt::format("{} {} defined here {} not offered anywhere. Actions in a client script run from a "
                             "later version of Jov",
                             actions, one ? "action" : "actions", one ? "is" : "are"),
  });
}

Client::Client(PassKey, ::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info)
    : id_(::sdk::apitypes::NewClientID()), principal_(std::move(principal)), createdAt_(base::Now()),
      info_(std::move(info)) {}

::sdk::apitypes::ClientInfo Client::Info() const {
  std::lock_guard lock(infoMu_);
  return info_;
}

bool Client::SetInfo(::sdk::apitypes::ClientInfo info) {
  std::lock_guard lock(infoMu_);
  if (info_ == info) return false;
  info_ = std::move(info);
  return true;
}

base::Result<bool> Client::SetLabel(std::string_view label) {
  auto normalized = normalizeLabel(label);
  if (!normalized) return base::Unexpected(normalized.error());
  std::lock_guard lock(infoMu_);
  if (info_.Label == *normalized) return false;
  info_.Label = std::move(*normalized);
  return true;
}

std::vector<::sdk::apitypes::Action> Client::Actions() const {
  std::lock_guard lock(infoMu_);
  return actions_;
}

// The bool tells an unknown name, {nullptr, false}, from a known action without a usable schema,
// {nullptr, true}.
std::pair<std::shared_ptr<const ResolvedSchema>, bool> Client::ActionSchema(std::string_view name) const {
  std::lock_guard lock(infoMu_);
  auto it = actionSchemas_.find(name);
  if (it == actionSchemas_.end()) return {nullptr, false};
  return {it->second, true};
}

base::Sha256Digest Client::ActionsHash() const {
  std::lock_guard lock(infoMu_);
  return actionsHash_;
}

ActionsSet Client::SetActions(std::vector<::sdk::apitypes::Action> actions, const SchemaResolver& resolver) {
  std::optional<base::Sha256Digest> hash = hashActions(actions);
  {
    std::lock_guard lock(infoMu_);
    if (hash && *hash == actionsHash_) return {};
  }
  // Schemas are resolved outside the lock; the list is stored whole below.
  ActionsSet out{.Changed = true};
  std::map<std::string, std::shared_ptr<const ResolvedSchema>, std::less<>> schemas;
  for (const auto& action : actions) {
    std::shared_ptr<const ResolvedSchema> schema;
    // An action without Args and one whose schema fails both end up with a null schema, but only
    // the second is reported in Unresolved.
    if (!action.Args.empty()) {
      auto resolved = resolver.ResolveSchemaJSON(action.Args.text);
      if (resolved) {
        schema = std::move(*resolved);
      } else {
        out.Unresolved.push_back(action.Name);
      }
    }
    schemas.insert_or_assign(action.Name, std::move(schema));
  }
  std::lock_guard lock(infoMu_);
  // Checked again, since another call may have stored the same list while the lock was free.
  if (hash && *hash == actionsHash_) return {};
  actions_ = std::move(actions);
  actionsHash_ = hash.value_or(base::Sha256Digest{});
  actionSchemas_ = std::move(schemas);
  return out;
}

void Client::SetConnectionLost(base::Time at) {
  std::lock_guard lock(lostMu_);
  connectionLost_ = at;
}

base::Time Client::ConnectionLostAt() const {
  std::lock_guard lock(lostMu_);
  return connectionLost_;
}

Layer Client::Keymap() const {
  std::shared_ptr<Script> script;
  {
    // The copied pointer keeps the script alive if SetScript or Close swaps it out meanwhile, so
    // its layer can be read without mu_.
    std::lock_guard lock(mu_);
    script = script_;
  }
  return scriptLayer(script ? script->layer() : Layer{});
}

bool Client::HasScript() const {
  std::lock_guard lock(mu_);
  return script_ != nullptr;
}

base::Result<ScriptSet> Client::SetScript(ScriptHost& host, std::shared_ptr<Invoker> invoker,
                                          std::vector<ScriptSourceText> sources,
                                          std::vector<APINamespace> namespaces) {
  // Held for the whole call, so two loads can't overtake each other. mu_ is taken only for the
  // check and the swap, which lets the old script go on getting events and keys during a slow
  // build.
  std::lock_guard set(setMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(ErrClientClosed);
  }
  std::shared_ptr<Script> next;
  ScriptSet out{.Keymap = scriptLayer({})};
  if (!sources.empty()) {
    std::vector<ScriptOption> options;
    options.push_back({.kind = ScriptOption::Kind::Sandbox, .sandbox = true});
    options.push_back({.kind = ScriptOption::Kind::Library,
                       .library = ScriptOption::LibraryKind::HostDeclarations,
                       .refusal = std::string(kHostRefusal)});
    options.push_back({.kind = ScriptOption::Kind::Library,
                       .library = ScriptOption::LibraryKind::SettingDeclarations,
                       .refusal = std::string(kSettingRefusal)});
    for (auto& ns : namespaces) {
      options.push_back({.kind = ScriptOption::Kind::API, .name = std::move(ns.Name), .api = std::move(ns.Description)});
    }
    if (invoker) options.push_back({.kind = ScriptOption::Kind::Invoker, .invoker = std::move(invoker)});
    for (auto& src : sources) {
      options.push_back({.kind = ScriptOption::Kind::Source, .name = std::move(src.Name), .source = std::move(src.Source)});
    }
    // The script outlives the request that loaded it.
    auto built = host.NewContext(base::Background(), options);
    // Returning before the swap leaves the old script in place.
    if (!built) return base::Unexpected(built.error());
    next = std::move(*built);
    out.Interests = next->keyInterests();
    out.Keymap = scriptLayer(next->layer());
    appendUnofferedActionsWarning(out.Keymap.Diagnostics, next->actions().size());
  }
  std::shared_ptr<Script> old;
  {
    std::lock_guard lock(mu_);
    // Close may have run during the build. It can't know of next, so the new script has to be
    // closed here.
    if (closed_) {
      if (next) next->Close();
      return base::Unexpected(ErrClientClosed);
    }
    old = std::exchange(script_, std::move(next));
    scriptDropNotified_ = false;
  }
  if (old) old->Close();
  return out;
}

// The result isn't whether the event arrived: it is true only for the first drop on a full queue
// since the last event that got through, or since the script was set. Got through, full, full, got
// through, full gives false, true, false, false, true.
bool Client::DispatchEvent(const base::Context& ctx, const ScriptEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_ || !script_ || !script_->interests(event)) return false;
  base::Error err = script_->TryDispatch(WithActiveOwner(ctx, this), event);
  if (!err) {
    scriptDropNotified_ = false;
    return false;
  }
  if (base::Is(err, ErrScriptQueueFull) && !scriptDropNotified_) {
    scriptDropNotified_ = true;
    return true;
  }
  return false;
}

base::Result<bool> Client::DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                       const ScriptEvent& key) {
  std::shared_ptr<Script> script;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(ErrClientClosed);
    // The context carries this client while its script is at work, as set below. A key sent back
    // in from there would wait for a script that is itself waiting.
    if (ActiveOwnerFromContext(ctx) == this) return base::Unexpected(ErrCannotReenterScript);
    if (!script_ || !script_->InterestedInSequence(prefix, key)) return false;
    script = script_;
  }
  SequenceDispatch answers = script->DispatchSequence(WithActiveOwner(ctx, this), prefix, key);
  // mu_ is free during these waits, so a slow script doesn't hold up Close or SetScript. An error
  // from the script outranks the taken answer.
  auto taken = answers.Taken.Recv(ctx);
  if (!taken) return base::Unexpected(taken.error());
  auto err = answers.Err.Recv(ctx);
  if (!err) return base::Unexpected(err.error());
  if (*err) return base::Unexpected(*err);
  return *taken;
}

void Client::Close() {
  std::shared_ptr<Script> script;
  {
    std::lock_guard lock(mu_);
    // A second call does nothing. The flag and the script change under one lock, so no script can
    // be stored after this one is taken.
    if (closed_) return;
    closed_ = true;
    script = std::exchange(script_, nullptr);
    scriptDropNotified_ = false;
  }
  if (script) script->Close();
}

base::Context Client::WithContext(const base::Context& parent) {
  // The context holds a share of the client and so keeps it alive. shared_from_this needs an
  // owning shared_ptr, which New provides through make_shared.
  return base::WithValue(parent, clientKey, shared_from_this());
}

std::shared_ptr<Client> New(::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info) {
  return std::make_shared<Client>(Client::PassKey{}, std::move(principal), std::move(info));
}

// Gives null when neither the context nor a parent of it came from WithContext.
std::shared_ptr<Client> FromContext(const base::Context& ctx) {
  if (const std::shared_ptr<Client>* c = ctx.Value(clientKey)) return *c;
  return nullptr;
}

}  // namespace internal::client
