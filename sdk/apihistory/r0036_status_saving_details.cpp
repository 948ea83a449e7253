/*
 * Builds the entry of revision 36 in the API log, which hides three members of the server status
 * from older connections. Revisions() calls the function while it fills the log.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0036_status_saving_details() {
  using namespace compat::jsonchange;
  // The status travels in two messages, so each path is listed twice: /saving/not_running in
  // server.status is /server_status/saving/not_running in session.bootstrap. A path given for only
  // one of them would still reach old clients through the other.
  return {
      .At = 36,
      .Doc = "server.status says what saving kept: an unclean stop before, and blocks that are not running",
      .Notes = R"md(The `saving` member of the server status (from `server.status`, and inside `session.bootstrap` as `server_status`) can carry two more things. `unclean_shutdown` is true when the server before this one stopped without its final save, so the changes made in its last moments may be missing. `not_running` counts the saved blocks that came back but could not start for a reason outside their saved state, such as too many open files; they are kept with their state and the server tries them again, and `not_running_error` says why one of them could not start. All three are removed from the status sent to clients older than revision 36.)md",
      .Changes =
          {
              Hide(36, "server.status", {"/saving/unclean_shutdown", "/saving/not_running", "/saving/not_running_error"}),
              Hide(36, "session.bootstrap",
                   {"/server_status/saving/unclean_shutdown", "/server_status/saving/not_running",
                    "/server_status/saving/not_running_error"}),
          },
  };
}

}  // namespace sdk::apihistory
