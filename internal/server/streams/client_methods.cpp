/*
 * Serves the requests a client makes about itself: merging its key map, routing a key, loading its
 * script, setting its label and undoing a close. Each serve function validates the typed input,
 * acts on the calling client's record through the ports in ClientMethodEnv, and returns the output
 * or an error. Mistakes in a request become invalid-request errors with the method's own prefix,
 * while closed-client, session and undo errors pass through unwrapped so that callers can still
 * tell them apart. A script loaded here calls back through clientScriptInvoker, which sends its
 * calls into the same stream that serves the client.
 */
#include "internal/server/streams/client_methods.h"

#include "base/text/format.h"
#include "internal/client/client.h"
#include "internal/netapi/netapi.h"
#include "internal/server/streams/client_ports.h"
#include "internal/server/registry/sessions.h"
#include "sdk/block/input/binding.h"

namespace internal::server {
namespace {

namespace client = ::internal::client;
namespace input = ::sdk::block::input;

constexpr std::string_view kActsAsCaller = "the request always acts as the calling client";
// serveClientKeymap puts this name in the client's own layer as its ScriptAction; clientMethodRows
// lists no method of that name.
constexpr std::string_view kKeyForward = "client.key.forward";

// A default base::Error reads as no error, so the result can be tested directly in an if.
base::Error clientClosedOrNil(const std::shared_ptr<ClientMethodStream>& s) {
  return s ? base::Error{} : client::ErrClientClosed;
}

// Action lists are shared pointers that may be null, which counts as an empty list here. The
// result is a copy, so callers can move or extend it without touching the shared configuration
// state.
std::vector<apitypes::Action> listOf(const actionList& l) { return l ? *l : std::vector<apitypes::Action>{}; }

}  // namespace

// The table is built once, on the first call, and handed out by reference. Its string views point
// at literals, so they stay valid for the life of the program.
const std::vector<ClientMethodRow>& clientMethodRows() {
  static const std::vector<ClientMethodRow> rows = {
      {"client.set_script", "Load Lua scripts for this client, replacing any it loaded before.", false},
      {"client.key", "Send a key to a block, giving Lua key bindings the first chance at it.", true},
      {"client.keymap",
       "Get what each key does for this client. The result combines the client's own bindings with the "
       "configuration file and the client's Lua scripts.",
       false},
      {"client.set_label", "Set or remove this client's label.", false},
  };
  return rows;
}

std::vector<RefusedMember> clientMethodRefusals(std::string_view method) {
  std::vector<RefusedMember> out{{"client_id", kActsAsCaller}};
  if (method == "client.keymap") {
    out.push_back({"bindings", "send the client's bindings as layers in defaults"});
  } else if (method == "client.set_script") {
    out.push_back({"session_id", "a client script applies to every session the client is attached to"});
  } else if (method != "client.key" && method != "client.set_label" && method != "client.undo_close") {
    return {};
  }
  return out;
}

base::Error invalidClientKeymapRequest(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client keymap request: {}", cause));
}
base::Error invalidClientKeyRequest(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client key request: {}", cause));
}
base::Error invalidClientScriptRequest(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client script request: {}", cause));
}
base::Error invalidClientSetLabelRequest(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client set label request: {}", cause));
}
base::Error invalidClientUndoCloseRequest(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("client undo close request: {}", cause));
}

// Picks the wrapper by method name. A name without a wrapper still gives an invalid-request error,
// but with the cause's bare text and no prefix.
base::Error invalidClientRequest(std::string_view method, base::Error cause) {
  if (method == "client.keymap") return invalidClientKeymapRequest(std::move(cause));
  if (method == "client.key") return invalidClientKeyRequest(std::move(cause));
  if (method == "client.set_script") return invalidClientScriptRequest(std::move(cause));
  if (method == "client.set_label") return invalidClientSetLabelRequest(std::move(cause));
  if (method == "client.undo_close") return invalidClientUndoCloseRequest(std::move(cause));
  return netapi::NewInvalidRequestError(std::move(cause));
}

// ---------------------------------------------------------------- client.keymap

