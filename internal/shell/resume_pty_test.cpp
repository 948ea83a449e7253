// The launchers in real shells: bash, zsh and nushell started on a pty by a
// job's command and environment, with a home directory of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "internal/pty/pty.h"
#include "internal/shell/resume.h"
#include "internal/shell/shell.h"

namespace internal::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBash = "/bin/bash";
constexpr const char* kZsh = "/usr/bin/zsh";
constexpr const char* kNu = "/usr/local/bin/nu";  // where scripts/install-deps puts it

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A shell on a pty whose output a thread collects.
class Term {
 public:
  ~Term() {
    if (p_) {
      (void)p_->KillChild();
      (void)p_->Close();
    }
    if (reader_.joinable()) reader_.join();
  }

  void Start(base::Cmd cmd) {
    auto p = pty::Start(cmd, {pty::WithSize({40, 200, 0, 0})});
    ASSERT_TRUE(p) << p.error().message();
    p_ = *p;
    reader_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        auto n = p_->Read(buf);
        std::lock_guard lock(mu_);
        if (!n) {
          done_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf.data(), *n);
        // nushell's line editor asks where the cursor is before each
        // prompt and waits for the answer that a terminal gives.
        for (size_t at; (at = out_.find("\x1b[6n", asked_)) != std::string::npos;) {
          asked_ = at + 4;
          (void)p_->Write("\x1b[1;1R");
        }
        cv_.notify_all();
      }
    });
  }

  // WaitFor waits until the output after the last match holds needle, and
  // moves past it.
  bool WaitFor(std::string_view needle, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    const bool found = cv_.wait_for(lock, timeout, [&] { return out_.find(needle, from_) != std::string::npos || done_; });
    const size_t at = out_.find(needle, from_);
    if (!found || at == std::string::npos) return false;
    from_ = at + needle.size();
    return true;
  }

  void Send(std::string_view text) { ASSERT_TRUE(p_->Write(text)); }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = out_.find(needle); i != std::string::npos; i = out_.find(needle, i + 1)) n++;
    return n;
  }

 private:
  std::shared_ptr<pty::Primary> p_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  size_t from_ = 0;
  size_t asked_ = 0;
  bool done_ = false;
};

// The words and values that must arrive unchanged.
const std::vector<std::string>& Awkward() {
  static const std::vector<std::string> words{
      "$(touch pwned)", "`touch pwned`", "a;b", "it's \"quoted\"", "  two  spaces ", "line\nbreak\n", "",
      "\xff\xfe latin1 \xe9", "*", "-n", "$HOME", "\\", "%q{}"};
  return words;
}

class ResumePtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "resume-pty-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ + "/home";
    jobs_ = root_ + "/resume-jobs";
    fs::create_directories(home_);
    fs::create_directories(jobs_);
    // The program prints each argument and variable in hex, then a marker
    // counted to tell that it ran once, and exits with status 3.
    prog_ = root_ + "/hexargs";
    std::ofstream(prog_) << "#!/bin/sh\n"
                            "for a; do printf 'ARG[%s]\\n' \"$(printf '%s' \"$a\" | od -An -v -tx1 | tr -d ' \\n')\"; done\n"
                            "for v in FOO BAR HOOKED; do eval \"x=\\${$v-unset}\"; printf 'VAR %s[%s]\\n' \"$v\" "
                            "\"$(printf '%s' \"$x\" | od -An -v -tx1 | tr -d ' \\n')\"; done\n"
                            "echo PROGRAM-RAN-ONCE\n"
                            "exit 3\n";
    ::chmod(prog_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }

  std::vector<std::string> BaseEnv() const {
    return {"HOME=" + home_, "TERM=dumb", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  // Start makes the job and starts the shell with the job's command and
  // environment, as a restored terminal does.
  ResumeJob Start(Term& t, const std::string& shell, const std::vector<std::string>& command,
                  const std::vector<std::string>& vars = {}, bool login = false,
                  std::vector<std::string> env = {}) {
    std::vector<std::string> full = BaseEnv();
    full.insert(full.end(), env.begin(), env.end());
    auto job = NewResumeJob(jobs_, shell, {}, command, vars, login, full);
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    job->Cmd.env = job->Environ(full);
    job->Cmd.dir = root_;
    t.Start(std::move(job->Cmd));
    return std::move(*job);
  }

  // Expect the program's report: each argument and variable in hex.
  void ExpectDelivered(Term& t, const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& a : args) ASSERT_TRUE(t.WaitFor("ARG[" + Hex(a) + "]\r\n")) << Hex(a) << "\n" << t.Output();
    for (const auto& [name, value] : vars) {
      ASSERT_TRUE(t.WaitFor("VAR " + name + "[" + Hex(value) + "]")) << name << "\n" << t.Output();
    }
    ASSERT_TRUE(t.WaitFor("PROGRAM-RAN-ONCE")) << t.Output();
  }

  // After the program: the shell answers at its prompt, the job directory
  // is gone and the program ran once.
  void ExpectAtPrompt(Term& t, const ResumeJob& job, bool hexargs = true) {
    t.Send("echo \"GONE=$([ -e '" + job.TempDir + "' ] && echo no || echo yes)\"\n");
    ASSERT_TRUE(t.WaitFor("GONE=yes")) << t.Output();
    if (hexargs) { EXPECT_EQ(t.Count("PROGRAM-RAN-ONCE"), 1u) << t.Output(); }
    EXPECT_FALSE(fs::exists(root_ + "/pwned"));
    EXPECT_FALSE(fs::exists(home_ + "/pwned"));
  }

  std::string root_, home_, jobs_, prog_;
};

