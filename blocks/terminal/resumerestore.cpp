// Restoring a terminal's saved program: the plan with its refusals, the
// shell command that starts it once, the sweeps of old marks and job
// directories, and the watcher of a job the shell may never start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "blocks/terminal/internal/resumemark/resumemark.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/resumeplan.h"
#include "internal/procinfo/recognise.h"
#include "sdk/block/block.h"

namespace blocks::terminal {

namespace resumemark = internal::resumemark;
namespace savedstate = internal::savedstate;
namespace shell = ::internal::shell;

namespace {

// The refusals of planResume and resumeCommand share this message and differ in their reason
// field. The tests match the text word for word.
constexpr std::string_view kRefused = "terminal: not resuming saved program, starting a shell";
// The sweep touches only names with this prefix, so "other-old" in the same directory stays
// however old it is.
constexpr std::string_view kJobPrefix = "resume-job-";
// The limit is inclusive: a directory last modified exactly 60 seconds ago goes, one of 59 seconds
// stays.
constexpr base::Duration kJobMaxAge = std::chrono::seconds(60);

// Directories swept by this process, each at most once.
struct sweptDirs {
  std::mutex mu;
  // Paths are compared as text, so two spellings of one directory count as two.
  std::set<std::string> dirs;
  // Whether dir is new to the set; it is in the set afterwards.
  bool first(const std::string& dir) {
    std::lock_guard lock(mu);
    // insert reports true once per string, and the lock keeps that so when two restores ask at the
    // same time.
    return dirs.insert(dir).second;
  }
};

sweptDirs& sweptMarks() {
  // Never deleted, so a thread still restoring while the process exits cannot meet a destroyed
  // set.
  static sweptDirs* s = new sweptDirs;
  return *s;
}

sweptDirs& sweptJobs() {
  static sweptDirs* s = new sweptDirs;
  return *s;
}

// An empty result means the context carries no identity; planResume then refuses a saved entry
// with cannot_mark_try. "block:x1" gives "x1".
std::string blockIDText(const base::Context& ctx) {
  auto [identity, ok] = sdk::block::IdentityFromContext(ctx);
  if (!ok) return {};
  std::string id = identity.BlockID.String();
  if (id.starts_with("block:")) id.erase(0, 6);
  return id;
}

}  // namespace

// stat follows links, so a link to a directory passes. The result is an error, so
// !checkWorkDir(dir) reads as "dir can be used".
base::Error checkWorkDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::MakePathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::New("not a directory");
  return {};
}

std::string envNames(const std::vector<std::string>& env) {
  std::string out;
  for (const std::string& e : env) {
    if (!out.empty()) out += ',';
    // An entry without "=" is taken whole, since find gives npos. Values stay out of the log:
    // {"TOOL_HOME=/t", "B=2"} becomes "TOOL_HOME,B".
    out += e.substr(0, e.find('='));
  }
  return out;
}

// ---- Sweeps ----

std::string resumeJobDir(const std::string& stateDir) {
  const std::string dir = stateDir + "/resume-jobs";
  (void)base::MkdirAll(dir, 0700);
  return dir;
}

base::Error sweepResumeJobs(const std::string& dir, base::Time now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::MakePathError("open", dir, errno);
  }
  // Names are gathered first and removed after closedir, so this loop never changes the directory
  // readdir is walking.
  std::vector<std::string> old;
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (!name.starts_with(kJobPrefix)) continue;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link named like a job fails S_ISDIR and
    // is skipped, as is an entry that vanished since readdir.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (now.Sub(base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) >= kJobMaxAge) old.push_back(name);
  }
  ::closedir(d);
  base::Error first;
  // RemoveTree opens every level with O_NOFOLLOW and unlinks through the
  // descriptors, so a link put in place of a job directory is removed
  // itself, never followed.
  for (const std::string& name : old) {
    // A failure does not stop the remaining removals.
    if (base::Error err = base::RemoveTree(dir + "/" + name); err && !first) first = err;
  }
  return first;
}

