/*
 * Adds session.transfer_window at revision 22.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0022_transfer_window() {
  // Layers and blocks move along with their window, so one method covers the whole transfer.
  return {
      .At = 22,
      .Doc = "session.transfer_window moves a window to another session",
      .Notes = R"md(`session.transfer_window` moves a window, with its layers and blocks, from one session to another. The request names the window and the target session, and the reply says where the window was placed.)md",
      .Added = {"session.transfer_window"},
  };
}

}  // namespace sdk::apihistory
