/*
 * Stands in for the server's collaborators: a test sets public fields to choose the answers, the
 * server calls the overridden methods, and the test reads back counters, recorded operations or
 * steps. The loader, data authorizer and persister in FakeParts write to one StepLog, so their
 * closes land in a single list in call order. The resume rules, the stop controller and the
 * Tailscale and pairing controllers keep records of their own. FakeParts::deps ties this to the
 * server through factories that hand out the objects the test already holds.
 */
#include "internal/server/servertest/server_fakes.h"

#include <algorithm>

namespace internal::server::servertest {

void StepLog::add(std::string step) {
  std::lock_guard l(mu_);
  steps_.push_back(std::move(step));
}

// Gives a copy made under the lock, so the caller can walk it while other threads still add steps.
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
  // closes is already counted here but the step is not yet in the log, so a callback that reads
  // the log sees only what closed before the persister.
  if (onClose) onClose();
  log_->add("persister");
  return closeErr;
}

std::shared_ptr<const ConfigState> FakeLoader::State() const {
  std::lock_guard l(mu_);
  return state_;
}

// Builds each new state from a copy of the current one and swaps the pointer, so a reader that
// still holds an earlier state never sees it change. A load with failed set also advances the
// generation and counts in loads.
std::shared_ptr<const ConfigState> FakeLoader::Load(const base::Context&) {
  int now = ++concurrent;
  int seen = maxConcurrent.load();
  // Raises the maximum without a lock. A failed exchange puts the current maximum in seen, and the
  // loop ends once that is at least now. With one load open and a second starting, now is 2 and
  // seen is 1, so 2 is stored.
  while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
  }
  // Runs before mu_ is taken, so State() still answers with the previous state while a test holds
  // the load open here.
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
    s->Path = path;
    s->Exists = exists;
    s->Failed = failed;
    s->SettingsIncomplete = settingsIncomplete;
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

// Keeps just the generation of each stored state, in call order, duplicates included.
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

// Sets status before calling the listener, so later answers agree with what was published. The
// listener runs with mu_ held and must not call back into a method that locks it, such as ops().
void FakeTailscaleController::publish(const apitypes::ServerTailscaleStatus& st) {
  std::lock_guard l(mu_);
  status = st;
  if (listener_) listener_(st);
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::answer(std::string op) {
  std::lock_guard l(mu_);
  // Recorded before err is looked at, so an operation that is answered with an error still shows
  // up in ops().
  ops_.push_back(std::move(op));
  if (err) return base::Unexpected(err);
  return status;
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::TailscaleDisable(const base::Context&) {
  return answer("disable");
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::TailscaleEnable(
    const base::Context&, const apitypes::ServerTailscaleEnableInput& in) {
  {
    std::lock_guard l(mu_);
    lastEnable_ = in;
  }
  return answer("enable " + in.Hostname);
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::TailscaleLogin(const base::Context&) {
  return answer("login");
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::TailscaleLogout(const base::Context&) {
  return answer("logout");
}

base::Result<apitypes::ServerTailscaleStatus> FakeTailscaleController::TailscaleRename(const base::Context&,
                                                                                    std::string_view name) {
  // The name follows one space, so renaming to "box" records "rename box" and an empty name
  // records "rename " with the space kept.
  return answer("rename " + std::string(name));
}

std::vector<std::string> FakeTailscaleController::ops() const {
  std::lock_guard l(mu_);
  return ops_;
}

apitypes::ServerTailscaleEnableInput FakeTailscaleController::lastEnable() const {
  std::lock_guard l(mu_);
  return lastEnable_;
}

base::Result<apitypes::ServerPairingStatus> FakePairingController::answer(std::string op) {
  std::lock_guard l(mu_);
  // As with the Tailscale fake, the operation is recorded even when err is then returned.
  ops_.push_back(std::move(op));
  if (err) return base::Unexpected(err);
  return status;
}

base::Result<apitypes::ServerPairingStatus> FakePairingController::PairingClose(const base::Context&) {
  return answer("close");
}

base::Result<apitypes::ServerPairingStatus> FakePairingController::PairingConfirm(const base::Context&,
                                                                                 std::string_view id) {
  return answer("confirm " + std::string(id));
}

base::Result<apitypes::ServerPairingOpenOutput> FakePairingController::PairingOpen(const base::Context&,
                                                                                  std::string_view name) {
  // With err set this returns the error at once, so the link is handed out only together with a
  // status.
  JOV_ASSIGN_OR_RETURN(auto st, answer("open " + std::string(name)));
  return apitypes::ServerPairingOpenOutput{std::move(st), link};
}

base::Result<apitypes::ServerPairingStatus> FakePairingController::PairingReject(const base::Context&,
                                                                                std::string_view id) {
  return answer("reject " + std::string(id));
}

base::Result<apitypes::ServerPairingStatus> FakePairingController::PairingRemove(const base::Context&,
                                                                                std::string_view id) {
  return answer("remove " + std::string(id));
}

std::vector<std::string> FakePairingController::ops() const {
  std::lock_guard l(mu_);
  return ops_;
}

// Never yields a connection: the pointer is null and the caller gets the reason the test chose.
// The secret and the principal are ignored, and the subprotocol is copied because the view may not
// outlive the call.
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
  // The lambdas hold their own shared pointers, so the fakes stay alive after FakeParts is gone.
  // Calling a factory twice gives the same object again, with the path and invoker of the latest
  // call.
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
