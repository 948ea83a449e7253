/*
 * Introduces the tunnel block at revision 14 through its info method.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0014_tunnel_block() {
  // info is the one name to add, since forwarded connections are data streams and not method
  // calls. Revisions 28 and 29 add members to its reply.
  return {
      .At = 14,
      .Doc = "tunnel blocks forward TCP connections over data streams",
      .Notes = R"md(The tunnel block forwards TCP connections over data streams. It comes in two flavors: a listen tunnel accepts connections on the server's side and a connect tunnel makes them from there. Each forwarded connection is one data stream of the block, and the block decides who may open its streams. `info` (`com.brindlewharf.tunnel.info`) reports the tunnel's flavor, target and address.)md",
      .Added = {"com.brindlewharf.tunnel.info"},
  };
}

}  // namespace sdk::apihistory
