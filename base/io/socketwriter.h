// A writer for sockets that never raises SIGPIPE.
#pragma once

#include <string_view>

#include "base/io/io.h"

namespace base {

// Writes to a socket it does not own, as FdWriter does, except that a peer
// that has gone away is EPIPE and never SIGPIPE, whatever the process does
// with that signal.
class SocketWriter : public Writer, public FdStream {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  IOResult Write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace base
