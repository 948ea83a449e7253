// Commands that change focus and layout inside a session: focus, zoom,
// move and swap, and the narrower window focus and block focus. The block
// group builds its zoom, move and swap from the same constructors with its
// own long help.
//
//   root.Add(newZoomCommandWithDescription(app, zoomLongHelp("jov zoom")));
//   block.Add(newZoomCommandWithDescription(app, zoomLongHelp("jov block zoom")));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/cli/command/command.h"

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newFocusCommand(App& app);
std::unique_ptr<command::Command> newWindowFocusCommand(App& app);
std::unique_ptr<command::Command> newBlockFocusCommand(App& app);
std::unique_ptr<command::Command> newZoomCommandWithDescription(App& app, std::string longHelp);
std::unique_ptr<command::Command> newMoveCommandWithDescription(App& app, std::string longHelp);
std::unique_ptr<command::Command> newSwapCommandWithDescription(App& app, std::string longHelp);

// The long helps; invocation is how the examples call the command, such as
// "jov zoom" or "jov block zoom".
std::string zoomLongHelp(std::string_view invocation);
std::string moveLongHelp(std::string_view invocation);
std::string swapLongHelp(std::string_view invocation);
// The long help of block focus.
std::string blockFocusLongHelp();

}  // namespace internal::cli
