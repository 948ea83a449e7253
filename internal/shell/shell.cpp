/*
 * Picks the shell for a terminal, builds commands, and asks a shell for the PATH its login scripts
 * set up. DefaultIn hands defaultWith a search that tries the environment's SHELL and then
 * platformDefault's password entry, both tested by Executable. LoginSearchPath sorts the shell
 * into a family by name, lets Command build a login run of a small printing script, and cuts the
 * PATH out of the captured output. No state is kept between calls.
 */
#include "internal/shell/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"

namespace internal::shell {
namespace {

// stat follows links, so a link to a program passes. The S_ISREG test is needed because X_OK on a
// directory only means that it may be searched.
bool Executable(const std::string& path) {
  struct stat st;
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string defaultWith(const PlatformSearch& platform, const Getenv& getenv, const std::string& fallback) {
  if (auto p = platform()) return *p;
  if (auto v = getenv("SHELL")) {
    std::string s(base::TrimSpace(*v));
    if (Executable(s)) return s;
  }
  return fallback;
}

std::optional<std::string> platformDefault() {
  struct passwd pw;
  struct passwd* result = nullptr;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest. While getpwuid_r reports ERANGE the loop
  // doubles the buffer, 4096 to 8192 and so on, up to 1 MiB.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An rc of zero with a null result means that the user has no entry.
    if (rc != 0 || !result || !pw.pw_shell) return std::nullopt;
    break;
  }
  // pw_shell points into buf, so the text is copied out before buf goes away.
  std::string sh(base::TrimSpace(pw.pw_shell));
  if (!Executable(sh)) return std::nullopt;
  return sh;
}

std::string DefaultIn(const environ::List& env) {
  // SHELL is the user's own choice for this session, so it comes before the
  // account's entry.
  auto getenv = [&](const std::string& name) { return environ::Get(env, name); };
  // defaultWith asks its platform search first, so SHELL is tried inside that search;
  // platformDefault alone would put the account before SHELL.
  return defaultWith(
      [&]() -> std::optional<std::string> {
        if (auto v = environ::Get(env, "SHELL")) {
          std::string s(base::TrimSpace(*v));
          if (Executable(s)) return s;
        }
        return platformDefault();
      },
      getenv, kFallback);
}

LookPathFunc lookPathIn(const environ::List& env) {
  // env is captured by copy, so the function stays usable after the caller's list is gone.
  return [env](const std::string& name) -> base::Result<std::string> {
    if (auto p = environ::LookPath(name, env)) return *p;
    return base::Unexpected(base::Errorf("exec: {}: {}", base::Quote(name), base::ErrExecNotFound));
  };
}

base::Cmd Command(const std::string& program, const std::vector<std::string>& args, bool login) {
  base::Cmd cmd = base::Command(program, args);
  if (login) {
    std::vector<std::string> argv;
    // Only argument 0 changes: "/bin/bash" is still the file that runs, but it sees "-bash".
    argv.push_back("-" + base::Base(program));
    argv.insert(argv.end(), args.begin(), args.end());
    cmd.args = std::move(argv);
  }
  return cmd;
}

constinit const base::Sentinel ErrUnsupportedShell{"unsupported shell"};

namespace {

constexpr std::string_view kBegin = "__jov_login_path_begin__";
constexpr std::string_view kEnd = "__jov_login_path_end__";

enum class Family { kNone, kSh, kFish };

Family FamilyOf(const std::string& shell) {
  std::string name = base::Base(shell);
  // "-zsh" counts as zsh. Names must then match exactly, so "bash5" belongs to no family.
  if (!name.empty() && name.front() == '-') name.erase(0, 1);
  static constexpr std::string_view kSh[] = {"sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh",
                                             "pdksh", "oksh", "ash", "yash", "posh", "lksh"};
  for (std::string_view s : kSh) {
    if (name == s) return Family::kSh;
  }
  if (name == "fish") return Family::kFish;
  return Family::kNone;
}

}  // namespace

base::Result<std::string> LoginSearchPath(const base::Context& ctx, const std::string& shell) {
  const Family family = FamilyOf(shell);
  if (family == Family::kNone) return base::Unexpected(base::Errorf("{}: {}", ErrUnsupportedShell, shell));
  // fish keeps PATH as a list; the sh family holds it as one text already.
  const std::string script =
      family == Family::kFish
          ? fmt::format("printf '%s\\n' {} (string join : $PATH) {}", kBegin, kEnd)
          : fmt::format("printf '%s\\n' {} \"$PATH\" {}", kBegin, kEnd);
  // printf reuses its format for each argument, so the output is the begin marker, the PATH and
  // the end marker, each on its own line.
  base::Cmd cmd = Command(shell, {"-c", script}, true);
  executil::Captured c = executil::Output(ctx, cmd);
  if (c.err) {
    std::string detail;
    if (const auto* e = base::As<executil::ExitError>(c.err)) {
      detail = std::string(base::TrimSpace(e->Stderr()));
    }
    if (!detail.empty()) {
      return base::Unexpected(base::Errorf("running {} as a login shell: {}: {}", shell, c.err, detail));
    }
    return base::Unexpected(base::Errorf("running {} as a login shell: {}", shell, c.err));
  }
  // The last marked block counts: a login script could print a marker too,
  // but the command runs after every script.
  std::string_view out = c.out;
  const std::string begin = std::string(kBegin) + "\n";
  const std::string end = "\n" + std::string(kEnd) + "\n";
  const size_t b = out.rfind(begin);
  // The search starts at the begin marker's own newline, because fish with an empty PATH prints no
  // line between the markers. With b = 0 and a begin of 25 bytes, the end is then found at 24,
  // before start = 25, and the result is the empty string.
  const size_t e = b == std::string_view::npos ? b : out.find(end, b + begin.size() - 1);
  if (b == std::string_view::npos || e == std::string_view::npos || (b != 0 && out[b - 1] != '\n')) {
    return base::Unexpected(base::Errorf("{} printed no search path as a login shell", shell));
  }
  const size_t start = b + begin.size();
  return std::string(e >= start ? out.substr(start, e - start) : std::string_view());
}

}  // namespace internal::shell