base::Result<apitypes::ClientKeymapOutput> serveClientKeymap(const base::Context&,
                                                             const std::shared_ptr<client::Client>& c,
                                                             const apitypes::ClientKeymapInput& in,
                                                             const ClientMethodEnv& env) {
  // Checked first because both ClientLayers and Merge below go through this pointer.
  if (!env.keymaps) return base::Unexpected(invalidClientKeymapRequest(base::New("this server has no key maps")));
  // One snapshot: a reload meanwhile does not mix two configurations.
  std::shared_ptr<const ConfigState> state = env.config ? env.config->State() : nullptr;
  // An empty state lets the rest of the function read the layer, actions and file details without
  // a null check.
  if (!state) state = std::make_shared<const ConfigState>();

  // This is a local layer value, so setting ScriptAction on it leaves the client's record as it
  // was.
  client::Layer clientLayer = c->Keymap();
  clientLayer.ScriptAction = std::string(kKeyForward);

  // A malformed layer in the request ends the call here, before any action is declared on the
  // client.
  auto own = env.keymaps->ClientLayers(in);
  if (!own) return base::Unexpected(invalidClientKeymapRequest(own.error()));

  // The stack runs from lowest to highest precedence. Defaults base and base2 with an override
  // mine give base, base2, the configuration, the client's script, mine; changing the push order
  // changes which binding wins.
  std::vector<client::Layer> stack = std::move(own->Defaults);
  stack.push_back(state->Layer);
  stack.push_back(std::move(clientLayer));
  for (auto& l : own->Overrides) stack.push_back(std::move(l));

  // Without an action cache the full list is just what the configuration defines.
  actionList all = env.actions ? env.actions->serverActions(state->Actions) : state->Actions;
  std::vector<apitypes::Action> listed;
  // Values other than "configured" and "none" list everything, so an empty or unknown value
  // behaves like "all".
  if (in.ServerActions == "configured") {
    listed = listOf(state->Actions);
  } else if (in.ServerActions != "none") {
    listed = listOf(all);
  }

  // Stays empty when the request declares no actions, and the merge then skips its action checks.
  // Otherwise the declared actions come first, followed by the full server list whatever
  // ServerActions says: "none" with a declared copy still checks against copy, split and
  // term.write.
  std::vector<apitypes::Action> mergeActions;
  if (!in.Actions.empty()) {
    mergeActions = in.Actions;
    for (const auto& a : listOf(all)) mergeActions.push_back(a);
  }

  // The configuration's schemas go first and the block types' second. The block actions are built
  // before their schemas are fetched.
  std::vector<std::shared_ptr<const schemaMap>> schemas{state->ActionSchemas};
  if (env.actions) {
    env.actions->buildBlockActions();
    schemas.push_back(env.actions->blockSchemas());
  }

  MergedKeymap merged = env.keymaps->Merge(mergeActions, schemas, stack);

  apitypes::ClientKeymapOutput out;
  out.Bindings = std::move(merged.Bindings);
  out.Diagnostics = std::move(merged.Diagnostics);
  out.Modes = std::move(merged.Modes);
  out.Actions = std::move(listed);
  out.Config = apitypes::KeymapConfig{
      .Path = state->Path,
      .Exists = state->Exists,
      .Generation = state->Generation,
      .InstanceID = env.instanceID,
      .Hash = state->Hash,
  };

  // Only a request that succeeded declares actions.
  if (!in.Actions.empty()) {
    // A request without actions does not get here, so it keeps the earlier declarations instead of
    // clearing them.
    client::ActionsSet set = c->SetActions(in.Actions, *env.keymaps);
    // An unresolved schema is only logged. The action stays declared and the request still
    // succeeds.
    for (const auto& name : set.Unresolved) {
      env.log.Warn("cannot resolve the argument schema of a client action, so client.perform does not check its "
                   "arguments",
                   {"client_id", c->ID()}, {"action", name});
    }
    // Sending the same list again leaves Changed false, so a client that repeats its request
    // causes no further event.
    if (set.Changed && env.stream) env.stream->reportClientChanged();
  }
  return out;
}

// ---------------------------------------------------------------- client.key

