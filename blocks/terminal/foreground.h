// Which process is in a terminal's foreground, followed without polling:
// output, input and the exit of a watched foreground process each ask for a
// check, and one timer coalesces the requests, so a burst of output costs
// one look at the process table 100 ms after it ends and continuous output
// about one a second.
//
// The tracker knows its terminal and its block only through a
// foregroundEnv, so its timing and decisions can be driven with a fake
// clock and a scripted identity reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "blocks/terminal/records.h"

namespace blocks::terminal {

struct foregroundIdentity {
  int pid = 0;  // 0: no foreground known
  std::string name;
  std::string cwd;      // empty when reading it failed
  bool inExec = false;  // only an exec probe sets it; this build has none

  bool operator==(const foregroundIdentity&) const = default;
  // Process IDs are reused, so the name is compared as well.
  bool sameProcess(const foregroundIdentity& o) const { return pid == o.pid && name == o.name; }
};

// An identity as read, and whether it was found by looking through a
// wrapper program.
struct foregroundReading {
  foregroundIdentity id;
  bool wrapper = false;
};

// The due rule: a check runs once no request has come for 100 ms, and at
// least once a second while requests keep coming. When not due, the wait.
std::pair<std::chrono::nanoseconds, bool> foregroundDue(base::Clock::MonoTime now, base::Clock::MonoTime first,
                                                        base::Clock::MonoTime last);

// What the tracker uses of its terminal, of the processes and of its block.
// Every function is called with the tracker's lock released.
struct foregroundEnv {
  base::Clock* clock = nullptr;  // none: the system clock
  std::function<bool()> closed;  // the block has closed
  std::function<int()> childPID;
  std::function<foregroundReading()> readIdentity;
  std::function<bool(int pid)> readInExec;  // none: never in exec
  std::function<bool(int pid, const std::string& name)> unexecedFork;
  // Registers onExit to run once when pid exits.
  std::function<base::Error(int pid, std::function<void()> onExit)> watchProcess;
  std::function<std::optional<ProcessInfo>(int pid)> describe;
  std::function<std::optional<std::vector<ProcessInfo>>(int pid, int child)> ancestors;

  // The block's side; any may be empty.
  std::function<void(const foregroundReading&)> checked;  // every check, before it compares
  std::function<void(const foregroundReading&, int child)> changed;
  std::function<void(int pid)> unchanged;
  std::function<void()> requestProcessChanged;
  std::function<void()> checkpoint;
  std::function<void()> hintPorts;
  std::function<void()> notePortActivity;
};

inline constexpr size_t kMaxWatchedForeground = 64;
inline constexpr int kMaxForkFollowUps = 20;
inline constexpr int kMaxExecFollowUps = 50;

class foregroundTracker : public std::enable_shared_from_this<foregroundTracker> {
 public:
  // startDir: the directory the terminal's program was started in.
  static std::shared_ptr<foregroundTracker> New(foregroundEnv env, std::string startDir);

  // Asks for a check; returns at once.
  void scheduleForegroundCheck();
  // One check, on the timer's task.
  void checkForeground();
  // The process_changed event, built when the action queue sends it.
  ProcessChanged processChangedAction();
  // Forgets what the last check saw unless it was process pid.
  void forgetForeground(int pid);
  // After the block's closed signal: no check is scheduled any more.
  void stopForegroundTimer();

  // The directory a save keeps: the foreground program's own, read now while
  // the terminal's program runs, else (exited, or unreadable, as another
  // user's process is) the last one a check saw; and whether it was read
  // from a process at all, now or by a check.
  std::pair<std::string, bool> lastCwd(bool programRuns);
  void setManual(bool manual);
  uint64_t checksForTest();
  uint64_t generationForTest();
  size_t watchingForTest();

 private:
  explicit foregroundTracker(foregroundEnv env, std::string startDir);
  void foregroundTimerFired();
  void watchForegroundExit(int pid);
  base::Clock& clock() const { return env_.clock ? *env_.clock : base::SystemClock(); }
  bool closed() const { return env_.closed && env_.closed(); }

  foregroundEnv env_;
  std::mutex mu_;
  base::Timer timer_;
  bool hasTimer_ = false;
  bool scheduled_ = false;
  base::Clock::MonoTime first_{};
  base::Clock::MonoTime last_{};
  uint64_t checks_ = 0;
  bool everChecked_ = false;
  foregroundIdentity seen_;
  foregroundIdentity sent_;
  bool sentUnseen_ = false;
  std::string lastCwd_;
  uint64_t generation_ = 0;
  std::set<int> watching_;
  bool manual_ = false;
  int forkFollowUps_ = 0;
  int execFollowUps_ = 0;
};

// Whether pid is a fork that has not yet run its own program: its parent
// has the same name.
bool unexecedFork(int pid, const std::string& name);

}  // namespace blocks::terminal
