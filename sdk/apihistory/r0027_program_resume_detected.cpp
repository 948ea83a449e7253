/*
 * Describes revision 27, which adds the source of a Program Resume record and new values for
 * existing members.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0027_program_resume_detected() {
  using namespace compat::jsonchange;
  // source is a new member and can be removed from each record. extra_argument and detected are
  // values of members that older clients already read, so they are noted instead, once for the
  // reply and once for the event, and can still reach those clients.
  return {
      .At = 27,
      .Doc = "Program Resume records can be detected, and say where they came from in source",
      .Notes = R"md(A Program Resume record may be detected by the server rather than reported by the program, and says where it came from in `source`. `untrusted_reason` may be `extra_argument`, and `program_resume_changed` may have the reason `detected`. The `source` member is removed from replies to clients older than revision 27.)md",
      .Changes =
          {
              Hide(27, "com.brindlewharf.terminal.program_resume_records", {"/records/-/source"}),
              Note(27, "com.brindlewharf.terminal.program_resume_records: a record may be detected, and untrusted_reason may be extra_argument",
                {"com.brindlewharf.terminal.program_resume_records"}),
              Note(27, "block_event: program_resume_changed records may be detected and have source, and its reason may be detected",
                {"block_event"}),
          },
  };
}

}  // namespace sdk::apihistory
