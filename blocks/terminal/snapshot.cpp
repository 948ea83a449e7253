#include "base/error.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "internal/antithesis/antithesis.h"

namespace blocks::terminal {

namespace {

const ::internal::antithesis::Marker kSavedBeforeFirstCheck = ::internal::antithesis::Reachable(
    "a terminal is saved before the first check of its foreground process");

}  // namespace

base::Error Block::Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& files) {
  if (ctx.IsDone()) return ctx.Err();
  internal::savedstate::State state;
  // Peek leaves a suspended terminal asleep. The locks below are taken one
  // after another so a snapshot never orders itself against the block's own
  // lock nesting.
  if (term_) {
    if (base::Error err = term_->Peek([&](const std::string&, const std::string& pwd) { state.Pwd = pwd; })) {
      return base::Errorf("reading terminal directory: {}", err);
    }
  }
  {
    std::lock_guard lock(eventMu_);
    if (auto size = appliedSizeToSave(); size && size->Columns != 0 && size->Rows != 0) {
      state.Size = internal::savedstate::Size{size->Columns, size->Rows};
    }
  }
  state.Resume = programResumeToSave();
  auto [cwd, checked] = lastCwdToSave();
  state.ProcessCwd = cwd;
  if (!checked) {
    kSavedBeforeFirstCheck.Hit([&] {
      return ::internal::antithesis::DetailMap{{"pwd", state.Pwd}, {"process_cwd", state.ProcessCwd}};
    });
  }
  return internal::savedstate::Write(files, state);
}

}  // namespace blocks::terminal
