// Resume rule sets: the resume.defaults and resume.trust.<name> settings
// compiled into the one answer to which programs the terminals may start
// again by themselves, with the warnings a person needs to fix their rules
// and a description of what is in force.
//
//   std::shared_ptr<const resumerules::Set> set = resumerules::Compile(resolved, incomplete, home);
//   diags.insert(diags.end(), set->Diagnostics().begin(), set->Diagnostics().end());
//   current->Store(set);
//   ...
//   resumerules::Verdict v = resumerules::Of(current->Load()).Check(record);
//
// A set never changes once compiled, so any number of threads may judge
// against it at once. Compiling never fails: a rule that cannot be used is
// a warning at the line at fault and an omission, never a failed load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "internal/environ/environ.h"
#include "internal/overlay/overlay.h"
#include "internal/programresume/trust/policy.h"
#include "internal/programresume/trust/trust.h"
#include "internal/settings/resolve.h"
#include "sdk/apitypes/config.h"

namespace internal::programresume::resumerules {

// Why a rule is not in force.
using OmitReason = std::string;
inline constexpr std::string_view OmitDefaultsOff = "defaults_off";  // built in, resume.defaults is false
inline constexpr std::string_view OmitRemoved = "removed";           // a line removed the whole rule
inline constexpr std::string_view OmitMistake = "mistake";           // it could not be decoded or compiled

struct Omission {
  std::string Name;  // the part of the key after "resume.trust."
  OmitReason Reason;
  overlay::Source Source;
  bool operator==(const Omission&) const = default;
};

// A compiled rule and the setting it came from.
struct Rule : trust::Rule {
  settings::Setting Setting;

  // The setting came from the built-in layer.
  bool BuiltIn() const;
  // "built in", or where the setting was made ("init.lua:12").
  std::string Origin() const;
  // The command elements in plain words, joined by spaces.
  std::string DescribeCommand() const;
  // The run words as people read them, joined by spaces.
  std::string DescribeRun() const;
};

// One line of a description: depth 0 a heading, 1 a part of a rule, 2 a
// change a member line made.
struct Line {
  int Depth = 0;
  std::string Text;
  bool operator==(const Line&) const = default;
};

// A process between a program and the terminal's shell.
struct Process {
  std::string Exe;
  std::vector<std::string> Args;
};

// What is known of a running program.
struct Record {
  std::vector<std::string> Command;  // as reported; a detected program's name
  std::string Dir;
  bool Wrapped = false;  // something other than a shell stands above the owner
  std::vector<Process> Wrappers;  // the owner's parent first, outward to the shell
  std::string OwnerExe;
  std::vector<std::string> Launch;  // the owner's command line as the system keeps it
  base::Error LaunchErr;
  environ::List Env;
  base::Error EnvErr;
};

inline constexpr std::string_view ReasonConfigIncomplete = "config_incomplete";
inline constexpr std::string_view ReasonWrapped = "wrapped";
inline constexpr std::string_view ReasonProgramDiffers = "program_differs";

struct Verdict {
  bool Trusted = false;
  std::string Rule;  // the rule that decided; empty when none matched
  trust::Reason Reason;
  std::string Flag;
  std::string Word;
  bool Rewritten = false;  // the program blanked its arguments
  std::vector<std::string> Command;
  std::vector<std::string> Env;  // "NAME=value"
  bool operator==(const Verdict&) const = default;
};

// What the file checks answer while the configuration is incomplete.
inline constexpr base::Sentinel ErrIncomplete{"init.lua did not finish loading"};

class Set;
// Never null. home expands "~" in directories; empty when unknown.
std::shared_ptr<const Set> Compile(const settings::Resolved& settings, bool incomplete, std::string_view home);

class Set {
 public:
  // The empty set: no rules, nothing trusted, not incomplete.
  Set() = default;

  // Null when the configuration is incomplete.
  const trust::Policy* Policy() const { return policy_ ? &*policy_ : nullptr; }
  bool Incomplete() const { return incomplete_; }
  // In force, in the policy's order (by name).
  std::span<const Rule> Rules() const { return rules_; }
  // Not in force, by name.
  std::span<const Omission> Omitted() const { return omitted_; }
  // Warnings, in the order found.
  std::span<const ::sdk::apitypes::ConfigDiagnostic> Diagnostics() const { return diagnostics_; }
  // The variables any rule keeps, sorted, once each; empty when incomplete.
  std::span<const std::string> KeptEnvNames() const { return keptEnvNames_; }

  // A program that reported itself.
  Verdict Check(const Record& record) const;
  // Whether a detecting rule matches a launch line run in dir.
  Verdict Detect(std::span<const std::string> line, std::string_view dir) const;
  // A program found running without a report.
  Verdict DetectRecord(const Record& record) const;
  bool CanDetect() const;
  // A saved record at restore, reported or detected.
  Verdict CheckSaved(std::span<const std::string> command, std::string_view dir, const environ::List& env) const;
  Verdict CheckSavedDetected(std::span<const std::string> command, std::string_view dir,
                             const environ::List& env) const;
  // The files and directory of a saved command are still where rule allows.
  base::Error CheckFiles(std::string_view rule, std::span<const std::string> command, std::string_view dir) const;
  base::Error CheckFilesDetected(std::string_view rule, std::span<const std::string> command,
                                 std::string_view dir) const;

  // For people: each rule in force, then what is not and why.
  std::vector<Line> Describe() const;

 private:
  // The policy consulted by the verdicts: an empty one when absent.
  const trust::Policy& policy() const;

  std::optional<trust::Policy> policy_;
  bool incomplete_ = false;
  std::vector<Rule> rules_;
  std::vector<Omission> omitted_;
  std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics_;
  std::vector<std::string> keptEnvNames_;

  friend std::shared_ptr<const Set> Compile(const settings::Resolved&, bool, std::string_view);
  friend struct compiler;
};

// The set, or the empty set for none: an absent set judges as one without
// rules.
const Set& Of(const std::shared_ptr<const Set>& set);

// The server's one live set, swapped whole on every configuration load.
class Current {
 public:
  Current();
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  // The current set, or none before the first load. Waits for nothing but
  // another thread's pointer copy.
  std::shared_ptr<const Set> Load() const;
  // Makes set current, then calls every subscriber on this thread, after
  // the new set is visible and without holding the subscription lock. The
  // server stores while it holds its configuration-load lock, so a
  // subscriber must only queue work, never wait for anything that might
  // itself wait for a load.
  void Store(std::shared_ptr<const Set> set);
  // Registers fn. The cancel may run any number of times, from any thread,
  // also after the Current is gone.
  std::function<void()> Subscribe(std::function<void()> fn);

 private:
  struct subscribers {
    std::mutex mu;
    uint64_t next = 0;
    std::unordered_map<uint64_t, std::shared_ptr<const std::function<void()>>> subs;
  };
  // Held only to copy or swap the pointer, never while a set is made or
  // freed or a subscriber runs. The standard library's atomic shared_ptr
  // spins on a lock bit of its own to the same effect, out of the thread
  // checker's sight.
  mutable std::mutex setMu_;
  std::shared_ptr<const Set> set_;
  std::shared_ptr<subscribers> subs_;
};

// The same on a Current that may be absent: none, and a cancel that does
// nothing.
std::shared_ptr<const Set> Load(const Current* current);
std::function<void()> Subscribe(Current* current, std::function<void()> fn);

}  // namespace internal::programresume::resumerules
