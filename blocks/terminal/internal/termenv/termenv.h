// The environment a terminal's program starts with: what other terminal
// programs left behind is removed, and this system is announced as the
// terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/environ/environ.h"

namespace sdk::block {
struct Identity;  // sdk/block/block.h
}  // namespace sdk::block

namespace blocks::terminal::internal::termenv {

// Build returns a new list: env without the variables that name another
// terminal, dirs in front of PATH, then TERM (term, or "xterm-256color"),
// COLORTERM, TERM_PROGRAM, TERM_PROGRAM_VERSION, JOV_BLOCK (the block ID's
// text form) when the terminal's identity is given, OSC7577_TOKEN when token
// is not empty, and WSLENV. It never fails.
::internal::environ::List Build(const ::internal::environ::List& env, const std::vector<std::string>& dirs,
                                const std::string& term, const std::optional<::sdk::block::Identity>& identity,
                                const std::string& token);

}  // namespace blocks::terminal::internal::termenv
