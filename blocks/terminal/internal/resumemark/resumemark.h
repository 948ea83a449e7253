// Tried marks: which saved program of a terminal the server has already
// tried to start again, so that one saved entry is started at most once.
//
//   JOV_ASSIGN_OR_RETURN(std::string key, resumemark::Key(entry));
//   auto [marked, err] = resumemark::Marked(dir, id, key);
//   if (!marked) { ...; resumemark::Mark(dir, id, key); start it; }
//
// One file per block in the mark directory, named by the last path element
// of the ID it is given and holding the key and a newline.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"

namespace blocks::terminal::internal::resumemark {

// The lower-case hex SHA-256 of the entry's compact JSON, as state.json
// holds it; "encoding the saved program: ..." when it cannot be encoded.
base::Result<std::string> Key(const savedstate::Resume& entry);

// A missing mark is (false, none); a mark that cannot be read is (true, the
// error), so the caller treats the program as tried; otherwise whether the
// trimmed content is key.
std::pair<bool, base::Error> Marked(const std::string& dir, std::string_view id, std::string_view key);

// Writes the mark whole: a temporary file beside it, flushed, renamed.
base::Error Mark(const std::string& dir, std::string_view id, std::string_view key);

// Removes the block's mark; a missing one is no error.
base::Error Remove(const std::string& dir, std::string_view id);

// Removes regular files 30 days old or older, and temporary ones (names
// beginning ".") an hour old or older. Returns the first failure.
base::Error Sweep(const std::string& dir, base::Time now);

// The file the mark of id lives in.
std::string Path(const std::string& dir, std::string_view id);

}  // namespace blocks::terminal::internal::resumemark
