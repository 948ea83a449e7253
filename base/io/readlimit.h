// Reading a whole stream that a person or a program hands over, with a bound,
// so that an endless input (`< /dev/zero`) ends in an error instead of taking
// all memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/io/io.h"

namespace base {

// In the chain of ReadAllAtMost's error for an input past its bound.
extern const Sentinel ErrInputTooLarge;

// Everything up to the end of r while it is at most max bytes. One byte more
// fails with "input exceeds 64 MiB" (the bound in MiB when it is a whole
// number of them, else in bytes), ErrInputTooLarge in its chain; at most
// max + 1 bytes are read.
Result<std::string> ReadAllAtMost(Reader& r, size_t max);

}  // namespace base
