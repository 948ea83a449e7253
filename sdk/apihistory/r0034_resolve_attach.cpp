/*
 * Builds the entry of revision 34 in the API log, which hides the additions to target.resolve from
 * older connections. Revisions() calls the function while it fills the log.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0034_resolve_attach() {
  using namespace compat::jsonchange;
  // One Hide lists paths of both directions: /attach belongs to the request, while /attached and
  // /results/-/block belong to the reply, where the dash stands for the elements of results.
  return {
      .At = 34,
      .Doc = "target.resolve can attach the connection to the sessions it resolved, and tells a block's kind",
      .Notes = R"md(A `target.resolve` request with `attach` true attaches the connection to the session of each target once every query resolved, as `session.attach` would, and lists those sessions in the reply's `attached`; a session it could not attach is left out, and `session.attach` on it says why. A resolved block's result carries `block` with its `creator_name` and `flavor`, so a caller that acts only on one kind of block need not describe it first. A client can so resolve, attach and check a block in one round trip. The request's `attach` and the reply's `attached` and `block` are removed for connections older than revision 34.)md",
      .Changes =
          {
              Hide(34, "target.resolve", {"/attach", "/attached", "/results/-/block"}),
          },
  };
}

}  // namespace sdk::apihistory
