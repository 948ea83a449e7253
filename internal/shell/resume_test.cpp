#include "internal/shell/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "internal/shell/scripts.h"

namespace internal::shell {
namespace {

namespace fs = std::filesystem;

class ResumeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "resume-jobs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every file of a job directory with its bytes and mode.
  std::map<std::string, std::pair<std::string, mode_t>> Files(const std::string& dir) {
    std::map<std::string, std::pair<std::string, mode_t>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st{};
      ::stat(e.path().c_str(), &st);
      auto data = base::ReadFile(e.path());
      out[e.path().filename()] = {data ? *data : "?", st.st_mode & 07777};
    }
    return out;
  }
  std::string dir_;
};

TEST(ResumeVarsTest, Rules) {
  struct Case {
    std::vector<std::string> vars;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {{"A=1", "_x9=", "Path=a=b"}, true},
      {{"FOO=line\nbreak \xff"}, true},
      {{"JOV_X=1"}, true},  // the launchers' prefix is lower case
      {{"jov_x=1"}, false},
      {{"A=1", "NOEQUALS"}, false},
      {{"=v"}, false},
      {{"9A=1"}, false},
      {{"A-B=1"}, false},
      {{"\xc3\xa9=1"}, false},
      {{std::string("A=x\0y", 5)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validResumeVars(c.vars), c.ok) << (c.vars.empty() ? "" : c.vars.back());
  }
  EXPECT_TRUE(validVarName("_"));
  EXPECT_FALSE(validVarName(""));
}

TEST(ResumeJobEnvTest, EnvironReplacesExactNames) {
  ResumeJob job;
  job.env = {"ENV=/j/launcher", "ZDOTDIR=/j"};
  const std::vector<std::string> base{"HOME=/h", "ENV=/old", "env=kept", "ZDOTDIR", "PATH=/bin", "ENV=/again"};
  EXPECT_EQ(job.Environ(base),
            (std::vector<std::string>{"HOME=/h", "env=kept", "PATH=/bin", "ENV=/j/launcher", "ZDOTDIR=/j"}));
  EXPECT_EQ(ResumeJob{}.Environ(base), base);
}

TEST_F(ResumeJobTest, RemoveTempDir) {
  EXPECT_FALSE(ResumeJob{}.RemoveTempDir());
  ResumeJob job;
  job.TempDir = dir_ + "/resume-job-x";
  fs::create_directories(job.TempDir + "/sub");
  std::ofstream(job.TempDir + "/sub/f") << "x";
  EXPECT_FALSE(job.RemoveTempDir());
  EXPECT_FALSE(fs::exists(job.TempDir));
  EXPECT_FALSE(job.RemoveTempDir());  // already gone
}

TEST_F(ResumeJobTest, KindsOfShells) {
  struct Case {
    std::string shell;
    std::string kind;  // empty: unsupported
  };
  const Case cases[] = {
      {"/bin/bash", "bash"},  {"bash", "bash"},      {"/usr/bin/zsh", "zsh"}, {"/usr/bin/fish", ""},
      {"/usr/bin/dash", ""},  {"sh", ""},            {"/bin/sh", ""},         {"/no/such/nu", ""},
      {"/usr/bin/tcsh", ""},  {"/opt/BASH", "bash"},
  };
  for (const auto& c : cases) {
    auto job = NewResumeJob(dir_, c.shell, {}, {"prog"}, {}, false, {});
    if (c.kind.empty()) {
      ASSERT_FALSE(job) << c.shell;
      EXPECT_TRUE(base::Is(job.error(), ErrJobUnsupported)) << job.error().message();
      EXPECT_EQ(job.error().message(), "shell: cannot start the program as a job");
    } else {
      ASSERT_TRUE(job) << c.shell << ": " << job.error().message();
      EXPECT_EQ(job->Kind, c.kind);
      EXPECT_FALSE(job->RemoveTempDir());
    }
  }
  // Nothing of the refused ones is left behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ResumeJobTest, RefusedCommandsAndVariables) {
  for (const auto& [command, vars] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{}, {}},
           {{"prog"}, {"jov_argv=x"}},
           {{"prog"}, {"A B=x"}},
           {{std::string("a\0b", 3)}, {}},
       }) {
    auto job = NewResumeJob(dir_, "/bin/bash", {}, command, vars, false, {});
    ASSERT_FALSE(job);
    EXPECT_TRUE(base::Is(job.error(), ErrJobUnsupported));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ResumeJobTest, BashJobFiles) {
  const std::vector<std::string> command{"prog", "a b", "", "\xff\n"};
  struct Case {
    std::vector<std::string> vars;
    bool login;
    std::vector<std::string> env;
    std::map<std::string, std::string> want;  // besides the launcher
  };
  const std::string argv = std::string("prog\0a b\0\0\xff\n\0", 13);
  const Case cases[] = {
      {{}, false, {"HOME=/h"}, {{"argv", argv}}},
      {{"FOO=x y", "B="}, true, {"ENV=/old/env", "ENV=/last env"},
       {{"argv", argv}, {"vars", std::string("FOO=x y\0B=\0", 11)}, {"env", std::string("/last env\0", 10)},
        {"login", ""}}},
      {{}, false, {"ENV="}, {{"argv", argv}, {"env", std::string("\0", 1)}}},
  };
  for (const auto& c : cases) {
    auto job = NewResumeJob(dir_, "/bin/bash", {"-x"}, command, c.vars, c.login, c.env);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->Kind, "bash");
    EXPECT_EQ(fs::path(job->TempDir).parent_path(), dir_);
    EXPECT_TRUE(fs::path(job->TempDir).filename().string().starts_with("resume-job-"));
    struct stat st{};
    ASSERT_EQ(::stat(job->TempDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(job->Cmd.path, "/bin/bash");
    EXPECT_EQ(job->Cmd.args, (std::vector<std::string>{"/bin/bash", "--posix", "-i", "-x"}));
    EXPECT_EQ(job->env, (std::vector<std::string>{"ENV=" + job->TempDir + "/launcher.bash"}));

    auto files = Files(job->TempDir);
    ASSERT_TRUE(files.contains("launcher.bash"));
    EXPECT_EQ(files["launcher.bash"].first, c.vars.empty() ? launchers().bash : launchers().bashVars);
    files.erase("launcher.bash");
    std::map<std::string, std::string> got;
    for (const auto& [name, f] : files) {
      got[name] = f.first;
      EXPECT_EQ(f.second, 0600u) << name;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(job->RemoveTempDir());
  }
}

TEST_F(ResumeJobTest, ZshJobFiles) {
  for (bool login : {false, true}) {
    auto job = NewResumeJob(dir_, "/usr/bin/zsh", {}, {"prog", "x"}, {"A=1"}, login,
                            {"ZDOTDIR=/home/u/.config/zsh", "HOME=/home/u"});
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->Kind, "zsh");
    EXPECT_EQ(job->Cmd.path, "/usr/bin/zsh");
    EXPECT_EQ(job->Cmd.args, (std::vector<std::string>{login ? "-zsh" : "/usr/bin/zsh"}));
    EXPECT_EQ(job->env, (std::vector<std::string>{"ZDOTDIR=" + job->TempDir}));
    auto files = Files(job->TempDir);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files[".zshenv"].first, launchers().zshVars);
    EXPECT_EQ(files["argv"].first, std::string("prog\0x\0", 7));
    EXPECT_EQ(files["vars"].first, std::string("A=1\0", 4));
    EXPECT_EQ(files["zdotdir"].first, std::string("/home/u/.config/zsh\0", 20));
    EXPECT_FALSE(job->RemoveTempDir());
  }
  auto plain = NewResumeJob(dir_, "zsh", {"-o", "x"}, {"prog"}, {}, false, {});
  ASSERT_TRUE(plain);
  auto files = Files(plain->TempDir);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files[".zshenv"].first, launchers().zsh);
  EXPECT_EQ(plain->Cmd.args, (std::vector<std::string>{"zsh", "-o", "x"}));
  EXPECT_FALSE(plain->RemoveTempDir());
}

