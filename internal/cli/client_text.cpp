/*
 * Makes a client's program text and shortens it for a table cell.
 */
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/cli/block_commands.h"

namespace internal::cli {

std::string describeProgram(const sdk::apitypes::ClientInfo& info) {
  // Trimming removes the space left when the name or version is empty.
  return std::string(base::TrimSpace(info.Name + " " + info.Version));
}

std::string cutClientCell(std::string_view text) {
  constexpr size_t kClientCellMax = 40;
  if (base::RuneCount(text) <= kClientCellMax) return std::string(text);
  size_t i = 0;
  // Keeps 39 runes and adds an ellipsis, 40 in all; whole decoded steps never split a rune.
  for (size_t n = 0; n < kClientCellMax - 1; ++n) {
    const auto [r, size] = base::DecodeRune(text.substr(i));
    (void)r;
    i += size == 0 ? 1 : size_t(size);
  }
  return std::string(text.substr(0, i)) + "\u2026";
}

}  // namespace internal::cli
