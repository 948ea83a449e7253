// Restoring a saved program: the plan and the command on a real temporary
// state directory with rule sets compiled from init.lua lines and fake
// launchers, the job watcher over fake foregrounds, and a real bash that
// never reaches its first prompt's launcher.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/files.h"
#include "base/text/strings.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/internal/resumemark/resumemark.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/testing.h"
#include "internal/programresume/resumerules/fixture_test.h"
#include "sdk/fsx/fsx.h"

namespace blocks::terminal {
namespace {

namespace fs = std::filesystem;
namespace blk = ::sdk::block;
namespace savedstate = internal::savedstate;
namespace resumemark = internal::resumemark;
namespace shell = ::internal::shell;
using RuleLines = resumerules::testing::Lines;

// A well-formed UUID, which the demo rule's {"match":"uuid"} accepts after --session. The refusal
// cases use "not-a-uuid" for the opposite.
constexpr std::string_view kUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// A copy of the message in resumerestore.cpp, which is local to that file; the two have to change
// together or Refusal finds nothing.
constexpr std::string_view kRefused = "terminal: not resuming saved program, starting a shell";

// The record of one log line: its message and fields.
struct logged {
  std::string line;
  bool has(std::string_view text) const { return line.find(text) != std::string::npos; }
};

// Gives each test its own directory tree, rule set and in-memory log. The service and the rule
// holder current_ are shared objects, so a Store in the middle of a test changes the rules the
// service works with. Tests then either go through Plan, call resumeCommand with fake launchers,
// or restore a whole terminal with SetUpCreator.
class RestorePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal. A fresh name also matters to the sweeps, which remember directories for the
    // whole process: no other test has used this one.
    char t[] = "/tmp/jovresumeplan.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    state_ = root_ + "/state";
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    for (const std::string& d : {state_, home_, work_}) fs::create_directories(d);
    service_ = std::make_shared<ProgramResumeService>(current_);
    // Replaces the service's own decision, so the result does not depend on the user running the
    // tests. Resume is on only when sessions are saved and enabled_ is true.
    service_->enabled = [this](bool saves) { return saves && enabled_; };
    current_->Store(Rules());
    // Without timestamps a log line is the same on each run and can be compared as text.
    logger_ = base::Logger(base::LoggerOptions{.sink = sink_, .timestamps = false});
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The three trust rules cover different paths: demo takes a UUID argument, tool takes a path
  // under work_ and keeps one variable, and serve can also be detected. With incomplete set, the
  // same rules come out as a set that is still loading, which planResume refuses.
  std::shared_ptr<const resumerules::Set> Rules(bool incomplete = false) const {
    return RuleLines()
        .Set(1, "resume.defaults", "false")
        .Set(2, "resume.trust.demo", R"({"command":["resume-demo","--session",{"match":"uuid"}]})")
        .Set(3, "resume.trust.tool", R"({"command":["tool",{"match":"under","dir":")" + work_ + R"("}],"env":{"TOOL_HOME":"keep"}})")
        .Set(4, "resume.trust.serve", R"({"command":["srv","serve"],"detect":true})")
        .Compile(incomplete, home_);
  }

  // An entry that planResume accepts as it stands. Source stays empty, so it counts as reported,
  // and Time is fixed so that separate calls give entries with the same mark key.
  savedstate::Resume Demo() const {
    savedstate::Resume e;
    e.Command = {"resume-demo", "--session", std::string(kUUID)};
    e.Dir = work_;
    e.DirSource = "report";
    e.Rule = "demo";
    e.Time = 1700000000;
    return e;
  }

  // Each call makes a new block ID, so a mark left by one case does not refuse the next. A test
  // that needs the same terminal twice has to keep the context. An id that does not parse leaves
  // the new one in place.
  base::Context Ctx(std::string_view id = "") const {
    blk::Identity identity;
    identity.SessionID = sdk::apitypes::NewSessionID();
    identity.BlockID = sdk::apitypes::NewBlockID();
    if (!id.empty()) {
      auto parsed = sdk::apitypes::ParseBlockID(id);
      if (parsed) identity.BlockID = *parsed;
    }
    return blk::WithIdentity(base::Background(), identity);
  }
  static std::string IDOf(const base::Context& ctx) {
    std::string id = blk::IdentityFromContext(ctx).first.BlockID.String();
    // Cuts the prefix as blockIDText does, giving the name under which the mark file is found, but
    // relies on the prefix being there.
    return id.substr(std::string_view("block:").size());
  }

  std::shared_ptr<const ResumePlan> Plan(const base::Context& ctx, std::optional<savedstate::Resume> saved,
                                         bool saves = true) {
    ResumePlanInputs in;
    in.saved = std::move(saved);
    in.stateDir = state_;
    // With saves false the function stays empty, which planResume treats like a server that saves
    // no sessions.
    if (saves) in.savesSessions = [] { return true; };
    in.home = home_;
    in.logger = logger_;
    return service_->Plan(ctx, in);
  }

