// Which process is "the command" of a terminal: the program a user would
// name, found below shells and wrappers (sudo, git, cargo, a package
// manager's script runner), and the descriptions of processes that the
// process method and the events give.
//
// On Linux the walk starts at the pty's foreground process group, and only
// members of that group count as children, so a background job is never the
// command. When the foreground cannot be asked, it walks from the
// terminal's own child as on a console without job control.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "blocks/terminal/records.h"
#include "internal/pty/pty.h"

namespace blocks::terminal {

using ::internal::pty::ProcessEntry;

// The name of a process, or none when it cannot be read.
using NameFunc = std::function<std::optional<std::string>(uint32_t pid)>;
using WrapperFunc = std::function<bool(uint32_t pid, std::string_view commandName)>;

struct CommandResult {
  uint32_t pid = 0;
  std::string name;  // empty when the walk ended on a process it did not name
  bool wrapper = false;
  bool operator==(const CommandResult&) const = default;
};

// Lower-cased, and a final ".exe" removed from a name longer than 3 bytes.
std::string CommandName(std::string_view name);
// Whether the process runs a program whose only job is to run another.
bool IsWrapper(uint32_t pid, std::string_view commandName);
// The base name of the process's executable.
std::optional<std::string> ExeName(uint32_t pid);

// The walk over a terminal's processes from child. With a group, only
// entries of that process group count as children and as orphans.
CommandResult CommandInTree(std::span<const ProcessEntry> entries, uint32_t child, bool childIsShell,
                            const NameFunc& name, std::optional<uint32_t> group = std::nullopt,
                            const WrapperFunc& isWrapper = IsWrapper);
int OldestOrphan(std::span<const ProcessEntry> entries, uint32_t child, std::optional<uint32_t> group = std::nullopt);
int FirstInPipeline(std::span<const ProcessEntry> entries, int parent, int chosen,
                    std::optional<uint32_t> group = std::nullopt);

// What the walk needs of a terminal.
struct ForegroundSource {
  std::function<base::Error(std::vector<ProcessEntry>&)> appendEntries;
  std::function<base::Result<int>()> foregroundPID;  // the pty's foreground process
  int childPID = 0;
  bool childIsShell = false;
  // When set, the walk from a live foreground leader reads only the
  // processes it passes: the pty's foreground group, one process of the
  // job, and a process's live children.
  std::function<base::Result<int>()> foregroundGroup;
  std::function<base::Result<ProcessEntry>(int pid)> jobEntry;
  std::function<base::Error(const ProcessEntry& parent, std::vector<ProcessEntry>&)> appendChildren;
};
template <class T>
ForegroundSource ForegroundOf(T& t) {
  ForegroundSource src{[&t](std::vector<ProcessEntry>& e) { return t.AppendProcessEntries(e); },
                       [&t] { return t.ForegroundPID(); }, t.ChildPID(), t.ChildIsShell()};
  // A cgroup lists every member, orphans included, without a scan of the
  // system, so only a session's job walks down from its leader.
  if (auto p = t.Primary(); p && !p->InCgroup()) {
    src.foregroundGroup = [p] { return p->ForegroundGroup(); };
    src.jobEntry = [p](int pid) { return p->JobEntry(pid); };
    src.appendChildren = [p](const ProcessEntry& parent, std::vector<ProcessEntry>& e) {
      return p->AppendChildEntries(parent, e);
    };
  }
  return src;
}

// The terminal's command: the walk from the foreground group's live leader
// (or, once that leader has exited, from the terminal's program through the
// group's members) down through the processes it passes, else the process
// list read once (from a pool) and the walk from the foreground group, else
// from the child.
//
// Walking down from the leader, a member of the group whose parent has
// exited is not found; the scan of the system that would find it costs a
// read of every process on the machine per check.
base::Result<CommandResult> FindCommand(const ForegroundSource& src, const NameFunc& name = ExeName);

// The description of one process, or none when its status cannot be read.
std::optional<ProcessInfo> DescribeProcess(int pid);
using DescribeFunc = std::function<std::optional<ProcessInfo>(int pid)>;
// The processes from pid's parent up to child, nearest first, all described
// or none.
std::optional<std::vector<ProcessInfo>> DescribeAncestors(int pid, int child, const std::optional<ProcessInfo>& childInfo,
                                                          const DescribeFunc& describe = DescribeProcess);

// The first argument as shown: invalid bytes and C0/C1 controls dropped, at
// most 256 bytes, never cut inside a character.
std::string SanitizeArgv0(std::string_view s);
// p (relative to cwd) cleaned, when it leads to the same file as executable.
std::string InvokedPath(const std::string& p, const std::string& executable, const std::string& cwd);
// s (relative to cwd) cleaned, when it is a regular file.
std::string ScriptPath(const std::string& s, const std::string& cwd);

}  // namespace blocks::terminal
