/*
 * Parses and prints the permission bits of a Unix socket given as an option; a refused text leaves
 * the earlier value as it was.
 */
#include "internal/cli/modeflag/modeflag.h"

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::cli::modeflag {

base::Error SocketMode::Set(std::string_view text) {
  auto fail = [&] {
    return base::New(fmt::format(
        "invalid socket mode {} (want octal owner and group permission bits such as 0600 or 0660)",
        base::Quote(text)));
  };
  if (text.empty()) return fail();
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return fail();
    n = n * 8 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so a long text cannot wrap n, while extra leading zeros still pass.
    if (n > 0xffffffffu) return fail();
  }
  if ((n & ~uint64_t{0770}) != 0) return fail();
  perm = static_cast<uint32_t>(n);
  set = true;
  return {};
}

std::string SocketMode::String() const {
  if (!set) return "0600";
  return fmt::format("{:04o}", perm);
}

}  // namespace internal::cli::modeflag