  // The log lines since the last call.
  std::vector<logged> Lines() {
    // Reading moves seen_ to the end of the log. Tests therefore also call this just to throw away
    // earlier lines before the step they check.
    std::vector<logged> out;
    auto all = sink_->Lines();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back({all[i]});
    seen_ = all.size();
    return out;
  }
  // The one refusal logged since the last look, or what was logged.
  std::string Refusal() {
    // Returns what follows the message, with its leading space, such as " program=rm
    // reason=not_trusted". It goes through Lines, so the log is used up and a second call reports
    // "no refusal: ".
    std::string out;
    for (const auto& l : Lines()) {
      if (l.has(kRefused)) return l.line.substr(l.line.find(kRefused) + kRefused.size());
      out += "[" + l.line + "]";
    }
    return "no refusal: " + out;
  }

  // A creator of this state directory and program resume, whose shells get
  // the test's home.
  void SetUpCreator(Creator& creator) {
    // The state directory is the one the test looks into for marks and jobs.
    creator.StateDir = state_;
    creator.Logger = logger_;
    creator.systemEnvFile = "";
    creator.SavesSessions = [] { return true; };
    creator.Resume = service_;
    // HOME points into the test's tree, so a real bash reads the .bashrc a test wrote there and
    // not the one of the user running it.
    creator.serverEnv = [this] { return ::internal::environ::List{"PATH=/usr/bin:/bin", "HOME=" + home_}; };
    creator.terms = TermCache::New(
        base::SystemClock(),
        [](const base::Context&, const std::string&, const ::internal::environ::List&) {
          return ::internal::terminfo::Decision{.Term = "xterm-256color"};
        },
        [] { return std::pair<std::string, ::internal::environ::List>{}; });
  }

  // The launchers are copied here, so a test has to set launchers_ before it calls this. Left
  // empty, they stand for the real ones.
  resumeCommandInputs CommandInputs() const { return {state_, logger_, current_, launchers_}; }
  std::string MarkDir() const { return state_ + "/resume-tried"; }

