// Prompts: jov.ui.input and jov.ui.pick ask a person through a Prompter and
// suspend the calling action body until the answer; Check decides whether a
// client's reply fits a prompt.
//
//   script::NewContext(ctx, script::WithLibrary(ui::NewLibrary(prompter)), ...);
//   -- in an action body:
//   local name, reason, msg = jov.ui.input{ title = "Name" }
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/script/lualib/lualib.h"
#include "internal/script/ui/prompt.h"

namespace internal::script::ui {

// The library; prompter may be null (every prompt is then unsupported).
std::shared_ptr<lualib::Library> NewLibrary(std::shared_ptr<Prompter> prompter);

}  // namespace internal::script::ui
