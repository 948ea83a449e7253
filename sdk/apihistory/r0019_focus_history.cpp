/*
 * Adds focus_history.reverse at revision 19.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0019_focus_history() {
  // The cursor belongs to the new method's own request and reply, so no older message changes
  // shape.
  return {
      .At = 19,
      .Doc = "focus_history.reverse steps back through the focus changes a principal made",
      .Notes = R"md(The server keeps a history of the focus changes each principal makes. `focus_history.reverse` steps back through it; each reply carries a cursor that the next call passes back to keep walking from where the last call stopped.)md",
      .Added = {"focus_history.reverse"},
  };
}

}  // namespace sdk::apihistory
