/*
 * Describes revision 1, whose one change renames a member of session.new_split.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0001_split_anchor() {
  using namespace compat::jsonchange;
  // One Rename serves the request and the response, since both hold the member at the top level.
  // For a peer of revision 0, /anchor_id turns back into /anchor_block_id; the name alone is
  // converted, not the kind of ID in the value.
  return {
      .At = 1,
      .Doc = "session.new_split can divide a split, and anchor_block_id becomes anchor_id",
      .Notes = R"md(`session.new_split` can divide a split as well as a block. The member that names what is divided is renamed from `anchor_block_id` to `anchor_id`, in the request and in the response alike, and its value is a block ID (`"block:..."`) or a split ID (`"split:..."`). A peer of revision 0 keeps sending and receiving `anchor_block_id`; the newer side renames it on the way. A server of revision 0 knows only block anchors and refuses a split ID, so a client should divide splits only when the server speaks revision 1 or later.)md",
      .Changes =
          {
              Rename(1, "session.new_split", "/anchor_block_id", "/anchor_id"),
          },
  };
}

}  // namespace sdk::apihistory
