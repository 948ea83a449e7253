// Trust rules: which command lines of a program may be started again by
// themselves after a restart, with which flags, in which directories,
// carrying which variables.
//
// Each rule is the JSON value of one resume.trust.<name> setting, as the
// configuration file's tables arrive (a table of positional entries is a
// list; any other, the empty one included, an object whose positional
// entries are "1", "2", ...):
//
//   {"command":["npm","run",{"match":"name"}],"flags":{"--port":{"1":"keep","values":1}},
//    "dir":"~/code","detect":true,"env":{"NODE_ENV":"keep"}}
//
// DecodeRule reads and validates one; EncodeRule writes one back. Every
// failure is a RuleError that reads "resume.trust.<name>: <what>", the what
// naming the member, element or flag at fault, with a suggestion for a near
// miss ("(did you mean \"command\"?)") or a hint that the rule may be
// written for a newer Jov.
//
//   auto rule = trust::DecodeRule("npm-dev", json);
//   if (!rule && base::Is(rule.error(), trust::ErrCommandMissing)) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/environ/environ.h"

namespace internal::programresume::trust {

// What an element of a command pattern is. Kinds uuid to any are matchers.
enum class elementKind : uint8_t {
  invalid = 0,       // never made by decoding; refused by validation
  literal = 1,       // a string: that word exactly
  alternatives = 2,  // a list of strings: any one of them
  uuid = 3,          // jov.match.uuid
  id = 4,            // jov.match.id
  under = 5,         // jov.match.under(dir)
  name = 6,          // jov.match.name
  any = 7,           // jov.match.any, in detection only
};

// One element of a command pattern.
struct Element {
  elementKind kind = elementKind::invalid;
  std::vector<std::string> alts;  // the literal's word, or the alternatives
  std::string dir;                // jov.match.under's directory, as written
  std::string prefix;             // a fixed beginning of a uuid, id or name

  // The configuration file's notation: "npm", { "a", "b" },
  // jov.match.id { prefix = "T-" }, jov.match.under("/x"); "invalid".
  std::string String() const;
  // In plain words: npm, <one of a, b>, T-<id>, <path under /x>.
  std::string Describe() const;
  // The words of a literal or of alternatives; none for a matcher.
  std::vector<std::string> Words() const;
  // A copy with that prefix.
  Element WithPrefix(std::string prefix) const;

  bool operator==(const Element&) const = default;
};

Element Literal(std::string word);
Element OneOf(std::vector<std::string> words);
Element MatchUUID();
Element MatchID();
Element MatchName();
Element MatchAny();
Element MatchUnder(std::string dir);

// keep carries a flag (or variable) into the resumed command; drop allows
// it and leaves it out. Other values are invalid.
enum class Action : uint8_t { keep = 1, drop = 2 };
// How many value words a flag takes. Larger values are invalid.
enum class Values : uint8_t { none = 0, one = 1, optional = 2, many = 3 };
// "keep", "drop", else "invalid".
std::string String(Action a);
// "none", "1", "optional", "many", else "invalid".
std::string String(Values v);

struct Flag {
  trust::Action Action = trust::Action::keep;
  trust::Values Values = trust::Values::none;
  bool operator==(const Flag&) const = default;
};

struct EnvVar {
  trust::Action Action = trust::Action::keep;
  bool operator==(const EnvVar&) const = default;
};

struct Rule {
  std::string Name;
  std::vector<Element> Command;  // program first
  // Absent: no flag table, so nothing may follow the pattern. A refused
  // flag has no entry.
  std::optional<std::map<std::string, Flag>> Flags;
  std::vector<std::string> Dirs;  // empty: any directory
  bool Detect = false;            // may be found from its launch line
  std::optional<std::vector<std::string>> Run;  // started in place of a found program
  std::vector<std::string> Except;              // first plain arguments that exclude a line
  std::optional<std::map<std::string, EnvVar>> Env;

  // The kept variable names, sorted.
  std::vector<std::string> KeptEnvNames() const;
  // "NAME=value" of each kept variable env holds, values with control
  // characters left out.
  std::vector<std::string> KeptEnv(const environ::List& env) const;

  // The pattern with id put into its one uuid, id or name element, every
  // literal and list of alternatives giving its first word.
  base::Result<std::vector<std::string>> FillCommand(std::string_view id) const;
  // base followed by the flags this rule keeps from launch, as written and
  // in launch-line order. Fails on a flag the rule does not list, a flag
  // whose value does not fit it, or an excepted first plain argument.
  base::Result<std::vector<std::string>> ResumeCommand(std::span<const std::string> base,
                                                       std::span<const std::string> launch) const;
  // The kept flags of launch alone.
  base::Result<std::vector<std::string>> KeptFlags(std::span<const std::string> launch) const;

