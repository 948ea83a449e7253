// Buffered readers and writers (Go's bufio): fewer system calls for
// streams read or written in small pieces, such as tar headers.
//
//   base::BufReader in(sock);        // reads of 512 bytes come from one recv
//   base::BufWriter out(sock);
//   ... out.Write(header) ...
//   JOV_CHECK_ERR(out.Flush());
//
// A read at least as large as the buffer, with the buffer empty, goes
// straight to the stream, and so does such a write; large copies pay no
// extra copy.
#pragma once

#include <cstddef>
#include <string>

#include "base/io/io.h"

namespace base {

class BufReader final : public Reader {
 public:
  explicit BufReader(Reader& r, size_t size = 64 * 1024) : r_(r), buf_(size, '\0') {}
  // What is buffered, else one read of the stream; the stream's failure is
  // returned once the bytes before it are consumed.
  IOResult Read(std::span<char> buf) override;

 private:
  Reader& r_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  Error err_;
};

class BufWriter final : public Writer {
 public:
  explicit BufWriter(Writer& w, size_t size = 64 * 1024) : w_(w), cap_(size) { buf_.reserve(size); }
  // Buffers data, writing the buffer out whenever it fills. A failure of
  // the stream is sticky.
  IOResult Write(std::string_view data) override;
  // Writes out what is buffered.
  Error Flush();

 private:
  Writer& w_;
  size_t cap_;
  std::string buf_;
  Error err_;
};

}  // namespace base
