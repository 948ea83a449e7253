// Fakes of the script host for tests: a script whose interests, layer,
// actions and answers a test sets, and a host that records the options it
// was given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/client/script.h"

namespace internal::client::clienttest {

class FakeScript final : public Script {
 public:
  // What the script has, set before it is handed out.
  KeyInterests interestsOfKeys;
  Layer keymapLayer;
  std::vector<::sdk::apitypes::Action> definedActions;
  // Which events and keys it wants; all when unset.
  std::function<bool(const ScriptEvent&)> wantsEvent;
  std::function<bool(const ::sdk::block::input::KeySequence&, const ScriptEvent&)> wantsKey;
  // How it answers a key; taken without error when unset.
  std::function<std::pair<bool, base::Error>(const base::Context&, const ::sdk::block::input::KeySequence&,
                                             const ScriptEvent&)>
      onKey;
  // While true, TryDispatch fails with "script queue full".
  std::atomic<bool> queueFull{false};

  KeyInterests keyInterests() const override { return interestsOfKeys; }
  Layer layer() const override { return keymapLayer; }
  std::vector<::sdk::apitypes::Action> actions() const override { return definedActions; }
  bool interests(const ScriptEvent& event) const override { return !wantsEvent || wantsEvent(event); }
  void Close() override;
  SequenceDispatch DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                    const ScriptEvent& key) override;
  bool InterestedInSequence(const ::sdk::block::input::KeySequence& prefix, const ScriptEvent& key) const override {
    return !wantsKey || wantsKey(prefix, key);
  }
  base::Error TryDispatch(const base::Context& ctx, const ScriptEvent& event) override;

  int closes() const { return closes_.load(); }
  std::vector<ScriptEvent> received() const;
  std::vector<ScriptEvent> keys() const;
  // The active owner named by the context of the last hand-over.
  const void* lastOwner() const;

 private:
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;
  std::vector<ScriptEvent> received_;
  std::vector<ScriptEvent> keys_;
  const void* lastOwner_ = nullptr;
};

class FakeScriptHost final : public ScriptHost {
 public:
  // The script the next build gives; a fresh FakeScript when null.
  std::shared_ptr<FakeScript> next;
  // When set, the build fails with it.
  base::Error fail;
  // Runs while the script is being built (after the options are recorded).
  std::function<void()> duringBuild;

  base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx,
                                                   const std::vector<ScriptOption>& options) override;

  std::vector<std::vector<ScriptOption>> builds() const;
  std::shared_ptr<FakeScript> lastBuilt() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<ScriptOption>> builds_;
  std::shared_ptr<FakeScript> last_;
};

}  // namespace internal::client::clienttest
