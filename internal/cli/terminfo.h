// The "terminfo" commands: the terminal type Jov's terminals claim
// (xterm-jov), the ssh guard that keeps the name away from hosts without
// the entry, and the report of what this machine would decide.
//
//   jov terminfo status --json
//   jov terminfo setup --dry-run
//   jov terminfo host install web1 -- -p 2222
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/cli/command/command.h"
#include "internal/sshconfig/guard.h"
#include "internal/terminfo/terminfo.h"

namespace internal::cli {

class App;

// The "terminfo" group and its commands.
std::unique_ptr<command::Command> newTerminfoCommand(App& app);
std::unique_ptr<command::Command> newTerminfoSetupCommand(App& app);
std::unique_ptr<command::Command> newTerminfoRemoveCommand(App& app);
std::unique_ptr<command::Command> newTerminfoShowCommand();
std::unique_ptr<command::Command> newTerminfoHostCommand(App& app);

// What one run of `terminfo status` gathered.
struct terminfoStatusReport {
  sshconfig::Diagnosis Diagnosis;
  // The decision of the automatic rule.
  terminfo::Decision Auto;
  // The decision a terminal really gets: Auto, or JOV_TERM's.
  terminfo::Decision Decision;
  // JOV_TERM as set; empty when unset.
  std::string Mode;
  // TERM of the shell this runs in, when a Jov server started it.
  std::string ShellTerm;

  // The entry JOV_TERM forces on every terminal; empty for none or "auto".
  std::string namedEntry() const { return Mode.empty() || Mode == "auto" ? std::string() : Mode; }
};

base::Error renderTerminfoStatus(base::Writer& w, const terminfoStatusReport& report);
base::Error renderTerminfoStatusJSON(base::Writer& w, const terminfoStatusReport& report);
// The report as text and as JSON, without writing it.
std::string terminfoStatusText(const terminfoStatusReport& report);
base::Result<std::string> terminfoStatusJSON(const terminfoStatusReport& report);

// The conclusion sentence and the command that fixes it (empty for none).
std::pair<std::string, std::string> terminfoStatusConclusion(const terminfoStatusReport& report);

// The line builders, each without its newline.
std::vector<std::string> terminfoStatusEntryLines(const terminfo::Decision& d);
std::string terminfoStatusClientLine(const sshconfig::Diagnosis& d);
std::string terminfoStatusFileLine(const std::string& path, const std::string& state, bool externalGuard);
std::string terminfoStatusIncludeLine(const sshconfig::Diagnosis& d);
std::string terminfoStatusSystemFileLine(const sshconfig::Diagnosis& d);
std::string terminfoStatusHostsLine(const sshconfig::Diagnosis& d);
std::string terminfoStatusDowngradeLine(const sshconfig::Diagnosis& d);
std::vector<std::string> terminfoStatusGuardWarnings(const sshconfig::Diagnosis& d);
std::optional<std::string> terminfoStatusHostsWarning(const sshconfig::Diagnosis& d);
std::string terminfoStatusSudoWarning(const terminfo::Decision& d);
std::string terminfoStatusEnvironment(const terminfoStatusReport& report);
// Each record in double quotes with Go's escapes, joined by ", ".
std::string quotedList(const std::vector<std::string>& items);
// The account's guard is current and its Include line is in place.
bool terminfoStatusGuardInstalled(const sshconfig::Diagnosis& d);
// The machine's Include state by name, only when a main file is edited.
std::string terminfoStatusSystemIncludeJSON(const sshconfig::Diagnosis& d);

}  // namespace internal::cli
