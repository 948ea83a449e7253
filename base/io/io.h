// Byte streams: readers and writers that answer a count and an error, over a
// file descriptor or over memory.
//
//   base::FdWriter out(STDOUT_FILENO);
//   base::WriteString(out, "hello\n");        // Error
//   base::BufferWriter buf;                     // buf.str() holds what was written
//   base::ReadAll(reader);                      // Result<std::string>
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The end of a stream: Read returns it with a count of 0 once nothing is left.
inline constexpr Sentinel ErrEOF{"EOF"};
// A write after the write side closed.
inline constexpr Sentinel ErrClosedPipe{"io: read/write on closed pipe"};

// What one Read or Write did: n bytes moved, then err when it stopped short.
struct IOResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. At the end of the stream: {0, ErrEOF}.
  virtual IOResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or says why not: n < data.size() always comes with an error.
  virtual IOResult Write(std::string_view data) = 0;
};

// A stream that may be an open file descriptor; fd() is -1 when it is not.
class FdStream {
 public:
  virtual ~FdStream() = default;
  virtual int fd() const = 0;
};

// Writes to a descriptor it does not own; retries short writes and EINTR.
// A failed write is "write: " and the system's text, with the errno in the
// chain (ErrnoOf of base/fs/files.h).
class FdWriter : public Writer, public FdStream {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IOResult Write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Reads from a descriptor it does not own.
class FdReader : public Reader, public FdStream {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IOResult Read(std::span<char> buf) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects what is written in memory; never fails.
class BufferWriter : public Writer {
 public:
  IOResult Write(std::string_view data) override {
    buf_.append(data);
    return {data.size(), {}};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// Reads a text held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  IOResult Read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Write of the whole text; the error alone.
Error WriteString(Writer& w, std::string_view data);
// Everything up to the end of the stream.
Result<std::string> ReadAll(Reader& r);

}  // namespace base
