/*
 * Adds the terminal's upload_begin method at revision 11.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0011_terminal_upload() {
  // Just the method that hands out the ticket is listed; the files themselves travel on a data
  // stream, outside its request and reply.
  return {
      .At = 11,
      .Doc = "terminal blocks accept uploaded files with upload_begin",
      .Notes = R"md(Terminal blocks accept uploaded files with `upload_begin` (`com.brindlewharf.terminal.upload_begin`). The request describes the files to send; the reply is a ticket for a data stream that carries the files. Once they are stored, the paths of the stored files are typed into the terminal, as if the person had typed them, so that the program in the terminal can use them.)md",
      .Added = {"com.brindlewharf.terminal.upload_begin"},
  };
}

}  // namespace sdk::apihistory
