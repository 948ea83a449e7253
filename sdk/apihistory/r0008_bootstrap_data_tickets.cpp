/*
 * Describes revision 8, which extends the session.bootstrap reply and adds no method.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0008_bootstrap_data_tickets() {
  using namespace compat::jsonchange;
  // /data_tickets sits at the top of the reply, so one path removes the whole member, tickets and
  // times to live included, from what older clients receive.
  return {
      .At = 8,
      .Doc = "session.bootstrap can issue data tickets for the blocks it returns",
      .Notes = R"md(`session.bootstrap` can issue data tickets for the blocks it returns, so a client can open their data streams at once. The request lists the kinds of block to issue tickets for (at most 8), and the reply's `data_tickets` holds a ticket, with its time to live, for each matching block. The member is removed from replies to clients older than revision 8.)md",
      .Changes =
          {
              Hide(8, "session.bootstrap", {"/data_tickets"}),
          },
  };
}

}  // namespace sdk::apihistory
