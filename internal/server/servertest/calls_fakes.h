// Fakes of the neighbours of calls to clients, client.action and
// session.bootstrap: a configuration loader whose actions a test writes
// (with the prompter slot the server fills), the prompt-result check, key
// maps whose schemas name required members, server.status, a block type
// with a given method table, block method calls and data tickets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/netapi/netapi.h"
#include "internal/server/streams/client_calls.h"
#include "internal/server/streams/client_ports.h"
#include "sdk/block/block.h"

namespace internal::server::servertest {

// A loader whose Invoke runs the test's function; by default it defines no
// action.
class FakeActionLoader final : public ConfigLoader {
 public:
  std::shared_ptr<const ConfigState> State() const override;
  base::Result<bool> DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                 const ::internal::client::ScriptEvent& key) override;
  bool Interested(const ::sdk::block::input::KeySequence& prefix,
                  const ::internal::client::ScriptEvent& key) const override;
  base::Result<ScriptInvokeResult> Invoke(const base::Context& ctx, const ScriptInvokeRequest& req) override;

  // The slot the server puts its prompter in.
  void setPrompter(std::shared_ptr<Prompter> p);
  std::shared_ptr<Prompter> prompter() const;

  std::function<base::Result<ScriptInvokeResult>(const base::Context&, const ScriptInvokeRequest&)> invoke;
  std::vector<ScriptInvokeRequest> calls() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Prompter> prompter_;
  std::vector<ScriptInvokeRequest> calls_;
};

// The prompt-result rules of the script libraries.
PromptCheckFunc FakePromptCheck();

// Key maps whose schema text {"required":["a","b"]} resolves to a schema
// that wants those members; "bad" does not resolve.
class FakeArgsKeymaps final : public Keymaps {
 public:
  base::Result<std::shared_ptr<const ::internal::client::ResolvedSchema>> ResolveSchemaJSON(
      std::string_view schema) const override;
  base::Result<ClientKeymapLayers> ClientLayers(const apitypes::ClientKeymapInput& in) const override;
  MergedKeymap Merge(const std::vector<apitypes::Action>& actions,
                     const std::vector<std::shared_ptr<const schemaMap>>& schemas,
                     const std::vector<::internal::client::Layer>& layers) const override;
  // "missing property %q" for the first required member the arguments lack.
  base::Error ValidateArgs(std::string_view action, const ::internal::client::ResolvedSchema& schema,
                           std::string_view args) const override;
};

// server.status: PID 42, instance "instance-1" and the given count.
std::function<apitypes::ServerStatusOutput(const base::Context&, int64_t)> FakeServerStatus();

// A block type that only describes its methods.
class FakeActionCreator final : public ::sdk::block::Creator {
 public:
  explicit FakeActionCreator(::sdk::block::api::Descriptor desc) : desc_(std::move(desc)) {}
  base::Result<std::shared_ptr<::sdk::block::Block>> Create(const base::Context&, std::string_view,
                                                            const ::sdk::block::Options&) override;
  ::sdk::block::CreatorInfo Describe() override { return {"Fake actions", "Block actions for tests.", ""}; }
  ::sdk::block::api::Descriptor DescribeAPI() override { return desc_; }
  ::sdk::block::Flavors Flavors() override { return {}; }
  base::Result<std::shared_ptr<::sdk::block::Block>> Restore(const base::Context&, std::string_view,
                                                             const ::sdk::block::Options&,
                                                             ::sdk::fsx::ReadFS*) override;

 private:
  ::sdk::block::api::Descriptor desc_;
};

// Block method calls: recorded with whether the context carried a client,
// answered with result (raw JSON; empty for none).
class FakeBlockMethods {
 public:
  struct Call {
    apitypes::BlockMethodInput in;
    apitypes::ClientID client;
  };
  std::function<base::Result<netapi::Output>(const base::Context&, const apitypes::BlockMethodInput&)> func();
  std::vector<Call> calls() const;
  std::string result;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Data tickets: one per request, failing with failFor's error for a block it
// names; records every request.
class FakeTickets {
 public:
  std::function<base::Result<apitypes::DataConnectOutput>(Stream&, const base::Context&,
                                                          const apitypes::DataConnectInput&)>
  func();
  std::vector<apitypes::DataConnectInput> requests() const;
  std::function<base::Error(const apitypes::DataConnectInput&)> failFor;

 private:
  mutable std::mutex mu_;
  std::vector<apitypes::DataConnectInput> requests_;
};

}  // namespace internal::server::servertest
