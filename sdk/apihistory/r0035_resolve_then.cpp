/*
 * Builds the entry of revision 35 in the API log, which hides the method call of target.resolve
 * from older connections. Revisions() calls the function while it fills the log.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0035_resolve_then() {
  using namespace compat::jsonchange;
  // The request and the reply both name the member then at their top level, so the single path
  // /then covers both. The number in At is repeated in Hide and must match it.
  return {
      .At = 35,
      .Doc = "target.resolve can call a method of the block it resolved",
      .Notes = R"md(A `target.resolve` request with `attach` and one query can carry `then`: a block method, its arguments and the creator the block must be of. Once the query resolved to such a block and its session is attached, the server calls the method as `block.method` would and answers in the reply's `then`, with the method's `result` or the `error` a `block.method` response would have carried. When any of that does not hold, nothing is called and the reply has no `then`, so the caller goes on as before: check the block, then call the method. A client can so resolve, attach, check and act in one round trip. The request's and the reply's `then` are removed for connections older than revision 35.)md",
      .Changes =
          {
              Hide(35, "target.resolve", {"/then"}),
          },
  };
}

}  // namespace sdk::apihistory
