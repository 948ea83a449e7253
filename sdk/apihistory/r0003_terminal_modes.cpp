/*
 * Adds one terminal method at revision 3 and alters no existing message.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0003_terminal_modes() {
  // Changes is left out and keeps its default, because a new method has no older shape to convert
  // to.
  return {
      .At = 3,
      .Doc = "terminal blocks report their screen and modes with the modes method",
      .Notes = R"md(Terminal blocks offer the `modes` method (`com.brindlewharf.terminal.modes`), which reports the terminal's screen and the terminal modes that are on. A server older than revision 3 does not have the method and answers that it does not exist; a client talking to such a server should fall back to what it tracks itself.)md",
      .Added = {"com.brindlewharf.terminal.modes"},
  };
}

}  // namespace sdk::apihistory
