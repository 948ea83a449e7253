#include "internal/server/lifecycle/elevation.h"

#include <cstdlib>
#include <string>

#include "base/fs/files.h"

namespace internal::server::lifecycle {
namespace {

bool TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  bool set = v != nullptr && *v != '\0';
  ::unsetenv(name);
  return set;
}

}  // namespace

base::Error checkServerRights() {
  TakeEnv("JOV_SERVER_SUPERVISED");
  TakeEnv("JOV_SERVER_REDUCED_RIGHTS");
  // No process here holds administrator rights the way --elevated means, so
  // a server told to keep them never has them.
  if (TakeEnv("JOV_SERVER_ELEVATED")) {
    return base::Errorf("refusing to serve: the server was started with --{} to keep administrator rights, but it has none",
                        "elevated");
  }
  return {};
}

base::Error checkElevatedStart(const Endpoint&) { return base::ErrUnsupported; }

base::Error checkExistingElevated(const base::Context&, const Endpoint&) { return base::ErrUnsupported; }

base::Result<bool> pidElevated(int) { return base::Unexpected(base::ErrUnsupported); }

bool deniedByElevation(const Endpoint&) { return false; }

}  // namespace internal::server::lifecycle
