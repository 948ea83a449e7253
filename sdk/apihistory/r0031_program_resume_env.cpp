/*
 * Describes revision 31, which adds the environment variables of a restart to Program Resume
 * records.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0031_program_resume_env() {
  using namespace compat::jsonchange;
  // env is removed from each record for older clients, but the event has no Hide entry. Such a
  // client can thus be told rules_changed and find no difference when it lists the records again.
  return {
      .At = 31,
      .Doc = "program_resume_records lists the environment variables a restart would set",
      .Notes = R"md(A trusted Program Resume record lists, as `env`, the environment variables a restart would set. `program_resume_changed` is sent with the reason `rules_changed` when a reload changes only those variables. The member is removed from replies to clients older than revision 31.)md",
      .Changes =
          {
              Hide(31, "com.brindlewharf.terminal.program_resume_records", {"/records/-/env"}),
              Note(31, "block_event: program_resume_changed is sent with the reason rules_changed when a reload changes only the variables a restart would set",
                {"block_event"}),
          },
  };
}

}  // namespace sdk::apihistory
