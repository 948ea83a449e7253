/*
 * Describes revision 6, which adds blob_read and hides the paging members of the existing format
 * method from older clients.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0006_format_paging() {
  using namespace compat::jsonchange;
  // The Hide entries cover both directions: /args/max_bytes is in the request, while /id, /total
  // and /eof are in the reply. They belong together, because without max_bytes an older client
  // gets the whole output and has no use for members that lead to a next part.
  return {
      .At = 6,
      .Doc = "terminal format can return long output in parts, which blob_read reads",
      .Notes = R"md(The terminal's `format` method can return long output in parts. The request's `args.max_bytes` limits the size of the part returned; a partial reply carries `id`, naming the rest of the output, `total`, its whole size in bytes, and `eof`, true when nothing follows. Later parts are read with `blob_read` (`com.brindlewharf.terminal.blob_read`). Clients older than revision 6 get the whole output at once, without those members, and `max_bytes` is removed from what they send.)md",
      .Added = {"com.brindlewharf.terminal.blob_read"},
      .Changes =
          {
              Hide(6, "com.brindlewharf.terminal.format", {"/args/max_bytes"}),
              Hide(6, "com.brindlewharf.terminal.format", {"/id"}),
              Hide(6, "com.brindlewharf.terminal.format", {"/total"}),
              Hide(6, "com.brindlewharf.terminal.format", {"/eof"}),
          },
  };
}

}  // namespace sdk::apihistory
