#include <fmt/format.h>

#include "internal/cli/layout.h"

namespace internal::cli {

std::string zoomLongHelp(std::string_view invocation) {
  return fmt::format(
      "Zoom a block to fill its window.\n\n"
      "Zoom changes only how the block is displayed, not the window's layout.\n"
      "Without --on or --off, zoom toggles the block's zoom state.\n\n"
      "BLOCK may be given as an argument or with --block. Without BLOCK, Jov uses\n"
      "JOV_BLOCK when it identifies a live block, and otherwise the focused block of\n"
      "the default window.\n\n"
      "Examples:\n"
      "  {0}\n"
      "  {0} --off\n"
      "  {0} -b logs --on",
      invocation);
}

std::string moveLongHelp(std::string_view invocation) {
  return fmt::format(
      "Move a block next to an anchor block.\n\n"
      "DIRECTION is one of right, left, above, or below, and selects BLOCK's new\n"
      "position relative to ANCHOR. The two blocks may be in different windows, but\n"
      "both must be visible and belong to the same session.\n\n"
      "Without BLOCK, Jov uses JOV_BLOCK when it identifies a visible block, and\n"
      "otherwise the focused block of the default window.\n\n"
      "--ratio sets the percentage of the resulting split assigned to BLOCK, which\n"
      "must be between 1 and 99.\n\n"
      "A block whose label is also a direction word must be named by its full ID or\n"
      "a hexadecimal ID suffix.\n\n"
      "Examples:\n"
      "  {0} right editor\n"
      "  {0} logs below editor --ratio 30\n"
      "  {0} -s work 3f2a1c left 9b7e04",
      invocation);
}

std::string swapLongHelp(std::string_view invocation) {
  return fmt::format(
      "Swap the layout positions of two visible blocks.\n\n"
      "The blocks may be in different windows, but must belong to the same session.\n"
      "Both arguments are resolved before the layout changes, and the surrounding\n"
      "layout is unchanged.\n\n"
      "Examples:\n"
      "  {0} editor logs\n"
      "  {0} 3f2a1c 9b7e04",
      invocation);
}

std::string blockFocusLongHelp() {
  return "Focus a block by ID, label, or ID suffix.\n\n"
         "Without BLOCK, Jov focuses the block that JOV_BLOCK names when there is one,\n"
         "and otherwise the current block of the default window.";
}

}  // namespace internal::cli