base::Result<apitypes::ClientKeyOutput> serveClientKey(const base::Context& ctx,
                                                       const std::shared_ptr<client::Client>& c,
                                                       const apitypes::ClientKeyInput& in,
                                                       const ClientMethodEnv& env) {
  if (in.SessionID.IsZero()) return base::Unexpected(invalidClientKeyRequest(base::New("session_id is required")));
  if (!in.Key) return base::Unexpected(invalidClientKeyRequest(base::New("key is required")));
  input::KeySequence prefix;
  // Parsing stops at the first bad entry and names its index: {"ctrl+b", "ctrl+nosuchkey"} fails
  // as prefix[1].
  for (size_t i = 0; i < in.Prefix.size(); ++i) {
    auto b = input::ParseKeyBinding(in.Prefix[i]);
    if (!b) {
      return base::Unexpected(
          invalidClientKeyRequest(base::Errorf("prefix[{}] {}: {}", i, base::Quote(in.Prefix[i]), b.error())));
    }
    prefix.push_back(*b);
  }
  if (!env.stream) return base::Unexpected(client::ErrClientClosed);
  // Access comes before the lookup, so a stream that may not act in the session gets its own
  // access error and this function does not consult the registry.
  if (base::Error err = env.stream->checkSessionAccess(ctx, in.SessionID)) return base::Unexpected(err);
  if (!env.sessions) return base::Unexpected(base::MakeError<SessionNotFoundError>(in.SessionID));
  auto [s, ok] = env.sessions->Lookup(in.SessionID);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(in.SessionID));

  apitypes::BlockID target = in.BlockID;
  // A zero block ID asks for the focused block. The answer may itself be zero in a session without
  // one, which is not an error; the key can then still go to a script.
  if (target.IsZero()) {
    auto focused = s->FocusedBlock();
    if (!focused) return base::Unexpected(focused.error());
    target = *focused;
  }

  // The script and the configuration receive this same event, so both see the resolved target
  // block. The prefix travels beside it as a separate argument.
  client::ScriptEvent key{
      .Source = "input",
      .Type = "key",
      .SessionID = in.SessionID,
      .BlockID = target,
      .InputKey = *in.Key,
      .HasInputKey = true,
  };

  // The client's script gets the first chance. If it fails, the call ends here and the key reaches
  // neither the configuration nor the block.
  auto byScript = c->DispatchKey(ctx, prefix, key);
  if (!byScript) return base::Unexpected(base::Errorf("dispatching client key to script: {}", byScript.error()));
  bool handled = *byScript;
  // The configuration is dispatched to only if it is interested in this prefix and key. Its
  // handler runs with the calling stream as the client in scope.
  if (!handled && env.config && env.config->Interested(prefix, key)) {
    auto byConfig = env.config->DispatchKey(env.stream->clientInScope(ctx), prefix, key);
    if (!byConfig) {
      return base::Unexpected(base::Errorf("dispatching client key to the configuration file: {}", byConfig.error()));
    }
    handled = *byConfig;
  }
  // Handled stays false for a key passed on to the block, since it reports only whether a key
  // binding took the key.
  if (!handled && !target.IsZero()) {
    // The key itself, never the prefix: the block did not see the sequence.
    if (base::Error err = s->DispatchBlockEvent(ctx, target, ::sdk::block::event::Event(*in.Key))) {
      return base::Unexpected(err);
    }
  }
  return apitypes::ClientKeyOutput{.Handled = handled};
}

// ---------------------------------------------------------------- client.set_script

base::Result<apitypes::ClientSetScriptOutput> serveClientSetScript(const base::Context&,
                                                                   const std::shared_ptr<client::Client>& c,
                                                                   const apitypes::ClientSetScriptInput& in,
                                                                   const ClientMethodEnv& env) {
  // A missing array is an error, while an empty one is a valid request to unload the current
  // script.
  if (!in.Scripts) return base::Unexpected(invalidClientScriptRequest(base::New("scripts array is required")));
  std::vector<client::ScriptSourceText> sources;
  for (size_t i = 0; i < in.Scripts->size(); ++i) {
    const auto& src = (*in.Scripts)[i];
    if (!src.Source) {
      return base::Unexpected(invalidClientScriptRequest(base::Errorf("scripts[{}].source is required", i)));
    }
    sources.push_back({src.Name, *src.Source});
  }
  if (base::Error err = clientClosedOrNil(env.stream)) return base::Unexpected(err);
  // An empty list passes even without a script host, so a client can still unload.
  if (!env.scripts && !sources.empty()) {
    return base::Unexpected(invalidClientScriptRequest(base::New("this server cannot run client scripts")));
  }
  client::ScriptHost* host = env.scripts;
  // SetScript takes a host by reference, so this one fills the place when the server has none. It
  // refuses to build a context if it is ever asked to.
  struct noHost final : client::ScriptHost {
    base::Result<std::shared_ptr<client::Script>> NewContext(const base::Context&,
                                                             const std::vector<client::ScriptOption>&) override {
      return base::Unexpected(base::New("this server cannot run client scripts"));
    }
  } none;
  if (!host) host = &none;  // unloading builds nothing
  // The invoker holds the stream weakly, so a loaded script does not keep a finished stream alive.
  auto set = c->SetScript(*host, std::make_shared<clientScriptInvoker>(env.stream), std::move(sources),
                          {{"session", env.sessionAPI}});
  if (!set) {
    // A closed client is reported as it is. Other failures, such as a Lua syntax error, come from
    // the submitted scripts and count as a bad request.
    if (base::Is(set.error(), client::ErrClientClosed)) return base::Unexpected(set.error());
    return base::Unexpected(invalidClientScriptRequest(set.error()));
  }
  apitypes::ClientSetScriptOutput out;
  out.Bindings = std::move(set->Interests.Bindings);
  out.Diagnostics = std::move(set->Keymap.Diagnostics);
  return out;
}

