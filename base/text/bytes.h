// Byte counts for people: "512 B", "1.5 KiB", "1024.0 KiB", "2.0 GiB".
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Below 1024, "%d B". Otherwise one decimal and a binary unit (KiB to EiB);
// the unit grows only once the whole quotient reaches 1024, so 1048575
// reads 1024.0 KiB. A negative count reads as its bytes.
std::string FormatByteCount(int64_t n);

}  // namespace base
