// The shell scripts of the resume launchers, compiled in from scripts/.
#pragma once

#include <string_view>

namespace internal::shell::scripts {

extern const std::string_view kBashLauncher;    // scripts/launcher.bash
extern const std::string_view kZshLauncher;     // scripts/launcher.zsh
extern const std::string_view kNuLauncher;      // scripts/launcher.nu
extern const std::string_view kBashFirstPrompt;  // scripts/firstprompt.bash
extern const std::string_view kZshFirstPrompt;   // scripts/firstprompt.zsh

}  // namespace internal::shell::scripts
