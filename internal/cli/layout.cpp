#include "internal/cli/layout.h"

#include "internal/cli/app.h"

namespace internal::cli {

namespace {

std::unique_ptr<command::Command> layoutPending(std::string use, std::string short_text, std::string long_text) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::move(long_text);
  cmd->Options().sorted = false;
  cmd->run = [](command::Command& self, const command::Args&) { return commandUnavailable(self); };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> newFocusCommand(App&) {
  auto cmd = layoutPending("focus TARGET|DIRECTION", "Focus a block or window", "");
  cmd->group = "layout";
  return cmd;
}
std::unique_ptr<command::Command> newWindowFocusCommand(App&) {
  return layoutPending("focus [WINDOW|next|prev]", "Focus a window", "");
}
std::unique_ptr<command::Command> newBlockFocusCommand(App&) {
  return layoutPending("focus [BLOCK]", "Focus a block", blockFocusLongHelp());
}
std::unique_ptr<command::Command> newZoomCommandWithDescription(App&, std::string longHelp) {
  return layoutPending("zoom [BLOCK]", "Zoom a block to fill its window", std::move(longHelp));
}
std::unique_ptr<command::Command> newMoveCommandWithDescription(App&, std::string longHelp) {
  return layoutPending("move [BLOCK] DIRECTION ANCHOR", "Move a block next to another", std::move(longHelp));
}
std::unique_ptr<command::Command> newSwapCommandWithDescription(App&, std::string longHelp) {
  return layoutPending("swap BLOCK OTHER", "Swap two blocks", std::move(longHelp));
}

}  // namespace internal::cli