  std::string root_, state_, home_, work_;
  // Made before SetUp runs, since SetUp hands it to the service and stores the first rules in it.
  std::shared_ptr<resumerules::Current> current_ = std::make_shared<resumerules::Current>();
  std::shared_ptr<ProgramResumeService> service_;
  bool enabled_ = true;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  size_t seen_ = 0;
  base::Logger logger_;
  ResumeLaunchers launchers_;
};

// The plan is compared with the entry it came from field by field; the directory exists, so there
// is no fallback to home.
TEST_F(RestorePlanTest, ATrustedEntryIsPlannedWithTheVerdictsCommandAndNoMarkYet) {
  const auto ctx = Ctx();
  auto plan = Plan(ctx, Demo());
  ASSERT_TRUE(plan) << Refusal();
  EXPECT_EQ(plan->command, Demo().Command);
  EXPECT_EQ(plan->dir, work_);
  EXPECT_EQ(plan->name, "resume-demo");
  EXPECT_EQ(plan->rule, "demo");
  EXPECT_FALSE(plan->detected);
  EXPECT_EQ(plan->markDir, MarkDir());
  EXPECT_EQ(plan->id, IDOf(ctx));
  EXPECT_EQ(plan->key, *resumemark::Key(Demo()));
  EXPECT_FALSE(fs::exists(MarkDir() + "/" + plan->id)) << "the mark is written with the command, not the plan";
}

// Each case spoils one thing in an entry that would otherwise be planned, so the reason logged
// belongs to that change. The cases follow the order of the checks in planResume.
TEST_F(RestorePlanTest, EachRefusalLogsItsReasonInOrder) {
  struct Case {
    std::string name;
    std::function<void(savedstate::Resume&, const base::Context&)> setup;
    // Compared as a prefix, so fields that follow do not matter.
    std::string want;  // the fields after the message
    bool saves = true;
  };
  const std::string gone = root_ + "/gone";
  std::vector<Case> cases = {
      {"sessions not saved", {}, " program=resume-demo reason=program_resume_off", false},
      {"the server is root", [this](auto&, auto&) { enabled_ = false; }, " program=resume-demo reason=program_resume_off"},
      {"tried with this entry",
       [this](savedstate::Resume& e, const base::Context& ctx) {
         // The mark is written under this context's ID with the key of this very entry; with
         // another key the entry would be planned.
         ASSERT_FALSE(resumemark::Mark(MarkDir(), IDOf(ctx), *resumemark::Key(e)));
       },
       " program=resume-demo reason=already_tried"},
      {"rules still loading", [this](auto&, auto&) { current_->Store(Rules(true)); },
       " program=resume-demo reason=settings_incomplete"},
      {"the reported directory is gone", [gone](savedstate::Resume& e, auto&) { e.Dir = gone; },
       " program=resume-demo reason=dir_gone"},
      {"an unknown source", [](savedstate::Resume& e, auto&) { e.Source = "imported"; },
       " program=resume-demo reason=unknown_source"},
      {"no rule trusts the command", [](savedstate::Resume& e, auto&) { e.Command = {"rm", "-rf", "/"}; },
       " program=rm reason=not_trusted trust_reason=no_rule rule=\"\""},
      {"no rule at all", [this](auto&, auto&) { current_->Store(nullptr); },
       " program=resume-demo reason=not_trusted trust_reason=no_rule rule=\"\""},
      {"an argument the rule does not allow",
       [](savedstate::Resume& e, auto&) { e.Command = {"resume-demo", "--session", "not-a-uuid"}; },
       " program=resume-demo reason=not_trusted trust_reason=no_rule rule=\"\""},
      {"a variable the rule does not keep",
       [this](savedstate::Resume& e, auto&) {
         // The command alone satisfies the tool rule, whose path must lie under work_. Only the
         // variable is wrong, as the rule keeps TOOL_HOME and nothing else, so the refusal names
         // the rule and says flags_differ instead of no_rule.
         e.Command = {"tool", work_ + "/a"};
         e.Env = {"LD_PRELOAD=/tmp/x.so"};
       },
       " program=tool reason=not_trusted trust_reason=flags_differ rule=tool"},
      {"an under path that now links out",
       [this](savedstate::Resume& e, auto&) {
         // By its text work_/out/passwd lies under work_, so the verdict trusts it. CheckFiles
         // then finds that the link leads to /etc, which gives files_differ.
         fs::create_directory_symlink("/etc", work_ + "/out");
         e.Command = {"tool", work_ + "/out/passwd"};
       },
       " program=tool reason=not_trusted trust_reason=files_differ rule=tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases switch resume off or replace the rules, so both are put back before each
    // setup.
    enabled_ = true;
    current_->Store(Rules());
    savedstate::Resume e = Demo();
    const auto ctx = Ctx();
    if (c.setup) c.setup(e, ctx);
    // Drops what the setup may have logged, so that Refusal sees only this plan.
    Lines();
    EXPECT_FALSE(Plan(ctx, e, c.saves));
    const std::string got = Refusal();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // Only already_tried finds a mark; no refusal writes one.
    EXPECT_EQ(fs::exists(MarkDir() + "/" + IDOf(ctx)), c.want.find("already_tried") != std::string::npos);
    std::error_code ec;
    // Removes the link itself and not what it points to. In the other cases there is none, and ec
    // takes the result.
    fs::remove(work_ + "/out", ec);
  }
}

TEST_F(RestorePlanTest, WithoutABlockIDOrStateDirectoryNothingCanBeMarked) {
  Lines();
  // A background context carries no identity, so the ID is empty although the state directory is
  // set.
  EXPECT_FALSE(Plan(base::Background(), Demo()));
  EXPECT_EQ(Refusal(), " program=resume-demo reason=cannot_mark_try");
  // The reverse: the context has an ID, but without a state directory there is no place for the
  // mark. Both ways give the same reason.
  ResumePlanInputs in{.saved = Demo(), .savesSessions = [] { return true; }, .logger = logger_};
  EXPECT_FALSE(service_->Plan(Ctx(), in));
  EXPECT_EQ(Refusal(), " program=resume-demo reason=cannot_mark_try");
}

TEST_F(RestorePlanTest, AMissingDirectoryThatCameFromTheProcessFallsBackToHome) {
  savedstate::Resume e = Demo();
  e.Dir = root_ + "/gone";
  // Only the source differs from the dir_gone case above: "report" refuses a missing directory,
  // "process" lets the program start in home.
  e.DirSource = "process";
  auto plan = Plan(Ctx(), e);
  ASSERT_TRUE(plan) << Refusal();
  EXPECT_EQ(plan->dir, home_);
}

TEST_F(RestorePlanTest, ARestoreWithoutAnEntryRemovesTheMarkSoALaterSaveIsTriedAgain) {
  const auto ctx = Ctx();
  const std::string key = *resumemark::Key(Demo());
  // Stands for an earlier restore that got as far as handing out its command.
  ASSERT_FALSE(resumemark::Mark(MarkDir(), IDOf(ctx), key));
  EXPECT_FALSE(Plan(ctx, Demo()));
  EXPECT_NE(Refusal().find("already_tried"), std::string::npos);
  // A restore with nothing saved clears the mark through the same context, so the very entry
  // refused above is planned again below.
  EXPECT_FALSE(Plan(ctx, std::nullopt));
  EXPECT_TRUE(Lines().empty()) << "no entry is no refusal";
  EXPECT_FALSE(fs::exists(MarkDir() + "/" + IDOf(ctx)));
  EXPECT_TRUE(Plan(ctx, Demo()));
  // An entry that differs only in its time is another entry.
  ASSERT_FALSE(resumemark::Mark(MarkDir(), IDOf(ctx), key));
  savedstate::Resume later = Demo();
  // The time is part of the key. The mark holds the key for 1700000000, and 1700000001 gives
  // another, so the entry counts as untried.
  later.Time++;
  EXPECT_TRUE(Plan(ctx, later));
}

TEST_F(RestorePlanTest, TheSweepsRunOncePerDirectoryAndLeaveYoungOnesAlone) {
  const std::string jobs = state_ + "/resume-jobs";
  // Only resume-job-old should go. The others each miss one condition: resume-job-new is too
  // young, other-old lacks the prefix, and the file and the link made below are not directories.
  fs::create_directories(jobs + "/resume-job-old/sub");
  fs::create_directories(jobs + "/resume-job-new");
  fs::create_directories(jobs + "/other-old");
  fs::create_directories(MarkDir());
  std::ofstream(MarkDir() + "/old") << "k\n";
  std::ofstream(jobs + "/resume-job-file") << "x";
  // A link named like a job leads to a directory that must survive.
  fs::create_directories(root_ + "/keep/inside");
  fs::create_directory_symlink(root_ + "/keep", jobs + "/resume-job-link");
  // Forty days is far beyond the 60 seconds of the job sweep and old enough for the mark sweep as
  // well.
  const time_t old = ::time(nullptr) - 40 * 24 * 3600;
  struct timeval tv[2] = {{old, 0}, {old, 0}};
  for (const std::string& p : {jobs + "/resume-job-old", jobs + "/other-old", MarkDir() + "/old", jobs + "/resume-job-file"}) {
    // The times are set after the contents are made, because creating "sub" inside a directory
    // would renew its modification time.
    ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
  }
  // lutimes ages the link and not its target. The link is then old enough to go, so its survival
  // shows that it was skipped for being a link.
  ASSERT_EQ(::lutimes((jobs + "/resume-job-link").c_str(), tv), 0);

  // Nothing here calls a sweep directly; planning a restore runs both.
  EXPECT_TRUE(Plan(Ctx(), Demo()));
  EXPECT_FALSE(fs::exists(jobs + "/resume-job-old"));
  EXPECT_TRUE(fs::exists(jobs + "/resume-job-new"));
  EXPECT_TRUE(fs::exists(jobs + "/other-old"));
  EXPECT_TRUE(fs::exists(jobs + "/resume-job-file"));
  EXPECT_TRUE(fs::is_symlink(jobs + "/resume-job-link"));
  EXPECT_TRUE(fs::exists(root_ + "/keep/inside"));
  EXPECT_FALSE(fs::exists(MarkDir() + "/old"));

  // Once per process: a second restore sweeps nothing.
  fs::create_directories(jobs + "/resume-job-old2");
  ASSERT_EQ(::utimes((jobs + "/resume-job-old2").c_str(), tv), 0);
  // The new directory is as old as the one swept above and stays only because this path is already
  // in the process's set.
  EXPECT_TRUE(Plan(Ctx(), Demo()));
  EXPECT_TRUE(fs::exists(jobs + "/resume-job-old2"));
  // A direct call does not consult that set, so the directory goes now. That shows it was due and
  // that the set alone had kept it.
  EXPECT_FALSE(sweepResumeJobs(jobs, base::Now()));
  EXPECT_FALSE(fs::exists(jobs + "/resume-job-old2"));
}

// A job as the bash launcher makes one: a directory under jobsDir.
base::Result<shell::ResumeJob> FakeJob(const std::string& jobsDir, const std::string& kind) {
  shell::ResumeJob job;
  // The name is fixed, so two jobs under one jobsDir share a directory. Callers clear it between
  // cases.
  job.TempDir = jobsDir + "/resume-job-test";
  if (base::Error err = base::MkdirAll(job.TempDir, 0700)) return base::Unexpected(err);
  job.Kind = kind;
  job.Cmd.path = "/bin/" + kind;
  job.Cmd.args = {kind, "--posix", "-i"};
  job.env = {"ENV=" + job.TempDir + "/launcher.bash"};
  return job;
}

// Covers the ways through resumeCommand: a job, a job that fails, and the plain launcher with its
// two refusals. Each case logs a single line, and the mark is there exactly when a command came
// back.
TEST_F(RestorePlanTest, TheCommandComesFromTheJobOrTheLauncherOrIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> env;  // the plan's variables
    std::function<base::Result<shell::ResumeJob>(const std::string& jobsDir)> job;
    bool launches = false;          // the launcher builds a command with the variables
    bool launchesWithout = false;   // ... and without them
    std::string want;               // the line logged, after its message
    bool started = false;
  };
  std::vector<Case> cases = {
      {"a bash job", {}, [](const std::string& d) { return FakeJob(d, "bash"); }, false, false,
       "terminal: resuming saved program program=resume-demo rule=demo shell=bash shell_kind=bash job=true", true},
      {"a job with variables", {"TOOL_HOME=/t", "B=2"}, [](const std::string& d) { return FakeJob(d, "zsh"); }, false,
       false, "terminal: resuming saved program program=resume-demo rule=demo shell=bash shell_kind=zsh job=true env=TOOL_HOME,B",
       true},
      {"the job files fail", {}, [](const std::string&) -> base::Result<shell::ResumeJob> {
         return base::Unexpected(base::New("shell: writing the resume job: disk full"));
       },
       false, false,
       std::string(kRefused) + " program=resume-demo reason=job_files_failed shell=bash err=\"shell: writing the resume job: disk full\""},
      {"a launcher command", {}, {}, true, true,
       "terminal: resuming saved program program=resume-demo rule=demo shell=bash shell_kind=cmd job=false", true},
      {"no launcher for the shell", {}, {}, false, false,
       std::string(kRefused) + " program=resume-demo reason=shell_unsupported shell=bash"},
      {"a launcher that cannot set the variables", {"TOOL_HOME=/t"}, {}, false, true,
       std::string(kRefused) + " program=resume-demo reason=env_unsupported shell=bash env=TOOL_HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // An empty state directory takes away the previous case's mark and job. The ID b1 and key k1
    // are the same in each case, so a leftover mark would hide a missing one.
    fs::remove_all(state_, ec);
    fs::create_directories(state_);
    // Captures the case by reference, which holds because the launcher is replaced in each round
    // before it is called again.
    launchers_.newJob = [&c](const std::string& jobsDir, const std::string&, const std::vector<std::string>&,
                             const std::vector<std::string>&, const std::vector<std::string>&, bool,
                             const std::vector<std::string>&) -> base::Result<shell::ResumeJob> {
      // A case without a job function behaves like a shell that has no job support, which sends
      // resumeCommand on to the launcher below.
      if (!c.job) return base::Unexpected(base::Error(shell::ErrJobUnsupported));
      return c.job(jobsDir);
    };
    launchers_.command = [&c](const std::string&, const std::vector<std::string>&, const std::vector<std::string>& vars,
                              bool, const std::vector<std::string>&) {
      shell::ResumeLaunch l;
      // For the variables case the first call gets TOOL_HOME=/t and fails, and the second gets
      // none and succeeds, so the reason is env_unsupported. With both flags false it is
      // shell_unsupported.
      l.ok = vars.empty() ? c.launchesWithout : c.launches;
      if (l.ok) {
        l.Cmd.path = "/bin/bash";
        l.Kind = "cmd";
      }
      return l;
    };
    // Written by hand instead of planned, so that only resumeCommand is under test; it takes the
    // plan as already judged.
    ResumePlan plan{.command = Demo().Command, .env = c.env, .dir = work_, .name = "resume-demo", .rule = "demo",
                    .markDir = MarkDir(), .id = "b1", .key = "k1"};
    Lines();
    auto start = resumeCommand(CommandInputs(), "/usr/bin/bash", {}, true, {}, plan);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared from the end, because the line begins with its level.
    EXPECT_TRUE(lines[0].line.ends_with(c.want)) << lines[0].line;
    EXPECT_EQ(start.has_value(), c.started);
    // The mark is in place once a command is handed out, and only then.
    EXPECT_EQ(resumemark::Marked(MarkDir(), "b1", "k1").first, c.started);
    if (!start) continue;
    EXPECT_EQ(start->program.command, plan.command);
    EXPECT_EQ(start->program.dir, work_);
    // With a job the watcher can follow the directory; a launcher command comes back without one.
    EXPECT_EQ(start->program.job.has_value(), c.job != nullptr);
    EXPECT_FALSE(start->program.match) << "a reported program is known by its command";
  }
}

TEST_F(RestorePlanTest, AMarkThatCannotBeWrittenStopsTheResumeAndRemovesTheJob) {
  // The generic lambda takes and ignores the remaining arguments, and leaves a real directory that
  // the failed mark has to clean up.
  launchers_.newJob = [](const std::string& jobsDir, auto&&...) { return FakeJob(jobsDir, "bash"); };
  fs::create_directories(state_ + "/resume-jobs");
  // The mark directory's name is taken by a file.
  std::ofstream(MarkDir()) << "";
  ResumePlan plan{.command = Demo().Command, .name = "resume-demo", .rule = "demo", .markDir = MarkDir(), .id = "b1",
                  .key = "k1"};
  Lines();
  EXPECT_FALSE(resumeCommand(CommandInputs(), "/bin/bash", {}, true, {}, plan));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].has(std::string(kRefused) + " program=resume-demo reason=cannot_mark_try err=")) << lines[0].line;
  // resumeCommand makes the job before it writes the mark, so this directory existed for a moment
  // and was removed on the way out.
  EXPECT_FALSE(fs::exists(state_ + "/resume-jobs/resume-job-test"));
}

