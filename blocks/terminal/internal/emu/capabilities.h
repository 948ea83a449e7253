// The terminfo capabilities XTGETTCAP answers from.
//
// The entry's data belongs with the terminfo entry itself; until that
// package exists, BuiltinCapabilities holds the capabilities of the
// "xterm-jov" entry that a program is likely to ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace blocks::terminal::internal::emu {

class Capabilities {
 public:
  virtual ~Capabilities() = default;
  // The capability's value as XTGETTCAP sends it: a string's bytes, a
  // number's decimal digits, empty for a boolean; nullopt when the entry
  // lacks it. "TN" (the terminal name) is answered by the emulator.
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
};

const Capabilities& BuiltinCapabilities();

}  // namespace blocks::terminal::internal::emu
