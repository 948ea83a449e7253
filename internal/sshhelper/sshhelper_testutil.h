// Streams for the helper's tests: output that keeps every write, input
// that comes in short reads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/io/io.h"

namespace internal::sshhelper::testutil {

class memoryWriter final : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    ++writes_;
    return {data.size(), {}};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }
  size_t writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  size_t writes_ = 0;
};

// Gives text at most chunk bytes a read, then err (the end by default).
class stringReader final : public base::Reader {
 public:
  explicit stringReader(std::string text, size_t chunk = 4096, base::Error err = base::ErrEOF)
      : text_(std::move(text)), chunk_(chunk), err_(std::move(err)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return {0, err_};
    const size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string text_;
  size_t chunk_;
  base::Error err_;
  size_t pos_ = 0;
};

}  // namespace internal::sshhelper::testutil
