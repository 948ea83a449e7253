/*
 * Puts a memory buffer between a caller and a stream. Reading hands out the bytes between pos_ and
 * end_ and refills only once the two meet; writing gathers bytes until the next piece would exceed
 * the capacity. Both sides can hold a stream failure in err_ and answer later calls with it.
 */
#include "base/io/bufio.h"

#include <cstring>

namespace base {

IOResult BufReader::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (pos_ == end_) {
    if (err_) return {0, err_};
    if (buf.size() >= buf_.size()) {
      IOResult res = r_.Read(buf);
      if (res.err && res.n > 0) {
        err_ = res.err;  // the bytes first, the failure on the next read
        return {res.n, {}};
      }
      return res;
    }
    IOResult res = r_.Read(std::span<char>(buf_.data(), buf_.size()));
    pos_ = 0;
    end_ = res.n;
    if (res.err) err_ = res.err;
    if (end_ == 0) return {0, err_};
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IOResult BufWriter::Write(std::string_view data) {
  if (err_) return {0, err_};
  size_t done = 0;
  if (buf_.size() + data.size() > cap_) {
    // Older bytes go out first, so a large piece written straight to the stream cannot overtake
    // them.
    if (Error err = Flush()) return {0, err};
    if (data.size() >= cap_) {
      IOResult res = w_.Write(data);
      if (res.err) err_ = res.err;
      return res;
    }
  }
  buf_.append(data);
  done = data.size();
  return {done, {}};
}

Error BufWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  IOResult res = w_.Write(buf_);
  if (res.err) {
    err_ = res.err;
    return err_;
  }
  buf_.clear();
  return {};
}

}  // namespace base
