// The terminfo capabilities XTGETTCAP answers from.
//
// BuiltinCapabilities answers from the xterm-jov entry that the server
// installs and gives programs as TERM, so a program that asks the terminal
// learns exactly what its terminfo entry says.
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
