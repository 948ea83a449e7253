// The help text of a command.
#pragma once

#include <string>

namespace internal::cli::command {

class Command;

// The description, the usage line, the command sections (one per help group
// when the command has groups) and the option sections ("Options:", then
// "Global options:" for inherited ones). With colour, titles are bold and
// command and option labels cyan (select-graphic-rendition only).
std::string FormatHelp(const Command& cmd, bool color);

}  // namespace internal::cli::command
