// The model that equips coding agents with Jov: an agent (Harness), the two
// kinds of installable items (a skill directory and command hooks), where an
// agent keeps its files for the user's account or one project, and how a
// setup sees the machine.
//
//   auto target = agentharness::UserTarget({});
//   if (target && target->Detected(claude)) install(claude, *target);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/agentharness/resume.h"

namespace internal::agentharness {

// The five enumerations; 0 is none. Their text forms are the names below;
// any other value prints as "<Type>(<n>)".
enum class Kind : int { skill = 1, hook = 2 };
enum class Action : int { install = 1, remove = 2 };
enum class Change : int {
  unchanged = 1,
  created = 2,
  updated = 3,
  replaced = 4,
  removed = 5,
  absent = 6,
  kept = 7,
  conflict = 8,
  skipped = 9,
  failed = 10,
};
enum class State : int { missing = 1, current = 2, outdated = 3, foreign = 4, unreadable = 5, unsupported = 6 };
enum class Scope : int { user = 1, project = 2 };

std::string String(Kind v);
std::string String(Action v);
std::string String(Change v);
std::string String(State v);
std::string String(Scope v);
inline std::string MarshalText(Kind v) { return String(v); }
inline std::string MarshalText(Action v) { return String(v); }
inline std::string MarshalText(Change v) { return String(v); }
inline std::string MarshalText(State v) { return String(v); }
inline std::string MarshalText(Scope v) { return String(v); }
// Exactly one of the listed names; else "unknown <noun> %q".
base::Error UnmarshalText(std::string_view text, Kind& out);
base::Error UnmarshalText(std::string_view text, Action& out);
base::Error UnmarshalText(std::string_view text, Change& out);
base::Error UnmarshalText(std::string_view text, State& out);
base::Error UnmarshalText(std::string_view text, Scope& out);

// A read-only file tree, paths separated by "/". Walk visits the root ("")
// first, then each directory's entries in byte order, a directory before
// its contents.
class FileTree {
 public:
  FileTree() = default;
  // Adds a file and every directory above it.
  void Add(std::string_view path, std::string content);
  bool empty() const { return files_.empty(); }
  base::Result<std::string> ReadFile(std::string_view path) const;
  void Walk(const std::function<void(std::string_view path, bool dir)>& fn) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, bool, std::less<>> dirs_;
};

// An installable item: a Skill or a Hook. Its marker is a text its
// installed form contains, by which Jov knows its own files and entries.
class Item {
 public:
  virtual ~Item() = default;
  virtual agentharness::Kind Kind() const = 0;
  virtual std::string_view ItemMarker() const = 0;
};

struct Skill final : Item {
  std::string Name;  // 1-64 bytes of [a-z0-9]+(-[a-z0-9]+)*
  FileTree Files;    // SKILL.md at the root
  std::string Marker;
  agentharness::Kind Kind() const override { return agentharness::Kind::skill; }
  std::string_view ItemMarker() const override { return Marker; }
  base::Error Validate() const;
};

struct Hook final : Item {
  std::string Event;
  std::string Matcher;
  std::string Command;
  std::optional<std::vector<std::string>> Args;  // absent: shell form; present: exec form
  std::chrono::nanoseconds Timeout{0};           // 0: none
  std::string StatusMessage;
  std::string Marker;
  agentharness::Kind Kind() const override { return agentharness::Kind::hook; }
  std::string_view ItemMarker() const override { return Marker; }
  std::string CommandLine() const;
  base::Error Validate() const;
};

// An item of a kind this package does not know: "unknown item type %T".
base::Error ValidateItem(const Item& item);

// A hook as read back from a hook file.
struct HookEntry {
  std::string Event;
  std::string Matcher;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::chrono::nanoseconds Timeout{0};
  std::string StatusMessage;
  std::string Marker;
  bool Current = false;  // its handler has the type Jov writes
};

struct Edit {
  agentharness::Change Change{};
  bool Shifted = false;  // other hooks moved to new places in the file
};

class HookDocument {
 public:
  virtual ~HookDocument() = default;
  virtual base::Result<std::string> Bytes() const = 0;
  virtual base::Result<Edit> Ensure(const Hook& hook) = 0;
  virtual std::vector<HookEntry> Find(std::string_view event, std::string_view marker) const = 0;
  virtual base::Result<Edit> Remove(std::string_view event, std::string_view marker) = 0;
};

class HookFormat {
 public:
  virtual ~HookFormat() = default;
  virtual base::Result<std::unique_ptr<HookDocument>> Parse(std::string_view content) const = 0;
};

// The JSON hook file format.
std::shared_ptr<const HookFormat> JSONHooks();

struct Override {
  std::string Env;  // a variable that moves the base directory
  std::string Rel;
};

struct Target;

struct Path {
  agentharness::Scope Scope{};
  std::string Base;  // relative to the scope's root, such as ".claude"
  std::string Rel;   // below Base; may be empty
  std::vector<Override> Overrides;  // user scope only; the first set one wins

