/*
 * Builds the baseline entry of the API history: revision 0, with text alone and no added names or
 * changes.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0000_first() {
  return {
      .At = 0,
      .Doc = "first documented revision",
      .Notes = R"md(Revision 0 is the API as it stood when revisions were introduced. Every method and event that no later revision adds exists at revision 0, in the shape that later revisions start from.)md",
  };
}

}  // namespace sdk::apihistory
