// The program status report, OSC 7501.
//
//   OSC 7501 ; key=value ; key=value ... ST
//
// Keys: "state" (required: idle, working, done, blocked, error or clear),
// "kind" (none, permission, question, auth), "progress" (0 to 100), "id",
// "app", "title", "msg". Values are percent-encoded UTF-8 (%XX for any byte,
// and always for ';', '%' and control characters). Unknown keys are ignored;
// a later key of the same name wins. A report whose body is over 4096 bytes,
// whose state is missing or unknown, or whose values are not valid UTF-8
// once decoded is dropped. "OSC 7501 ; ? ST" asks for the version, answered
// as "OSC 7501 ; version=1 ST".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "blocks/terminal/internal/emu/effects.h"

namespace blocks::terminal::internal::emu {

inline constexpr int kProgramStatusVersion = 1;
inline constexpr size_t kMaxProgramStatusBytes = 4096;

// Parses the body after "7501;".
std::optional<ProgramStatus> ParseProgramStatus(std::string_view body);

std::string PercentDecode(std::string_view s);

}  // namespace blocks::terminal::internal::emu
