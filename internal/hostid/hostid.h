// The host identity: a UUID, kept in the file "host-id" of a state
// directory, that names one machine's server state for good.
//
// The first caller creates it; every later caller, in this process or
// another, reads the same text. Processes that create it at the same moment
// agree on one winner: each writes a complete temporary file and publishes it
// with a hard link, which fails for all but the first.
#pragma once

#include <string>

#include "base/error.h"

namespace internal::hostid {

// The name of the identity file within the directory.
inline constexpr const char* kFileName = "host-id";

// ID returns the identity kept in dir, creating dir (mode 0700) and the
// identity when there is none. Any non-empty content, trimmed, is the
// identity whatever its form. Errors: "host identity file %s is empty",
// "reading host identity: %w", "creating host identity directory: %w",
// "creating host identity file: %w", "writing host identity file: %w",
// "closing host identity file: %w", "publishing host identity: %w".
base::Result<std::string> ID(const std::string& dir);

}  // namespace internal::hostid