void sweepResumeMarksOnce(const std::string& markDir, const base::Logger& logger) {
  // The directory enters the set before the sweep runs, so a failed sweep is not repeated by this
  // process.
  if (!sweptMarks().first(markDir)) return;
  if (base::Error err = resumemark::Sweep(markDir, base::Now())) {
    logger.Warn("terminal: removing old program resume marks", {"dir", markDir}, base::Err(err));
  }
}

void sweepResumeJobsOnce(const std::string& jobsDir, const base::Logger& logger) {
  if (!sweptJobs().first(jobsDir)) return;
  if (base::Error err = sweepResumeJobs(jobsDir, base::Now())) {
    logger.Warn("terminal: removing old program resume job directories", {"dir", jobsDir}, base::Err(err));
  }
}

// ---- The plan ----

std::shared_ptr<const ResumePlan> planResume(ProgramResume& resume, const base::Context& ctx,
                                             const ResumePlanInputs& in) {
  const base::Logger& logger = in.logger;
  std::string id, markDir;
  // The ID is looked up only with a state directory, so either one missing leaves id empty, and
  // that one test stands for "cannot be marked" below.
  if (!in.stateDir.empty()) {
    id = blockIDText(ctx);
    if (!id.empty()) {
      markDir = in.stateDir + "/resume-tried";
      // Sweeping comes ahead of the refusals, so leftovers go even when nothing is resumed.
      sweepResumeMarksOnce(markDir, logger);
      sweepResumeJobsOnce(in.stateDir + "/resume-jobs", logger);
    }
  }
  if (!in.saved) {
    // A program saved later is then tried again, whatever its entry.
    if (!id.empty()) (void)resumemark::Remove(markDir, id);
    return nullptr;
  }
  const savedstate::Resume& saved = *in.saved;
  const std::string name = resumestore::LogName(saved.Command.empty() ? "" : saved.Command.front());
  auto refuse = [&](std::string_view reason) -> std::shared_ptr<const ResumePlan> {
    logger.Info(kRefused, {"program", name}, {"reason", reason});
    return nullptr;
  };

  // A missing savesSessions counts as sessions not being saved.
  if (!in.savesSessions || !resume.Enabled(in.savesSessions())) return refuse("program_resume_off");
  if (id.empty()) return refuse("cannot_mark_try");
  auto key = resumemark::Key(saved);
  if (!key) return refuse("cannot_mark_try");
  auto [marked, markErr] = resumemark::Marked(markDir, id, *key);
  // A read error is only warned about; marked alone decides the refusal.
  if (markErr) logger.Warn("terminal: reading program resume mark", {"dir", markDir}, base::Err(markErr));
  if (marked) return refuse("already_tried");

  const std::shared_ptr<resumerules::Current> current = resume.Rules();
  // One load serves the checks below, so a Store in between cannot mix two rule sets.
  const std::shared_ptr<const resumerules::Set> set = current ? current->Load() : nullptr;
  // No mark is written here, so a later restore with complete rules can still try the entry.
  if (set && set->Incomplete()) return refuse("settings_incomplete");

  std::string dir;
  // With a saved.Dir that is gone, DirSource "report" refuses with dir_gone, while another source
  // such as "process" falls back to in.home. An empty saved.Dir also takes in.home.
  if (!saved.Dir.empty() && !checkWorkDir(saved.Dir)) {
    dir = saved.Dir;
  } else if (!saved.Dir.empty() && saved.DirSource == "report") {
    return refuse("dir_gone");
  } else {
    dir = in.home;
  }
  // An empty Source is handled as a reported program.
  if (!saved.Source.empty() && saved.Source != "detected") return refuse("unknown_source");
  const bool detected = saved.Source == "detected";

  const resumerules::Set& rules = resumerules::Of(set);
  // The rules judge the directory the program will start in, which may be home instead of
  // saved.Dir.
  const resumerules::Verdict v = detected ? rules.CheckSavedDetected(saved.Command, dir, saved.Env)
                                          : rules.CheckSaved(saved.Command, dir, saved.Env);
  if (!v.Trusted) {
    logger.Info(kRefused, {"program", name}, {"reason", "not_trusted"}, {"trust_reason", v.Reason},
                {"rule", v.Rule});
    return nullptr;
  }
  auto plan = std::make_shared<ResumePlan>();
  // Command and variables are taken from the verdict, not from the saved entry, so what runs is
  // what the rules answered with.
  plan->command = v.Command;
  plan->env = v.Env;
  plan->dir = dir;
  plan->name = name;
  plan->rule = v.Rule;
  plan->detected = detected;
  plan->markDir = markDir;
  plan->id = id;
  plan->key = *key;
  // The verdict above can accept a path by its text although a link in it leads elsewhere; that is
  // caught here as files_differ.
  base::Error files = detected ? rules.CheckFilesDetected(v.Rule, plan->command, dir)
                               : rules.CheckFiles(v.Rule, plan->command, dir);
  if (files) {
    logger.Info(kRefused, {"program", name}, {"reason", "not_trusted"}, {"trust_reason", "files_differ"},
                {"rule", v.Rule});
    return nullptr;
  }
  return plan;
}

