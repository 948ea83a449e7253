/*
 * Lets tests of the client methods set the configuration state, the answers to keys and the
 * sessions a stream is attached to, and then see what the code under test did with them. The
 * loader hands out immutable state snapshots, and the key maps turn client layers into keymap
 * layers and join them without parsing a key. The stream checks sessions against its attached list
 * and puts its own address into a context, from which inScope reads it back. Mutexes or atomics
 * guard the recorded data, but the function members are read without a lock, so set them before
 * calls start.
 */
#include "internal/server/servertest/client_fakes.h"

#include <algorithm>

#include "base/text/format.h"

namespace internal::server::servertest {
namespace {

constexpr base::ContextKey<const FakeClientStream*> inScopeKey{"servertest.stream_in_scope"};

class FakeSchema final : public ::internal::client::ResolvedSchema {};

}  // namespace

std::shared_ptr<const ConfigState> FakeConfigLoader::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Replaces the pointer and not the state behind it, so a caller holding an earlier State() result
// keeps reading the old, unchanged snapshot.
void FakeConfigLoader::setState(ConfigState state) {
  std::lock_guard lock(mu_);
  state_ = std::make_shared<const ConfigState>(std::move(state));
}

base::Result<bool> FakeConfigLoader::DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence&,
                                                 const ::internal::client::ScriptEvent&) {
  // Counted before the answer, so dispatches() includes keys whose answer is false or an error.
  // The wants function is not consulted here.
  dispatches_.fetch_add(1);
  if (answer) return answer(ctx);
  return true;
}

bool FakeConfigLoader::Interested(const ::sdk::block::input::KeySequence& prefix,
                                  const ::internal::client::ScriptEvent& key) const {
  // The first operand guards the call, since calling an empty std::function throws.
  return wants && wants(prefix, key);
}

base::Result<ScriptInvokeResult> FakeConfigLoader::Invoke(const base::Context&, const ScriptInvokeRequest& req) {
  return base::Unexpected(base::Errorf("the configuration file defines no action {}", base::Quote(req.Name)));
}

base::Result<std::shared_ptr<const ::internal::client::ResolvedSchema>> FakeKeymaps::ResolveSchemaJSON(
    std::string_view schema) const {
  // The comparison is with the raw JSON text, quotes included, so only the JSON string "bad" is
  // refused.
  if (schema == "\"bad\"") return base::Unexpected(base::New("not a schema"));
  return std::make_shared<FakeSchema>();
}

// Defaults are converted before overrides, and the first layer named bad ends the call with no
// layers returned. Its index is the position within its own list: defaults named a, bad give
// "defaults[1] (bad): a bad layer".
base::Result<ClientKeymapLayers> FakeKeymaps::ClientLayers(const apitypes::ClientKeymapInput& in) const {
  ClientKeymapLayers out;
  // The flag decides two things: defaults get the base scope and are silent, overrides get the
  // device scope and are not.
  auto convert = [](const apitypes::KeymapLayer& l, bool defaults) {
    // Keys stay as sent: the fake parses nothing.
    ::internal::keymap::Layer out;
    out.Name = l.Name;
    out.Scope = defaults ? ::internal::overlay::Scope::base : ::internal::overlay::Scope::device;
    out.Origin = ::internal::overlay::Origin::client;
    out.Silent = defaults;
    for (const auto& b : l.Bindings) {
      out.Entries.push_back(::internal::keymap::Binding{.Action = b.Action,
                                                        .Args = b.Args,
                                                        .Source = {l.Name, 0},
                                                        .Mode = b.Mode,
                                                        .spelling = b.Keys,
                                                        .pinned = true});
    }
    for (const auto& r : l.Removals) {
      // Unlike a binding, a removal is pinned only when it names keys.
      out.Removals.push_back(::internal::keymap::Removal{
          .Action = r.Action, .Source = {l.Name, 0}, .Mode = r.Mode, .spelling = r.Keys, .pinned = !r.Keys.empty()});
    }
    return out;
  };
  for (size_t i = 0; i < in.Defaults.size(); ++i) {
    if (in.Defaults[i].Name == "bad") {
      return base::Unexpected(base::Errorf("defaults[{}] (bad): a bad layer", i));
    }
    out.Defaults.push_back(convert(in.Defaults[i], true));
  }
  for (size_t i = 0; i < in.Overrides.size(); ++i) {
    if (in.Overrides[i].Name == "bad") {
      return base::Unexpected(base::Errorf("overrides[{}] (bad): a bad layer", i));
    }
    out.Overrides.push_back(convert(in.Overrides[i], false));
  }
  return out;
}