// --- nushell ---

// The nushell that scripts/install-deps installs; empty when it is missing.
std::string NuPath() {
  auto nu = base::LookPath("nu");
  return nu ? *nu : "";
}
constexpr const char* kNoNu =
    "nushell is missing: run scripts/install-deps as root, which installs it as /usr/local/bin/nu";

TEST_F(ResumeJobTest, NuJobFiles) {
  const std::string nu = NuPath();
  ASSERT_FALSE(nu.empty()) << kNoNu;
  struct Case {
    std::vector<std::string> vars;
    bool login;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {{}, false, {}},
      {{"FOO=x y", "B="}, true, {"--login"}},
  };
  const std::vector<std::string> command{"prog", "a b", "", "\xc3\xa9\n"};
  for (const auto& c : cases) {
    auto job = NewResumeJob(dir_, nu, {}, command, c.vars, c.login, {"HOME=/h", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->Kind, "nu");
    EXPECT_TRUE(job->env.empty());
    EXPECT_TRUE(fs::path(job->TempDir).filename().string().starts_with("resume-job-"));
    std::vector<std::string> args{nu};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string source = "source ";
    writeNuString(source, job->TempDir + "/launcher.nu");
    args.insert(args.end(), {"--execute", source});
    EXPECT_EQ(job->Cmd.args, args);
    // The launcher carries the command and variables; nothing else is there.
    auto files = Files(job->TempDir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files["launcher.nu"].first, resumeNuJobScript(job->TempDir, command, c.vars));
    EXPECT_EQ(files["launcher.nu"].second, 0600u);
    EXPECT_FALSE(job->RemoveTempDir());
  }
  // nushell's strings hold only UTF-8, so other bytes would arrive changed.
  for (const auto& [cmd, vars] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"prog", "\xff"}, {}}, {{"prog"}, {"A=\xe9"}}, {{"prog"}, {"jov_x=1"}}}) {
    auto job = NewResumeJob(dir_, nu, {}, cmd, vars, false, {});
    ASSERT_FALSE(job);
    EXPECT_TRUE(base::Is(job.error(), ErrJobUnsupported));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The probe, with the real nushell and with stand-ins that fall short of
// it in each way it can.
TEST_F(ResumeJobTest, NuProbe) {
  const std::string nu = NuPath();
  ASSERT_FALSE(nu.empty()) << kNoNu;
  const std::vector<std::string> env{"HOME=" + dir_, "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  EXPECT_TRUE(probeNuJob(nu, dir_, env));
  struct Case {
    std::string name, script;
  };
  const Case cases[] = {
      {"only the program's line", "echo 'jov-nu-probe *'\n"},
      {"no pre_execution hook", "printf 'jov-nu-hook jov-nu-probe *\\njov-nu-hook '; sleep 30\n"},
      // The terminal turns each line feed into a carriage return and a line feed.
      {"no hook after the program", "printf 'jov-nu-hook jov-nu-exec jov-nu-probe *\\n'\n"},
      {"the star expanded", "printf 'jov-nu-hook jov-nu-exec jov-nu-probe a b\\njov-nu-hook '; sleep 30\n"},
      {"an error first", "echo 'Error: nu::parser::parse_mismatch' >&2; sleep 30\n"},
      {"the launcher's folder left", "printf 'jov-nu-hook jov-nu-exec jov-nu-probe *\\njov-nu-hook '; sleep 30\n"},
      {"nothing within the limit", "exec sleep 30\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string standIn = dir_ + "/nu";
    std::ofstream(standIn, std::ios::trunc) << "#!/bin/sh\n" << c.script;
    ::chmod(standIn.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probeNuJob(standIn, dir_, env));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    fs::remove(standIn);
    // The probe takes its job directory with it.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// A nushell that fails the check gets no job, and is not probed again until
// its file changes.
TEST_F(ResumeJobTest, NuCheckIsCachedUntilTheFileChanges) {
  const std::string bin = dir_ + "/bin", jobs = dir_ + "/jobs", count = dir_ + "/runs";
  fs::create_directories(bin);
  fs::create_directories(jobs);
  const std::string standIn = bin + "/nu";
  auto write = [&](const std::string& extra) {
    std::ofstream(standIn, std::ios::trunc) << "#!/bin/sh\necho run >>'" << count << "'\necho 'jov-nu-probe *'\n"
                                            << extra;
    ::chmod(standIn.c_str(), 0755);
  };
  auto runs = [&] {
    auto data = base::ReadFile(count);
    return data ? std::count(data->begin(), data->end(), '\n') : 0;
  };
  auto refused = [&] {
    auto job = NewResumeJob(jobs, standIn, {}, {"prog"}, {}, false, {"PATH=/usr/bin:/bin"});
    return !job && base::Is(job.error(), ErrJobUnsupported);
  };
  write("");
  EXPECT_TRUE(refused());
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(refused());
  EXPECT_EQ(runs(), 1) << "the answer was kept";
  write("# longer\n");  // another size
  EXPECT_TRUE(refused());
  EXPECT_EQ(runs(), 2);
  // The same size at another time.
  struct stat st{};
  ASSERT_EQ(::stat(standIn.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, standIn.c_str(), times, 0), 0);
  EXPECT_TRUE(refused());
  EXPECT_EQ(runs(), 3);
  EXPECT_TRUE(refused());
  EXPECT_EQ(runs(), 3);
  EXPECT_TRUE(fs::is_empty(jobs));
}

TEST_F(ResumeJobTest, CheckNuKeysByFileAndCheck) {
  const std::string file = dir_ + "/nu";
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0755);
  int probes = 0;
  std::string probed;
  auto probe = [&](bool answer) {
    return [&probes, &probed, answer](const std::string& found) {
      probes++;
      probed = found;
      return answer;
    };
  };
  EXPECT_FALSE(checkNu(dir_ + "/missing", 7, probe(true)));
  EXPECT_EQ(probes, 0) << "a path that is not there is not probed";
  EXPECT_TRUE(checkNu(file, 7, probe(true)));
  EXPECT_EQ(probed, file);
  EXPECT_TRUE(checkNu(file, 7, probe(false)));
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(checkNu(file, 8, probe(false)));  // another check, another answer
  EXPECT_EQ(probes, 2);
  // The same name on another file: a new answer.
  fs::remove(file);
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0755);
  EXPECT_FALSE(checkNu(file, 7, probe(false)));
  EXPECT_EQ(probes, 3);
}

TEST_F(ResumeJobTest, MissingJobsDirFailsWithoutTheSentinel) {
  auto job = NewResumeJob(dir_ + "/none", "/bin/bash", {}, {"prog"}, {}, false, {});
  ASSERT_FALSE(job);
  EXPECT_FALSE(base::Is(job.error(), ErrJobUnsupported));
  EXPECT_NE(job.error().message().find("resume-job-"), std::string::npos) << job.error().message();
}

TEST(ResumeCommandTest, RefusesEveryShell) {
  for (const char* sh : {"/bin/bash", "zsh", "cmd.exe", "pwsh", "nu", "/usr/bin/fish"}) {
    auto r = ResumeCommand(sh, {"prog", "x"}, {}, false, {});
    EXPECT_FALSE(r.ok) << sh;
    EXPECT_EQ(r.Kind, "");
  }
}

TEST(MustReplaceTest, PairsApplyInOrderOnce) {
  using P = std::pair<std::string_view, std::string_view>;
  const P twice[] = {{"a", "b"}};
  auto r = mustReplace("a-a", twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shell: mustReplace: \"a\" appears 2 times, want 1");
  const P none[] = {{"zz", "y"}};
  EXPECT_EQ(mustReplace("abc", none).error().message(), "shell: mustReplace: \"zz\" appears 0 times, want 1");
  // A later pair sees what the earlier ones made.
  const P chain[] = {{"b", "xx"}, {"axx", "q"}};
  EXPECT_EQ(mustReplace("abc", chain).value(), "qc");
  EXPECT_EQ(mustReplace("abc", {}).value(), "abc");
}

// The variables forms come from the texts by their pairs; each pair must
// still find its one place when a launcher is edited.
TEST(MustReplaceTest, LauncherTextsAndPairsAgree) {
  const Launchers& l = launchers();
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(bashVarsPairs().size(), 4u);
  EXPECT_EQ(zshVarsPairs().size(), 6u);
  EXPECT_EQ(nuVarsPairs().size(), 2u);
  struct Form {
    std::string_view plain, vars;
    std::span<const std::pair<std::string_view, std::string_view>> pairs;
  };
  for (const Form& f : {Form{l.bash, l.bashVars, bashVarsPairs()}, Form{l.zsh, l.zshVars, zshVarsPairs()},
                        Form{l.nu, l.nuVars, nuVarsPairs()}}) {
    EXPECT_FALSE(f.plain.empty());
    EXPECT_EQ(mustReplace(f.plain, f.pairs).value(), f.vars);
  }
  EXPECT_EQ(l.bash, scripts::kBashLauncher);
}

// Every name a launcher makes is the launchers' own.
TEST(LauncherTextTest, NamesAndBuiltins) {
  const Launchers& l = launchers();
  for (std::string_view text : {l.bashVars, l.zshVars}) {
    EXPECT_EQ(text.find("eval \"$@\""), std::string_view::npos);
    EXPECT_EQ(text.find("eval \"${__jov_argv"), std::string_view::npos);
  }
  EXPECT_NE(l.bashVars.find("\\builtin exec -- \"$@\""), std::string_view::npos);
  EXPECT_NE(l.zsh.find("\\command \"${jov_argv[@]}\""), std::string_view::npos);
  EXPECT_NE(l.bash.find("/*/resume-job-*"), std::string_view::npos);
  EXPECT_EQ(FirstPromptScript("bash"), scripts::kBashFirstPrompt);
  EXPECT_EQ(FirstPromptScript("zsh"), scripts::kZshFirstPrompt);
  EXPECT_EQ(FirstPromptScript("fish"), "");
  for (const char* s : {"sh", "ash", "dash", "mksh", "oksh"}) EXPECT_TRUE(IsShFamily(s)) << s;
  for (const char* s : {"bash", "zsh", "ksh", "Sh"}) EXPECT_FALSE(IsShFamily(s)) << s;
}

TEST(NuStringTest, Forms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a b", "\"a\\u{20}b\""},
      {"\xc3\xa9", "\"\\u{e9}\""},
      {"Az09", "\"Az09\""},
      {"\xff", "\"\\u{fffd}\""},
      {"\"$(x)\n", "\"\\u{22}\\u{24}\\u{28}x\\u{29}\\u{a}\""},
      {"\xf0\x9f\x98\x80", "\"\\u{1f600}\""},
  };
  for (const auto& c : cases) {
    std::string out;
    writeNuString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The launcher text ends its call on its last line, so the values follow it
// there: a line feed between them would end the call without them.
TEST(NuLauncherTest, ValuesFollowTheCallOnItsLastLine) {
  const Launchers& l = launchers();
  EXPECT_TRUE(l.nu.starts_with("do --env {|d, n, a, line|\n"));
  EXPECT_TRUE(l.nuVars.starts_with("do --env {|d, n, a, line, v|\n"));
  EXPECT_NE(l.nuVars.find("with-env ("), std::string_view::npos);
  auto trimmed = [](std::string_view t) {
    while (t.ends_with('\n')) t.remove_suffix(1);
    return std::string(t);
  };
  struct Case {
    std::string dir;
    std::vector<std::string> command, vars;
    std::string values;  // after the launcher text
  };
  const Case cases[] = {
      {"/s/resume-job-1", {"claude", "--resume", "a b"}, {},
       " \"\\u{2f}s\\u{2f}resume\\u{2d}job\\u{2d}1\" \"claude\" [\"\\u{2d}\\u{2d}resume\", \"a\\u{20}b\"] "
       "\"claude\\u{20}\\u{2d}\\u{2d}resume\\u{20}\\u{22}a\\u{5c}u\\u{7b}20\\u{7d}b\\u{22}\""},
      // No arguments: the empty list.
      {"/d", {"p"}, {}, " \"\\u{2f}d\" \"p\" [] \"p\""},
      // An empty argument is shown quoted; U+00E9 in the string form.
      {"/d", {"p", "", "\xc3\xa9"}, {},
       " \"\\u{2f}d\" \"p\" [\"\", \"\\u{e9}\"] "
       "\"p\\u{20}\\u{22}\\u{22}\\u{20}\\u{22}\\u{5c}u\\u{7b}e9\\u{7d}\\u{22}\""},
      // Variables: names and values in turn, split at the first "=".
      {"/d", {"p"}, {"A=1", "B=x=y", "C="},
       " \"\\u{2f}d\" \"p\" [] \"p\" [\"A\", \"1\", \"B\", \"x\\u{3d}y\", \"C\", \"\"]"},
  };
  for (const auto& c : cases) {
    const std::string script = resumeNuJobScript(c.dir, c.command, c.vars);
    EXPECT_EQ(script, trimmed(c.vars.empty() ? l.nu : l.nuVars) + c.values);
    EXPECT_EQ(script.find("}\n \""), std::string::npos);
  }
}

}  // namespace
}  // namespace internal::shell
