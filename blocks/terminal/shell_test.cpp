#include "blocks/terminal/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/exec/exec.h"

namespace blocks::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only parses; callers run Validate themselves. A parse error is recorded as a failure and the
// test goes on with whatever was filled in.
ShellOptions Options(std::string_view json) {
  ShellOptions o;
  auto err = base::json::Unmarshal(json, o);
  EXPECT_FALSE(err) << err.message();
  return o;
}

TEST(ShellOptionsTest, Validate) {
  // The expected texts are complete messages. The last two cases have sides within range and fail
  // on the product alone: 2049 * 2048 is 2048 cells over the limit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"command":["x"],"args":["y"]})", "command and args are mutually exclusive"},
      {R"({"interactive":true})", "interactive applies only to a command run through a shell"},
      {R"({"interactive":true,"shell":" none ","command":["x"]})",
       "interactive applies only to a command run through a shell"},
      {R"({"env":{"A":true}})", "env A must be a string, a number, or null or false to remove it, got true"},
      {R"({"size":{"columns":0,"rows":5}})", "columns must be between 1 and 65535"},
      {R"({"size":{"columns":80,"rows":65536}})", "rows must be between 1 and 65535"},
      {R"({"size":{"columns":80,"rows":24,"cell_width_px":9}})",
       "cell_width_px and cell_height_px must be provided together"},
      {R"({"size":{"columns":80,"rows":24,"cell_width_px":0,"cell_height_px":20}})",
       "cell pixel metrics must be nonzero"},
      {R"({"size":{"columns":80,"rows":24,"cell_width_px":70000,"cell_height_px":20}})",
       "cell pixel metrics must be at most 65535"},
      {R"({"size":{"columns":65535,"rows":65535}})", "terminal size 65535x65535 exceeds 4194304 cells"},
      {R"({"size":{"columns":2049,"rows":2048}})", "terminal size 2049x2048 exceeds 4194304 cells"},
  };
  for (const auto& [json, want] : cases) {
    auto err = Options(json).Validate();
    ASSERT_TRUE(err) << json;
    EXPECT_EQ(err.message(), want) << json;
  }
  // Unknown keys are ignored when parsing, whatever their value.
  EXPECT_FALSE(Options(R"({"command":["x"],"interactive":true,"unknown":[1,{}]})").Validate());
  EXPECT_FALSE(Options(R"({"size":{"columns":2048,"rows":2048}})").Validate()) << "exactly the limit";
}

