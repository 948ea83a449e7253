// Shell completion: the hidden request commands and the scripts that call them.
//
// A shell script runs `PROGRAM __complete WORD... CURRENT` with the words
// typed after the program name, the last one being the word under the cursor
// (possibly empty). The answer is one candidate per line, its value and
// optionally a tab and a description, then a line ":N" with the Directive
// bits. "__completeNoDesc" answers without descriptions.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/cli/command/command.h"

namespace internal::cli::command {

inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";

// Adds the two request commands, hidden, to root.
void AddCompletionRequestCommands(Command& root);

// The candidates for words (the last one being completed) under root.
Completion Complete(Command& root, const Args& words);
// The request's answer as the scripts read it.
std::string FormatCompletion(const Completion& c, bool descriptions);

// Scripts for the whole tree under root, named after root's name.
std::string BashScript(const Command& root);
std::string ZshScript(const Command& root);
std::string FishScript(const Command& root);
std::string PowerShellScript(const Command& root);

}  // namespace internal::cli::command
