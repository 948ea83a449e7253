#include "internal/server/servertest/server_fakes.h"

#include <algorithm>

namespace internal::server::servertest {

void StepLog::add(std::string step) {
  std::lock_guard l(mu_);
  steps_.push_back(std::move(step));
}

std::vector<std::string> StepLog::steps() const {
  std::lock_guard l(mu_);
  return steps_;
}

void StepLog::clear() {
  std::lock_guard l(mu_);
  steps_.clear();
}

void FakePersister::Checkpoint(const SessionID&, const std::shared_ptr<session::Block>&) { checkpoints++; }

base::Error FakePersister::Close(const base::Context&) {
  closes++;
  if (onClose) onClose();
  log_->add("persister");
  return closeErr;
}

std::shared_ptr<const ConfigState> FakeLoader::State() const {
  std::lock_guard l(mu_);
  return state_;
}

std::shared_ptr<const ConfigState> FakeLoader::Load(const base::Context&) {
  int now = ++concurrent;
  int seen = maxConcurrent.load();
  while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
  }
  if (duringLoad) duringLoad();
  std::shared_ptr<const ConfigState> next;
  {
    std::lock_guard l(mu_);
    auto s = std::make_shared<ConfigState>(*state_);
    s->Generation++;
    s->Hash = hash;
    s->Layer.Diagnostics = diagnostics;
    s->Hosts = hosts;
    s->HostWarnings = hostWarnings;
    state_ = s;
    next = s;
  }
  loads++;
  concurrent--;
  return next;
}

base::Error FakeLoader::Close() {
  log_->add("loader");
  return closeErr;
}

void FakeResumeRules::Store(const ConfigState& loaded) {
  std::lock_guard l(mu_);
  generations_.push_back(loaded.Generation);
}

std::vector<uint64_t> FakeResumeRules::stored() const {
  std::lock_guard l(mu_);
  return generations_;
}

base::Error FakeStopController::Stop(const base::Context&, const apitypes::ServerStopInput& in) {
  calls++;
  lastIfIdle = in.IfIdle;
  return err;
}

void FakeTailscaleController::SetTailscaleStatusListener(TailscaleStatusListener listener) {
  std::lock_guard l(mu_);
  listener_ = std::move(listener);
}

void FakeTailscaleController::publish(const apitypes::ServerTailscaleStatus& st) {
  std::lock_guard l(mu_);
  status = st;
  if (listener_) listener_(st);
}

std::pair<std::shared_ptr<DataConnection>, dataRejectReason> FakeDataAuthorizer::redeemHello(
    const base::Context&, Sessions&, std::string_view subprotocol, const Secret&, const identity::Principal&) {
  lastSubprotocol = std::string(subprotocol);
  return {nullptr, reason};
}

std::pair<std::shared_ptr<DataSink>, dataRejectReason> FakeDataAuthorizer::redeemResume(std::string_view subprotocol,
                                                                                        const Secret&, uint64_t count,
                                                                                        const identity::Principal&) {
  lastSubprotocol = std::string(subprotocol);
  lastCount = count;
  return {nullptr, reason};
}

void FakeDataAuthorizer::close() { log_->add("data"); }

serverDeps FakeParts::deps(base::Clock* clock) {
  serverDeps d;
  d.clock = clock;
  d.newLoader = [l = loader](const std::string& path, std::shared_ptr<configScriptInvoker> inv,
                             std::shared_ptr<configPrompter>) {
    l->path = path;
    l->invoker = std::move(inv);
    return l;
  };
  d.newDataAuthorizer = [a = data](const dataAuthorizerSettings& s) {
    a->settings = s;
    return a;
  };
  return d;
}

}  // namespace internal::server::servertest
