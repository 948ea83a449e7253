// Loading block plug-ins while the server is assembled: the programs found
// in the plug-in directories and any named explicitly are started at once
// under one time limit, each is asked for its block creators, and their
// creators are merged into one map that the server puts before its
// built-in creators.
//
//   JOV_ASSIGN_OR_RETURN(blockplugin::Set set, blockplugin::Load(ctx, logger, {.Dirs = blockplugin::DefaultDirs()}));
//   for (auto& [name, creator] : set.Creators()) ...;
//   ...
//   base::Error err = set.Close();  // at shutdown
//
// Precedence of a creator name: configured plug-ins (a clash among them
// fails the load), then discovered plug-ins by index (the lower index keeps
// the name, the other plug-in loses only that creator).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "sdk/block/block.h"
#include "sdk/blockexec/blockexec.h"
#include "sdk/blockremote/client.h"

namespace internal::blockplugin {

namespace blockexec = ::sdk::blockexec;
namespace blockremote = ::sdk::blockremote;

using CreatorMap = std::map<std::string, std::shared_ptr<::sdk::block::Creator>>;

struct Plugin {
  // The program; a bare name is looked up on PATH.
  std::string Path;
  std::vector<std::string> Args;
  // Files or directories whose changes reload the plug-in.
  std::vector<std::string> ReloadDirs;

  // ReloadDirs, else the inferred paths; empty entries skipped, made
  // absolute ("resolving reload path %q: %w"), without duplicates, sorted.
  // None: reload is off.
  base::Result<std::vector<std::string>> reloadPaths() const;
  // A path with a directory part watches the program file itself; "go"
  // with "run" watches what it builds; any other bare name, nothing.
  std::vector<std::string> inferredReloadPaths() const;
};

struct Config {
  // Where plug-in programs are looked for.
  std::vector<std::string> Dirs;
  // Named explicitly: a failure of one of them fails the load.
  std::vector<Plugin> Plugins;
  bool Reload = false;
  // When not empty, every creator describes this host.
  std::string HostID;
};

// "jov/blocks" under XDG_DATA_HOME (default ~/.local/share), then under each
// XDG_DATA_DIRS entry (default /usr/local/share:/usr/share).
std::vector<std::string> DefaultDirs();

// What Load started. A handle: copies share one set; a default-constructed
// one is the missing set (no creators, nothing failed, Close does nothing).
class Set {
 public:
  Set() = default;
  // The merged creators; written only during Load.
  const CreatorMap& Creators() const;
  // The discovered plug-ins that failed to start or bind, in index order.
  std::vector<Plugin> Failed() const;
  // Stops everything Load started: replacement processes, then the nested
  // processes of the first ones, then the first ones, each step stopping
  // every plug-in at the same time; a second call does nothing.
  base::Error Close() const;

  struct state;

 private:
  friend base::Result<Set> Load(const base::Context&, const base::Logger&, Config);
  explicit Set(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Loads every plug-in. ctx also lives on in the reload watchers.
base::Result<Set> Load(const base::Context& ctx, const base::Logger& logger, Config cfg);

// A process that a plug-in's record names in place of the program that was
// started (a build-and-run command reporting the server it runs). Held by a
// pidfd, so a signal can only reach that process, never one that reused
// its ID.
class nestedProcess {
 public:
  virtual ~nestedProcess() = default;
  virtual int PID() const = 0;
  // Whether it has exited.
  virtual bool Exited() const = 0;
  // A process that has already finished counts as signalled; any other
  // failure is "signaling process %d: %w".
  virtual base::Error Signal(int sig) = 0;
  // Nil once it has exited; "timed out after %s" past the limit.
  virtual base::Error WaitGone(std::chrono::nanoseconds limit) = 0;
};

// The nested process of proc's record: none when the record names the
// command itself (or no pid). A pid that is not a descendant of the started
// command is refused with an error, and nothing will ever signal it.
base::Result<std::shared_ptr<nestedProcess>> adoptNestedProcess(const blockexec::Process& proc);
// The warning for a refused one, with the record's pid and the error.
inline constexpr std::string_view kNestedRefusedWarning =
    "block plugin reported a process that is not its own, so Jov will not stop it";

// The interrupt, up to 2 s, the kill, up to 1 s more; "nested block plugin
// process %d did not exit: %w" if it is still there. Nothing for none or
// for one that has already exited.
base::Error closeNestedAdvertisedProcess(nestedProcess* nested);

// One plug-in that started and bound.
class loadedPlugin {
 public:
  std::shared_ptr<blockexec::Process> currentProcess() const {
    std::lock_guard lock(mu);
    return proc;
  }
  std::shared_ptr<blockremote::bc::ControlClient> currentControl() const {
    std::lock_guard lock(mu);
    return control;
  }

  // At shutdown, with reload: stops a replacement process and its control;
  // the first process is left to the process set. Closes the remote client
  // first, so no reload can bring another process in afterwards.
  base::Error closeReloaded();

  // Guards proc, nested and control; a reload holds it for its whole run.
  mutable std::mutex mu;
  std::shared_ptr<blockexec::Process> proc;
  // The nested process of proc's record, if any.
  std::shared_ptr<nestedProcess> nested;
  std::shared_ptr<blockexec::Process> initialProc;
  std::shared_ptr<nestedProcess> initialNested;
  // Why the first process's reported pid is not stopped, or nil.
  base::Error nestedRefused;
  std::shared_ptr<blockremote::bc::ControlClient> control;
  // Survives reloads.
  std::shared_ptr<blockremote::Client> remote;
  CreatorMap creators;
  std::vector<base::Error> problems;
};

// The nested-process stop, then Close of the process, errors joined.
base::Error closeProcess(const std::shared_ptr<blockexec::Process>& process, nestedProcess* nested);

namespace detail {
// The start window and the bind limit (60 s each); for tests.
void SetStartTimeout(std::chrono::nanoseconds d);
void SetBindTimeout(std::chrono::nanoseconds d);
// Whether pid descends from ancestor, by the parents in /proc.
bool IsDescendant(int pid, int ancestor);
}  // namespace detail

}  // namespace internal::blockplugin
