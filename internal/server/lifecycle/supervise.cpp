/*
 * Turns a server child's wait error into a typed exit error and refuses every request to
 * supervise.
 */
#include "internal/server/lifecycle/supervise.h"

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"

namespace internal::server::lifecycle {

std::string ServerExitError::message() const { return fmt::format("server exited with status {}", Status); }

base::Error serverExit(const base::Error& waitErr, bool ready) {
  if (!waitErr) return {};
  // An ordinary exit keeps its code, say 3; a child ended by a signal has none, and its Status is
  // -1.
  if (const auto* exit = base::As<base::ExitError>(waitErr)) return base::MakeError<ServerExitError>(exit->Code(), ready);
  return waitErr;
}

base::Error Supervise(const base::Context&, base::Cmd* command, const base::Logger*, const std::function<void()>&,
                      std::chrono::nanoseconds) {
  if (!command) return base::New("supervise: no server command");
  return base::ErrUnsupported;
}

}  // namespace internal::server::lifecycle
