// The home directory of the account this process runs as.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// HOME when it is set and not empty, else the password database's entry for
// the real user ID. Fails when neither gives a directory.
Result<std::string> UserHomeDir();

}  // namespace base
