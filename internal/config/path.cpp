// Where the account's init.lua lives.
#include <cstdlib>

#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/text/format.h"
#include "internal/config/config.h"

namespace internal::config {

namespace {

bool isWindows(std::string_view platform) { return platform == "windows"; }

// Joined with the platform's separator; on this platform's own paths the
// usual cleaning.
std::string join(std::string_view platform, std::string_view a, std::string_view b) {
  if (!isWindows(platform)) return base::JoinPath(a, b);
  std::string out(a);
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  out += '\\';
  out += b;
  return out;
}

}  // namespace

base::Result<std::string> configHome(std::string_view platform, const EnvLookup& env, const HomeLookup& home) {
  if (isWindows(platform)) {
    std::string appdata = env("APPDATA");
    if (appdata.empty()) {
      return base::Unexpected(base::New("locating the configuration directory: APPDATA is not set"));
    }
    return appdata;
  }
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  auto h = home();
  if (!h) return base::Unexpected(base::Errorf("locating the home directory: {}", h.error()));
  return join(platform, *h, ".config");
}

base::Result<std::string> defaultPath(std::string_view platform, const EnvLookup& env, const HomeLookup& home) {
  if (std::string value = env("JOV_CONFIG"); !value.empty()) {
    auto abs = base::AbsPath(value);
    if (!abs) return base::Unexpected(base::Errorf("resolving {}={}: {}", "JOV_CONFIG", base::Quote(value), abs.error()));
    return *abs;
  }
  JOV_ASSIGN_OR_RETURN(std::string dir, configHome(platform, env, home));
  return join(platform, join(platform, dir, "jov"), "init.lua");
}

base::Result<std::string> DefaultPath() {
  return defaultPath(
      "linux",
      [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        return v == nullptr ? std::string() : std::string(v);
      },
      [] { return base::UserHomeDir(); });
}

}  // namespace internal::config
