// Per-process directories: a server keeps its scratch files in a directory
// named after itself, and later servers remove the directories whose owners
// are gone. An owner is its process ID together with its start time, so a
// reused ID never makes a live owner's directory look stale.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::processdir {

// Dir is base joined with this process's directory name, "PID-TOKEN", where
// TOKEN is the process's start time in clock ticks after boot as 16
// lower-case hex digits. The name is computed once. Dir creates nothing.
base::Result<std::string> Dir(const std::string& base);

using RemoveFunc = std::function<void(const std::string& path)>;

// CleanStaleFunc removes the directories in base whose owners are gone,
// calling on_remove (when set) just before each removal, then runs Sweep. It
// does all it can and returns the first error met; a missing base is fine.
base::Error CleanStaleFunc(const std::string& base, std::chrono::nanoseconds max_age, const RemoveFunc& on_remove);
base::Error CleanStale(const std::string& base, std::chrono::nanoseconds max_age);

// Sweep deletes the regular files directly in base last modified more than
// max_age ago. Directories and links are never touched.
base::Error Sweep(const std::string& base, std::chrono::nanoseconds max_age);

// Exposed for tests.
struct ParsedName {
  pid_t pid;
  std::string token;
};
std::optional<ParsedName> parseProcessName(std::string_view name);
std::optional<std::string> tokenOf(pid_t pid);
bool ownerGone(pid_t pid, std::string_view token);

}  // namespace internal::processdir
