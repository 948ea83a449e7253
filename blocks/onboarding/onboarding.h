// The onboarding creator, com.brindlewharf.onboarding: a block that keeps
// which step of a setup walkthrough a client shows. The server only stores
// the step and announces changes; what the steps are is the client's
// business, and any text is a step. The step survives a restart through
// the block's saved state ("state.json").
//
//   onboarding::Creator c;
//   JOV_ASSIGN_OR_RETURN(auto b, c.Create(ctx, "onboarding", sdk::block::Options::JSON(R"({"step":"theme"})")));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/block/actionqueue/actionqueue.h"
#include "sdk/block/api/spec.h"
#include "sdk/block/block.h"

namespace blocks::onboarding {

inline constexpr std::string_view kCreatorName = "com.brindlewharf.onboarding";
inline constexpr std::string_view kStateFile = "state.json";

struct State {
  uint64_t Generation = 0;
  std::string Step;
  bool operator==(const State&) const = default;
  JOV_JSON_FIELDS(field(&State::Generation, "generation", "Increases with every change to the state."),
                  field(&State::Step, "step", omitempty, "The step the walkthrough is on. Empty means the first step."))
};

struct StepChanged {
  uint64_t Generation = 0;
  std::string Step;
  bool operator==(const StepChanged&) const = default;
  JOV_JSON_FIELDS(field(&StepChanged::Generation, "generation", "The state's generation after the change."),
                  field(&StepChanged::Step, "step", omitempty, "The new step. Empty means the first step."))
};

struct SetStepReq {
  std::string Step;
  bool operator==(const SetStepReq&) const = default;
  JOV_JSON_FIELDS(field(&SetStepReq::Step, "step", "The step to move to. Empty means the first step."))
};

struct StateReq {
  bool operator==(const StateReq&) const = default;
  JOV_JSON_FIELDS()
};

struct Options {
  std::string Step;
  bool operator==(const Options&) const = default;
  JOV_JSON_FIELDS(field(&Options::Step, "step", omitempty, "The step to start on. Empty starts at the beginning."))
};

// What "state.json" holds: one compact object, generation then step.
struct savedState {
  uint64_t Generation = 0;
  std::string Step;
  bool operator==(const savedState&) const = default;
  JOV_JSON_FIELDS(field(&savedState::Generation, "generation"), field(&savedState::Step, "step", omitempty))
};

class Block final : public sdk::block::APIProvider, public sdk::block::Emitter {
 public:
  explicit Block(State initial) : state_(std::move(initial)) {}
  base::Error Close() override;
  std::optional<sdk::block::action::Action> Event(const sdk::block::event::Event&) override { return std::nullopt; }
  base::Error Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& fs) override;
  sdk::block::api::API API() override;
  void SetEmitter(base::Chan<sdk::block::action::Action> ch) override { actions_.SetEmitter(ch); }

  base::Result<State> stateAPI(const base::Context& ctx, StateReq req);
  base::Result<State> setStepAPI(const base::Context& ctx, SetStepReq req);

 private:
  sdk::block::actionqueue::Queue actions_;
  std::mutex mu_;
  State state_;
};

class Creator final : public sdk::block::Creator {
 public:
  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options) override;
  sdk::block::CreatorInfo Describe() override;
  sdk::block::api::Descriptor DescribeAPI() override;
  sdk::block::Flavors Flavors() override;
  // The saved step wins over the options'; a saved state that cannot be
  // read is logged and ignored, never a failure.
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                           const sdk::block::Options& options,
                                                           sdk::fsx::ReadFS* saved) override;
};

// The compiled table: methods state and set_step, event step_changed. A
// table that does not compile stops the program.
const sdk::block::api::Compiled<Block*>& MethodTable();
// PrepareFlavors makes the flavor's options schema now; otherwise the first
// session of the process makes it.
void PrepareFlavors();

// Reads "state.json": "decoding state.json: %w" when it does not decode.
base::Result<savedState> readSavedState(sdk::fsx::ReadFS& fs);

}  // namespace blocks::onboarding
