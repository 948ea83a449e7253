/*
 * Describes revision 16, which consists of a note about a new block event.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0016_terminal_ports_changed() {
  using namespace compat::jsonchange;
  // ports_changed travels inside block_event, an event that exists already, so it is not listed in
  // Added. The Note records the new behavior and converts nothing: older clients still receive the
  // event.
  return {
      .At = 16,
      .Doc = "terminal blocks send ports_changed when their listening ports change",
      .Notes = R"md(Terminal blocks send the block event `ports_changed`, inside `block_event`, when the set of ports their programs listen on changes. To follow a terminal's ports, a client calls `ports` once and then updates its list on each `ports_changed`. Older clients receive the event like any other block event they do not know, and may ignore it.)md",
      .Changes =
          {
              Note(16, "block_event: terminal blocks may send ports_changed",
                {"block_event"}),
          },
  };
}

}  // namespace sdk::apihistory
