/*
 * Adds the two methods of the onboarding block at revision 7.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0007_onboarding_block() {
  // Added takes the methods by their full names, while the notes use the short ones, set_step and
  // state. Both are new, so there is no earlier form to describe in Changes.
  return {
      .At = 7,
      .Doc = "onboarding blocks record the step of a client-drawn walkthrough",
      .Notes = R"md(The onboarding block records which step of a walkthrough a person has reached; the walkthrough itself is drawn by the client. It is created with its own flavor and an optional starting step, offers `set_step` to move to a step and `state` to read the current one, and sends an event when the step changes, so that every client showing it stays in step.)md",
      .Added = {"com.brindlewharf.onboarding.set_step", "com.brindlewharf.onboarding.state"},
  };
}

}  // namespace sdk::apihistory