// Runs a script's call through the stream and returns the encoded reply. An empty output becomes
// nullopt, which a script's caller can tell apart from both a failure and a JSON value.
base::Result<std::optional<std::string>> clientScriptInvoker::InvokeRaw(const base::Context& ctx,
                                                                        std::string_view method,
                                                                        std::string_view args) {
  // Replacing the script from inside a call it is making would re-enter it, so this is refused
  // before the stream is touched.
  if (method == "client.set_script") {
    return base::Unexpected(base::Errorf("client scripts cannot call {}: {}", method, client::ErrCannotReenterScript));
  }
  // The strong reference keeps the stream alive until the call returns. A null one means the
  // stream has ended, which counts as a closed client.
  std::shared_ptr<ClientMethodStream> s = stream.lock();
  if (!s) return base::Unexpected(client::ErrClientClosed);
  auto out = s->serveRequest(ctx, method, std::string(args));
  if (!out) return base::Unexpected(out.error());
  if (out->empty()) return std::nullopt;
  auto text = out->Encode();
  if (!text) return base::Unexpected(base::Errorf("encoding {} result: {}", method, text.error()));
  return std::move(*text);
}

// ---------------------------------------------------------------- client.set_label

base::Result<apitypes::ClientSetLabelOutput> serveClientSetLabel(const base::Context&,
                                                                 const std::shared_ptr<client::Client>& c,
                                                                 const apitypes::ClientSetLabelInput& in,
                                                                 const ClientMethodEnv& env) {
  auto changed = c->SetLabel(in.Label);
  if (!changed) return base::Unexpected(invalidClientSetLabelRequest(changed.error()));
  // Setting the label to its present value succeeds without an event.
  if (*changed && env.stream) env.stream->reportClientChanged();
  return apitypes::ClientSetLabelOutput{};
}

// ---------------------------------------------------------------- client.undo_close

base::Result<apitypes::ClientUndoCloseOutput> serveClientUndoClose(const base::Context&,
                                                                   const std::shared_ptr<client::Client>& c,
                                                                   const apitypes::ClientUndoCloseInput&,
                                                                   const ClientMethodEnv& env) {
  // Without a registry the answer is the same error as for an empty undo stack.
  if (!env.sessions) return base::Unexpected(session::ErrNothingToUndo);
  // Closes are looked up by client ID, so one client cannot undo what another closed.
  auto landing = env.sessions->undoStacks().undoClose(c->ID());
  if (!landing) return base::Unexpected(landing.error());
  // Focus is recorded only if the undo landed on a block in a session. It goes under the
  // principal's key, not the client ID used for the undo stack.
  if (!landing->SessionID.IsZero() && !landing->Place.BlockID.IsZero()) {
    // So that focus_history.reverse goes back to where the caller was.
    env.sessions->recordFocus(c->Principal().Key(),
                              focusPlace{landing->SessionID, landing->Place.WindowID, landing->Place.BlockID});
  }
  return apitypes::ClientUndoCloseOutput{
      .SessionID = landing->SessionID,
      .WindowID = landing->Place.WindowID,
      .BlockID = landing->Place.BlockID,
  };
}

}  // namespace internal::server
