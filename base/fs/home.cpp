/*
 * Takes HOME as it stands, without checking that it exists, and otherwise looks up the real user
 * ID.
 */
#include "base/fs/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fs/files.h"

namespace base {

Result<std::string> UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number; a missing entry is rc 0 with found null.
  if (rc != 0) return Unexpected(MakeError<ErrnoError>(rc));
  if (found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Unexpected(New("the account has no home directory"));
  }
  // Copied, because pw_dir points into buf.
  return std::string(pw.pw_dir);
}

}  // namespace base
