/*
 * Recognises programs, shells and interpreters from nothing but a path and an argument list, by
 * comparing reduced names with fixed tables. A path is cut to its last element, and case and a
 * final .exe are dropped where the lookup needs it. ProgramFile and the Python search give up at
 * the first option they can't judge, whereas ScriptArg passes over unknown options.
 */
#include "internal/procinfo/recognise.h"

#include <algorithm>
#include <array>

namespace internal::procinfo {
namespace {

constexpr std::array<std::string_view, 20> kShells = {
    "sh",   "nu",   "ash",  "cmd",  "csh",   "ksh",   "zsh",   "bash",   "dash",  "fish",
    "mksh", "oksh", "pwsh", "tcsh", "yash",  "login", "pdksh", "xonsh", "elvish", "powershell"};
// InterpreterName strips trailing digits and dots before it looks here, so an entry that ends in a
// digit would never match.
constexpr std::array<std::string_view, 7> kInterpreters = {"node", "nodejs", "bun", "python", "ruby", "perl", "php"};
constexpr std::array<std::string_view, 11> kNoScriptOptions = {"-",  "-E",   "-c",     "-e",      "-m",       "-p",
                                                               "-r", "-pe", "--eval", "--print", "--require"};
// Accepted only with "=value": in "--stack-size 900" the value is a separate argument that could
// be mistaken for the script, so the search gives up.
constexpr std::array<std::string_view, 6> kNodeValueOptions = {"stack-size",         "disable-warning",
                                                               "stack-trace-limit",  "max-old-space-size",
                                                               "max-semi-space-size", "unhandled-rejections"};
constexpr std::array<std::string_view, 6> kNodeFlagOptions = {"expose-gc",      "no-warnings",    "no-deprecation",
                                                              "trace-uncaught", "trace-warnings", "enable-source-maps"};
constexpr size_t kMaxScriptArgs = 8;

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool EndsWithExe(std::string_view s) { return s.size() >= 4 && Lower(s.substr(s.size() - 4)) == ".exe"; }

bool IsNodeRuntimeOption(std::string_view arg) {
  if (!arg.starts_with("--")) return false;
  std::string_view rest = arg.substr(2);
  const size_t eq = rest.find('=');
  std::string name(rest.substr(0, eq));
  // Node reads underscores in option names as dashes, so --max_old_space_size=4096 has to match
  // max-old-space-size.
  std::replace(name.begin(), name.end(), '_', '-');
  return eq != std::string_view::npos ? In(kNodeValueOptions, name) : In(kNodeFlagOptions, name);
}

// Each listed letter is a flag without a value, so -uB can be skipped whole; a letter outside the
// list, as in -W, may claim the next argument and ends the search.
bool PythonFlagsOnly(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return std::all_of(arg.begin() + 1, arg.end(), [](char c) { return std::string_view("BEIOPSqsu").find(c) != std::string_view::npos; });
}

// Returns 0 for no script, which is free for this because index 0 is the program itself.
size_t PythonScriptIndex(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return 0;
    if (a[0] != '-') return i;
    if (a == "--") {
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') return i + 1;
      return 0;
    }
    if (a == "-") return 0;
    if (PythonFlagsOnly(a)) continue;
    return 0;
  }
  return 0;
}

}  // namespace

std::string ProgramName(std::string_view path) {
  std::string name = Lower(LastElement(path));
  if (EndsWithExe(name)) name.resize(name.size() - 4);
  return name;
}

std::string InterpreterName(std::string_view path) {
  std::string_view name = LastElement(path);
  // The suffix has to go first: "python3.12.exe" ends in a letter, and only without .exe can the
  // loop strip "3.12".
  if (EndsWithExe(name)) name.remove_suffix(4);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
  const std::string lower = Lower(name);
  for (std::string_view i : kInterpreters) {
    if (lower == i) return std::string(i);
  }
  return {};
}

// Here args starts after the program name, unlike in ProgramFile. An option outside the table is
// passed over without its value, so "-W x tool.py" gives "x".
std::string ScriptArg(std::span<const std::string> args, size_t n) {
  n = std::min({n, kMaxScriptArgs, args.size()});
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = args[i];
    if (a.empty()) return {};
    if (a == "--") return i + 1 < n ? args[i + 1] : std::string();
    if (a[0] != '-') return a;
    if (In(kNoScriptOptions, a) || a.starts_with("--eval=") || a.starts_with("--print=")) return {};
  }
  return {};
}

std::optional<std::string> ProgramFile(std::string_view exe, std::span<const std::string> args) {
  if (exe.empty()) return std::nullopt;
  const std::string interp = InterpreterName(exe);
  if (interp.empty()) return std::string(exe);
  if (interp == "python") {
    const size_t i = PythonScriptIndex(args);
    if (i > 0) return args[i];
    // An interpreter whose script can't be told gives nullopt, not the interpreter's own path.
    return std::nullopt;
  }
  const bool node = interp == "node" || interp == "nodejs";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return std::nullopt;
    if (a[0] != '-') return a;
    if (node && IsNodeRuntimeOption(a)) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsShell(std::string_view name) {
  if (In(kShells, name)) return true;
  // 14 is the longest entry, "powershell" with 10 letters, plus ".exe". A longer entry in kShells
  // needs a higher limit.
  if (name.size() > 14) return false;
  std::string folded = Lower(name);
  if (folded.size() >= 4 && folded.ends_with(".exe")) folded.resize(folded.size() - 4);
  return In(kShells, folded);
}

std::string AppletName(std::string_view name, std::span<const std::string> args) {
  if (args.empty()) return std::string(name);
  std::string_view first = args[0];
  // Login shells get a dash before their name: a busybox started as "-sh" is the applet "sh".
  if (first.starts_with('-')) first.remove_prefix(1);
  first = LastElement(first);
  if (first != name) return std::string(first);
  if (args.size() < 2 || args[1].starts_with('-')) return std::string(name);
  return std::string(LastElement(args[1]));
}

bool IsShellProcess(std::string_view path, std::span<const std::string> args) {
  std::string name(LastElement(path));
  if (name == "busybox" || name == "toybox") name = AppletName(name, args);
  return IsShell(name);
}

size_t LaunchScriptIndex(std::span<const std::string> args) {
  if (args.size() < 2) return 0;
  const std::string interp = InterpreterName(args[0]);
  if (interp.empty()) return 0;
  if (interp == "python") return PythonScriptIndex(args);
  // For the other interpreters index 1 is returned unread, so it may be an option, as in "node
  // --inspect app.js".
  return 1;
}

}  // namespace internal::procinfo
