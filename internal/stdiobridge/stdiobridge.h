// Joins this process's standard streams to a connection to the local
// server, for a client on another host that reaches it through ssh's
// standard streams.
//
//   auto conn = stdiobridge::FdConn(std::move(fd));  // a Unix socket
//   base::Error err = stdiobridge::run(conn, in, out, 1s, 5s);
//
// The hard part is the end: once input ends the server must still finish
// its answer, and the bridge must end by itself even over a connection that
// cannot say "no more input" (no half-close). Such a connection is drained:
// it ends 1 s after the server last sent something, 5 s after the input
// ended at the latest.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"

namespace internal::stdiobridge {

// A read or write on a connection that this process closed.
inline constexpr base::Sentinel ErrConnClosed{"use of closed network connection"};

// The server connection as the bridge uses it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::IOResult Read(std::span<char> buf) = 0;
  virtual base::IOResult Write(std::string_view data) = 0;
  // Ends pending and later reads and writes with ErrConnClosed.
  virtual base::Error Close() = 0;
  // Reads that pass t fail with base::ErrIOTimeout; the zero time point
  // means none.
  virtual base::Error SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
};

// A connection that can stop sending while it goes on reading.
class closeWriter {
 public:
  virtual ~closeWriter() = default;
  virtual base::Error CloseWrite() = 0;
};

// A stream socket as a Conn that also half-closes.
std::shared_ptr<Conn> FdConn(base::Fd fd);

// Copies in to conn and conn to out until the server's data ends; conn is
// closed on every way out. None for a normal end. The copy of in is not
// waited for (a read of standard input cannot be called off), so in must
// outlive the call: it is read until its input ends or the process does.
base::Error run(const std::shared_ptr<Conn>& conn, base::Reader& in, base::Writer& out,
                std::chrono::nanoseconds idle, std::chrono::nanoseconds limit);

// Whether err is a read or write deadline passing.
bool isTimeout(const base::Error& err);

}  // namespace internal::stdiobridge
