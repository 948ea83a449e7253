// The window group: new, ls, inspect, focus, move, rename, close.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "sdk/apitypes/target.h"
#include "sdk/apitypes/view.h"

namespace sdk::apiclient {
class ControlClient;
}  // namespace sdk::apiclient

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newWindowCommand(App& app);
std::unique_ptr<command::Command> newWindowNewCommand(App& app);
std::unique_ptr<command::Command> newWindowListCommand(App& app);
std::unique_ptr<command::Command> newWindowInspectCommand(App& app);
std::unique_ptr<command::Command> newWindowMoveCommand(App& app);
std::unique_ptr<command::Command> newWindowRenameCommand(App& app);
std::unique_ptr<command::Command> newWindowCloseCommand(App& app);

// Closes each distinct window once, in order; a session gone meanwhile is
// skipped, any other failure stops.
base::Error closeWindows(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                         const std::vector<sdk::apitypes::TargetCandidate>& windows);

// The text of window inspect.
std::string formatWindowInspection(const sdk::apitypes::SessionID& session, bool active,
                                   const sdk::apitypes::WindowView& window);
// The raw object of the window at index of a raw session view.
base::Result<std::string> rawWindow(std::string_view rawView, size_t index);

}  // namespace internal::cli