  bool operator==(const Rule&) const = default;
};

// A failure of one rule: "resume.trust.<name>: <err>", unwrapping to err.
class RuleError final : public base::ErrorNode {
 public:
  RuleError(std::string name, base::Error err) : Name(std::move(name)), Err{std::move(err)} {}
  std::string message() const override { return "resume.trust." + Name + ": " + Err[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(Err, 1); }
  std::string Name;
  base::Error Err[1];
};

// The rule's object has no "command" member.
inline constexpr base::Sentinel ErrCommandMissing{"command is missing"};

// A flag of a launch line that the rule does not allow:
// "launch line: <flag>: <cause>", unwrapping to the cause.
class FlagError final : public base::ErrorNode {
 public:
  FlagError(std::string flag, base::Error err) : Flag(std::move(flag)), Err{std::move(err)} {}
  std::string message() const override { return "launch line: " + Flag + ": " + Err[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(Err, 1); }
  std::string Flag;
  base::Error Err[1];
};

// The first plain argument of a launch line is one of the rule's except words.
class WordError final : public base::ErrorNode {
 public:
  explicit WordError(std::string word) : Word(std::move(word)) {}
  std::string message() const override;
  std::string Word;
};

inline constexpr base::Sentinel ErrFlagNotListed{"flag is not listed in the rule"};
inline constexpr base::Sentinel ErrFlagTakesNoValue{"flag takes no value"};
inline constexpr base::Sentinel ErrFlagMissingValue{"flag is missing its value"};
inline constexpr base::Sentinel ErrArgumentsRewritten{"launch line: program rewrote its arguments"};
inline constexpr base::Sentinel ErrNoIDElement{"command has no uuid, id or name element"};
inline constexpr base::Sentinel ErrSeveralIDElements{"command has more than one uuid, id or name element"};
inline constexpr base::Sentinel ErrUnderElement{"command has an under element"};
inline constexpr base::Sentinel ErrAnyElement{"command has an any element"};
inline constexpr base::Sentinel ErrIDMismatch{"id does not match its element"};

// id fits the element: it begins with the prefix and the rest is a uuid, id
// or name as the element's kind asks.
bool matchesID(const Element& e, std::string_view id);
// ResumeCommand with the compiled jov.match.under directories, one per
// element; null: each element's own directory.
base::Result<std::vector<std::string>> resumeCommand(const Rule& rule, std::span<const std::string> base,
                                                     std::span<const std::string> launch,
                                                     const std::vector<std::string>* under);
// The launch-line walk: appends the kept flags of launch to out. With
// skipPattern false the words behind the program are taken as having no
// pattern words (a saved command's tail), so none are skipped.
base::Result<std::vector<std::string>> appendKeptFlags(const Rule& rule, std::vector<std::string> out,
                                                       std::span<const std::string> launch,
                                                       const std::vector<std::string>* under, bool skipPattern = true);

// Decodes and validates the JSON value of resume.trust.<name>. On failure
// the error is a RuleError holding the first fault found.
base::Result<Rule> DecodeRule(std::string_view name, std::string_view value);

// The rule as the JSON value of its setting: compact, members of every
// object in byte order. A rule that fails validation is a RuleError.
base::Result<std::string> EncodeRule(const Rule& rule);

// The merge of one flags entry set by a later settings layer: next an action
// ("keep" or "drop") over a previous entry with values keeps those values.
// merged false: the later value stands.
struct Merged {
  std::string value;
  bool merged = false;
};
Merged MergeFlag(std::string_view previous, std::string_view next);

// ---- used by the trust policy and the rule sets, and by tests

// The checks of a rule, decoded or built in code; the first failure.
base::Error validate(const Rule& rule);

// A rule's directory as written: "~", "~/..." or absolute.
base::Error checkDir(std::string_view dir);
// The directory with "~" replaced by home, cleaned, and the result of the
// form check on it.
struct expandedDir {
  std::string path;
  base::Error err;
};
expandedDir expandDir(std::string_view dir, std::string_view home);

// A word as people read it: bare when made only of ASCII letters, digits
// and "-_./:@%+=~^", "" for the empty word, else quoted with escapes.
std::string describeWord(std::string_view word);

// The nearest of candidates to word (after lower-casing, an alias first), or
// "" when none is near enough; the hint text made of it.
std::string suggest(std::string_view word, std::span<const std::string_view> candidates,
                    const std::map<std::string, std::string, std::less<>>* aliases);
std::string unknownHint(std::string_view word, std::span<const std::string_view> candidates,
                        const std::map<std::string, std::string, std::less<>>* aliases);
// The optimal string alignment distance over bytes.
size_t editDistance(std::string_view a, std::string_view b);

// Paths. A path is taken as written only when it is absolute and clean (no
// "." or ".." element, no doubled slash, no trailing slash but "/" itself)
// and holds no NUL.
bool opensAsWritten(std::string_view path);
base::Error checkDirForm(std::string_view dir);
// path lies in root by its text, byte for byte, on a "/" boundary.
bool within(std::string_view root, std::string_view path, bool allowEqual);
bool withinResolved(std::string_view root, std::string_view path, bool allowEqual);
// The path with every link resolved; "resolve <path>: <cause>" on failure.
base::Result<std::string> evalLinks(const std::string& path);
base::Error resolvedWithin(const std::string& root, const std::string& path, bool allowEqual);
base::Error resolvedWithinAny(std::span<const std::string> roots, const std::string& path);
// Unchanged: paths have one spelling here.
std::string LongPath(std::string path);
// A command-line word as a path against dir, or "" when it cannot be one.
std::string resolvePath(std::string_view dir, std::string_view word);

// Environment.
base::Error checkEnvName(std::string_view name);
base::Result<std::optional<std::map<std::string, EnvVar>>> decodeEnv(std::string_view value);
struct envVarDecoded {
  Action action = Action::keep;
  bool present = false;
};
base::Result<envVarDecoded> decodeEnvVar(std::string_view value);
std::vector<std::string> keptEnvNames(const std::optional<std::map<std::string, EnvVar>>& table);
std::vector<std::string> keptEnv(const std::vector<std::string>& names, const environ::List& env);
bool keepsSavedEnv(const std::vector<std::string>& names, const environ::List& env);

// One flag entry; nullopt when it is not listed (refused).
base::Result<std::optional<Flag>> decodeFlag(std::string_view raw);
// The action of a JSON string, keep or drop only.
std::optional<Action> mergeableAction(std::string_view raw);

// One object's members as raw JSON text, refusing a name given twice and
// anything after the closing brace.
base::Result<std::map<std::string, std::string>> decodeObject(std::string_view value);

}  // namespace internal::programresume::trust
