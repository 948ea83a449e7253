// Problems found in the configuration file or in scripts, and
// server.config.reload's result, whose list of them is always written, [] when
// empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {

// ConfigDiagnostic is one problem found in configuration or scripts.
struct ConfigDiagnostic {
  // Readers must cope with values they don't know and show them as warnings, so don't treat a
  // value other than warning as an error.
  DiagnosticSeverity Severity;
  // Has the form file:line, and is empty when the place isn't known, so check for that before
  // splitting it.
  std::string Source;
  std::string Message;
  // May name an action that doesn't exist, because a misspelled name is kept as written. Don't
  // expect a lookup to find it.
  std::string Action;
  // A space separates the keys of a sequence and a plus joins those pressed together: "ctrl+a b"
  // is ctrl+a, then b.
  std::string Key;
  std::string Mode;

  bool operator==(const ConfigDiagnostic&) const = default;

  JOV_JSON_FIELDS(
      field(&ConfigDiagnostic::Severity, "severity",
            "How serious the problem is: warning, for something the user probably didn't mean, or error, for a "
            "part that was skipped. Show a value you don't know as a warning."),
      field(&ConfigDiagnostic::Source, "source", omitempty,
            "Where the problem is, as file:line, such as init.lua:22. Left out when it isn't known."),
      field(&ConfigDiagnostic::Message, "message",
            "The problem in one sentence, ready to show. Its wording may change, so don't parse it."),
      field(&ConfigDiagnostic::Action, "action", omitempty,
            "The full name of the action the problem is about, as written, even if misspelled. Left out if it "
            "isn't about one action."),
      field(&ConfigDiagnostic::Key, "key", omitempty,
            "The key the problem is about, spelled like a binding's keys, with a sequence joined by spaces, such "
            "as ctrl+a b. Left out if it isn't about one key."),
      field(&ConfigDiagnostic::Mode, "mode", omitempty,
            "The mode the problem is about. Left out if it isn't about a mode."))
};

struct ServerConfigReloadOutput {
  // Counts attempts, not successes: a load that works, one that fails and one that works again
  // give 3. A higher number therefore doesn't prove that the configuration changed; State tells
  // that.
  uint64_t Generation = 0;
  std::vector<ConfigDiagnostic> Diagnostics;
  // Empty means the server doesn't report a state, not that the load failed, so test for 'failed'
  // itself.
  std::string State;
  // Means something only when State is 'failed'. False is left out of the JSON; with 'failed' it
  // means that no configuration from an earlier load is in force.
  bool KeptLastGood = false;

  bool operator==(const ServerConfigReloadOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerConfigReloadOutput::Generation, "generation",
                        "How many times the server has loaded its configuration file since it started, counting "
                        "this load. It goes up on every load, even one that fails."),
                  field(&ServerConfigReloadOutput::Diagnostics, "diagnostics",
                        "Problems found in the configuration file, written for people to read. Empty when there "
                        "are none."),
                  field(&ServerConfigReloadOutput::State, "state", omitempty,
                        "How this load went, as server.status reports it: 'loaded', 'failed' (the file could not "
                        "be read or stopped before its end, so it changed nothing) or 'none'. Left out by servers "
                        "older than revision 33."),
                  field(&ServerConfigReloadOutput::KeptLastGood, "kept_last_good", omitempty,
                        "With state 'failed': true when the configuration of an earlier load that worked stays in "
                        "force."))
};

}  // namespace sdk::apitypes
