// The JSON object a command takes as an argument (`api call METHOD ARGS`, a
// block call's arguments, `do --args`): given literally, as "-" for standard
// input, or as "@path" for a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace internal::jsonarg {

inline constexpr size_t kMaxInputBytes = size_t(64) << 20;

// Reads the argument's JSON and checks that it is exactly one object; the
// result is its text without the whitespace around it. input is the
// command's standard input, or nullptr when it has none. Failures say where
// the text came from ("stdin", "file \"path\"", "argument"):
//   "JSON argument must not be empty"
//   "reading JSON from stdin: stdin is unavailable"
//   "JSON file path after @ must not be empty"
//   "reading JSON from %s: %w", "JSON from %s must not be empty",
//   "invalid JSON in %s", "JSON from %s must be an object"
//
// Standard input and files are read to at most kMaxInputBytes, far above any
// server's request limit; more fails with "reading JSON from %s: input
// exceeds 64 MiB", so an endless input ends instead of taking all memory.
base::Result<std::string> Read(std::string_view arg, base::Reader* input);

}  // namespace internal::jsonarg
