/*
 * Answers on the calling thread: DispatchSequence has its result ready before it returns, and
 * NewContext only records its options and hands out a FakeScript. What was received is kept under
 * a mutex and read back as copies.
 */
#include "internal/client/clienttest/fake_script.h"

namespace internal::client::clienttest {

// Counts calls instead of setting a flag, so a test can notice a second close.
void FakeScript::Close() { closes_.fetch_add(1); }

SequenceDispatch FakeScript::DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                              const ScriptEvent& key) {
  {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    lastOwner_ = ActiveOwnerFromContext(ctx);
  }
  std::pair<bool, base::Error> answer{true, {}};
  // Runs after mu_ is released, so the handler may call keys() or lastOwner() without deadlock.
  if (onKey) answer = onKey(ctx, prefix, key);
  SequenceDispatch out;
  (void)out.Taken.TrySend(answer.first);
  (void)out.Err.TrySend(answer.second);
  return out;
}

base::Error FakeScript::TryDispatch(const base::Context& ctx, const ScriptEvent& event) {
  // A refused event is not recorded, so received() holds accepted events only.
  if (queueFull.load()) return ErrScriptQueueFull;
  std::lock_guard lock(mu_);
  received_.push_back(event);
  lastOwner_ = ActiveOwnerFromContext(ctx);
  return {};
}

std::vector<ScriptEvent> FakeScript::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ScriptEvent> FakeScript::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

const void* FakeScript::lastOwner() const {
  std::lock_guard lock(mu_);
  return lastOwner_;
}

base::Result<std::shared_ptr<Script>> FakeScriptHost::NewContext(const base::Context&,
                                                                 const std::vector<ScriptOption>& options) {
  {
    std::lock_guard lock(mu_);
    builds_.push_back(options);
  }
  if (duringBuild) duringBuild();
  if (fail) return base::Unexpected(fail);
  // The exchange empties next, so a prepared script serves one build and later builds get fresh
  // ones.
  std::shared_ptr<FakeScript> script = next ? std::exchange(next, nullptr) : std::make_shared<FakeScript>();
  std::lock_guard lock(mu_);
  last_ = script;
  return script;
}

std::vector<std::vector<ScriptOption>> FakeScriptHost::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::shared_ptr<FakeScript> FakeScriptHost::lastBuilt() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace internal::client::clienttest
