#include <sys/stat.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/errors.h"
#include "base/fs/path.h"
#include "base/net/url.h"

namespace internal::cli {

namespace {

bool openIsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool hasURLScheme(std::string_view text) {
  const size_t colon = text.find(':');
  // One letter before the colon is a drive name, not a scheme.
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!openIsLetter(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!openIsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string fileURL(std::string_view path) {
  // A backslash is an ordinary character of a name here; turning it into a
  // slash would name another file, so it is escaped like any other.
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return "file://" + base::EscapePath(p);
}

base::Result<std::string> openOperandURL(std::string_view argument, std::string_view cwd) {
  if (argument.empty()) return base::Unexpected(base::New("an empty argument names nothing to open"));
  const std::string arg(argument);
  struct stat st {};
  if (::stat(arg.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::Unexpected(base::New(fmt::format("{} is a directory, and only files can be opened", arg)));
    }
    std::string abs = arg.starts_with('/') ? arg : std::string(cwd) + "/" + arg;
    return fileURL(base::CleanPath(abs));
  }
  const int err = errno;
  if (hasURLScheme(argument)) return arg;
  if (err != ENOENT) return base::Unexpected(withExitStatus(1, base::MakePathError("stat", arg, err)));
  return base::Unexpected(withExitStatus(3, base::New(fmt::format("{}: no such file, and not a URL", arg))));
}

}  // namespace internal::cli
