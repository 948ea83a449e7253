// Putting a file in place whole.
//
// WriteFileAtomic writes data to a temporary file in the target's directory,
// flushes it to disk, renames it over the target and flushes the directory.
// Readers see the old content or the new, never a mixture; after a crash the
// target holds one of the two. Missing parent directories are made with
// mode 0700 (AtomicWriteOptions::dir_mode). On any failure before the rename the target is untouched and
// the temporary file is removed.
//
//   if (auto err = base::WriteFileAtomic(path, json)) return base::Errorf("saving state: {}", err);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace base {

// Errors read "writing <path>: <step>: <cause>", with the system error as
// the reachable cause (Is(err, ErrPermission), ...). A failure to flush the
// directory after the rename is reported too: the new content is in place
// but may not survive a power loss.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file is temp_prefix, random hex and temp_suffix in the
  // target's directory; an empty prefix gives "." + the target's name + ".tmp-".
  std::string temp_prefix;
  std::string temp_suffix;
  // Without sync nothing is flushed to disk: for files that need not
  // survive a crash, only never be seen half written.
  bool sync = true;
  // The mode of directories made for the file.
  mode_t dir_mode = 0700;
  // The random part in decimal digits rather than hex, for files whose
  // temporary names are documented as such.
  bool decimal_random = false;
};

// WriteFileAtomicFunc is WriteFileAtomic with the content streamed by fill,
// whose error fails the write (and is returned as the cause).
Error WriteFileAtomicFunc(const std::string& path, const std::function<Error(Writer&)>& fill,
                          const AtomicWriteOptions& options = {});

namespace detail {
// The steps of WriteFileAtomic at which a test can make it fail.
enum class AtomicWriteStep { kWrite, kSync, kRename };
// A hook called before each step; an error it returns fails the write as if
// the step had failed. Tests only; nullptr (the default) turns it off.
using AtomicWriteFault = Error (*)(AtomicWriteStep step, const std::string& temp_path);
void SetAtomicWriteFault(AtomicWriteFault fault);
}  // namespace detail

}  // namespace base
