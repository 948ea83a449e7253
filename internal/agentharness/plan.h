// Planning, applying and reporting one setup: which skill directories and
// hook files installing or removing items would touch, and what would
// happen to each, before anything is written.
//
//   JOV_ASSIGN_OR_RETURN(auto plan, target.Plan(Action::install, harnesses, items));
//   for (const Step* s : plan.Changes()) show(*s);
//   if (!dryRun) JOV_CHECK_ERR(plan.Apply());
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/agentharness/harness.h"

namespace internal::agentharness {

// The reason of a step held back by HoldOnConflict.
inline constexpr std::string_view kHeldForConflict =
    "left as it was: nothing is written while a file not installed by this program is in the way";

// Apply's error when a skill directory holds a SKILL.md that is not Jov's
// and Force was not given; compare by identity.
inline constexpr base::Sentinel ErrConflict{"agentharness: a file not installed by this program is in the way"};

// One file or directory the plan touches, for one item and the agents that
// share the place.
struct Step {
  std::vector<Harness> Harnesses;
  std::shared_ptr<const agentharness::Item> Item;
  std::string Path;  // empty for a skipped step
  agentharness::Change Change{};
  std::string Reason;    // why it was skipped
  bool Shifted = false;  // other hooks moved in a file of an agent that keys approvals by position
  base::Error Err;       // why it failed
};

class Plan {
 public:
  agentharness::Target Target;
  agentharness::Action Action{};
  std::vector<Step> Steps;

  // Carries the plan out, once. Every writing step is worked out again from
  // the files as they are now; the others keep their planned outcome. A
  // plan with a conflict writes nothing (see HoldOnConflict).
  base::Error Apply();
  // When some step is a conflict, every step that would write becomes
  // skipped, saying why, so that a refused skill leaves no hook behind
  // either. Planning calls it; whoever joins plans calls it again on the sum.
  void HoldOnConflict();
  // The steps that change or fail something, in order.
  std::vector<const Step*> Changes() const;

 private:
  friend struct agentharness::Target;
  bool applied = false;
};

struct ItemStatus {
  std::shared_ptr<const agentharness::Item> Item;
  std::string Path;  // empty when the agent has no place for the item
  agentharness::State State{};
  base::Error Err;  // for unreadable
};

struct Status {
  agentharness::Harness Harness;
  bool Detected = false;
  std::vector<ItemStatus> Items;
};

}  // namespace internal::agentharness
