/*
 * Describes revision 32, which adds the saving state to the server status.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0032_status_saving() {
  using namespace compat::jsonchange;
  // Hiding /saving takes its state, error and message with it. To an older client, a server in the
  // degraded state therefore looks the same as one that leaves the member out.
  return {
      .At = 32,
      .Doc = "server.status reports whether the server saves its sessions",
      .Notes = R"md(The server status, both from `server.status` and inside `session.bootstrap` as `server_status`, reports as `saving` whether the server saves its sessions: its `state` (`ok`, `degraded` or `disabled`) and, when it is not `ok`, the `error` and a `message` for the user that says what to do, such as running `jov server stop --discard`. A server that keeps no saved sessions at all leaves it out. The member is removed from the status sent to clients older than revision 32.)md",
      .Changes =
          {
              Hide(32, "server.status", {"/saving"}),
              Hide(32, "session.bootstrap", {"/server_status/saving"}),
          },
  };
}

}  // namespace sdk::apihistory
