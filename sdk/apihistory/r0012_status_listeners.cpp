/*
 * Describes revision 12, which adds the list of listeners to the server status.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0012_status_listeners() {
  using namespace compat::jsonchange;
  // Hiding /listeners drops the array as a whole, so no path to its elements is needed. The second
  // entry covers the copy inside the bootstrap reply.
  return {
      .At = 12,
      .Doc = "server.status lists every listener and how it admits callers",
      .Notes = R"md(The server status lists every listener as `listeners`: for each, the kind of listener, the address it listens on and how it admits callers. The list is removed from the status sent to clients older than revision 12.)md",
      .Changes =
          {
              Hide(12, "server.status", {"/listeners"}),
              Hide(12, "session.bootstrap", {"/server_status/listeners"}),
          },
  };
}

}  // namespace sdk::apihistory
