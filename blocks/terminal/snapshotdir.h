// Where a terminal's sealed snapshots and spool blobs go: this process's own
// directory under the state directory. Directories left by earlier server
// processes hold files sealed with keys that died with them, so the first
// use of a state directory in a process removes them.
#pragma once

#include <string>

#include "base/log.h"

namespace blocks::terminal {

// Empty (memory only) when state_dir is empty or this process's directory
// cannot be named.
std::string SnapshotDir(const std::string& state_dir, const base::Logger& logger);

}  // namespace blocks::terminal
