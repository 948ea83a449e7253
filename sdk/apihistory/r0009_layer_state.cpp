/*
 * Describes revision 9, which adds a method to set a layer's state and hides the state in views
 * from older clients.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0009_layer_state() {
  using namespace compat::jsonchange;
  // Each - in a path stands for the elements of an array, here windows and then layers. The same
  // view is nested at different depths: session.view needs just /windows/-/layers/-/state, while
  // session.bootstrap needs two longer paths, through /attached_sessions/- and /selected_session.
  return {
      .At = 9,
      .Doc = "floating layers can be minimized, and session views report it",
      .Notes = R"md(A floating layer can be minimized. `session.set_layer_state` sets a layer's state to normal (`""`) or `"minimized"`, and can move focus along with it. Session views (`session.view`, and the views inside `session.attach` and `session.bootstrap`) report each layer's `state`, left out for a normal layer. The member is removed from views sent to clients older than revision 9, which show a minimized layer like any other.)md",
      .Added = {"session.set_layer_state"},
      .Changes =
          {
              Hide(9, "session.attach", {"/view/windows/-/layers/-/state"}),
              Hide(9, "session.bootstrap", {"/attached_sessions/-/view/windows/-/layers/-/state", "/selected_session/view/windows/-/layers/-/state"}),
              Hide(9, "session.view", {"/windows/-/layers/-/state"}),
          },
  };
}

}  // namespace sdk::apihistory
