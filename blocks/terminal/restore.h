// What a restored terminal is created with: the stored creation options less
// anything that would run something again, in the saved directory and size.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "blocks/terminal/shell.h"

namespace blocks::terminal {

// The options for the new terminal and the names of the members dropped, in
// the order they are checked.
std::pair<ShellOptions, std::vector<std::string>> restoreOptions(const internal::savedstate::State& saved,
                                                                 std::string_view hostname,
                                                                 const ShellOptions& created);

// This machine's name; empty when the system will not say.
std::string machineName();

}  // namespace blocks::terminal