std::shared_ptr<const ResumePlan> ProgramResume::Plan(const base::Context& ctx, const ResumePlanInputs& in) {
  return planResume(*this, ctx, in);
}

// ---- The command ----

std::optional<resumeStart> resumeCommand(const resumeCommandInputs& in, const std::string& shellPath,
                                         const std::vector<std::string>& shellArgs, bool login,
                                         const std::vector<std::string>& env, const ResumePlan& plan) {
  const base::Logger& logger = in.logger;
  const std::string shellName = base::Base(shellPath);
  auto newJob = in.launchers.newJob ? in.launchers.newJob : shell::NewResumeJob;
  auto launch = in.launchers.command ? in.launchers.command : shell::ResumeCommand;

  std::optional<shell::ResumeJob> job;
  base::Cmd cmd;
  std::string kind;
  // Plans come only from creators with a state directory; without one the
  // job would land in the root directory.
  auto made = in.stateDir.empty()
                  ? base::Result<shell::ResumeJob>(base::Unexpected(base::New("no state directory")))
                  : newJob(resumeJobDir(in.stateDir), shellPath, shellArgs, plan.command, plan.env, login, env);
  if (made) {
    job = std::move(*made);
    cmd = std::move(job->Cmd);  // the watcher needs the rest
    kind = job->Kind;
  } else if (!base::Is(made.error(), shell::ErrJobUnsupported)) {
    // Only ErrJobUnsupported leads on to the plain launcher. Another job failure ends the resume
    // here.
    logger.Info(kRefused, {"program", plan.name}, {"reason", "job_files_failed"}, {"shell", shellName},
                base::Err(made.error()));
    return std::nullopt;
  } else {
    shell::ResumeLaunch l = launch(shellPath, plan.command, plan.env, login, env);
    if (!l.ok) {
      // The program never starts without the variables its rule keeps.
      if (!plan.env.empty() && launch(shellPath, plan.command, {}, login, env).ok) {
        logger.Info(kRefused, {"program", plan.name}, {"reason", "env_unsupported"}, {"shell", shellName},
                    {"env", envNames(plan.env)});
      } else {
        logger.Info(kRefused, {"program", plan.name}, {"reason", "shell_unsupported"}, {"shell", shellName});
      }
      return std::nullopt;
    }
    cmd = std::move(l.Cmd);
    kind = std::move(l.Kind);
  }

  // Marked before the shell is handed the command, so a server that dies
  // while the program starts does not start it again for this entry.
  if (base::Error err = resumemark::Mark(plan.markDir, plan.id, plan.key)) {
    // The job was made before the mark, so its directory has to go again when the mark fails.
    if (job) {
      if (base::Error rm = job->RemoveTempDir()) {
        logger.Warn("terminal: removing program resume job directory", {"dir", job->TempDir}, base::Err(rm));
      }
    }
    logger.Info(kRefused, {"program", plan.name}, {"reason", "cannot_mark_try"}, base::Err(err));
    return std::nullopt;
  }
  const std::string names = envNames(plan.env);
  logger.Info("terminal: resuming saved program", {"program", plan.name}, {"rule", plan.rule}, {"shell", shellName},
              {"shell_kind", kind}, {"job", job.has_value()},
              plan.env.empty() ? base::Field() : base::Field("env", names));

  resumeStart out;
  out.cmd = std::move(cmd);
  out.program.command = plan.command;
  out.program.dir = plan.dir;
  out.program.name = plan.name;
  out.program.job = std::move(job);
  // A job is followed through its directory, so match is set only without one. The lambda owns its
  // copies because it can outlive plan, and it loads the rules on each call so that a changed rule
  // set counts at once.
  if (!out.program.job && plan.detected && in.rules) {
    out.program.match = [rules = in.rules, command = plan.command, dir = plan.dir](const std::vector<std::string>& line) {
      const resumerules::Verdict v = resumerules::Of(rules->Load()).Detect(line, dir);
      return v.Trusted && v.Command == command;
    };
  }
  return out;
}