TEST_F(RestorePlanTest, TheRealLaunchersFailWhenResumeJobsIsAFileAndRefuseFish) {
  // launchers_ is left empty, so the real launchers run. resumeJobDir ignores that it cannot make
  // a directory here, and the failure comes up when the job is made inside it.
  std::ofstream(state_ + "/resume-jobs") << "";
  ResumePlan plan{.command = Demo().Command, .name = "resume-demo", .rule = "demo", .markDir = MarkDir(), .id = "b1",
                  .key = "k1"};
  Lines();
  EXPECT_FALSE(resumeCommand(CommandInputs(), "/bin/bash", {}, true, {}, plan));
  EXPECT_TRUE(Refusal().starts_with(" program=resume-demo reason=job_files_failed shell=bash err="));
  // The same blocked path is in the way, yet the reason is shell_unsupported and not
  // job_files_failed. So fish is turned down as unsupported instead of failing on the job's files.
  EXPECT_FALSE(resumeCommand(CommandInputs(), "/usr/bin/fish", {}, true, {}, plan));
  EXPECT_EQ(Refusal(), " program=resume-demo reason=shell_unsupported shell=fish");
  // Neither refusal got as far as the mark, so the entry can still be tried.
  EXPECT_FALSE(resumemark::Marked(MarkDir(), "b1", "k1").first);
}

