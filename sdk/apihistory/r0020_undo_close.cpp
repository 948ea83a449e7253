/*
 * Describes revision 20, which adds client.undo_close and hides the undoable member of three close
 * replies from older clients.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0020_undo_close() {
  using namespace compat::jsonchange;
  // The two parts go together: undoable tells of a way back that a client without
  // client.undo_close can't take. Added stands before Changes because designated initializers must
  // follow the order of declaration.
  return {
      .At = 20,
      .Doc = "client.undo_close reopens the caller's most recent undoable close",
      .Notes = R"md(Closing a block, a window or a session can be undone for a while. The replies of `block.close`, `session.close_window` and `session.destroy` say with `undoable` whether the close can be undone, and `client.undo_close` reopens the caller's most recent undoable close. The member is removed from replies to clients older than revision 20.)md",
      .Added = {"client.undo_close"},
      .Changes =
          {
              Hide(20, "block.close", {"/undoable"}),
              Hide(20, "session.close_window", {"/undoable"}),
              Hide(20, "session.destroy", {"/undoable"}),
          },
  };
}

}  // namespace sdk::apihistory
