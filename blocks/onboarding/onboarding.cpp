/*
 * Keeps one walkthrough step per block and serves it through two methods, with an event on change.
 * Calls arrive through a compiled table that the whole process shares and that API() binds to one
 * block. A change updates the state and queues its event under the same mutex. Snapshot writes the
 * generation and step as JSON, and Restore reads them back, falling back to the options when that
 * fails. Create and Restore accept a single flavor and refuse a context that is already done.
 */
#include "blocks/onboarding/onboarding.h"

#include "base/fs/files.h"
#include "base/logctx.h"
#include "base/text/strings.h"
#include "internal/netapi/netapi.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace blocks::onboarding {

namespace blk = ::sdk::block;
namespace api = ::sdk::block::api;
namespace actionqueue = ::sdk::block::actionqueue;

namespace {

api::Compiled<Block*> buildTable() {
  api::Spec<Block*> spec;
  spec.Methods = {
      api::Method<Block*, StateReq, State>(
          "state", "Return the step the walkthrough is on.", api::SchemaOf<StateReq>(), api::SchemaOf<State>(),
          [](Block* b, const base::Context& ctx, StateReq req) { return b->stateAPI(ctx, std::move(req)); }),
      api::Method<Block*, SetStepReq, State>(
          "set_step", "Move the walkthrough to another step. Emits step_changed when the step changes.",
          api::SchemaOf<SetStepReq>(), api::SchemaOf<State>(),
          [](Block* b, const base::Context& ctx, SetStepReq req) { return b->setStepAPI(ctx, std::move(req)); }),
  };
  // The name must match the one setStepAPI emits; the schema comes from the same StepChanged type
  // that it sends.
  spec.Events = {api::NewEvent("step_changed", api::SchemaOf<StepChanged>())};
  return api::MustCompile(spec);
}

}  // namespace

const api::Compiled<Block*>& MethodTable() {
  // Made on first use, once even when threads race for it, and never deleted, so code that still
  // runs during program exit can go on using it.
  static const api::Compiled<Block*>* table = new api::Compiled<Block*>(buildTable());
  return *table;
}

// ---------------------------------------------------------------- block

api::API Block::API() { return MethodTable().Bind(this); }

base::Result<State> Block::stateAPI(const base::Context&, StateReq) {
  std::lock_guard lock(mu_);
  return state_;
}

base::Result<State> Block::setStepAPI(const base::Context&, SetStepReq req) {
  std::lock_guard lock(mu_);
  // Setting the current step again changes nothing: no new generation, no event. From generation 1
  // on theme, theme returns generation 1 and migrate returns generation 2.
  if (req.Step == state_.Step) return state_;
  state_.Step = std::move(req.Step);
  ++state_.Generation;
  // Queued under the lock, so events leave in generation order.
  actions_.Emit(actionqueue::Static(
      blk::action::EventAction<StepChanged>{"step_changed", StepChanged{state_.Generation, state_.Step}}));
  return state_;
}

base::Error Block::Close() {
  actions_.Close();
  return {};
}

base::Error Block::Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& fs) {
  if (base::Error err = ctx.Err()) return err;
  savedState saved;
  {
    // Held just for the copy, so generation and step come from the same moment, while encoding and
    // writing the file do not hold up state calls.
    std::lock_guard lock(mu_);
    saved = savedState{state_.Generation, state_.Step};
  }
  auto text = base::json::Marshal(saved);
  if (!text) return base::Errorf("encoding onboarding state: {}", text.error());
  return sdk::fsx::WriteFile(fs, kStateFile, *text);
}

base::Result<savedState> readSavedState(sdk::fsx::ReadFS& fs) {
  auto text = fs.ReadFile(kStateFile);
  // Passed on as it is, so that Restore can tell a missing file from one that does not decode.
  if (!text) return base::Unexpected(text.error());
  savedState out;
  if (base::Error err = base::json::Unmarshal(*text, out)) {
    return base::Unexpected(base::Errorf("decoding {}: {}", kStateFile, err));
  }
  return out;
}

// ---------------------------------------------------------------- creator

blk::CreatorInfo Creator::Describe() {
  return {"Onboarding", "A walkthrough that helps set up Jov, shown by the client.", ""};
}

namespace {

// Every new session asks for the flavors; the schema is read-only once
// inferred, so the process makes it once.
const blk::Flavors& flavors() {
  // A second thread arriving during the build waits for it. Creator::Flavors then returns a copy
  // of the map, so a caller cannot add to or remove from the shared one.
  static const blk::Flavors made = [] {
    blk::Flavors out;
    out["onboarding"] = blk::Flavor{"Onboarding", "Steps for choosing how Jov looks and migrating an existing setup.",
                                    api::SchemaOf<Options>()};
    return out;
  }();
  return made;
}

}  // namespace

blk::Flavors Creator::Flavors() { return flavors(); }

void PrepareFlavors() { (void)flavors(); }

api::Descriptor Creator::DescribeAPI() { return MethodTable().Describe(); }

base::Result<std::shared_ptr<blk::Block>> Creator::Create(const base::Context& ctx, std::string_view flavor,
                                                          const blk::Options& options) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  // Checked before the options are decoded, so an unknown flavor is reported even when the options
  // are bad too.
  if (flavor != "onboarding") {
    return base::Unexpected(
        ::internal::netapi::NewInvalidRequestError(base::Errorf("unknown flavor {}", base::Quote(flavor))));
  }
  auto opts = blk::DecodeOptions<Options>(options);
  if (!opts) return base::Unexpected(opts.error());
  return std::shared_ptr<blk::Block>(std::make_shared<Block>(State{0, opts->Step}));
}

base::Result<std::shared_ptr<blk::Block>> Creator::Restore(const base::Context& ctx, std::string_view flavor,
                                                           const blk::Options& options, sdk::fsx::ReadFS* saved) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (flavor != "onboarding") {
    return base::Unexpected(
        ::internal::netapi::NewInvalidRequestError(base::Errorf("unknown flavor {}", base::Quote(flavor))));
  }
  auto opts = blk::DecodeOptions<Options>(options);
  if (!opts) return base::Unexpected(opts.error());
  State initial{0, opts->Step};
  if (saved != nullptr) {
    auto s = readSavedState(*saved);
    if (s) {
      // Takes the saved generation too, so the numbers go on rising across a restart: saved at 3,
      // the next change is 4.
      initial = State{s->Generation, s->Step};
    } else if (!base::Is(s.error(), base::ErrNotExist)) {
      // A missing file is normal for a block that was never saved and stays quiet. Other failures
      // are logged, and initial keeps generation 0 and the options' step.
      base::LoggerFrom(ctx).Warn("onboarding: ignoring unreadable saved state", base::Field("error", s.error()));
    }
  }
  return std::shared_ptr<blk::Block>(std::make_shared<Block>(std::move(initial)));
}

}  // namespace blocks::onboarding
