// An exclusive lock between processes, held on a lock file for as long as
// the file stays open. The kernel drops it when the holder dies.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"

namespace internal::processlock {

// Lock is the open lock file; closing it releases the lock.
class Lock {
 public:
  Lock() = default;
  explicit Lock(base::Fd fd) : fd_(std::move(fd)) {}
  Lock(Lock&&) = default;
  Lock& operator=(Lock&&) = default;
  int File() const { return fd_.get(); }
  // Close releases the lock; a Lock without a file gives "invalid argument".
  base::Error Close();

 private:
  base::Fd fd_;
};

// Opener opens the lock file at path for reading and writing, making it
// (0600) when it is missing. Its error is Acquire's "opening process lock".
using Opener = std::function<base::Result<base::Fd>(const std::string& path)>;

// Acquire creates the file (and its directory, 0700) when missing and takes
// the lock, trying again every interval while another holder has it. When
// ctx ends first its error is returned and the file is closed. open, when
// given, replaces the plain open, which follows a symbolic link at path.
base::Result<Lock> Acquire(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds interval,
                           const Opener& open = {});

}  // namespace internal::processlock