// ---- The job watcher ----

std::string_view resumeNotStartedHint(std::string_view kind) {
  if (kind == "bash") return "a Ctrl-C may have stopped the startup files, or one of them exited or replaced bash";
  if (kind == "zsh") return "the system zshenv may set ZDOTDIR or turn off rcs, or zsh exited during startup";
  if (kind == "fish") return "config.fish may exec another program, or fish exited during startup";
  if (kind == "nu") {
    return "a startup file may have exited or replaced nushell, or a Ctrl-C or an error stopped the hooks of the "
           "first prompt";
  }
  return "the shell may have exited during startup";
}

resumeJobWatcher::resumeJobWatcher(shell::ResumeJob job, std::string name, base::Logger logger)
    : job_(std::move(job)), name_(std::move(name)), logger_(std::move(logger)) {}

namespace {

// Whether the job's directory is still there; a directory that cannot be
// looked at counts as there.
bool jobDirExists(const std::string& dir) {
  // An empty path counts as gone, so a watcher without a directory ends at its first check with no
  // warning.
  if (dir.empty()) return false;
  struct stat st{};
  // Only ENOENT means gone. A permission error, for example, keeps the watcher waiting instead of
  // reporting a start.
  return ::lstat(dir.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void resumeJobWatcher::foregroundChecked(const std::function<base::Result<internal::term::InputMode>()>& inputMode,
                                         int pid, const std::string& name, const std::string&, bool) {
  // The first test spares finished watchers the lock. It is repeated under mu_ because shellExited
  // may decide in between.
  if (!watching_.load()) return;
  std::lock_guard lock(mu_);
  if (!watching_.load()) return;
  if (!jobDirExists(job_.TempDir)) {
    watching_.store(false);  // the launcher took it: the program started
    return;
  }
  // While another program is in the foreground, or none is known, the input mode says nothing
  // about the shell's prompt, so the watch goes on.
  if (pid == 0 || !::internal::procinfo::IsShell(name) || !inputMode) return;
  auto mode = inputMode();
  // Line input off with the directory still there: the shell's line editor
  // waits at a prompt the launcher never reached.
  if (!mode || mode->Canonical) return;
  watching_.store(false);
  removeTempDir();
  logNotStarted();
}

void resumeJobWatcher::shellExited() {
  bool notStarted = false;
  {
    std::lock_guard lock(mu_);
    const bool was = watching_.exchange(false);
    // The look must come before removeTempDir, which would make the directory seem taken. The
    // exchange lets only the call that ends the watch report it.
    notStarted = was && jobDirExists(job_.TempDir);
    removeTempDir();
  }
  if (notStarted) logNotStarted();
}

// Takes no lock itself: foregroundChecked and shellExited call it holding mu_, which one thread
// cannot lock twice.
void resumeJobWatcher::removeTempDir() {
  if (job_.TempDir.empty()) return;
  if (base::Error err = job_.RemoveTempDir()) {
    logger_.Warn("terminal: removing program resume job directory", {"dir", job_.TempDir}, base::Err(err));
  }
}

void resumeJobWatcher::logNotStarted() {
  logger_.Warn("terminal: saved program did not start because the shell did not read its startup files",
               {"program", name_}, {"shell", job_.Kind}, {"hint", resumeNotStartedHint(job_.Kind)});
}

}  // namespace blocks::terminal