TEST_F(RestorePlanTest, ADetectedProgramWithoutAJobIsKnownByItsRulesDetection) {
  savedstate::Resume e;
  e.Command = {"srv", "serve"};
  // Sends the plan through the checks for detected programs, which the serve rule allows with
  // "detect":true. No directory is saved, so the plan uses home.
  e.Source = "detected";
  auto plan = Plan(Ctx(), e);
  ASSERT_TRUE(plan) << Refusal();
  EXPECT_TRUE(plan->detected);
  // Without a job there is no directory to follow, which is one of the three conditions for
  // getting a match function; the others are a detected plan and a live rule set.
  launchers_.newJob = [](auto&&...) -> base::Result<shell::ResumeJob> {
    return base::Unexpected(base::Error(shell::ErrJobUnsupported));
  };
  launchers_.command = [](auto&&...) {
    shell::ResumeLaunch l;
    l.ok = true;
    l.Cmd.path = "/bin/sh";
    return l;
  };
  auto start = resumeCommand(CommandInputs(), "/bin/sh", {}, false, {}, *plan);
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->program.match);
  // The process shows a full path while the plan says "srv". The match still holds because
  // detection turns the line into the rule's command, and that is what gets compared.
  EXPECT_TRUE(start->program.match({"/usr/local/bin/srv", "serve"}));
  EXPECT_FALSE(start->program.match({"srv", "other"}));
  // The test follows the live rules.
  current_->Store(RuleLines().Set(1, "resume.defaults", "false").Compile());
  EXPECT_FALSE(start->program.match({"/usr/local/bin/srv", "serve"}));
}

