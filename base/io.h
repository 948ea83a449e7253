// The end of a byte stream.
#pragma once

#include "base/error.h"

namespace base {

// ErrEOF is what a read returns when the stream has ended normally and no
// byte is left: not a failure of the stream, the end of its input.
inline const Error ErrEOF = Sentinel("EOF");

}  // namespace base
