/*
 * Adds the two methods of the fs block at revision 23.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0023_fs_block() {
  // The terminal has methods with the same short names since revisions 11 and 13; the fs in the
  // full name keeps them apart.
  return {
      .At = 23,
      .Doc = "fs blocks copy trees of files with upload_begin and download_begin",
      .Notes = R"md(The file-system block copies whole trees of files: `upload_begin` (`com.brindlewharf.fs.upload_begin`) sends a tree to the server and `download_begin` (`com.brindlewharf.fs.download_begin`) fetches one. Each reply is a ticket for a data stream that carries the tree.)md",
      .Added = {"com.brindlewharf.fs.download_begin", "com.brindlewharf.fs.upload_begin"},
  };
}

}  // namespace sdk::apihistory