// ---- The job watcher ----

class JobWatcherTest : public RestorePlanTest {
 protected:
  // The job has a real directory on disk, since the watcher decides by whether it is still there.
  // It lies directly under root_, where JobDir looks for it.
  std::shared_ptr<resumeJobWatcher> Watcher(const std::string& kind = "bash") {
    auto job = FakeJob(root_, kind);
    EXPECT_TRUE(job);
    return std::make_shared<resumeJobWatcher>(std::move(*job), "resume-demo", logger_);
  }
  std::string JobDir() const { return root_ + "/resume-job-test"; }
};

// Each case is one foreground check on a new watcher. Giving up needs three things together: the
// directory still there, a shell in the foreground, and line input off.
TEST_F(JobWatcherTest, AShellAtItsPromptWithTheJobStillThereDidNotStartIt) {
  using Mode = base::Result<internal::term::InputMode>;
  struct Case {
    std::string name;
    int pid;
    std::string fg;
    // Also says whether the mode may be asked for at all: with none, the watcher has to decide
    // from the directory or the foreground before that.
    std::optional<Mode> mode;  // none: never asked
    bool dirGone;
    bool watching;  // still watching afterwards
    bool logged;
  };
  // The two modes differ in Canonical, the one field the watcher reads: a line editor turns it off
  // while it waits for keys.
  const internal::term::InputMode prompt{.Echo = false, .Canonical = false, .Signals = true};
  const internal::term::InputMode reading{.Echo = true, .Canonical = true, .Signals = true};
  std::vector<Case> cases = {
      {"the launcher took the directory", 10, "bash", std::nullopt, true, false, false},
      {"the shell still reads its files", 10, "bash", Mode(reading), false, true, false},
      {"the shell waits at its prompt", 10, "bash", Mode(prompt), false, false, true},
      {"the program runs", 11, "resume-demo", std::nullopt, false, true, false},
      {"no foreground known", 0, "", std::nullopt, false, true, false},
      {"the mode cannot be read", 10, "zsh", Mode(base::Unexpected(base::New("no pty"))), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Watcher();
    // Stands for the launcher, which takes the directory away once it starts the program.
    if (c.dirGone) fs::remove_all(JobDir());
    int asked = 0;
    auto mode = [&]() -> Mode {
      ++asked;
      // A case that should not get here answers with a mode that keeps the watcher going; the
      // count below is what fails.
      return c.mode ? *c.mode : Mode(reading);
    };
    Lines();
    w->foregroundChecked(mode, c.pid, c.fg, "/", false);
    // Catches a check that reads the terminal's mode although the directory or the foreground had
    // already settled the matter.
    EXPECT_EQ(asked, c.mode ? 1 : 0);
    EXPECT_EQ(w->watching(), c.watching);
    auto lines = Lines();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged && !lines.empty()) {
      EXPECT_TRUE(lines[0].has("WARN terminal: saved program did not start because the shell did not read its "
                               "startup files program=resume-demo shell=bash hint=\"a Ctrl-C may have stopped the "
                               "startup files, or one of them exited or replaced bash\""))
          << lines[0].line;
    }
    if (c.logged) {
      // Giving up also cleans up, so a later start of the launcher finds no job.
      EXPECT_FALSE(fs::exists(JobDir()));
    }
    // A watcher that has decided decides nothing more.
    if (!c.watching) {
      // Both ways to a decision are tried again. The second must stay silent even though the shell
      // is in the foreground and then exits.
      w->foregroundChecked(mode, 10, "bash", "/", false);
      w->shellExited();
      EXPECT_TRUE(Lines().empty());
    }
    std::error_code ec;
    // Cases that go on watching leave their directory behind, and the next job uses the same name.
    fs::remove_all(JobDir(), ec);
  }
}

