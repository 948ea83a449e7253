// What the rule-set files share, and what their tests reach.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/programresume/resumerules/resumerules.h"

namespace internal::programresume::resumerules {

inline constexpr std::string_view kDefaultLayer = "default";
inline constexpr std::string_view kTrustPrefix = "resume.trust.";

inline bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The rules of the default settings layer by name, made once.
using builtInTable = std::map<std::string, trust::Rule, std::less<>>;
const builtInTable& builtIns();

// The warnings of one compilation, appended to the set it builds.
struct compiler {
  Set& set;
  std::string_view home;

  // A rule lost to a decode or compile error: an omission and a warning.
  void warn(const base::Error& err, const settings::Setting& setting);
  // A built-in rule left out by resume.defaults: a warning per member line.
  void droppedDefault(const settings::Setting& setting);
  // A compiled rule that will not work the way its author meant.
  void lint(const Rule& rule);

  void lintDetect(const Rule& rule);
  void add(const overlay::Source& source, std::string message);
};

// The member of a rule a problem is about, or "".
std::string memberOf(const base::Error& err);
// The line most likely at fault.
overlay::Source blame(const base::Error& err, const settings::Setting& setting);
std::optional<std::string> dottedNameWarning(const base::Error& err, const settings::Setting& setting);
std::optional<std::string> missingCommandHint(const base::Error& err, const settings::Setting& setting);
// The members the member lines set, each once, in order.
std::vector<std::string> partsOf(const settings::Setting& setting);
// "a", "a and b", "a, b and c".
std::string joinNames(std::span<const std::string> names);
// "\"npm\", \"run\", \"dev\"".
std::string luaList(std::span<const std::string> words);
std::optional<std::string> programHint(std::string_view word, std::string_view home);

// The part of launch that runs program, or why it does not.
base::Result<std::vector<std::string>> programLaunch(std::span<const std::string> launch, std::string_view program);
inline constexpr base::Sentinel errLaunchEmpty{"the launch line is empty"};
inline constexpr base::Sentinel errNotProgram{"the owner is not the rule's program"};

bool isTitle(std::string_view s);
bool isNPMScript(std::string_view path, std::string_view name);
bool runsFileNamed(std::string_view exe, std::span<const std::string> args, std::string_view name);
bool isLauncher(const Process& p, std::string_view name);

// The wrapper that started a program: kOwner for the owner itself, else
// the index into Wrappers; nullopt for none.
inline constexpr int kOwner = -1;
std::optional<int> outermostLauncher(const Record& record);

}  // namespace internal::programresume::resumerules
