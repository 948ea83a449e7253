// The shell a terminal runs when nobody named one, and the command that
// starts a program, as a login shell when asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/sync/context.h"
#include "internal/environ/environ.h"

namespace internal::shell {

// The shell of last resort.
inline constexpr const char* kFallback = "/bin/sh";

// DefaultIn is the default shell for a child with environment env: its
// SHELL when that names an executable by an absolute path, else the
// account's login shell, else "/bin/sh". Never empty.
std::string DefaultIn(const environ::List& env);

using PlatformSearch = std::function<std::optional<std::string>()>;
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
using LookPathFunc = std::function<base::Result<std::string>(const std::string&)>;

// defaultWith: what platform finds, else getenv("SHELL") trimmed when that is
// usable, else fallback.
std::string defaultWith(const PlatformSearch& platform, const Getenv& getenv, const std::string& fallback);

// platformDefault is the account's login shell from the password database,
// when it is an executable file.
std::optional<std::string> platformDefault();

// lookPathIn searches the absolute directories of env's PATH.
LookPathFunc lookPathIn(const environ::List& env);

// Command makes the command for program and args; with login the program
// sees "-" and its base name as argument 0, which shells take as the sign
// to run as a login shell.
base::Cmd Command(const std::string& program, const std::vector<std::string>& args, bool login = false);

// The error LoginSearchPath wraps for a shell whose login PATH it cannot
// read.
extern const base::Sentinel ErrUnsupportedShell;  // "unsupported shell"

// LoginSearchPath is the PATH that shell sets up when it runs as a login
// shell: it runs the shell that way (standard input /dev/null) with a
// command that prints PATH between two marker lines, so what the login
// scripts print around it does no harm. sh-family shells and fish only;
// others give "unsupported shell: SHELL".
base::Result<std::string> LoginSearchPath(const base::Context& ctx, const std::string& shell);

}  // namespace internal::shell
