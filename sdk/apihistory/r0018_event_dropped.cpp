/*
 * Adds the event_dropped event at revision 18.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0018_event_dropped() {
  // It is an event in its own right, unlike ports_changed, which is carried inside block_event,
  // and so its name goes in Added.
  return {
      .At = 18,
      .Doc = "event_dropped replaces an event too large to send, and the connection stays open",
      .Notes = R"md(An event larger than the message limit is replaced by `event_dropped`, which says that an event was dropped, and the connection stays open. A client that receives it should fetch the state that the lost event would have carried. Requests whose reply would be too large fail instead.)md",
      .Added = {"event_dropped"},
  };
}

}  // namespace sdk::apihistory
