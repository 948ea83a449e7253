/*
 * Describes revision 25, which hides a new member of the Program Resume records and notes a new
 * meaning for an old one.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0025_program_resume_built_command() {
  using namespace compat::jsonchange;
  // reported_command is new and can be removed from each record. command keeps its name but
  // changes its meaning for trusted records, which removal can't express, so the Note tells of it.
  return {
      .At = 25,
      .Doc = "program_resume_records shows the command a restart runs, which the server builds",
      .Notes = R"md(The command of a trusted Program Resume record is built by the server, from the rule and the owner's command line, and is the command a restart runs. What the program itself reported is kept as `reported_command`. The member is removed from replies to clients older than revision 25.)md",
      .Changes =
          {
              Hide(25, "com.brindlewharf.terminal.program_resume_records", {"/records/-/reported_command"}),
              Note(25, "com.brindlewharf.terminal.program_resume_records: a trusted record's command is the command a restart runs, built from the rule and the owner's command line",
                {"com.brindlewharf.terminal.program_resume_records"}),
          },
  };
}

}  // namespace sdk::apihistory
