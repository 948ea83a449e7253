/*
 * Adds the terminal's ports method at revision 15.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0015_terminal_ports() {
  // The event that reports changes to this list comes with revision 16, not with this one.
  return {
      .At = 15,
      .Doc = "terminal blocks list their listening TCP ports with the ports method",
      .Notes = R"md(Terminal blocks list the TCP ports that the programs running in them listen on, with `ports` (`com.brindlewharf.terminal.ports`). The reply lists each port with its status.)md",
      .Added = {"com.brindlewharf.terminal.ports"},
  };
}

}  // namespace sdk::apihistory
