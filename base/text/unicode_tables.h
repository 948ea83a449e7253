// Unicode range tables behind base/utf8.h; generated data, internal to base.
#pragma once

#include <cstddef>

namespace base::detail {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Sorted, disjoint ranges of printable code points.
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangesSize;

}  // namespace base::detail
