/*
 * Names this process's own directory under a state directory, cleaning out stale ones the first
 * time the process passes that path, and logs failures instead of returning them.
 */
#include "blocks/terminal/snapshotdir.h"

#include <chrono>
#include <mutex>
#include <set>

#include "internal/processdir/processdir.h"

namespace blocks::terminal {

std::string SnapshotDir(const std::string& state_dir, const base::Logger& logger) {
  if (state_dir.empty()) return "";
  static std::mutex mu;
  static std::set<std::string> seen;
  bool first = false;
  {
    // Held only for the insert, so a slow cleaning does not hold up other callers.
    std::lock_guard lk(mu);
    first = seen.insert(state_dir).second;
  }
  if (first) {
    if (auto err = ::internal::processdir::CleanStaleFunc(state_dir, std::chrono::hours(24), nullptr)) {
      logger.Warn("cleaning stale terminal snapshots", {"dir", state_dir}, base::Err(err));
    }
  }
  auto dir = ::internal::processdir::Dir(state_dir);
  if (!dir) {
    logger.Warn("keeping terminal snapshots in memory", {"dir", state_dir}, base::Err(dir.error()));
    return "";
  }
  return *dir;
}

}  // namespace blocks::terminal
