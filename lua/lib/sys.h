// What the io and os libraries share: the environment overlay, starting
// the command interpreter, and the buffered writers os.exit must flush.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lua::lib::sys {

// os.setenv never calls setenv(3), which races getenv(3) in other threads;
// it records the variable here, os.getenv reads here first, and children
// get the merged environment.
void SetEnv(const std::string& name, const std::string& value);
std::optional<std::string> GetEnv(const std::string& name);
std::vector<std::string> Environment();

// Starts "/bin/sh -c command". stdinFd and stdoutFd are the child's ends
// (-1: /dev/null, -2: inherit); stderr goes to /dev/null unless inherit.
// Returns the pid or -errno.
pid_t Spawn(const std::string& command, int stdinFd, int stdoutFd, bool inheritStderr);

// Files with buffered writers register here so os.exit can flush them.
class Flushable {
 public:
  Flushable();
  virtual ~Flushable();
  Flushable(const Flushable&) = delete;
  Flushable& operator=(const Flushable&) = delete;
  virtual void FlushForExit() = 0;
};
void FlushAll();

}  // namespace lua::lib::sys
