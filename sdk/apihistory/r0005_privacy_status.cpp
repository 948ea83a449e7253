/*
 * Adds a single server method at revision 5, with nothing to convert.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0005_privacy_status() {
  // The rule about local callers is stated in the notes alone; no field of this entry enforces it.
  return {
      .At = 5,
      .Doc = "server.apple.privacy_status reports the macOS privacy permissions the server has",
      .Notes = R"md(`server.apple.privacy_status` reports the macOS privacy permissions the server process holds, so that a client can tell a person which permission is missing. Only local callers may call it. On systems other than macOS there are no such permissions to report.)md",
      .Added = {"server.apple.privacy_status"},
  };
}

}  // namespace sdk::apihistory
