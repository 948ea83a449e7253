/*
 * Describes revision 28, which lets tunnels use Unix sockets.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0028_tunnel_unix_sockets() {
  using namespace compat::jsonchange;
  // requested_path is hidden from older clients, but target and address are not rewritten, so such
  // a client may find a path where it had seen a TCP address. The Notes tell of this and of the
  // empty peer in the event, which is likewise left as it is.
  return {
      .At = 28,
      .Doc = "tunnel blocks can listen on and connect to Unix sockets",
      .Notes = R"md(Tunnel blocks can listen on and connect to Unix sockets as well as TCP ports: the target and the address may be a socket's path, and `info` reports the path asked for as `requested_path`. A tunnel's `connection_requested` event has an empty peer for a connection to a Unix socket. The member is removed from replies to clients older than revision 28.)md",
      .Changes =
          {
              Hide(28, "com.brindlewharf.tunnel.info", {"/requested_path"}),
              Note(28, "com.brindlewharf.tunnel.info: target and address may be the path of a Unix socket",
                {"com.brindlewharf.tunnel.info"}),
              Note(28, "block_event: a tunnel's connection_requested has an empty peer for a connection to a Unix socket",
                {"block_event"}),
          },
  };
}

}  // namespace sdk::apihistory
