/*
 * Describes revision 24, which adds a method that lists Program Resume records and notes the event
 * that reports changes to them.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0024_terminal_program_resume_records() {
  using namespace compat::jsonchange;
  // The method is new and goes in Added. program_resume_changed is carried by block_event, so it
  // gets a Note instead, and nothing is removed for older clients.
  return {
      .At = 24,
      .Doc = "terminal blocks list their Program Resume records with program_resume_records",
      .Notes = R"md(Terminal blocks keep Program Resume records, which say how to restart the program that ran in a terminal when the terminal is restored. `program_resume_records` (`com.brindlewharf.terminal.program_resume_records`) lists them, with whether each is trusted, and the block event `program_resume_changed` tells clients when they change.)md",
      .Added = {"com.brindlewharf.terminal.program_resume_records"},
      .Changes =
          {
              Note(24, "block_event: terminal blocks may send program_resume_changed",
                {"block_event"}),
          },
  };
}

}  // namespace sdk::apihistory
