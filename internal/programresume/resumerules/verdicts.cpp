// Verdicts on running and saved programs: which launch line stands for a
// program when launchers and shells stand between it and the terminal's
// shell, whether that line runs the program the rule names, and the policy's
// answer in the form the terminal keeps.
#include <algorithm>

#include "base/text/case.h"
#include "internal/agentharness/known/known.h"
#include "internal/procinfo/recognise.h"
#include "internal/programresume/resumerules/internal.h"

namespace internal::programresume::resumerules {

namespace {

namespace known = agentharness::known;

// For comparing package paths: one separator, ASCII letters in lower case.
std::string packagePath(std::string_view s) {
  // Works on a copy, so the caller's path keeps its spelling. Only A to Z are folded and other
  // bytes pass through unchanged.
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

// Builds a refusal: apart from the reason and an optional rule name, every field keeps its
// default, so no command or environment goes out with it.
Verdict only(std::string_view reason, std::string rule = {}) {
  Verdict v;
  v.Rule = std::move(rule);
  v.Reason = std::string(reason);
  return v;
}

// The policy's error is reduced to one bit. Rewritten is set only for ErrArgumentsRewritten; for
// any other error the caller has just Reason, Flag and Word to go by.
Verdict verdictOf(trust::Verdict v) {
  Verdict out;
  out.Trusted = v.Trusted;
  out.Rule = std::move(v.Rule);
  out.Reason = std::move(v.Reason);
  out.Flag = std::move(v.Flag);
  out.Word = std::move(v.Word);
  out.Rewritten = v.Err && base::Is(v.Err, trust::ErrArgumentsRewritten);
  out.Command = std::move(v.Command);
  out.Env = std::move(v.Env);
  return out;
}

// Either proof is enough: the file the process runs carries the name, or its launch line leads to
// the command's first word. The second still works when OwnerExe is empty and no file can be
// worked out from it.
bool ownerIsProgram(std::string_view name, const Record& record) {
  return runsFileNamed(record.OwnerExe, record.Launch, name) ||
         (!record.Command.empty() && programLaunch(record.Launch, record.Command.front()).has_value());
}

// Where the script an interpreter runs stands in its launch line. Past the
// runtime options node takes before its script, which the process's own
// file reading skips too: without that, a program started as
// "node --max-old-space-size=4096 .../cli.js" would never be its own.
size_t scriptIndex(std::span<const std::string> launch) {
  // Zero means that no script was found, since word 0 is the interpreter itself. Callers test for
  // it before they use the index.
  const size_t i = procinfo::LaunchScriptIndex(launch);
  if (i == 0) return 0;
  auto file = procinfo::ProgramFile(launch.front(), launch);
  if (!file) return i;
  // Moves on from the first candidate to the word that equals the file ProgramFile reports. If no
  // word equals it, the first candidate stands.
  for (size_t j = i; j < launch.size(); ++j) {
    if (launch[j] == *file) return j;
  }
  return i;
}

// Fits programLaunch to the policy's callback. The error is dropped, so an empty line and a line
// of another program both become nullopt.
trust::FindProgramFunc finder() {
  return [](std::span<const std::string> line, std::string_view program) -> std::optional<std::vector<std::string>> {
    auto part = programLaunch(line, program);
    if (!part) return std::nullopt;
    return std::move(*part);
  };
}

}  // namespace

// "npm run dev" is a title. "/opt/my tool" is not, because an absolute path may well hold a space.
bool isTitle(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos && !isAbsolute(s); }

bool isNPMScript(std::string_view path, std::string_view name) {
  const std::string p = packagePath(path);
  for (const std::string& script : known::NPMScripts(name)) {
    // The leading slash makes node_modules match as a whole directory name, so
    // "/x/my_node_modules/..." fails, and so does a relative path that starts with node_modules.
    const std::string tail = "/node_modules/" + packagePath(script);
    if (p.ends_with(tail)) return true;
  }
  return false;
}

// False also when no program file can be worked out, so an unreadable process never counts as the
// named one.
bool runsFileNamed(std::string_view exe, std::span<const std::string> args, std::string_view name) {
  auto file = procinfo::ProgramFile(exe, args);
  if (!file) return false;
  return procinfo::ProgramName(*file) == name || isNPMScript(*file, name);
}

// Shells are ruled out first. Otherwise an ordinary bash between program and terminal would pass
// for the launcher of a program named bash.
bool isLauncher(const Process& p, std::string_view name) {
  return !procinfo::IsShellProcess(p.Exe, p.Args) && runsFileNamed(p.Exe, p.Args, name);
}

// Returns the launch line from the program's own word on, without the interpreter and its options:
// for "tool", { python3, -u, /x/tool, a } gives { /x/tool, a }. The two errors are kept apart
// because Check reports an empty line as unreadable and any other mismatch as a different program.
base::Result<std::vector<std::string>> programLaunch(std::span<const std::string> launch, std::string_view program) {
  if (launch.empty()) return base::Unexpected(base::Error(errLaunchEmpty));
  const std::string name = procinfo::ProgramName(program);
  if (procinfo::ProgramName(launch.front()) == name) {
    // A renamed process keeps its first word; a title that only shares the
    // name would let any program that sets it pass for the one the rule names.
    if (program != launch.front() && !isAbsolute(launch.front()) && isTitle(program)) {
      // For the program "my tool", the first word "MY TOOL" has the same name but is not the same
      // text, so it is refused. The exact word "my tool" passes.
      return base::Unexpected(base::Error(errNotProgram));
    }
    return std::vector<std::string>(launch.begin(), launch.end());
  }
  const size_t i = scriptIndex(launch);
  // A title is never looked for in a script's name, so { node, "/opt/my tool" } does not run the
  // program "my tool".
  if (i > 0 && i < launch.size() && !isTitle(program) &&
      (procinfo::ProgramName(launch[i]) == name || isNPMScript(launch[i], name))) {
    return std::vector<std::string>(launch.begin() + ptrdiff_t(i), launch.end());
  }
  return base::Unexpected(base::Error(errNotProgram));
}

// Wrappers run from the program outwards. The result is the index of the farthest launcher in the
// unbroken run next to the program, kOwner if there is no launcher and only shells stand above, or
// nullopt if no line can stand for the program.
std::optional<int> outermostLauncher(const Record& record) {
  if (record.Command.empty()) return std::nullopt;
  const std::string name = procinfo::ProgramName(record.Command.front());
  size_t k = 0;
  while (k < record.Wrappers.size() && isLauncher(record.Wrappers[k], name)) ++k;
  // Past the launchers only shells may follow. With { tool, script, bash } and the name tool, k is
  // 1 and script is no shell, so the result is nullopt.
  for (size_t i = k; i < record.Wrappers.size(); ++i) {
    if (!procinfo::IsShellProcess(record.Wrappers[i].Exe, record.Wrappers[i].Args)) return std::nullopt;
  }
  if (k == 0) return kOwner;
  // The launcher's name alone is not enough. The owner must be the program too, or a launcher that
  // started something else would answer for it.
  if (!ownerIsProgram(name, record)) return std::nullopt;
  if (!programLaunch(record.Wrappers[k - 1].Args, record.Command.front())) return std::nullopt;
  return int(k - 1);
}

Verdict Set::Check(const Record& record) const {
  std::span<const std::string> chosen = record.Launch;
  // Without wrappers, a readable launch line and a command there is nothing to find a launcher
  // with, so the Wrapped flag alone decides.
  if (record.Wrappers.empty() || record.LaunchErr || record.Command.empty()) {
    if (record.Wrapped) return only(ReasonWrapped);
  } else {
    auto launcher = outermostLauncher(record);
    if (!launcher) {
      if (record.Wrapped) return only(ReasonWrapped);
    } else if (*launcher != kOwner) {
      chosen = record.Wrappers[size_t(*launcher)].Args;
    }
  }
  // Tested after the wrapper checks, so a wrapped program is reported as wrapped even when the
  // rules did not finish loading.
  if (incomplete_) return only(ReasonConfigIncomplete);

  base::Result<std::vector<std::string>> launch(std::vector<std::string>(chosen.begin(), chosen.end()));
  if (record.LaunchErr) {
    launch = base::Unexpected(record.LaunchErr);
  } else if (!record.Command.empty()) {
    launch = programLaunch(chosen, record.Command.front());
  }
  const base::Error launchErr = launch ? base::Error() : launch.error();

  // An environment that could not be read goes in as an empty list. The program can still be
  // trusted, but no variable is kept.
  trust::Report report{record.Command, record.Dir, record.EnvErr ? environ::List{} : record.Env};
  trust::Verdict v = policy().Check(report, [&launch]() { return launch; });
  // Having no rule outranks every launch error. From here on a rule is known, and the refusals
  // below name it.
  if (v.Reason == trust::ReasonNoRule) return only(trust::ReasonNoRule);
  if (launchErr && base::Is(launchErr, errNotProgram)) return only(ReasonProgramDiffers, v.Rule);
  if (launchErr) return only(trust::ReasonLaunchUnreadable, v.Rule);
  return verdictOf(std::move(v));
}

Verdict Set::Detect(std::span<const std::string> line, std::string_view dir) const {
  if (incomplete_) return only(ReasonConfigIncomplete);
  trust::Verdict v = policy().Detect(line, dir, finder());
  if (v.Reason == trust::ReasonNoRule) return only(trust::ReasonNoRule);
  return verdictOf(std::move(v));
}

Verdict Set::DetectRecord(const Record& record) const {
  // Comes before the incomplete check, so an empty launch line is reported as unreadable whatever
  // state the rules are in.
  if (record.LaunchErr || record.Launch.empty()) return only(trust::ReasonLaunchUnreadable);
  if (incomplete_) return only(ReasonConfigIncomplete);
  // The outermost wrapper that a rule detects and that really started the
  // program stands for it, so a launcher's own command line is resumed.
  for (size_t i = record.Wrappers.size(); i-- > 0;) {
    Verdict v = Detect(record.Wrappers[i].Args, record.Dir);
    if (!v.Trusted || v.Command.empty()) continue;
    // outermostLauncher compares with Command.front(), so the detected command has to replace the
    // recorded one. The copy leaves the caller's record as it was.
    Record as = record;
    as.Command = v.Command;
    // The index must be this very wrapper's. kOwner, or a launcher at another index, means that
    // this wrapper does not stand for the program.
    if (auto launcher = outermostLauncher(as); launcher && *launcher == int(i)) return v;
  }
  Verdict v = Detect(record.Launch, record.Dir);
  // Being wrapped overrides a trusted verdict, but only when a rule was found. Otherwise the
  // answer stays no_rule.
  if (record.Wrapped && !v.Rule.empty()) return only(ReasonWrapped, v.Rule);
  return v;
}

bool Set::CanDetect() const { return !incomplete_ && policy().CanDetect(); }

// No process stands behind a saved command, so there is no launch line to compare and the policy
// gets the report alone.
Verdict Set::CheckSaved(std::span<const std::string> command, std::string_view dir, const environ::List& env) const {
  if (incomplete_) return only(ReasonConfigIncomplete);
  trust::Report report{std::vector<std::string>(command.begin(), command.end()), std::string(dir), env};
  return verdictOf(policy().CheckSaved(report));
}

Verdict Set::CheckSavedDetected(std::span<const std::string> command, std::string_view dir,
                                const environ::List& env) const {
  if (incomplete_) return only(ReasonConfigIncomplete);
  trust::Report report{std::vector<std::string>(command.begin(), command.end()), std::string(dir), env};
  return verdictOf(policy().CheckSavedDetected(report));
}

// An empty error means that the check passed. ErrIncomplete is a value of its own, so callers can
// tell it with base::Is.
base::Error Set::CheckFiles(std::string_view rule, std::span<const std::string> command, std::string_view dir) const {
  if (incomplete_) return ErrIncomplete;
  return policy().CheckFiles(rule, command, dir);
}

base::Error Set::CheckFilesDetected(std::string_view rule, std::span<const std::string> command,
                                    std::string_view dir) const {
  if (incomplete_) return ErrIncomplete;
  return policy().CheckFilesDetected(rule, command, dir);
}

}  // namespace internal::programresume::resumerules
