/*
 * Filters and edits lists of NAME=VALUE strings that become a started server's environment.
 * allowedEnv keeps what allowedEnvKey admits and LauncherOnly does not claim; addEnv then checks
 * the user's additions and applies them one by one through setEnv. Filtering ignores ASCII case
 * while editing compares names exactly, so PATH and Path both pass the filter but remain two
 * variables. No function changes the list it is given.
 */
#include "internal/server/lifecycle/env.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/environ/environ.h"

namespace internal::server::lifecycle {
namespace {

// The prefix alone, such as "LC_", also counts as a match.
constexpr std::array<std::string_view, 3> kPrefixes = {"LC_", "XDG_", "JOV_"};

// The size must equal the number of names: a larger one would leave empty entries at the end, and
// those would match an empty name.
constexpr std::array<std::string_view, 20> kUnixNames = {
    "HOME",       "USER",          "LOGNAME",    "SHELL",     "TMPDIR",      "TZ",          "LANG",
    "LANGUAGE",   "PATH",          "SSH_AUTH_SOCK", "TERMINFO", "TERMINFO_DIRS", "HTTP_PROXY", "HTTPS_PROXY",
    "NO_PROXY",   "ALL_PROXY",     "http_proxy", "https_proxy", "no_proxy",  "all_proxy"};

// Checked on every platform, so JAVA_HOME or GOPATH passes on Linux too.
constexpr std::array<std::string_view, 60> kWindowsNames = {
    "SystemRoot", "SystemDrive", "windir", "ComSpec", "PATHEXT", "TEMP", "TMP", "USERPROFILE", "USERNAME",
    "USERDOMAIN", "COMPUTERNAME", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "ALLUSERSPROFILE", "PUBLIC",
    "ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "CommonProgramFiles",
    "CommonProgramFiles(x86)", "CommonProgramW6432", "OS", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "ProgramFiles(Arm)", "CommonProgramFiles(Arm)",
    "LOGONSERVER", "USERDOMAIN_ROAMINGPROFILE", "SESSIONNAME", "DriverData", "OneDrive", "OneDriveConsumer",
    "OneDriveCommercial", "PSModulePath", "INCLUDE", "LIB", "LIBPATH", "JAVA_HOME", "ANDROID_HOME",
    "ANDROID_SDK_ROOT", "ANDROID_NDK_HOME", "GOPATH", "GOROOT", "CARGO_HOME", "RUSTUP_HOME", "PYTHONPATH",
    "PYTHONHOME", "NODE_PATH", "DOTNET_ROOT", "VULKAN_SDK", "CUDA_PATH", "VCPKG_ROOT", "VSINSTALLDIR",
    "VCINSTALLDIR"};

// Variables a launcher or a test sets for one particular process. A stray
// copy in a client's shell would make every server it starts refuse to serve,
// write its readiness into an unrelated descriptor, or run on test timers.
constexpr std::array<std::string_view, 6> kLauncherOnly = {
    "JOV_SERVER_ELEVATED", "JOV_SERVER_REDUCED_RIGHTS", "JOV_SERVER_SUPERVISED",
    "JOV_SERVER_READY_FD", "JOV_SERVER_READY_PATH",     "JOV_CGROUP_DELEGATED"};

// Needed as a second check because these names start with JOV_, which the prefix list lets
// through.
bool LauncherOnly(std::string_view name) {
  if (name.size() >= 9 && base::EqualFoldASCII(name.substr(0, 9), "JOV_TEST_")) return true;
  return std::any_of(kLauncherOnly.begin(), kLauncherOnly.end(),
                     [&](std::string_view n) { return base::EqualFoldASCII(n, name); });
}

}  // namespace

// Stops at the first bad entry. A bare NAME without "=" is valid, since addEnv reads it as a
// request to copy.
base::Error ValidateEnv(const EnvList& entries) {
  for (const auto& e : entries) {
    std::string_view name = environ::Name(e);
    if (name.empty()) return base::Errorf("environment variable {} has no name", base::Quote(e));
    // The system takes each entry as a C string, so a NUL would silently cut the value short.
    if (e.find('\0') != std::string::npos) {
      return base::Errorf("environment variable {} contains a NUL byte", base::Quote(name));
    }
  }
  return {};
}

std::vector<std::string> EnvNames(const EnvList& entries) {
  std::vector<std::string> out;
  // The transparent comparator allows lookups by string_view without building a string each time.
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    std::string_view name = environ::Name(e);
    if (name.empty() || seen.contains(name)) continue;
    seen.emplace(name);
    out.emplace_back(name);
  }
  return out;
}

bool allowedEnvKey(std::string_view name) {
  for (std::string_view p : kPrefixes) {
    if (name.size() >= p.size() && base::EqualFoldASCII(name.substr(0, p.size()), p)) return true;
  }
  for (std::string_view n : kUnixNames) {
    if (base::EqualFoldASCII(n, name)) return true;
  }
  for (std::string_view n : kWindowsNames) {
    if (base::EqualFoldASCII(n, name)) return true;
  }
  return false;
}

EnvList allowedEnv(const EnvList& env) {
  EnvList out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    // Entries without "=" or without a name are dropped. Duplicates are kept, in their order.
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    if (allowedEnvKey(name) && !LauncherOnly(name)) out.push_back(e);
  }
  return out;
}

base::Result<EnvList> addEnv(const EnvList& base, const EnvList& source, const EnvList& additions) {
  // All additions are checked before the first is applied, so a bad one never yields a half-edited
  // list.
  if (auto err = ValidateEnv(additions)) return base::Unexpected(err);
  EnvList out = base;
  // Applied in order, so the last one wins: HOME=/x followed by HOME=/y leaves HOME=/y.
  for (const auto& a : additions) {
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      // Splits at the first "=", so "A=b=c" sets A to "b=c".
      out = setEnv(out, std::string_view(a).substr(0, eq), std::string_view(a).substr(eq + 1));
      continue;
    }
    // When source lacks the name, nothing happens: a value already in the list stays and is not
    // unset.
    if (auto v = environ::Get(source, a)) out = setEnv(out, a, *v);
  }
  return out;
}

EnvList setEnv(const EnvList& entries, std::string_view name, std::string_view value) {
  EnvList out;
  out.reserve(entries.size() + 1);
  for (const auto& e : entries) {
    // Drops every entry of that name, not just the first, so one remains. Text without "=" is kept
    // even if it equals the name.
    if (e.find('=') != std::string::npos && environ::Name(e) == name) continue;
    out.push_back(e);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

EnvList appendOrReplaceEnv(const std::optional<EnvList>& env, std::string_view key, std::string_view value) {
  // Only an absent list means the process's environment; a list that is present but empty stays
  // empty.
  EnvList out = env ? *env : base::Environ();
  std::string entry = std::string(key) + "=" + std::string(value);
  for (auto& e : out) {
    // Requiring "=" right after the key keeps "K" from matching "KEY=1", and the size test makes
    // that index valid.
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      // Replaces in place and stops, so the position is kept and later duplicates survive, unlike
      // with setEnv.
      e = entry;
      return out;
    }
  }
  out.push_back(std::move(entry));
  return out;
}

}  // namespace internal::server::lifecycle
