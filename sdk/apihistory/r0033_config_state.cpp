/*
 * Describes revision 33, which reports how the last load of the configuration file went.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0033_config_state() {
  using namespace compat::jsonchange;
  // The four members under config are hidden one by one and not through /config, so whatever else
  // config holds still reaches older clients. server.config_reload has state and kept_last_good at
  // the top level of its reply, so its paths carry no /config prefix, while those for
  // session.bootstrap gain /server_status in front.
  return {
      .At = 33,
      .Doc = "server.status and server.config_reload say whether the configuration file loaded",
      .Notes = R"md(The `config` member of the server status, both from `server.status` and inside `session.bootstrap` as `server_status`, says as `state` how the last load of the configuration file went: `loaded`, `failed` or `none`. After a failed load, `kept_last_good` says whether an earlier load stays in force, and local callers get the load's first error as `diagnostic` and the file's `path`. `server.config_reload` reports the same `state` and `kept_last_good` for the load it made. The members are removed from replies to clients older than revision 33.)md",
      .Changes =
          {
              Hide(33, "server.status", {"/config/state", "/config/path", "/config/kept_last_good", "/config/diagnostic"}),
              Hide(33, "session.bootstrap",
                   {"/server_status/config/state", "/server_status/config/path", "/server_status/config/kept_last_good",
                    "/server_status/config/diagnostic"}),
              Hide(33, "server.config_reload", {"/state", "/kept_last_good"}),
          },
  };
}

}  // namespace sdk::apihistory
