// The shell a terminal runs when nobody named one, and the command that
// starts a program, as a login shell when asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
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

}  // namespace internal::shell