// No foreground check comes first here, so the exit alone decides. "tcsh" has no hint of its own
// and gets the general one.
TEST_F(JobWatcherTest, AShellThatExitsWithTheJobStillThereDidNotStartIt) {
  struct Case {
    std::string kind, hint;
  } cases[] = {
      {"bash", "a Ctrl-C may have stopped the startup files, or one of them exited or replaced bash"},
      {"zsh", "the system zshenv may set ZDOTDIR or turn off rcs, or zsh exited during startup"},
      {"fish", "config.fish may exec another program, or fish exited during startup"},
      {"nu", "a startup file may have exited or replaced nushell, or a Ctrl-C or an error stopped the hooks of the "
             "first prompt"},
      {"tcsh", "the shell may have exited during startup"},
  };
  for (const auto& c : cases) {
    auto w = Watcher(c.kind);
    Lines();
    w->shellExited();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.kind;
    // The hint is quoted because it contains spaces.
    EXPECT_TRUE(lines[0].has("shell=" + c.kind + " hint=" + base::Quote(c.hint))) << lines[0].line;
    EXPECT_FALSE(fs::exists(JobDir()));
  }
  // After the program started, an exit says nothing.
  auto w = Watcher();
  // With the directory gone the exit counts as that of a shell whose program did start. Removing a
  // directory that no longer exists must not log a warning either.
  fs::remove_all(JobDir());
  Lines();
  w->shellExited();
  EXPECT_TRUE(Lines().empty());
}

