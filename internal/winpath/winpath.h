// Rooted path forms that programs report on Windows ("/C:/x", "\x"). Classify
// recognises them wherever a path arrives; on this system every path is
// already usable, so ResolveRooted hands it back as it is.
#pragma once

#include <string>
#include <string_view>

namespace internal::winpath {

enum class Kind {
  kNotRooted,          // empty, a relative or drive path, or two leading separators
  kSlashDrive,         // a separator, a drive letter, a colon, then nothing or a separator
  kRootedWithoutDrive, // any other path with exactly one leading separator
};

Kind Classify(std::string_view path);

struct Resolved {
  std::string path;
  bool resolved = false;
};

// ResolveRooted returns path unchanged and resolved: here a rooted path
// names the same file whatever the base.
Resolved ResolveRooted(std::string_view path, std::string_view base);

}  // namespace internal::winpath
