/*
 * Implements the streams over descriptors and memory, and the helpers that drive a reader or
 * writer to completion. The two descriptor writers loop until all bytes are taken or a call fails,
 * and then report how many went out before the failure.
 */
#include "base/io/io.h"
#include "base/io/socketwriter.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fs/files.h"

namespace base {
IOResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Wrap(Errno(errno), "write")};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

IOResult SocketWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE for this call alone, leaving the process's
    // signal handling untouched.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Wrap(Errno(errno), "write")};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

IOResult FdReader::Read(std::span<char> buf) {
  // A zero-length read would return 0 and be mistaken below for the end of the stream.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, Wrap(Errno(errno), "read")};
    }
    if (n == 0) return {0, ErrEOF};
    return {static_cast<size_t>(n), {}};
  }
}

IOResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= text_.size()) return {0, ErrEOF};
  const size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Error WriteString(Writer& w, std::string_view data) { return w.Write(data).err; }

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    const IOResult res = r.Read(buf);
    // Appending comes before the error check, since a reader may return its last bytes together
    // with the error.
    out.append(buf, res.n);
    if (res.err) {
      if (Is(res.err, ErrEOF)) return out;
      return Unexpected(res.err);
    }
  }
}

}  // namespace base