TEST(ShellOptionsTest, ExitPolicy) {
  EXPECT_EQ(ResolveExitPolicy(std::nullopt), (ResolvedExitPolicy{true, 250ms}));
  EXPECT_EQ(ResolveExitPolicy(Options(R"({"exit":{"quick_exit_threshold_ms":0}})").Exit),
            (ResolvedExitPolicy{true, 0ms}));
  EXPECT_EQ(ResolveExitPolicy(Options(R"({"exit":{"on_completion":false}})").Exit),
            (ResolvedExitPolicy{false, 250ms}));
  // An empty exit is kept because its optional is set, and so is login at false, while a theme
  // with nothing in it is dropped by omitzero.
  auto text = base::json::Marshal(Options(R"({"exit":{},"theme":{},"login":false})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"login":false,"exit":{}})");
}

struct Host {
  Host() {
    dir = fs::temp_directory_path() / ("shell-test-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    exe = (dir / "bin" / "jov").string();
    std::ofstream(exe) << "#!/bin/sh\n";
    // The lookup on PATH needs an executable file. The tests look for this one but don't run it.
    fs::permissions(exe, fs::perms::owner_all);
    // A symlink to the executable, so the opener found on PATH passes the same-file check and
    // BROWSER gets set.
    fs::create_symlink(exe, dir / "bin" / "jov-open");
  }
  ~Host() { fs::remove_all(dir); }

  CommandInputs Inputs() const {
    CommandInputs in;
    // PATH has to stay first, because BrowserRules replaces it by index. JOV_SESSION, TMUX and
    // DROP are there to be removed and KEEP to survive.
    in.serverEnv = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "JOV_SESSION=s1", "TMUX=x",
                    "KEEP=1", "DROP=1"};
    in.jovExecutable = exe;
    // Keeps the machine's own /etc/environment from affecting results.
    in.systemEnvFile = "";
    in.term = "xterm-256color";
    in.identity = sdk::block::Identity{};
    return in;
  }
  fs::path dir;
  std::string exe;
};

// Runs the built command exactly as given, argv[0] included, and returns its standard output. A
// failed run is recorded, and the output so far is still returned.
std::string RunCommand(const ShellCommand& sc) {
  base::Cmd cmd;
  cmd.path = sc.path;
  cmd.args = sc.args;
  cmd.env = sc.env;
  cmd.dir = sc.dir;
  std::string out;
  cmd.stdout_ = base::Stream::Capture(&out);
  auto err = cmd.Run();
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(ShellCommandTest, EnvironmentOnRealShell) {
  Host h;
  auto opts = Options(R"({"shell":"/bin/sh","command":["sh","-c","env; pwd"],"env":{"DROP":null,"NEW":"v"},
                          "cwd":"/nonexistent/dir"})");
  auto sc = BuildShellCommand(opts, h.Inputs());
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_FALSE(sc->shellChild);
  std::string out = RunCommand(*sc);
  // The temporary directory may itself be reached through a symlink, and JOV_BIN_DIR holds the
  // resolved path, hence the canonical form.
  for (std::string want : std::vector<std::string>{"TERM=xterm-256color\n", "KEEP=1\n", "NEW=v\n", "BROWSER=jov-open\n",
                           "JOV_BIN_DIR=" + fs::canonical(h.dir / "bin").string() + "\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }
  for (std::string gone : std::vector<std::string>{"\nDROP=", "\nJOV_SESSION=", "\nTMUX="}) {
    // The newline put in front lets a name match only at the start of a line, the first line of
    // output included.
    EXPECT_EQ(("\n" + out).find(gone), std::string::npos) << gone << " in\n" << out;
  }
  // This is the line printed by pwd: the requested cwd doesn't exist, so the program started in
  // the home directory.
  EXPECT_NE(out.find("\n" + (h.dir / "home").string() + "\n"), std::string::npos) << "the home fallback:\n" << out;
}

TEST(ShellCommandTest, TrampolinePassesArgumentsUnchanged) {
  Host h;
  // Each of these would change if a shell expanded or split it again, and the empty one would
  // vanish.
  const std::vector<std::string> hostile = {"a b", "'q'", "\"d\"", "$HOME", "`id`", "", "x\\y", "*"};
  ShellOptions opts;
  opts.Shell = "/bin/sh";
  // printf repeats its format for every argument, giving one bracketed line each, so the empty
  // argument shows up as [].
  opts.Command = {"/usr/bin/printf", "[%s]\\n"};
  opts.Command.insert(opts.Command.end(), hostile.begin(), hostile.end());
  auto sc = BuildShellCommand(opts, h.Inputs());
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->args[1], "-l") << "login is on when left out";
  std::string want;
  for (const auto& a : hostile) want += "[" + a + "]\n";
  EXPECT_EQ(RunCommand(*sc), want);

  // The spaces check that the name is trimmed before it is compared with "none".
  opts.Shell = " none ";
  auto direct = BuildShellCommand(opts, h.Inputs());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->args[0], "/usr/bin/printf") << "no shell in between";
  EXPECT_EQ(RunCommand(*direct), want);

  EXPECT_TRUE(HasTrampoline("/usr/bin/zsh"));
  EXPECT_FALSE(HasTrampoline("/usr/bin/fish"));
}

// An interactive bash or zsh runs the hooks of its first prompt before the
// program, which then gets every argument unchanged.
TEST(ShellCommandTest, InteractiveShellRunsFirstPromptHooks) {
  Host h;
  const fs::path home = h.dir / "home";
  // The alias would make a plain exec in an interactive shell run false, so the start script has
  // to get past it. The two PROMPT_COMMAND entries must both run, and in order, to give
  // "bash-pc-2".
  std::ofstream(home / ".bashrc") << "alias exec=false\nPROMPT_COMMAND=('export HOOKED=bash-pc' 'HOOKED+=-2')\n";
  std::ofstream(home / ".zshrc") << "alias exec=false\nhook() { export HOOKED=zsh-precmd }\nprecmd_functions=(hook)\n";
  const std::vector<std::string> hostile = {"a b", "'q'", "$HOME", "`id`", "", "*", "-n"};
  for (const auto& [shell, hooked] : std::vector<std::pair<std::string, std::string>>{
           {"/bin/bash", "bash-pc-2"}, {"/usr/bin/zsh", "zsh-precmd"}, {"/bin/sh", ""}}) {
    SCOPED_TRACE(shell);
    ShellOptions opts;
    opts.Shell = shell;
    // A login bash reads its profile files instead of .bashrc, and the hooks are in .bashrc.
    opts.Login = false;
    opts.Interactive = true;
    // The inner script prints HOOKED first, empty if unset, and then its arguments. The final "sh"
    // is the inner shell's $0, so the hostile list starts at $1. /bin/sh has no prompt hooks here,
    // so its first line is [].
    opts.Command = {"/bin/sh", "-c", "printf '[%s]\\n' \"${HOOKED-}\" \"$@\"", "sh"};
    opts.Command.insert(opts.Command.end(), hostile.begin(), hostile.end());
    auto sc = BuildShellCommand(opts, h.Inputs());
    ASSERT_TRUE(sc) << sc.error().message();
    std::string want = "[" + hooked + "]\n";
    for (const auto& a : hostile) want += "[" + a + "]\n";
    EXPECT_EQ(RunCommand(*sc), want);
  }
}

TEST(ShellCommandTest, ShellChildAndLogin) {
  Host h;
  auto in = h.Inputs();
  in.loginShell = "/bin/sh";
  auto sc = BuildShellCommand(ShellOptions{}, in);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->shellChild);
  // A leading dash in argv[0] is how a program is told it is a login shell; with login off, below,
  // the name is the plain path.
  EXPECT_EQ(sc->args, std::vector<std::string>{"-sh"});
  // SHELL is appended by the last step of building the environment, so it is the final entry.
  EXPECT_EQ(sc->env.back(), "SHELL=/bin/sh");
  auto nologin = BuildShellCommand(Options(R"({"shell":"/bin/sh","login":false,"args":["-x"]})"), in);
  ASSERT_TRUE(nologin);
  EXPECT_EQ(nologin->args, (std::vector<std::string>{"/bin/sh", "-x"}));
}

