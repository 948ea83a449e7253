// The report relay: a hook that an agent runs (usually through a shell)
// writes a program resume report on the agent's behalf, straight into the
// agent's terminal, since the hook's own output goes to the agent.
//
//   auto sys = relay::Host();
//   auto owner = sys.FindOwner({"claude"});
//   if (owner) sys.Send(owner->TTY, *programresume::Sequence(token, owner->PID, base::Now(), false, owner->Args, cwd));
//
// On Linux the terminal is the program's controlling terminal, found by its
// device number in /proc/PID/stat and opened from /dev/pts; the relay writes
// only to a pty replica that this user owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/procinfo/procinfo.h"

namespace internal::programresume::relay {

inline constexpr base::Sentinel ErrNoCaller{"relay: can't find the process that started this one"};
inline constexpr base::Sentinel ErrNoOwner{"relay: no process above this one runs the program"};
inline constexpr base::Sentinel ErrNoTerminal{"relay: the program has no controlling terminal"};
inline constexpr base::Sentinel ErrNoConsole{"relay: no process has that console"};
// The next two have no meaning for a pty and are never returned on Linux;
// they stay so that callers name the same errors on every host.
inline constexpr base::Sentinel ErrConsoleInUse{"relay: this process's console is in use"};
inline constexpr base::Sentinel ErrNoEscapes{"relay: the program's console doesn't handle escape sequences"};

// How far up the process tree the relay looks, for the caller and the owner.
inline constexpr int kSearchDepth = 8;

// A terminal opened for one report.
class TerminalWriter : public base::Writer {
 public:
  // Closes once; later calls do nothing.
  virtual base::Error Close() = 0;
};

struct Caller;
struct Owner;

// The process and terminal operations the relay uses; tests replace them.
struct System {
  std::function<int()> Parent;
  std::function<base::Result<procinfo::Process>(int)> Stat;
  std::function<base::Result<std::string>(int)> Exe;
  std::function<base::Result<std::vector<std::string>>(int)> Args;
  std::function<base::Result<procinfo::JobControl>(int)> JobControl;
  std::function<base::Result<std::unique_ptr<TerminalWriter>>(uint64_t)> OpenTerminal;

  // The first process above this one that is not a shell.
  base::Result<Caller> FindCaller() const;
  // FindCaller, then the caller's Owner.
  base::Result<relay::Owner> FindOwner(std::span<const std::string> programs) const;
  // Writes bytes to the terminal tty (a /proc stat tty_nr).
  base::Error Send(uint64_t tty, std::string_view bytes) const;
};

// The program to report for.
struct Owner {
  int PID = 0;                    // always the caller's
  std::vector<std::string> Args;  // the outermost process of the program
  uint64_t TTY = 0;               // the caller's terminal
};

// The process that ran the hook.
struct Caller {
  int PID = 0;
  std::vector<std::string> Args;  // empty when unreadable
  uint64_t TTY = 0;               // 0 when unknown

  // The caller's parent's command line; nullopt when unreadable or when
  // this Caller was not found through a System.
  std::optional<std::vector<std::string>> ParentArgs() const;
  // programs are names as procinfo::ProgramName gives them.
  base::Result<relay::Owner> Owner(std::span<const std::string> programs) const;

  std::string exe;  // empty when unreadable
  int parent = 0;
  std::shared_ptr<const System> sys;  // null for a Caller made by hand
};

// The host's System: /proc and the pty replicas in /dev/pts.
System Host();

// OpenTerminal of the host: the pty replica with that device number, when it
// is a character device owned by this process's effective uid; else
// ErrNoConsole. devDir is where the replicas live (tests keep "/dev/pts").
base::Result<std::unique_ptr<TerminalWriter>> OpenTerminal(uint64_t tty, const std::string& devDir = "/dev/pts");

}  // namespace internal::programresume::relay
