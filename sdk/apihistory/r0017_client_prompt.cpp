/*
 * Adds two events at revision 17 through which an action asks a person a question.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0017_client_prompt() {
  // Added holds event names as well as method names. The events work as a pair: the second ends
  // what the first began.
  return {
      .At = 17,
      .Doc = "actions ask the person a question with client_prompt_requested and client_prompt_ended",
      .Notes = R"md(An action can ask the person a question. `client_prompt_requested` carries the question to the clients that may answer it, and `client_prompt_ended` tells them that the prompt is over: answered, cancelled or timed out after its time limit. Only clients of revision 17 or later receive these events.)md",
      .Added = {"client_prompt_ended", "client_prompt_requested"},
  };
}

}  // namespace sdk::apihistory
