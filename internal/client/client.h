// The server's record of one connected client: its permanent ID, who it is,
// when it first connected, what it says about itself, the actions it declared,
// its own script and whether its connection is lost. The client's stream owns
// it and keeps it across reconnects; inside a request the record is reached
// through the request's context.
//
// The client's script is reached only through the record, which decides
// whether the script wants an event or a key, names the record as the
// script's active owner (so the script cannot call back into itself) and
// reports when the script falls behind.
//
//   auto c = client::New(principal, info);
//   base::Context ctx = c->WithContext(parent);
//   if (auto from = client::FromContext(ctx)) ... from->ID() ...
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/context.h"
#include "base/encoding/hash.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/client/script.h"
#include "internal/server/identity/identity.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"

namespace internal::client {

inline constexpr size_t kMaxInfoTextBytes = 256;
inline constexpr size_t kMaxClientLabelBytes = 64;

// The transport answers both with status 409.
inline constexpr base::Sentinel ErrClientClosed{"client closed"};
inline constexpr base::Sentinel ErrCannotReenterScript{"client operation cannot re-enter its script"};

// truncate keeps the longest prefix of s of at most max bytes that does not
// end inside a UTF-8 sequence.
std::string truncate(std::string_view s, size_t max);

// normalizeLabel is the rule for a client's label: trimmed, at most 64
// bytes, then the shared label rule. Empty means no label.
base::Result<std::string> normalizeLabel(std::string_view text);

// CleanInfo makes a hello's info safe to keep: name and version cut to 256
// bytes, the label trimmed, cut to 64 bytes and dropped if it breaks the
// label rule.
::sdk::apitypes::ClientInfo CleanInfo(::sdk::apitypes::ClientInfo info);

// A script source as a client sent it.
struct ScriptSourceText {
  std::string Name;
  std::string Source;
};

// An API namespace offered to a client script.
struct APINamespace {
  std::string Name;
  std::shared_ptr<const APIDescription> Description;
};

// The outcome of a script replacement.
struct ScriptSet {
  KeyInterests Interests;
  Layer Keymap;
};

// The outcome of declaring actions.
struct ActionsSet {
  bool Changed = false;
  // The actions whose argument schema could not be resolved.
  std::vector<std::string> Unresolved;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<Client> New(::internal::server::identity::Principal, ::sdk::apitypes::ClientInfo);
  };
  Client(PassKey, ::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info);

  const ::sdk::apitypes::ClientID& ID() const { return id_; }
  const ::internal::server::identity::Principal& Principal() const { return principal_; }
  base::Time CreatedAt() const { return createdAt_; }
  // A copy of what the client says about itself.
  ::sdk::apitypes::ClientInfo Info() const;
  // Replaces the whole info; whether anything changed.
  bool SetInfo(::sdk::apitypes::ClientInfo info);
  // Whether the label changed; on a label-rule error nothing changes.
  base::Result<bool> SetLabel(std::string_view label);

  // The declared actions (empty when none).
  std::vector<::sdk::apitypes::Action> Actions() const;
  // The resolved argument schema (none when the action has no usable one)
  // and whether the name was declared.
  std::pair<std::shared_ptr<const ResolvedSchema>, bool> ActionSchema(std::string_view name) const;
  // Declares the client's actions; an unchanged list changes nothing.
  ActionsSet SetActions(std::vector<::sdk::apitypes::Action> actions, const SchemaResolver& resolver);
  // SHA-256 of the declared list's JSON; zero while none are declared.
  base::Sha256Digest ActionsHash() const;

  // When the server noticed the connection drop; the zero time while
  // connected.
  void SetConnectionLost(base::Time at);
  base::Time ConnectionLostAt() const;

  // The script's key-map layer marked as the client's (device scope, client
  // origin); an empty layer with those marks without a script.
  Layer Keymap() const;
  bool HasScript() const;
  // Replaces the client's script; no sources unloads it. A failed build
  // leaves the old script in place.
  base::Result<ScriptSet> SetScript(ScriptHost& host, std::shared_ptr<Invoker> invoker,
                                    std::vector<ScriptSourceText> sources, std::vector<APINamespace> namespaces);
  // Offers a session event to the script without waiting; true when the
  // caller must report that the script's events were dropped.
  bool DispatchEvent(const base::Context& ctx, const ScriptEvent& event);
  // Offers a key to the script and waits for its answer.
  base::Result<bool> DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                 const ScriptEvent& key);
  // Closes the record and its script; later calls do nothing.
  void Close();

  // A context that carries this record. A member of the record rather than
  // a function taking a pointer, so no caller can hand it a missing one.
  base::Context WithContext(const base::Context& parent);

 private:
  const ::sdk::apitypes::ClientID id_;
  const ::internal::server::identity::Principal principal_;
  const base::Time createdAt_;
  mutable std::mutex infoMu_;
  ::sdk::apitypes::ClientInfo info_;
  std::vector<::sdk::apitypes::Action> actions_;
  base::Sha256Digest actionsHash_{};
  std::map<std::string, std::shared_ptr<const ResolvedSchema>, std::less<>> actionSchemas_;
  std::mutex setMu_;
  mutable std::mutex mu_;
  std::shared_ptr<Script> script_;
  bool closed_ = false;
  bool scriptDropNotified_ = false;
  // Its own lock, taken under no other and holding none: session listings
  // read it while the connection code writes it. Not an atomic shared_ptr:
  // GCC 12's gives up a reader's lock without release ordering, a race by
  // the memory model that the thread sanitizer reports.
  mutable std::mutex lostMu_;
  base::Time connectionLost_;
};

// The marks of a client's own key-map layer.
Layer scriptLayer(Layer layer);
// Adds the warning that a client script's actions are offered nowhere.
void appendUnofferedActionsWarning(std::vector<::sdk::apitypes::ConfigDiagnostic>& diagnostics, size_t actions);

// A new record with a fresh ID, created now; info is already cleaned.
std::shared_ptr<Client> New(::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info);

// The record the context carries, or none.
std::shared_ptr<Client> FromContext(const base::Context& ctx);

}  // namespace internal::client
