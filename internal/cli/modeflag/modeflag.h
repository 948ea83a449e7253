// The permission bits of a Unix socket, as an option value: octal owner and
// group bits only, so a socket can never be opened to every account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::cli::modeflag {

struct SocketMode {
  uint32_t perm = 0;
  bool set = false;

  base::Error Set(std::string_view text);
  // "0600" until a value was given, then the mode as four octal digits.
  std::string String() const;
  std::string Type() const { return "mode"; }
  uint32_t Perm() const { return set ? perm : 0; }
  bool IsSet() const { return set; }
};

}  // namespace internal::cli::modeflag
