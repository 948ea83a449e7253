/*
 * Divides by 1024 until the whole quotient is below 1024, so 1536 takes no extra step and reads
 * 1.5 KiB.
 */
#include "base/text/bytes.h"

#include <fmt/format.h>

namespace base {

std::string FormatByteCount(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int steps = 0;
  double div = 1024;
  for (int64_t q = n / 1024; q >= 1024 && steps < 5; q /= 1024) {
    // steps and div move together, so kUnits[steps] names the unit that div stands for.
    ++steps;
    div *= 1024;
  }
  static constexpr char kUnits[] = "KMGTPE";
  return fmt::format("{:.1f} {}iB", double(n) / div, kUnits[steps]);
}

}  // namespace base
