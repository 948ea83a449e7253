// On macOS an app started from the Dock has a bare PATH, so ssh (and what
// ssh runs) would miss what the login shell adds. Other systems start the
// app with the account's environment.
#include <cerrno>
#include <cstdlib>

#include "base/fs/files.h"

#include "base/sync/clock.h"
#include "internal/shell/shell.h"
#include "internal/sshhelper/sshhelper.h"

namespace internal::sshhelper {

namespace {
constexpr const char* kPlatform = "linux";
}  // namespace

void useLoginPath(const base::Context& ctx, const base::Logger& log) {
  if (loginPathPlatform != kPlatform) return;
  const std::string sh = shell::defaultWith(
      [] { return shell::platformDefault(); },
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      shell::kFallback);
  const auto started = std::chrono::steady_clock::now();
  auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto path = shell::LoginSearchPath(lctx, sh);
  cancel();
  if (!path) {
    log.Warn("ssh keeps the PATH the helper inherited", {"shell", sh}, {"error", path.error()});
    return;
  }
  if (::setenv("PATH", path->c_str(), 1) != 0) {
    log.Warn("ssh keeps the PATH the helper inherited", {"error", base::Errno(errno)});
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.Debug("ssh uses the login shell's PATH", {"shell", sh}, {"path", *path}, {"elapsed", elapsed});
}

}  // namespace internal::sshhelper
