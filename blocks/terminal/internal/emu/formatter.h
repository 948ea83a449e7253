// Renders a terminal's history and active screen as text.
//
// Text rules: history rows first (oldest first), then the active screen's
// rows, joined with "\n". A cell with no character is a space; the second
// half of a wide character is skipped. With trim, blanks at the end of each
// line and blank lines at the end of the output are cut. With unwrap, a row
// that soft-wraps into the next is joined to it with no newline.
//
// The output is capped at a limit: past it, bytes are only counted, and
// format fails with "formatted output of %d bytes exceeds %d bytes" naming
// the counted size, so a huge history cannot be built in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace blocks::terminal::internal::emu {

class Terminal;

enum class FormatKind : uint8_t { kText, kVt, kHtml };

struct FormatterOptions {
  bool trim = false;
  bool unwrap = false;
  uint32_t extras = 0;  // escape-sequence extras; text ignores them
  FormatKind kind = FormatKind::kText;
  uint64_t limit = uint64_t{256} << 20;
};

// Only the text kind is rendered in this build; the others fail.
base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts);

}  // namespace blocks::terminal::internal::emu
