#include "internal/shell/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::shell {
namespace {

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
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !pw.pw_shell) return std::nullopt;
    break;
  }
  std::string sh(base::TrimSpace(pw.pw_shell));
  if (!Executable(sh)) return std::nullopt;
  return sh;
}

std::string DefaultIn(const environ::List& env) {
  // SHELL is the user's own choice for this session, so it comes before the
  // account's entry.
  auto getenv = [&](const std::string& name) { return environ::Get(env, name); };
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
  return [env](const std::string& name) -> base::Result<std::string> {
    if (auto p = environ::LookPath(name, env)) return *p;
    return base::Unexpected(base::Errorf("exec: {}: {}", base::Quote(name), base::ErrExecNotFound));
  };
}

base::Cmd Command(const std::string& program, const std::vector<std::string>& args, bool login) {
  base::Cmd cmd = base::Command(program, args);
  if (login) {
    std::vector<std::string> argv;
    argv.push_back("-" + base::Base(program));
    argv.insert(argv.end(), args.begin(), args.end());
    cmd.args = std::move(argv);
  }
  return cmd;
}

}  // namespace internal::shell
