// The terminal type a terminal's program gets, and the system's own
// terminfo entry, xterm-jov.
//
// Decide gives TERM=xterm-jov only when the entry is installed where the
// program will look for it and no ssh run inside the terminal would carry
// the name to a host that lacks it (the ssh guard); otherwise
// xterm-256color. JOV_TERM names an entry outright, or "auto".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/environ/environ.h"

namespace internal::terminfo {

inline constexpr std::string_view kEntryName = "xterm-jov";
inline constexpr std::string_view kEntryAlias = "jov";
inline constexpr std::string_view kFallbackTerm = "xterm-256color";

// Guard is the ssh guard's verdict.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }
  // "active" and "no-ssh-client": the name cannot leak through ssh.
  bool Satisfied() const;
  std::string Describe() const;
  friend bool operator==(const Guard&, const Guard&) = default;

 private:
  std::string v_;
};

inline const Guard kGuardActive{"active"};
inline const Guard kGuardNoSSHClient{"no-ssh-client"};
inline const Guard kGuardSSHTooOld{"ssh-too-old"};
inline const Guard kGuardAbsent{"absent"};

struct Decision {
  std::string Term;
  std::string Mode;
  std::string Reason;
  std::string EntryPath;
  bool EntryHomeOnly = false;
  // Absent when no lookup was made.
  std::optional<std::vector<std::string>> SearchedDirs;
  ::internal::terminfo::Guard Guard;
  std::string GuardDetail;

  bool Examined() const { return !Guard.empty() || SearchedDirs.has_value(); }
  bool Automatic() const { return Mode.empty() || Mode == "auto"; }
};

// What running one probe command gives.
struct RunResult {
  std::string out;
  std::string err_out;
  base::Error err;
};
using Runner = std::function<RunResult(const base::Context&, const std::string& path,
                                       const std::vector<std::string>& args, const environ::List& env)>;
using Finder = std::function<std::optional<std::string>(const std::string& name, const environ::List& env)>;

// runCommand runs path with args and exactly env, capturing both streams,
// and kills it when ctx ends.
RunResult runCommand(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                     const environ::List& env);

struct LookupResult {
  std::string path;
  std::vector<std::string> searched;
  bool found = false;
};

struct decider {
  std::string os;
  std::vector<std::string> system_dirs;
  Runner run;
  Finder find;
  // Both probe commands run under this one limit.
  std::chrono::nanoseconds probe_limit = std::chrono::seconds(2);

  Decision decide(const base::Context& ctx, const std::string& mode, const environ::List& env) const;
  std::pair<::internal::terminfo::Guard, std::string> probe(const base::Context& ctx, const environ::List& env) const;
  std::vector<std::string> searchDirs(const environ::List& env) const;
  LookupResult lookup(const environ::List& env) const;
  bool entryHomeOnly(const std::string& path, const environ::List& env) const;
};

// The system terminfo directories, in search order.
const std::vector<std::string>& SystemDirs();

decider newDecider();

Decision Decide(const base::Context& ctx, const std::string& mode, const environ::List& env);

// validateName gives the reason name cannot be an entry name, or nothing.
std::optional<std::string> validateName(std::string_view name);

// layoutDirs: the name's first character and that byte in two lower-case
// hex digits ("x" and "78" for xterm-jov).
std::pair<std::string, std::string> layoutDirs(std::string_view name);

// The four entry files under dir: x/xterm-jov, 78/xterm-jov, j/jov, 6a/jov.
std::vector<std::string> entryFiles(const std::string& dir);

// probeEnv: env without any TERM entry (any case), then TERM=xterm-jov.
environ::List probeEnv(const environ::List& env);

// overridesTerm reports whether `ssh -G` output sets TERM=xterm-256color.
bool overridesTerm(std::string_view out);

// The user's own terminfo directory, $HOME/.terminfo.
base::Result<std::string> DefaultDir();

// Install writes the compiled entry into the four entry files under dir,
// rewriting only those that differ; the first error is returned.
base::Error Install(const std::string& dir);

// IsInstalled: all four entry files hold exactly the compiled entry.
bool IsInstalled(const std::string& dir);

// The entry's terminfo source and its compiled form (legacy format, magic
// 0432, extended capabilities).
std::string_view Source();
std::string_view Compiled();

// One capability of the entry, its value as the terminal sends it:
// a string's bytes, a number's decimal digits, empty for a boolean.
struct Capability {
  std::string name;
  std::string value;
};
// The entry's capabilities, sorted by name; read from Source once.
const std::vector<Capability>& Capabilities();

// ParseSource reads the capabilities of one terminfo source entry: comment
// lines and the names line are skipped, fields end at an unescaped comma,
// cancelled ("name@") fields are left out. Sorted by name; a later field of
// the same name wins.
std::vector<Capability> ParseSource(std::string_view text);

}  // namespace internal::terminfo