// A real bash whose ~/.bashrc exits before the launcher sets the program up:
// the restore went through, and the shell's exit tells that it never ran.
TEST_F(RestorePlanTest, ABashWhoseStartupFilesExitLogsThatTheProgramDidNotStart) {
  // Needs a real bash, so the test is skipped where there is none.
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  // Ends the shell in the middle of its startup, before the launcher gets its turn.
  std::ofstream(home_ + "/.bashrc") << "exit 3\n";
  const std::string ran = root_ + "/ran";
  const std::string program = root_ + "/prog";
  // Leaves a file as soon as it runs, which is how the end of the test can tell that it never did.
  std::ofstream(program) << "#!/bin/sh\necho ran >> " << ran << "\n";
  fs::permissions(program, fs::perms::owner_all);
  // The rule trusts exactly this program path, which changes from run to run and so cannot be in
  // the fixture's rules.
  current_->Store(RuleLines()
                      .Set(1, "resume.defaults", "false")
                      .Set(2, "resume.trust.prog", R"({"command":[)" + base::Quote(program) + "]}")
                      .Compile(false, home_));

  Creator creator;
  SetUpCreator(creator);
  fs::create_directories(root_ + "/saved");
  auto saved = sdk::fsx::DirFS(root_ + "/saved");
  // The smallest entry that restores: without a source it counts as reported, and without a
  // directory the program would start in home.
  ASSERT_FALSE(sdk::fsx::WriteFile(*saved, "state.json",
                                   R"({"version":1,"resume":{"command":[)" + base::Quote(program) + "]}}"));
  const auto ctx = Ctx();
  // Not a login shell, so .bashrc is the startup file that matters.
  auto b = creator.Restore(ctx, "shell", blk::Options::JSON(R"({"shell":"/bin/bash","login":false})"), saved.get());
  ASSERT_TRUE(b) << b.error().message();
  auto block = std::dynamic_pointer_cast<Block>(*b);
  const std::string want = "terminal: saved program did not start because the shell did not read its startup files "
                           "program=prog shell=bash hint=\"a Ctrl-C may have stopped the startup files, or one of "
                           "them exited or replaced bash\"";
  // The shell exits in its own time after Restore has returned, so the log is polled for up to 30
  // seconds.
  EXPECT_TRUE(testing::WaitFor([&] { return sink_->Text().find(want) != std::string::npos; }, 30s)) << sink_->Text();
  EXPECT_NE(sink_->Text().find("terminal: resuming saved program program=prog rule=prog shell=bash shell_kind=bash "
                               "job=true"),
            std::string::npos)
      << sink_->Text();
  // The key is worked out from the same entry text, decoded again. The mark stays although the
  // program never ran: an entry gets one try, not one success.
  EXPECT_TRUE(resumemark::Marked(MarkDir(), IDOf(ctx), *resumemark::Key(*savedstate::Decode(
                                                           R"({"resume":{"command":[)" + base::Quote(program) + "]}}")
                                                          ->Resume))
                  .first);
  // The watcher removed it when the shell exited, so no sweep is needed.
  EXPECT_TRUE(fs::is_empty(state_ + "/resume-jobs")) << "the job's directory is gone";
  EXPECT_FALSE(fs::exists(ran));
  (void)block->Close();
}

// The same through a bash that reads its files: the program runs once, in
// its saved directory, and the terminal asks to be saved at once.
TEST_F(RestorePlanTest, ARestoredBashRunsTheSavedProgramOnceAndAsksToBeSaved) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  std::ofstream(home_ + "/.bashrc") << "PS1='ready> '\n";
  const std::string ran = root_ + "/ran";
  const std::string program = root_ + "/prog";
  // Appends its working directory, so the file shows both where the program ran and how often: a
  // second run would add a second line.
  std::ofstream(program) << "#!/bin/sh\npwd >> " << ran << "\n";
  fs::permissions(program, fs::perms::owner_all);
  current_->Store(RuleLines()
                      .Set(1, "resume.defaults", "false")
                      .Set(2, "resume.trust.prog", R"({"command":[)" + base::Quote(program) + "]}")
                      .Compile(false, home_));
  Creator creator;
  SetUpCreator(creator);
  fs::create_directories(root_ + "/saved");
  auto saved = sdk::fsx::DirFS(root_ + "/saved");
  // Unlike the test before, the entry names a directory. work_ exists, so the program starts there
  // and not in home.
  const std::string state = R"({"version":1,"resume":{"command":[)" + base::Quote(program) + R"(],"dir":)" +
                            base::Quote(work_) + "}}";
  ASSERT_FALSE(sdk::fsx::WriteFile(*saved, "state.json", state));
  testing::Collector got;
  const auto ctx = Ctx();
  auto b = creator.Restore(ctx, "shell", blk::Options::JSON(R"({"shell":"/bin/bash","login":false})"), saved.get());
  ASSERT_TRUE(b) << b.error().message();
  auto block = std::dynamic_pointer_cast<Block>(*b);
  block->SetEmitter(got.ch());
  // Compares the whole file, so exactly one line with the saved directory is accepted.
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(ran).value_or("") == work_ + "\n"; }, 30s))
      << base::ReadFile(ran).value_or("(nothing)") << sink_->Text();
  EXPECT_TRUE(testing::WaitFor([&] {
    for (const auto& n : got.Names())
      if (n == "checkpoint") return true;
    return false;
  }));
  // Here the program started, so an empty directory means that the job was used up and not that
  // the watcher gave up.
  EXPECT_TRUE(testing::WaitFor([&] { return fs::is_empty(state_ + "/resume-jobs"); }));

  // A second restore of the same entry starts the plain shell.
  Lines();
  // The same context means the same block ID and the same files mean the same key, so the first
  // restore's mark matches. Restore still succeeds, because a refused resume leaves a terminal
  // with its plain shell.
  auto again = creator.Restore(ctx, "shell", blk::Options::JSON(R"({"shell":"/bin/bash","login":false})"), saved.get());
  ASSERT_TRUE(again);
  EXPECT_NE(sink_->Text().find(std::string(kRefused) + " program=prog reason=already_tried"), std::string::npos);
  (void)(*again)->Close();
  // Still a single line after the second restore.
  EXPECT_EQ(base::ReadFile(ran).value_or(""), work_ + "\n") << "the program ran once";
  (void)block->Close();
}

}  // namespace
}  // namespace blocks::terminal
