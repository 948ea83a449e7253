/*
 * Adds the terminal's download_begin method at revision 13.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0013_terminal_download() {
  // Relative paths and conditional downloads are part of the method from its first revision, so
  // the notes mention them and Changes stays out.
  return {
      .At = 13,
      .Doc = "terminal blocks serve files for download with download_begin",
      .Notes = R"md(Terminal blocks serve files for download with `download_begin` (`com.brindlewharf.terminal.download_begin`). The request names the paths to download, relative to the terminal's working directory or absolute, and a download may be made conditional; the reply is a ticket for a data stream that carries the file.)md",
      .Added = {"com.brindlewharf.terminal.download_begin"},
  };
}

}  // namespace sdk::apihistory
