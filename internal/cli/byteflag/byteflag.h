// A byte count written with the units KiB, MiB and GiB, as an option value.
//
//   byteflag::Size size;
//   opts.Var(std::make_unique<command::Ref<byteflag::Size>>(&size), "log-max-size", 0, "...");
//   size.Set("50MiB");   // 52428800 bytes; String() gives "50MiB" again
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::cli::byteflag {

struct Size {
  int64_t bytes = 0;

  // A decimal count with an optional unit suffix; on failure the value is kept.
  base::Error Set(std::string_view text);
  // The largest unit that divides the count exactly; plain bytes otherwise.
  std::string String() const;
  std::string Type() const { return "size"; }
};

// The text of n bytes as String writes it.
std::string Format(int64_t n);

}  // namespace internal::cli::byteflag
