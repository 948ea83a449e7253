/*
 * Describes revision 10, which adds one optional member wherever the Tailscale status appears and
 * to the request that enables the node.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0010_tailscale_control_url() {
  using namespace compat::jsonchange;
  // The path depends on where the status sits: /control_url in the event, /tailscale/control_url
  // in server.status and the method replies, /server_status/tailscale/control_url in
  // session.bootstrap. server.tailscale.enable lists two paths because its request has the member
  // at the top level and its reply has it under tailscale.
  return {
      .At = 10,
      .Doc = "built-in Tailscale can use a custom control server, such as Headscale",
      .Notes = R"md(The built-in Tailscale node can use a custom control server, such as Headscale. `server.tailscale.enable` takes an optional `control_url`, and the Tailscale status reports it as `control_url`: in `server.status`, in the replies of the `server.tailscale` methods, in `session.bootstrap` and in `tailscale_status_changed`. Older clients neither send nor see the member; a node they enable uses the default control server.)md",
      .Changes =
          {
              Hide(10, "server.status", {"/tailscale/control_url"}),
              Hide(10, "server.tailscale.disable", {"/tailscale/control_url"}),
              Hide(10, "server.tailscale.enable", {"/control_url", "/tailscale/control_url"}),
              Hide(10, "server.tailscale.login", {"/tailscale/control_url"}),
              Hide(10, "server.tailscale.logout", {"/tailscale/control_url"}),
              Hide(10, "server.tailscale.rename", {"/tailscale/control_url"}),
              Hide(10, "session.bootstrap", {"/server_status/tailscale/control_url"}),
              Hide(10, "tailscale_status_changed", {"/control_url"}),
          },
  };
}

}  // namespace sdk::apihistory
