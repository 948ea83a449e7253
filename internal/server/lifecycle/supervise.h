// The supervised server of a per-account service. Here the user unit of
// the service manager supervises the server itself, so Supervise has
// nothing to do but say so; ServerExitError is what a supervisor reports
// of a server child that ended unsuccessfully.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"

namespace base {
struct Cmd;
}

namespace internal::server::lifecycle {

class ServerExitError final : public base::ErrorNode {
 public:
  ServerExitError(int status, bool ready) : Status(status), Ready(ready) {}
  std::string message() const override;
  // The service's exit code when above 0.
  int ExitStatus() const { return Status; }

  // The child's exit code; -1 when its process state is missing.
  int Status = -1;
  // The child had reported readiness before it exited.
  bool Ready = false;
};

// No error stays none; the exit-status error of a child becomes a
// ServerExitError with its code; any other error is returned unchanged.
base::Error serverExit(const base::Error& waitErr, bool ready);

// "unsupported operation": systemd's user unit supervises the server.
base::Error Supervise(const base::Context& ctx, base::Cmd* command, const base::Logger* logger,
                      const std::function<void()>& ready, std::chrono::nanoseconds stopTimeout);

}  // namespace internal::server::lifecycle
