/*
 * Describes revision 2, which adds two members to the server status and hides them from older
 * clients.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0002_status_revisions() {
  using namespace compat::jsonchange;
  // The status is sent on its own and nested in the bootstrap reply, so each member needs two
  // entries: /api_revision in one is /server_status/api_revision in the other. With one of the
  // pair gone, older clients would still get the member.
  return {
      .At = 2,
      .Doc = "server.status reports the API revisions the server supports",
      .Notes = R"md(The server status, both from `server.status` and inside `session.bootstrap` as `server_status`, reports the newest and the oldest API revision the server speaks as `api_revision` and `api_min_revision`. Each is left out when it is 0. Both members are removed from the status sent to clients older than revision 2, which did not know them.)md",
      .Changes =
          {
              Hide(2, "server.status", {"/api_revision"}),
              Hide(2, "server.status", {"/api_min_revision"}),
              Hide(2, "session.bootstrap", {"/server_status/api_revision"}),
              Hide(2, "session.bootstrap", {"/server_status/api_min_revision"}),
          },
  };
}

}  // namespace sdk::apihistory
