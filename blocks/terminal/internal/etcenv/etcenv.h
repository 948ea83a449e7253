// The system environment file: "NAME=value" lines, as /etc/environment and
// pam_env write them. Fill adds what the file names and the list lacks, so
// the file never overrides what was set before it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/environ/environ.h"

namespace blocks::terminal::internal::etcenv {

// The file is bigger than kMaxSize; what fits, up to its last whole line,
// is still used.
extern const base::Sentinel ErrTooLarge;  // "file is larger than the limit"
inline constexpr size_t kMaxSize = 1 << 20;

// Fill appends the file's variables whose names env lacks (GODEBUG and
// OSC7577_TOKEN never). An empty path or a missing file changes nothing and
// is no error; on any other error the list is still usable.
::internal::environ::ListResult Fill(const ::internal::environ::List& env, const std::string& path);

// Read returns the variables of the file. Anything but a regular file is
// refused ("PATH is not a regular file") without blocking on it.
::internal::environ::ListResult Read(const std::string& path);

// Parse reads the lines of such a file, in the order each name first
// appeared.
::internal::environ::List Parse(std::string_view data);

}  // namespace blocks::terminal::internal::etcenv
