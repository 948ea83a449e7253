// Recognising what a process runs from its program name and arguments:
// shells, multi-call programs and the script behind an interpreter.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace internal::procinfo {

// ProgramName is the last path element, lower-cased, without a final ".exe".
std::string ProgramName(std::string_view path);
// The interpreter a program path names ("python" for python3.12), or empty.
std::string InterpreterName(std::string_view path);
// ProgramFile is the file a process really runs: the executable, or the
// script an interpreter runs; nullopt when none can be told.
std::optional<std::string> ProgramFile(std::string_view exe, std::span<const std::string> args);
bool IsShell(std::string_view name);
// AppletName is the program that a multi-call program (busybox) runs.
std::string AppletName(std::string_view name, std::span<const std::string> args);
bool IsShellProcess(std::string_view path, std::span<const std::string> args);
// LaunchScriptIndex is the index of the script an interpreter in args[0]
// runs, or 0.
size_t LaunchScriptIndex(std::span<const std::string> args);
// ScriptArg picks the script among the arguments after an interpreter (at
// most the first n, and never more than 8), or empty.
std::string ScriptArg(std::span<const std::string> args, size_t n);

}  // namespace internal::procinfo