TEST(ShellCommandTest, BrowserRules) {
  Host h;
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool other_opener;
    bool want;
  };
  // An empty BROWSER still counts as set, so the opener must not replace it.
  const Case cases[] = {
      {"found", {}, false, true},
      {"present even empty", {"BROWSER="}, false, false},
      {"off", {"JOV_BROWSER=off"}, false, false},
      {"a different opener", {}, true, false},
  };
  for (const auto& c : cases) {
    auto in = h.Inputs();
    for (const auto& e : c.extra) in.serverEnv.push_back(e);
    fs::path other = h.dir / "other";
    if (c.other_opener) {
      fs::create_directories(other);
      std::ofstream(other / "jov-open") << "#!/bin/sh\n";
      // Without the execute permission the lookup would pass over this file and find the server's
      // own opener.
      fs::permissions(other / "jov-open", fs::perms::owner_all);
      // The server's directory is on PATH already, behind another opener.
      in.serverEnv[0] = "PATH=" + other.string() + ":" + fs::canonical(h.dir / "bin").string() + ":/usr/bin:/bin";
    }
    auto env = BuildShellEnv(ShellOptions{}, in);
    bool has = std::find(env.begin(), env.end(), "BROWSER=jov-open") != env.end();
    EXPECT_EQ(has, c.want) << c.name;
    fs::remove_all(other);
  }
  // The server's directory already on PATH: JOV_BIN_DIR still set, PATH unchanged.
  auto in = h.Inputs();
  std::string bin = fs::canonical(h.dir / "bin").string();
  in.serverEnv[0] = "PATH=" + bin + ":/usr/bin";
  auto env = BuildShellEnv(ShellOptions{}, in);
  // The same value as before shows that the directory wasn't put on PATH a second time.
  EXPECT_EQ(::internal::environ::Get(env, "PATH"), bin + ":/usr/bin");
  EXPECT_EQ(::internal::environ::Get(env, "JOV_BIN_DIR"), bin);
}

TEST(ShellCommandTest, ShellDirFallbacks) {
  Host h;
  std::string file = (h.dir / "bin" / "jov").string();
  ::internal::environ::List env = {"HOME=" + (h.dir / "home").string()};
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink});
  // The path exists but is a file, so it is refused as a directory: the home is used and the
  // reason is logged.
  EXPECT_EQ(ShellDir(file, env, log), (h.dir / "home").string());
  EXPECT_NE(sink->Text().find("working directory unavailable, using default"), std::string::npos);
  EXPECT_EQ(ShellDir(h.dir.string(), env, log), h.dir.string());
  // With no cwd and a HOME that doesn't exist, nothing is left to choose and the result is empty.
  EXPECT_EQ(ShellDir("", {"HOME=/nonexistent"}, log), "");
}

}  // namespace
}  // namespace blocks::terminal
