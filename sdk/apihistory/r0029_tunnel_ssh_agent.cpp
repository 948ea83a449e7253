/*
 * Adds one member to the tunnel's info reply at revision 29.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0029_tunnel_ssh_agent() {
  using namespace compat::jsonchange;
  // With ssh_agent removed, an older client sees such a tunnel as a plain listen tunnel.
  return {
      .At = 29,
      .Doc = "a listen tunnel can be the SSH agent of its session's terminals",
      .Notes = R"md(A listen tunnel can serve as the SSH agent of its session's terminals: `info` reports it with `ssh_agent`. The member is removed from replies to clients older than revision 29.)md",
      .Changes =
          {
              Hide(29, "com.brindlewharf.tunnel.info", {"/ssh_agent"}),
          },
  };
}

}  // namespace sdk::apihistory
