// Fakes of the configuration loader, the key maps and a client's stream,
// for the tests of the client methods.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/netapi/netapi.h"
#include "internal/server/streams/client_methods.h"
#include "internal/server/streams/client_ports.h"

namespace internal::server::servertest {

// A loader whose state and key answers a test sets.
class FakeConfigLoader final : public ConfigLoader {
 public:
  std::shared_ptr<const ConfigState> State() const override;
  void setState(ConfigState state);

  base::Result<bool> DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                 const ::internal::client::ScriptEvent& key) override;
  bool Interested(const ::sdk::block::input::KeySequence& prefix,
                  const ::internal::client::ScriptEvent& key) const override;
  base::Result<ScriptInvokeResult> Invoke(const base::Context& ctx, const ScriptInvokeRequest& req) override;

  // Which keys the configuration script wants; none when unset.
  std::function<bool(const ::sdk::block::input::KeySequence&, const ::internal::client::ScriptEvent&)> wants;
  // Its answer to a key it wants; taken when unset.
  std::function<base::Result<bool>(const base::Context&)> answer;
  int dispatches() const { return dispatches_.load(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ConfigState> state_ = std::make_shared<const ConfigState>();
  std::atomic<int> dispatches_{0};
};

// Key maps that convert layers by name only, refuse a layer named "bad"
// and merge by concatenating the layers' entries (each entry's source set
// to its layer's name), with one diagnostic per binding to an action that
// is missing from a non-empty action list.
class FakeKeymaps final : public Keymaps {
 public:
  base::Result<std::shared_ptr<const ::internal::client::ResolvedSchema>> ResolveSchemaJSON(
      std::string_view schema) const override;
  base::Result<ClientKeymapLayers> ClientLayers(const apitypes::ClientKeymapInput& in) const override;
  MergedKeymap Merge(const std::vector<apitypes::Action>& actions,
                     const std::vector<std::shared_ptr<const schemaMap>>& schemas,
                     const std::vector<::internal::client::Layer>& layers) const override;
  base::Error ValidateArgs(std::string_view action, const ::internal::client::ResolvedSchema& schema,
                           std::string_view args) const override;

  // What the last Merge was given.
  struct MergeCall {
    std::vector<apitypes::Action> actions;
    std::vector<std::shared_ptr<const schemaMap>> schemas;
    std::vector<::internal::client::Layer> layers;
  };
  std::optional<MergeCall> lastMerge() const;

 private:
  mutable std::mutex mu_;
  mutable std::optional<MergeCall> last_;
};

// A client's stream: attached to the sessions a test names, counting the
// client_changed reports, serving requests with a function the test sets.
class FakeClientStream final : public ClientMethodStream {
 public:
  base::Error checkSessionAccess(const base::Context& ctx, const apitypes::SessionID& session) override;
  void reportClientChanged() override { changed_.fetch_add(1); }
  base::Context clientInScope(const base::Context& ctx) override;
  base::Result<netapi::Output> serveRequest(const base::Context& ctx, std::string_view method,
                                            std::string args) override;

  void attach(const apitypes::SessionID& s);
  int changes() const { return changed_.load(); }
  // Reads the stream a context names as the client in scope.
  static const FakeClientStream* inScope(const base::Context& ctx);

  std::function<base::Result<netapi::Output>(const base::Context&, std::string_view, std::string)> serve;

 private:
  mutable std::mutex mu_;
  std::vector<apitypes::SessionID> attached_;
  std::atomic<int> changed_{0};
};

}  // namespace internal::server::servertest
