// OpenSSH client versions, as `ssh -V` prints them.
#pragma once

#include <string>
#include <string_view>

namespace internal::openssh {

struct Version {
  std::string Raw;  // the whole text that was parsed
  int Major = 0;    // 0 and 0 when no version was found
  int Minor = 0;

  bool Known() const { return Major != 0; }
  bool atLeast(int major, int minor) const { return Major > major || (Major == major && Minor >= minor); }
  // SetEnv TERM needs 8.7 or later; an unknown version gets the benefit of
  // the doubt.
  bool SupportsSetEnv() const { return Major == 0 || atLeast(8, 7); }
  // SetEnv itself is accepted from 7.8 on.
  bool AcceptsSetEnv() const { return Major == 0 || atLeast(7, 8); }
  std::string Describe() const;
};

// ParseVersion takes the first "OpenSSH_<digits>.<digits>" anywhere in text.
Version ParseVersion(std::string_view text);

}  // namespace internal::openssh
