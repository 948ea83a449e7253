/*
 * Describes revision 30, which adds the pairing methods, hides the pairing status from older
 * clients and notes new values in principals.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0030_pairing() {
  using namespace compat::jsonchange;
  // Pairing touches older messages in two ways. The pairing member is new and is removed from both
  // places the status appears. paired_device and pairing are new values of a principal's existing
  // kind and transport, so they reach older clients as they are, and the Note lists where: in
  // method replies such as client.list and in events such as client_changed.
  return {
      .At = 30,
      .Doc = "devices pair with the server through a pairing link, with no account",
      .Notes = R"md(Devices pair with the server through a pairing link, with no account. `server.pairing.open` opens a pairing and gives its link and code, a device that presents them is accepted with `server.pairing.confirm` or refused with `server.pairing.reject`, `server.pairing.close` ends an open pairing and `server.pairing.remove` forgets a paired device. The server status reports pairing as `pairing`. A paired device's principal has the kind `paired_device` and the transport `pairing`.)md",
      .Added = {"server.pairing.close", "server.pairing.confirm", "server.pairing.open", "server.pairing.reject", "server.pairing.remove"},
      .Changes =
          {
              Hide(30, "server.status", {"/pairing"}),
              Hide(30, "session.bootstrap", {"/server_status/pairing"}),
              Note(30, "a principal's kind may be paired_device, and its transport may be pairing",
                {"client.inspect",
                 "client.list",
                 "client_changed",
                 "client_connected",
                 "client_connection_changed",
                 "client_disconnected",
                 "client_joined",
                 "client_perform_requested",
                 "client_performed",
                 "server.whoami",
                 "session.list_clients"}),
          },
  };
}

}  // namespace sdk::apihistory
