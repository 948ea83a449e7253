/*
 * Converts option text such as 50MiB to a signed 64-bit byte count and back, with one unit table
 * serving both directions.
 */
#include "internal/cli/byteflag/byteflag.h"

#include <array>
#include <limits>
#include <utility>

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::cli::byteflag {
namespace {

// B ends the other three suffixes too, so it must come last; largest first also lets Format stop
// at the biggest exact unit.
constexpr std::array<std::pair<std::string_view, int64_t>, 4> kByteUnits = {{
    {"GiB", int64_t{1} << 30},
    {"MiB", int64_t{1} << 20},
    {"KiB", int64_t{1} << 10},
    {"B", 1},
}};

}  // namespace

base::Error Size::Set(std::string_view text) {
  std::string_view digits = text;
  int64_t multiplier = 1;
  for (const auto& [suffix, factor] : kByteUnits) {
    if (digits.ends_with(suffix)) {
      digits.remove_suffix(suffix.size());
      multiplier = factor;
      break;
    }
  }
  auto fail = [&] {
    return base::New(fmt::format("invalid byte size {} (use bytes, KiB, MiB, or GiB)", base::Quote(text)));
  };
  if (digits.empty()) return fail();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail();
    n = n * 10 + d;
  }
  // Dividing the limit avoids overflow: for GiB it is 8589934591, so 8589934592GiB fails here.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / multiplier)) return fail();
  bytes = static_cast<int64_t>(n) * multiplier;
  return {};
}

std::string Format(int64_t n) {
  for (const auto& [suffix, factor] : kByteUnits) {
    if (factor == 1) break;
    // 2048 gives 2KiB, but 1536 leaves a remainder and stays plain bytes.
    if (n >= factor && n % factor == 0) return std::to_string(n / factor) + std::string(suffix);
  }
  return std::to_string(n);
}

std::string Size::String() const { return Format(bytes); }

}  // namespace internal::cli::byteflag