std::vector<std::string> With(const std::string& prog, const std::vector<std::string>& args) {
  std::vector<std::string> out{prog};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// --- bash ---

TEST_F(ResumePtyTest, BashDeliversArgumentsAndVariablesExactly) {
  Write("home/.bashrc",
        "PS1='bash$ '\n"
        "echo BASHRC-READ\n"
        "alias exec='echo aliased' command='echo aliased' builtin='echo aliased' rm='echo aliased'\n"
        "PROMPT_COMMAND='echo \"PC-STATUS=$?\"; export HOOKED=from-pc'\n");
  Term t;
  const std::vector<std::pair<std::string, std::string>> vars{
      {"FOO", "x $(touch pwned) `y` ;\n\"'\xff"}, {"BAR", ""}};
  std::vector<std::string> ventries;
  for (const auto& [n, v] : vars) ventries.push_back(n + "=" + v);
  ResumeJob job = Start(t, kBash, With(prog_, Awkward()), ventries);
  ASSERT_TRUE(t.WaitFor("BASHRC-READ")) << t.Output();
  ASSERT_TRUE(t.WaitFor("PC-STATUS=0")) << t.Output();  // the first prompt's hooks ran first
  auto withHooked = vars;
  withHooked.emplace_back("HOOKED", "from-pc");
  ExpectDelivered(t, Awkward(), withHooked);
  // The rest of PROMPT_COMMAND runs with the program's status.
  ASSERT_TRUE(t.WaitFor("PC-STATUS=3")) << t.Output();
  ExpectAtPrompt(t, job);
  // The variables reached the program alone; the launcher left no names.
  t.Send("echo \"LEFT=${FOO-unset}:$(compgen -v | grep -c '^__jov_\\|^jov_'):$(compgen -A function | grep -c jov_)\"\n");
  EXPECT_TRUE(t.WaitFor("LEFT=unset:0:0")) << t.Output();
  t.Send("echo \"[$PROMPT_COMMAND]\"\n");
  EXPECT_TRUE(t.WaitFor("[echo \"PC-STATUS=$?\"; export HOOKED=from-pc]\r\n")) << t.Output();
}

TEST_F(ResumePtyTest, BashLoginAndInteractiveFiles) {
  Write("home/.bash_profile", "echo BASH-PROFILE-READ\nPS1='bash$ '\n");
  Write("home/.profile", "echo DOT-PROFILE-READ\n");
  Write("home/.bashrc", "echo BASHRC-READ\nPS1='bash$ '\n");
  for (bool login : {true, false}) {
    SCOPED_TRACE(login ? "login" : "interactive");
    Term t;
    ResumeJob job = Start(t, kBash, {prog_, "x"}, {}, login, {"ENV=/keep/this env"});
    if (login) {
      ASSERT_TRUE(t.WaitFor("BASH-PROFILE-READ")) << t.Output();
    } else {
      ASSERT_TRUE(t.WaitFor("BASHRC-READ")) << t.Output();
    }
    ExpectDelivered(t, {"x"}, {});
    ExpectAtPrompt(t, job);
    // /etc/profile puts the system's directories on PATH; the shell's own
    // options are the usual ones again.
    t.Send("echo \"STATE=$([[ :$PATH: == *:/usr/local/bin:* ]] && echo etc):${ENV-unset}:$(shopt -oq posix && echo posix)" 
           ":${POSIXLY_CORRECT-none}:${HISTFILE##*/}:$MAILCHECK\"\n");
    EXPECT_TRUE(t.WaitFor(std::string("STATE=") + (login ? "etc" : "") + ":/keep/this env::none:.bash_history:60"))
        << t.Output();
    const std::string out = t.Output();
    EXPECT_EQ(out.find(login ? "BASHRC-READ" : "BASH-PROFILE-READ"), std::string::npos) << out;
    EXPECT_EQ(out.find("DOT-PROFILE-READ"), std::string::npos) << "only the first of the login files: " << out;
  }
}

TEST_F(ResumePtyTest, BashKeepsUnsetEnvUnsetAndRestoresOptions) {
  Write("home/.bashrc", "PS1='bash$ '\nset -u\nset -a\n");
  Term t;
  ResumeJob job = Start(t, kBash, {prog_});
  ExpectDelivered(t, {}, {});
  ExpectAtPrompt(t, job);
  t.Send("echo \"OPTS=${ENV-unset}:$([[ $- == *a* ]] && echo a)$([[ $- == *u* ]] && echo u)\"\n");
  EXPECT_TRUE(t.WaitFor("OPTS=unset:au")) << t.Output();
}

// PROMPT_COMMAND in its forms, with the hook entry taken out again after
// the run.
TEST_F(ResumePtyTest, BashPromptCommandForms) {
  struct Case {
    std::string name, rc, before, after;  // after: PROMPT_COMMAND at the prompt, declare -p
  };
  const Case cases[] = {
      {"array",
       "PROMPT_COMMAND=('echo \"PCA=$?\"' 'export HOOKED=arr')\n",
       "PCA=0",
       "declare -a PROMPT_COMMAND=([0]=\"echo \\\"PCA=\\$?\\\"\" [1]=\"export HOOKED=arr\")"},
      {"ble",
       "ble/base/attach-from-PROMPT_COMMAND() { echo \"BLE-ATTACH $(declare -p __jov_argv 2>/dev/null | wc -l)\"; "
       "export HOOKED=ble; }\n"
       "BLE_ATTACHED=1\n"
       "ble/term/leave() { echo BLE-LEAVE; }\n"
       "ble/term/enter() { echo BLE-ENTER; }\n"
       "PROMPT_COMMAND=('echo \"PCB=$?\"' ble/base/attach-from-PROMPT_COMMAND)\n",
       "PCB=0",
       "declare -a PROMPT_COMMAND=([0]=\"echo \\\"PCB=\\$?\\\"\" [1]=\"ble/base/attach-from-PROMPT_COMMAND\")"},
      {"unset", "", "", "bash: declare: PROMPT_COMMAND: not found"},
      {"empty-array", "PROMPT_COMMAND=()\n", "", "declare -a PROMPT_COMMAND=()"},
      {"text-lines", "PROMPT_COMMAND=$'echo \"PCT=$?\"\\nexport HOOKED=text'\n", "PCT=0",
       "declare -- PROMPT_COMMAND=$'echo \"PCT=$?\"\\nexport HOOKED=text'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("home/.bashrc", "PS1='bash$ '\n" + c.rc);
    Term t;
    ResumeJob job = Start(t, kBash, {prog_});
    if (!c.before.empty()) { ASSERT_TRUE(t.WaitFor(c.before)) << t.Output(); }
    if (c.name == "ble") {
      // The hook entry stands before ble.sh's attach, so ble.sh attaches
      // after the program has run.
      ASSERT_TRUE(t.WaitFor("BLE-LEAVE")) << t.Output();
      ASSERT_TRUE(t.WaitFor("PROGRAM-RAN-ONCE")) << t.Output();
      ASSERT_TRUE(t.WaitFor("BLE-ENTER")) << t.Output();
      ASSERT_TRUE(t.WaitFor("BLE-ATTACH 0")) << t.Output();
    } else {
      ExpectDelivered(t, {}, c.name == "array" ? std::vector<std::pair<std::string, std::string>>{{"HOOKED", "arr"}}
                             : c.name == "text-lines"
                                 ? std::vector<std::pair<std::string, std::string>>{{"HOOKED", "text"}}
                                 : std::vector<std::pair<std::string, std::string>>{});
    }
    ExpectAtPrompt(t, job);
    t.Send("declare -p PROMPT_COMMAND 2>&1 | sed 's/^/PCNOW /'\n");
    EXPECT_TRUE(t.WaitFor("PCNOW " + c.after + "\r\n")) << t.Output();
  }
}

// bash-preexec's hooks see the program's command line, and PS0 is shown
// without bash-preexec's own command in it.
TEST_F(ResumePtyTest, BashPreexecAndPS0) {
  Write("home/.bashrc",
        "PS1='bash$ '\n"
        "bash_preexec_imported=defined\n"
        "__bp_invoke_preexec_from_ps0() { echo SHOULD-NOT-RUN >&2; }\n"
        "PS0='${ __bp_invoke_preexec_from_ps0; }PS0-SHOWN-\\u\\n'\n"
        "precmd_functions=(my_precmd)\n"
        "my_precmd() { echo \"PRECMD=$?\"; }\n"
        "PROMPT_COMMAND='for f in \"${precmd_functions[@]}\"; do \"$f\"; done'\n"
        "my_preexec() { printf 'PREEXEC[%s]\\n' \"$1\"; export HOOKED=preexec; }\n"
        "preexec_functions=(my_preexec missing_function)\n");
  Term t;
  ResumeJob job = Start(t, kBash, {prog_, "a b", "c'd"});
  ASSERT_TRUE(t.WaitFor("PRECMD=0")) << t.Output();
  ASSERT_TRUE(t.WaitFor("PREEXEC[" + prog_ + " a\\ b c\\'d]")) << t.Output();
  ASSERT_TRUE(t.WaitFor("PS0-SHOWN-" + std::string(::getenv("USER") ? "" : ""))) << t.Output();
  ExpectDelivered(t, {"a b", "c'd"}, {{"HOOKED", "preexec"}});
  ASSERT_TRUE(t.WaitFor("PRECMD=3")) << t.Output();
  ExpectAtPrompt(t, job);
  EXPECT_EQ(t.Output().find("SHOULD-NOT-RUN"), std::string::npos) << t.Output();
}

// A program that a signal ends or stops: the shell reports a stopped job
// before its prompt and stays usable.
TEST_F(ResumePtyTest, BashProgramEndedBySignal) {
  Write("home/.bashrc", "PS1='bash$ '\nPROMPT_COMMAND='echo \"PCS=$?\"'\n");
  {
    Term t;
    ResumeJob job = Start(t, kBash, {"/bin/sh", "-c", "echo KILLING; kill -KILL $$"});
    ASSERT_TRUE(t.WaitFor("KILLING")) << t.Output();
    ASSERT_TRUE(t.WaitFor("PCS=137")) << t.Output();
    ExpectAtPrompt(t, job, false);
  }
  {
    Term t;
    ResumeJob job = Start(t, kBash, {"/bin/sh", "-c", "echo STOPPING; kill -STOP $$; echo CONTINUED"});
    ASSERT_TRUE(t.WaitFor("STOPPING")) << t.Output();
    ASSERT_TRUE(t.WaitFor("Stopped")) << t.Output();
    ASSERT_TRUE(t.WaitFor("PCS=147")) << t.Output();
    t.Send("fg\n");
    ASSERT_TRUE(t.WaitFor("CONTINUED")) << t.Output();
  }
}

TEST_F(ResumePtyTest, BashLauncherOutsideResumeJobsKeepsItsFolder) {
  Write("home/.bashrc", "PS1='bash$ '\n");
  auto job = NewResumeJob(jobs_, kBash, {}, {prog_, "kept"}, {}, false, {});
  ASSERT_TRUE(job);
  const std::string other = root_ + "/elsewhere";
  fs::create_directories(other);
  for (const char* f : {"launcher.bash", "argv"}) fs::copy_file(job->TempDir + "/" + f, other + "/" + f);
  ASSERT_FALSE(job->RemoveTempDir());
  Term t;
  base::Cmd cmd = internal::shell::Command(kBash, {"--posix", "-i"});
  std::vector<std::string> env = BaseEnv();
  env.push_back("ENV=" + other + "/launcher.bash");
  cmd.env = env;
  t.Start(std::move(cmd));
  ExpectDelivered(t, {"kept"}, {});
  t.Send("echo \"KEPT=$(ls " + other + " | tr '\\n' ,)\"\n");
  EXPECT_TRUE(t.WaitFor("KEPT=argv,launcher.bash,")) << t.Output();
}

// --- zsh ---

TEST_F(ResumePtyTest, ZshDeliversArgumentsAndVariablesExactly) {
  Write("home/.zshrc",
        "PS1='zsh%% '\n"
        "alias command='echo aliased' builtin='echo aliased' exec='echo aliased'\n"
        "hook_precmd() { echo \"PRECMD=$? ${#jov_argv}\"; export HOOKED=from-precmd }\n"
        "hook_preexec() { print -r -- \"PREEXEC[$1][$3]\" }\n"
        "precmd_functions=(hook_precmd missing_fn)\n"
        "preexec_functions=(hook_preexec)\n");
  Write("home/.zshenv", "echo USER-ZSHENV\n");
  const std::vector<std::pair<std::string, std::string>> vars{
      {"FOO", "x $(touch pwned) `y` ;\n\"'\xff"}, {"BAR", ""}};
  std::vector<std::string> ventries;
  for (const auto& [n, v] : vars) ventries.push_back(n + "=" + v);
  Term t;
  ResumeJob job = Start(t, kZsh, With(prog_, Awkward()), ventries);
  ASSERT_TRUE(t.WaitFor("USER-ZSHENV")) << t.Output();
  ASSERT_TRUE(t.WaitFor("PRECMD=0")) << t.Output();  // the first prompt's hooks, before the program
  ASSERT_TRUE(t.WaitFor("PREEXEC[" + prog_ + " '$(touch pwned)'")) << t.Output();
  auto withHooked = vars;
  withHooked.emplace_back("HOOKED", "from-precmd");
  ExpectDelivered(t, Awkward(), withHooked);
  ASSERT_TRUE(t.WaitFor("PRECMD=3 0")) << t.Output();
  t.Send("echo \"STATUS=$?\"\n");
  ASSERT_TRUE(t.WaitFor("STATUS=3")) << t.Output();
  ExpectAtPrompt(t, job);
  t.Send("echo \"LEFT=${FOO-unset}:${(k)#parameters[(I)jov_*]}:${ZDOTDIR-unset}:$(sched | wc -l)\"\n");
  EXPECT_TRUE(t.WaitFor("LEFT=unset:0:unset:0")) << t.Output();
}

// powerlevel10k's instant prompt is finished before the program writes to
// the terminal; a program that stops itself leaves the shell at a prompt
// whose hooks saw its status.
TEST_F(ResumePtyTest, ZshInstantPromptAndStoppedProgram) {
  Write("home/.zshrc",
        "PS1='zsh%% '\n"
        "typeset -g __p9k_instant_prompt_active=1\n"
        "_p9k_on_expand() { echo P9K-ON-EXPAND }\n"
        "hook_precmd() { echo \"PRECMD=$?\" }\n"
        "precmd_functions=(hook_precmd)\n");
  Term t;
  ResumeJob job = Start(t, kZsh, {"/bin/sh", "-c", "echo STOPPING; kill -STOP $$; echo CONTINUED"});
  ASSERT_TRUE(t.WaitFor("P9K-ON-EXPAND")) << t.Output();
  ASSERT_TRUE(t.WaitFor("STOPPING")) << t.Output();
  ASSERT_TRUE(t.WaitFor("suspended")) << t.Output();
  ASSERT_TRUE(t.WaitFor("PRECMD=147")) << t.Output();
  ExpectAtPrompt(t, job, false);
  t.Send("fg\n");
  ASSERT_TRUE(t.WaitFor("CONTINUED")) << t.Output();
  t.Send("echo \"SCHED=$(sched | wc -l)\"\n");
  EXPECT_TRUE(t.WaitFor("SCHED=0")) << t.Output();
}

TEST_F(ResumePtyTest, ZshRestoresZdotdirAndReadsTheUsersZshenv) {
  Write("zdot/.zshenv", "echo \"ZSHENV-FROM-ZDOTDIR=$ZDOTDIR\"\n");
  Write("zdot/.zshrc", "PS1='zsh%% '\necho ZSHRC-FROM-ZDOTDIR\n");
  Write("zdot/.zprofile", "echo ZPROFILE-FROM-ZDOTDIR\n");
  Write("home/.zshrc", "echo WRONG-ZSHRC\n");
  for (bool login : {false, true}) {
    SCOPED_TRACE(login);
    Term t;
    ResumeJob job = Start(t, kZsh, {prog_, "z"}, {}, login, {"ZDOTDIR=" + root_ + "/zdot"});
    ASSERT_TRUE(t.WaitFor("ZSHENV-FROM-ZDOTDIR=" + root_ + "/zdot")) << t.Output();
    if (login) { ASSERT_TRUE(t.WaitFor("ZPROFILE-FROM-ZDOTDIR")) << t.Output(); }
    ASSERT_TRUE(t.WaitFor("ZSHRC-FROM-ZDOTDIR")) << t.Output();
    ExpectDelivered(t, {"z"}, {});
    ExpectAtPrompt(t, job);
    t.Send("echo \"LOGIN=$([[ -o login ]] && echo yes || echo no)\"\n");
    EXPECT_TRUE(t.WaitFor(std::string("LOGIN=") + (login ? "yes" : "no"))) << t.Output();
    EXPECT_EQ(t.Output().find("WRONG-ZSHRC"), std::string::npos);
  }
}

// zf_rm loaded before the launcher stays loaded; one the launcher loads
// itself is unloaded again.
TEST_F(ResumePtyTest, ZshKeepsAnAlreadyLoadedZfRm) {
  Write("home/.zshrc", "PS1='zsh%% '\n");
  for (bool preloaded : {true, false}) {
    SCOPED_TRACE(preloaded);
    auto job = NewResumeJob(jobs_, kZsh, {}, {prog_}, {}, false, {});
    ASSERT_TRUE(job);
    if (preloaded) {
      // What a system zshenv that loads the module would do: load it, then
      // read the launcher.
      fs::rename(job->TempDir + "/.zshenv", job->TempDir + "/launcher.zsh");
      std::ofstream(job->TempDir + "/.zshenv") << "zmodload -F zsh/files b:zf_rm\nsource $ZDOTDIR/launcher.zsh\n";
    }
    Term t;
    std::vector<std::string> env = BaseEnv();
    job->Cmd.env = job->Environ(env);
    t.Start(std::move(job->Cmd));
    ExpectDelivered(t, {}, {});
    t.Send("echo \"ZFRM=${+builtins[zf_rm]}\"\n");
    EXPECT_TRUE(t.WaitFor(std::string("ZFRM=") + (preloaded ? "1" : "0"))) << t.Output();
    if (!preloaded) {
      t.Send("echo \"GONE=$([ -e '" + job->TempDir + "' ] && echo no || echo yes)\"\n");
      EXPECT_TRUE(t.WaitFor("GONE=yes")) << t.Output();
    }
    (void)job->RemoveTempDir();
  }
}

// --- nushell ---

class NuPtyTest : public ResumePtyTest {
 protected:
  void SetUp() override {
    ResumePtyTest::SetUp();
    ASSERT_TRUE(fs::exists(kNu)) << "nushell is missing: run scripts/install-deps as root, which installs it as "
                                 << kNu;
    Write("home/.config/nushell/env.nu", "");
  }
  // config.nu: a plain prompt without the terminal's integration sequences,
  // then extra.
  void Config(const std::string& extra) {
    Write("home/.config/nushell/config.nu",
          "$env.config.show_banner = false\n"
          "$env.config.shell_integration = {osc2: false, osc7: false, osc8: false, osc9_9: false, osc133: false, "
          "osc633: false, reset_application_mode: false}\n"
          "$env.PROMPT_COMMAND = {|| 'nu' }\n"
          "$env.PROMPT_COMMAND_RIGHT = ''\n"
          "$env.PROMPT_INDICATOR = '$ '\n" +
              extra);
  }
  // At the prompt after the program: its status, and the job directory gone.
  void ExpectStatus(Term& t, const ResumeJob& job, int status) {
    t.Send("print $\"STATUS=($env.LAST_EXIT_CODE) GONE=(not ('" + job.TempDir + "' | path exists))\"\r");
    ASSERT_TRUE(t.WaitFor("STATUS=" + std::to_string(status) + " GONE=true")) << t.Output();
  }
};

// Every argument and variable that nushell's strings can hold (UTF-8 text)
// arrives unchanged; the configuration's hooks run around the program as
// at any prompt.
TEST_F(NuPtyTest, DeliversArgumentsAndVariablesExactlyBetweenTheHooks) {
  Config(
      "$env.config.hooks.pre_prompt = [{|| print $\"PRE-PROMPT status=($env.LAST_EXIT_CODE)\" }, "
      "'print STRING-HOOK', [{|| $env.NESTED = 'n' }]]\n"
      "$env.config.hooks.pre_execution = [{|| print $\"PREEXEC[(commandline)]\"; $env.HOOKED = 'from-preexec' }]\n");
  std::vector<std::string> words;
  for (const auto& w : Awkward()) {
    if (base::ValidString(w)) words.push_back(w);
  }
  words.push_back("\xc3\xa9 \xf0\x9f\x98\x80");
  const std::vector<std::pair<std::string, std::string>> vars{{"FOO", "x $(touch pwned) `y` ;\n\"'\xc3\xa9"},
                                                              {"BAR", ""}};
  std::vector<std::string> ventries;
  for (const auto& [n, v] : vars) ventries.push_back(n + "=" + v);
  Term t;
  ResumeJob job = Start(t, kNu, With(prog_, words), ventries);
  ASSERT_TRUE(t.WaitFor("STRING-HOOK")) << t.Output();
  // The line editor shows the command line to the hooks of the run.
  ASSERT_TRUE(t.WaitFor("PREEXEC[" + prog_ + " \"\\u{24}\\u{28}touch")) << t.Output();
  auto withHooked = vars;
  withHooked.emplace_back("HOOKED", "from-preexec");
  ExpectDelivered(t, words, withHooked);
  // The hooks of the prompt run again after the program, with its status.
  ASSERT_TRUE(t.WaitFor("PRE-PROMPT status=3")) << t.Output();
  ASSERT_TRUE(t.WaitFor("STRING-HOOK")) << t.Output();
  ExpectStatus(t, job, 3);
  EXPECT_EQ(t.Count("PROGRAM-RAN-ONCE"), 1u) << t.Output();
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
  // The variables went to the program alone, and the configuration's hooks
  // are its own again.
  t.Send("print $\"LEFT=('FOO' in $env) ($env.NESTED) (($env.config.hooks.pre_prompt | length))\"\r");
  EXPECT_TRUE(t.WaitFor("LEFT=false n 3")) << t.Output();
}

TEST_F(NuPtyTest, LoginFollowsTheRequest) {
  Config("");
  Write("home/.config/nushell/login.nu", "print LOGIN-READ\n");
  for (bool login : {false, true}) {
    SCOPED_TRACE(login);
    Term t;
    ResumeJob job = Start(t, kNu, {prog_, "x"}, {}, login);
    ExpectDelivered(t, {"x"}, {});
    ExpectStatus(t, job, 3);
    t.Send("print $\"LOGIN=($nu.is-login)\"\r");
    ASSERT_TRUE(t.WaitFor(std::string("LOGIN=") + (login ? "true" : "false"))) << t.Output();
    EXPECT_EQ(t.Output().find("LOGIN-READ") != std::string::npos, login) << t.Output();
  }
}

// A program that cannot start, and one a signal ends: nushell reports it
// and keeps the status as it does for a command typed at its prompt.
TEST_F(NuPtyTest, ProgramNotFoundOrKilled) {
  Config("");
  {
    Term t;
    ResumeJob job = Start(t, kNu, {root_ + "/no-such-program", "a"});
    ASSERT_TRUE(t.WaitFor("Error: Command `" + root_ + "/no-such-program` not found")) << t.Output();
    ExpectStatus(t, job, 1);
  }
  {
    Term t;
    ResumeJob job = Start(t, kNu, {"/bin/sh", "-c", "echo KILLING; kill -TERM $$"});
    ASSERT_TRUE(t.WaitFor("KILLING")) << t.Output();
    ExpectStatus(t, job, -15);
  }
}

}  // namespace
}  // namespace internal::shell
