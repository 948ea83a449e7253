#include "base/io/readlimit.h"

#include <algorithm>
#include <array>

#include "base/text/format.h"

namespace base {

constinit const Sentinel ErrInputTooLarge{"input too large"};

namespace {

class readLimitTooLarge : public ErrorNode {
 public:
  explicit readLimitTooLarge(size_t max) : max_(max) {}
  std::string message() const override {
    constexpr size_t kMiB = size_t(1) << 20;
    if (max_ >= kMiB && max_ % kMiB == 0) return fmt::format("input exceeds {} MiB", max_ / kMiB);
    return fmt::format("input exceeds {} bytes", max_);
  }
  std::span<const Error> causes() const override { return {&cause_, 1}; }

 private:
  size_t max_;
  Error cause_ = ErrInputTooLarge;
};

}  // namespace

Result<std::string> ReadAllAtMost(Reader& r, size_t max) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // Never ask for more than one byte past the bound: that byte alone tells
    // an input of exactly max bytes from a longer one.
    const size_t room = max + 1 - out.size();
    const size_t want = std::min(buf.size(), room);
    const IOResult got = r.Read(std::span<char>(buf.data(), want));
    out.append(buf.data(), got.n);
    if (out.size() > max) return Unexpected(MakeError<readLimitTooLarge>(max));
    if (got.err) {
      if (Is(got.err, ErrEOF)) return out;
      return Unexpected(got.err);
    }
  }
}

}  // namespace base
