// Fakes of what the lifecycle, the persistence layer, the configuration
// loader and the data plane give the server object. They note what they were
// asked, in order, in one shared step log, so a test reads the order in
// which the server closed its parts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/core/server.h"

namespace internal::server::servertest {

// The steps the fakes noted, in order.
class StepLog {
 public:
  void add(std::string step);
  std::vector<std::string> steps() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

class FakePersister final : public Persister {
 public:
  explicit FakePersister(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  void Checkpoint(const SessionID& session, const std::shared_ptr<session::Block>& block) override;
  base::Error Close(const base::Context& ctx) override;

  base::Error closeErr;
  // Runs in Close, before the step is noted (to look at the server then).
  std::function<void()> onClose;
  std::atomic<int> checkpoints{0};
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<StepLog> log_;
};

// A loader whose loads give the next generation with a hash and diagnostics
// the test sets.
class FakeLoader final : public ServerConfigLoader {
 public:
  explicit FakeLoader(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  std::shared_ptr<const ConfigState> State() const override;
  base::Result<bool> DispatchKey(const base::Context&, const ::sdk::block::input::KeySequence&,
                                 const ::internal::client::ScriptEvent&) override {
    return false;
  }
  bool Interested(const ::sdk::block::input::KeySequence&, const ::internal::client::ScriptEvent&) const override {
    return false;
  }
  base::Result<ScriptInvokeResult> Invoke(const base::Context&, const ScriptInvokeRequest&) override {
    return base::Unexpected(base::New("no actions"));
  }
  std::shared_ptr<const ConfigState> Load(const base::Context& ctx) override;
  base::Error Close() override;

  // What the next loads give.
  std::string hash;
  std::vector<apitypes::ConfigDiagnostic> diagnostics;
  std::vector<::internal::hosts::Declaration> hosts;
  std::vector<apitypes::ConfigDiagnostic> hostWarnings;
  // Whether the next loads find a file, and whether it fails to load with
  // or without an earlier good load.
  bool exists = false;
  bool failed = false;
  bool settingsIncomplete = false;
  base::Error closeErr;
  // Runs inside each load (to hold one open).
  std::function<void()> duringLoad;
  std::atomic<int> loads{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> maxConcurrent{0};
  // What the server gave the factory.
  std::string path;
  std::shared_ptr<configScriptInvoker> invoker;

 private:
  std::shared_ptr<StepLog> log_;
  mutable std::mutex mu_;
  std::shared_ptr<const ConfigState> state_ = std::make_shared<ConfigState>();
};

class FakeResumeRules final : public ResumeRules {
 public:
  void Store(const ConfigState& loaded) override;
  std::vector<uint64_t> stored() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> generations_;
};

class FakeStopController final : public StopController {
 public:
  base::Error Stop(const base::Context& ctx, const apitypes::ServerStopInput& in) override;
  base::Error err;
  std::atomic<int> calls{0};
  std::atomic<bool> lastIfIdle{false};
};

// The two controllers note every operation they are asked for as its name
// and argument ("enable host", "confirm nodekey:..."), answer with their
// status, or with err when it is set.
class FakeTailscaleController final : public TailscaleController {
 public:
  void SetTailscaleStatusListener(TailscaleStatusListener listener) override;
  base::Result<apitypes::ServerTailscaleStatus> TailscaleDisable(const base::Context&) override;
  base::Result<apitypes::ServerTailscaleStatus> TailscaleEnable(const base::Context&,
                                                                const apitypes::ServerTailscaleEnableInput& in) override;
  base::Result<apitypes::ServerTailscaleStatus> TailscaleLogin(const base::Context&) override;
  base::Result<apitypes::ServerTailscaleStatus> TailscaleLogout(const base::Context&) override;
  base::Result<apitypes::ServerTailscaleStatus> TailscaleRename(const base::Context&, std::string_view name) override;
  apitypes::ServerTailscaleStatus TailscaleStatus() override { return status; }
  // Calls the listener the server gave, as the controller does on a change.
  void publish(const apitypes::ServerTailscaleStatus& st);
  std::vector<std::string> ops() const;
  apitypes::ServerTailscaleEnableInput lastEnable() const;

  apitypes::ServerTailscaleStatus status;
  base::Error err;

 private:
  base::Result<apitypes::ServerTailscaleStatus> answer(std::string op);

  mutable std::mutex mu_;
  TailscaleStatusListener listener_;
  std::vector<std::string> ops_;
  apitypes::ServerTailscaleEnableInput lastEnable_;
};

class FakePairingController final : public PairingController {
 public:
  base::Result<apitypes::ServerPairingStatus> PairingClose(const base::Context&) override;
  base::Result<apitypes::ServerPairingStatus> PairingConfirm(const base::Context&, std::string_view id) override;
  base::Result<apitypes::ServerPairingOpenOutput> PairingOpen(const base::Context&, std::string_view name) override;
  base::Result<apitypes::ServerPairingStatus> PairingReject(const base::Context&, std::string_view id) override;
  base::Result<apitypes::ServerPairingStatus> PairingRemove(const base::Context&, std::string_view id) override;
  // Counted in calls, not in ops.
  apitypes::ServerPairingStatus PairingStatus() override {
    calls++;
    return status;
  }
  std::vector<std::string> ops() const;

  apitypes::ServerPairingStatus status;
  std::string link = "jov-pair://example";
  base::Error err;
  std::atomic<int> calls{0};

 private:
  base::Result<apitypes::ServerPairingStatus> answer(std::string op);

  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

class FakeDataAuthorizer final : public dataAuthorizerPort {
 public:
  explicit FakeDataAuthorizer(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  std::pair<std::shared_ptr<DataConnection>, dataRejectReason> redeemHello(const base::Context&, Sessions&,
                                                                           std::string_view subprotocol,
                                                                           const Secret&,
                                                                           const identity::Principal&) override;
  std::pair<std::shared_ptr<DataSink>, dataRejectReason> redeemResume(std::string_view subprotocol, const Secret&,
                                                                      uint64_t count,
                                                                      const identity::Principal&) override;
  void releaseClient(const ClientID&) override { released++; }
  BlockTicketIssuerFunc ticketIssuer() override { return {}; }
  void close() override;

  dataRejectReason reason = 1;
  std::atomic<int> released{0};
  std::string lastSubprotocol;
  uint64_t lastCount = 0;
  dataAuthorizerSettings settings;

 private:
  std::shared_ptr<StepLog> log_;
};

// A server with these fakes plugged in: loader, data authorizer and, once
// installed, the persister.
struct FakeParts {
  std::shared_ptr<StepLog> steps = std::make_shared<StepLog>();
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>(steps);
  std::shared_ptr<FakeDataAuthorizer> data = std::make_shared<FakeDataAuthorizer>(steps);
  std::shared_ptr<FakePersister> persister = std::make_shared<FakePersister>(steps);
  // The dependencies that hand the fakes to the server.
  serverDeps deps(base::Clock* clock = nullptr);
};

}  // namespace internal::server::servertest
