// The names of this process's threads, for tests that check which of them
// are at work: the task pool names a thread after the task it runs (cut to
// 15 bytes, as the kernel keeps it) and "jov-pool" while it waits for one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs/files.h"

namespace base {

// How many of this process's threads have a name that count says yes to.
inline int CountThreadsForTest(const std::function<bool(std::string_view name)>& count) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = ReadFile((e.path() / "comm").string());
    if (!comm) continue;  // a thread that ended meanwhile
    if (count(std::string_view(*comm).substr(0, comm->find('\n')))) ++n;
  }
  return n;
}

}  // namespace base
