// A restored terminal's saved program on its way back: the plan the
// restore makes of the saved entry, the command the terminal's shell starts
// it with, and the watcher that tells when the shell never started it.
//
//   auto plan = resume.Plan(ctx, {.saved = state.Resume, .stateDir = dir, ...});   // none: the plain shell
//   auto start = resumeCommand(inputs, shell, {}, login, env, *plan);               // none: the plain shell
//
// Every refusal is one info line "terminal: not resuming saved program,
// starting a shell" with the program and a reason word, and leaves the
// terminal starting its plain shell.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/log.h"
#include "base/time.h"
#include "blocks/terminal/internal/term/colors.h"
#include "internal/shell/resume.h"

namespace internal::programresume::resumerules {
class Current;
}

namespace blocks::terminal {

// What a restore decided to run again.
struct ResumePlan {
  std::vector<std::string> command;  // the verdict's command, program first
  std::vector<std::string> env;      // "NAME=value", the verdict's
  std::string dir;                   // where to start it; empty: the shell's own
  std::string name;                  // the program's name for logs
  std::string rule;                  // the rule that trusts it
  bool detected = false;             // the saved program was detected, not reported
  std::string markDir;               // the state directory's resume-tried
  std::string id;                    // the block's ID without "block:"
  std::string key;                   // the saved entry's mark key
};

// The program a terminal starts through its shell.
struct resumedProgram {
  std::vector<std::string> command;
  std::string dir;
  std::string name;
  std::optional<::internal::shell::ResumeJob> job;
  // Tells the resumed program's command line among the terminal's
  // processes; none: the command itself.
  std::function<bool(const std::vector<std::string>&)> match;
};

// The shell's command and the program it starts.
struct resumeStart {
  base::Cmd cmd;
  resumedProgram program;
};

// The launchers a resume goes through: internal/shell's, unless a test
// puts others in.
struct ResumeLaunchers {
  std::function<base::Result<::internal::shell::ResumeJob>(
      const std::string& jobsDir, const std::string& shell, const std::vector<std::string>& shellArgs,
      const std::vector<std::string>& command, const std::vector<std::string>& vars, bool login,
      const std::vector<std::string>& env)>
      newJob;
  std::function<::internal::shell::ResumeLaunch(const std::string& shell, const std::vector<std::string>& command,
                                                const std::vector<std::string>& vars, bool login,
                                                const std::vector<std::string>& env)>
      command;
};

// What resumeCommand needs of the creator.
struct resumeCommandInputs {
  std::string stateDir;
  base::Logger logger;
  std::shared_ptr<::internal::programresume::resumerules::Current> rules;  // none: no live rule set
  ResumeLaunchers launchers;
};

// The shell's command that runs plan's program once, having written the
// tried mark; none after a logged refusal. env is the environment the shell
// gets.
std::optional<resumeStart> resumeCommand(const resumeCommandInputs& in, const std::string& shell,
                                         const std::vector<std::string>& shellArgs, bool login,
                                         const std::vector<std::string>& env, const ResumePlan& plan);

// The state directory's resume-jobs, made 0700 when missing.
std::string resumeJobDir(const std::string& stateDir);
// Removes the "resume-job-*" directories of dir 60 seconds old or older,
// never following a link; the first failure.
base::Error sweepResumeJobs(const std::string& dir, base::Time now);
// The sweeps of old tried marks and old job directories, each at most once
// per process for a directory; failures are warnings.
void sweepResumeMarksOnce(const std::string& markDir, const base::Logger& logger);
void sweepResumeJobsOnce(const std::string& jobsDir, const base::Logger& logger);

// None when dir exists and is a directory; else the stat error or "not a
// directory".
base::Error checkWorkDir(const std::string& dir);

// The variable names of "NAME=value" entries, joined by ",".
std::string envNames(const std::vector<std::string>& env);

// Watches a terminal whose shell starts a saved program from a job
// directory, from the terminal's creation until the directory goes (the
// program started), the shell waits at its prompt with the directory still
// there, or the shell exits; the last two log that the program did not
// start.
class resumeJobWatcher {
 public:
  resumeJobWatcher(::internal::shell::ResumeJob job, std::string name, base::Logger logger);

  // Every foreground check: the foreground's pid (0: unknown) and name, and
  // the terminal's input mode.
  void foregroundChecked(const std::function<base::Result<internal::term::InputMode>()>& inputMode, int pid,
                         const std::string& name, const std::string& cwd, bool inExec);
  // The terminal's shell exited.
  void shellExited();
  // Removes the job's directory, warning when that fails.
  void removeTempDir();
  bool watching() const { return watching_.load(); }
  const ::internal::shell::ResumeJob& job() const { return job_; }

 private:
  void logNotStarted();

  ::internal::shell::ResumeJob job_;
  std::string name_;
  base::Logger logger_;
  std::atomic<bool> watching_{true};
  std::mutex mu_;
};

// The hint logged when a shell of this kind did not start the program.
std::string_view resumeNotStartedHint(std::string_view kind);

}  // namespace blocks::terminal
