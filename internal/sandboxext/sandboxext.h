// Access checks for paths a client names. Sandbox extension tokens are a
// feature of other systems; here Consume refuses every token.
#pragma once

#include <string>

#include "base/error.h"

namespace internal::sandboxext {

// CanRead opens path for reading and closes it again. It never blocks and
// never takes a terminal as the server's controlling terminal; a FIFO, a
// socket or a device is refused.
base::Error CanRead(const std::string& path);

// Consume always fails: "sandboxext: sandbox extensions are not supported here".
base::Error Consume(const std::string& token);

}  // namespace internal::sandboxext