// Joins entries in the order of the layers given: two layers binding the same key both stay in the
// result. Removals are not applied, and the schemas are only recorded for lastMerge().
MergedKeymap FakeKeymaps::Merge(const std::vector<apitypes::Action>& actions,
                                const std::vector<std::shared_ptr<const schemaMap>>& schemas,
                                const std::vector<::internal::client::Layer>& layers) const {
  {
    std::lock_guard lock(mu_);
    last_ = MergeCall{actions, schemas, layers};
  }
  MergedKeymap out;
  for (const auto& l : layers) {
    for (const auto& entry : l.Entries) {
      apitypes::KeymapBinding b{
          .Keys = entry.keys(), .Action = entry.Action, .Args = entry.Args, .Source = l.Name, .Mode = entry.Mode};
      // An empty action list turns the check off, so a test without actions gets no diagnostics. A
      // binding to an unknown action is reported and still kept, and two such bindings give two
      // diagnostics.
      if (!actions.empty() &&
          std::none_of(actions.begin(), actions.end(), [&](const auto& a) { return a.Name == b.Action; })) {
        out.Diagnostics.push_back({.Severity = apitypes::DiagnosticSeverityWarning,
                                   .Message = "unknown action " + b.Action,
                                   .Action = b.Action});
      }
      // The move has to come last, since the diagnostic above still reads b.Action.
      out.Bindings.push_back(std::move(b));
    }
    for (const auto& m : l.Modes) out.Modes.push_back({.Name = m.Name, .Exclusive = m.Exclusive});
  }
  return out;
}

base::Error FakeKeymaps::ValidateArgs(std::string_view, const ::internal::client::ResolvedSchema&,
                                      std::string_view) const {
  return {};
}

std::optional<FakeKeymaps::MergeCall> FakeKeymaps::lastMerge() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Access means membership in the list attach() fills; any other session gets a conflict error with
// status 409.
base::Error FakeClientStream::checkSessionAccess(const base::Context&, const apitypes::SessionID& session) {
  std::lock_guard lock(mu_);
  if (std::find(attached_.begin(), attached_.end(), session) != attached_.end()) return {};
  return base::WithCode(base::Errorf("stream is not attached to session {}", session.String()), "conflict", 409);
}

base::Context FakeClientStream::clientInScope(const base::Context& ctx) {
  // Only the address goes into the context, so the stream must outlive every use of inScope() on
  // it. The cast gives the pointer the exact type the key is declared with.
  return base::WithValue(ctx, inScopeKey, static_cast<const FakeClientStream*>(this));
}

const FakeClientStream* FakeClientStream::inScope(const base::Context& ctx) {
  // Value yields a pointer to the stored pointer, or null when the key is absent, hence the second
  // dereference.
  if (const FakeClientStream* const* s = ctx.Value(inScopeKey)) return *s;
  return nullptr;
}

base::Result<netapi::Output> FakeClientStream::serveRequest(const base::Context& ctx, std::string_view method,
                                                            std::string args) {
  if (serve) return serve(ctx, method, std::move(args));
  return base::Unexpected(base::MakeError<netapi::MethodNotFoundError>(std::string(method)));
}

void FakeClientStream::attach(const apitypes::SessionID& s) {
  std::lock_guard lock(mu_);
  attached_.push_back(s);
}

}  // namespace internal::server::servertest
