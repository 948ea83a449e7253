// A log on a regular file kept below a size: a write that would take the
// file past the limit empties it first and writes from the start.
//
//   base::Writer& log = limitwriter::New(stderrWriter, 50 << 20, &holder);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace internal::limitwriter {

// A write the file took only part of, with no error of its own.
inline constexpr base::Sentinel ErrShortWrite{"short write"};

// The limiting writer over one open file, which it never closes.
class Writer final : public base::Writer, public base::FdStream {
 public:
  Writer(int fd, int64_t maxBytes) : fd_(fd), max_(maxBytes) {}
  base::IOResult Write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  std::mutex mu_;
  const int fd_;
  const int64_t max_;
};

// w itself when maxBytes is 0 or less, when w is no open file, when the
// file's status cannot be read or when it is not a regular file (a
// terminal, a pipe, a device); otherwise a Writer on w's file, kept in
// *holder.
base::Writer& New(base::Writer& w, int64_t maxBytes, std::unique_ptr<Writer>* holder);

}  // namespace internal::limitwriter
