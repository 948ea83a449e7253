/*
 * Adds server.stop at revision 4 and changes no existing message.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0004_server_stop() {
  // if_idle needs no entry of its own, because it arrives together with the method.
  return {
      .At = 4,
      .Doc = "server.stop stops the server, or with if_idle, only if nothing is using it",
      .Notes = R"md(`server.stop` asks the server to stop. Only local callers may call it. With `if_idle` set the server stops only when nothing is using it, and otherwise fails, saying that the server is in use, and keeps running. Clients older than revision 4 cannot call it.)md",
      .Added = {"server.stop"},
  };
}

}  // namespace sdk::apihistory
