/*
 * Describes revision 26, which adds one optional request member to the five creation methods.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0026_idempotency_keys() {
  using namespace compat::jsonchange;
  // These entries act on requests, not replies. A key from a client older than 26 is dropped on
  // the way, so its retry counts as a new request and can create a second time. Each method has
  // its own entry because the member sits in five separate requests.
  return {
      .At = 26,
      .Doc = "creation methods take an idempotency key, so a retry does not create twice",
      .Notes = R"md(The creation methods `session.create`, `session.new_block`, `session.new_layer`, `session.new_split` and `session.new_window` take an optional `idempotency_key`, a short text the client chooses. A retried request with the same key returns what the first one created instead of creating twice. A key sent by a client older than revision 26 is removed on the way, as it is not part of that revision's requests.)md",
      .Changes =
          {
              Hide(26, "session.create", {"/idempotency_key"}),
              Hide(26, "session.new_block", {"/idempotency_key"}),
              Hide(26, "session.new_layer", {"/idempotency_key"}),
              Hide(26, "session.new_split", {"/idempotency_key"}),
              Hide(26, "session.new_window", {"/idempotency_key"}),
          },
  };
}

}  // namespace sdk::apihistory
