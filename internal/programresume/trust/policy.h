// The trust policy: the compiled, read-only form of the trust rules, and the
// verdicts it gives.
//
// A program that reported itself is checked with Check: the first rule whose
// pattern matches and that trusts the program wins. The command of a trusted
// verdict is always made by the policy, never taken from the report: it is
// the rule's run words, or the words the pattern matched followed by the
// flags the rule keeps from the launch line the kernel holds for the process.
// A word that a report put behind the pattern therefore never reaches it.
//
//   auto [policy, errs] = trust::Compile(rules, home);
//   trust::Verdict v = policy.Check({cmd, dir, env}, trust::LaunchOf(pid));
//   if (v.Trusted) start(v.Command, v.Env);
//   else log("not resuming", v.Reason);
//
// Checks never fail: every problem is a verdict with a reason word. Only
// Compile and the file checks, which run right before a program starts,
// return errors. A policy is never changed once made, so any number of
// threads may check against one at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/environ/environ.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

// Why a program is not trusted, in snake case; empty when it is.
using Reason = std::string;
inline constexpr std::string_view ReasonNoRule = "no_rule";
inline constexpr std::string_view ReasonDirNotAllowed = "dir_not_allowed";
inline constexpr std::string_view ReasonFlagsDiffer = "flags_differ";
inline constexpr std::string_view ReasonLaunchUnreadable = "launch_unreadable";
inline constexpr std::string_view ReasonFlagValue = "flag_value";
inline constexpr std::string_view ReasonFlagNotListed = "flag_not_listed";
inline constexpr std::string_view ReasonWordExcepted = "word_excepted";
inline constexpr std::string_view ReasonExtraArgument = "extra_argument";

// What a program reported, or what was saved of it.
struct Report {
  std::vector<std::string> Command;  // program first
  std::string Dir;
  environ::List Env;  // "NAME=value"
};

struct Verdict {
  bool Trusted = false;
  std::string Rule;  // the rule whose pattern matched; empty when none did
  trust::Reason Reason;
  std::string Flag;  // the flag of "flag_value" and "flag_not_listed"
  std::string Word;  // the word of "word_excepted"
  base::Error Err;   // the cause of the launch and flag reasons
  std::vector<std::string> Command;
  std::vector<std::string> Env;  // "NAME=value"
};

// The program's launch line as the system keeps it, program first.
using LaunchFunc = std::function<base::Result<std::vector<std::string>>()>;
// The part of a launch line that starts at the program word (as the rule
// writes it), program first; nullopt when the program is not in the line.
using FindProgramFunc =
    std::function<std::optional<std::vector<std::string>>(std::span<const std::string> line, std::string_view program)>;

// The launch line of a running process, read from /proc when called.
LaunchFunc LaunchOf(int pid);

// One rule as the policy keeps it.
struct compiledRule {
  trust::Rule rule;                // a deep copy of the source
  std::vector<std::string> under;  // per command element: the expanded jov.match.under directory, else ""
  std::vector<std::string> dirs;   // the rule's directories, expanded
  std::vector<std::string> env;    // the kept variable names
};

class Policy;
struct Compiled;

// Compiles the rules, sorted by name. A rule that cannot be compiled is left
// out and its RuleError is in errs, in sorted order; the others stay usable.
// home expands directories that start with "~".
Compiled Compile(std::span<const Rule> rules, std::string_view home);

class Policy {
 public:
  // The null policy, which behaves as an empty one.
  Policy() = default;

  std::vector<std::string> Names() const;
  // A copy of the rule by that name, directories as written.
  std::optional<trust::Rule> Lookup(std::string_view name) const;

  // A program that reported itself. launch is read at most once, and only
  // when a matching rule has a flag table; it may be null.
  Verdict Check(const Report& report, const LaunchFunc& launch) const;
  // A record saved with a terminal, checked again at restore.
  Verdict CheckSaved(const Report& report) const;
  // Right before a reported program starts again: its under paths and its
  // directory still resolve, through links, to where rule name allows.
  base::Error CheckFiles(std::string_view name, std::span<const std::string> command, std::string_view dir) const;

  // Programs that never report, found from their launch line.
  bool CanDetect() const;
  Verdict Detect(std::span<const std::string> line, std::string_view dir, const FindProgramFunc& finder) const;
  Verdict CheckSavedDetected(const Report& report) const;
  base::Error CheckFilesDetected(std::string_view name, std::span<const std::string> command,
                                 std::string_view dir) const;

  // For the rule sets.
  std::span<const compiledRule> rules() const;
  const compiledRule* find(std::string_view name) const;

 private:
  struct data {
    std::vector<compiledRule> rules;  // by name, byte order
    std::vector<size_t> detect;       // positions of the rules with Detect
  };
  std::shared_ptr<const data> d_;
  friend Compiled Compile(std::span<const Rule> rules, std::string_view home);
};

struct Compiled {
  Policy policy;
  std::vector<base::Error> errs;
};

// ---- the matching the policy, the command rebuilding and detection share

// The directory a jov.match.under element at index i matches below: the
// compiled one when under is given, else the element's own when absolute
// (after cleaning), else "" (matches nothing).
std::string underDir(const Rule& rule, const std::vector<std::string>* under, size_t i);

// One reported word against one element; the matched value (without the
// prefix) or nullopt. dir is underDir's result for an under element.
std::optional<std::string_view> matchValue(const Element& e, std::string_view word, std::string_view dir);
bool isName(std::string_view word);
bool isUUID(std::string_view word);
bool isID(std::string_view word);

struct stepMatch {
  size_t used = 0;         // elements used, 0 when the word does not match
  std::string_view value;  // the matched value of the last element used
};
// One word against the pattern from element from.
stepMatch matchAt(const Rule& rule, size_t from, std::string_view word, const std::vector<std::string>* under);
// The pattern from element from over words; the number of words used.
std::optional<size_t> matchFrom(const Rule& rule, size_t from, std::span<const std::string> words,
                                const std::vector<std::string>* under);

}  // namespace internal::programresume::trust