  base::Error Validate() const;
  std::string BaseDir(const Target& t) const;
  std::string Resolve(const Target& t) const;
  Path Join(std::initializer_list<std::string_view> elems) const;
};

struct Env {
  std::function<std::optional<std::string>(std::string_view)> Getenv;  // none: the process environment
  std::function<base::Result<std::string>(std::string_view)> LookPath;  // none: a search of PATH
  std::string GOOS;                                                     // empty: this system

  std::string OS() const;
  base::Result<std::string> HomeDir() const;
  std::optional<std::string> getenv(std::string_view name) const;
  base::Result<std::string> lookPath(std::string_view program) const;
};

struct HookSupport {
  std::vector<Path> Files;  // one per scope that has a hook file
  std::map<agentharness::Scope, std::string> SkipReasons;
  std::shared_ptr<const HookFormat> Format;
  std::vector<std::string> Events;
  std::string Approval;
  bool Positional = false;
  bool StatusNames = false;
  bool ExecForm = false;

  bool Supports(std::string_view event) const;
  base::Error Validate() const;
};

struct Harness {
  std::string ID;
  std::string Name;
  std::vector<std::string> Programs;  // as procinfo::ProgramName gives them
  std::vector<Path> Dirs;
  std::vector<Path> SkillDirs;
  std::optional<HookSupport> Hooks;
  std::string InvokeFormat;  // one "%s"
  std::optional<agentharness::Resume> Resume;
  std::vector<std::vector<std::string>> SharedProcesses;

  const std::string& String() const { return Name; }
  std::string Invocation(std::string_view skill) const;
  bool Supports(std::string_view event) const { return Hooks && Hooks->Supports(event); }
  base::Error Validate() const;
  // The agent's arguments in a process's argument list, or nullopt when the
  // process is not the agent.
  std::optional<std::vector<std::string>> agentArgs(std::span<const std::string> argv) const;
  bool IsSharedProcess(std::span<const std::string> argv) const;
};

class Plan;
struct Status;

struct Target {
  agentharness::Scope Scope{};
  std::string Root;  // the home directory, or the project root
  agentharness::Env Env;
  bool Force = false;

  bool Detected(const Harness& h) const;
  // Plans installing or removing items for agents (plan.h); checks
  // everything first and writes nothing.
  base::Result<agentharness::Plan> Plan(Action action, std::span<const Harness> harnesses,
                                        std::span<const std::shared_ptr<const Item>> items) const;
  // One status per agent; never fails, problems show as states.
  std::vector<agentharness::Status> Status(std::span<const Harness> harnesses,
                                           std::span<const std::shared_ptr<const Item>> items) const;
};

base::Result<Target> UserTarget(Env env);
// The nearest directory from dir upwards that holds a ".git"; dir itself
// when none does.
std::string ProjectRoot(std::string_view dir);

}  // namespace internal::agentharness
