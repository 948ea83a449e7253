// What the io and os libraries share: the environment overlay, starting
// the command interpreter, and the buffered writers os.exit must flush.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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
// Flushes every registered writer, then the standard output stream.
void FlushAll();

// The process's standard output, which print and io.stdout both write
// through, so their output keeps the order it was written in. It goes
// straight to descriptor 1 unless a program asks for a buffer.
int StdoutWrite(std::string_view s);  // 0 or an errno
int StdoutFlush();                    // 0 or an errno

// For a program that runs one script as a stand-alone interpreter does:
// buffers standard output as C stdio would (by lines on a terminal, fully
// otherwise), flushed at exit and by FlushAll. From then on setvbuf on
// io.stdout sets this stream's buffer (size 0: none), so print follows it.
void BufferStdoutLikeStdio();
bool StdoutBufferIsAdjustable();
void SetStdoutBuffer(size_t size);

}  // namespace lua::lib::sys
